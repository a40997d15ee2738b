// The USB listing over a fake sysfs tree: single-interface and composite
// devices, hubs and composite parents, the driverless filter, unknown and
// trimmed descriptions, conversion errors, device texts kept printable, and
// the listing's lock.
#include <gtest/gtest.h>

#include <algorithm>
#include <set>
#include <string>
#include <vector>

#include "daemon_ui/usb/usb_list.h"
#include "fake_sysfs.h"
#include "platform/named_mutex.h"

namespace {

using namespace usblist;
using usbtest::FakeSysfs;

// Holds the log lines, with their levels, that the sink set in EnvFor receives.
struct Captured {
    std::vector<std::pair<LogLevel, std::string>> lines;
};

// Points the listing at the fake tree. A node counts as accessible only if it is in the given set,
// which the lambda copies so that it outlives this call. The log sink is set only when one is
// given.
UsbListEnv EnvFor(const FakeSysfs& fs, Captured* log = nullptr, std::set<std::string> accessible = {})
{
    UsbListEnv env;
    env.sysfsRoot = fs.root();
    env.devRoot = fs.dev();
    env.accessible = [accessible](const std::string& node) { return accessible.count(node) > 0; };
    if (log) env.log = [log](LogLevel l, const std::string& line) { log->lines.emplace_back(l, line); };
    return env;
}

// Gives the combo key of each entry in listing order, so a test can compare the order and the
// texts at once.
std::vector<std::string> Keys(const UsbList& list)
{
    std::vector<std::string> keys;
    for (const auto& e : list)
        keys.push_back(UsbComboKey(e));
    return keys;
}

// A composite QM_DAQ device with two interfaces, a single-interface device,
// a hub and a root hub.
void StandardTree(FakeSysfs& fs)
{
    // The fourth argument is the device's number: fs.Node(5) later names this device's node. Class
    // "00" leaves the class to the interfaces, and class "09" marks a hub.
    fs.Device("1-1", "1a2b", "00c3", 5, "00", "QM Composite");
    // Two interfaces make 1-1 composite, and each interface is listed with its own string and its
    // modalias.
    fs.Interface("1-1", 0, "Debug Port", "usb:v1A2Bp00C3d0100dc00dsc00dp00icFFisc00ip00in00");
    fs.Interface("1-1", 2, "QM_DAQ", "usb:v1A2Bp00C3d0100dc00dsc00dp00icFFisc00ip00in02");
    fs.Device("1-2", "046d", "c077", 6, "00", "USB Optical Mouse");
    // A single interface without a string is listed as the device itself, under the product
    // string.
    fs.Interface("1-2", 0, nullptr, "usb:v046DpC077d7200dc00dsc00dp00ic03isc01ip02in00", "03");
    fs.Device("1-3", "05e3", "0608", 7, "09", "USB2.0 Hub");
    fs.Interface("1-3", 0, nullptr, "usb:v05E3p0608d6060dc09dsc00dp01ic09isc00ip00in00", "09");
    // The root hub has no interfaces and is listed only when hubs are asked for.
    fs.Device("usb1", "1d6b", "0002", 1, "09", "EHCI Host Controller");
}

TEST(UsbList, CompositeAndSingleDevicesWithoutHubs)
{
    FakeSysfs fs;
    StandardTree(fs);
    UsbList list;
    // As these tests use the flags: the first keeps devices whatever their access, the second adds
    // hubs and composite parents, and the third trims trailing spaces.
    const UsbListOptions all{true, false, false};
    ASSERT_EQ(usb_create_list(list, &all, EnvFor(fs)), 0);
    // An interface of a composite device is described as "string (Interface N)". VID and PID are
    // printed as four uppercase hex digits.
    EXPECT_EQ(Keys(list), (std::vector<std::string>{"Debug Port (Interface 0), VID:1A2B, PID:00C3",
                                                    "QM_DAQ (Interface 2), VID:1A2B, PID:00C3",
                                                    "USB Optical Mouse, VID:046D, PID:C077"}));
    // For the interface entry, deviceId is the sysfs interface name and hardwareId is the modalias
    // unchanged. compatibleId is built from the interface's class FF, subclass 00 and protocol 00.
    const UsbListEntry& qm = list[1];
    EXPECT_TRUE(qm.isComposite);
    EXPECT_FALSE(qm.isCompositeParent);
    EXPECT_EQ(qm.interfaceNumber, 2);
    EXPECT_EQ(qm.deviceId, "1-1:1.2");
    EXPECT_EQ(qm.hardwareId, "usb:v1A2Bp00C3d0100dc00dsc00dp00icFFisc00ip00in02");
    EXPECT_EQ(qm.compatibleId, "usb:classFFsubclass00prot00");
    // No driver is set because this entry's node is not in the accessible set.
    EXPECT_FALSE(qm.driverName);
    EXPECT_FALSE(qm.upperFilter);
    EXPECT_EQ(qm.driverVersion, 0u);
    const UsbListEntry& mouse = list[2];
    EXPECT_FALSE(mouse.isComposite);
    // A single-interface device keeps the device name, not the interface's name.
    EXPECT_EQ(mouse.deviceId, "1-2");
    EXPECT_EQ(mouse.hardwareId, "usb:v046DpC077d7200dc00dsc00dp00ic03isc01ip02in00");
    EXPECT_EQ(usb_destroy_list(list, EnvFor(fs)), 0);
    EXPECT_TRUE(list.empty());
}

TEST(UsbList, HubsAndCompositeParentsOnlyWithListHubs)
{
    FakeSysfs fs;
    StandardTree(fs);
    UsbList list;
    // With hubs asked for, a composite parent comes before its interfaces, and the hub and root
    // hub follow the other devices.
    const UsbListOptions hubs{true, true, false};
    ASSERT_EQ(usb_create_list(list, &hubs, EnvFor(fs)), 0);
    EXPECT_EQ(Keys(list),
              (std::vector<std::string>{
                  "QM Composite (Composite Parent), VID:1A2B, PID:00C3", "Debug Port (Interface 0), VID:1A2B, PID:00C3",
                  "QM_DAQ (Interface 2), VID:1A2B, PID:00C3", "USB Optical Mouse, VID:046D, PID:C077",
                  "USB2.0 Hub, VID:05E3, PID:0608", "EHCI Host Controller, VID:1D6B, PID:0002"}));
    EXPECT_TRUE(list[0].isCompositeParent);
    EXPECT_FALSE(list[0].isComposite);
    // The parent's hardware id carries only the vendor and product part.
    EXPECT_EQ(list[0].hardwareId, "usb:v1A2Bp00C3");
}

TEST(UsbList, WithoutListAllOnlyDevicesThisUserCannotOpen)
{
    FakeSysfs fs;
    StandardTree(fs);
    // The mouse's node is accessible: it "has its driver".
    const auto env = EnvFor(fs, nullptr, {fs.Node(6)});
    UsbList list;
    // With no options, only devices whose node this user cannot open are listed, and hubs are left
    // out. The mouse's node is accessible, so it is dropped.
    ASSERT_EQ(usb_create_list(list, nullptr, env), 0);
    EXPECT_EQ(Keys(list), (std::vector<std::string>{"Debug Port (Interface 0), VID:1A2B, PID:00C3",
                                                    "QM_DAQ (Interface 2), VID:1A2B, PID:00C3"}));
    const UsbListOptions all{true, false, false};
    ASSERT_EQ(usb_create_list(list, &all, env), 0);
    ASSERT_EQ(list.size(), 3u);
    // An entry whose node is accessible reports the driver name "usbfs".
    EXPECT_EQ(list[2].driverName.value_or(""), "usbfs");
    EXPECT_FALSE(list[1].driverName);

    // Everything accessible: nothing needs access, nothing listed.
    const auto open = EnvFor(fs, nullptr, {fs.Node(5), fs.Node(6), fs.Node(7), fs.Node(1)});
    // With nothing left to list, the result is kUsbListNone and the list is emptied.
    EXPECT_EQ(usb_create_list(list, nullptr, open), kUsbListNone);
    EXPECT_TRUE(list.empty());
}

TEST(UsbList, DescriptionsUnknownTrimmedAndCleaned)
{
    FakeSysfs fs;
    // A device without a product string is named "Unknown Device #n", with n counted over the
    // entries of one listing.
    fs.Device("2-1", "1a2b", "0001", 2);  // no product string
    fs.Interface("2-1", 0, nullptr, "usb:v1A2Bp0001");
    fs.Device("2-2", "1a2b", "0002", 3);
    // Both an empty string and a missing string count as unknown, and each interface takes the
    // next number plus its "(Interface N)" suffix.
    fs.Interface("2-2", 0, "", "usb:v1A2Bp0002in00");
    fs.Interface("2-2", 1, nullptr, "usb:v1A2Bp0002in01");
    fs.Device("2-3", "1a2b", "0003", 4, "00", "QM_DAQ Trailing   ");
    // Each control byte (\x01 and the newline) becomes '?', and the byte \xff that is not valid
    // UTF-8 becomes U+FFFD, encoded as EF BF BD.
    fs.Device("2-4", "1a2b", "0004", 5, "00", "Bad\x01\nName\xff");
    UsbList list;
    const auto env = EnvFor(fs);
    const UsbListOptions keep{true, false, false};
    ASSERT_EQ(usb_create_list(list, &keep, env), 0);
    std::vector<std::string> descriptions;
    for (const auto& e : list)
        descriptions.push_back(e.description);
    EXPECT_EQ(descriptions, (std::vector<std::string>{"Unknown Device #1", "Unknown Device #2 (Interface 0)",
                                                      "Unknown Device #3 (Interface 1)", "QM_DAQ Trailing   ",
                                                      "Bad??Name\xEF\xBF\xBD"}));
    // Trimming removes only trailing spaces, as index 3 shows.
    const UsbListOptions trim{true, false, true};
    ASSERT_EQ(usb_create_list(list, &trim, env), 0);
    EXPECT_EQ(list[3].description, "QM_DAQ Trailing");
    // The counter starts again with each listing.
    EXPECT_EQ(list[0].description, "Unknown Device #1");
}

TEST(UsbList, UnreadableIdsAreLoggedAsErrors)
{
    FakeSysfs fs;
    // "zz12" is not hex. The VID error is logged, and the entry stays with vendorRead false and
    // VID 0000.
    fs.Device("3-1", "zz12", "00c3", 2, "00", "QM_DAQ");
    fs.Interface("3-1", 0, nullptr, "usb:v0000p00C3");
    // "12345" has five digits, so the PID error is logged.
    fs.Device("3-2", "1a2b", "12345", 3, "00", "Other");
    // Interface number "x1" gives the MI error, and the folder 3-2:1.1 without a modalias gives
    // the hardware ID error.
    fs.Folder("3-2:1.0", {{"bInterfaceNumber", "x1"}, {"modalias", "m"}});
    fs.Folder("3-2:1.1", {{"bInterfaceNumber", "01"}});  // no modalias
    // The hub's empty vendor id gives the last VID error in the expected log.
    fs.Device("3-3", "", "0001", 4, "09", "Hub without vendor");
    Captured log;
    UsbList list;
    const UsbListOptions all{true, true, false};
    ASSERT_EQ(usb_create_list(list, &all, EnvFor(fs, &log)), 0);
    std::vector<std::string> lines;
    for (const auto& [level, line] : log.lines) {
        // Every line logged here must have the Error level.
        EXPECT_EQ(level, LogLevel::Error);
        lines.push_back(line);
    }
    EXPECT_EQ(lines, (std::vector<std::string>{"usblist:error [usb_create_list] Could not convert VID string\n",
                                               "usblist:error [usb_create_list] Could not convert PID string\n",
                                               "usblist:error [usb_create_list] Could not convert MI string\n",
                                               "usblist:error [usb_create_list] Could not get hardware ID\n",
                                               "usblist:error [usb_create_list] Could not convert VID string\n"}));
    // The hub without a vendor id is left out; the others are listed with what was read.
    ASSERT_EQ(list.size(), 4u);
    EXPECT_FALSE(list[0].vendorRead);
    EXPECT_EQ(UsbComboKey(list[0]), "QM_DAQ, VID:0000, PID:00C3");
    EXPECT_FALSE(list[1].productRead);

    // Without a sink the error lines go to standard error.
    testing::internal::CaptureStderr();
    testing::internal::CaptureStdout();
    UsbListEnv plain = EnvFor(fs);
    plain.log = nullptr;
    usb_create_list(list, &all, plain);
    EXPECT_NE(
        testing::internal::GetCapturedStderr().find("usblist:error [usb_create_list] Could not convert VID string\n"),
        std::string::npos);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
}

TEST(UsbList, NothingToReadGivesNone)
{
    FakeSysfs fs;
    UsbList list;
    // An empty fake tree gives kUsbListNone.
    EXPECT_EQ(usb_create_list(list, nullptr, EnvFor(fs)), kUsbListNone);
    UsbListEnv missing = EnvFor(fs);
    // A sysfs root that does not exist also gives kUsbListNone, and exactly one line is logged for
    // it.
    missing.sysfsRoot = fs.root() + "/absent";
    Captured log;
    missing.log = [&log](LogLevel l, const std::string& line) { log.lines.emplace_back(l, line); };
    EXPECT_EQ(usb_create_list(list, nullptr, missing), kUsbListNone);
    EXPECT_EQ(log.lines.size(), 1u);
    // Other links in the folder (no idVendor, no interfaces) are not devices.
    fs.Folder("not-a-device", {{"uevent", "x"}});
    EXPECT_EQ(usb_create_list(list, nullptr, EnvFor(fs)), kUsbListNone);
}

TEST(UsbList, TheLockGuardsTheListingAndTheListIsAlwaysFreed)
{
    FakeSysfs fs;
    StandardTree(fs);
    UsbListEnv env = EnvFor(fs);
    // The trailing slash is kept because the lock folder and the lock name are passed separately
    // to NamedMutex.
    env.lockFolder = usbtest::PrivateDir() + "/";
    UsbList list;
    ASSERT_EQ(usb_create_list(list, nullptr, env), 0);
    {
        // The test holds the named lock itself, so the listing finds it taken, gives kUsbListBusy
        // and fills nothing.
        platform::NamedMutex held(env.lockFolder, "usb_create_list");
        ASSERT_EQ(held.state(), platform::NamedMutex::State::Held);
        UsbList other;
        EXPECT_EQ(usb_create_list(other, nullptr, env), kUsbListBusy);
        EXPECT_TRUE(other.empty());
    }
    {
        // Freeing uses its own lock name. When that lock is taken the result is kUsbListBusy, but
        // the entries are still dropped.
        platform::NamedMutex held(env.lockFolder, "usb_destroy_list");
        EXPECT_EQ(usb_destroy_list(list, env), kUsbListBusy);
        EXPECT_TRUE(list.empty());  // freed all the same
    }
    EXPECT_EQ(usb_create_list(list, nullptr, env), 0);
    UsbListEnv noFolder = env;
    // A lock folder that does not exist gives kUsbListResource and leaves the list empty.
    noFolder.lockFolder = usbtest::PrivateDir() + "/absent/";
    EXPECT_EQ(usb_create_list(list, nullptr, noFolder), kUsbListResource);
    EXPECT_TRUE(list.empty());
}

TEST(UsbList, KeysAndDescriptionParts)
{
    UsbListEntry e;
    e.description = "QM_DAQ, second part";
    e.vendorId = 0x1A2B;
    e.productId = 0xC3;
    EXPECT_EQ(UsbComboKey(e), "QM_DAQ, second part, VID:1A2B, PID:00C3");
    // DescriptionPart cuts at the first comma, so "QM_DAQ, second part, ..." becomes "QM_DAQ".
    // Text without a comma comes back whole.
    EXPECT_EQ(DescriptionPart(UsbComboKey(e)), "QM_DAQ");
    EXPECT_EQ(DescriptionPart("no comma"), "no comma");
    struct Case {
        const char* text;
        bool ok;
        uint16_t value;
    } cases[] = {{"1a2b", true, 0x1A2B}, {"00C3", true, 0xC3}, {"1a2", false, 0}, {"1a2b3", false, 0},
                 {"zz12", false, 0},     {"", false, 0},       {" 1a2", false, 0}};
    for (const auto& c : cases) {
        uint16_t v = 0;
        EXPECT_EQ(ParseHexId(c.text, v), c.ok) << c.text;
        // The value is checked only on success, because on failure it is left undefined by these
        // cases.
        if (c.ok) {
            EXPECT_EQ(v, c.value) << c.text;
        }
    }
}

}  // namespace

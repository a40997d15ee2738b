// The USB driver group of the dialog over a fake sysfs tree: the combo's
// QM_DAQ entries and their refill, Install / Reinstall for the selection,
// the cancelled selection, and the install click with an injected launcher
// (pkexec never runs) whose exit statuses come back as the three answers.
// Nothing is written to or deleted from the current folder.
#include <gtest/gtest.h>

#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>
#include <thread>

#include "../usb/fake_sysfs.h"
#include "panel_fixture.h"

namespace paneltest {
namespace {

using usbtest::FakeSysfs;

std::string MakeHelper()
{
    const std::string dir = PrivateDir() + "/libexec";
    std::filesystem::create_directories(dir);
    ::chmod(dir.c_str(), 0755);
    const std::string path = dir + "/qmdaq-usb-setup";
    std::ofstream(path) << "#!/bin/sh\nexit 0\n";
    ::chmod(path.c_str(), 0755);
    return path;
}

class UsbDriverPanelTest : public PanelTest {
protected:
    void SetUp() override
    {
        PanelTest::SetUp();
        fs.Device("1-1", "1a2b", "00c3", 5, "00", "QM Composite");
        fs.Interface("1-1", 0, "Debug Port", "usb:v1A2Bp00C3in00");
        fs.Interface("1-1", 2, "QM_DAQ", "usb:v1A2Bp00C3in02");
        fs.Device("1-2", "1a2b", "00d4", 6, "00", "qm_daq lowercase");
        fs.Interface("1-2", 0, nullptr, "usb:v1A2Bp00D4in00");
        fs.Device("1-3", "1a2b", "00e5", 7, "00", "QM_DAQ, rev B");
        fs.Interface("1-3", 0, nullptr, "usb:v1A2Bp00E5in00");
        fs.Device("1-4", "1a2b", "00f6", 8, "00", "QM_DAQ no hardware id");  // no interface folder
        fs.Device("1-5", "046d", "c077", 9, "00", "Mouse");
        fs.Interface("1-5", 0, nullptr, "usb:v046DpC077in00");

        config.list.sysfsRoot = fs.root();
        config.list.devRoot = fs.dev();
        config.list.lockFolder = PrivateDir() + "/";
        config.list.accessible = [this](const std::string& node) { return accessible.count(node) > 0; };
        config.list.log = [](usblist::LogLevel, const std::string&) {};
        config.launcher.helper = MakeHelper();
        config.launcher.helperOwner = ::getuid();
        config.launcher.spawn = [this](const std::vector<std::string>& argv) {
            spawned.push_back(argv);
            if (exitScript.empty()) return pid_t(-1);
            return usblist::SpawnDetached({"/bin/sh", "-c", exitScript});
        };
        config.out = &out;
        // The current folder holds a file named "Driver.exe" that is the user's own.
        work = PrivateDir() + "/work";
        std::filesystem::create_directories(work);
        std::ofstream(work + "/Driver.exe") << "the user's own file";
        ASSERT_EQ(::chdir(work.c_str()), 0);
        Open(config);
        combo = dialog->Item(kUsbComboId);
        button = dialog->Item(kInstallButtonId);
    }

    std::vector<std::string> Entries()
    {
        std::vector<std::string> entries;
        const int n = static_cast<int>(SendMessage(combo, CB_GETCOUNT));
        for (int i = 0; i < n; ++i) {
            char text[512] = {};
            SendMessage(combo, CB_GETLBTEXT, i, reinterpret_cast<LPARAM>(text));
            entries.push_back(text);
        }
        return entries;
    }
    void Select(int index)
    {
        SendMessage(combo, CB_SETCURSEL, static_cast<WPARAM>(index));
        SendMessage(dialog->Handle(), WM_COMMAND, MAKEWPARAM(kUsbComboId, CBN_SELCHANGE), ToLParam(combo));
    }
    void Command(int id, WORD code)
    {
        SendMessage(dialog->Handle(), WM_COMMAND, MAKEWPARAM(id, code), ToLParam(dialog->Item(id)));
    }
    // Waits in real time for a posted answer to be handled.
    bool WaitForAnswers(size_t n)
    {
        for (int i = 0; i < 1000; ++i) {
            PumpPending();
            if (dialog->answers.size() >= n) return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        return false;
    }
    std::string TakeOut() { return std::exchange(out, std::ostringstream()).str(); }

    FakeSysfs fs;
    UsbDriverPanel::Config config;
    std::set<std::string> accessible;
    std::vector<std::vector<std::string>> spawned;
    std::string exitScript = "exit 0";
    std::ostringstream out;
    std::string work;
    HWND combo, button;
};

TEST_F(UsbDriverPanelTest, TheComboListsQmDaqDevicesAndIsRefilledOnDropDown)
{
    EXPECT_EQ(Entries(), (std::vector<std::string>{"QM_DAQ (Interface 2), VID:1A2B, PID:00C3",
                                                   "QM_DAQ no hardware id, VID:1A2B, PID:00F6",
                                                   "QM_DAQ, rev B, VID:1A2B, PID:00E5"}));
    EXPECT_EQ(dialog->usb->Descriptions().at("QM_DAQ (Interface 2), VID:1A2B, PID:00C3"), "QM_DAQ (Interface 2)");
    EXPECT_EQ(dialog->usb->HardwareIds().at("QM_DAQ (Interface 2), VID:1A2B, PID:00C3"), "usb:v1A2Bp00C3in02");
    EXPECT_EQ(dialog->usb->HardwareIds().at("QM_DAQ no hardware id, VID:1A2B, PID:00F6"), "");
    EXPECT_EQ(TakeOut(), "");

    // Accessible devices are listed too ("Reinstall"); a new one appears on drop-down.
    accessible = {fs.Node(5)};
    fs.Device("2-1", "1a2b", "0107", 3, "00", "a QM_DAQ sorted first");
    fs.Interface("2-1", 0, nullptr, "usb:v1A2Bp0107in00");
    Select(0);
    Command(kUsbComboId, CBN_DROPDOWN);
    EXPECT_EQ(Entries().size(), 4u);
    EXPECT_EQ(Entries()[0], "a QM_DAQ sorted first, VID:1A2B, PID:0107");
    EXPECT_EQ(SendMessage(combo, CB_GETCURSEL), CB_ERR);  // the selection went with the refill
}

TEST_F(UsbDriverPanelTest, SelectionShowsInstallOrReinstall)
{
    EXPECT_FALSE(IsWindowEnabled(button));
    Select(0);  // QM_DAQ (Interface 2): this user cannot open it
    EXPECT_EQ(GetWindowText(button), "Install");
    EXPECT_TRUE(IsWindowEnabled(button));
    EXPECT_EQ(reinterpret_cast<HICON>(SendMessage(button, BM_GETIMAGE, IMAGE_ICON)), dialog->installIcon);
    EXPECT_EQ(TakeOut(), "QM_DAQ (Interface 2), usb:v1A2Bp00C3in02\n");

    accessible = {fs.Node(5)};
    Select(0);
    EXPECT_EQ(GetWindowText(button), "Reinstall");
    EXPECT_TRUE(IsWindowEnabled(button));

    // A cancelled selection with an empty text turns the button off; with a text it stays.
    Command(kUsbComboId, CBN_SELENDCANCEL);
    EXPECT_TRUE(IsWindowEnabled(button));
    SendMessage(combo, CB_SETCURSEL, static_cast<WPARAM>(-1));
    Command(kUsbComboId, CBN_SELENDCANCEL);
    EXPECT_FALSE(IsWindowEnabled(button));

    // No hardware id: "Reinstall", nothing listed, the button stays off.
    TakeOut();
    Select(1);
    EXPECT_EQ(GetWindowText(button), "Reinstall");
    EXPECT_FALSE(IsWindowEnabled(button));
    EXPECT_EQ(TakeOut(), "");
}

TEST_F(UsbDriverPanelTest, InstallStartsTheHelperAndPostsItsAnswer)
{
    struct Case {
        const char* script;
        UINT answer;
    } cases[] = {
        {"exit 126", kDriverInstallCancelledMessage},  // the authentication was dismissed
        {"exit 127", kDriverInstallFailedMessage},     // not authorised, no agent
        {"exit 1", kDriverInstallFailedMessage},       // the helper failed
        {"kill -KILL $$", kDriverInstallFailedMessage}, {"exit 0", kDriverInstalledMessage},
    };
    Select(0);
    ASSERT_EQ(GetWindowText(button), "Install");
    TakeOut();
    size_t n = 0;
    for (const auto& c : cases) {
        exitScript = c.script;
        spawned.clear();
        Command(kInstallButtonId, BN_CLICKED);
        EXPECT_EQ(TakeOut(), "Successfully entered the driver installation process\n") << c.script;
        ASSERT_EQ(spawned.size(), 1u);
        EXPECT_EQ(spawned[0],
                  (std::vector<std::string>{"/usr/bin/pkexec", "--disable-internal-agent", config.launcher.helper,
                                            "QM_DAQ (Interface 2)", dialog->usb->HandleText()}));
        ASSERT_TRUE(WaitForAnswers(++n)) << c.script;
        EXPECT_EQ(dialog->answers.back(), c.answer) << c.script;
    }
    EXPECT_EQ(dialog->usb->HandleText().size(), 16u);
    EXPECT_EQ(dialog->usb->HandleText().find_first_not_of("0123456789ABCDEF"), std::string::npos);

    // Nothing was written to or deleted from the current folder.
    std::vector<std::string> names;
    for (const auto& e : std::filesystem::directory_iterator(work))
        names.push_back(e.path().filename().string());
    EXPECT_EQ(names, std::vector<std::string>{"Driver.exe"});
    std::ifstream in(work + "/Driver.exe");
    std::string content;
    std::getline(in, content);
    EXPECT_EQ(content, "the user's own file");
}

TEST_F(UsbDriverPanelTest, InstallArgumentIsTheDescriptionCutAtItsFirstComma)
{
    Select(2);  // "QM_DAQ, rev B, VID:1A2B, PID:00E5"
    Command(kInstallButtonId, BN_CLICKED);
    ASSERT_EQ(spawned.size(), 1u);
    EXPECT_EQ(spawned[0][3], "QM_DAQ");
    ASSERT_TRUE(WaitForAnswers(1));
}

TEST_F(UsbDriverPanelTest, RefusedLaunchesPrintTheFailureAndPostNothing)
{
    Select(0);
    TakeOut();
    exitScript.clear();  // the spawn fails
    Command(kInstallButtonId, BN_CLICKED);
    EXPECT_EQ(TakeOut(), "Failed to enter the installation driver process\n");
    EXPECT_EQ(spawned.size(), 1u);

    // No selection: nothing at all.
    SendMessage(combo, CB_SETCURSEL, static_cast<WPARAM>(-1));
    Command(kInstallButtonId, BN_CLICKED);
    EXPECT_EQ(TakeOut(), "");
    EXPECT_EQ(spawned.size(), 1u);

    // A launch that runs: its answer is the first the dialog gets, so
    // neither of the refused ones posted one.
    exitScript = "exit 0";
    Select(0);
    Command(kInstallButtonId, BN_CLICKED);
    ASSERT_TRUE(WaitForAnswers(1));
    EXPECT_EQ(dialog->answers, std::vector<UINT>{kDriverInstalledMessage});

    // A helper with the wrong owner is never started: no process, so no
    // answer can come but one posted at once.
    dialog.reset();
    config.launcher.helperOwner = ::getuid() + 1;
    spawned.clear();
    Open(config);
    combo = dialog->Item(kUsbComboId);
    Select(0);
    TakeOut();
    Command(kInstallButtonId, BN_CLICKED);
    EXPECT_EQ(TakeOut(), "Failed to enter the installation driver process\n");
    EXPECT_TRUE(spawned.empty());
    PumpPending();
    EXPECT_TRUE(dialog->answers.empty());
}

TEST_F(UsbDriverPanelTest, TheDaemonsConfigurationUsesTheInstalledRootHelper)
{
    const auto c = UsbDriverPanel::DefaultConfig();
    // Beside the running program as an install lays them out.
    EXPECT_EQ(c.launcher.helper, usblist::InstalledHelperPath());
    EXPECT_EQ(c.launcher.helper.front(), '/');
    EXPECT_EQ(c.launcher.helperOwner, 0u);
    EXPECT_EQ(c.launcher.pkexec, "/usr/bin/pkexec");
    EXPECT_EQ(c.list.sysfsRoot, "/sys/bus/usb/devices");
    EXPECT_FALSE(c.list.lockFolder.empty());
}

}  // namespace
}  // namespace paneltest

// Device keys, URIs, the USB description pattern, GETID answers and the
// IPv4 address check.
#include <gtest/gtest.h>

#include "scanner/device_key.h"

namespace {

// Thirty-two hex digits in mixed case, used as a machine id: the tests put it after a model and a
// dash, or cut it to 31 digits to get an id that is too short.
const std::string kHex = "0123456789abcdef0123456789ABCDEF";

TEST(DeviceKey, UriFromKey)
{
    // A key of exactly four comma fields gives "third:fourth", so ",,," gives ":" and "a,b,ip,"
    // gives "ip:". Three or five fields give "".
    const std::pair<const char*, const char*> cases[] = {
        {"qm100,ab12,ip,127.0.0.5", "ip:127.0.0.5"},
        {"QmA,ff,usb,1.5.0", "usb:1.5.0"},
        {"a,b,ip,", "ip:"},
        {"a,b,c", ""},
        {"a,b,c,d,e", ""},
        {"", ""},
        {",,,", ":"},
    };
    for (const auto& [key, uri] : cases)
        EXPECT_EQ(DeviceUriFromKey(key), uri) << key;
    // Empty fields between commas are kept, so "a,,b" splits into three fields.
    EXPECT_EQ(SplitDeviceKey("a,,b").size(), 3u);
}

TEST(DeviceKey, UsbScanEntries)
{
    struct Case {
        std::string description, uri;
        std::optional<std::string> key;
    };
    const std::string d = "0456:b671 (QM_DAQ) Model=qm100 MachineId=0123abcd";
    // The description needs a four-by-four hex id ("045:b671" fails), a Model= without "_" and a
    // hex MachineId=. Text before and after them is allowed. The URI must start with "usb:". The
    // rest of it becomes the fourth key field with its colons turned into commas, so "usb:1:2"
    // gives "...,usb,1,2".
    const Case cases[] = {
        {d, "usb:1.5.0", "qm100,0123abcd,usb,1.5.0"},
        {"04b4:00F1 (x) junk Model=QM7 MachineId=ABCdef more", "usb:3.12.2", "QM7,ABCdef,usb,3.12.2"},
        {"prefix 0456:b671 Model=qm100 MachineId=0123abcd", "usb:1:2", "qm100,0123abcd,usb,1,2"},
        {d, "usb:", "qm100,0123abcd,usb,"},
        {d, "ip:127.0.0.1", std::nullopt},
        {d, "usb", std::nullopt},
        {d, "", std::nullopt},
        {"0456:b671 (QM_DAQ) Model=qm100", "usb:1.5.0", std::nullopt},
        {"0456:b671 (QM_DAQ) Model=qm_100 MachineId=01", "usb:1.5.0", std::nullopt},
        {"045:b671 Model=qm100 MachineId=01", "usb:1.5.0", std::nullopt},
        {"0456:b671 Model=qm100 MachineId=xyz", "usb:1.5.0", std::nullopt},
    };
    for (const auto& c : cases)
        EXPECT_EQ(UsbDeviceKey(c.description, c.uri), c.key) << c.description << " / " << c.uri;
}

TEST(DeviceKey, MdnsInstancesAndGetIdAnswers)
{
    // Only an instance of the form "iiod on " + model + "-" + 32 hex digits is taken. A model
    // without the "qm" start, or 31 digits, gives no key.
    EXPECT_EQ(IpDeviceKeyFromInstance("iiod on qm1234-" + kHex, "127.1.2.4"), "qm1234," + kHex + ",ip,127.1.2.4");
    EXPECT_EQ(IpDeviceKeyFromInstance("iiod on printer-" + kHex, "127.1.2.4"), std::nullopt);
    EXPECT_EQ(IpDeviceKeyFromInstance("qm1-" + kHex.substr(1), "127.1.2.4"), std::nullopt);

    struct Case {
        std::string answer;
        std::optional<std::string> key;
    };
    // The answer must start with "qm", have at least one more model character before the dash, and
    // end in exactly 32 hex digits. One trailing "\r" is dropped, but two are not.
    const Case cases[] = {
        {"qm100-" + kHex, "qm100," + kHex + ",ip,127.9.9.9"},
        {"qm100-" + kHex + "\r", "qm100," + kHex + ",ip,127.9.9.9"},  // telnet line end
        {"qm100-" + kHex + "\r\r", std::nullopt},
        {"qm100-" + kHex + "0", std::nullopt},
        {"xqm100-" + kHex, std::nullopt},
        {"xx100-" + kHex, std::nullopt},
        {"qm-" + kHex, std::nullopt},
        {"hello, world", std::nullopt},
        {"", std::nullopt},
        {"qm100-" + kHex.substr(0, 31) + "g", std::nullopt},
    };
    for (const auto& c : cases)
        EXPECT_EQ(IpDeviceKeyFromGetId(c.answer, "127.9.9.9"), c.key) << c.answer;
}

TEST(DeviceKey, Ipv4AddressText)
{
    // Only four dotted decimal fields from 0 to 255 pass. Leading zeros, signs, spaces, a newline,
    // a port, hex or a fifth field all fail.
    for (const char* good : {"127.0.0.1", "0.0.0.0", "255.255.255.255", "10.20.30.40", "199.249.250.9"})
        EXPECT_TRUE(IsIpv4AddressText(good)) << good;
    for (const char* bad : {"256.0.0.1", "01.2.3.4", "1.2.3", "1.2.3.4.5", "localhost", "::1", "", " 1.2.3.4",
                            "1.2.3.4\n", "1.2.3.-4", "1..2.3", "example.com", "1.2.3.4:30431", "0x7f.0.0.1"})
        EXPECT_FALSE(IsIpv4AddressText(bad)) << bad;
}

}  // namespace

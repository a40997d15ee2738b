// A fake sysfs USB tree (and /dev/bus/usb root) in a private folder: device
// folders "1-2" and interface folders "1-2:1.0" with their attribute files.
#pragma once

#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>

namespace usbtest {

// The private folder of this test process (tests/isolate.sh).
inline std::string PrivateDir()
{
    const char* dir = std::getenv("QMDAQ_TEST_DIR");
    return dir && *dir ? dir : std::filesystem::temp_directory_path().string();
}

using Attrs = std::map<std::string, std::string>;

class FakeSysfs {
public:
    explicit FakeSysfs(const std::string& name = "sysfs")
        : base_(PrivateDir() + "/" + name), root_(base_ + "/devices"), dev_(base_ + "/dev")
    {
        std::filesystem::create_directories(root_);
        std::filesystem::create_directories(dev_);
    }

    const std::string& root() const { return root_; }
    const std::string& dev() const { return dev_; }

    // A folder with one file per attribute (sysfs ends each value with a line end).
    void Folder(const std::string& name, const Attrs& attrs)
    {
        const std::string dir = root_ + "/" + name;
        std::filesystem::create_directories(dir);
        for (const auto& [key, value] : attrs)
            std::ofstream(dir + "/" + key) << value << "\n";
    }

    // A device: ids as sysfs writes them (lower case), bus 1, the given device number.
    void Device(const std::string& name, const std::string& vid, const std::string& pid, int devnum,
                const std::string& cls = "00", const char* product = nullptr)
    {
        Attrs a{{"idVendor", vid},
                {"idProduct", pid},
                {"bDeviceClass", cls},
                {"busnum", "1"},
                {"devnum", std::to_string(devnum)},
                {"bcdDevice", "0100"}};
        if (product) a["product"] = product;
        Folder(name, a);
    }

    void Interface(const std::string& device, int number, const char* text, const std::string& modalias,
                   const std::string& cls = "ff")
    {
        char num[8];
        std::snprintf(num, sizeof num, "%02x", number);
        Attrs a{{"bInterfaceNumber", num},
                {"modalias", modalias},
                {"bInterfaceClass", cls},
                {"bInterfaceSubClass", "00"},
                {"bInterfaceProtocol", "00"}};
        if (text) a["interface"] = text;
        Folder(device + ":1." + std::to_string(number), a);
    }

    // The device node of bus 1, devnum.
    std::string Node(int devnum) const
    {
        char node[32];
        std::snprintf(node, sizeof node, "/001/%03d", devnum);
        return dev_ + node;
    }

private:
    std::string base_, root_, dev_;
};

}  // namespace usbtest

#pragma once
// The USB device listing of the driver manager, read from sysfs.
//
// A device with one interface is one entry; a device with several interfaces
// gives one entry per interface (" (Interface N)") and, with listHubs, one
// for the device itself (" (Composite Parent)"). Hubs (class 09) are listed
// only with listHubs. A device "has a driver" when this user may read and
// write its device node (/dev/bus/usb/BBB/DDD); without listAll only the
// devices without one are listed.
//
// Lines of the listing go through a log sink as
// "usblist:<level> [<function>] <message>"; debug lines are dropped, info
// goes to standard output, warning and error to standard error by default.
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace usblist {

struct UsbListEntry {
    uint16_t vendorId = 0;
    uint16_t productId = 0;
    bool vendorRead = false;   // idVendor held exactly four hexadecimal digits
    bool productRead = false;  // the same for idProduct
    bool isComposite = false;  // one interface of a device with several
    bool isCompositeParent = false;
    uint8_t interfaceNumber = 0;
    std::string description;                 // UTF-8, never empty
    std::optional<std::string> driverName;   // "usbfs" when the node is accessible; none: it needs access
    std::string deviceId;                    // the sysfs name, "1-1.4" or "1-1.4:1.2"
    std::string hardwareId;                  // the modalias, "usb:v1A2Bp00C3d0100..."; "" when unreadable
    std::string compatibleId;                // "usb:class%02Xsubclass%02Xprot%02X" or ""
    std::optional<std::string> upperFilter;  // no meaning here: always none
    uint64_t driverVersion = 0;              // no meaning here: always 0
};

// An owning list: whatever usb_destroy_list answers, the list is emptied.
using UsbList = std::vector<UsbListEntry>;

struct UsbListOptions {
    bool listAll = false;
    bool listHubs = false;
    bool trimTrailingSpaces = false;
};

enum class LogLevel { Debug = 0, Info = 1, Warning = 2, Error = 3 };

struct UsbListEnv {
    std::string sysfsRoot = "/sys/bus/usb/devices";
    std::string devRoot = "/dev/bus/usb";
    // Whether this user may read and write a device node; unset: access(2).
    std::function<bool(const std::string& node)> accessible;
    // Folder of the listing's lock files (ends with "/"); "" takes no lock.
    std::string lockFolder;
    // Receives each whole line (with its line end) of level info and above;
    // unset: info to standard output, warning and error to standard error.
    std::function<void(LogLevel, const std::string&)> log;
};

constexpr int kUsbListOk = 0;
constexpr int kUsbListNone = -4;       // nothing listed, or the devices could not be read
constexpr int kUsbListBusy = -6;       // another listing (or destruction) holds the lock
constexpr int kUsbListResource = -11;  // the lock file cannot be made

// Replaces list with the devices found. A null options is all false.
int usb_create_list(UsbList& list, const UsbListOptions* options, const UsbListEnv& env);
// Empties list; answers 0, or the lock's -6 / -11 (the list is emptied all the same).
int usb_destroy_list(UsbList& list, const UsbListEnv& env);

// "<description>, VID:1A2B, PID:00C3".
std::string UsbComboKey(const UsbListEntry& entry);
// The key up to its first ",", or the whole key.
std::string DescriptionPart(const std::string& key);
// Whether text is exactly four hexadecimal digits; value gets them.
bool ParseHexId(const std::string& text, uint16_t& value);

}  // namespace usblist

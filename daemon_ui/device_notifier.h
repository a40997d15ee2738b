#pragma once
// The daemon's device notifications: one toast when a device arrives or
// leaves, while toasts are wanted and the desktop can show them.
#include <atomic>
#include <string>
#include <vector>

namespace WinToastLib {
class WinToast;
}

class DeviceNotifier {
public:
    // Checks the desktop (and logs that there is no notification service
    // when it cannot show toasts). toast: the library instance to use; null:
    // the calling thread's. The window's runner makes the one notifier and
    // hands it to the dialog.
    explicit DeviceNotifier(WinToastLib::WinToast* toast = nullptr);
    DeviceNotifier(const DeviceNotifier&) = delete;
    DeviceNotifier& operator=(const DeviceNotifier&) = delete;

    // Registers the application under title (name and id) with the library.
    void Init(const std::string& title);
    // Lines: "Discover devices on" or "Missing devices on"; kind:address; model-id.
    void ShowDeviceNotificationTip(const std::string& model, const std::string& id, const std::string& kind,
                                   const std::string& address, bool appeared);

    // One toast for several changes: "Discover devices on" or "Missing
    // devices on" when they all went one way, else "Devices changed"; the
    // counts; the first addresses.
    void ShowDeviceSummaryTip(size_t appeared, size_t missing, const std::vector<std::string>& uris);

    bool compatible() const { return compatible_; }
    // Toasts wanted; written by the display request from its own thread.
    std::atomic<bool> enabled{true};

private:
    WinToastLib::WinToast* Toast() const;
    void Show(const std::string& first, const std::string& second, const std::string& third);

    WinToastLib::WinToast* toast_;
    bool compatible_;
};

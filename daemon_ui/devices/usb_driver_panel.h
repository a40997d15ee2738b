#pragma once
// The "USB Driver Manager" group of the main dialog: the QM_DAQ devices in
// combo box 1012 and button 1015. On Linux "installing the driver" means
// giving the desktop user access to the device through a udev rule, done by
// the root-owned helper started through pkexec; the button reads "Install"
// while this user cannot open the selected device, else "Reinstall".
//
// The dialog forwards CBN_DROPDOWN, CBN_SELCHANGE and CBN_SELENDCANCEL of
// 1012 and BN_CLICKED of 1015 to it; the helper's end comes back to the
// dialog as one of its three answers (0x464-0x466). No file is written to or
// deleted from the current folder.
#include <ostream>
#include <string>
#include <unordered_map>

#include "daemon_ui/usb/installer_launch.h"
#include "daemon_ui/usb/usb_list.h"
#include "platform/ui/shell.h"

namespace daemon_ui {

constexpr int kUsbComboId = 1012, kInstallButtonId = 1015;
constexpr win::UINT kDriverInstalledMessage = win::WM_USER + 100;         // 0x464
constexpr win::UINT kDriverInstallCancelledMessage = win::WM_USER + 101;  // 0x465
constexpr win::UINT kDriverInstallFailedMessage = win::WM_USER + 102;     // 0x466

inline constexpr char kInstallText[] = "Install";
inline constexpr char kReinstallText[] = "Reinstall";
inline constexpr char kEnteredInstallation[] = "Successfully entered the driver installation process";
inline constexpr char kFailedToEnterInstallation[] = "Failed to enter the installation driver process";

class UsbDriverPanel {
public:
    struct Config {
        usblist::UsbListEnv list;                     // lockFolder: the data folder
        usblist::InstallerLauncher::Config launcher;  // helper: the installed one
        std::ostream* out = nullptr;                  // progress lines; unset: standard output
    };
    // The daemon's configuration: sysfs, the data folder's locks, the
    // installed helper owned by root.
    static Config DefaultConfig();

    using Map = std::unordered_map<std::string, std::string>;
    // The combo key -> description and -> hardware id maps are the dialog's
    // when given, else the panel's own.
    UsbDriverPanel(win::HWND dialog, win::HICON installIcon, Config config, Map* descriptions = nullptr,
                   Map* hardwareIds = nullptr);
    UsbDriverPanel(const UsbDriverPanel&) = delete;
    UsbDriverPanel& operator=(const UsbDriverPanel&) = delete;

    void FillUsbDriverList();
    void OnCbnDropdownUsbDriver() { FillUsbDriverList(); }
    void OnCbnSelchangeUsbDriver();
    void OnCbnSelendcancelUsbDriver();
    void OnBnClickedInstallDriver();

    // The window handle as the helper's second argument: 16 upper-case hex digits.
    std::string HandleText() const;
    const Map& Descriptions() const { return descriptions_; }
    const Map& HardwareIds() const { return hardwareIds_; }

private:
    void SetButton(const char* text);
    std::ostream& Out();

    win::HWND dialog_;
    win::HICON installIcon_;
    Config config_;
    Map ownDescriptions_, ownHardwareIds_;
    Map& descriptions_;
    Map& hardwareIds_;
    usblist::InstallerLauncher launcher_;  // last: its watchers post to dialog_
};

}  // namespace daemon_ui

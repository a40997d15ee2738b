/*
 * Lists the QM_DAQ USB devices into the combo box, labels the install button by whether this user
 * can already open the selected device, and starts the helper. The key-to-description and
 * key-to-hardware-id maps are filled on each drop-down and read on selection and click. The
 * helper's outcome comes back later as a message posted to the dialog window.
 */
#include "daemon_ui/devices/usb_driver_panel.h"

#include <fmt/format.h>

#include <iostream>

#include "common/data_folder.h"
#include "common/log.h"
#include "platform/ui/controls.h"
#include "platform/ui/window.h"

namespace daemon_ui {

using win::LPARAM;
using win::WPARAM;

// Sets the helper's owner to 0 and places the list's locks in the data folder.
UsbDriverPanel::Config UsbDriverPanel::DefaultConfig()
{
    Config c;
    c.list.lockFolder = GetDataFolder();
    c.launcher.helper = usblist::InstalledHelperPath();
    c.launcher.helperOwner = 0;
    return c;
}

// The maps bind to the dialog's when given, else to the panel's own, which are declared earlier
// and so already exist. launcher_ is built from config_.launcher, which is initialized before it.
UsbDriverPanel::UsbDriverPanel(win::HWND dialog, win::HICON installIcon, Config config, Map* descriptions,
                               Map* hardwareIds)
    : dialog_(dialog),
      installIcon_(installIcon),
      config_(std::move(config)),
      descriptions_(descriptions ? *descriptions : ownDescriptions_),
      hardwareIds_(hardwareIds ? *hardwareIds : ownHardwareIds_),
      launcher_(config_.launcher)
{
}

std::ostream& UsbDriverPanel::Out()
{
    return config_.out ? *config_.out : std::cout;
}

void UsbDriverPanel::SetButton(const char* text)
{
    win::HWND button = win::GetDlgItem(dialog_, kInstallButtonId);
    win::SetWindowText(button, text);
    win::SendMessage(button, win::BM_SETIMAGE, win::IMAGE_ICON, reinterpret_cast<LPARAM>(installIcon_));
}

// Zero-padded to 16 upper-case hex digits: an id of 0x2A gives "000000000000002A".
std::string UsbDriverPanel::HandleText() const
{
    return fmt::format("{:016X}", dialog_.id);
}

// The combo and both maps are cleared first, so keys from an earlier listing never linger. If
// listing fails, all three stay empty.
void UsbDriverPanel::FillUsbDriverList()
{
    win::HWND combo = win::GetDlgItem(dialog_, kUsbComboId);
    win::SendMessage(combo, win::CB_RESETCONTENT);
    descriptions_.clear();
    hardwareIds_.clear();
    usblist::UsbList list;
    const usblist::UsbListOptions options{true, false, false};
    if (usblist::usb_create_list(list, &options, config_.list) != usblist::kUsbListOk) return;
    for (const auto& entry : list) {
        // Descriptions are never empty here ("Unknown Device #n" at worst).
        const std::string key = usblist::UsbComboKey(entry);
        if (key.find("QM_DAQ") == std::string::npos) continue;
        win::SendMessage(combo, win::CB_ADDSTRING, 0, reinterpret_cast<LPARAM>(key.c_str()));
        descriptions_[key] = entry.description;
        hardwareIds_[key] = entry.hardwareId;
    }
    usblist::usb_destroy_list(list, config_.list);
}

void UsbDriverPanel::OnCbnSelchangeUsbDriver()
{
    // Starts as Reinstall and turns to Install only when the selected device appears in the
    // unfiltered listing. operator[] adds an empty entry for an unknown key, which the next line
    // then rejects, leaving the button state unchanged.
    SetButton(kReinstallText);
    const std::string key = win::GetWindowText(win::GetDlgItem(dialog_, kUsbComboId));
    if (key.empty()) return;
    const std::string& description = descriptions_[key];
    const std::string& hardwareId = hardwareIds_[key];
    if (description.empty() || hardwareId.empty()) return;
    Out() << description << ", " << hardwareId << "\n" << std::flush;
    usblist::UsbList list;
    usblist::usb_create_list(list, nullptr, config_.list);  // devices this user cannot open yet
    for (const auto& entry : list)
        if (entry.description == description && entry.hardwareId == hardwareId) {
            SetButton(kInstallText);
            break;
        }
    usblist::usb_destroy_list(list, config_.list);
    win::EnableWindow(win::GetDlgItem(dialog_, kInstallButtonId), true);
}

void UsbDriverPanel::OnCbnSelendcancelUsbDriver()
{
    // Closing the list with no text in the combo disables the button, so no install runs without a
    // key.
    if (win::GetWindowText(win::GetDlgItem(dialog_, kUsbComboId)).empty())
        win::EnableWindow(win::GetDlgItem(dialog_, kInstallButtonId), false);
}

// Needs non-empty entries in both maps for the key. The callback captures the window handle rather
// than this, and any answer other than Installed or Cancelled is posted as a failure. A progress
// line is written whether or not the helper started.
void UsbDriverPanel::OnBnClickedInstallDriver()
{
    const std::string key = win::GetWindowText(win::GetDlgItem(dialog_, kUsbComboId));
    const std::string part = usblist::DescriptionPart(key);
    const std::string handle = HandleText();
    if (key.empty()) return;
    auto d = descriptions_.find(key);
    auto h = hardwareIds_.find(key);
    if (d == descriptions_.end() || d->second.empty() || h == hardwareIds_.end() || h->second.empty()) return;

    const win::HWND dialog = dialog_;
    std::string why;
    const bool started = launcher_.Launch(
        part, handle,
        [dialog](usblist::InstallAnswer answer) {
            const win::UINT msg = answer == usblist::InstallAnswer::Installed   ? kDriverInstalledMessage
                                  : answer == usblist::InstallAnswer::Cancelled ? kDriverInstallCancelledMessage
                                                                                : kDriverInstallFailedMessage;
            win::PostMessage(dialog, msg);
        },
        why);
    if (!started) LogError("USB driver, the access helper was not started, {}", why);
    Out() << (started ? kEnteredInstallation : kFailedToEnterInstallation) << "\n" << std::flush;
}

}  // namespace daemon_ui

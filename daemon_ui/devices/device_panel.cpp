/*
 * Drives the device side of the dialog. Each refresh tick takes the services' added, kept and
 * removed maps, updates the tree's rows while keeping unfolded branches and the Device column's
 * fit, then tells device changes and finishes a pending Add. Add disables itself and the address
 * field during a probe, and a later tick re-enables them and explains a failure. Tree
 * notifications limit in-place renames to device name rows and open the network dialog from a USB
 * device's Address cell.
 */
#include "daemon_ui/devices/device_panel.h"

#include <cerrno>
#include <chrono>
#include <cstring>
#include <exception>
#include <string>
#include <system_error>
#include <utility>

#include "platform/ui/controls.h"
#include "platform/ui/shell.h"
#include "platform/ui/window.h"

namespace daemon_ui {

using namespace treelist;
using win::LPARAM;
using win::LRESULT;
using win::NMHDR;
using win::WPARAM;

namespace {

int64_t SteadyNowNs()
{
    return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

bool HasChild(HWND tree, HTREEITEM item)
{
    return win::SendMessage(tree, TVM_GETNEXTITEM, TVGN_CHILD, static_cast<LPARAM>(item)) != 0;
}

// The first four characters equal "usb:" ignoring case; a shorter address is
// compared whole.
bool IsUsbAddress(const std::string& address)
{
    static const char kUsb[] = "usb:";
    if (address.size() < 4) return false;
    for (size_t i = 0; i < 4; ++i) {
        char c = address[i];
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
        if (c != kUsb[i]) return false;
    }
    return true;
}

}  // namespace

// Walks the dot-separated parts and returns the index of the first empty one: "10..3.4" gives 1
// and "1.2.3." gives 3. It returns 0 when the first four parts all have text, when a fifth part
// would start, or when the string is empty.
int FirstBlankPart(const std::string& address)
{
    int part = 0;
    size_t start = 0;
    for (;;) {
        const size_t dot = address.find('.', start);
        const size_t end = dot == std::string::npos ? address.size() : dot;
        if (end == start) return part;
        if (dot == std::string::npos || part == 3) return 0;
        start = dot + 1;
        ++part;
    }
}

DevicePanel::DevicePanel(HWND dialog, DialogServices& services) : dialog_(dialog), services_(services) {}

// Puts the tree's own procedure back and clears the pointer TreeProc reads, so later messages
// never reach the panel. This is skipped when the tree was never subclassed or is already
// destroyed.
DevicePanel::~DevicePanel()
{
    if (treeProc_ && win::IsWindow(tree_)) {
        win::SetWindowLongPtr(tree_, win::GWLP_WNDPROC, reinterpret_cast<win::LONG_PTR>(treeProc_));
        win::SetWindowLongPtr(tree_, win::GWLP_USERDATA, 0);
    }
}

// The tree's procedure with the panel watching its header: a divider the
// user drags or double-clicks sets a column width the panel keeps.
LRESULT DevicePanel::TreeProc(HWND tree, win::UINT msg, WPARAM wParam, LPARAM lParam)
{
    auto* self = reinterpret_cast<DevicePanel*>(win::GetWindowLongPtr(tree, win::GWLP_USERDATA));
    // With no panel pointer (before InitDeviceTree stores it, or after the destructor clears it),
    // the message gets default handling only.
    if (!self) return win::DefWindowProc(tree, msg, wParam, lParam);
    // The tree handles the message first; only track, end-track and divider double-click
    // notifications sent by the tree's own header count as sizing by the user.
    const LRESULT result = win::CallWindowProc(self->treeProc_, tree, msg, wParam, lParam);
    if (msg == win::WM_NOTIFY && lParam) {
        const auto* hdr = reinterpret_cast<const NMHDR*>(lParam);
        // Once set, the flag is never cleared, so AfterRowUpdates stops fitting the Device column
        // from then on.
        const bool byUser =
            hdr->code == win::HDN_TRACKW || hdr->code == win::HDN_ENDTRACKW || hdr->code == win::HDN_DIVIDERDBLCLICKW;
        if (byUser && hdr->hwndFrom == win::HwndFrom(win::SendMessage(tree, TVM_GETHEADER, 0, 0)))
            self->columnsSizedByUser_ = true;
    }
    return result;
}

bool DevicePanel::InitDeviceTree(void* userPointer, treelist::CTreeListCtrl* ctrl)
{
    if (!ctrl) ctrl = &ownCtrl_;
    HWND frame = win::GetDlgItem(dialog_, kTreeFrameId);
    win::RECT r;
    if (!frame || !win::GetWindowRect(frame, &r)) return false;
    win::POINT corners[2] = {{r.left, r.top}, {r.right, r.bottom}};
    // The frame's screen rectangle becomes dialog client coordinates, so the tree covers exactly
    // the frame.
    win::MapWindowPoints(nullptr, dialog_, corners, 2);
    if (!ctrl->Create(win::RECT{corners[0].x, corners[0].y, corners[1].x, corners[1].y}, dialog_)) return false;
    tree_ = ctrl->GetSafeHwnd();
    // Above the frame whose place it takes, so that clicks and painting reach it.
    win::SetWindowPos(tree_, win::HWND_TOP, 0, 0, 0, 0, win::SWP_NOMOVE | win::SWP_NOSIZE | win::SWP_NOACTIVATE);
    SetUpDeviceTree(tree_, userPointer);
    // The panel pointer is stored before the procedure is swapped, so the first message through
    // TreeProc already finds it.
    win::SetWindowLongPtr(tree_, win::GWLP_USERDATA, reinterpret_cast<win::LONG_PTR>(this));
    treeProc_ = reinterpret_cast<win::WNDPROC>(win::GetWindowLongPtr(tree_, win::GWLP_WNDPROC));
    win::SetWindowLongPtr(tree_, win::GWLP_WNDPROC, reinterpret_cast<win::LONG_PTR>(&DevicePanel::TreeProc));
    return true;
}

void DevicePanel::OnTimerTick()
{
    SeenMap added, kept, removed;
    services_.UpdateOnlineDevices(added, kept, removed);
    // Uses the injected clock when set, else the steady clock; one instant serves every row of the
    // tick.
    UpdateRows(added, kept, removed, now ? now() : SteadyNowNs());
}

void DevicePanel::UpdateRows(const SeenMap& added, const SeenMap& kept, const SeenMap& removed, int64_t nowNs)
{
    if (HWND tree = Tree()) {
        BeforeRowUpdates();
        // Removed rows go first because rows are found by model, id and name, not by address. A
        // device that moved shows up as both removed and added, and deleting after the add would
        // take away the new row.
        UpdateDeviceRows(tree, removed, nowNs, RowUpdateKind::Removed, services_, &changes_);
        UpdateDeviceRows(tree, added, nowNs, RowUpdateKind::Added, services_, &changes_);
        UpdateDeviceRows(tree, kept, nowNs, RowUpdateKind::Kept, services_, &changes_);
        // Task rows hang under device name rows, so they follow the device updates that create or
        // delete those rows.
        RefreshTaskRows(tree, services_);
        AfterRowUpdates();
    }
    // Both run even without a tree, so held changes and the Add button still progress.
    TellChanges();
    CheckAddDone();
}

void DevicePanel::TellChanges()
{
    for (const auto& note : changes_.EndTick()) {
        // A single change gets the per-device tip; a list of several, from a summary or from the
        // end of a Refresh wait, gets the changes tip.
        if (note.size() == 1)
            services_.ShowDeviceNotificationTip(note[0].model, note[0].id, note[0].kind, note[0].address,
                                                note[0].appeared);
        else
            services_.ShowDeviceChangesTip(note);
    }
}

void DevicePanel::BeforeRowUpdates()
{
    if (HWND tree = Tree()) RememberUnfolded(tree, unfolded_);
}

void DevicePanel::AfterRowUpdates()
{
    HWND tree = Tree();
    if (!tree) return;
    RestoreUnfolded(tree, unfolded_);
    if (!columnsSizedByUser_) FitDeviceColumn(tree);
}

void DevicePanel::CheckAddDone()
{
    HWND add = win::GetDlgItem(dialog_, kAddId);
    // An enabled Add means no Add is pending. A probe still pending for the typed address keeps
    // both controls disabled until a later tick.
    if (!add || win::IsWindowEnabled(add) || services_.IsProbePending(AddressText())) return;
    win::EnableWindow(add, true);
    const HWND field = win::GetDlgItem(dialog_, kAddressId);
    win::EnableWindow(field, true);
    // Unless the user went to another control meanwhile; its first part
    // selected, for the next address.
    const HWND focus = win::GetFocus();
    if (std::exchange(refocusAddress_, false) && (!focus || focus == dialog_))
        win::SendMessage(field, win::IPM_SETFOCUS, 0);
    // The probed address is read only once; later ticks find it empty and stop here.
    const std::string probed = std::exchange(addProbed_, std::string());
    if (probed.empty()) return;
    const auto result = services_.LastProbeResult(probed);
    // A device key, or no record (the probe never ran), or the first probe
    // of the address still running: nothing to tell.
    if (!result || (!result->empty() && (*result)[0] != '-') || *result == "-16") return;
    // "No device was added": a mistyped address is not kept for the
    // heartbeat (one a program asked for stays).
    services_.ForgetAddedAddress(probed);
    win::MessageBox(dialog_, AddFailureText(probed, *result), kAddCaption, win::MB_OK | win::MB_ICONWARNING);
}

std::string AddFailureText(const std::string& address, const std::string& result)
{
    std::string reason;
    int code = 0;
    if (result.empty()) {
        reason = "the device gave no valid answer";
    } else if (result == "-138") {
        reason = "the connection timed out";
    } else if (result == "-" + std::to_string(ECANCELED)) {
        // The answer's deadline ended the probe.
        reason = "the device did not answer, the probe timed out";
    } else {
        // A result that is not a number or is out of int range leaves code 0, and the raw result
        // becomes the reason; so does "-0" or any positive number.
        try {
            code = -std::stoi(result);
        } catch (const std::exception&) {
            code = 0;
        }
        reason = code > 0 ? std::error_code(code, std::generic_category()).message() : result;
    }
    return "No device was added at " + address + ": " + reason + " (" + (result.empty() ? "no answer" : result) + ").";
}

std::string DevicePanel::AddressText() const
{
    win::DWORD address = 0;
    win::SendMessage(win::GetDlgItem(dialog_, kAddressId), win::IPM_GETADDRESS, 0, reinterpret_cast<LPARAM>(&address));
    return std::to_string(win::FIRST_IPADDRESS(address)) + "." + std::to_string(win::SECOND_IPADDRESS(address)) + "." +
           std::to_string(win::THIRD_IPADDRESS(address)) + "." + std::to_string(win::FOURTH_IPADDRESS(address));
}

void DevicePanel::OnBnClickedRefresh()
{
    // Waiting makes the departures that the reset brings over the following ticks held rather than
    // told one by one.
    changes_.Refreshed();
    services_.ResetLastSeen();
}

void DevicePanel::OnBnClickedAdd()
{
    HWND field = win::GetDlgItem(dialog_, kAddressId);
    win::DWORD address = 0;
    const LRESULT filled = win::SendMessage(field, win::IPM_GETADDRESS, 0, reinterpret_cast<LPARAM>(&address));
    // Blank fields read as 0, and 0.0.0.0 reaches this machine: never probed.
    if (filled != 4 || address == 0) {
        win::MessageBox(dialog_, kAddressIncomplete, kAddCaption, win::MB_OK | win::MB_ICONWARNING);
        // Typing goes on in the first blank part (the first part when none is).
        win::SendMessage(field, win::IPM_SETFOCUS, static_cast<WPARAM>(FirstBlankPart(win::GetWindowText(field))));
        return;
    }
    // Add and the field lose the keyboard while they are disabled; it comes
    // back to the field when the probe ends (CheckAddDone).
    const HWND focus = win::GetFocus();
    const HWND add = win::GetDlgItem(dialog_, kAddId);
    // IsChild counts a keyboard focus inside the address control's own child windows as being in
    // the field.
    refocusAddress_ = focus && (focus == field || focus == add || win::IsChild(field, focus));
    // A disabled Add is what CheckAddDone takes as a pending probe.
    win::EnableWindow(add, false);
    win::EnableWindow(field, false);
    addProbed_ = AddressText();
    services_.AddRemoteDeviceAsync(addProbed_, true);
}

bool DevicePanel::OnNotify(const NMHDR* hdr, LRESULT* result)
{
    if (!hdr || hdr->idFrom != kTreeId) return false;
    switch (hdr->code) {
    case TVN_BEGINEDITREQUEST:
        *result = OnTreeBeginEditRequest(hdr);
        return true;
    case TVN_BEGINLABELEDITW:
        *result = OnTreeBeginLabelEdit(hdr);
        return true;
    case TVN_ENDLABELEDITW:
        *result = OnTreeEndLabelEdit(hdr);
        return true;
    case NM_DBLCLK:
        *result = OnTreeDblClk(hdr);
        return true;
    default:
        return false;
    }
}

LRESULT DevicePanel::OnTreeBeginEditRequest(const NMHDR* hdr)
{
    // The request's item part sits where a display-info record has it.
    const auto& item = reinterpret_cast<const NMTVDISPINFOW*>(hdr)->item;
    HWND tree = Tree();
    // In this tree list cChildren carries the column. Only column 0 of a row with item data may be
    // edited, and SetDeviceRowOnline gives item data only to device name rows.
    if (item.cChildren != 0 || win::SendMessage(tree, TVM_GETITEMDATA, 0, static_cast<LPARAM>(item.hItem)) == 0)
        return 0;
    // A name row with task rows under it is refused with a message.
    if (!HasChild(tree, item.hItem)) return kEditBoxAlignedLikeColumn;
    win::MessageBox(dialog_, kDestroyTasksFirst, kRenameCaption, win::MB_OK | win::MB_ICONWARNING);
    return 0;
}

LRESULT DevicePanel::OnTreeBeginLabelEdit(const NMHDR* hdr)
{
    const auto& item = reinterpret_cast<const NMTVDISPINFOW*>(hdr)->item;
    // The text before editing is kept for OnTreeEndLabelEdit, which looks the device up by it;
    // callback text is not kept.
    if (item.pszText && item.pszText != LPSTR_TEXTCALLBACK) renameOldDeviceName_ = item.pszText;
    return 0;
}

LRESULT DevicePanel::OnTreeEndLabelEdit(const NMHDR* hdr)
{
    const auto& item = reinterpret_cast<const NMTVDISPINFOW*>(hdr)->item;
    // Every path that renames nothing answers 1; only a completed rename answers 0.
    if ((item.mask & kEditCancelledBit) || !(item.mask & kEditChangedBit)) return 1;
    if (!item.pszText || item.pszText == LPSTR_TEXTCALLBACK) return 1;
    const std::string newName = item.pszText;
    const std::string oldName = renameOldDeviceName_;
    if (newName == oldName) return 1;

    std::string model, id;
    if (!services_.GetDeviceModelAndId(oldName, model, id)) {
        win::MessageBox(dialog_, kNoThisDevice, kRenameCaption, win::MB_OK | win::MB_ICONWARNING);
        return 1;
    }
    const auto uri = services_.OnlineUri(newName);
    // force is set when the services know no online address for the new name.
    const bool force = !uri || uri->empty();
    std::string reason;
    if (!services_.RenameDevice(oldName, newName, force, reason)) {
        win::MessageBox(dialog_, reason, kRenameCaption, win::MB_OK | win::MB_ICONWARNING);
        return 1;
    }
    // After the rename, a refresh tick is posted at once through the dialog's timer message rather
    // than waiting for the timer.
    services_.SetDropOnceKey(model + "," + id);
    win::PostMessage(dialog_, win::WM_TIMER, kRefreshTimerId, 0);
    return 0;
}

LRESULT DevicePanel::OnTreeDblClk(const NMHDR* hdr)
{
    const auto& item = reinterpret_cast<const NMTREEVIEWW*>(hdr)->itemNew;
    HWND tree = Tree();
    // itemNew.cChildren carries the clicked column. Only the Address cell of a USB device's name
    // row with no task rows goes on.
    if (item.cChildren != kAddressColumn || !item.hItem) return 1;
    const std::string name = CellText(tree, item.hItem, 0);
    const std::string address = CellText(tree, item.hItem, kAddressColumn);
    if (name.empty() || address.empty()) return 1;
    if (!IsUsbAddress(address)) return 1;
    if (HasChild(tree, item.hItem)) return 1;

    const invoke_result current = GetDeviceNetwork(services_.DeviceRequests(), name);
    // A device that cannot report its network is ignored without a message.
    if (current.code < 0) return 1;

    // The tick may delete the row while the dialog runs: only the copies
    // taken above are used from here on.
    CNetworkSettingDlg dlg;
    dlg.m_strDevice = name + "," + address;
    dlg.m_strOldNetwork = current.message;
    dlg.m_strNewNetwork = current.message;
    struct Active {
        CNetworkSettingDlg*& slot;
        ~Active() { slot = nullptr; }
    } active{networkDialog_ = &dlg};
    const LRESULT answer = runNetworkDialog ? runNetworkDialog(dlg, dialog_) : dlg.DoModal(dialog_);
    if (answer != win::IDOK) return 1;

    // Only a setting the device can take is ever sent.
    const NetworkSetting setting = ParseNetworkSetting(dlg.m_strNewNetwork);
    if (!setting.reason.empty()) {
        win::MessageBox(dialog_, setting.reason, kNetworkResultCaption, win::MB_OK | win::MB_ICONWARNING);
        return 1;
    }
    const invoke_result set = SetDeviceNetwork(services_.DeviceRequests(), name, setting.value);
    if (set.code < 0) {
        win::MessageBox(dialog_, set.message, kNetworkResultCaption, win::MB_OK | win::MB_ICONWARNING);
        return 1;
    }
    win::MessageBox(dialog_, kNetworkSuccess, kNetworkResultCaption, win::MB_OK | win::MB_ICONINFORMATION);
    return 0;
}

}  // namespace daemon_ui

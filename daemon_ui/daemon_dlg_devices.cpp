// The device tree of the main dialog, its tick routines, its buttons and the
// USB driver group: the dialog's side of the device panel (daemon_ui/devices).
// Also the places of the dialog's controls as the window is resized.
#include <algorithm>
#include <string>
#include <vector>

#include "daemon_ui/daemon_dlg.h"
#include "daemon_ui/daemon_resources.h"
#include "daemon_ui/device_notifier.h"
#include "daemon_ui/devices/device_panel.h"
#include "daemon_ui/devices/usb_driver_panel.h"

namespace {

// The dialog's services as the device panel uses them: the scanner, the
// device manager and the name table through the dialog's services,
// notifications through the dialog's notifier.
class PanelServices : public daemon_ui::DialogServices {
public:
    PanelServices(DaemonServices& services, DeviceNotifier& notifier) : services_(services), notifier_(notifier) {}

    void ResetLastSeen() override { services_.ResetLastSeen(); }
    void AddRemoteDeviceAsync(const std::string& address, bool user) override
    {
        services_.AddRemoteDeviceAsync(address, user);
    }
    bool IsProbePending(const std::string& address) override { return services_.IsProbePending(address); }
    void ForgetAddedAddress(const std::string& address) override { services_.ForgetAddedAddress(address); }
    std::optional<std::string> LastProbeResult(const std::string& address) override
    {
        return services_.LastProbeResult(address);
    }
    void UpdateOnlineDevices(daemon_ui::SeenMap& added, daemon_ui::SeenMap& kept, daemon_ui::SeenMap& removed) override
    {
        services_.UpdateOnlineDevices(added, kept, removed);
    }
    void UpdateTasks(daemon_ui::TaskRows& added, daemon_ui::TaskRows& changed, daemon_ui::TaskRows& gone) override
    {
        services_.UpdateTasks(added, changed, gone);
    }
    std::optional<std::string> OnlineUri(const std::string& name) override { return services_.OnlineUri(name); }
    void SetDropOnceKey(const std::string& modelAndId) override { services_.SetDropOnceKey(modelAndId); }
    std::shared_ptr<zmq::context_t> DeviceRequests() override { return services_.DeviceRequests(); }
    bool GetDeviceName(const std::string& model, const std::string& id, std::string& name) override
    {
        name = services_.GetDeviceName(model, id);
        return !name.empty();
    }
    bool GetDeviceModelAndId(const std::string& name, std::string& model, std::string& id) override
    {
        return services_.GetDeviceModelAndId(name, model, id);
    }
    bool RenameDevice(const std::string& oldName, const std::string& newName, bool force, std::string& reason) override
    {
        return services_.RenameDevice(oldName, newName, force, reason);
    }
    void ShowDeviceNotificationTip(const std::string& model, const std::string& id, const std::string& kind,
                                   const std::string& address, bool online) override
    {
        notifier_.ShowDeviceNotificationTip(model, id, kind, address, online);
    }
    void ShowDeviceChangesTip(const std::vector<daemon_ui::DeviceChange>& changes) override
    {
        size_t appeared = 0;
        std::vector<std::string> uris;
        for (const auto& c : changes) {
            appeared += c.appeared ? 1 : 0;
            uris.push_back(c.kind + ":" + c.address);
        }
        notifier_.ShowDeviceSummaryTip(appeared, changes.size() - appeared, uris);
    }

private:
    DaemonServices& services_;
    DeviceNotifier& notifier_;
};

}  // namespace

struct DevicePanels {
    DevicePanels(CQmDaqDaemonDlg& dlg)
        : services(dlg.Services(), dlg.Notifier()),
          devices(dlg.Handle(), services),
          usb(dlg.Handle(), dlg.InstallIcon(), daemon_ui::UsbDriverPanel::DefaultConfig(), &dlg.m_usbDescriptions,
              &dlg.m_usbHardwareIds)
    {
    }

    PanelServices services;
    daemon_ui::DevicePanel devices;
    daemon_ui::UsbDriverPanel usb;

    // Each control's place at the first size of the dialog and how it
    // follows a larger one.
    struct Placed {
        win::HWND control;
        win::RECT at;
        bool growsRight, growsDown;
    };
    std::vector<Placed> placed;
    win::SIZE firstClient{};
};

void DestroyDevicePanels(DevicePanels* panels)
{
    delete panels;
}

namespace {

// The tree and its frame grow with the window; the USB group and its list
// grow to the right; every other control keeps its distance to the right
// and bottom edges.
void NoteControlPlaces(CQmDaqDaemonDlg& dlg, DevicePanels& panels)
{
    const win::HWND h = dlg.Handle();
    win::RECT client{};
    win::GetClientRect(h, &client);
    panels.firstClient = {client.right - client.left, client.bottom - client.top};
    for (win::HWND c = win::GetWindow(h, win::GW_CHILD); c; c = win::GetWindow(c, win::GW_HWNDNEXT)) {
        win::RECT r{};
        win::GetWindowRect(c, &r);
        win::POINT corners[2] = {{r.left, r.top}, {r.right, r.bottom}};
        win::MapWindowPoints(nullptr, h, corners, 2);
        const int id = win::GetDlgCtrlID(c);
        const bool tree = c == panels.devices.Tree() || id == daemon_ui::IDC_TREE_FRAME;
        const bool group = id == daemon_ui::IDC_COMBO_USB_DRIVER ||
                           (win::GetClassName(c) == win::WC_BUTTON &&
                            (static_cast<win::DWORD>(win::GetWindowLongPtr(c, win::GWL_STYLE)) & win::BS_TYPEMASK) ==
                                win::BS_GROUPBOX);
        panels.placed.push_back({c, {corners[0].x, corners[0].y, corners[1].x, corners[1].y}, tree || group, tree});
    }
}

// The least room the tree keeps when the window is smaller than its first
// size (a small screen, a scaled desktop).
constexpr int kLeastTreeWidth = 240, kLeastTreeHeight = 80;
// What a window manager's title bar and border may add around the window.
constexpr int kFrameAllowance = 48;

// The window made to fit the work area, the tree giving up the room.
void FitToWorkArea(CQmDaqDaemonDlg& dlg)
{
    const win::HWND h = dlg.Handle();
    win::RECT r{};
    if (!win::GetWindowRect(h, &r)) return;
    const win::RECT work = win::GetBackend().WorkArea();
    const int w = r.right - r.left, hgt = r.bottom - r.top;
    const int fitW = std::min<int>(w, work.right - work.left - kFrameAllowance / 4);
    const int fitH = std::min<int>(hgt, work.bottom - work.top - kFrameAllowance);
    if (fitW == w && fitH == hgt) return;
    win::SetWindowPos(h, win::HWND{}, 0, 0, std::max(fitW, 1), std::max(fitH, 1),
                      win::SWP_NOMOVE | win::SWP_NOZORDER | win::SWP_NOACTIVATE);
    // Iconified windows keep their size on the layer: laid out now, shown so.
    LayOutControls(dlg);
}

}  // namespace

void InitDeviceTree(CQmDaqDaemonDlg& dlg)
{
    dlg.m_panels.reset(new DevicePanels(dlg));
    dlg.m_panels->devices.InitDeviceTree(dlg.TreeListSlot(), dlg.TreeList());
    NoteControlPlaces(dlg, *dlg.m_panels);
    FitToWorkArea(dlg);
}

void LayOutDialog(CQmDaqDaemonDlg& dlg)
{
    if (!dlg.m_panels || win::IsIconic(dlg.Handle())) return;
    LayOutControls(dlg);
}

void LayOutControls(CQmDaqDaemonDlg& dlg)
{
    const DevicePanels& panels = *dlg.m_panels;
    win::RECT client{};
    win::GetClientRect(dlg.Handle(), &client);
    // Smaller than the first size only by what the tree can give up.
    int leastDx = 0, leastDy = 0;
    for (const auto& p : panels.placed)
        if (p.control == panels.devices.Tree()) {
            leastDx = std::min(0, kLeastTreeWidth - static_cast<int>(p.at.right - p.at.left));
            leastDy = std::min(0, kLeastTreeHeight - static_cast<int>(p.at.bottom - p.at.top));
        }
    const int dx = std::max(leastDx, static_cast<int>(client.right - client.left - panels.firstClient.cx));
    const int dy = std::max(leastDy, static_cast<int>(client.bottom - client.top - panels.firstClient.cy));
    for (const auto& p : panels.placed) {
        if (!win::IsWindow(p.control)) continue;
        const int w = p.at.right - p.at.left + (p.growsRight ? dx : 0);
        const int h = p.at.bottom - p.at.top + (p.growsDown ? dy : 0);
        const int x = p.at.left + (p.growsRight ? 0 : dx);
        const int y = p.at.top + (p.growsDown ? 0 : dy);
        win::MoveWindow(p.control, x, y, w, h, true);
    }
    win::InvalidateRect(dlg.Handle(), nullptr, true);
}

void AddressFocusChanged(CQmDaqDaemonDlg& dlg, bool focused)
{
    win::SetDefaultButtonId(dlg.Handle(), focused ? daemon_ui::IDC_BUTTON_ADD : daemon_ui::IDC_BUTTON_REFRESH);
}

// The tick updates the removed devices first and the task rows last.
void UpdateDeviceRows(CQmDaqDaemonDlg& dlg, const DaemonServices::SeenMap& map, int64_t now, RowUpdateKind kind)
{
    if (!dlg.m_panels) return;
    if (kind == RowUpdateKind::Removed) dlg.m_panels->devices.BeforeRowUpdates();
    const win::HWND tree = dlg.m_panels->devices.Tree();
    daemon_ui::UpdateDeviceRows(tree, map, now, static_cast<daemon_ui::RowUpdateKind>(kind), dlg.m_panels->services,
                                &dlg.m_panels->devices.Changes());
}

void RefreshTaskRows(CQmDaqDaemonDlg& dlg)
{
    if (!dlg.m_panels) return;
    daemon_ui::RefreshTaskRows(dlg.m_panels->devices.Tree(), dlg.m_panels->services);
    dlg.m_panels->devices.AfterRowUpdates();
    dlg.m_panels->devices.TellChanges();
}

void CQmDaqDaemonDlg::OnBnClickedRefresh()
{
    if (m_panels) m_panels->devices.OnBnClickedRefresh();
}

void CQmDaqDaemonDlg::OnBnClickedAdd()
{
    if (m_panels) m_panels->devices.OnBnClickedAdd();
}

void CheckAddDone(CQmDaqDaemonDlg& dlg)
{
    if (dlg.m_panels) dlg.m_panels->devices.CheckAddDone();
}

win::LRESULT CQmDaqDaemonDlg::OnTreeBeginEditRequest(win::NMHDR* hdr)
{
    return m_panels ? m_panels->devices.OnTreeBeginEditRequest(hdr) : 0;
}

win::LRESULT CQmDaqDaemonDlg::OnTreeBeginLabelEdit(win::NMHDR* hdr)
{
    return m_panels ? m_panels->devices.OnTreeBeginLabelEdit(hdr) : 0;
}

win::LRESULT CQmDaqDaemonDlg::OnTreeEndLabelEdit(win::NMHDR* hdr)
{
    return m_panels ? m_panels->devices.OnTreeEndLabelEdit(hdr) : 1;
}

win::LRESULT CQmDaqDaemonDlg::OnTreeDblClk(win::NMHDR* hdr)
{
    return m_panels ? m_panels->devices.OnTreeDblClk(hdr) : 1;
}

void FillUsbDriverList(CQmDaqDaemonDlg& dlg)
{
    if (dlg.m_panels) dlg.m_panels->usb.FillUsbDriverList();
}

void CQmDaqDaemonDlg::OnCbnDropdownUsbDriver()
{
    if (m_panels) m_panels->usb.OnCbnDropdownUsbDriver();
}

void CQmDaqDaemonDlg::OnCbnSelchangeUsbDriver()
{
    if (m_panels) m_panels->usb.OnCbnSelchangeUsbDriver();
}

void CQmDaqDaemonDlg::OnCbnSelendcancelUsbDriver()
{
    if (m_panels) m_panels->usb.OnCbnSelendcancelUsbDriver();
}

void CQmDaqDaemonDlg::OnBnClickedInstallDriver()
{
    if (m_panels) m_panels->usb.OnBnClickedInstallDriver();
}

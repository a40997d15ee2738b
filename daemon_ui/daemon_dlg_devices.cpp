// The device tree of the main dialog, its tick routines, its buttons and the
// USB driver group: the dialog's side of the device panel (daemon_ui/devices).
#include <string>

#include "daemon_ui/daemon_dlg.h"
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
};

void DestroyDevicePanels(DevicePanels* panels)
{
    delete panels;
}

void InitDeviceTree(CQmDaqDaemonDlg& dlg)
{
    dlg.m_panels.reset(new DevicePanels(dlg));
    dlg.m_panels->devices.InitDeviceTree(dlg.TreeListSlot(), dlg.TreeList());
}

void UpdateDeviceRows(CQmDaqDaemonDlg& dlg, const DaemonServices::SeenMap& map, int64_t now, RowUpdateKind kind)
{
    if (!dlg.m_panels) return;
    const win::HWND tree = dlg.m_panels->devices.Tree();
    daemon_ui::UpdateDeviceRows(tree, map, now, static_cast<daemon_ui::RowUpdateKind>(kind), dlg.m_panels->services);
}

void RefreshTaskRows(CQmDaqDaemonDlg& dlg)
{
    if (!dlg.m_panels) return;
    daemon_ui::RefreshTaskRows(dlg.m_panels->devices.Tree(), dlg.m_panels->services);
    daemon_ui::FitDeviceColumn(dlg.m_panels->devices.Tree());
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

#pragma once
// The daemon's main dialog: its 2000 ms tick drives every refresh of the
// device list, its tray icon is the user's way to the window, and it serves
// the display request "QmDaqAssistantDisplay" on "QmDaqDaemonShow".
//
// Everything runs on the window thread except OnRequestMsg, which runs on
// the display replier's thread and touches only two atomic flags and a post.
// Closing the window (close box, Alt+F4, Esc) only hides it; the tray menu's
// "Exit" ends the dialog. While no tray shows the icon (checked all along) the
// window has a taskbar button and its menu offers "Exit" too, closing it
// iconifies it, and a window hidden before comes back iconified; a desktop
// with no tray host at start gets the window shown. The request
// "QmDaqAssistantShowWindow" on the same endpoint (a second start of the
// program) shows the window.
#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

#include "common/invoke_result.h"
#include "daemon_ui/daemon_services.h"
#include "daemon_ui/treelist/tree_list.h"
#include "platform/ui/dialog.h"
#include "platform/ui/shell.h"

class DeviceNotifier;
// The device tree's and the USB driver group's handlers (daemon_dlg_devices.cpp).
struct DevicePanels;
void DestroyDevicePanels(DevicePanels* panels);

enum class RowUpdateKind { Added = 0, Kept = 1, Removed = 2 };

class CQmDaqDaemonDlg : public win::Dialog {
public:
    // Messages of the dialog.
    static constexpr win::UINT kTrayNotify = win::WM_USER + 1;                // 0x401, from the tray icon
    static constexpr win::UINT kDriverInstalled = win::WM_USER + 100;         // 0x464, installer answers
    static constexpr win::UINT kDriverInstallCancelled = win::WM_USER + 101;  // 0x465
    static constexpr win::UINT kDriverInstallFailed = win::WM_USER + 102;     // 0x466
    static constexpr win::UINT kUpdateTrayIcon = win::WM_USER + 103;          // 0x467
    static constexpr win::UINT kShowMainWindow = win::WM_USER + 104;          // 0x468, a second start
    static constexpr win::UINT kTrayIconId = 1001;
    static constexpr win::UINT_PTR kRefreshTimer = 1;
    static constexpr win::UINT kRefreshMs = 2000;
    // Checks that a tray host shows the icon, this long after it was added
    // and then every kTrayFollowMs; while none does, the window has a
    // taskbar button.
    static constexpr win::UINT_PTR kTrayCheckTimer = 0x7E1;
    static constexpr win::UINT kTrayCheckMs = 5000;
    static constexpr win::UINT kTrayFollowMs = 2000;

    CQmDaqDaemonDlg(DaemonServices& services, DeviceNotifier& notifier);
    ~CQmDaqDaemonDlg() override;

    // The display request, on the display replier's thread.
    std::string OnRequestMsg(const std::string& operation, const std::vector<std::string>& args);
    invoke_result InvokeShowWindow(const std::vector<std::string>& args);
    invoke_result InvokeAssistantDisplay(const std::vector<std::string>& args);

    DaemonServices& Services() { return services_; }
    DeviceNotifier& Notifier() { return m_notifier; }
    treelist::CTreeListCtrl* TreeList() { return m_pTreeList; }
    bool TrayIconWanted() const { return m_trayIconWanted.load(); }
    bool TrayIconShown() const { return m_trayIconShown.load(); }
    const win::NOTIFYICONDATA& NotifyIconData() const { return m_notifyIconData; }
    win::HICON InstallIcon() const { return m_hInstallIcon; }

    // Combo entry -> USB device description and -> hardware id (the USB
    // driver list).
    std::unordered_map<std::string, std::string> m_usbDescriptions;
    std::unordered_map<std::string, std::string> m_usbHardwareIds;
    // Made by InitDeviceTree; the handlers of the tree, its buttons and the
    // USB driver group.
    std::unique_ptr<DevicePanels, void (*)(DevicePanels*)> m_panels{nullptr, &DestroyDevicePanels};
    // Where the tree list's wrapper is kept (the control's user pointer).
    treelist::CTreeListCtrl** TreeListSlot() { return &m_pTreeList; }

protected:
    bool OnInitDialog() override;
    bool OnCommand(int id, int code, win::HWND ctl) override;
    bool OnNotify(win::NMHDR* hdr, win::LRESULT* result) override;
    bool OnMessage(win::UINT msg, win::WPARAM wParam, win::LPARAM lParam, win::LRESULT* result) override;
    // Esc, and anything else that asks the dialog to close, hides it
    // (HideOrIconify).
    void OnOK() override;
    void OnCancel() override;
    void OnDestroy() override;

private:
    bool OnSysCommand(win::WPARAM id);
    bool OnPaint();
    win::LRESULT OnTrayNotify(win::WPARAM id, win::LPARAM mouseMessage);
    win::LRESULT OnDriverInstalled();
    win::LRESULT OnDriverInstallCancelled();
    win::LRESULT OnDriverInstallFailed();
    win::LRESULT OnUpdateTrayIcon();
    void OnTrayExit();
    void OnTimer(win::UINT_PTR id);
    void OnTrayCheck();
    // In the tray (a tray shows the icon) or out of it: the taskbar button
    // and the window menu's "Exit" follow.
    void FollowTray(bool inTray);
    // The window menu's "Exit", offered or not.
    void OfferExit(bool offered);
    // The close box, Alt+F4 and Esc: hidden while a tray shows the icon,
    // else iconified to its taskbar button.
    void HideOrIconify();

    // The device tree and its buttons (daemon_dlg_devices.cpp).
    void OnBnClickedRefresh();
    void OnBnClickedAdd();
    win::LRESULT OnTreeBeginEditRequest(win::NMHDR* hdr);
    win::LRESULT OnTreeBeginLabelEdit(win::NMHDR* hdr);
    win::LRESULT OnTreeEndLabelEdit(win::NMHDR* hdr);
    win::LRESULT OnTreeDblClk(win::NMHDR* hdr);
    // The USB driver list (usb_driver.cpp).
    void OnCbnDropdownUsbDriver();
    void OnCbnSelchangeUsbDriver();
    void OnCbnSelendcancelUsbDriver();
    void OnBnClickedInstallDriver();

    void StopDisplayReplier();

    DaemonServices& services_;
    win::HICON m_hIcon = nullptr;
    win::HICON m_hInstallIcon = nullptr;
    treelist::CTreeListCtrl m_treeList;
    treelist::CTreeListCtrl* m_pTreeList = &m_treeList;
    DeviceNotifier& m_notifier;
    win::NOTIFYICONDATA m_notifyIconData;
    std::atomic<bool> m_trayIconWanted{true};
    std::atomic<bool> m_trayIconShown{false};
    bool m_replierStarted = false;
    bool m_inTray = true;        // as the window starts: no taskbar button
    bool m_trayDecided = false;  // whether a tray shows the icon was found out once
    bool m_exitOffered = false;
    // The window's handle for the replier's thread (handles are never reused,
    // so a post after the window went is refused, never misdelivered).
    std::atomic<uint64_t> m_windowId{0};
};

// The About box (template 100).
class CAboutDlg : public win::Dialog {
public:
    CAboutDlg();
    ~CAboutDlg() override;

protected:
    bool OnInitDialog() override;

private:
    win::HICON icon_ = nullptr;
};

// The device tree's routines, called by the dialog (daemon_dlg_devices.cpp).
void InitDeviceTree(CQmDaqDaemonDlg& dlg);
void UpdateDeviceRows(CQmDaqDaemonDlg& dlg, const DaemonServices::SeenMap& map, int64_t now, RowUpdateKind kind);
void RefreshTaskRows(CQmDaqDaemonDlg& dlg);
// Add and the address back once Add's probe ended, with its failure told.
void CheckAddDone(CQmDaqDaemonDlg& dlg);
// The controls follow the dialog's size (WM_SIZE): the tree grows with it,
// the USB group widens, the rest keeps to the right and bottom edges.
void LayOutDialog(CQmDaqDaemonDlg& dlg);
// The same, iconified or not.
void LayOutControls(CQmDaqDaemonDlg& dlg);
// Enter in the address field adds its address: Add is drawn as the default
// button while the field has the focus, Refresh otherwise.
void AddressFocusChanged(CQmDaqDaemonDlg& dlg, bool focused);
// The USB driver list's fill at start (usb_driver.cpp).
void FillUsbDriverList(CQmDaqDaemonDlg& dlg);

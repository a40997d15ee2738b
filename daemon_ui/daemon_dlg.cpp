/*
 * Runs the daemon's main window. OnInitDialog sets up the tray data, the device tree and the USB
 * driver list, arms the refresh timer, and starts the display replier, whose requests reach
 * OnRequestMsg on another thread. That thread reaches the window only through the atomic window
 * id, two atomic flags and posted messages, so all window work stays on the window thread.
 * OnUpdateTrayIcon, OnTrayCheck and FollowTray keep the tray icon, the taskbar button and the
 * system menu's Exit item in step with whether a tray host shows the icon. Each refresh tick pulls
 * device changes from DaemonServices and hands them to the device-tree routines.
 */
#include "daemon_ui/daemon_dlg.h"

#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <exception>
#include <utility>

#include "common/invoke_result.h"
#include "common/log.h"
#include "common/protocol.h"
#include "common/request_table.h"
#include "daemon/daemon_app.h"
#include "daemon_ui/daemon_resources.h"
#include "daemon_ui/device_notifier.h"
#include "platform/ui/controls.h"
#include "platform/ui/resources.h"

using namespace win;
using namespace daemon_ui;

namespace {

constexpr DWORD kPresetAddress = 0xC0A801C7;  // 192.168.1.199

// Icon id at size x size (the picture scaled when it has another size).
HICON LoadIconSized(int id, int size)
{
    // The icon is returned as it is when it is null, its size is unknown or not positive, or it
    // already has the asked size; otherwise it is destroyed and a new one is built from the
    // resampled pixels.
    HICON icon = LoadIcon(id);
    int w = 0, h = 0;
    if (!icon || !GetIconSize(icon, &w, &h) || (w == size && h == size) || w <= 0 || h <= 0) return icon;
    // The result is built row by row as ARGB pixels, one per target pixel, each taken from a box
    // of source pixels.
    std::vector<uint32_t> argb(static_cast<size_t>(size) * size);
    for (int y = 0; y < size; ++y)
        for (int x = 0; x < size; ++x) {
            // The mean of the source pixels under this one (alpha-weighted).
            const int x0 = x * w / size, x1 = std::max(x0 + 1, (x + 1) * w / size);
            // Each target pixel covers at least one source pixel. Downscaling 32 to 16, x=3 gives
            // x0=6 and x1=8 (a 2-wide box). Upscaling 8 to 16, x=3 gives x0=1 and x1=max(2,2)=2 (a
            // single pixel).
            const int y0 = y * h / size, y1 = std::max(y0 + 1, (y + 1) * h / size);
            uint64_t r = 0, g = 0, b = 0, a = 0, n = 0;
            for (int sy = y0; sy < y1; ++sy)
                for (int sx = x0; sx < x1; ++sx) {
                    int alpha = 0;
                    const uint32_t p = IconPixel(icon, sx, sy, &alpha);
                    // Colour channels are weighted by alpha, so transparent pixels add nothing to
                    // the colour; 64-bit sums keep large boxes from overflowing.
                    r += ((p >> 16) & 0xFF) * static_cast<uint64_t>(alpha);
                    g += ((p >> 8) & 0xFF) * static_cast<uint64_t>(alpha);
                    b += (p & 0xFF) * static_cast<uint64_t>(alpha);
                    a += static_cast<uint64_t>(alpha);
                    ++n;
                }
            // Alpha is the plain mean over the box (a/n), and colour is the alpha-weighted mean. A
            // box with no alpha at all becomes a fully transparent pixel.
            argb[static_cast<size_t>(y) * size + x] =
                a ? static_cast<uint32_t>((a / n) << 24 | (r / a) << 16 | (g / a) << 8 | (b / a)) : 0;
        }
    DestroyIcon(icon);
    return CreateIconFromPixels(size, size, argb.data());
}

}  // namespace

CQmDaqDaemonDlg::CQmDaqDaemonDlg(DaemonServices& services, DeviceNotifier& notifier)
    : Dialog(MainDialogTemplate()), services_(services), m_notifier(notifier)
{
    m_hIcon = LoadIcon(IDR_MAINFRAME);
    m_hInstallIcon = LoadIconSized(IDI_INSTALL, 16);
}

CQmDaqDaemonDlg::~CQmDaqDaemonDlg()
{
    // The replier's handler refers to this object.
    StopDisplayReplier();
    // The window exists only if the dialog was initialised and not already destroyed by
    // OnTrayExit; only then are the tray icon removed and the window destroyed here.
    if (IsInitialized() && IsWindow(Handle())) {
        Shell_NotifyIcon(NIM_DELETE, &m_notifyIconData);
        DestroyWindow(Handle());
    }
    DestroyIcon(m_notifyIconData.hIcon);
    DestroyIcon(m_hInstallIcon);
    DestroyIcon(m_hIcon);
}

bool CQmDaqDaemonDlg::OnInitDialog()
{
    const HWND hwnd = Handle();
    // The replier's thread posts to this id, so it is stored before StartDisplayReplier runs at
    // the end of this method.
    m_windowId.store(hwnd.id);

    // The About item among the system menu's extras.
    const std::string about = LoadString(IDS_ABOUTBOX);
    // The About item and its separator are added only when the string resource loads non-empty.
    if (!about.empty()) {
        HMENU sys = GetSystemMenu(hwnd, false);
        AppendMenu(sys, MF_SEPARATOR, 0, "");
        AppendMenu(sys, MF_STRING, IDM_ABOUTBOX, about);
    }
    SendMessage(hwnd, WM_SETICON, ICON_BIG, reinterpret_cast<LPARAM>(m_hIcon));
    SendMessage(hwnd, WM_SETICON, ICON_SMALL, reinterpret_cast<LPARAM>(m_hIcon));

    // Iconified, no taskbar button (asked for before it first shows); the
    // resizing border stays (LayOutDialog).
    const auto ex = static_cast<DWORD>(GetWindowLongPtr(hwnd, GWL_EXSTYLE));
    // The style is changed before the window first shows, because a change made later does not
    // move an already shown taskbar button.
    SetWindowLongPtr(hwnd, GWL_EXSTYLE, (ex & ~WS_EX_APPWINDOW) | WS_EX_TOOLWINDOW);
    ShowWindow(hwnd, SW_MINIMIZE);

    m_notifyIconData.hWnd = hwnd;
    m_notifyIconData.uID = kTrayIconId;
    m_notifyIconData.uFlags = NIF_MESSAGE | NIF_ICON | NIF_TIP;
    m_notifyIconData.uCallbackMessage = kTrayNotify;
    // The tray icon has its own handle, separate from m_hIcon. The destructor and OnTrayExit
    // destroy it.
    m_notifyIconData.hIcon = LoadIcon(IDR_MAINFRAME);
    m_notifyIconData.szTip = GetWindowText(hwnd);

    m_notifier.Init(GetWindowText(hwnd));
    m_notifier.enabled.exchange(true);

    InitDeviceTree(*this);

    // The address field starts filled with kPresetAddress.
    SendDlgItemMessage(hwnd, IDC_IPADDRESS, IPM_SETADDRESS, 0, kPresetAddress);
    const HWND install = Item(IDC_BUTTON_INSTALL);
    // Install starts disabled; the USB driver panel decides when it can be pressed.
    EnableWindow(install, false);
    SetWindowText(install, "Install");
    SendMessage(install, BM_SETIMAGE, IMAGE_ICON, reinterpret_cast<LPARAM>(m_hInstallIcon));

    FillUsbDriverList(*this);

    SetTimer(hwnd, kRefreshTimer, kRefreshMs);
    // The icon is added once the loop runs.
    PostMessage(hwnd, kUpdateTrayIcon);

    // Started last, so that every request it serves finds the window id, the notifier and the
    // panels ready. m_replierStarted tells StopDisplayReplier whether anything needs stopping.
    m_replierStarted =
        services_.StartDisplayReplier([this](const std::string& operation, const std::vector<std::string>& args) {
            return OnRequestMsg(operation, args);
        });
    return true;
}

std::string CQmDaqDaemonDlg::OnRequestMsg(const std::string& operation, const std::vector<std::string>& args)
{
    // The table is built once and maps each operation name to its handler. DispatchRequestReply
    // turns the handler's result into the reply string.
    static constexpr RequestEntry<CQmDaqDaemonDlg> kRequests[] = {
        Serve(qm_protocol::kShowWindow, &CQmDaqDaemonDlg::InvokeShowWindow),
        Serve(qm_protocol::kAssistantDisplay, &CQmDaqDaemonDlg::InvokeAssistantDisplay),
    };
    return DispatchRequestReply(kRequests, *this, operation, args);
}

invoke_result CQmDaqDaemonDlg::InvokeShowWindow(const std::vector<std::string>& /*args*/)
{
    LogInfo("display request, show the window");
    // Runs on the replier thread, so it only posts. A refused post (no window) is answered as
    // RequestTimeout.
    const bool posted = PostMessage(HWND(m_windowId.load()), kShowMainWindow);
    return make_invoke_result(posted ? ErrorCode::Success : ErrorCode::RequestTimeout);
}

invoke_result CQmDaqDaemonDlg::InvokeAssistantDisplay(const std::vector<std::string>& args)
{
    const ErrorCode code = QmDaqDaemonApp::CheckDisplayArguments(args);
    if (code == ErrorCode::Success) {
        // args are indexed only after CheckDisplayArguments returns Success. Any value other than
        // "Show" turns the tray icon or the notifications off.
        m_trayIconWanted.exchange(args[0] == "Show");
        m_notifier.enabled.exchange(args[1] == "Show");
        LogInfo("display request, tray icon : \"{}\", notifications : \"{}\"", args[0], args[1]);
        // False once the window is gone: nothing is left to update.
        PostMessage(HWND(m_windowId.load()), kUpdateTrayIcon);
    }
    return make_invoke_result(code);
}

bool CQmDaqDaemonDlg::OnCommand(int id, int code, HWND)
{
    // The tray menu's Exit arrives here as a WM_COMMAND, once TrackPopupMenu in OnTrayNotify has
    // returned.
    if (id == ID_TRAY_EXIT) {
        OnTrayExit();
        return true;
    }
    if (id == IDC_IPADDRESS && (code == EN_SETFOCUS || code == EN_KILLFOCUS)) {
        AddressFocusChanged(*this, code == EN_SETFOCUS);
        return true;
    }
    if (code == BN_CLICKED) {
        switch (id) {
        case IDC_BUTTON_REFRESH: {
            // Enter in the address field presses the default button: the
            // user means to add the address typed there.
            const HWND field = Item(IDC_IPADDRESS);
            const HWND focus = GetFocus();
            // IsChild also matches the sub-fields of the address control, which take the focus
            // instead of the control itself.
            if (field && focus && (focus == field || IsChild(field, focus)))
                OnBnClickedAdd();
            else
                OnBnClickedRefresh();
            return true;
        }
        case IDC_BUTTON_ADD:
            OnBnClickedAdd();
            return true;
        case IDC_BUTTON_INSTALL:
            OnBnClickedInstallDriver();
            return true;
        default:
            break;
        }
    }
    if (id == IDC_COMBO_USB_DRIVER) {
        switch (code) {
        case CBN_DROPDOWN:
            OnCbnDropdownUsbDriver();
            return true;
        case CBN_SELCHANGE:
            OnCbnSelchangeUsbDriver();
            return true;
        case CBN_SELENDCANCEL:
            OnCbnSelendcancelUsbDriver();
            return true;
        default:
            break;
        }
    }
    // Unhandled commands return false, so the base dialog processes them.
    return false;
}

bool CQmDaqDaemonDlg::OnNotify(NMHDR* hdr, LRESULT* result)
{
    // Only the tree list's notifications are taken. Each handler's return value becomes the
    // message result.
    if (!hdr || hdr->idFrom != treelist::kControlId) return false;
    switch (hdr->code) {
    case treelist::TVN_BEGINEDITREQUEST:
        *result = OnTreeBeginEditRequest(hdr);
        return true;
    case treelist::TVN_BEGINLABELEDITW:
        *result = OnTreeBeginLabelEdit(hdr);
        return true;
    case treelist::TVN_ENDLABELEDITW:
        *result = OnTreeEndLabelEdit(hdr);
        return true;
    case treelist::NM_DBLCLK:
        *result = OnTreeDblClk(hdr);
        return true;
    default:
        return false;
    }
}

bool CQmDaqDaemonDlg::OnMessage(UINT msg, WPARAM wParam, LPARAM lParam, LRESULT* result)
{
    switch (msg) {
    case WM_SYSCOMMAND:
        return OnSysCommand(wParam);
    case WM_PAINT:
        return OnPaint();
    case WM_QUERYDRAGICON:
    case WM_GETICON:
        *result = reinterpret_cast<LRESULT>(m_hIcon);
        return true;
    case kTrayNotify:
        *result = OnTrayNotify(wParam, lParam);
        return true;
    case kDriverInstalled:
        *result = OnDriverInstalled();
        return true;
    case kDriverInstallCancelled:
        *result = OnDriverInstallCancelled();
        return true;
    case kDriverInstallFailed:
        *result = OnDriverInstallFailed();
        return true;
    case kUpdateTrayIcon:
        *result = OnUpdateTrayIcon();
        return true;
    case WM_SIZE:
        // Returns false after the layout so that default WM_SIZE processing still runs.
        LayOutDialog(*this);
        return false;
    case kShowMainWindow:
        ShowWindow(Handle(), SW_SHOWNORMAL);
        SetForegroundWindow(Handle());
        *result = 0;
        return true;
    case WM_TIMER:
        // Two timers share WM_TIMER: the refresh tick and the tray check. Other ids go to default
        // processing.
        if (wParam == kRefreshTimer) {
            OnTimer(wParam);
            return true;
        }
        if (wParam == kTrayCheckTimer) {
            OnTrayCheck();
            return true;
        }
        return false;
    default:
        return false;
    }
}

bool CQmDaqDaemonDlg::OnSysCommand(WPARAM id)
{
    // The low four bits of a WM_SYSCOMMAND id are used by the system, so they are masked off
    // before comparing.
    if ((id & 0xFFF0) == IDM_ABOUTBOX) {
        CAboutDlg about;
        about.DoModal(Handle());
        return true;
    }
    // IDM_EXIT is honoured only while OfferExit has put the item in the menu.
    if ((id & 0xFFF0) == IDM_EXIT && m_exitOffered) {
        OnTrayExit();
        return true;
    }
    if ((id & 0xFFF0) == static_cast<WPARAM>(SC_CLOSE)) {
        // Closing never destroys the window; only OnTrayExit does.
        HideOrIconify();
        return true;
    }
    return false;
}

bool CQmDaqDaemonDlg::OnPaint()
{
    const HWND hwnd = Handle();
    // Only the iconified window is painted here; otherwise default painting runs.
    if (!IsIconic(hwnd)) return false;
    PAINTSTRUCT ps;
    HDC dc = BeginPaint(hwnd, &ps);
    SendMessage(hwnd, WM_ICONERASEBKGND, reinterpret_cast<WPARAM>(dc), 0);
    RECT client;
    GetClientRect(hwnd, &client);
    int w = 0, h = 0;
    GetIconSize(m_hIcon, &w, &h);
    // The icon is centred in the client area. For example, a 32-wide client and a 16-wide icon
    // give x = (32-16+1)/2 = 8.
    DrawIconEx(dc, (client.right - w + 1) / 2, (client.bottom - h + 1) / 2, m_hIcon, 0, 0);
    EndPaint(hwnd, &ps);
    return true;
}

LRESULT CQmDaqDaemonDlg::OnTrayNotify(WPARAM, LPARAM mouseMessage)
{
    const HWND hwnd = Handle();
    if (mouseMessage == WM_LBUTTONUP) {
        ShowWindow(hwnd, SW_SHOWNORMAL);
    } else if (mouseMessage == WM_RBUTTONUP) {
        POINT at;
        GetCursorPos(&at);
        HMENU menu = LoadTrayMenu();
        // The window is made foreground before the popup, so that the menu closes when the user
        // clicks elsewhere.
        SetForegroundWindow(hwnd);
        TrackPopupMenu(menu, TPM_RIGHTBUTTON, at.x, at.y, hwnd);
        DestroyMenu(menu);
    }
    return 0;
}

LRESULT CQmDaqDaemonDlg::OnDriverInstalled()
{
    const HWND install = Item(IDC_BUTTON_INSTALL);
    SetWindowText(install, "Reinstall");
    // The icon is sent to the button again along with its new caption.
    SendMessage(install, BM_SETIMAGE, IMAGE_ICON, reinterpret_cast<LPARAM>(m_hInstallIcon));
    MessageBox(Handle(), "The driver was installed successfully.", "Driver Installation", MB_ICONINFORMATION);
    return 0;
}

LRESULT CQmDaqDaemonDlg::OnDriverInstallCancelled()
{
    MessageBox(Handle(), "Driver installation cancelled by user.", "Driver Installation", MB_ICONINFORMATION);
    return 0;
}

LRESULT CQmDaqDaemonDlg::OnDriverInstallFailed()
{
    MessageBox(Handle(), "The driver installation failed.", "Driver Installation", MB_ICONINFORMATION);
    return 0;
}

LRESULT CQmDaqDaemonDlg::OnUpdateTrayIcon()
{
    const HWND hwnd = Handle();
    const bool shown = m_trayIconShown.load();
    const bool wanted = m_trayIconWanted.load();
    if (shown && !wanted) {
        // The flags change only when the shell call succeeds. A failed add or delete is tried
        // again on the next kUpdateTrayIcon.
        if (Shell_NotifyIcon(NIM_DELETE, &m_notifyIconData)) m_trayIconShown.store(false);
    } else if (!shown && wanted) {
        if (Shell_NotifyIcon(NIM_ADD, &m_notifyIconData)) {
            m_trayIconShown.store(true);
            // The first tray check waits kTrayCheckMs after the add; OnTrayCheck then shortens the
            // period.
            SetTimer(hwnd, kTrayCheckTimer, kTrayCheckMs);
        }
    }
    if (!m_trayIconShown.load()) {
        // Without a tray icon the window itself is the way to end the daemon.
        KillTimer(hwnd, kTrayCheckTimer);
        FollowTray(false);
    } else if (!TrayHostPresent()) {
        // No tray host to show the icon: no need to wait for the check.
        FollowTray(false);
    }
    return 0;
}

void CQmDaqDaemonDlg::OnTrayCheck()
{
    const HWND hwnd = Handle();
    if (!m_trayIconShown.load()) {
        KillTimer(hwnd, kTrayCheckTimer);
        return;
    }
    // Checked all along: a tray host may go away, or come (back).
    SetTimer(hwnd, kTrayCheckTimer, kTrayFollowMs);
    FollowTray(TrayIconEmbedded(hwnd, kTrayIconId));
}

void CQmDaqDaemonDlg::FollowTray(bool inTray)
{
    const HWND hwnd = Handle();
    OfferExit(!inTray);
    // first is true only on the very first call, since std::exchange returns the old value of
    // m_trayDecided.
    const bool first = !std::exchange(m_trayDecided, true);
    // m_inTray starts true, so the first FollowTray(false) always gives the window a taskbar
    // button.
    if (inTray != m_inTray) {
        m_inTray = inTray;
        const auto ex = static_cast<DWORD>(GetWindowLongPtr(hwnd, GWL_EXSTYLE));
        if (inTray) {
            SetWindowLongPtr(hwnd, GWL_EXSTYLE, (ex & ~WS_EX_APPWINDOW) | WS_EX_TOOLWINDOW);
            LogInfo("QmDaqAssistant, a tray shows the icon, the window leaves the taskbar");
            return;
        }
        // A taskbar button keeps the window reachable.
        SetWindowLongPtr(hwnd, GWL_EXSTYLE, (ex & ~WS_EX_TOOLWINDOW) | WS_EX_APPWINDOW);
        LogInfo("QmDaqAssistant, no tray shows the icon, the window gets a taskbar button");
    }
    if (inTray) return;
    // No tray at start (and the icon wanted): the window shows, as a desktop
    // without a taskbar would show nothing at all.
    if (first && m_trayIconWanted.load() && IsIconic(hwnd)) {
        ShowWindow(hwnd, SW_SHOWNORMAL);
        SetForegroundWindow(hwnd);
        return;
    }
    // Hidden while a tray showed the icon, and no tray now: the window comes
    // back as a taskbar button, or nothing would lead to it.
    if (!IsWindowVisible(hwnd)) {
        ShowWindow(hwnd, SW_MINIMIZE);
        LogInfo("QmDaqAssistant, the hidden window is back, iconified to its taskbar button");
    }
}

void CQmDaqDaemonDlg::OfferExit(bool offered)
{
    // m_exitOffered follows the menu: it changes only when the append or delete succeeds, so a
    // failed call leaves both unchanged and can be retried.
    if (offered == m_exitOffered) return;
    HMENU sys = GetSystemMenu(Handle(), false);
    if (!sys) return;
    if (offered) {
        if (!AppendMenu(sys, MF_STRING, IDM_EXIT, "Exit")) return;
    } else if (!DeleteMenu(sys, IDM_EXIT)) {
        return;
    }
    m_exitOffered = offered;
}

void CQmDaqDaemonDlg::OnTrayExit()
{
    const HWND hwnd = Handle();
    // The window is hidden and the icon removed before the replier stops and the window is
    // destroyed. With the replier stopped, no request handler runs against this object afterwards.
    ShowWindow(hwnd, SW_HIDE);
    if (Shell_NotifyIcon(NIM_DELETE, &m_notifyIconData)) m_trayIconShown.store(false);
    DestroyIcon(m_notifyIconData.hIcon);
    // Cleared so that the destructor does not destroy the same handle again.
    m_notifyIconData.hIcon = nullptr;
    KillTimer(hwnd, kRefreshTimer);
    StopDisplayReplier();
    DestroyWindow(hwnd);
}

void CQmDaqDaemonDlg::OnOK()
{
    HideOrIconify();
}

void CQmDaqDaemonDlg::OnCancel()
{
    HideOrIconify();
}

void CQmDaqDaemonDlg::HideOrIconify()
{
    // Hidden only while a tray shows the icon, which brings it back; else
    // iconified, so that its taskbar button stays.
    const bool trayLeadsBack = m_inTray && m_trayIconShown.load();
    ShowWindow(Handle(), trayLeadsBack ? SW_HIDE : SW_MINIMIZE);
}

void CQmDaqDaemonDlg::OnDestroy()
{
    // However the window goes, the icon goes with it.
    if (m_trayIconShown.load() && Shell_NotifyIcon(NIM_DELETE, &m_notifyIconData)) m_trayIconShown.store(false);
}

void CQmDaqDaemonDlg::StopDisplayReplier()
{
    // Safe to call more than once: from OnTrayExit and again from the destructor.
    if (!m_replierStarted) return;
    m_replierStarted = false;
    services_.StopDisplayReplier();
}

void CQmDaqDaemonDlg::OnTimer(UINT_PTR id)
{
    if (id != kRefreshTimer) return;
    try {
        DaemonServices::SeenMap added, kept, removed;
        services_.UpdateOnlineDevices(added, kept, removed);
        // One steady-clock timestamp in nanoseconds is shared by the three row updates of this
        // tick.
        const int64_t now =
            std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
                .count();
        // Removed goes first, because that call opens the tick's row updates (BeforeRowUpdates).
        // RefreshTaskRows closes them and reports the collected changes.
        UpdateDeviceRows(*this, removed, now, RowUpdateKind::Removed);
        UpdateDeviceRows(*this, added, now, RowUpdateKind::Added);
        UpdateDeviceRows(*this, kept, now, RowUpdateKind::Kept);
        RefreshTaskRows(*this);
        CheckAddDone(*this);
    } catch (const std::exception& e) {
        LogError("during the refresh tick, std::exception, msg = \"{}\"", e.what());
    } catch (...) {
        LogError("during the refresh tick, unknown exception at file : \"{}\", line : \"{}\"", __FILE__, __LINE__);
    }
}

// ---- About box ----

CAboutDlg::CAboutDlg() : Dialog(AboutDialogTemplate()) {}

CAboutDlg::~CAboutDlg()
{
    // The icon is loaded in OnInitDialog and lives as long as the About box.
    DestroyIcon(icon_);
}

bool CAboutDlg::OnInitDialog()
{
    icon_ = LoadIcon(IDR_MAINFRAME);
    // The picture control carries the id IDR_MAINFRAME and receives the icon loaded just above.
    SendDlgItemMessage(Handle(), IDR_MAINFRAME, STM_SETICON, reinterpret_cast<WPARAM>(icon_));
    return true;
}

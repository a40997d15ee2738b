// The main dialog on the headless back end over scripted services: its
// template and set-up order, the display request (also over its real
// endpoint), the tray icon and its menu, hiding and Exit, the tick, the
// installer's answers, the About box, and device toasts from the tick on a
// private session bus.
#include <gtest/gtest.h>

#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "tests/fixtures/test_contexts.h"
#include "common/endpoints.h"
#include "common/error_codes.h"
#include "common/invoke_result.h"
#include "common/zmq_replier.h"
#include "common/zmq_requestor.h"
#include "daemon_ui/daemon_dlg.h"
#include "daemon_ui/daemon_resources.h"
#include "daemon_ui/device_notifier.h"
#include "daemon_ui/devices/device_panel.h"
#include "daemon_ui/treelist/tree_list.h"
#include "fake_notification_server.h"
#include "platform/ui/controls.h"
#include "platform/ui/headless/headless.h"
#include "platform/ui/resources.h"
#include "tests/common/test_util.h"

namespace {

using namespace win;
using namespace daemon_ui;

// One scripted answer of UpdateOnlineDevices: the three maps it copies into added, kept and
// removed.
struct Tick {
    DaemonServices::SeenMap added, kept, removed;
};

// A DaemonServices that does no real work: each call is counted or recorded in the public fields
// below, and its answers come from fields the tests set beforehand.
class FakeServices : public DaemonServices {
public:
    std::shared_ptr<zmq::context_t> DeviceRequests() override { return qm_test::TestContexts().device_requests; }
    // Every call counts in updates, even the one that throws; throwNext throws once and resets
    // itself, and with an empty script the maps are left as the dialog passed them.
    void UpdateOnlineDevices(SeenMap& added, SeenMap& kept, SeenMap& removed) override
    {
        ++updates;
        if (throwNext) {
            throwNext = false;
            throw std::runtime_error("scripted failure");
        }
        if (!script.empty()) {
            added = script.front().added;
            kept = script.front().kept;
            removed = script.front().removed;
            script.pop_front();
        }
    }
    void UpdateTasks(TaskRows&, TaskRows&, TaskRows&) override { ++taskUpdates; }
    // Records every address asked about and answers pending, so a test decides whether a probe is
    // still running.
    bool IsProbePending(const std::string& address) override
    {
        probesAsked.push_back(address);
        return pending;
    }
    void ResetLastSeen() override { ++resets; }
    void AddRemoteDeviceAsync(const std::string& address, bool user) override
    {
        addresses.push_back(address + (user ? ",user" : ""));
    }
    void ForgetAddedAddress(const std::string& address) override { forgotten.push_back(address); }
    // std::nullopt while no result is scripted for the address; otherwise the stored text, which
    // may be empty and is then a failed probe.
    std::optional<std::string> LastProbeResult(const std::string& address) override
    {
        auto it = probeResults.find(address);
        if (it == probeResults.end()) return std::nullopt;
        return it->second;
    }
    std::string GetDeviceName(const std::string&, const std::string&) override { return {}; }
    bool GetDeviceModelAndId(const std::string&, std::string&, std::string&) override { return false; }
    bool RenameDevice(const std::string&, const std::string&, bool, std::string&) override { return false; }
    // onStart runs first, so a test sees the dialog at the moment the replier starts; with
    // realReplier a ZmqReplier serves the display endpoint and the result is whether it serves,
    // otherwise the handler is kept for tests to call directly.
    bool StartDisplayReplier(RequestHandler h) override
    {
        ++starts;
        if (onStart) onStart();
        if (realReplier) {
            replier = std::make_unique<ZmqReplier>(QmDaqDaemonShowEndpoint, "QmDaqDaemonShow", std::move(h));
            replier->Start();
            return replier->IsServing();
        }
        handler = std::move(h);
        return true;
    }
    // Stops and drops a real replier and clears the handler, so after a stop no test can reach the
    // dialog through it.
    void StopDisplayReplier() override
    {
        ++stops;
        if (replier) {
            replier->Stop();
            replier.reset();
        }
        handler = nullptr;
    }

    // Consumed front first, one Tick per UpdateOnlineDevices call.
    std::deque<Tick> script;
    bool throwNext = false;
    bool pending = false;
    bool realReplier = false;
    std::function<void()> onStart;
    int updates = 0, taskUpdates = 0, resets = 0, starts = 0, stops = 0;
    std::vector<std::string> probesAsked, addresses, forgotten;
    // Keyed by address and read by LastProbeResult.
    std::map<std::string, std::string> probeResults;
    RequestHandler handler;
    std::unique_ptr<ZmqReplier> replier;
};

// Each test gets a fresh headless back end and its own FakeServices, and no dialog until Make or a
// direct construction.
class DialogTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        // The returned back end holds the models of tray icons, menus and message boxes that the
        // tests read and steer.
        backend = &headless::Install();
        errors.clear();
        // Errors sent to the sink are kept, so a test can require that none was reported.
        SetErrorSink([this](const std::string& t) { errors.push_back(t); });
        RegisterDaemonResources();
    }
    void TearDown() override
    {
        dlg.reset();
        Shutdown();
    }
    // The dialog made and set up; the loop not yet run.
    void Make()
    {
        if (!notifier) notifier = std::make_unique<DeviceNotifier>();
        dlg = std::make_unique<CQmDaqDaemonDlg>(services, *notifier);
        ASSERT_TRUE(dlg->Create());
        hwnd = dlg->Handle();
    }
    DWORD ExStyle() const { return static_cast<DWORD>(GetWindowLongPtr(hwnd, GWL_EXSTYLE)); }
    DWORD Style(HWND h) const { return static_cast<DWORD>(GetWindowLongPtr(h, GWL_STYLE)); }
    // The tray model is keyed by the window's id and the icon id, so this sees exactly this
    // dialog's icon.
    bool TrayModelHasIcon() const { return backend->trayIcons.count({hwnd.id, CQmDaqDaemonDlg::kTrayIconId}) != 0; }

    headless::HeadlessBackend* backend = nullptr;
    std::vector<std::string> errors;
    FakeServices services;
    std::unique_ptr<DeviceNotifier> notifier;
    std::unique_ptr<CQmDaqDaemonDlg> dlg;
    HWND hwnd;
};

// Counts non-overlapping occurrences: each search resumes after the previous match, so "aa" occurs
// twice in "aaaa", not three times.
size_t Count(const std::string& text, const std::string& what)
{
    size_t n = 0;
    for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + what.size()))
        ++n;
    return n;
}

RECT ScreenRect(HWND h)
{
    RECT r;
    GetWindowRect(h, &r);
    return r;
}

TEST_F(DialogTest, TemplateControlsAndTheirStartState)
{
    Make();
    EXPECT_EQ(GetWindowText(hwnd), "QmDaqAssistant");
    // Id, window class and expected text; a null text skips the text check, as for the address
    // control.
    const struct {
        int id;
        const char* cls;
        const char* text;
    } controls[] = {
        {IDC_BUTTON_ADD, WC_BUTTON, "Add"},
        {IDC_BUTTON_REFRESH, WC_BUTTON, "Refresh"},
        {IDC_IPADDRESS, WC_IPADDRESS, nullptr},
        {IDC_COMBO_USB_DRIVER, WC_COMBOBOX, ""},
        {IDC_BUTTON_INSTALL, WC_BUTTON, "Install"},
        {IDC_TREE_FRAME, WC_STATIC, ""},
        {static_cast<int>(treelist::kControlId), treelist::kClassName, ""},
    };
    for (const auto& c : controls) {
        const HWND h = GetDlgItem(hwnd, c.id);
        ASSERT_TRUE(h) << c.id;
        EXPECT_EQ(GetClassName(h), c.cls) << c.id;
        if (c.text) {
            EXPECT_EQ(GetWindowText(h), c.text) << c.id;
        }
    }
    // The two unnamed ones: the label and the group box.
    std::vector<std::string> texts;
    // Walks every child through GW_CHILD and GW_HWNDNEXT to reach the label and group box, which
    // have no id to look them up by.
    for (HWND c = GetWindow(hwnd, GW_CHILD); c; c = GetWindow(c, GW_HWNDNEXT))
        texts.push_back(GetWindowText(c));
    EXPECT_NE(std::find(texts.begin(), texts.end(), "IP Addresses:"), texts.end());
    EXPECT_NE(std::find(texts.begin(), texts.end(), "USB Driver Manager"), texts.end());

    EXPECT_EQ(GetDefaultButtonId(hwnd), IDC_BUTTON_REFRESH);
    // The combo's scroll bar is its list's.
    EXPECT_EQ(Style(dlg->Item(IDC_COMBO_USB_DRIVER)) & (CBS_DROPDOWNLIST | CBS_SORT), CBS_DROPDOWNLIST | CBS_SORT);
    // So WS_VSCROLL is checked on the template's item, not on the combo window's style.
    for (const DialogItem& item : MainDialogTemplate().items) {
        if (item.id == IDC_COMBO_USB_DRIVER) {
            EXPECT_TRUE(item.style & WS_VSCROLL);
        }
    }
    EXPECT_EQ(Style(dlg->Item(IDC_TREE_FRAME)) & SS_TYPEMASK, SS_BLACKFRAME);

    // Driver button: disabled, "Install", the 16 x 16 install icon.
    const HWND install = dlg->Item(IDC_BUTTON_INSTALL);
    EXPECT_FALSE(IsWindowEnabled(install));
    // BM_GETIMAGE with IMAGE_ICON returns the button's icon, which must be the dialog's own
    // install icon.
    const auto icon = reinterpret_cast<HICON>(SendMessage(install, BM_GETIMAGE, IMAGE_ICON));
    ASSERT_NE(icon, nullptr);
    EXPECT_EQ(icon, dlg->InstallIcon());
    int cx = 0, cy = 0;
    ASSERT_TRUE(GetIconSize(icon, &cx, &cy));
    EXPECT_EQ(cx, 16);
    EXPECT_EQ(cy, 16);

    // Address preset 192.168.1.199 (never probed by a test).
    DWORD address = 0;
    // IPM_GETADDRESS returns how many of the four fields are filled, so 4 means the preset address
    // is complete.
    EXPECT_EQ(SendDlgItemMessage(hwnd, IDC_IPADDRESS, IPM_GETADDRESS, 0, reinterpret_cast<LPARAM>(&address)), 4);
    EXPECT_EQ(address, 0xC0A801C7u);

    // The tree list sits in the frame's place.
    EXPECT_EQ(ScreenRect(GetDlgItem(hwnd, static_cast<int>(treelist::kControlId))),
              ScreenRect(dlg->Item(IDC_TREE_FRAME)));
    // Besides covering exactly the frame's rectangle, the tree list is a direct child of the
    // dialog.
    EXPECT_EQ(GetParent(dlg->TreeList()->GetSafeHwnd()), hwnd);

    // The About item among the system menu's extras.
    HMENU sys = GetSystemMenu(hwnd, false);
    // Two extras: a separator, then About.
    ASSERT_EQ(GetMenuItemCount(sys), 2);
    // The answer only inspects the items and returns 0, so nothing is chosen and opening the menu
    // has no effect.
    backend->menuAnswer = [](const MenuRequest& r) {
        EXPECT_EQ(r.items.at(0).flags & MF_SEPARATOR, MF_SEPARATOR);
        EXPECT_EQ(r.items.at(1).id, static_cast<UINT>(IDM_ABOUTBOX));
        EXPECT_EQ(r.items.at(1).text, "关于 QmDaqDaemon(&A)...");
        return 0u;
    };
    // backend->menus records each menu opened; here exactly one.
    EXPECT_TRUE(ShowSystemMenuExtras(hwnd, {10, 10}));
    EXPECT_EQ(backend->menus.size(), 1u);

    // The big icon set on the window is also what WM_QUERYDRAGICON returns, and it is not null.
    EXPECT_EQ(reinterpret_cast<HICON>(SendMessage(hwnd, WM_GETICON, ICON_BIG)),
              reinterpret_cast<HICON>(SendMessage(hwnd, WM_QUERYDRAGICON)));
    EXPECT_NE(SendMessage(hwnd, WM_QUERYDRAGICON), 0);
    EXPECT_TRUE(errors.empty()) << errors.front();
}

TEST_F(DialogTest, SetUpRunsInOrderAndTheDisplayReplierStartsLast)
{
    bool checked = false;
    // Runs inside the replier's start, so every check here sees the state the dialog reached by
    // the time the replier starts last.
    services.onStart = [&] {
        // Everything else is done when the display replier starts.
        const HWND h = dlg->Handle();
        EXPECT_TRUE(IsIconic(h));
        const auto ex = static_cast<DWORD>(GetWindowLongPtr(h, GWL_EXSTYLE));
        EXPECT_TRUE(ex & WS_EX_TOOLWINDOW);
        EXPECT_FALSE(ex & WS_EX_APPWINDOW);
        EXPECT_TRUE(static_cast<DWORD>(GetWindowLongPtr(h, GWL_STYLE)) & WS_THICKFRAME);  // resizable
        EXPECT_TRUE(dlg->TreeList()->GetSafeHwnd());
        EXPECT_EQ(GetWindowText(dlg->Item(IDC_BUTTON_INSTALL)), "Install");
        EXPECT_TRUE(NextTimerDue().has_value());
        EXPECT_EQ(dlg->NotifyIconData().uID, 1001u);
        // The icon waits for the loop.
        EXPECT_FALSE(dlg->TrayIconShown());
        checked = true;
    };
    Make();
    EXPECT_TRUE(checked);
    // Create started the replier exactly once.
    EXPECT_EQ(services.starts, 1);

    // Started iconified, as a topmost tool window without resizing border.
    EXPECT_TRUE(IsIconic(hwnd));
    EXPECT_TRUE(IsWindowVisible(hwnd));
    EXPECT_TRUE(ExStyle() & WS_EX_TOPMOST);
    EXPECT_TRUE(ExStyle() & WS_EX_TOOLWINDOW);
    EXPECT_FALSE(ExStyle() & WS_EX_APPWINDOW);

    // The first loop turn adds the tray icon: id 1001, flags 7, 0x401, the title.
    EXPECT_FALSE(TrayModelHasIcon());
    PumpPending();
    ASSERT_TRUE(TrayModelHasIcon());
    EXPECT_TRUE(dlg->TrayIconShown());
    const NOTIFYICONDATA& data = dlg->NotifyIconData();
    EXPECT_EQ(data.hWnd, hwnd);
    EXPECT_EQ(data.uFlags, 7u);
    EXPECT_EQ(data.uCallbackMessage, 0x401u);
    EXPECT_EQ(data.szTip, "QmDaqAssistant");
    const TrayIconState& shown = backend->trayIcons.at({hwnd.id, 1001u});
    EXPECT_EQ(shown.tip, "QmDaqAssistant");
    EXPECT_EQ(shown.callbackMessage, 0x401u);
    ASSERT_NE(shown.icon, nullptr);
    int cx = 0;
    GetIconSize(shown.icon, &cx, nullptr);
    // The tray gets a 48-pixel icon, not the 16-pixel one of the install button.
    EXPECT_EQ(cx, 48);
}

TEST_F(DialogTest, DisplayRequestCodesAndEffects)
{
    Make();
    PumpPending();
    ASSERT_TRUE(services.handler);
    // Cases run in order on one dialog and state carries over: the first argument sets the tray
    // icon and the second the toasts, each matched exactly as "Show" or "Hide"; refused cases keep
    // the state of the first case, a third argument is ignored, fewer than two is
    // ArgumentCountMismatch and another operation NoSuchApi.
    const struct {
        std::string operation;
        std::vector<std::string> args;
        ErrorCode code;
        bool tray, toasts;  // expected state afterwards
    } cases[] = {
        {"QmDaqAssistantDisplay", {"Hide", "Hide"}, ErrorCode::Success, false, false},
        {"QmDaqAssistantDisplay", {"show", "Show"}, ErrorCode::InvalidArgument, false, false},
        {"QmDaqAssistantDisplay", {"Show", "HIDE"}, ErrorCode::InvalidArgument, false, false},
        {"QmDaqAssistantDisplay", {"Show", ""}, ErrorCode::InvalidArgument, false, false},
        {"QmDaqAssistantDisplay", {"Show"}, ErrorCode::ArgumentCountMismatch, false, false},
        {"QmDaqAssistantShow", {"Show", "Show"}, ErrorCode::NoSuchApi, false, false},
        {"QmDaqAssistantDisplay", {"Show", "Show"}, ErrorCode::Success, true, true},
        {"QmDaqAssistantDisplay", {"Show", "Hide", "extra"}, ErrorCode::Success, true, false},
        {"QmDaqAssistantDisplay", {"Hide", "Show"}, ErrorCode::Success, false, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.operation + "," + (c.args.empty() ? "" : c.args[0]));
        std::string reply;
        // On a thread of its own, as the replier runs it.
        std::thread([&] { reply = services.handler(c.operation, c.args); }).join();
        EXPECT_EQ(reply, to_json_format_string(make_invoke_result(c.code)));
        // The checks follow a pump, since the change is applied through the dialog's message loop.
        PumpPending();
        EXPECT_EQ(dlg->TrayIconWanted(), c.tray);
        EXPECT_EQ(dlg->TrayIconShown(), c.tray);
        EXPECT_EQ(TrayModelHasIcon(), c.tray);
        // notifier->enabled follows the second argument.
        EXPECT_EQ(notifier->enabled.load(), c.toasts);
    }
}

TEST_F(DialogTest, DisplayRequestOverItsEndpointAndExitStopsIt)
{
    // A real ZmqReplier serves QmDaqDaemonShowEndpoint, so requests travel as command text.
    services.realReplier = true;
    Make();
    PumpPending();
    ASSERT_TRUE(services.replier && services.replier->IsServing());
    ZmqRequestor requestor(QmDaqDaemonShowEndpoint, "test", {}, 3000);
    // "Hide,Hide" gives code 0 and "success."; after a pump both icon and toasts are off.
    invoke_result r = requestor.DoRequestAndGetReplyMsg("QmDaqAssistantDisplay,Hide,Hide");
    EXPECT_EQ(r.code, 0);
    EXPECT_EQ(r.message, "success.");
    PumpPending();
    EXPECT_FALSE(TrayModelHasIcon());
    EXPECT_FALSE(notifier->enabled.load());
    r = requestor.DoRequestAndGetReplyMsg("QmDaqAssistantDisplay,Show");
    EXPECT_EQ(r.code, Code(ErrorCode::ArgumentCountMismatch));
    EXPECT_EQ(r.message, "argument number not match.");
    r = requestor.DoRequestAndGetReplyMsg("QmDaqAssistantDisplay,Show,Show");
    EXPECT_EQ(r.code, 0);
    PumpPending();
    EXPECT_TRUE(TrayModelHasIcon());

    // Exit from the tray menu: icon gone, timer killed, replier stopped,
    // window destroyed.
    backend->menuAnswer = [](const MenuRequest&) { return static_cast<UINT>(ID_TRAY_EXIT); };
    ASSERT_TRUE(backend->ClickTray(hwnd, 1001, WM_RBUTTONUP));
    PumpPending();
    EXPECT_FALSE(IsWindow(hwnd));
    EXPECT_FALSE(TrayModelHasIcon());
    EXPECT_TRUE(backend->trayIcons.empty());
    // Exit stops the display replier exactly once and leaves no timer running.
    EXPECT_EQ(services.stops, 1);
    EXPECT_FALSE(NextTimerDue().has_value());
    // With the replier stopped, a 300 ms request gets no answer.
    ZmqRequestor late(QmDaqDaemonShowEndpoint, "test", {}, 300);
    EXPECT_EQ(late.DoRequestAndGetReplyMsg("QmDaqAssistantDisplay,Show,Show").code, Code(ErrorCode::RequestTimeout));
}

TEST_F(DialogTest, TrayClicksShowTheWindowAndOpenTheMenu)
{
    Make();
    PumpPending();
    ASSERT_TRUE(IsIconic(hwnd));
    // A left-button release on the icon restores the iconified window and shows it.
    ASSERT_TRUE(backend->ClickTray(hwnd, 1001, WM_LBUTTONUP));
    EXPECT_FALSE(IsIconic(hwnd));
    EXPECT_TRUE(IsWindowVisible(hwnd));

    // Other mouse messages do nothing; the right button opens "Exit".
    ShowWindow(hwnd, SW_HIDE);
    // Left-button down and mouse moves are ignored: the window stays hidden and no menu opens.
    SendMessage(hwnd, CQmDaqDaemonDlg::kTrayNotify, 1001, WM_LBUTTONDOWN);
    SendMessage(hwnd, CQmDaqDaemonDlg::kTrayNotify, 1001, WM_MOUSEMOVE);
    EXPECT_FALSE(IsWindowVisible(hwnd));
    EXPECT_TRUE(backend->menus.empty());
    // The right-button release opens a one-item menu owned by the dialog.
    ASSERT_TRUE(backend->ClickTray(hwnd, 1001, WM_RBUTTONUP));
    ASSERT_EQ(backend->menus.size(), 1u);
    ASSERT_EQ(backend->menus[0].items.size(), 1u);
    EXPECT_EQ(backend->menus[0].items[0].id, 32781u);
    EXPECT_EQ(backend->menus[0].items[0].text, "Exit");
    EXPECT_EQ(backend->menus[0].owner, hwnd);
    // Nothing chosen: the daemon runs on.
    PumpPending();
    EXPECT_TRUE(IsWindow(hwnd));
    EXPECT_TRUE(TrayModelHasIcon());
}

TEST_F(DialogTest, AFailedAddIsRetriedOnlyByTheNextUpdate)
{
    // The back end refuses the icon, so the first add fails and nothing is shown.
    backend->trayRefuses = true;
    Make();
    PumpPending();
    EXPECT_FALSE(dlg->TrayIconShown());
    EXPECT_FALSE(TrayModelHasIcon());
    backend->trayRefuses = false;
    headless::Advance(CQmDaqDaemonDlg::kRefreshMs);  // a tick does not retry
    // The tick ran, yet the icon is still missing.
    EXPECT_GE(services.updates, 1);
    EXPECT_FALSE(dlg->TrayIconShown());
    // kUpdateTrayIcon makes the dialog try the add again, which now succeeds.
    PostMessage(hwnd, CQmDaqDaemonDlg::kUpdateTrayIcon);
    PumpPending();
    EXPECT_TRUE(dlg->TrayIconShown());
    EXPECT_TRUE(TrayModelHasIcon());
}

TEST_F(DialogTest, WithoutATrayHostTheWindowGetsATaskbarButton)
{
    // Once with a tray host that shows the icon and once without, with a fresh dialog each round.
    for (bool embeds : {true, false}) {
        SCOPED_TRACE(embeds);
        Make();
        PumpPending();
        ASSERT_TRUE(dlg->TrayIconShown());
        // Clearing the tray model after a successful add stands for a host that shows nothing.
        if (!embeds) backend->trayIcons.clear();  // added, but no tray host shows it
        // Before kTrayCheckMs the window is still a tool window; 200 ms later, past the check, it
        // becomes an app window only when nothing shows the icon.
        headless::Advance(CQmDaqDaemonDlg::kTrayCheckMs - 100);
        EXPECT_TRUE(ExStyle() & WS_EX_TOOLWINDOW);
        headless::Advance(200);
        EXPECT_EQ((ExStyle() & WS_EX_TOOLWINDOW) != 0, embeds);
        EXPECT_EQ((ExStyle() & WS_EX_APPWINDOW) != 0, !embeds);
        dlg.reset();
    }
    // Logged once, by the round without a host.
    EXPECT_EQ(Count(qmtest::AllLogText(), "no tray shows the icon"), 1u);
}

TEST_F(DialogTest, CloseBoxAndCloseOnlyHideWhileTheTickAndRequestsGoOn)
{
    Make();
    PumpPending();
    // SC_CLOSE | 0x3 sets low bits of the system command that the system uses internally; the
    // dialog must still take it as SC_CLOSE.
    const std::function<void()> closers[] = {
        [&] { SendMessage(hwnd, WM_SYSCOMMAND, SC_CLOSE, 0); },
        [&] { SendMessage(hwnd, WM_SYSCOMMAND, SC_CLOSE | 0x3, 0); },
        [&] { SendMessage(hwnd, WM_CLOSE); },
        [&] { SendMessage(hwnd, WM_COMMAND, MAKEWPARAM(IDCANCEL, BN_CLICKED), 0); },
        [&] { SendMessage(hwnd, WM_COMMAND, MAKEWPARAM(IDOK, BN_CLICKED), 0); },
    };
    // Each closer only hides: window and icon remain, one more tick runs a kRefreshMs later, and
    // the display handler stays in place.
    for (const auto& close : closers) {
        ShowWindow(hwnd, SW_SHOWNORMAL);
        ASSERT_TRUE(IsWindowVisible(hwnd));
        const int before = services.updates;
        close();
        PumpPending();
        EXPECT_TRUE(IsWindow(hwnd));
        EXPECT_FALSE(IsWindowVisible(hwnd));
        EXPECT_TRUE(TrayModelHasIcon());
        headless::Advance(CQmDaqDaemonDlg::kRefreshMs);
        EXPECT_EQ(services.updates, before + 1);
        EXPECT_TRUE(services.handler);
    }
    // No closer stopped the display replier.
    EXPECT_EQ(services.stops, 0);
}

// While no tray shows the icon, hiding the window would leave nothing that
// leads to it: the close box, Alt+F4, Esc and Enter iconify it to its
// taskbar button, and a window hidden while a tray showed the icon comes back
// iconified when the tray goes, or when a display request hides the icon.
TEST_F(DialogTest, WithoutATrayClosingIconifiesAndAHiddenWindowComesBack)
{
    // In the taskbar means WS_EX_APPWINDOW set and WS_EX_TOOLWINDOW clear.
    const auto inTaskbar = [&] { return (ExStyle() & (WS_EX_APPWINDOW | WS_EX_TOOLWINDOW)) == WS_EX_APPWINDOW; };
    const std::function<void()> closers[] = {
        [&] { SendMessage(hwnd, WM_SYSCOMMAND, SC_CLOSE, 0); },
        [&] { SendMessage(hwnd, WM_CLOSE); },
        [&] { SendMessage(hwnd, WM_COMMAND, MAKEWPARAM(IDCANCEL, BN_CLICKED), 0); },
        [&] { SendMessage(hwnd, WM_COMMAND, MAKEWPARAM(IDOK, BN_CLICKED), 0); },
    };
    // Two ways for the icon to stop being shown: the tray host goes, noticed after kTrayFollowMs,
    // or a display request hides the icon, noticed after kTrayCheckMs.
    const std::function<void(bool)> trayGoes[] = {
        [&](bool present) {
            backend->trayHost = present;
            headless::Advance(CQmDaqDaemonDlg::kTrayFollowMs + 100);
        },
        [&](bool present) {
            // The first argument shows or hides the icon; the second keeps toasts on.
            std::thread([&] { services.handler("QmDaqAssistantDisplay", {present ? "Show" : "Hide", "Show"}); }).join();
            PumpPending();
            headless::Advance(CQmDaqDaemonDlg::kTrayCheckMs + 100);
        },
    };
    for (const auto& change : trayGoes) {
        Make();
        PumpPending();
        // Past the check the dialog knows a tray shows the icon, so the window is not in the
        // taskbar.
        headless::Advance(CQmDaqDaemonDlg::kTrayCheckMs + 100);
        ASSERT_FALSE(inTaskbar());
        // A second round shows the switch works again after the tray comes back.
        for (int round = 0; round < 2; ++round) {
            SCOPED_TRACE(round);
            // In the tray: closing hides.
            ShowWindow(hwnd, SW_SHOWNORMAL);
            SendMessage(hwnd, WM_SYSCOMMAND, SC_CLOSE, 0);
            ASSERT_FALSE(IsWindowVisible(hwnd));
            // The tray goes: back as a taskbar button, not in the way.
            change(false);
            EXPECT_TRUE(inTaskbar());
            EXPECT_TRUE(IsWindowVisible(hwnd));
            EXPECT_TRUE(IsIconic(hwnd));
            // While no tray shows the icon, each closer iconifies to the taskbar button instead of
            // hiding.
            for (const auto& close : closers) {
                ShowWindow(hwnd, SW_SHOWNORMAL);
                close();
                PumpPending();
                EXPECT_TRUE(IsWindowVisible(hwnd));
                EXPECT_TRUE(IsIconic(hwnd));
                EXPECT_TRUE(inTaskbar());
            }
            // The tray back: closing hides again.
            change(true);
            EXPECT_FALSE(inTaskbar());
        }
        dlg.reset();
    }
    // Two ways the tray goes times two rounds give 4 returns of the hidden window, each logged
    // once.
    EXPECT_EQ(Count(qmtest::AllLogText(), "the hidden window is back, iconified to its taskbar button"), 4u);
}

// Steps run one per 50 ms of the loop's clock, while a modal run goes on.
std::deque<std::function<void()>> g_steps;
// Timer procedure that runs one step per firing; once the queue is empty it kills its own timer by
// the id it was given.
void RunStep(HWND, UINT, UINT_PTR id, DWORD)
{
    if (g_steps.empty()) {
        KillTimer(nullptr, id);
        return;
    }
    // The step is moved out before pop_front, so it stays alive while it runs even if it changes
    // g_steps.
    auto step = std::move(g_steps.front());
    g_steps.pop_front();
    step();
}

TEST_F(DialogTest, EscHidesTheModalDialogAndExitEndsItsRun)
{
    notifier = std::make_unique<DeviceNotifier>();
    // Not created with Make: DoModal creates the window and runs its loop, and the steps act from
    // inside that loop.
    dlg = std::make_unique<CQmDaqDaemonDlg>(services, *notifier);
    // Steps use d, since the window handle exists only once DoModal has created it.
    CQmDaqDaemonDlg* d = dlg.get();
    // Wherever the keyboard is: a button, the address field, the tree list.
    const std::function<HWND()> focused[] = {
        [&] { return d->Item(IDC_BUTTON_ADD); },
        [&] { return d->Item(IDC_IPADDRESS); },
        [&] { return d->TreeList()->GetSafeHwnd(); },
    };
    int hiddenByEsc = 0;
    g_steps.clear();
    // Three steps per focus target: show the window from the tray, press Esc there, then count the
    // window if it still exists but is hidden.
    for (const auto& focus : focused) {
        g_steps.push_back([&] { backend->ClickTray(d->Handle(), 1001, WM_LBUTTONUP); });
        g_steps.push_back([&] {
            ASSERT_TRUE(IsWindowVisible(d->Handle()));
            SetFocus(focus());
            input::Key(VK_ESCAPE, true);
            input::Key(VK_ESCAPE, false);
        });
        g_steps.push_back([&] { hiddenByEsc += IsWindow(d->Handle()) && !IsWindowVisible(d->Handle()); });
    }
    // The last step chooses Exit from the tray menu, which ends DoModal.
    g_steps.push_back([&] {
        backend->menuAnswer = [](const MenuRequest&) { return static_cast<UINT>(ID_TRAY_EXIT); };
        backend->ClickTray(d->Handle(), 1001, WM_RBUTTONUP);
    });
    // A thread timer with no window, firing every 50 ms inside DoModal's loop.
    SetTimer(nullptr, 0, 50, RunStep);
    dlg->DoModal();
    // One hidden window per focus target, three in all.
    EXPECT_EQ(hiddenByEsc, 3);
    EXPECT_TRUE(g_steps.empty());
    EXPECT_FALSE(IsWindow(d->Handle()));
    EXPECT_TRUE(backend->trayIcons.empty());
    EXPECT_EQ(services.stops, 1);
}

// With no tray, the window's menu opens from the keyboard (the context-menu
// key, or Shift+F10, wherever the keyboard is) and its Exit ends the run.
TEST_F(DialogTest, WithoutATrayTheKeyboardOpensTheWindowMenuWithExit)
{
    // The tray refuses the icon, so the window menu is the only way to Exit.
    backend->trayRefuses = true;
    for (const bool shiftF10 : {false, true}) {
        SCOPED_TRACE(shiftF10 ? "Shift+F10" : "the context-menu key");
        notifier = std::make_unique<DeviceNotifier>();
        dlg = std::make_unique<CQmDaqDaemonDlg>(services, *notifier);
        CQmDaqDaemonDlg* d = dlg.get();
        bool exitOffered = false, stillRunning = false;
        const int stops = services.stops;
        // Five steps 50 ms apart: show and set the menu answer, press the keys, wait two turns for
        // the menu, then end the run if none came.
        g_steps = {
            [&] {
                ShowWindow(d->Handle(), SW_SHOWNORMAL);
                SetFocus(d->TreeList()->GetSafeHwnd());
                backend->menuAnswer = [&](const MenuRequest& r) {
                    for (const auto& item : r.items)
                        exitOffered = exitOffered || (item.id == static_cast<UINT>(IDM_EXIT) && item.text == "Exit");
                    // Shift is released from within the menu answer, so it is not still down when
                    // the run ends.
                    if (shiftF10) input::Key(VK_SHIFT, false);
                    return static_cast<UINT>(IDM_EXIT);
                };
            },
            [&] {
                if (shiftF10) input::Key(VK_SHIFT, true);
                input::Key(shiftF10 ? VK_F10 : VK_APPS, true);
                input::Key(shiftF10 ? VK_F10 : VK_APPS, false);
            },
            [] {},
            [] {},
            [&] {
                // No menu came: the run is ended here, and the test fails.
                stillRunning = true;
                SendMessage(d->Handle(), WM_COMMAND, ID_TRAY_EXIT, 0);
            },
        };
        SetTimer(nullptr, 0, 50, RunStep);
        dlg->DoModal();
        // Leftover steps and the menu answer are cleared so they do not carry into the next round.
        g_steps.clear();
        backend->menuAnswer = nullptr;
        EXPECT_TRUE(exitOffered);
        EXPECT_FALSE(stillRunning);
        EXPECT_FALSE(IsWindow(d->Handle()));
        // Exit from the window menu stops the display replier once per round.
        EXPECT_EQ(services.stops, stops + 1);
        dlg.reset();
    }
}

// A work area smaller than the window (GDK_SCALE=2 on 1280x800 leaves about
// 640x370): the window fits it, the tree gives up the room and every
// control stays inside the window.
TEST_F(DialogTest, TheWindowFitsASmallWorkArea)
{
    // The default back end is replaced by one with a 640 × 370 desktop, and the resources are
    // registered on it again.
    Shutdown();
    headless::Options small;
    small.desktop = {0, 0, 640, 370};
    backend = &headless::Install(small);
    RegisterDaemonResources();
    Make();
    PumpPending();
    ShowWindow(hwnd, SW_SHOWNORMAL);
    PumpPending();
    RECT w, c;
    GetWindowRect(hwnd, &w);
    EXPECT_LE(w.right - w.left, 640);
    EXPECT_LE(w.bottom - w.top, 370);
    GetClientRect(hwnd, &c);
    // Each visible child's screen rectangle is mapped into the dialog's client coordinates and
    // must stay within the client area vertically and on the right.
    for (HWND child = GetWindow(hwnd, GW_CHILD); child; child = GetWindow(child, GW_HWNDNEXT)) {
        if (!IsWindowVisible(child)) continue;
        RECT r;
        GetWindowRect(child, &r);
        POINT corners[2] = {{r.left, r.top}, {r.right, r.bottom}};
        MapWindowPoints(HWND{}, hwnd, corners, 2);
        EXPECT_GE(corners[0].y, 0) << GetDlgCtrlID(child);
        EXPECT_LE(corners[1].y, c.bottom) << GetDlgCtrlID(child);
        EXPECT_LE(corners[1].x, c.right) << GetDlgCtrlID(child);
    }
    RECT tree;
    GetClientRect(dlg->TreeList()->GetSafeHwnd(), &tree);
    // The tree shrinks but keeps at least 60 pixels of height.
    EXPECT_GE(tree.bottom, 60);
}

TEST_F(DialogTest, TheTickRefreshesAndBringsAddBackOnceTheProbeEnded)
{
    Make();
    PumpPending();
    // One tick updates devices and tasks once each; no probe is asked about while Add is enabled.
    headless::Advance(CQmDaqDaemonDlg::kRefreshMs);
    EXPECT_EQ(services.updates, 1);
    EXPECT_EQ(services.taskUpdates, 1);
    EXPECT_TRUE(services.probesAsked.empty());  // Add is enabled

    // A posted WM_TIMER 1 (as after a rename) is a tick; another id is not.
    PostMessage(hwnd, WM_TIMER, 2);
    PumpPending();
    EXPECT_EQ(services.updates, 1);
    PostMessage(hwnd, WM_TIMER, 1);
    PumpPending();
    EXPECT_EQ(services.updates, 2);

    // Add pressed for 127.0.0.1: disabled until the scanner forgot the probe.
    SendDlgItemMessage(hwnd, IDC_IPADDRESS, IPM_SETADDRESS, 0, MAKEIPADDRESS(127, 0, 0, 1));
    // The lParam carries Add's handle, as a real click does.
    SendMessage(hwnd, WM_COMMAND, MAKEWPARAM(IDC_BUTTON_ADD, BN_CLICKED), ToLParam(dlg->Item(IDC_BUTTON_ADD)));
    // Add passes the typed address with the user flag and disables Add and the field while the
    // probe runs.
    EXPECT_EQ(services.addresses, std::vector<std::string>{"127.0.0.1,user"});
    EXPECT_FALSE(IsWindowEnabled(dlg->Item(IDC_BUTTON_ADD)));
    EXPECT_FALSE(IsWindowEnabled(dlg->Item(IDC_IPADDRESS)));
    // While the probe is pending each tick asks about it and keeps Add disabled; once it is not,
    // the tick enables Add and the field again.
    services.pending = true;
    headless::Advance(CQmDaqDaemonDlg::kRefreshMs);
    EXPECT_EQ(services.probesAsked, std::vector<std::string>{"127.0.0.1"});
    EXPECT_FALSE(IsWindowEnabled(dlg->Item(IDC_BUTTON_ADD)));
    services.pending = false;
    headless::Advance(CQmDaqDaemonDlg::kRefreshMs);
    EXPECT_TRUE(IsWindowEnabled(dlg->Item(IDC_BUTTON_ADD)));
    EXPECT_TRUE(IsWindowEnabled(dlg->Item(IDC_IPADDRESS)));

    // Fields are joined without leading zeros.
    SendDlgItemMessage(hwnd, IDC_IPADDRESS, IPM_SETADDRESS, 0, MAKEIPADDRESS(127, 0, 10, 9));
    EnableWindow(dlg->Item(IDC_BUTTON_ADD), false);
    headless::Advance(CQmDaqDaemonDlg::kRefreshMs);
    EXPECT_EQ(services.probesAsked.back(), "127.0.10.9");

    // Refresh resets the scanner's table (Enter presses it too); its click
    // takes the keyboard from the address field, where it came back after Add.
    SetFocus(dlg->Item(IDC_BUTTON_REFRESH));
    SendMessage(hwnd, WM_COMMAND, MAKEWPARAM(IDC_BUTTON_REFRESH, BN_CLICKED), 0);
    // Refresh resets the scanner's last-seen table once.
    EXPECT_EQ(services.resets, 1);
}

// Enter presses the default button Refresh (here from the USB list), except in the address field,
// where the user means the address typed there.
TEST_F(DialogTest, EnterInTheAddressFieldAddsAndElsewhereRefreshes)
{
    notifier = std::make_unique<DeviceNotifier>();
    dlg = std::make_unique<CQmDaqDaemonDlg>(services, *notifier);
    CQmDaqDaemonDlg* d = dlg.get();
    // Focus, then a full Enter press and release through the input path, so the dialog's own key
    // handling decides which button is meant.
    const auto pressEnter = [](HWND focus) {
        SetFocus(focus);
        input::Key(VK_RETURN, true);
        input::Key(VK_RETURN, false);
    };
    int resetsByTree = -1, resetsByField = -1;
    std::vector<std::string> addedByTree, addedByField;
    // Run by the dialog's own loop, one step per 50 ms.
    g_steps = {
        [&] {
            ShowWindow(d->Handle(), SW_SHOWNORMAL);
            SendDlgItemMessage(d->Handle(), IDC_IPADDRESS, IPM_SETADDRESS, 0, MAKEIPADDRESS(127, 0, 0, 1));
            // Enter with the USB combo focused presses Refresh: one reset and no address added.
            pressEnter(d->Item(IDC_COMBO_USB_DRIVER));
        },
        [&] {
            resetsByTree = services.resets;
            addedByTree = services.addresses;
            // Enter in the address field adds that address instead, with no second reset.
            pressEnter(d->Item(IDC_IPADDRESS));
        },
        [&] {
            resetsByField = services.resets;
            addedByField = services.addresses;
            // Posted, so the step returns before the exit ends DoModal.
            PostMessage(d->Handle(), WM_COMMAND, ID_TRAY_EXIT, 0);
        },
    };
    SetTimer(nullptr, 0, 50, RunStep);
    dlg->DoModal();
    EXPECT_TRUE(g_steps.empty());
    EXPECT_EQ(resetsByTree, 1);
    EXPECT_TRUE(addedByTree.empty());
    EXPECT_EQ(resetsByField, 1);
    EXPECT_EQ(addedByField, std::vector<std::string>{"127.0.0.1,user"});
}

TEST_F(DialogTest, AddRefusesAnIncompleteAddressAndTellsAFailedProbe)
{
    Make();
    PumpPending();
    const auto add = [&] {
        SendMessage(hwnd, WM_COMMAND, MAKEWPARAM(IDC_BUTTON_ADD, BN_CLICKED), ToLParam(dlg->Item(IDC_BUTTON_ADD)));
    };
    // Blank, partly typed and 0.0.0.0: a message, no probe, Add stays.
    const HWND field = dlg->Item(IDC_IPADDRESS);
    const std::function<void()> refused[] = {
        [&] { SendMessage(field, IPM_CLEARADDRESS); },
        [&] {
            SendMessage(field, IPM_CLEARADDRESS);
            SetFocus(field);
            for (char c : std::string("127.0.0"))
                SendMessage(GetFocus(), WM_CHAR, static_cast<WPARAM>(c), 0);
        },
        [&] { SendMessage(field, IPM_SETADDRESS, 0, 0); },
    };
    // Each refused address gives exactly one warning box titled "Add Device", puts the keyboard
    // back in the field, records no address and leaves Add enabled.
    for (const auto& set : refused) {
        backend->messageBoxes.clear();
        set();
        add();
        EXPECT_EQ(GetFocus(), field);
        ASSERT_EQ(backend->messageBoxes.size(), 1u);
        EXPECT_EQ(backend->messageBoxes[0].text, kAddressIncomplete);
        EXPECT_EQ(backend->messageBoxes[0].caption, "Add Device");
        // 0xF0 keeps only the icon bits of the box type.
        EXPECT_EQ(backend->messageBoxes[0].type & 0xF0, MB_ICONWARNING);
        EXPECT_TRUE(services.addresses.empty());
        EXPECT_TRUE(IsWindowEnabled(dlg->Item(IDC_BUTTON_ADD)));
    }

    // A probe that found a device says nothing; one that failed says why,
    // and its address (mistyped, say) is not kept for the heartbeat.
    backend->messageBoxes.clear();
    // A result naming a device is a success and says nothing; a negative number or an empty text
    // is a failure whose box names the address and the reason, and the address is forgotten.
    const struct {
        std::string result;
        std::string text;  // "" for no message
    } probes[] = {
        {"qm100,0123456789abcdef0123456789abcdef,ip,127.0.0.1", ""},
        {"-111", "No device was added at 127.0.0.1: Connection refused (-111)."},
        {"-138", "No device was added at 127.0.0.1: the connection timed out (-138)."},
        {"-" + std::to_string(ECANCELED),
         "No device was added at 127.0.0.1: the device did not answer, the probe timed out (-" +
             std::to_string(ECANCELED) + ")."},
        {"", "No device was added at 127.0.0.1: the device gave no valid answer (no answer)."},
    };
    for (const auto& p : probes) {
        SCOPED_TRACE(p.result);
        backend->messageBoxes.clear();
        services.forgotten.clear();
        SendMessage(field, IPM_SETADDRESS, 0, MAKEIPADDRESS(127, 0, 0, 1));
        add();
        ASSERT_FALSE(IsWindowEnabled(dlg->Item(IDC_BUTTON_ADD)));
        // Scripted only after Add, so the next tick is the first to find the result.
        services.probeResults["127.0.0.1"] = p.result;
        headless::Advance(CQmDaqDaemonDlg::kRefreshMs);
        EXPECT_TRUE(IsWindowEnabled(dlg->Item(IDC_BUTTON_ADD)));
        // Only a failed probe makes the dialog forget the address.
        EXPECT_EQ(services.forgotten,
                  p.text.empty() ? std::vector<std::string>{} : std::vector<std::string>{"127.0.0.1"});
        if (p.text.empty()) {
            EXPECT_TRUE(backend->messageBoxes.empty());
        } else {
            ASSERT_EQ(backend->messageBoxes.size(), 1u);
            EXPECT_EQ(backend->messageBoxes[0].text, p.text);
            EXPECT_EQ(backend->messageBoxes[0].type & 0xF0, MB_ICONWARNING);
        }
        // Told once: the next tick says nothing more.
        headless::Advance(CQmDaqDaemonDlg::kRefreshMs);
        // At most the one box from before: the second tick tells nothing again.
        EXPECT_LE(backend->messageBoxes.size(), 1u);
    }
}

// After the "whole address" warning typing goes on in the first blank part;
// after Add's probe the keyboard is back in the address field (Add and the
// field lost it while disabled), unless the user went elsewhere meanwhile.
TEST_F(DialogTest, AfterAddTheKeyboardIsBackInTheAddressField)
{
    Make();
    PumpPending();
    ShowWindow(hwnd, SW_SHOWNORMAL);
    const HWND field = dlg->Item(IDC_IPADDRESS), add = dlg->Item(IDC_BUTTON_ADD);
    // Sends each character to whatever has the keyboard, as typing does.
    const auto type = [](const std::string& text) {
        for (char c : text)
            SendMessage(GetFocus(), WM_CHAR, static_cast<WPARAM>(c), 0);
    };
    const auto press = [&] { SendMessage(hwnd, WM_COMMAND, MAKEWPARAM(IDC_BUTTON_ADD, BN_CLICKED), ToLParam(add)); };
    const struct {
        const char* text;
        const char* typed;
        const char* after;
    } blanks[] = {
        {"127.0.0.", "9", "127.0.0.9"},
        {"127..0.1", "5", "127.5.0.1"},
        {"...", "10", "10..."},
    };
    for (const auto& b : blanks) {
        SCOPED_TRACE(b.text);
        SetWindowText(field, b.text);
        SetFocus(add);  // Add clicked
        // The box takes the keyboard, as a desktop gives it to the box.
        backend->messageBoxAnswer = [](const MessageBoxRequest&) {
            SetFocus(nullptr);
            return IDOK;
        };
        press();
        ASSERT_EQ(GetFocus(), field);
        type(b.typed);
        EXPECT_EQ(GetWindowText(field), b.after);
    }
    backend->messageBoxAnswer = nullptr;

    // Once with the user moving to Refresh during the probe, once without.
    for (const bool elsewhere : {true, false}) {
        SCOPED_TRACE(elsewhere);
        SendMessage(field, IPM_SETADDRESS, 0, MAKEIPADDRESS(127, 0, 0, 1));
        SetFocus(field);
        services.pending = true;
        press();
        ASSERT_FALSE(IsWindowEnabled(field));
        // Add and the field are disabled, so neither keeps the keyboard.
        EXPECT_EQ(GetFocus(), HWND{});
        if (elsewhere) SetFocus(dlg->Item(IDC_BUTTON_REFRESH));
        headless::Advance(CQmDaqDaemonDlg::kRefreshMs);
        ASSERT_FALSE(IsWindowEnabled(field));
        services.pending = false;
        headless::Advance(CQmDaqDaemonDlg::kRefreshMs);
        ASSERT_TRUE(IsWindowEnabled(field));
        // When the probe ends the keyboard returns to the field only if nobody took it elsewhere
        // meanwhile.
        EXPECT_EQ(GetFocus(), elsewhere ? dlg->Item(IDC_BUTTON_REFRESH) : field);
    }
    // Typing now goes into the field: a new address over the last.
    type("10.0.0.2");
    EXPECT_EQ(GetWindowText(field), "10.0.0.2");
}

TEST_F(DialogTest, TheShowRequestOfASecondStartShowsTheWindow)
{
    Make();
    PumpPending();
    ShowWindow(hwnd, SW_HIDE);
    std::string reply;
    // QmDaqAssistantShowWindow takes no arguments and succeeds.
    std::thread([&] { reply = services.handler("QmDaqAssistantShowWindow", {}); }).join();
    EXPECT_EQ(reply, to_json_format_string(make_invoke_result(ErrorCode::Success)));
    PumpPending();
    EXPECT_TRUE(IsWindowVisible(hwnd));
    // The window comes back restored, not iconified.
    EXPECT_FALSE(IsIconic(hwnd));
    // The display settings stay as they were.
    EXPECT_TRUE(dlg->TrayIconWanted());
    EXPECT_TRUE(notifier->enabled.load());
}

// While no tray shows the icon, the window's menu offers "Exit", which ends
// the dialog as the tray menu's does.
TEST_F(DialogTest, WithoutATrayIconTheWindowMenuOffersExit)
{
    // Opens the window menu's extras with an answer of 0 and looks for Exit by id and text; an
    // empty menu never counts.
    const auto hasExit = [&] {
        HMENU sys = GetSystemMenu(hwnd, false);
        bool found = false;
        backend->menuAnswer = [&](const MenuRequest& r) {
            for (const auto& item : r.items)
                found = found || (item.id == static_cast<UINT>(IDM_EXIT) && item.text == "Exit");
            return 0u;
        };
        ShowSystemMenuExtras(hwnd, {5, 5});
        backend->menuAnswer = nullptr;
        return GetMenuItemCount(sys) > 0 && found;
    };
    // A tray host embeds it: no Exit.
    Make();
    PumpPending();
    EXPECT_FALSE(hasExit());
    headless::Advance(CQmDaqDaemonDlg::kTrayCheckMs + 100);
    EXPECT_FALSE(hasExit());
    // The icon hidden by a display request: Exit; shown again and embedded: gone.
    std::thread([&] { services.handler("QmDaqAssistantDisplay", {"Hide", "Show"}); }).join();
    PumpPending();
    EXPECT_TRUE(hasExit());
    std::thread([&] { services.handler("QmDaqAssistantDisplay", {"Show", "Show"}); }).join();
    PumpPending();
    headless::Advance(CQmDaqDaemonDlg::kTrayCheckMs + 100);
    EXPECT_FALSE(hasExit());
    dlg.reset();

    // No tray host: Exit after the check, and choosing it ends the dialog.
    Make();
    PumpPending();
    // Clearing the tray model stands for a host that shows nothing.
    backend->trayIcons.clear();
    headless::Advance(CQmDaqDaemonDlg::kTrayCheckMs + 100);
    ASSERT_TRUE(hasExit());
    backend->menuAnswer = [](const MenuRequest&) { return static_cast<UINT>(IDM_EXIT); };
    // Choosing Exit from the window menu stops the display replier once more.
    const int stops = services.stops;
    ASSERT_TRUE(ShowSystemMenuExtras(hwnd, {5, 5}));
    PumpPending();
    EXPECT_FALSE(IsWindow(hwnd));
    EXPECT_EQ(services.stops, stops + 1);
    dlg.reset();

    // A desktop that refuses the icon: Exit from the start.
    backend->trayRefuses = true;
    backend->menuAnswer = nullptr;
    Make();
    PumpPending();
    EXPECT_TRUE(hasExit());
}

// Whether a tray shows the icon is followed while the dialog runs: a tray
// host that goes away gives the window a taskbar button and "Exit" in its
// menu; one that comes back takes both away again.
TEST_F(DialogTest, TheWindowFollowsATrayHostThatGoesAndComesBack)
{
    // Like hasExit, but matches IDM_EXIT by id alone.
    const auto exitOffered = [&] {
        bool found = false;
        backend->menuAnswer = [&](const MenuRequest& r) {
            for (const auto& item : r.items)
                found = found || item.id == static_cast<UINT>(IDM_EXIT);
            return 0u;
        };
        ShowSystemMenuExtras(hwnd, {5, 5});
        backend->menuAnswer = nullptr;
        return found;
    };
    const auto inTaskbar = [&] { return (ExStyle() & (WS_EX_APPWINDOW | WS_EX_TOOLWINDOW)) == WS_EX_APPWINDOW; };
    Make();
    PumpPending();
    headless::Advance(CQmDaqDaemonDlg::kTrayCheckMs + 100);
    EXPECT_FALSE(inTaskbar());
    EXPECT_FALSE(exitOffered());
    // Two rounds of the host going and coming back.
    for (int round = 0; round < 2; ++round) {
        SCOPED_TRACE(round);
        backend->trayHost = false;
        headless::Advance(CQmDaqDaemonDlg::kTrayFollowMs + 100);
        EXPECT_TRUE(inTaskbar());
        EXPECT_TRUE(exitOffered());
        EXPECT_TRUE(IsIconic(hwnd));  // only the window's start shows it
        backend->trayHost = true;
        headless::Advance(CQmDaqDaemonDlg::kTrayFollowMs + 100);
        EXPECT_FALSE(inTaskbar());
        EXPECT_FALSE(exitOffered());
    }
    const std::string log = qmtest::AllLogText();
    // Each switch is logged once per round, twice in all.
    EXPECT_EQ(Count(log, "no tray shows the icon, the window gets a taskbar button"), 2u);
    EXPECT_EQ(Count(log, "a tray shows the icon, the window leaves the taskbar"), 2u);

    // Exit from the window's menu while no tray shows the icon ends the dialog.
    backend->trayHost = false;
    headless::Advance(CQmDaqDaemonDlg::kTrayFollowMs + 100);
    backend->menuAnswer = [](const MenuRequest&) { return static_cast<UINT>(IDM_EXIT); };
    ASSERT_TRUE(ShowSystemMenuExtras(hwnd, {5, 5}));
    PumpPending();
    EXPECT_FALSE(IsWindow(hwnd));
    EXPECT_EQ(services.stops, 1);
}

// With no tray host at start the window shows at once (a desktop without a
// taskbar would show nothing at all); with one, or with the icon hidden by a
// display request, it stays iconified.
TEST_F(DialogTest, WithoutATrayHostAtStartTheWindowShows)
{
    // Whether a host is there, whether a display request hid the icon before the first pump, and
    // whether the window is then shown restored.
    const struct {
        bool host;
        bool hiddenByRequest;
        bool shows;
    } cases[] = {
        {false, false, true},
        {true, false, false},
        {false, true, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::to_string(c.host) + std::to_string(c.hiddenByRequest));
        backend->trayHost = c.host;
        Make();
        // Called on the test thread before the first pump, so the hide is in place when the dialog
        // first decides how to show itself.
        if (c.hiddenByRequest) services.handler("QmDaqAssistantDisplay", {"Hide", "Show"});
        PumpPending();
        EXPECT_EQ(IsWindowVisible(hwnd) && !IsIconic(hwnd), c.shows);
        headless::Advance(CQmDaqDaemonDlg::kTrayCheckMs + 100);
        // The tray check later does not change what was decided at start.
        EXPECT_EQ(IsWindowVisible(hwnd) && !IsIconic(hwnd), c.shows);
        // A taskbar button whenever no tray shows the icon: no host, or the icon hidden.
        EXPECT_EQ((ExStyle() & WS_EX_APPWINDOW) != 0, !c.host || c.hiddenByRequest);
        dlg.reset();
    }
}

TEST_F(DialogTest, TheTrayMenuOpensWhereTheTrayWasClicked)
{
    Make();
    PumpPending();
    ShowWindow(hwnd, SW_HIDE);
    // The right click is given at a screen point, and the menu must open at that point.
    ASSERT_TRUE(backend->ClickTray(hwnd, 1001, WM_RBUTTONUP, POINT{1262, 784}));
    ASSERT_EQ(backend->menus.size(), 1u);
    EXPECT_EQ(backend->menus[0].at.x, 1262);
    EXPECT_EQ(backend->menus[0].at.y, 784);
}

TEST_F(DialogTest, AFailingTickIsLoggedAndTheNextOneRuns)
{
    Make();
    PumpPending();
    // The device update of the next tick throws.
    services.throwNext = true;
    headless::Advance(CQmDaqDaemonDlg::kRefreshMs);
    EXPECT_EQ(services.updates, 1);
    // The throw ended that tick before its task update; the next tick runs both.
    EXPECT_EQ(services.taskUpdates, 0);
    headless::Advance(CQmDaqDaemonDlg::kRefreshMs);
    EXPECT_EQ(services.updates, 2);
    EXPECT_EQ(services.taskUpdates, 1);
    EXPECT_NE(qmtest::AllLogText().find("during the refresh tick, std::exception, msg = \"scripted failure\""),
              std::string::npos);
}

TEST_F(DialogTest, InstallerAnswersShowTheirBoxesAndTouchNoFile)
{
    // A file of the user's named like the old installer stays where it is.
    const std::string dir = std::string(std::getenv("QMDAQ_TEST_DIR")) + "/cwd";
    std::filesystem::create_directories(dir);
    std::ofstream(dir + "/Driver.exe") << "mine";
    const std::string before = std::filesystem::current_path();
    std::filesystem::current_path(dir);

    Make();
    PumpPending();
    const struct {
        UINT msg;
        const char* text;
    } cases[] = {
        {0x465, "Driver installation cancelled by user."},
        {0x466, "The driver installation failed."},
        {0x464, "The driver was installed successfully."},
    };
    // Each message shows one information box owned by the dialog, captioned "Driver Installation".
    for (const auto& c : cases) {
        SendMessage(hwnd, c.msg);
        ASSERT_FALSE(backend->messageBoxes.empty());
        const MessageBoxRequest& box = backend->messageBoxes.back();
        EXPECT_EQ(box.text, c.text);
        EXPECT_EQ(box.caption, "Driver Installation");
        EXPECT_EQ(box.type, MB_ICONINFORMATION);
        EXPECT_EQ(box.owner, hwnd);
    }
    EXPECT_EQ(backend->messageBoxes.size(), 3u);
    const HWND install = dlg->Item(IDC_BUTTON_INSTALL);
    // After these answers the button reads "Reinstall" and keeps the install icon.
    EXPECT_EQ(GetWindowText(install), "Reinstall");
    EXPECT_EQ(reinterpret_cast<HICON>(SendMessage(install, BM_GETIMAGE, IMAGE_ICON)), dlg->InstallIcon());
    // The file still holds "mine".
    EXPECT_EQ(qmtest::ReadFile(dir + "/Driver.exe"), "mine");
    std::filesystem::current_path(before);
}

// The ink of `text` drawn with `font` on white, cropped to its bounding box,
// row by row (empty when nothing was drawn).
std::vector<std::vector<bool>> InkOf(HFONT font, const std::string& text)
{
    // A 200 × 60 memory bitmap filled white, with the text drawn from (4, 4).
    constexpr int w = 200, h = 60;
    HDC dc = CreateCompatibleDC(nullptr);
    HBITMAP bmp = CreateCompatibleBitmap(dc, w, h);
    HGDIOBJ oldBmp = SelectObject(dc, bmp);
    HGDIOBJ oldFont = SelectObject(dc, font);
    RECT all{0, 0, w, h};
    HBRUSH white = CreateSolidBrush(RGB(255, 255, 255));
    FillRect(dc, &all, white);
    DeleteObject(white);
    RECT r{4, 4, w, h};
    DrawText(dc, text, &r, DT_LEFT | DT_SINGLELINE | DT_NOPREFIX);
    // The box starts inverted, left w and right 0, so each inked pixel widens it: ink at x 4 to 9
    // gives left 4, right 10; with no ink top stays h above bottom 0 and no rows are copied.
    RECT ink{w, h, 0, 0};
    for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x)
            if (GetPixel(dc, x, y) != RGB(255, 255, 255))
                ink = {std::min<LONG>(ink.left, x), std::min<LONG>(ink.top, y), std::max<LONG>(ink.right, x + 1),
                       std::max<LONG>(ink.bottom, y + 1)};
    std::vector<std::vector<bool>> rows;
    for (int y = ink.top; y < ink.bottom; ++y) {
        rows.emplace_back();
        for (int x = ink.left; x < ink.right; ++x)
            rows.back().push_back(GetPixel(dc, x, y) != RGB(255, 255, 255));
    }
    // The old bitmap and font are put back before the bitmap and DC are deleted.
    SelectObject(dc, oldFont);
    SelectObject(dc, oldBmp);
    DeleteObject(bmp);
    DeleteDC(dc);
    return rows;
}

// The About texts' Chinese characters are drawn with the CJK font's glyphs
// (the dialog's font falls back to it), not as boxes for missing glyphs.
TEST_F(DialogTest, TheAboutBoxsChineseTextDrawsGlyphs)
{
    Make();
    PumpPending();
    std::vector<std::vector<bool>> dialogInk, cjkInk;
    bool versionInked = false;
    int missing = -1, missingLatin = -1, missingPrivate = -1;
    // One step, run while the About box is modal: it measures the version line, then closes the
    // box.
    g_steps = {[&] {
        // The keyboard is inside the About box, so the top-level ancestor of the focus is the box.
        const HWND about = GetAncestorTop(GetFocus());
        for (HWND c = GetWindow(about, GW_CHILD); c; c = GetWindow(c, GW_HWNDNEXT)) {
            if (GetWindowText(c) != "QmDaqDaemon，版本 1.0") continue;
            // The static as composed has ink past its Latin part.
            const headless::Image shot = headless::Snapshot(c);
            const auto font = reinterpret_cast<HFONT>(SendMessage(c, WM_GETFONT));
            LOGFONT lf;
            GetObject(font, sizeof lf, &lf);
            // The same font description with only the face changed to the CJK font.
            LOGFONT cjk = lf;
            std::snprintf(cjk.lfFaceName, sizeof cjk.lfFaceName, "%s", "WenQuanYi Micro Hei");
            HFONT cjkFont = CreateFontIndirect(&cjk);
            // Equal ink from the dialog's font and the CJK font shows the dialog's font draws
            // these characters with the CJK glyphs.
            dialogInk = InkOf(font, "关于版本");
            cjkInk = InkOf(cjkFont, "关于版本");
            DeleteObject(cjkFont);
            HDC dc = CreateCompatibleDC(nullptr);
            HGDIOBJ old = SelectObject(dc, font);
            // The whole About text must have no missing glyph, while the private-use character
            // must count 1, which proves the count can see one.
            missing = GetMissingGlyphCount(dc, "关于 QmDaqDaemon(&A)... QmDaqDaemon，版本 1.0");
            missingLatin = GetMissingGlyphCount(dc, "QmDaqDaemon");
            missingPrivate = GetMissingGlyphCount(dc, "\xEE\x80\x80");  // U+E000: no font has it
            SIZE latin{};
            GetTextExtentPoint32(dc, "QmDaqDaemon", &latin);
            SelectObject(dc, old);
            DeleteDC(dc);
            // Any pixel past the Latin part's width plus 2 that differs from the corner pixel
            // shows the Chinese part of the line was drawn.
            for (int y = 0; y < shot.height; ++y)
                for (int x = latin.cx + 2; x < shot.width; ++x)
                    versionInked = versionInked || shot.Pixel(x, y) != shot.Pixel(0, 0);
        }
        PostMessage(about, WM_COMMAND, MAKEWPARAM(IDOK, BN_CLICKED), 0);
    }};
    // The timer is set before the menu opens, since ShowSystemMenuExtras returns only after the
    // step has closed the About box.
    SetTimer(nullptr, 0, 50, RunStep);
    backend->menuAnswer = [](const MenuRequest&) { return static_cast<UINT>(IDM_ABOUTBOX); };
    ASSERT_TRUE(ShowSystemMenuExtras(hwnd, {5, 5}));
    EXPECT_EQ(missing, 0) << "is a CJK font (fonts-wqy-microhei) installed?";
    EXPECT_EQ(missingLatin, 0);
    EXPECT_EQ(missingPrivate, 1);  // the count does see a box
    ASSERT_FALSE(cjkInk.empty());
    EXPECT_EQ(dialogInk, cjkInk);
    EXPECT_TRUE(versionInked);
}

TEST_F(DialogTest, AboutBoxFromTheSystemMenu)
{
    Make();
    PumpPending();
    std::string caption, line, second;
    bool icon = false;
    g_steps = {[&] {
        const HWND about = GetAncestorTop(GetFocus());
        caption = GetWindowText(about);
        // The About box shows an icon in its IDR_MAINFRAME control.
        icon = SendDlgItemMessage(about, IDR_MAINFRAME, STM_GETICON) != 0;
        std::vector<std::string> texts;
        for (HWND c = GetWindow(about, GW_CHILD); c; c = GetWindow(c, GW_HWNDNEXT))
            if (GetDlgCtrlID(c) == IDC_STATIC) texts.push_back(GetWindowText(c));
        if (texts.size() == 2) {
            line = texts[0];
            second = texts[1];
        }
        EXPECT_FALSE(IsWindowEnabled(hwnd));  // modal over the dialog
        PostMessage(about, WM_COMMAND, MAKEWPARAM(IDOK, BN_CLICKED), 0);
    }};
    SetTimer(nullptr, 0, 50, RunStep);
    backend->menuAnswer = [](const MenuRequest&) { return static_cast<UINT>(IDM_ABOUTBOX); };
    ASSERT_TRUE(ShowSystemMenuExtras(hwnd, {5, 5}));
    EXPECT_EQ(caption, "关于 QmDaqDaemon");
    EXPECT_TRUE(icon);
    EXPECT_EQ(line, "QmDaqDaemon，版本 1.0");
    EXPECT_FALSE(second.empty());
    // After the box closes the dialog is enabled again and still exists.
    EXPECT_TRUE(IsWindowEnabled(hwnd));
    EXPECT_TRUE(IsWindow(hwnd));
}

TEST_F(DialogTest, ExitWhileTheAboutBoxRunsEndsBoth)
{
    Make();
    PumpPending();
    HWND about;
    g_steps = {[&] {
        // Exit is posted to the main dialog while the About box runs modally over it.
        about = GetAncestorTop(GetFocus());
        PostMessage(hwnd, WM_COMMAND, ID_TRAY_EXIT, 0);
    }};
    SetTimer(nullptr, 0, 50, RunStep);
    // WM_SYSCOMMAND with IDM_ABOUTBOX opens the box directly; SendMessage returns once both
    // windows are gone.
    SendMessage(hwnd, WM_SYSCOMMAND, IDM_ABOUTBOX, 0);
    // The step ran and found the box.
    EXPECT_TRUE(about);
    EXPECT_FALSE(IsWindow(about));
    EXPECT_FALSE(IsWindow(hwnd));
    EXPECT_TRUE(backend->trayIcons.empty());
    EXPECT_EQ(services.stops, 1);
}

TEST_F(DialogTest, ARequestAfterTheWindowWentPostsNothing)
{
    Make();
    PumpPending();
    // A copy of the handler outlives the window, as a request already inside the replier would.
    RequestHandler handler = services.handler;
    // Destroying the window also removes its tray icon.
    DestroyWindow(hwnd);
    EXPECT_FALSE(IsWindow(hwnd));
    EXPECT_TRUE(backend->trayIcons.empty());
    std::string reply;
    // The request still answers Success, but nothing reaches the destroyed window.
    std::thread([&] { reply = handler("QmDaqAssistantDisplay", {"Show", "Show"}); }).join();
    EXPECT_EQ(reply, to_json_format_string(make_invoke_result(ErrorCode::Success)));
    PumpPending();
    EXPECT_TRUE(backend->trayIcons.empty());
    // The dialog object going stops the replier.
    dlg.reset();
    EXPECT_EQ(services.stops, 1);
}

TEST_F(DialogTest, PaintsItsControls)
{
    Make();
    PumpPending();
    ShowWindow(hwnd, SW_SHOWNORMAL);
    PumpPending();
    // The snapshot covers the whole window, frame included, so its size equals the window
    // rectangle.
    const headless::Image image = headless::Snapshot(hwnd);
    RECT r;
    GetWindowRect(hwnd, &r);
    EXPECT_EQ(image.width, r.right - r.left);
    EXPECT_EQ(image.height, r.bottom - r.top);
    // Not one colour: the controls are drawn.
    int differing = 0;
    for (uint32_t p : image.pixels)
        differing += p != image.pixels[0];
    // More than four rows' worth of pixels differing from the first shows the controls were drawn.
    EXPECT_GT(differing, image.width * 4);
    const char* out = std::getenv("QMDAQ_TEST_DIR");
    ASSERT_TRUE(out);
    // The picture is kept in the test folder as main_dialog.png.
    EXPECT_TRUE(image.WritePng(std::string(out) + "/main_dialog.png"));
}

// A suite of its own, so the tests that need a session bus can be selected apart.
class DialogToastTest : public DialogTest {};

TEST_F(DialogToastTest, ADeviceArrivingAndLeavingGivesItsToasts)
{
    // DBUS_SESSION_BUS_ADDRESS must name a private bus, where the fake notification server
    // collects the notifications.
    const char* address = std::getenv("DBUS_SESSION_BUS_ADDRESS");
    ASSERT_TRUE(address && *address) << "runs on a private session bus";
    qmtest::FakeNotificationServer server(address);
    ASSERT_TRUE(server.Ok());
    notifier = std::make_unique<DeviceNotifier>();
    // compatible must hold, so the notifier found the server.
    ASSERT_TRUE(notifier->compatible());

    // Device keys have four comma-separated fields, model, id, transport and address; a toast body
    // is "transport:address", a newline, then "model-id".
    const std::string usb = "qm2108,0123456789ABCDEF0123456789ABCDEF,usb,3.7.5";
    const std::string ip = "qm4404,00000000000000000000000000000001,ip,127.0.0.10";
    // Four ticks: two devices added, both kept, the USB one removed, then two keys without four
    // fields.
    services.script = {
        {{{usb, 1}, {ip, 2}}, {}, {}},
        {{}, {{usb, 1}, {ip, 2}}, {}},  // kept: no toast
        {{}, {{ip, 2}}, {{usb, 1}}},
        {{{"bad,key,three", 1}, {"a,b,c,d,e", 1}}, {}, {}},  // not four fields: skipped
    };
    Make();
    PumpPending();
    for (int i = 0; i < 4; ++i)
        headless::Advance(CQmDaqDaemonDlg::kRefreshMs);
    const auto shown = server.Notifications();
    // Three toasts: two for the additions, none for the kept devices, one for the removal and none
    // for the malformed keys.
    ASSERT_EQ(shown.size(), 3u);
    // In key order.
    EXPECT_EQ(shown[0].summary, "Discover devices on");
    EXPECT_EQ(shown[0].body, "usb:3.7.5\nqm2108-0123456789ABCDEF0123456789ABCDEF");
    EXPECT_EQ(shown[1].summary, "Discover devices on");
    EXPECT_EQ(shown[1].body, "ip:127.0.0.10\nqm4404-00000000000000000000000000000001");
    EXPECT_EQ(shown[2].summary, "Missing devices on");
    EXPECT_EQ(shown[2].body, "usb:3.7.5\nqm2108-0123456789ABCDEF0123456789ABCDEF");

    // Toasts switched off by the display request: no toast, no log line.
    ASSERT_TRUE(services.handler);
    // {"Show", "Hide"} keeps the icon and switches toasts off.
    EXPECT_EQ(services.handler("QmDaqAssistantDisplay", {"Show", "Hide"}),
              to_json_format_string(make_invoke_result(ErrorCode::Success)));
    services.script = {{{}, {}, {{ip, 2}}}};
    headless::Advance(CQmDaqDaemonDlg::kRefreshMs);
    EXPECT_EQ(server.Notifications().size(), 3u);
    // No toast also means no log line of the toast call.
    EXPECT_EQ(qmtest::AllLogText().find("ShowDeviceNotificationTip"), std::string::npos);
}

}  // namespace

// The daemon's window on a real (private, virtual) X display with a tray
// host (trayer): the dialog starts iconified with its tray icon embedded, a
// left click on the icon shows it (a PNG of the screen is kept), and the
// tray menu's "Exit" ends the daemon program with status 0. Also: the first
// show is centred, the window follows a tray host that goes and comes back
// (and its own menu's "Exit" ends the program), without a tray host it keeps
// a taskbar button however it is closed, and message boxes end once and give
// the keyboard back.
#include <gtest/gtest.h>
#include <gtk/gtk.h>

#include <glib.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "tests/fixtures/test_contexts.h"
#include "daemon_ui/daemon_dlg.h"
#include "daemon_ui/daemon_resources.h"
#include "daemon_ui/device_notifier.h"
#include "daemon_ui/devices/device_changes.h"
#include "fake_notification_server.h"
#include "platform/ui/gtk/gtk_backend.h"
#include "tests/displaysupport/display_support.h"
#include "platform/ui/headless/headless.h"
#include "platform/ui/shell.h"
#include "tests/common/child_process.h"
#include "tests/common/test_util.h"

// Last: the X headers define names such as None.
#include <X11/Xatom.h>
#include <gdk/gdkx.h>

namespace {

using namespace win;
constexpr uint64_t kWaitMs = 15000;
// A daemon program started or ending beside a busy machine (sanitized, the
// display tests run in parallel): generous, it only bounds a failure.
constexpr int kProgramMs = 120000;

// A program run beside the test (its output thrown away), stopped with SIGTERM.
class Helper : public display_test::Child {
public:
    explicit Helper(std::vector<std::string> argv) : Child(std::move(argv), true, SIGTERM) {}
};

// The PUBLIC folder of a daemon program of the test, below its own.
std::string ProgramPublic(const std::string& name)
{
    const std::string pub = std::string(std::getenv("QMDAQ_TEST_DIR")) + "/" + name;
    ::mkdir(pub.c_str(), 0700);
    return pub;
}

// The tray host, at the bottom right of the screen.
std::unique_ptr<Helper> StartTray()
{
    return std::make_unique<Helper>(std::vector<std::string>{"trayer", "--edge", "bottom", "--align", "right",
                                                             "--widthtype", "request", "--height", "24"});
}

std::string Output(const std::string& command)
{
    std::string out;
    if (FILE* f = ::popen(command.c_str(), "r")) {
        char buffer[256];
        while (std::fgets(buffer, sizeof buffer, f))
            out += buffer;
        ::pclose(f);
    }
    return out;
}

// A window's place and size as the X server has it ("X", "Y", "WIDTH",
// "HEIGHT"); empty when it has none.
std::map<std::string, int> Geometry(const std::string& id)
{
    std::map<std::string, int> g;
    std::istringstream lines(Output("xdotool getwindowgeometry --shell " + id + " 2>/dev/null"));
    std::string line;
    while (std::getline(lines, line))
        if (auto eq = line.find('='); eq != std::string::npos) g[line.substr(0, eq)] = std::atoi(line.c_str() + eq + 1);
    return g;
}

RECT RectOf(std::map<std::string, int>& g)
{
    return {g["X"], g["Y"], g["X"] + g["WIDTH"], g["Y"] + g["HEIGHT"]};
}

// The X ids of the visible windows titled "QmDaqAssistant".
std::vector<std::string> DaemonTitledWindows()
{
    std::vector<std::string> out;
    std::istringstream ids(Output("xdotool search --onlyvisible --name '^QmDaqAssistant$' 2>/dev/null"));
    for (std::string id; ids >> id;)
        out.push_back(id);
    return out;
}

// Windows titled "QmDaqAssistant" no bigger than an icon: the tray icons.
std::vector<RECT> TrayIconsOnScreen()
{
    std::vector<RECT> icons;
    for (const std::string& id : DaemonTitledWindows()) {
        auto g = Geometry(id);
        if (g["WIDTH"] > 0 && g["WIDTH"] <= 48 && g["HEIGHT"] > 0 && g["HEIGHT"] <= 48) icons.push_back(RectOf(g));
    }
    return icons;
}

using display_test::WaitFor;

// The tray icons once the host has laid them out: bigger than the
// placeholder an icon starts as, and at the same place on two looks.
std::vector<RECT> LaidOutTrayIcons()
{
    auto same = [](const std::vector<RECT>& a, const std::vector<RECT>& b) {
        return std::equal(a.begin(), a.end(), b.begin(), b.end(), [](const RECT& x, const RECT& y) {
            return x.left == y.left && x.top == y.top && x.right == y.right && x.bottom == y.bottom;
        });
    };
    std::vector<RECT> icons, last;
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(kWaitMs);
    while (std::chrono::steady_clock::now() < end) {
        icons = TrayIconsOnScreen();
        bool big = !icons.empty();
        for (const RECT& r : icons)
            big = big && r.right - r.left >= 8 && r.bottom - r.top >= 8;
        if (big && same(icons, last)) break;
        last = icons;
        g_usleep(100000);
    }
    return icons;
}

// Waits for a pop-up menu on the screen, with its grab: keys typed now go to
// it. Polled: the daemon is another program.
bool MenuShows()
{
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(kWaitMs);
    while (!display_test::PopupMenuOnScreen())
        if (std::chrono::steady_clock::now() > end)
            return false;
        else
            g_usleep(50000);
    return true;
}

class NoServices : public DaemonServices {
public:
    std::shared_ptr<zmq::context_t> DeviceRequests() override { return qm_test::TestContexts().device_requests; }
    void UpdateOnlineDevices(SeenMap&, SeenMap&, SeenMap&) override {}
    void UpdateTasks(TaskRows&, TaskRows&, TaskRows&) override {}
    bool IsProbePending(const std::string&) override { return false; }
    void ResetLastSeen() override {}
    void AddRemoteDeviceAsync(const std::string&, bool) override {}
    std::string GetDeviceName(const std::string&, const std::string&) override { return {}; }
    bool GetDeviceModelAndId(const std::string&, std::string&, std::string&) override { return false; }
    bool RenameDevice(const std::string&, const std::string&, bool, std::string&) override { return false; }
    bool StartDisplayReplier(RequestHandler) override { return true; }
    void StopDisplayReplier() override {}
};

// The window layer on this display, with the daemon's resources.
::testing::AssertionResult StartWindows()
{
    if (!gtk::Install()) return ::testing::AssertionFailure() << "no window layer on the display";
    daemon_ui::RegisterDaemonResources();
    return ::testing::AssertionSuccess();
}

// The daemon's main dialog over no services, made as the program makes it.
struct DaemonWindow {
    // Its window, or nullptr when it was not made.
    HWND Create() { return dlg.Create() ? dlg.Handle() : nullptr; }

    NoServices services;
    DeviceNotifier notifier;
    CQmDaqDaemonDlg dlg{services, notifier};
};

// A tray host, the window layer and the daemon's window; the layer shuts
// down once the window went, the tray host after it.
struct WindowBesideTray {
    WindowBesideTray()
    {
        if (started) h = window->Create();
    }
    ~WindowBesideTray()
    {
        window.reset();
        Shutdown();
    }
    // Once the tray host embedded the window's icon.
    bool IconEmbedded() const
    {
        return WaitFor([&] { return TrayIconEmbedded(h, CQmDaqDaemonDlg::kTrayIconId); }, kWaitMs);
    }

    std::unique_ptr<Helper> tray = StartTray();
    ::testing::AssertionResult started = StartWindows();
    std::optional<DaemonWindow> window{std::in_place};
    HWND h = nullptr;
};

TEST(DaemonWindowOnDisplay, StartsIconifiedWithItsTrayIconAndALeftClickShowsIt)
{
    {
        WindowBesideTray shown;
        const HWND h = shown.h;
        ASSERT_TRUE(h) << shown.started;
        EXPECT_TRUE(IsIconic(h));
        ASSERT_TRUE(shown.IconEmbedded()) << "no tray host embedded the icon";
        POINT at{};
        ASSERT_TRUE(display_test::PointAtTrayIcon(h, CQmDaqDaemonDlg::kTrayIconId, kWaitMs, &at));
        Helper click({"xdotool", "click", "1"});
        ASSERT_TRUE(WaitFor([&] { return !IsIconic(h) && IsWindowVisible(h); }, kWaitMs));
        WaitFor([&] { return click.Done(); }, kWaitMs);
        ASSERT_TRUE(gtk::WaitDrawn(h, kWaitMs));

        // What the screen shows of the window, kept for people to look at.
        RECT r;
        GetWindowRect(h, &r);
        headless::Image shot;
        shot.width = r.right - r.left;
        shot.height = r.bottom - r.top;
        shot.pixels = gtk::GrabScreen(r);
        ASSERT_EQ(shot.pixels.size(), static_cast<size_t>(shot.width) * shot.height);
        int differing = 0;
        for (uint32_t p : shot.pixels)
            differing += p != shot.pixels[0];
        EXPECT_GT(differing, shot.width * 4);
        std::filesystem::create_directories(QM_SNAPSHOT_DIR);
        EXPECT_TRUE(shot.WritePng(std::string(QM_SNAPSHOT_DIR) + "/daemon_window.png"));
        // The dialog's own picture is what the screen shows.
        const headless::Image own = headless::Snapshot(h);
        EXPECT_EQ(own.pixels, shot.pixels);
    }
}

// Runs a program beside the loop to its end.
void RunBeside(std::vector<std::string> argv)
{
    Helper c(std::move(argv));
    EXPECT_TRUE(WaitFor([&] { return c.Done(); }, kWaitMs));
}

// Where the X server has a top level (no window manager on this display).
RECT OnScreen(HWND top)
{
    auto g = Geometry(std::to_string(gtk::NativeWindowId(top)));
    return RectOf(g);
}

GtkWindow* GtkWindowOf(HWND top)
{
    GdkWindow* w = gdk_x11_window_lookup_for_display(gdk_display_get_default(), gtk::NativeWindowId(top));
    gpointer widget = nullptr;
    if (w) gdk_window_get_user_data(w, &widget);
    return widget ? GTK_WINDOW(widget) : nullptr;
}

// The window's menu: the About item, and "Exit" while offered.
bool ExitOffered(HWND h)
{
    return GetMenuItemCount(GetSystemMenu(h, false)) == 3;
}

// The first show centres the window on the work area, wherever the pointer
// was when it was made (a daemon started while the user works in a corner).
TEST(DaemonWindowOnDisplay, TheFirstShowIsCentredWhereverThePointerWas)
{
    ASSERT_TRUE(StartWindows());
    const RECT work = GetBackend().WorkArea();
    for (const POINT pointer : {POINT{0, 0}, POINT{work.right - 1, work.bottom - 1}, POINT{work.right - 1, 0}}) {
        SCOPED_TRACE(std::to_string(pointer.x) + "," + std::to_string(pointer.y));
        RunBeside({"xdotool", "mousemove", "--sync", std::to_string(pointer.x), std::to_string(pointer.y)});
        DaemonWindow window;
        const HWND h = window.Create();
        ASSERT_TRUE(h);
        ShowWindow(h, SW_SHOWNORMAL);  // as a click on the tray icon does
        ASSERT_TRUE(gtk::WaitDrawn(h, kWaitMs));
        const RECT r = OnScreen(h);
        ASSERT_GT(r.right, r.left);
        EXPECT_LE(std::abs((r.left + r.right) - (work.left + work.right)), 2) << r.left << "," << r.top;
        EXPECT_LE(std::abs((r.top + r.bottom) - (work.top + work.bottom)), 2) << r.left << "," << r.top;
    }
    Shutdown();
}

// Whether a tray shows the icon is followed: the tray host goes, the window
// gets a taskbar button and "Exit" in its menu; it comes back, the icon is
// shown again and both go.
TEST(DaemonWindowOnDisplay, TheWindowFollowsATrayHostThatGoesAndComesBack)
{
    {
        WindowBesideTray shown;
        const HWND h = shown.h;
        ASSERT_TRUE(h) << shown.started;
        ASSERT_TRUE(shown.IconEmbedded()) << "no tray host embedded the icon";
        auto& tray = shown.tray;
        GtkWindow* win = GtkWindowOf(h);
        ASSERT_TRUE(win);
        for (int round = 0; round < 2; ++round) {
            SCOPED_TRACE(round);
            EXPECT_TRUE(gtk_window_get_skip_taskbar_hint(win));
            EXPECT_FALSE(ExitOffered(h));
            tray.reset();  // the tray host ends
            EXPECT_TRUE(WaitFor([&] { return !gtk_window_get_skip_taskbar_hint(win) && ExitOffered(h); }, kWaitMs));
            EXPECT_FALSE(TrayIconEmbedded(h, CQmDaqDaemonDlg::kTrayIconId));
            tray = StartTray();
            EXPECT_TRUE(WaitFor(
                [&] {
                    return TrayIconEmbedded(h, CQmDaqDaemonDlg::kTrayIconId) && gtk_window_get_skip_taskbar_hint(win) &&
                           !ExitOffered(h);
                },
                kWaitMs));
        }
        EXPECT_TRUE(IsWindow(h));
    }
}

// What the X server has of a top level, as a taskbar reads it: whether it
// is mapped, and whether its _NET_WM_STATE property asks to be left out of
// the taskbar (a taskbar such as tint2 reads that when the window is mapped).
struct OnTheServer {
    bool mapped = false;
    bool skipTaskbar = false;
};
OnTheServer ServerState(HWND top)
{
    OnTheServer r;
    ::Display* x = GDK_DISPLAY_XDISPLAY(gdk_display_get_default());
    const ::Window id = gtk::NativeWindowId(top);
    if (!id) return r;
    XWindowAttributes a{};
    if (XGetWindowAttributes(x, id, &a)) r.mapped = a.map_state != IsUnmapped;
    ::Atom type = 0;
    int format = 0;
    unsigned long count = 0, rest = 0;
    unsigned char* data = nullptr;
    const ::Atom skip = XInternAtom(x, "_NET_WM_STATE_SKIP_TASKBAR", False);
    if (XGetWindowProperty(x, id, XInternAtom(x, "_NET_WM_STATE", False), 0, 64, False, XA_ATOM, &type, &format, &count,
                           &rest, &data) == Success &&
        data) {
        const auto* atoms = reinterpret_cast<const ::Atom*>(data);
        for (unsigned long i = 0; i < count; ++i)
            r.skipTaskbar = r.skipTaskbar || atoms[i] == skip;
        XFree(data);
    }
    return r;
}

// With no tray host the close box leaves the window iconified and mapped
// with a taskbar button (never hidden); with the window hidden by its close
// box while a tray showed the icon, the tray host leaving maps it again as
// a taskbar window (the hint on the server as it is mapped); the tray host
// coming back takes the button away.
// GLib criticals are fatal, as under G_DEBUG=fatal-criticals.
TEST(DaemonWindowOnDisplay, WithoutATrayHostTheWindowKeepsATaskbarButton)
{
    const GLogLevelFlags fatal =
        g_log_set_always_fatal(static_cast<GLogLevelFlags>(G_LOG_FATAL_MASK | G_LOG_LEVEL_CRITICAL));
    ASSERT_TRUE(StartWindows());
    const auto taskbarWindow = [](HWND h) {
        return IsWindowVisible(h) && ServerState(h).mapped && !gtk_window_get_skip_taskbar_hint(GtkWindowOf(h));
    };
    {
        DaemonWindow window;
        const HWND h = window.Create();
        ASSERT_TRUE(h);
        // No tray host: shown at start, with a taskbar button.
        ASSERT_TRUE(WaitFor([&] { return ExitOffered(h) && IsWindowVisible(h) && !IsIconic(h); }, kWaitMs));
        ASSERT_TRUE(gtk::WaitDrawn(h, kWaitMs));
        // The close box (and Alt+F4, the same request from the desktop).
        const std::function<void()> closers[] = {
            [&] { gtk_window_close(GtkWindowOf(h)); },
        };
        for (const auto& close : closers) {
            ShowWindow(h, SW_SHOWNORMAL);
            ASSERT_TRUE(WaitFor([&] { return taskbarWindow(h) && !IsIconic(h); }, kWaitMs));
            close();
            EXPECT_TRUE(WaitFor([&] { return IsIconic(h); }, kWaitMs));
            display_test::Settle();
            EXPECT_TRUE(taskbarWindow(h));
        }
    }
    {
        auto tray = StartTray();
        DaemonWindow window;
        const HWND h = window.Create();
        ASSERT_TRUE(h);
        ASSERT_TRUE(WaitFor([&] { return TrayIconEmbedded(h, CQmDaqDaemonDlg::kTrayIconId); }, kWaitMs));
        for (int round = 0; round < 2; ++round) {
            SCOPED_TRACE(round);
            ShowWindow(h, SW_SHOWNORMAL);
            ASSERT_TRUE(gtk::WaitDrawn(h, kWaitMs));
            ASSERT_TRUE(WaitFor(
                [&] { return ServerState(h).mapped && gtk_window_get_skip_taskbar_hint(GtkWindowOf(h)); }, kWaitMs));
            gtk_window_close(GtkWindowOf(h));  // hidden: the tray leads back
            ASSERT_TRUE(WaitFor([&] { return !IsWindowVisible(h) && !ServerState(h).mapped; }, kWaitMs));
            tray.reset();  // the tray host ends
            EXPECT_TRUE(
                WaitFor([&] { return taskbarWindow(h) && IsIconic(h) && !ServerState(h).skipTaskbar; }, kWaitMs));
            tray = StartTray();
            EXPECT_TRUE(WaitFor(
                [&] {
                    return TrayIconEmbedded(h, CQmDaqDaemonDlg::kTrayIconId) && ServerState(h).mapped &&
                           gtk_window_get_skip_taskbar_hint(GtkWindowOf(h));
                },
                kWaitMs));
        }
    }
    Shutdown();
    g_log_set_always_fatal(fatal);
}

// The tray host leaving while the window is shown: the window is mapped
// again, so that its _NET_WM_STATE on the server, which a taskbar such as
// tint2 reads as a window is mapped (and which nothing else changes on this
// display without a window manager), has no skip-taskbar; the tray host
// coming back takes it away the same way. The window stays where it was.
// GLib criticals are fatal, as under G_DEBUG=fatal-criticals.
TEST(DaemonWindowOnDisplay, TheTrayHostLeavingWhileTheWindowIsShownGivesItATaskbarButton)
{
    const GLogLevelFlags fatal =
        g_log_set_always_fatal(static_cast<GLogLevelFlags>(G_LOG_FATAL_MASK | G_LOG_LEVEL_CRITICAL));
    auto tray = StartTray();
    ASSERT_TRUE(gtk::Install());
    daemon_ui::RegisterDaemonResources();
    {
        NoServices services;
        DeviceNotifier notifier;
        CQmDaqDaemonDlg dlg(services, notifier);
        ASSERT_TRUE(dlg.Create());
        const HWND h = dlg.Handle();
        ASSERT_TRUE(WaitFor([&] { return TrayIconEmbedded(h, CQmDaqDaemonDlg::kTrayIconId); }, kWaitMs));
        ShowWindow(h, SW_SHOWNORMAL);  // as a click on the tray icon does
        ASSERT_TRUE(gtk::WaitDrawn(h, kWaitMs));
        const auto shownWith = [&](bool button) {
            const OnTheServer x = ServerState(h);
            return IsWindowVisible(h) && !IsIconic(h) && x.mapped && x.skipTaskbar != button;
        };
        ASSERT_TRUE(WaitFor([&] { return shownWith(false); }, kWaitMs));
        const RECT at = OnScreen(h);
        for (int round = 0; round < 2; ++round) {
            SCOPED_TRACE(round);
            tray.reset();  // the tray host ends
            EXPECT_TRUE(WaitFor([&] { return shownWith(true) && ExitOffered(h); }, kWaitMs));
            ASSERT_TRUE(gtk::WaitDrawn(h, kWaitMs));
            tray = StartTray();
            EXPECT_TRUE(WaitFor([&] { return TrayIconEmbedded(h, CQmDaqDaemonDlg::kTrayIconId) && shownWith(false); },
                                kWaitMs));
            ASSERT_TRUE(gtk::WaitDrawn(h, kWaitMs));
            const RECT now = OnScreen(h);
            EXPECT_EQ(now.left, at.left);
            EXPECT_EQ(now.top, at.top);
        }
    }
    Shutdown();
    g_log_set_always_fatal(fatal);
}

// In tray mode (a tray shows the icon, the window has no taskbar button):
// the Add refusal and the About box, however closed, end once with GLib's
// criticals fatal (as under G_DEBUG=fatal-criticals), the daemon's window
// stays, and the keyboard is back in it.
TEST(DaemonWindowOnDisplay, AfterAMessageBoxInTrayModeTheWindowHasTheKeyboard)
{
    const GLogLevelFlags fatal =
        g_log_set_always_fatal(static_cast<GLogLevelFlags>(G_LOG_FATAL_MASK | G_LOG_LEVEL_CRITICAL));
    {
        WindowBesideTray shown;
        const HWND h = shown.h;
        ASSERT_TRUE(h) << shown.started;
        ASSERT_TRUE(shown.IconEmbedded());
        ShowWindow(h, SW_SHOWNORMAL);  // as a click on the tray icon does
        ASSERT_TRUE(gtk::WaitDrawn(h, kWaitMs));
        // In the tray once the window's check found the icon shown.
        ASSERT_TRUE(WaitFor([&] { return gtk_window_get_skip_taskbar_hint(GtkWindowOf(h)); }, kWaitMs));
        const struct {
            std::function<void()> open;
            const char* title;
            const char* how;
        } boxes[] = {
            {[&] {
                 SendDlgItemMessage(h, daemon_ui::IDC_IPADDRESS, IPM_CLEARADDRESS);
                 PostMessage(h, WM_COMMAND, MAKEWPARAM(daemon_ui::IDC_BUTTON_ADD, BN_CLICKED),
                             ToLParam(shown.window->dlg.Item(daemon_ui::IDC_BUTTON_ADD)));
             },
             "Add Device", "Escape"},
            {[&] { PostMessage(h, WM_COMMAND, MAKEWPARAM(daemon_ui::IDC_BUTTON_ADD, BN_CLICKED), 0); }, "Add Device",
             "close box"},
            {[&] { PostMessage(h, WM_COMMAND, MAKEWPARAM(daemon_ui::IDC_BUTTON_ADD, BN_CLICKED), 0); }, "Add Device",
             "Return"},
            {[&] { PostMessage(h, WM_SYSCOMMAND, daemon_ui::IDM_ABOUTBOX, 0); }, "关于 QmDaqDaemon", "Escape"},
        };
        for (const auto& b : boxes) {
            SCOPED_TRACE(std::string(b.title) + ", " + b.how);
            // The keyboard in the window, the pointer away from it.
            RunBeside({"xdotool", "mousemove", "1", "1"});
            RunBeside({"xdotool", "windowfocus", "--sync", std::to_string(gtk::NativeWindowId(h))});
            ASSERT_TRUE(WaitFor([&] { return gtk::HasDesktopFocus(h); }, kWaitMs));
            {
                display_test::Closer closer(b.title, b.how, kWaitMs);
                b.open();
                EXPECT_TRUE(WaitFor([&] { return closer.Closed() && !display_test::ShownWindow(b.title); }, kWaitMs));
                EXPECT_TRUE(WaitFor([&] { return closer.KeyDone(); }, kWaitMs));
            }
            EXPECT_TRUE(IsWindow(h));
            EXPECT_TRUE(WaitFor([&] { return gtk::HasDesktopFocus(h) && IsChild(h, GetFocus()); }, kWaitMs));
        }
    }
    g_log_set_always_fatal(fatal);
}

// Twenty devices: seen on the first tick; after Refresh they all leave on the
// next tick and come back over the two after it.
class TwentyDevices : public NoServices {
public:
    TwentyDevices()
    {
        for (int i = 0; i < 20; ++i) {
            char id[33];
            std::snprintf(id, sizeof id, "%032x", i);
            keys.push_back("qm300," + std::string(id) + ",ip,127.0.1." + std::to_string(i + 1));
        }
    }
    void UpdateOnlineDevices(SeenMap& added, SeenMap& kept, SeenMap& removed) override
    {
        ++ticks;
        for (size_t i = 0; i < keys.size(); ++i) {
            SeenMap* into = &kept;
            if (phase == 0) into = &added;
            if (phase == 2) into = &removed;
            if (phase == 3) into = i < 12 ? &added : nullptr;
            if (phase == 4 && i >= 12) into = &added;
            if (into) (*into)[keys[i]] = 1;
        }
        phase = phase == 0 || phase == 4 ? 1 : phase == 1 ? 1 : phase + 1;
    }
    void ResetLastSeen() override { phase = 2; }

    std::vector<std::string> keys;
    int ticks = 0, phase = 0;
};

// With a notification server on the session bus: twenty devices arriving
// are one summary; Refresh, after which they all leave and come back, raises
// at most one more. GLib's criticals are fatal.
TEST(DaemonWindowOnDisplay, ARefreshOfTwentyDevicesRaisesAtMostOneNotification)
{
    const GLogLevelFlags fatal =
        g_log_set_always_fatal(static_cast<GLogLevelFlags>(G_LOG_FATAL_MASK | G_LOG_LEVEL_CRITICAL));
    const char* bus = std::getenv("DBUS_SESSION_BUS_ADDRESS");
    ASSERT_TRUE(bus && *bus) << "runs on a private session bus";
    qmtest::FakeNotificationServer server(bus);
    ASSERT_TRUE(server.Ok());
    ASSERT_TRUE(StartWindows());
    {
        TwentyDevices services;
        DeviceNotifier notifier;
        ASSERT_TRUE(notifier.compatible());
        CQmDaqDaemonDlg dlg(services, notifier);
        ASSERT_TRUE(dlg.Create());
        const HWND h = dlg.Handle();
        ShowWindow(h, SW_SHOWNORMAL);
        // A tick of the dialog, as its timer's.
        const auto tick = [&] {
            const int before = services.ticks;
            PostMessage(h, WM_TIMER, CQmDaqDaemonDlg::kRefreshTimer, 0);
            return WaitFor([&] { return services.ticks > before; }, kWaitMs);
        };
        ASSERT_TRUE(tick());
        ASSERT_TRUE(WaitFor([&] { return services.phase == 1; }, kWaitMs));
        const auto arrived = server.Notifications();
        ASSERT_EQ(arrived.size(), 1u);
        EXPECT_EQ(arrived[0].summary, "Discover devices on");
        EXPECT_EQ(arrived[0].body.substr(0, arrived[0].body.find('\n')), "20 devices");

        SendMessage(h, WM_COMMAND, MAKEWPARAM(daemon_ui::IDC_BUTTON_REFRESH, BN_CLICKED),
                    ToLParam(dlg.Item(daemon_ui::IDC_BUTTON_REFRESH)));
        ASSERT_EQ(services.phase, 2);
        for (int i = 0; i < daemon_ui::DeviceChangeNotes::kRefreshTicks + 2; ++i)
            ASSERT_TRUE(tick());
        EXPECT_EQ(services.phase, 1);  // every device back
        EXPECT_LE(server.Notifications().size(), arrived.size() + 1);
    }
    Shutdown();
    g_log_set_always_fatal(fatal);
}

// A dark GTK theme asked for: the window keeps its own light palette, and
// the message boxes and menus GTK draws stay light with it.
TEST(DaemonWindowOnDisplay, WithADarkThemeTheBoxesKeepTheWindowsLightPalette)
{
    setenv("GTK_THEME", "Adwaita:dark", 1);
    ASSERT_TRUE(gtk::Install());
    const auto luminance = [](double r, double g, double b) { return 0.2126 * r + 0.7152 * g + 0.0722 * b; };
    GtkWidget* box = gtk_message_dialog_new(nullptr, GTK_DIALOG_MODAL, GTK_MESSAGE_INFO, GTK_BUTTONS_OK, "%s", "x");
    GdkRGBA bg{};
    ASSERT_TRUE(gtk_style_context_lookup_color(gtk_widget_get_style_context(box), "theme_bg_color", &bg));
    EXPECT_GT(luminance(bg.red, bg.green, bg.blue), 0.6);
    GdkRGBA fg{};
    ASSERT_TRUE(gtk_style_context_lookup_color(gtk_widget_get_style_context(box), "theme_fg_color", &fg));
    EXPECT_LT(luminance(fg.red, fg.green, fg.blue), 0.4);
    gtk_widget_destroy(box);
    const COLORREF face = GetSysColor(COLOR_BTNFACE);
    EXPECT_GT(luminance(GetRValue(face) / 255.0, GetGValue(face) / 255.0, GetBValue(face) / 255.0), 0.6);
    Shutdown();
    unsetenv("GTK_THEME");
}

TEST(DaemonProgramOnDisplay, TheTrayMenusExitEndsTheProgramWithStatusZero)
{
    auto tray = StartTray();
    const std::string pub = ProgramPublic("p");
    qmtest::Child daemon(QM_DAEMON, {"--no-mdns"}, {"PUBLIC=" + pub});
    std::string out;
    ASSERT_TRUE(qmtest::ReadUntil(daemon, "QmDaqAssistant: running", kProgramMs, out)) << out;

    const std::vector<RECT> icons = LaidOutTrayIcons();
    ASSERT_EQ(icons.size(), 1u) << "the daemon's tray icon is not on the screen";
    const int x = (icons[0].left + icons[0].right) / 2, y = (icons[0].top + icons[0].bottom) / 2;

    // Right click: the menu with its one item "Exit", chosen by keyboard.
    ASSERT_EQ(std::system(("xdotool mousemove " + std::to_string(x) + " " + std::to_string(y) + " click 3").c_str()),
              0);
    ASSERT_TRUE(MenuShows()) << "no menu opened";
    ASSERT_EQ(std::system("xdotool key Down Return"), 0);
    ASSERT_TRUE(qmtest::ReadUntil(daemon, "QmDaqAssistant: stopped", kProgramMs, out)) << out;
    EXPECT_EQ(daemon.Wait(kProgramMs), 0);
    const std::string log = qmtest::AllLogText(pub + "/qmdaqdaemon/");
    EXPECT_NE(log.find("the window runs on the \"gtk\" back end"), std::string::npos) << log;
    EXPECT_EQ(log.find("stop requested"), std::string::npos);  // the menu ended it, no signal
    EXPECT_NE(log.find("QmDaqAssistant, stopped"), std::string::npos);
    EXPECT_TRUE(TrayIconsOnScreen().empty());
}

// A right click on the tray icon opens the menu where it was clicked, also
// while the window is hidden (the usual case).
TEST(DaemonWindowOnDisplay, TheTrayMenuOpensAtTheTrayClick)
{
    {
        WindowBesideTray shown;
        const HWND h = shown.h;
        ASSERT_TRUE(h) << shown.started;
        ShowWindow(h, SW_HIDE);
        ASSERT_TRUE(shown.IconEmbedded()) << "no tray host embedded the icon";
        POINT at{};
        ASSERT_TRUE(display_test::PointAtTrayIcon(h, CQmDaqDaemonDlg::kTrayIconId, kWaitMs, &at));
        const int x = at.x, y = at.y;

        // Polled inside the menu's own loop: where it shows, then Escape.
        struct Watch {
            RECT shown{};
            std::unique_ptr<Helper> escape;
        } watch;
        const guint poll = g_timeout_add(
            50,
            +[](gpointer p) -> gboolean {
                auto* w = static_cast<Watch*>(p);
                if (w->escape) return G_SOURCE_CONTINUE;
                const RECT r = gtk::ShownMenuArea();
                if (r.right <= r.left) return G_SOURCE_CONTINUE;
                w->shown = r;
                w->escape = std::make_unique<Helper>(std::vector<std::string>{"xdotool", "key", "Escape"});
                return G_SOURCE_CONTINUE;
            },
            &watch);
        Helper click({"xdotool", "click", "3"});
        WaitFor([&] { return click.Done() && watch.escape && watch.escape->Done(); }, kWaitMs);
        g_source_remove(poll);
        ASSERT_GT(watch.shown.right, watch.shown.left) << "no menu was shown";
        // The nearest point of the menu to the click.
        const int dx = std::max({watch.shown.left - x, 0, x - watch.shown.right});
        const int dy = std::max({watch.shown.top - y, 0, y - watch.shown.bottom});
        EXPECT_LE(dx, 50) << watch.shown.left << "," << watch.shown.top << " click " << x << "," << y;
        EXPECT_LE(dy, 50) << watch.shown.left << "," << watch.shown.top << " click " << x << "," << y;
        EXPECT_TRUE(IsWindow(h));
    }
}

// The daemon's own window on the screen: a visible window titled
// "QmDaqAssistant" bigger than an icon; its rectangle, or an empty one.
RECT DaemonWindowOnScreen()
{
    for (const std::string& id : DaemonTitledWindows()) {
        auto g = Geometry(id);
        if (g["WIDTH"] > 100 && g["HEIGHT"] > 100) return RectOf(g);
    }
    return {};
}

// Waits for a line of the daemon's log in `folder`.
bool LogHas(const std::string& folder, const std::string& text, int ms = 30000)
{
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    while (qmtest::AllLogText(folder).find(text) == std::string::npos && std::chrono::steady_clock::now() < end)
        g_usleep(100000);
    return qmtest::AllLogText(folder).find(text) != std::string::npos;
}

// The daemon's window once it shows; an empty rectangle when it does not.
RECT ShownDaemonWindow()
{
    RECT shown{};
    const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(kWaitMs);
    while ((shown = DaemonWindowOnScreen()).right == 0 && std::chrono::steady_clock::now() < until)
        g_usleep(100000);
    return shown;
}

// Right click on the shown window's background (below the buttons): its
// menu, About and Exit; Exit chosen by keyboard. The daemon ends with status
// 0, by the menu, not by a signal.
void ExitByTheWindowMenu(const RECT& shown, qmtest::Child& daemon, std::string& out, const std::string& folder)
{
    const int x = shown.left + 6, y = shown.bottom - 4;
    ASSERT_EQ(std::system(("xdotool mousemove " + std::to_string(x) + " " + std::to_string(y) + " click 3").c_str()),
              0);
    ASSERT_TRUE(MenuShows()) << "no menu opened";
    ASSERT_EQ(std::system("xdotool key Down Down Return"), 0);
    ASSERT_TRUE(qmtest::ReadUntil(daemon, "QmDaqAssistant: stopped", kProgramMs, out)) << out;
    EXPECT_EQ(daemon.Wait(kProgramMs), 0);
    EXPECT_EQ(qmtest::AllLogText(folder).find("stop requested"), std::string::npos);
}

// With no tray host: the first start shows the window, a second start shows
// the running daemon's window (and ends with status 0), and the window's own
// menu offers "Exit", which ends the daemon with status 0. GTK and GLib
// warnings are fatal in the daemon (a pop-up menu opened without its
// trigger event would end it).
TEST(DaemonProgramOnDisplay, WithoutATrayASecondStartShowsTheWindowWhoseMenuEndsTheDaemon)
{
    const std::string pub = ProgramPublic("n");
    qmtest::Child daemon(QM_DAEMON, {"--no-mdns"}, {"PUBLIC=" + pub, "G_DEBUG=fatal-warnings"});
    std::string out;
    ASSERT_TRUE(qmtest::ReadUntil(daemon, "QmDaqAssistant: running", kProgramMs, out)) << out;
    const std::string folder = pub + "/qmdaqdaemon/";
    // The window's check for a tray host has run, and the window shows.
    ASSERT_TRUE(LogHas(folder, "no tray shows the icon"));
    EXPECT_GT(ShownDaemonWindow().right, 0) << "the first start without a tray host shows no window";

    qmtest::Child second(QM_DAEMON, {"--no-mdns"}, {"PUBLIC=" + pub});
    EXPECT_EQ(second.Wait(kProgramMs), 0);
    const RECT shown = ShownDaemonWindow();
    ASSERT_GT(shown.right, 0) << "the second start did not show the window";
    EXPECT_NE(qmtest::AllLogText(folder).find("the running daemon shows its window"), std::string::npos);
    EXPECT_NE(qmtest::AllLogText(folder).find("display request, show the window"), std::string::npos);
    ExitByTheWindowMenu(shown, daemon, out, folder);
}

// The daemon's own window's X id, or "" while none shows.
std::string DaemonWindowId()
{
    for (const std::string& id : DaemonTitledWindows()) {
        auto g = Geometry(id);
        if (g["WIDTH"] > 100 && g["HEIGHT"] > 100) return id;
    }
    return {};
}

// With no tray host, Exit is reached from the keyboard alone: Shift+F10 in
// the window opens its menu, Up picks its last item "Exit" and Return ends
// the daemon with status 0.
TEST(DaemonProgramOnDisplay, WithoutATrayShiftF10AndExitEndTheDaemon)
{
    const std::string pub = ProgramPublic("f");
    qmtest::Child daemon(QM_DAEMON, {"--no-mdns"}, {"PUBLIC=" + pub, "G_DEBUG=fatal-warnings"});
    std::string out;
    ASSERT_TRUE(qmtest::ReadUntil(daemon, "QmDaqAssistant: running", kProgramMs, out)) << out;
    ASSERT_TRUE(LogHas(pub + "/qmdaqdaemon/", "no tray shows the icon"));
    std::string id;
    const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(kWaitMs);
    while ((id = DaemonWindowId()).empty() && std::chrono::steady_clock::now() < until)
        g_usleep(100000);
    ASSERT_FALSE(id.empty()) << "no window shows";
    ASSERT_EQ(std::system(("xdotool windowfocus --sync " + id + " key shift+F10").c_str()), 0);
    ASSERT_TRUE(MenuShows()) << "no menu opened";
    ASSERT_EQ(std::system("xdotool key Up Return"), 0);
    ASSERT_TRUE(qmtest::ReadUntil(daemon, "QmDaqAssistant: stopped", kProgramMs, out)) << out;
    EXPECT_EQ(daemon.Wait(kProgramMs), 0);
    EXPECT_EQ(qmtest::AllLogText(pub + "/qmdaqdaemon/").find("stop requested"), std::string::npos);
}

}  // namespace

namespace {

// The tray host killed while the daemon runs: its window gets "Exit" in its
// menu (shown by a second start), which ends the daemon with status 0.
TEST(DaemonProgramOnDisplay, AfterTheTrayHostWentTheWindowMenusExitEndsTheDaemon)
{
    auto tray = StartTray();
    const std::string pub = ProgramPublic("k");
    qmtest::Child daemon(QM_DAEMON, {"--no-mdns"}, {"PUBLIC=" + pub, "G_DEBUG=fatal-warnings"});
    std::string out;
    ASSERT_TRUE(qmtest::ReadUntil(daemon, "QmDaqAssistant: running", kProgramMs, out)) << out;
    const std::string folder = pub + "/qmdaqdaemon/";
    const std::vector<RECT> icons = LaidOutTrayIcons();
    ASSERT_EQ(icons.size(), 1u) << "the daemon's tray icon is not on the screen";
    EXPECT_EQ(qmtest::AllLogText(folder).find("no tray shows the icon"), std::string::npos);

    tray.reset();
    ASSERT_TRUE(LogHas(folder, "no tray shows the icon, the window gets a taskbar button"));
    qmtest::Child second(QM_DAEMON, {"--no-mdns"}, {"PUBLIC=" + pub});
    EXPECT_EQ(second.Wait(kProgramMs), 0);
    const RECT shown = ShownDaemonWindow();
    ASSERT_GT(shown.right, 0) << "the second start did not show the window";
    ExitByTheWindowMenu(shown, daemon, out, folder);
}

}  // namespace

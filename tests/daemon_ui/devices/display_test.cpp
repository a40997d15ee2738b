// The daemon's main dialog on a real (private, virtual) X display, inside a
// private network namespace: Add with 127.0.0.1 probes the simulated device,
// its rows appear in the shown window, the screen shows exactly the composed
// window, and a PNG of it is kept next to the test's build folder; the
// keyboard comes back to the address field after Add, and a name too long
// for the device's endpoints is refused with its limit. With the
// X server's own mouse and keys: a dragged column keeps its width across
// refreshes and the tree grows with the window, an address typed over the
// preset one is the address typed, and the Network Setting Dialog sends the
// device nothing it cannot take.
#include <gtest/gtest.h>
#include <gtk/gtk.h>

#include <chrono>
#include <cstdlib>
#include <deque>
#include <filesystem>
#include <functional>
#include <iostream>
#include <optional>
#include <sstream>
#include <thread>
#include <utility>

#include "TaskManager/capture/ChannelDataBus.h"
#include "TaskManager/device/DeviceNameManager.h"
#include "tests/fixtures/test_contexts.h"
#include "common/endpoints.h"
#include "common/task_name.h"
#include "common/global_task_event.h"
#include "common/zmq_requestor.h"
#include "TaskManager/device/QmDaqDeviceManager.h"
#include "daemon_ui/daemon_dlg.h"
#include "daemon_ui/daemon_resources.h"
#include "daemon_ui/device_notifier.h"
#include "panel_fixture.h"
#include "platform/ui/gtk/gtk_backend.h"
#include "platform/ui/gtk/start.h"
#include "scanner/iio_scanner.h"
#include "scanner/last_seen_table.h"
#include "tests/common/private_network.h"
#include "tests/common/test_util.h"
#include "tests/displaysupport/display_support.h"
#include "tests/fixtures/daemon_parts.h"
#include "tests/fixtures/event_capture.h"
#include "scanned_devices.h"
#include "tools/simdev/simdev.h"

namespace paneltest {
namespace {

using namespace std::chrono_literals;

const std::string kId = "0123456789abcdef0123456789abcdef";

// The widest the Device column gets: the rest keep their headers whole.
size_t Count(const std::string& text, const std::string& what)
{
    size_t n = 0;
    for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + what.size()))
        ++n;
    return n;
}

// The dialog's services over a scanner and a device manager of the test.
class PartsServices : public DaemonServices {
public:
    std::shared_ptr<zmq::context_t> DeviceRequests() override { return qm_test::TestContexts().device_requests; }
    PartsServices(IioScanner& scanner, QmDaqDeviceManager& manager, DeviceNameManager& names)
        : scanner_(scanner), manager_(manager), names_(names)
    {
    }
    void UpdateOnlineDevices(SeenMap& added, SeenMap& kept, SeenMap& removed) override
    {
        manager_.UpdateOnlineDevices(added, kept, removed);
        ++ticks;
    }
    void UpdateTasks(TaskRows& added, TaskRows& changed, TaskRows& gone) override
    {
        manager_.UpdateTasks(added, changed, gone);
    }
    bool IsProbePending(const std::string& address) override { return scanner_.IsProbePending(address); }
    void ResetLastSeen() override { scanner_.ResetLastSeen(); }
    void AddRemoteDeviceAsync(const std::string& address, bool user) override
    {
        scanner_.AddRemoteDeviceAsync(address, user);
    }
    std::string GetDeviceName(const std::string& model, const std::string& id) override
    {
        std::string name;
        return names_.GetDeviceName(model, id, name) ? name : std::string();
    }
    bool GetDeviceModelAndId(const std::string& name, std::string& model, std::string& id) override
    {
        return names_.GetDeviceModelAndId(name, model, id);
    }
    bool RenameDevice(const std::string& oldName, const std::string& newName, bool force, std::string& reason) override
    {
        return names_.RenameDevice(oldName, newName, force, reason);
    }
    // A renamed device is closed at the next tick and opens under its new name.
    void SetDropOnceKey(const std::string& modelAndId) override { manager_.SetDropOnceKey(modelAndId); }
    bool StartDisplayReplier(RequestHandler) override { return true; }
    void StopDisplayReplier() override {}

    int ticks = 0;  // the dialog's refreshes so far

private:
    IioScanner& scanner_;
    QmDaqDeviceManager& manager_;
    DeviceNameManager& names_;
};

// Starts the window layer as the daemon does, on GTK with the test's fonts,
// and registers the daemon's resources; what went wrong, or nothing.
std::string StartDaemonWindows()
{
    setenv("FONTCONFIG_FILE", QM_UI_FONTS_CONF, 1);
    std::string line;
    const std::string backend = StartWindowLayer([&](const std::string& l) { line = l; }, "QmDaqAssistant");
    if (backend != "gtk") return "window layer \"" + backend + "\": " + line + "\n";
    daemon_ui::RegisterDaemonResources();
    return {};
}

// The simulated device qm100 on 127.0.0.1, the daemon's parts with the
// scanner and the device manager over them, and the daemon's main dialog
// over those once shown. The manager's settings that need the parts come
// from `manager`.
struct DialogOverDevice {
    using ManagerConfig = std::function<QmDaqDeviceManager::Config(qm_test::DaemonParts&)>;
    explicit DialogOverDevice(IioScannerConfig scanner = ProbingScanner(), const ManagerConfig& manager = {})
        : devices(parts, std::move(scanner), manager ? manager(parts) : QmDaqDeviceManager::Config{})
    {
    }
    ~DialogOverDevice() { End(); }
    // Starts the window layer and shows the dialog (with fatal_criticals, a
    // GTK critical from before the dialog is made on ends the test); what
    // went wrong, or nothing.
    std::string Show(bool fatal_criticals = false)
    {
        if (!listening) return "the simulated device did not start\n";
        if (std::string refused = StartDaemonWindows(); !refused.empty()) return refused;
        windows = true;
        if (fatal_criticals)
            g_log_set_always_fatal(static_cast<GLogLevelFlags>(G_LOG_FATAL_MASK | G_LOG_LEVEL_CRITICAL));
        notifier.emplace();
        dlg.emplace(services, *notifier);
        if (!dlg->Create()) return "the dialog was not made\n";
        h = dlg->Handle();
        ShowWindow(h, SW_SHOWNORMAL);
        return {};
    }
    // The dialog goes, then the window layer, then the manager's devices.
    void End()
    {
        dlg.reset();
        notifier.reset();
        if (std::exchange(windows, false)) Shutdown();
        devices.manager.Shutdown();
    }

    simdev::SimDevice device{simdev::MakeConfig(simdev::Profile::Default, "qm100", kId)};
    bool listening = device.Start("127.0.0.1", 30431) == 30431;
    qm_test::EventCapture events;  // stands in for the task server
    qm_test::DaemonParts parts;
    ScannedDevices devices;
    PartsServices services{devices.scanner, devices.manager, parts.names};
    std::optional<DeviceNotifier> notifier;
    std::optional<CQmDaqDaemonDlg> dlg;
    HWND h = nullptr;
    bool windows = false;
};

TEST(DevicePanelDisplay, TheShownWindowHasTheProbedDevicesRows)
{
    ASSERT_NE(std::getenv("DISPLAY"), nullptr) << "run through tests/platform/ui/with_display.sh";
    const std::string snapshot = std::string(QM_UI_SNAPSHOT_DIR) + "/DevicePanelDisplay.Rows.png";
    std::filesystem::create_directories(QM_UI_SNAPSHOT_DIR);
    std::filesystem::remove(snapshot);
    qmtest::RunInPrivateNetwork({}, [&] {
        std::string failures;
        DialogOverDevice world;
        if (const std::string wrong = world.Show(); !wrong.empty()) return failures + wrong;
        {
            const HWND h = world.h;
            const HWND tree = world.dlg->TreeList()->GetSafeHwnd();
            SendDlgItemMessage(h, daemon_ui::IDC_IPADDRESS, IPM_SETADDRESS, 0, MAKEIPADDRESS(127, 0, 0, 1));
            SendMessage(h, WM_COMMAND, MAKEWPARAM(daemon_ui::IDC_BUTTON_ADD, BN_CLICKED),
                        ToLParam(world.dlg->Item(daemon_ui::IDC_BUTTON_ADD)));

            // The dialog's own 2 s tick brings the rows.
            bool shown = PumpUntil(
                [&] {
                    const auto rows = Rows(tree);
                    return rows.size() == 3 && rows[2].starts_with("    dev1 [1]ip:127.0.0.1 [3]");
                },
                40000);
            NS_CHECK(shown);
            // Unfolded, as a user does with the row buttons.
            const HTREEITEM model = FindRootItem(tree, "qm100", false);
            SendMessage(tree, treelist::TVM_EXPAND, treelist::TVE_EXPAND, model);
            SendMessage(tree, treelist::TVM_EXPAND, treelist::TVE_EXPAND, FindChildItem(tree, model, kId, false));
            NS_CHECK(SendMessage(tree, treelist::TVM_GETVISIBLECOUNT) >= 3);
            // The model, the machine id and the name show whole.
            NS_CHECK(SendMessage(tree, treelist::TVM_GETCOLUMNWIDTH, 0) >=
                     std::min(daemon_ui::DeviceColumnWidthNeeded(tree), daemon_ui::DeviceColumnRoom(tree)));
            NS_CHECK(gtk::WaitDrawn(h, 15000));

            RECT r;
            GetWindowRect(h, &r);
            const std::vector<uint32_t> screen = gtk::GrabScreen(r);
            const headless::Image composed = headless::Snapshot(h);
            NS_CHECK(screen == composed.pixels);
            headless::Image img = composed;
            img.pixels = screen;
            NS_CHECK(img.WritePng(snapshot));
            // The name row's cells have ink: its text is drawn.
            RECT cell;
            const HTREEITEM name = FindChildItem(tree, FindChildItem(tree, model, kId, false), "dev1", false);
            std::memcpy(static_cast<void*>(&cell), &name, sizeof name);
            NS_CHECK(
                SendMessage(tree, treelist::TVM_GETITEMRECT, treelist::TVIR_TEXTONLY, reinterpret_cast<LPARAM>(&cell)));
            const headless::Image picture = headless::Snapshot(tree);
            int ink = 0;
            for (int y = cell.top; y < cell.bottom; ++y)
                for (int x = cell.left; x < cell.right; ++x)
                    ink += picture.Pixel(x, y) != picture.Pixel(cell.left, cell.top);
            NS_CHECK(ink > 0);
            if (!shown)
                for (const auto& row : Rows(tree))
                    failures += "row: " + row + "\n";
        }
        return failures;
    });
    if (std::filesystem::exists(snapshot)) {
        std::cout << "snapshot: " << snapshot << "\n";
        RecordProperty("snapshot", snapshot);
    }
}

// A running task on the device: Refresh, and Enter in the address field
// (which adds the address typed there), leave its device open, the task
// running and its data delivering.
TEST(DevicePanelDisplay, RefreshAndEnterInTheAddressFieldKeepARunningTask)
{
    ASSERT_NE(std::getenv("DISPLAY"), nullptr) << "run through tests/platform/ui/with_display.sh";
    qmtest::RunInPrivateNetwork({}, [&] {
        std::string failures;
        IioScannerConfig sc = ProbingScanner();
        // No heartbeat while the test runs: after Refresh only Add sees the
        // device again.
        sc.heartbeat_wait_ticks = 100000;
        DialogOverDevice world(sc);
        if (const std::string wrong = world.Show(); !wrong.empty()) return failures + wrong;
        {
            const HWND h = world.h;
            const HWND tree = world.dlg->TreeList()->GetSafeHwnd();
            const HWND field = world.dlg->Item(daemon_ui::IDC_IPADDRESS);
            SendMessage(field, IPM_SETADDRESS, 0, MAKEIPADDRESS(127, 0, 0, 1));
            SendMessage(h, WM_COMMAND, MAKEWPARAM(daemon_ui::IDC_BUTTON_ADD, BN_CLICKED),
                        ToLParam(world.dlg->Item(daemon_ui::IDC_BUTTON_ADD)));
            const std::string key = "qm100," + kId + ",ip,127.0.0.1";
            NS_CHECK(PumpUntil([&] { return world.devices.manager.Device(key) != nullptr; }, 40000));
            // The device object as opened (not kept: it closes on a rename).
            const QmDaqDevice* opened = world.devices.manager.Device(key).get();

            // A continuous task on AIN1, its data read as a collector does.
            const ZmqRequestor task(FormatEndpoint(DeviceTaskRequestInprocEndpoint, "dev1"), "test",
                                    qm_test::TestContexts().device_requests, 8000);
            NS_CHECK(task.DoRequestAndGetReplyMsg("SetTaskAdcAttribute,a,100,prog,AIN1").code == 0);
            NS_CHECK(task.DoRequestAndGetReplyMsg("StartAdcTask,a").code == 0);
            qm_capture::ChannelBlockReader sub(world.parts.bus,
                                               FormatEndpoint(ChannelDataInprocEndpoint, "dev1", "AIN1"), 1000);
            NS_CHECK(ZmqRequestor(FormatEndpoint(ChannelDataSyncInprocEndpoint, "dev1"), "sync",
                                  qm_test::TestContexts().channel_data, 8000)
                         .DoRequestAndGetReplyMsg("channel_data_sync_request")
                         .message == "channel_data_sync_response_ok");
            NS_CHECK(sub.next(std::chrono::milliseconds(10000)));
            // Data that comes after everything before it was read.
            const auto delivering = [&] {
                while (sub.next(std::chrono::milliseconds(0))) {
                }
                return sub.next(std::chrono::milliseconds(10000)) != nullptr;
            };
            // Ticks of the dialog until the device manager has met the
            // dropped entry (at least one tick after the press).
            const auto ticksAfter = [&](size_t heldBefore) {
                return PumpUntil(
                    [&] {
                        return Count(qmtest::AllLogText(), "has tasks: it stays open until it is seen again") >
                               heldBefore;
                    },
                    30000);
            };

            // Refresh, as its click or Enter outside the address field does.
            SetFocus(world.dlg->Item(daemon_ui::IDC_COMBO_USB_DRIVER));
            SendMessage(h, WM_COMMAND, MAKEWPARAM(daemon_ui::IDC_BUTTON_REFRESH, BN_CLICKED),
                        ToLParam(world.dlg->Item(daemon_ui::IDC_BUTTON_REFRESH)));
            NS_CHECK(ticksAfter(0));
            const int ticked = world.services.ticks;  // two more ticks
            NS_CHECK(
                PumpUntil([&] { return world.services.ticks >= ticked + 2; }, 4 * CQmDaqDaemonDlg::kRefreshMs + 30000));
            NS_CHECK(world.devices.manager.Device(key).get() == opened);
            NS_CHECK(delivering());
            const HTREEITEM name =
                FindChildItem(tree, FindChildItem(tree, FindRootItem(tree, "qm100", false), kId, false), "dev1", false);
            NS_CHECK(name && FindChildItem(tree, name, "a", false));

            // Enter in the address field: the dialog's default button, which
            // there adds the address (its probe sees the device again)
            // instead of refreshing.
            const auto seen = [&] {
                return world.devices.scanner.LastSeen().Value(key).value_or(kDroppedMark) != kDroppedMark;
            };
            NS_CHECK(!seen());
            SetFocus(field);
            SendMessage(h, WM_COMMAND, MAKEWPARAM(daemon_ui::IDC_BUTTON_REFRESH, BN_CLICKED),
                        ToLParam(world.dlg->Item(daemon_ui::IDC_BUTTON_REFRESH)));
            NS_CHECK(!IsWindowEnabled(world.dlg->Item(daemon_ui::IDC_BUTTON_ADD)));  // probing
            NS_CHECK(PumpUntil([&] { return IsWindowEnabled(world.dlg->Item(daemon_ui::IDC_BUTTON_ADD)); }, 30000));
            NS_CHECK(seen());
            NS_CHECK(world.devices.manager.Device(key).get() == opened);
            NS_CHECK(delivering());
            NS_CHECK(task.DoRequestAndGetReplyMsg("StopAdcTask,a").code == 0);
        }
        return failures;
    });
}

constexpr uint64_t kWaitMs = 15000;

bool RunTool(std::vector<std::string> argv)
{
    display_test::Child tool(std::move(argv));
    if (!display_test::WaitFor([&] { return tool.Done(); }, kWaitMs)) return false;
    return tool.ExitCode() == 0;
}

// One device seen on every tick; nothing is probed.
class OneDevice : public DaemonServices {
public:
    std::shared_ptr<zmq::context_t> DeviceRequests() override { return qm_test::TestContexts().device_requests; }
    explicit OneDevice(std::string key) : key_(std::move(key)) {}
    void UpdateOnlineDevices(SeenMap& added, SeenMap& kept, SeenMap&) override
    {
        const int64_t now =
            std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
                .count();
        (updates++ ? kept : added) = {{key_, now}};
    }
    void UpdateTasks(TaskRows&, TaskRows&, TaskRows&) override {}
    bool IsProbePending(const std::string&) override { return false; }
    void ResetLastSeen() override {}
    void AddRemoteDeviceAsync(const std::string& address, bool) override { probed.push_back(address); }
    std::string GetDeviceName(const std::string&, const std::string&) override { return "dev1"; }
    bool GetDeviceModelAndId(const std::string&, std::string&, std::string&) override { return false; }
    bool RenameDevice(const std::string&, const std::string&, bool, std::string&) override { return false; }
    bool StartDisplayReplier(RequestHandler) override { return true; }
    void StopDisplayReplier() override {}

    int updates = 0;
    std::vector<std::string> probed;

private:
    std::string key_;
};

class MainDialogOnDisplay : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_NE(std::getenv("DISPLAY"), nullptr) << "run through tests/platform/ui/with_display.sh";
        setenv("FONTCONFIG_FILE", QM_UI_FONTS_CONF, 1);
        ASSERT_EQ(StartWindowLayer([](const std::string&) {}, "QmDaqAssistant"), "gtk");
        daemon_ui::RegisterDaemonResources();
        dlg = std::make_unique<CQmDaqDaemonDlg>(services, notifier);
        ASSERT_TRUE(dlg->Create());
        h = dlg->Handle();
        tree = dlg->TreeList()->GetSafeHwnd();
        ShowWindow(h, SW_SHOWNORMAL);
        ASSERT_TRUE(gtk::WaitDrawn(h, kWaitMs));
    }
    void TearDown() override
    {
        dlg.reset();
        Shutdown();
    }
    std::vector<int> Widths()
    {
        std::vector<int> w;
        for (int c = 0; c < kColumnCount; ++c)
            w.push_back(static_cast<int>(SendMessage(tree, treelist::TVM_GETCOLUMNWIDTH, c)));
        return w;
    }
    RECT Client(HWND c)
    {
        RECT r;
        GetClientRect(c, &r);
        return r;
    }
    // The X server's mouse presses at `from` (screen) and lets go `by`
    // pixels to the left of it, in two moves.
    static bool DragLeft(POINT from, int by)
    {
        const std::string y = std::to_string(from.y);
        return RunTool({"xdotool",
                        "mousemove",
                        std::to_string(from.x),
                        y,
                        "sleep",
                        "0.2",
                        "mousedown",
                        "1",
                        "sleep",
                        "0.2",
                        "mousemove",
                        std::to_string(from.x - by / 2),
                        y,
                        "sleep",
                        "0.2",
                        "mousemove",
                        std::to_string(from.x - by),
                        y,
                        "sleep",
                        "0.2",
                        "mouseup",
                        "1"});
    }

    OneDevice services{"qm100," + kId + ",usb,3.7.5"};
    DeviceNotifier notifier;
    std::unique_ptr<CQmDaqDaemonDlg> dlg;
    HWND h, tree;
};

// The Device/Address divider dragged 100 px to the left keeps its place
// across two refreshes (the Device column was fitted to the machine id
// before); the window's border makes it larger and the tree grows with it.
TEST_F(MainDialogOnDisplay, ADraggedColumnKeepsItsWidthAndTheTreeGrowsWithTheWindow)
{
    ASSERT_TRUE(PumpUntil([&] { return Rows(tree).size() == 3; }, kWaitMs));
    const std::vector<int> fitted = Widths();
    ASSERT_GE(fitted[0], std::min(daemon_ui::DeviceColumnWidthNeeded(tree), daemon_ui::DeviceColumnRoom(tree)));
    ASSERT_TRUE(gtk::WaitDrawn(h, kWaitMs));

    const HWND header = HwndFrom(SendMessage(tree, treelist::TVM_GETHEADER));
    POINT from{fitted[0] - 1, Client(header).bottom / 2};
    ClientToScreen(header, &from);
    ASSERT_TRUE(DragLeft(from, 100));
    std::vector<int> dragged = fitted;
    dragged[0] -= 100;
    dragged[1] += 100;  // the column to its right takes the width: the header stays filled
    ASSERT_TRUE(PumpUntil([&] { return Widths() == dragged; }, kWaitMs)) << Widths()[0] << " " << fitted[0];

    // Two refreshes of the dialog's own timer.
    const int updates = services.updates;
    ASSERT_TRUE(PumpUntil([&] { return services.updates >= updates + 2; }, 4 * CQmDaqDaemonDlg::kRefreshMs + kWaitMs));
    EXPECT_EQ(Widths(), dragged);

    // Larger by 300 x 200 px from outside, as a window manager's border
    // does: the tree gets all of it, and its columns share the new width.
    const RECT treeBefore = Client(tree);
    RECT w;
    GetWindowRect(h, &w);
    ASSERT_TRUE(RunTool({"xdotool", "windowsize", std::to_string(gtk::NativeWindowId(h)),
                         std::to_string(w.right - w.left + 300), std::to_string(w.bottom - w.top + 200)}));
    ASSERT_TRUE(PumpUntil([&] { return Client(tree).right == treeBefore.right + 300; }, kWaitMs));
    EXPECT_EQ(Client(tree).bottom, treeBefore.bottom + 200);
    int sum = 0;
    for (int width : Widths())
        sum += width;
    EXPECT_EQ(sum, Client(tree).right);  // the columns fill the tree
    ASSERT_TRUE(gtk::WaitDrawn(h, kWaitMs));
    GetWindowRect(h, &w);
    EXPECT_EQ(gtk::GrabScreen(w), headless::Snapshot(h).pixels);
    std::filesystem::create_directories(QM_UI_SNAPSHOT_DIR);
    headless::Image img = headless::Snapshot(h);
    EXPECT_TRUE(img.WritePng(std::string(QM_UI_SNAPSHOT_DIR) + "/DevicePanelDisplay.Resized.png"));
}

// Maximized (as large as the work area), a divider dragged, restored: every
// column keeps at least its minimum and the columns fill the header, after
// each step, with GLib's criticals fatal.
TEST_F(MainDialogOnDisplay, MaximizeDragRestoreKeepsEveryColumnAndFillsTheHeader)
{
    const GLogLevelFlags fatal =
        g_log_set_always_fatal(static_cast<GLogLevelFlags>(G_LOG_FATAL_MASK | G_LOG_LEVEL_CRITICAL));
    ASSERT_TRUE(PumpUntil([&] { return Rows(tree).size() == 3; }, kWaitMs));
    const HWND header = HwndFrom(SendMessage(tree, treelist::TVM_GETHEADER));
    const auto filled = [&](const char* step) {
        SCOPED_TRACE(step);
        const std::vector<int> w = Widths();
        int sum = 0;
        for (int c = 0; c < kColumnCount; ++c) {
            // The minimum: the header's text whole.
            EXPECT_GE(w[static_cast<size_t>(c)], daemon_ui::HeaderTextWidth(tree, kColumnHeaders[c])) << "column " << c;
            sum += w[static_cast<size_t>(c)];
        }
        EXPECT_EQ(sum, Client(tree).right);
        EXPECT_EQ(Client(header).right, Client(tree).right);
    };
    filled("first");
    RECT normal;
    GetWindowRect(h, &normal);
    const RECT work = GetBackend().WorkArea();
    const int treeNormal = Client(tree).right;
    const std::string id = std::to_string(gtk::NativeWindowId(h));
    ASSERT_TRUE(RunTool({"xdotool", "windowmove", id, std::to_string(work.left), std::to_string(work.top)}));
    ASSERT_TRUE(RunTool(
        {"xdotool", "windowsize", id, std::to_string(work.right - work.left), std::to_string(work.bottom - work.top)}));
    ASSERT_TRUE(PumpUntil([&] { return Client(tree).right > treeNormal + 200; }, kWaitMs));
    ASSERT_TRUE(gtk::WaitDrawn(h, kWaitMs));
    filled("maximized");

    // The Address/Status divider dragged 300 px to the left, by the mouse:
    const std::vector<int> before = Widths();
    POINT from{before[0] + before[1] - 2, Client(header).bottom / 2};
    ClientToScreen(header, &from);
    ASSERT_TRUE(DragLeft(from, 300));
    // As far as its header stays whole.
    ASSERT_TRUE(PumpUntil([&] { return Widths()[1] <= before[1] - 100; }, kWaitMs)) << Widths()[1];
    filled("dragged");

    ASSERT_TRUE(RunTool({"xdotool", "windowsize", id, std::to_string(normal.right - normal.left),
                         std::to_string(normal.bottom - normal.top)}));
    ASSERT_TRUE(RunTool({"xdotool", "windowmove", id, std::to_string(normal.left), std::to_string(normal.top)}));
    ASSERT_TRUE(PumpUntil([&] { return Client(tree).right == treeNormal; }, kWaitMs));
    ASSERT_TRUE(gtk::WaitDrawn(h, kWaitMs));
    filled("restored");
    g_log_set_always_fatal(fatal);
}

// Clicked in its first part and typed over, the preset 192.168.1.199 becomes
// the address typed; Add, which Enter presses there, is the default button.
TEST_F(MainDialogOnDisplay, AnAddressTypedOverThePresetOneIsTheAddressTyped)
{
    ASSERT_TRUE(RunTool({"xdotool", "windowfocus", "--sync", std::to_string(gtk::NativeWindowId(h))}));
    ASSERT_TRUE(PumpUntil([&] { return gtk::HasDesktopFocus(h); }, kWaitMs));
    const HWND field = dlg->Item(daemon_ui::IDC_IPADDRESS);
    ASSERT_EQ(GetWindowText(field), "192.168.1.199");
    POINT first{Client(field).right / 8, Client(field).bottom / 2};
    ClientToScreen(field, &first);
    ASSERT_TRUE(RunTool({"xdotool", "mousemove", std::to_string(first.x), std::to_string(first.y), "click", "1"}));
    ASSERT_TRUE(PumpUntil([&] { return GetFocus() == field; }, kWaitMs));
    ASSERT_TRUE(RunTool({"xdotool", "type", "--delay", "40", "127.0.23.1"}));
    PumpUntil([&] { return GetWindowText(field) == "127.0.23.1"; }, kWaitMs);
    EXPECT_EQ(GetWindowText(field), "127.0.23.1");
    EXPECT_EQ(GetDefaultButtonId(h), daemon_ui::IDC_BUTTON_ADD);
    EXPECT_TRUE(services.probed.empty());  // typing alone probes nothing
}

// Steps run inside the Network Setting Dialog's modal loop.
std::deque<std::function<bool()>> g_steps;  // a step answering false runs again
void RunStep(HWND, UINT, UINT_PTR id, DWORD)
{
    static bool running = false;  // a step pumps the loop: no step inside another
    if (running) return;
    if (g_steps.empty()) {
        KillTimer(nullptr, id);
        return;
    }
    running = true;
    if (g_steps.front()()) g_steps.pop_front();
    running = false;
}

// A USB device (its connection the simulated device's network one): a
// double click in its Address cell opens the Network Setting Dialog, "abc"
// and Return are refused there with the reason, the dialog stays open, and
// the device received no write of its network setting.
TEST(DevicePanelDisplay, TheNetworkSettingDialogSendsNothingTheDeviceCannotTake)
{
    ASSERT_NE(std::getenv("DISPLAY"), nullptr) << "run through tests/platform/ui/with_display.sh";
    qmtest::RunInPrivateNetwork({}, [&] {
        std::string failures;
        const std::string usbKey = "qm100," + kId + ",usb,3.7.5", ipKey = "qm100," + kId + ",ip,127.0.0.1";
        DialogOverDevice world(ProbingScanner(), [&](qm_test::DaemonParts& parts) {
            QmDaqDeviceManager::Config mc;
            mc.table = [&] { return std::vector<std::pair<std::string, int64_t>>{{usbKey, 1}}; };
            mc.opener = [&](const std::string&, QmDaqDevice::ReopenRequest reopen) {
                auto opened = std::make_shared<QmDaqDevice>(ipKey, parts.devices(), std::move(reopen));
                opened->Open();
                return opened;
            };
            return mc;
        });
        const auto network = world.device.Attr("qm100_adc", "Network");
        NS_CHECK(network.has_value());
        world.parts.names.RegisterDevice("qm100", kId);  // dev1
        if (const std::string wrong = world.Show(); !wrong.empty()) return failures + wrong;
        bool stayedOpen = false;
        std::string refusal;
        std::vector<std::string> receivedWhileOpen;
        {
            const HWND h = world.h;
            const HWND tree = world.dlg->TreeList()->GetSafeHwnd();
            NS_CHECK(PumpUntil([&] { return Rows(tree).size() == 3; }, 40000));
            const HTREEITEM model = FindRootItem(tree, "qm100", false);
            const HTREEITEM id = FindChildItem(tree, model, kId, false);
            const HTREEITEM name = FindChildItem(tree, id, "dev1", false);
            NS_CHECK(name && CellText(tree, name, 1) == "usb:3.7.5");
            SendMessage(tree, treelist::TVM_EXPAND, treelist::TVE_EXPAND, model);
            SendMessage(tree, treelist::TVM_EXPAND, treelist::TVE_EXPAND, id);
            NS_CHECK(gtk::WaitDrawn(h, kWaitMs));
            RECT cell;
            std::memcpy(static_cast<void*>(&cell), &name, sizeof name);
            NS_CHECK(SendMessage(tree, treelist::TVM_GETITEMRECT,
                                 treelist::TVIR_TEXTONLY | treelist::TVIR_CELL | static_cast<WPARAM>(1) << 24,
                                 reinterpret_cast<LPARAM>(&cell)));
            POINT at{cell.left + 8, (cell.top + cell.bottom) / 2};
            ClientToScreen(tree, &at);

            // The dialog: "abc" typed over the selected old value, Return;
            // then Escape once it refused.
            HWND setting{};
            // Keys go to the dialog's own loop (its Enter and Esc): the
            // steps never wait for the typing.
            std::vector<std::unique_ptr<display_test::Child>> keys;
            uint64_t giveUpAt = 0;
            g_steps = {
                // Without pumping the loop: the double click is on its way.
                [&] {
                    setting = GetActiveWindow();
                    return GetWindowText(setting) == "Network Setting Dialog";
                },
                [&] {
                    // Focused by the X server, the dialog gets the keyboard.
                    if (gtk::WaitDrawn(setting, kWaitMs) &&
                        RunTool({"xdotool", "windowfocus", "--sync", std::to_string(gtk::NativeWindowId(setting))}) &&
                        PumpUntil([&] { return gtk::HasDesktopFocus(setting); }, kWaitMs))
                        keys.push_back(std::make_unique<display_test::Child>(std::vector<std::string>{
                            "sh", "-c", "xdotool type --delay 40 abc && xdotool key --delay 40 Return"}));
                    giveUpAt = GetTickCount64() + kWaitMs;
                    return true;
                },
                [&] {
                    refusal = GetDlgItemText(setting, daemon_ui::kNetworkProblemId);
                    if (refusal.empty() && GetTickCount64() < giveUpAt) return false;
                    stayedOpen = !keys.empty() && IsWindow(setting) && IsWindowVisible(setting);
                    receivedWhileOpen = world.device.CommandLog();
                    keys.push_back(
                        std::make_unique<display_test::Child>(std::vector<std::string>{"xdotool", "key", "Escape"}));
                    return true;
                },
            };
            SetTimer(nullptr, 0, 100, RunStep);
            NS_CHECK(RunTool({"xdotool", "mousemove", std::to_string(at.x), std::to_string(at.y), "sleep", "0.2",
                              "click", "--repeat", "2", "--delay", "60", "1"}));
            NS_CHECK(PumpUntil([&] { return g_steps.empty() && !IsWindow(setting); }, 30000));
        }
        world.End();
        NS_CHECK(stayedOpen);
        NS_CHECK(refusal.starts_with("\"abc\" is not an address and a mask joined by one comma."));
        // What the device received: its network setting read, never written.
        int reads = 0, writes = 0;
        for (const auto& command : world.device.CommandLog()) {
            if (command.find("Network") == std::string::npos) continue;
            reads += command.starts_with("READ");
            writes += command.starts_with("WRITE");
        }
        NS_CHECK(reads >= 1);
        NS_CHECK(writes == 0);
        NS_CHECK(world.device.Attr("qm100_adc", "Network") == network);
        if (!stayedOpen || writes)
            for (const auto& command : receivedWhileOpen)
                failures += "received: " + command + "\n";
        return failures;
    });
}

}  // namespace
}  // namespace paneltest

namespace paneltest {
namespace {

// The text of the shown message box titled `title`, read while it runs.
struct BoxText {
    std::string title, text;
    static gboolean Poll(gpointer p)
    {
        auto* b = static_cast<BoxText*>(p);
        GtkWindow* box = display_test::ShownWindow(b->title);
        if (box && GTK_IS_MESSAGE_DIALOG(box) && b->text.empty()) {
            gchar* t = nullptr;
            g_object_get(box, "text", &t, nullptr);
            if (t) b->text = t;
            g_free(t);
        }
        return G_SOURCE_CONTINUE;
    }
};

// As a user with the X server's mouse and keys: Add clicked for 127.0.0.1
// and, the probe over, the keyboard is back in the address field; the device's name
// edited to 58 characters (typed by the X server) is refused in a box
// naming the limit, the device stays listed and open under its name; a name
// of exactly the limit is taken, and the device opens under it with its
// endpoints bound.
TEST(DevicePanelDisplay, ALongNameIsRefusedWithItsLimitAndTheKeyboardComesBackAfterAdd)
{
    ASSERT_NE(std::getenv("DISPLAY"), nullptr) << "run through tests/platform/ui/with_display.sh";
    qmtest::RunInPrivateNetwork({}, [&] {
        std::string failures;
        DialogOverDevice world;
        // A GTK critical ends the test, as under G_DEBUG=fatal-criticals.
        if (const std::string wrong = world.Show(true); !wrong.empty()) return failures + wrong;
        {
            const HWND h = world.h;
            NS_CHECK(gtk::WaitDrawn(h, kWaitMs));
            const HWND tree = world.dlg->TreeList()->GetSafeHwnd();
            const HWND field = world.dlg->Item(daemon_ui::IDC_IPADDRESS);
            const HWND add = world.dlg->Item(daemon_ui::IDC_BUTTON_ADD);
            const std::string key = "qm100," + kId + ",ip,127.0.0.1";

            // Add clicked with the X server's mouse; Add and the field are
            // disabled while the probe runs, and the keyboard comes back to
            // the field.
            SendMessage(field, IPM_SETADDRESS, 0, MAKEIPADDRESS(127, 0, 0, 1));
            NS_CHECK(RunTool({"xdotool", "windowfocus", "--sync", std::to_string(gtk::NativeWindowId(h))}));
            NS_CHECK(PumpUntil([&] { return gtk::HasDesktopFocus(h); }, kWaitMs));
            RECT at{};
            GetWindowRect(add, &at);
            NS_CHECK(RunTool({"xdotool", "mousemove", std::to_string((at.left + at.right) / 2),
                              std::to_string((at.top + at.bottom) / 2), "click", "1"}));
            NS_CHECK(PumpUntil([&] { return !IsWindowEnabled(add) || world.devices.manager.Device(key); }, kWaitMs));
            NS_CHECK(PumpUntil([&] { return world.devices.manager.Device(key) && IsWindowEnabled(add); }, 40000));
            NS_CHECK(GetFocus() == field);
            NS_CHECK(RunTool({"xdotool", "type", "--delay", "40", "10"}));
            NS_CHECK(PumpUntil([&] { return GetWindowText(field) == "10.0.0.1"; }, kWaitMs));
            SendMessage(field, IPM_SETADDRESS, 0, MAKEIPADDRESS(127, 0, 0, 1));

            NS_CHECK(PumpUntil([&] { return FindRootItem(tree, "qm100", false) != 0; }, 40000));
            const HTREEITEM model = FindRootItem(tree, "qm100", false);
            SendMessage(tree, treelist::TVM_EXPAND, treelist::TVE_EXPAND, model);
            const HTREEITEM machine = FindChildItem(tree, model, kId, false);
            SendMessage(tree, treelist::TVM_EXPAND, treelist::TVE_EXPAND, machine);
            // The device object as opened (not kept: it closes on a rename).
            const QmDaqDevice* opened = world.devices.manager.Device(key).get();

            // The name's editor as a click on the selected name opens it;
            // the name typed and Return, as the user does.
            const auto edit = [&](HTREEITEM row, const std::string& typed) {
                SendMessage(tree, treelist::TVM_SELECTITEM, treelist::TVGN_CARET, row);
                const HWND editor = HwndFrom(SendMessage(tree, treelist::TVM_EDITLABELW, treelist::TVEL_REQUEST, row));
                if (!editor || !PumpUntil([&] { return GetFocus() == editor; }, kWaitMs)) {
                    failures += "no editor with the keyboard\n";
                    return false;
                }
                if (!RunTool({"xdotool", "type", "--delay", "10", typed}) ||
                    !PumpUntil([&] { return GetWindowText(editor) == typed; }, kWaitMs)) {
                    failures += "the editor holds \"" + GetWindowText(editor) + "\"\n";
                    return false;
                }
                return RunTool({"xdotool", "key", "Return"});
            };
            const std::string tooLong = "Vibration-rig-left-bearing-accelerometer-bench-3-long-name";
            NS_CHECK(tooLong.size() == 58);
            BoxText box{"Rename Device", ""};
            const guint poll = g_timeout_add(20, &BoxText::Poll, &box);
            {
                display_test::Closer closer("Rename Device", "Return", kWaitMs);
                NS_CHECK(edit(FindChildItem(tree, machine, "dev1", false), tooLong));
                NS_CHECK(
                    PumpUntil([&] { return closer.Closed() && !display_test::ShownWindow("Rename Device"); }, kWaitMs));
                NS_CHECK(PumpUntil([&] { return closer.KeyDone(); }, kWaitMs));
            }
            g_source_remove(poll);
            const std::string said = "Device name cannot be longer than " + std::to_string(MaxDeviceNameLength()) +
                                     " characters (bytes in UTF-8): it is part of the daemon's socket paths.";
            NS_CHECK(box.text == said);
            if (box.text != said) failures += "box: \"" + box.text + "\"\n";
            // Still listed and open under its name, two ticks on; the
            // keyboard back in the tree.
            const int ticked = world.services.ticks;
            NS_CHECK(
                PumpUntil([&] { return world.services.ticks >= ticked + 2; }, 4 * CQmDaqDaemonDlg::kRefreshMs + 30000));
            NS_CHECK(FindChildItem(tree, machine, "dev1", false) != 0);
            NS_CHECK(world.devices.manager.Device(key).get() == opened);
            NS_CHECK(PumpUntil([&] { return GetFocus() == tree; }, kWaitMs));

            // The longest name taken: the device opens under it and its
            // endpoints are bound; a task's data endpoint has room too.
            const std::string longest = "L" + std::string(MaxDeviceNameLength() - 1, 'x');
            NS_CHECK(edit(FindChildItem(tree, machine, "dev1", false), longest));
            NS_CHECK(PumpUntil(
                [&] {
                    const auto d = world.devices.manager.Device(key);
                    // Rows made anew: the device's rows went when it closed.
                    const HTREEITEM id = FindChildItem(tree, FindRootItem(tree, "qm100", false), kId, false);
                    return d && d->Name() == longest && id && FindChildItem(tree, id, longest, false) != 0;
                },
                40000));
            if (!world.devices.manager.Device(key) || world.devices.manager.Device(key)->Name() != longest) {
                std::string stored;
                world.parts.names.GetDeviceName("qm100", kId, stored);
                failures +=
                    "stored name \"" + stored + "\", open as \"" +
                    (world.devices.manager.Device(key) ? world.devices.manager.Device(key)->Name() : std::string("-")) +
                    "\"\n";
                for (const auto& row : Rows(tree))
                    failures += "row: " + row + "\n";
                std::istringstream log(qmtest::AllLogText());
                for (std::string l; std::getline(log, l);)
                    if (l.find("rror") != std::string::npos) failures += "log: " + l + "\n";
            }
            const auto config = MakeCheckedEndpoint(QmDaqDeviceConfigEndpoint, longest);
            NS_CHECK(config.has_value());
            if (config) {
                const invoke_result channels =
                    ZmqRequestor(*config, "test", qm_test::TestContexts().device_requests, 8000)
                        .DoRequestAndGetReplyMsg("QmDaqGetDeviceAttribute,Channels");
                NS_CHECK(channels.code >= 0 && channels.message.find("AIN0") != std::string::npos);
            }
            NS_CHECK(MakeCheckedEndpoint(QmDaqTaskAdcEndpoint, std::string(kMaxTaskNameLength, 't'), longest, "AIN0"));
        }
        return failures;
    });
}

}  // namespace
}  // namespace paneltest

// The daemon's main dialog on a real (private, virtual) X display, inside a
// private network namespace: Add with 127.0.0.1 probes the simulated device,
// its rows appear in the shown window, the screen shows exactly the composed
// window, and a PNG of it is kept next to the test's build folder.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <iostream>
#include <thread>

#include "TaskManager/capture/ChannelDataBus.h"
#include "TaskManager/device/DeviceNameManager.h"
#include "common/contexts.h"
#include "common/endpoints.h"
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
#include "tests/fixtures/event_capture.h"
#include "tools/simdev/simdev.h"

namespace paneltest {
namespace {

using namespace std::chrono_literals;

const std::string kId = "0123456789abcdef0123456789abcdef";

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
    PartsServices(IioScanner& scanner, QmDaqDeviceManager& manager, DeviceNameManager& names)
        : scanner_(scanner), manager_(manager), names_(names)
    {
    }
    void UpdateOnlineDevices(SeenMap& added, SeenMap& kept, SeenMap& removed) override
    {
        manager_.UpdateOnlineDevices(added, kept, removed);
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
    bool StartDisplayReplier(RequestHandler) override { return true; }
    void StopDisplayReplier() override {}

private:
    IioScanner& scanner_;
    QmDaqDeviceManager& manager_;
    DeviceNameManager& names_;
};

TEST(DevicePanelDisplay, TheShownWindowHasTheProbedDevicesRows)
{
    ASSERT_NE(std::getenv("DISPLAY"), nullptr) << "run through tests/platform/ui/with_display.sh";
    const std::string snapshot = std::string(QM_UI_SNAPSHOT_DIR) + "/DevicePanelDisplay.Rows.png";
    std::filesystem::create_directories(QM_UI_SNAPSHOT_DIR);
    std::filesystem::remove(snapshot);
    qmtest::RunInPrivateNetwork({}, [&] {
        std::string failures;
        simdev::SimDevice device(simdev::MakeConfig(simdev::Profile::Default, "qm100", kId));
        NS_CHECK(device.Start("127.0.0.1", 30431) == 30431);
        qm_test::EventCapture events;  // stands in for the task server
        IioScannerConfig sc;
        sc.probe_timeout = 1.0;
        sc.scan_wait_ticks = 2;
        sc.heartbeat_wait_ticks = 5;
        sc.browse_network = false;
        sc.replier_endpoint = "";
        sc.usb_scan = [] { return std::vector<UsbScanEntry>{}; };
        GlobalTaskEventReporter reporter;
        DeviceNameManager names(PrivateDir() + "/", "device_name.ini");
        IioScanner scanner(sc);
        QmDaqDeviceManager::Config mc;
        mc.names = &names;
        mc.events = &reporter;
        mc.table = [&scanner] { return scanner.LastSeen().Entries(); };
        QmDaqDeviceManager manager(mc);
        PartsServices services(scanner, manager, names);

        setenv("FONTCONFIG_FILE", QM_UI_FONTS_CONF, 1);
        std::string line;
        const std::string backend = StartWindowLayer([&](const std::string& l) { line = l; }, "QmDaqAssistant");
        NS_CHECK(backend == "gtk");
        if (backend != "gtk") return failures + line + "\n";
        daemon_ui::RegisterDaemonResources();
        {
            DeviceNotifier notifier;
            CQmDaqDaemonDlg dlg(services, notifier);
            NS_CHECK(dlg.Create());
            const HWND h = dlg.Handle();
            ShowWindow(h, SW_SHOWNORMAL);
            const HWND tree = dlg.TreeList()->GetSafeHwnd();
            SendDlgItemMessage(h, daemon_ui::IDC_IPADDRESS, IPM_SETADDRESS, 0, MAKEIPADDRESS(127, 0, 0, 1));
            SendMessage(h, WM_COMMAND, MAKEWPARAM(daemon_ui::IDC_BUTTON_ADD, BN_CLICKED),
                        ToLParam(dlg.Item(daemon_ui::IDC_BUTTON_ADD)));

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
            NS_CHECK(SendMessage(tree, treelist::TVM_GETCOLUMNWIDTH, 0) >= daemon_ui::DeviceColumnWidthNeeded(tree));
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
        Shutdown();
        manager.Shutdown();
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
        simdev::SimDevice device(simdev::MakeConfig(simdev::Profile::Default, "qm100", kId));
        NS_CHECK(device.Start("127.0.0.1", 30431) == 30431);
        qm_test::EventCapture events;  // stands in for the task server
        IioScannerConfig sc;
        sc.probe_timeout = 1.0;
        sc.scan_wait_ticks = 2;
        // No heartbeat while the test runs: after Refresh only Add sees the
        // device again.
        sc.heartbeat_wait_ticks = 100000;
        sc.browse_network = false;
        sc.replier_endpoint = "";
        sc.usb_scan = [] { return std::vector<UsbScanEntry>{}; };
        GlobalTaskEventReporter reporter;
        DeviceNameManager names(PrivateDir() + "/", "device_name.ini");
        IioScanner scanner(sc);
        QmDaqDeviceManager::Config mc;
        mc.names = &names;
        mc.events = &reporter;
        mc.table = [&scanner] { return scanner.LastSeen().Entries(); };
        QmDaqDeviceManager manager(mc);
        PartsServices services(scanner, manager, names);

        setenv("FONTCONFIG_FILE", QM_UI_FONTS_CONF, 1);
        std::string line;
        const std::string backend = StartWindowLayer([&](const std::string& l) { line = l; }, "QmDaqAssistant");
        NS_CHECK(backend == "gtk");
        if (backend != "gtk") return failures + line + "\n";
        daemon_ui::RegisterDaemonResources();
        {
            DeviceNotifier notifier;
            CQmDaqDaemonDlg dlg(services, notifier);
            NS_CHECK(dlg.Create());
            const HWND h = dlg.Handle();
            ShowWindow(h, SW_SHOWNORMAL);
            const HWND tree = dlg.TreeList()->GetSafeHwnd();
            const HWND field = dlg.Item(daemon_ui::IDC_IPADDRESS);
            SendMessage(field, IPM_SETADDRESS, 0, MAKEIPADDRESS(127, 0, 0, 1));
            SendMessage(h, WM_COMMAND, MAKEWPARAM(daemon_ui::IDC_BUTTON_ADD, BN_CLICKED),
                        ToLParam(dlg.Item(daemon_ui::IDC_BUTTON_ADD)));
            const std::string key = "qm100," + kId + ",ip,127.0.0.1";
            NS_CHECK(PumpUntil([&] { return manager.Device(key) != nullptr; }, 40000));
            const auto opened = manager.Device(key);

            // A continuous task on AIN1, its data read as a collector does.
            const ZmqRequestor task(FormatEndpoint(DeviceTaskRequestInprocEndpoint, "dev1"), "test",
                                    DeviceRequestContext, 8000);
            NS_CHECK(task.DoRequestAndGetReplyMsg("SetTaskAdcAttribute,a,100,prog,AIN1").code == 0);
            NS_CHECK(task.DoRequestAndGetReplyMsg("StartAdcTask,a").code == 0);
            qm_capture::ChannelBlockReader sub(qm_capture::ChannelBus(),
                                               FormatEndpoint(ChannelDataInprocEndpoint, "dev1", "AIN1"), 1000);
            NS_CHECK(
                ZmqRequestor(FormatEndpoint(ChannelDataSyncInprocEndpoint, "dev1"), "sync", ChannelDataContext, 8000)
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
            SetFocus(dlg.Item(daemon_ui::IDC_COMBO_USB_DRIVER));
            SendMessage(h, WM_COMMAND, MAKEWPARAM(daemon_ui::IDC_BUTTON_REFRESH, BN_CLICKED),
                        ToLParam(dlg.Item(daemon_ui::IDC_BUTTON_REFRESH)));
            NS_CHECK(ticksAfter(0));
            PumpUntil([] { return false; }, 2 * CQmDaqDaemonDlg::kRefreshMs);  // two more ticks
            NS_CHECK(manager.Device(key) == opened);
            NS_CHECK(delivering());
            const HTREEITEM name =
                FindChildItem(tree, FindChildItem(tree, FindRootItem(tree, "qm100", false), kId, false), "dev1", false);
            NS_CHECK(name && FindChildItem(tree, name, "a", false));

            // Enter in the address field: the dialog's default button, which
            // there adds the address (its probe sees the device again)
            // instead of refreshing.
            const auto seen = [&] { return scanner.LastSeen().Value(key).value_or(kDroppedMark) != kDroppedMark; };
            NS_CHECK(!seen());
            SetFocus(field);
            SendMessage(h, WM_COMMAND, MAKEWPARAM(daemon_ui::IDC_BUTTON_REFRESH, BN_CLICKED),
                        ToLParam(dlg.Item(daemon_ui::IDC_BUTTON_REFRESH)));
            NS_CHECK(!IsWindowEnabled(dlg.Item(daemon_ui::IDC_BUTTON_ADD)));  // probing
            NS_CHECK(PumpUntil([&] { return IsWindowEnabled(dlg.Item(daemon_ui::IDC_BUTTON_ADD)); }, 30000));
            NS_CHECK(seen());
            NS_CHECK(manager.Device(key) == opened);
            NS_CHECK(delivering());
            NS_CHECK(task.DoRequestAndGetReplyMsg("StopAdcTask,a").code == 0);
        }
        Shutdown();
        manager.Shutdown();
        return failures;
    });
}

}  // namespace
}  // namespace paneltest

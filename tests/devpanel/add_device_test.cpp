// Add with the address 127.0.0.1, end to end inside a private network
// namespace: the real scanner probes the simulated device, the real device
// manager opens it, and its rows appear on the next ticks; the Add button
// comes back once the probe ended. Nothing is sent outside loopback.
#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "TaskManager/device/DeviceNameManager.h"
#include "TaskManager/device/QmDaqDeviceManager.h"
#include "panel_fixture.h"
#include "scanner/iio_scanner.h"
#include "tests/common/private_network.h"
#include "tests/fixtures/event_capture.h"
#include "tools/simdev/simdev.h"

namespace paneltest {
namespace {

using namespace std::chrono_literals;

const std::string kId = "0123456789abcdef0123456789abcdef";

TEST(AddDevice, TheProbedDeviceGetsItsRows)
{
    qmtest::RunInPrivateNetwork({}, [] {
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
        IioScanner scanner(sc);
        QmDaqDeviceManager::Config mc;
        mc.table = [&scanner] { return scanner.LastSeen().Snapshot(); };
        QmDaqDeviceManager manager(mc);
        std::vector<std::string> toasts;
        DaemonDialogServices services(
            scanner, manager, DeviceNameManager::GetInstance(),
            [&](const std::string& model, const std::string& id, const std::string& kind, const std::string& address,
                bool online) {
                toasts.push_back(model + "," + id + "," + kind + "," + address + (online ? " on" : " off"));
            });
        {
            headless::Install();
            TestDialog dialog(services);
            NS_CHECK(dialog.Create());
            HWND dlg = dialog.Handle();
            HWND tree = dialog.panel->Tree();
            SendDlgItemMessage(dlg, kAddressId, IPM_SETADDRESS, 0, MAKEIPADDRESS(127, 0, 0, 1));
            SendMessage(dlg, WM_COMMAND, MAKEWPARAM(kAddId, BN_CLICKED), ToLParam(dialog.Item(kAddId)));
            NS_CHECK(!IsWindowEnabled(dialog.Item(kAddId)));

            const std::string row = "    dev1 [1]ip:127.0.0.1 [3]";
            bool shown = false;
            const auto deadline = std::chrono::steady_clock::now() + 40s;
            while (std::chrono::steady_clock::now() < deadline) {
                PostMessage(dlg, WM_TIMER, kRefreshTimerId);
                PumpPending();
                const auto rows = Rows(tree);
                shown = rows.size() == 3 && rows[0] == "qm100" && rows[1] == "  " + kId && rows[2].starts_with(row);
                if (shown && IsWindowEnabled(dialog.Item(kAddId))) break;
                std::this_thread::sleep_for(200ms);
            }
            NS_CHECK(shown);
            NS_CHECK(IsWindowEnabled(dialog.Item(kAddId)));
            NS_CHECK(IsWindowEnabled(dialog.Item(kAddressId)));
            NS_CHECK(device.stats().getid >= 1);
            NS_CHECK(toasts == std::vector<std::string>{"qm100," + kId + ",ip,127.0.0.1 on"});
            if (!shown)
                for (const auto& r : Rows(tree))
                    failures += "row: " + r + "\n";
        }
        Shutdown();
        manager.Shutdown();
        return failures;
    });
}

}  // namespace
}  // namespace paneltest

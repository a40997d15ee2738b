// Add with the address 127.0.0.1, end to end inside a private network
// namespace: the real scanner probes the simulated device, the real device
// manager opens it, and its rows appear on the next ticks; the Add button
// comes back once the probe ended. Nothing is sent outside loopback.
#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <thread>

#include "TaskManager/capture/ChannelDataBus.h"
#include "TaskManager/device/DeviceNameManager.h"
#include "TaskManager/device/QmDaqDeviceManager.h"
#include "panel_fixture.h"
#include "scanned_devices.h"
#include "scanner/iio_scanner.h"
#include "tests/fixtures/test_contexts.h"
#include "common/endpoints.h"
#include "common/global_task_event.h"
#include "common/zmq_requestor.h"
#include "tests/common/private_network.h"
#include "tests/fixtures/event_capture.h"
#include "tools/simdev/simdev.h"

namespace paneltest {
namespace {

using namespace std::chrono_literals;

// Two distinct 32-character device ids; both use model qm100, so they share one model row in the
// tree.
const std::string kId1 = "0123456789abcdef0123456789abcdef";
const std::string kId2 = "fedcba9876543210fedcba9876543210";

// The panel's services over a real scanner, device manager and name table;
// notifications go to notify.
class RealServices : public DialogServices {
public:
    std::shared_ptr<zmq::context_t> DeviceRequests() override { return qm_test::TestContexts().device_requests; }
    using Notify = std::function<void(const std::string& model, const std::string& id, const std::string& kind,
                                      const std::string& address, bool online)>;

    RealServices(IioScanner& scanner, QmDaqDeviceManager& devices, DeviceNameManager& names, Notify notify)
        : scanner_(scanner), devices_(devices), names_(names), notify_(std::move(notify))
    {
    }

    void ResetLastSeen() override { scanner_.ResetLastSeen(); }
    void AddRemoteDeviceAsync(const std::string& address, bool user) override
    {
        scanner_.AddRemoteDeviceAsync(address, user);
    }
    bool IsProbePending(const std::string& address) override { return scanner_.IsProbePending(address); }
    std::optional<std::string> LastProbeResult(const std::string& address) override
    {
        // Reports the scanner's result for a user-started probe at that address; nothing is
        // returned while none is known.
        return scanner_.LastUserProbeResult(address);
    }
    void UpdateOnlineDevices(SeenMap& added, SeenMap& kept, SeenMap& removed) override
    {
        devices_.UpdateOnlineDevices(added, kept, removed);
    }
    void UpdateTasks(TaskRows& added, TaskRows& changed, TaskRows& gone) override
    {
        devices_.UpdateTasks(added, changed, gone);
    }
    // Looks the name up in the manager's name-to-URI table; an unknown name gives nullopt.
    std::optional<std::string> OnlineUri(const std::string& name) override
    {
        const auto table = devices_.NameToUri();
        auto it = table.find(name);
        if (it == table.end()) return std::nullopt;
        return it->second;
    }
    void SetDropOnceKey(const std::string& modelAndId) override { devices_.SetDropOnceKey(modelAndId); }
    bool GetDeviceName(const std::string& model, const std::string& id, std::string& name) override
    {
        return names_.GetDeviceName(model, id, name);
    }
    bool GetDeviceModelAndId(const std::string& name, std::string& model, std::string& id) override
    {
        return names_.GetDeviceModelAndId(name, model, id);
    }
    bool RenameDevice(const std::string& oldName, const std::string& newName, bool force, std::string& reason) override
    {
        return names_.RenameDevice(oldName, newName, force, reason);
    }
    void ShowDeviceNotificationTip(const std::string& model, const std::string& id, const std::string& kind,
                                   const std::string& address, bool online) override
    {
        notify_(model, id, kind, address, online);
    }
    // Each change in a batch is reported as one call, with appeared passed as the online flag.
    void ShowDeviceChangesTip(const std::vector<DeviceChange>& changes) override
    {
        for (const auto& c : changes)
            notify_(c.model, c.id, c.kind, c.address, c.appeared);
    }

private:
    IioScanner& scanner_;
    QmDaqDeviceManager& devices_;
    DeviceNameManager& names_;
    Notify notify_;
};

// Ticks the dialog until pred holds (the scanner works in real time).
template <class Pred>
bool TickUntil(HWND dlg, Pred pred, std::chrono::seconds timeout = 40s)
{
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
        PostMessage(dlg, WM_TIMER, kRefreshTimerId);
        PumpPending();
        if (pred()) return true;
        if (std::chrono::steady_clock::now() >= deadline) return false;
        std::this_thread::sleep_for(200ms);
    }
}

// Rows, one per line, for appending the tree to the failure text.
std::string Joined(const std::vector<std::string>& rows)
{
    std::string text;
    for (const auto& r : rows)
        text += r + "\n";
    return text;
}

TEST(AddDevice, TwoProbedDevicesTheirRowsATaskAndARemoval)
{
    qmtest::RunInPrivateNetwork({}, [] {
        std::string failures;
        // Two simulated qm100 devices with different ids, each bound to port 30431 on its own
        // loopback address; Start must report that port back.
        simdev::SimDevice one(simdev::MakeConfig(simdev::Profile::Default, "qm100", kId1));
        simdev::SimDevice two(simdev::MakeConfig(simdev::Profile::Default, "qm100", kId2));
        NS_CHECK(one.Start("127.0.0.1", 30431) == 30431);
        NS_CHECK(two.Start("127.0.0.2", 30431) == 30431);
        qm_test::EventCapture events;  // stands in for the task server

        IioScannerConfig sc = ProbingScanner();
        // This drop age applies to the removal step at the end, which has TickUntil's 40 s to see
        // dev2's rows go.
        sc.ip_drop_age = 3.0;
        qm_test::DaemonParts parts;
        ScannedDevices devices(parts, sc);
        QmDaqDeviceManager& manager = devices.manager;
        // Each tip is recorded as "model,id,kind,address" plus " on" or " off", in the order the
        // panel sent it.
        std::vector<std::string> toasts;
        RealServices services(
            devices.scanner, manager, parts.names,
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
            HWND add = dialog.Item(kAddId);
            // Sets the address control to 127.0.0.last and sends the Add button's click as the
            // dialog would get it.
            auto press_add = [&](int last) {
                SendDlgItemMessage(dlg, kAddressId, IPM_SETADDRESS, 0, MAKEIPADDRESS(127, 0, 0, last));
                SendMessage(dlg, WM_COMMAND, MAKEWPARAM(kAddId, BN_CLICKED), ToLParam(add));
            };
            // True only when the tree has exactly as many rows as prefixes and each row starts
            // with its prefix; indentation grows by two spaces per level: model, id, name, task.
            auto rows_are = [&](const std::vector<std::string>& prefixes) {
                const auto rows = Rows(tree);
                if (rows.size() != prefixes.size()) return false;
                for (size_t i = 0; i < rows.size(); ++i)
                    if (!rows[i].starts_with(prefixes[i])) return false;
                return true;
            };

            press_add(1);
            // Add is disabled as soon as a probe starts; the tick loops below also wait for it to
            // come back.
            NS_CHECK(!IsWindowEnabled(add));
            const std::vector<std::string> first = {"qm100", "  " + kId1, "    dev1 [1]ip:127.0.0.1 [3]"};
            NS_CHECK(TickUntil(dlg, [&] { return rows_are(first) && IsWindowEnabled(add); }));
            NS_CHECK(IsWindowEnabled(dialog.Item(kAddressId)));

            // A second device of the model: its id and name rows only.
            press_add(2);
            const std::vector<std::string> both = {"qm100", "  " + kId1, "    dev1 [1]ip:127.0.0.1 [3]", "  " + kId2,
                                                   "    dev2 [1]ip:127.0.0.2 [3]"};
            NS_CHECK(TickUntil(dlg, [&] { return rows_are(both) && IsWindowEnabled(add); }));

            // A running task of dev1 gets its green row.
            auto task = [](const std::string& request) {
                return ZmqRequestor(FormatEndpoint(DeviceTaskRequestInprocEndpoint, "dev1"), "test",
                                    qm_test::TestContexts().device_requests, 8000)
                    .DoRequestAndGetReplyMsg(request)
                    .code;
            };
            // Task scan is set up with 4242, reader and AIN1 and then started; 4242 and reader
            // show up in columns 4 and 5 of its row.
            NS_CHECK(task("SetTaskAdcAttribute,scan,4242,reader,AIN1") == 0);
            NS_CHECK(task("StartAdcTask,scan") == 0);
            const std::vector<std::string> running = {"qm100",
                                                      "  " + kId1,
                                                      "    dev1 [1]ip:127.0.0.1 [3]",
                                                      "      scan [2]Running [4]4242 [5]reader",
                                                      "  " + kId2,
                                                      "    dev2 [1]ip:127.0.0.2 [3]"};
            NS_CHECK(TickUntil(dlg, [&] { return rows_are(running); }));
            // Walks down from the qm100 model row through kId1 and dev1 to the scan row.
            const HTREEITEM scan =
                FindChildItem(tree,
                              FindChildItem(tree, FindChildItem(tree, FindRootItem(tree, "qm100", false), kId1, false),
                                            "dev1", false),
                              "scan", false);
            // Column 5 of the running task's row is drawn in the running colour.
            NS_CHECK(SendMessage(tree, treelist::TVM_GETCELLTEXTCOLOR, static_cast<WPARAM>(scan), 5) == kRunningColour);

            // The second device goes away: its two rows go, the model row stays.
            two.Stop();
            const std::vector<std::string> after = {"qm100", "  " + kId1, "    dev1 [1]ip:127.0.0.1 [3]",
                                                    "      scan [2]Running [4]4242 [5]reader"};
            NS_CHECK(TickUntil(dlg, [&] { return rows_are(after); }));
            // On any failure, the tree's final rows are appended to the returned text.
            if (!failures.empty()) failures += Joined(Rows(tree));
        }
        // Exactly three tips, in order: each device coming online, then the second one going
        // offline.
        NS_CHECK(toasts ==
                 (std::vector<std::string>{"qm100," + kId1 + ",ip,127.0.0.1 on", "qm100," + kId2 + ",ip,127.0.0.2 on",
                                           "qm100," + kId2 + ",ip,127.0.0.2 off"}));
        // Each simulated device answered at least one getid request, so both were really probed.
        NS_CHECK(one.stats().getid >= 1 && two.stats().getid >= 1);
        Shutdown();
        manager.Shutdown();
        // An empty string means every check inside the private network passed.
        return failures;
    });
}

}  // namespace
}  // namespace paneltest

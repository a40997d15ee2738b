// The device panel inside the daemon's main dialog: the tick's rows in the
// dialog's tree list, its columns and user pointer, a rename through the
// dialog's notifications with the name table and the device manager's
// drop-once key, and the USB driver group's maps being the dialog's.
#include <gtest/gtest.h>

#include <deque>

#include "TaskManager/device/DeviceNameManager.h"
#include "daemon_ui/daemon_dlg.h"
#include "daemon_ui/daemon_resources.h"
#include "daemon_ui/device_notifier.h"
#include "panel_fixture.h"

namespace paneltest {
namespace {

using namespace treelist;

const std::string kIdA = "0123456789abcdef0123456789abcdef";
const std::string kIdB = "fedcba9876543210fedcba9876543210";
const std::string kKeyA = "qm100," + kIdA + ",usb,3.7.5";
const std::string kKeyB = "qm100," + kIdB + ",ip,127.0.0.5";

class ScriptedDaemon : public DaemonServices {
public:
    struct Tick {
        SeenMap added, kept, removed;
        TaskRows tasks;
    };
    void UpdateOnlineDevices(SeenMap& added, SeenMap& kept, SeenMap& removed) override
    {
        ++updates;
        if (script.empty()) return;
        added = script.front().added;
        kept = script.front().kept;
        removed = script.front().removed;
        tasks = script.front().tasks;
        script.pop_front();
    }
    void UpdateTasks(TaskRows& added, TaskRows&, TaskRows&) override { added = std::exchange(tasks, {}); }
    bool IsProbePending(const std::string&) override { return false; }
    void ResetLastSeen() override {}
    void AddRemoteDeviceAsync(const std::string&, bool) override {}
    std::string GetDeviceName(const std::string& model, const std::string& id) override
    {
        std::string name;
        return names.GetDeviceName(model, id, name) ? name : std::string();
    }
    bool GetDeviceModelAndId(const std::string& name, std::string& model, std::string& id) override
    {
        return names.GetDeviceModelAndId(name, model, id);
    }
    bool RenameDevice(const std::string& oldName, const std::string& newName, bool force, std::string& reason) override
    {
        return names.RenameDevice(oldName, newName, force, reason);
    }
    std::optional<std::string> OnlineUri(const std::string& name) override
    {
        auto it = online.find(name);
        if (it == online.end()) return std::nullopt;
        return it->second;
    }
    void SetDropOnceKey(const std::string& key) override { dropOnceKey = key; }
    bool StartDisplayReplier(RequestHandler) override { return true; }
    void StopDisplayReplier() override {}

    DeviceNameManager names{PrivateDir() + "/", "device_name.ini"};
    std::deque<Tick> script;
    TaskRows tasks;
    std::map<std::string, std::string> online;
    std::string dropOnceKey;
    int updates = 0;
};

class MainDialogTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        backend = &headless::Install();
        daemon_ui::RegisterDaemonResources();
        services.names.RegisterDevice("qm100", kIdA);  // dev1
        services.names.RegisterDevice("qm100", kIdB);  // dev2
        dlg = std::make_unique<CQmDaqDaemonDlg>(services, notifier);
        ASSERT_TRUE(dlg->Create());
        tree = dlg->TreeList()->GetSafeHwnd();
    }
    void TearDown() override
    {
        dlg.reset();
        Shutdown();
    }
    void Tick()
    {
        PostMessage(dlg->Handle(), WM_TIMER, CQmDaqDaemonDlg::kRefreshTimer);
        PumpPending();
    }
    LRESULT Notify(NMTVDISPINFOW& rec)
    {
        rec.hdr.hwndFrom = tree;
        rec.hdr.idFrom = kTreeId;
        return SendMessage(dlg->Handle(), WM_NOTIFY, kTreeId, reinterpret_cast<LPARAM>(&rec));
    }

    headless::HeadlessBackend* backend = nullptr;
    ScriptedDaemon services;
    DeviceNotifier notifier;
    std::unique_ptr<CQmDaqDaemonDlg> dlg;
    HWND tree;
};

TEST_F(MainDialogTest, TheTickFillsTheDialogsTree)
{
    ASSERT_TRUE(tree);
    EXPECT_EQ(SendMessage(tree, TVM_GETCOLUMNCOUNT), kColumnCount);
    EXPECT_EQ(static_cast<DWORD>(SendMessage(tree, TVM_GETEXTENDEDSTYLE)), kTreeExStyle);
    EXPECT_EQ(SendMessage(tree, TVM_SETOPTION, TVOP_USERPOINTER, 0), reinterpret_cast<LPARAM>(dlg->TreeListSlot()));

    const int64_t now =
        std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
            .count();
    services.script.push_back({{{kKeyA, now}, {kKeyB, now}}, {}, {}, {{kKeyA + ",scope", {"scope", "42", "Running"}}}});
    Tick();
    const auto rows = Rows(tree);
    ASSERT_EQ(rows.size(), 6u);
    EXPECT_EQ(rows[0], "qm100");
    EXPECT_TRUE(rows[2].starts_with("    dev1 [1]usb:3.7.5 [3]")) << rows[2];
    EXPECT_EQ(rows[3], "      scope [2]Running [4]42 [5]scope");
    EXPECT_TRUE(rows[5].starts_with("    dev2 [1]ip:127.0.0.5 [3]")) << rows[5];

    services.script.push_back({{}, {}, {{kKeyB, now}}, {}});
    Tick();
    EXPECT_EQ(Rows(tree).size(), 4u);
    // The USB group fills the dialog's own maps (none on a machine without USB devices here).
    EXPECT_EQ(dlg->m_usbDescriptions.size(), dlg->m_usbHardwareIds.size());
}

TEST_F(MainDialogTest, RenameThroughTheDialog)
{
    services.script.push_back({{{kKeyA, 0}, {kKeyB, 0}}, {}, {}, {}});
    Tick();
    services.online = {{"dev1", "usb:3.7.5"}, {"dev2", "ip:127.0.0.5"}};
    const HTREEITEM dev2 =
        FindChildItem(tree, FindChildItem(tree, FindRootItem(tree, "qm100", false), kIdB, false), "dev2", false);
    ASSERT_TRUE(dev2);

    NMTVDISPINFOW request;
    request.hdr.code = TVN_BEGINEDITREQUEST;
    request.item.hItem = dev2;
    EXPECT_EQ(Notify(request), 0x80000001);

    NMTVDISPINFOW begin;
    begin.hdr.code = TVN_BEGINLABELEDITW;
    begin.item.hItem = dev2;
    begin.item.pszText = const_cast<char*>("dev2");
    EXPECT_EQ(Notify(begin), 0);

    NMTVDISPINFOW end;
    end.hdr.code = TVN_ENDLABELEDITW;
    end.item.mask = 0x3000801D;
    end.item.hItem = dev2;
    end.item.pszText = const_cast<char*>("dev1");
    EXPECT_EQ(Notify(end), 1);
    ASSERT_EQ(backend->messageBoxes.size(), 1u);
    EXPECT_EQ(backend->messageBoxes[0].text, "the device 'dev1' already exists.");

    const int updates = services.updates;
    end.item.pszText = const_cast<char*>("bench");
    EXPECT_EQ(Notify(end), 0);
    std::string model, id;
    ASSERT_TRUE(services.names.GetDeviceModelAndId("bench", model, id));
    EXPECT_EQ(id, kIdB);
    EXPECT_EQ(services.dropOnceKey, "qm100," + kIdB);
    PumpPending();
    EXPECT_EQ(services.updates, updates + 1);  // the posted tick ran
}

}  // namespace
}  // namespace paneltest

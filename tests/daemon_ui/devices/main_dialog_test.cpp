// The device panel inside the daemon's main dialog: the tick's rows in the
// dialog's tree list, its columns and user pointer, a rename through the
// dialog's notifications with the name table and the device manager's
// drop-once key, and the USB driver group's maps being the dialog's.
#include <gtest/gtest.h>

#include <deque>
#include <map>

#include "tests/fixtures/test_contexts.h"
#include "TaskManager/device/DeviceNameManager.h"
#include "daemon_ui/daemon_dlg.h"
#include "daemon_ui/daemon_resources.h"
#include "daemon_ui/device_notifier.h"
#include "panel_fixture.h"

namespace paneltest {
namespace {

using namespace treelist;

// Drives a real daemon dialog on the headless backend, with ScriptedDaemon standing in for the
// daemon services and handing the dialog one scripted tick per refresh. Each test builds the
// dialog in SetUp and then acts only through window messages: timer ticks, tree notifications,
// resizes and focus changes. Tree rows are located through the model, id and name path that the
// keys below produce. Rename state lives in ScriptedDaemon's name table, online map and drop-once
// key, which the dialog reads and writes through the overrides.
const std::string kIdA = "0123456789abcdef0123456789abcdef";
const std::string kIdB = "fedcba9876543210fedcba9876543210";
const std::string kKeyA = "qm100," + kIdA + ",usb,3.7.5";
const std::string kKeyB = "qm100," + kIdB + ",ip,127.0.0.5";

class ScriptedDaemon : public DaemonServices {
public:
    std::shared_ptr<zmq::context_t> DeviceRequests() override { return qm_test::TestContexts().device_requests; }
    struct Tick {
        SeenMap added, kept, removed;
        TaskRows tasks;
    };
    // Counts every refresh. Each call consumes the front scripted tick; when the script is empty,
    // the caller's maps are left as they were. The tick's task rows are kept until the next
    // UpdateTasks.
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
    // std::exchange empties the stash, so each scripted batch of task rows reaches the dialog only
    // once, and only as added rows.
    void UpdateTasks(TaskRows& added, TaskRows&, TaskRows&) override { added = std::exchange(tasks, {}); }
    bool IsProbePending(const std::string&) override { return false; }
    void ResetLastSeen() override {}
    void AddRemoteDeviceAsync(const std::string&, bool) override {}
    std::string GetDeviceName(const std::string& model, const std::string& id) override
    {
        // An unknown model and id pair gives an empty name.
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
    // Answers only for the names the test put in online; any other name gives nullopt.
    std::optional<std::string> OnlineUri(const std::string& name) override
    {
        auto it = online.find(name);
        if (it == online.end()) return std::nullopt;
        return it->second;
    }
    // Records the key so a test can check what the rename asked the daemon to drop.
    void SetDropOnceKey(const std::string& key) override { dropOnceKey = key; }
    bool StartDisplayReplier(RequestHandler) override { return true; }
    void StopDisplayReplier() override {}

    // The name table is shared by the dialog, through the overrides, and by the tests, which
    // register and look up names directly.
    DeviceNameManager names{PrivateDir() + "/", "device_name.ini"};
    std::deque<Tick> script;
    TaskRows tasks;
    std::map<std::string, std::string> online;
    std::string dropOnceKey;
    // Lets a test see whether a posted refresh actually ran.
    int updates = 0;
};

class MainDialogTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        backend = &headless::Install();
        daemon_ui::RegisterDaemonResources();
        // Registration order gives kIdA the name dev1 and kIdB dev2, which the row and rename
        // checks rely on.
        services.names.RegisterDevice("qm100", kIdA);  // dev1
        services.names.RegisterDevice("qm100", kIdB);  // dev2
        // The services and notifier are members declared before dlg, so they outlive the dialog
        // that refers to them.
        dlg = std::make_unique<CQmDaqDaemonDlg>(services, notifier);
        ASSERT_TRUE(dlg->Create());
        tree = dlg->TreeList()->GetSafeHwnd();
    }
    void TearDown() override
    {
        // The dialog and its windows are destroyed before Shutdown runs.
        dlg.reset();
        Shutdown();
    }
    void Tick()
    {
        // Posting the refresh timer's id and then pumping runs exactly one refresh synchronously
        // inside the test.
        PostMessage(dlg->Handle(), WM_TIMER, CQmDaqDaemonDlg::kRefreshTimer);
        PumpPending();
    }
    LRESULT Notify(NMTVDISPINFOW& rec)
    {
        // The sender fields must name the tree and its id for the dialog to route the
        // notification; the SendMessage result is the dialog's answer.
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

    // Last-seen times are steady-clock nanoseconds.
    const int64_t now =
        std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
            .count();
    // One tick brings both devices online plus one task row under kKeyA; the row's key is the
    // device key with the task name appended.
    services.script.push_back({{{kKeyA, now}, {kKeyB, now}}, {}, {}, {{kKeyA + ",scope", {"scope", "42", "Running"}}}});
    Tick();
    const auto rows = Rows(tree);
    // The 6 rows are the model, then an id node and a name node for each device, plus the task
    // under dev1: 1 + 2×2 + 1. Indentation grows by two spaces per level, and [n] marks column n.
    ASSERT_EQ(rows.size(), 6u);
    EXPECT_EQ(rows[0], "qm100");
    // Only the prefix is compared; text from column 3 onward is not checked.
    EXPECT_TRUE(rows[2].starts_with("    dev1 [1]usb:3.7.5 [3]")) << rows[2];
    EXPECT_EQ(rows[3], "      scope [2]Running [4]42 [5]scope");
    EXPECT_TRUE(rows[5].starts_with("    dev2 [1]ip:127.0.0.5 [3]")) << rows[5];

    // Removing kKeyB drops its id and name rows, leaving 6 − 2 = 4.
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
    // Filled after the tick so that OnlineUri answers for both names during the rename.
    services.online = {{"dev1", "usb:3.7.5"}, {"dev2", "ip:127.0.0.5"}};
    // Walks model, then id, then name, the way the tree nests the rows.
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
    // An answer of 0 lets the edit start.
    EXPECT_EQ(Notify(begin), 0);

    NMTVDISPINFOW end;
    end.hdr.code = TVN_ENDLABELEDITW;
    end.item.mask = 0x3000801D;
    end.item.hItem = dev2;
    end.item.pszText = const_cast<char*>("dev1");
    // Renaming to a name that already exists is refused with answer 1 and exactly one message box.
    EXPECT_EQ(Notify(end), 1);
    ASSERT_EQ(backend->messageBoxes.size(), 1u);
    EXPECT_EQ(backend->messageBoxes[0].text, "the device 'dev1' already exists.");

    // The count is taken before the successful rename, to show it posts one refresh of its own.
    const int updates = services.updates;
    end.item.pszText = const_cast<char*>("bench");
    // Answer 0 accepts the name. The table now maps bench to kIdB, and the drop-once key is the
    // first two fields of kKeyB.
    EXPECT_EQ(Notify(end), 0);
    std::string model, id;
    ASSERT_TRUE(services.names.GetDeviceModelAndId("bench", model, id));
    EXPECT_EQ(id, kIdB);
    EXPECT_EQ(services.dropOnceKey, "qm100," + kIdB);
    // The refresh was only posted, so it runs when the queue is pumped.
    PumpPending();
    EXPECT_EQ(services.updates, updates + 1);  // the posted tick ran
}

// A rename closes the device and brings it back under its new name: the
// branches it sits in stay unfolded, so the renamed row stays in sight.
TEST_F(MainDialogTest, ARenamedDeviceStaysInSight)
{
    services.script.push_back({{{kKeyA, 0}, {kKeyB, 0}}, {}, {}, {}});
    Tick();
    const HTREEITEM model = FindRootItem(tree, "qm100", false);
    SendMessage(tree, TVM_EXPAND, TVE_EXPAND, model);
    // Both branches above dev2 are unfolded first, so the test can check that they come back
    // unfolded.
    SendMessage(tree, TVM_EXPAND, TVE_EXPAND, FindChildItem(tree, model, kIdB, false));

    NMTVDISPINFOW begin;
    begin.hdr.code = TVN_BEGINLABELEDITW;
    begin.item.hItem = FindChildItem(tree, FindChildItem(tree, model, kIdB, false), "dev2", false);
    begin.item.pszText = const_cast<char*>("dev2");
    Notify(begin);
    NMTVDISPINFOW end;
    end.hdr.code = TVN_ENDLABELEDITW;
    end.item.mask = 0x3000801D;
    end.item.hItem = begin.item.hItem;
    end.item.pszText = const_cast<char*>("bench");
    // The posted tick closes the device (its last rows of the model but
    // one go), the next opens it again.
    services.script.push_back({{}, {}, {{kKeyB, 0}}, {}});
    services.script.push_back({{{kKeyB, 0}}, {}, {}, {}});
    // Both scripted ticks are queued before the rename posts its refresh, so the removal is
    // consumed first.
    ASSERT_EQ(Notify(end), 0);
    // The control keeps the new text (answer 0).
    TVITEMW stored;
    stored.mask = TVIF_TEXT;
    stored.hItem = begin.item.hItem;
    stored.pszText = const_cast<char*>("bench");
    SendMessage(tree, TVM_SETITEMW, 0, reinterpret_cast<LPARAM>(&stored));
    // The posted refresh consumes the removal, so the kIdB branch is gone.
    PumpPending();
    ASSERT_FALSE(FindChildItem(tree, FindRootItem(tree, "qm100", false), kIdB, false));
    // The second scripted tick brings kKeyB back, now shown as bench, and its id branch is
    // unfolded again.
    Tick();
    const HTREEITEM id = FindChildItem(tree, FindRootItem(tree, "qm100", false), kIdB, false);
    ASSERT_TRUE(FindChildItem(tree, id, "bench", false));
    EXPECT_TRUE(SendMessage(tree, TVM_GETITEMSTATE, id, TVIS_EXPANDED) & TVIS_EXPANDED);
}

// The window's border and maximize button resize it: the tree grows with
// it, the USB group widens, the buttons keep to the right and bottom edges;
// the columns share the new width.
TEST_F(MainDialogTest, TheTreeGrowsWithTheWindow)
{
    const HWND h = dlg->Handle();
    ShowWindow(h, SW_SHOWNORMAL);
    EXPECT_TRUE(GetWindowLongPtr(h, GWL_STYLE) & WS_THICKFRAME);
    // Converts a control's screen rectangle to the dialog's client coordinates, so positions
    // compare across resizes regardless of where the window sits.
    const auto place = [&](int id) {
        RECT r;
        GetWindowRect(id == kTreeId ? tree : dlg->Item(id), &r);
        POINT corners[2] = {{r.left, r.top}, {r.right, r.bottom}};
        MapWindowPoints(nullptr, h, corners, 2);
        return RECT{corners[0].x, corners[0].y, corners[1].x, corners[1].y};
    };
    const int ids[] = {kTreeId,
                       daemon_ui::IDC_COMBO_USB_DRIVER,
                       daemon_ui::IDC_BUTTON_INSTALL,
                       daemon_ui::IDC_IPADDRESS,
                       daemon_ui::IDC_BUTTON_ADD,
                       daemon_ui::IDC_BUTTON_REFRESH};
    std::map<int, RECT> before;
    for (int id : ids)
        before[id] = place(id);
    RECT w;
    GetWindowRect(h, &w);
    constexpr int dx = 300, dy = 200;
    // The window grows by 300 by 200 while keeping its top-left corner.
    SetWindowPos(h, nullptr, 0, 0, w.right - w.left + dx, w.bottom - w.top + dy, SWP_NOMOVE | SWP_NOZORDER);
    PumpPending();
    for (int id : ids) {
        const RECT b = before[id], a = place(id);
        if (id == kTreeId) {
            // The tree is stretched on both axes, combo box only moves down and widens, and every
            // other control shifts by the full dx and dy.
            EXPECT_EQ(a, (RECT{b.left, b.top, b.right + dx, b.bottom + dy}));
        } else if (id == daemon_ui::IDC_COMBO_USB_DRIVER) {
            EXPECT_EQ(a, (RECT{b.left, b.top + dy, b.right + dx, b.bottom + dy}));
        } else {
            EXPECT_EQ(a, (RECT{b.left + dx, b.top + dy, b.right + dx, b.bottom + dy})) << id;
        }
    }
    RECT client;
    GetClientRect(tree, &client);
    int widths = 0;
    for (int c = 0; c < kColumnCount; ++c)
        widths += static_cast<int>(SendMessage(tree, TVM_GETCOLUMNWIDTH, c));
    // Column widths add up exactly to the tree's client width, so no gap and no horizontal
    // overflow remain.
    EXPECT_EQ(widths, client.right);
    // Back to its first size: every control back in its place.
    SetWindowPos(h, nullptr, 0, 0, w.right - w.left, w.bottom - w.top, SWP_NOMOVE | SWP_NOZORDER);
    PumpPending();
    for (int id : ids)
        EXPECT_EQ(place(id), before[id]) << id;
}

// Enter in the address field adds the address (daemon_dlg_test): Add is
// then the button drawn as the default, Refresh again once the focus is
// elsewhere.
TEST_F(MainDialogTest, TheDefaultButtonIsTheOneEnterPresses)
{
    const HWND h = dlg->Handle();
    ShowWindow(h, SW_SHOWNORMAL);
    const auto drawnDefault = [&](int id) {
        return (GetWindowLongPtr(dlg->Item(id), GWL_STYLE) & BS_TYPEMASK) == BS_DEFPUSHBUTTON;
    };
    const HWND field = dlg->Item(daemon_ui::IDC_IPADDRESS);
    // With focus away from the address field, Refresh is the one drawn as default.
    SetFocus(dlg->Item(daemon_ui::IDC_COMBO_USB_DRIVER));
    EXPECT_TRUE(drawnDefault(daemon_ui::IDC_BUTTON_REFRESH));
    EXPECT_FALSE(drawnDefault(daemon_ui::IDC_BUTTON_ADD));

    SetFocus(field);
    // Focus in the address field makes Add the dialog's default id and also the button drawn as
    // default.
    EXPECT_EQ(GetDefaultButtonId(h), daemon_ui::IDC_BUTTON_ADD);
    EXPECT_TRUE(drawnDefault(daemon_ui::IDC_BUTTON_ADD));
    EXPECT_FALSE(drawnDefault(daemon_ui::IDC_BUTTON_REFRESH));

    // Moving focus away hands both the default id and the default look back to Refresh.
    SetFocus(dlg->Item(daemon_ui::IDC_COMBO_USB_DRIVER));
    EXPECT_EQ(GetDefaultButtonId(h), daemon_ui::IDC_BUTTON_REFRESH);
    EXPECT_TRUE(drawnDefault(daemon_ui::IDC_BUTTON_REFRESH));
    EXPECT_FALSE(drawnDefault(daemon_ui::IDC_BUTTON_ADD));
}

}  // namespace
}  // namespace paneltest

// The device and task rows against the real tree-list control: the tree's
// columns and styles, rows added, kept and removed by the tick's maps, the
// keys that are skipped, the Timeout and Address cells, the notifications,
// and the task rows with their colours.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>

#include "panel_fixture.h"
#include "platform/ui/input.h"

namespace paneltest {
namespace {

using namespace treelist;

const std::string kIdA = "0123456789abcdef0123456789abcdef";
const std::string kIdB = "fedcba9876543210fedcba9876543210";
const std::string kIdC = "00112233445566778899aabbccddeeff";
constexpr int64_t kNow = 100'000'000'000;

class DeviceRows : public PanelTest {
protected:
    void SetUp() override
    {
        PanelTest::SetUp();
        services.names.RegisterDevice("qm100", kIdA);  // dev1
        services.names.RegisterDevice("qm100", kIdB);  // dev2
        services.names.RegisterDevice("qm200", kIdC);  // dev3
        Open();
    }
    void Tick(SeenMap added, SeenMap kept, SeenMap removed, int64_t now = kNow)
    {
        dialog->panel->UpdateRows(added, kept, removed, now);
    }
    COLORREF TextColour(HTREEITEM item, int column)
    {
        return static_cast<COLORREF>(SendMessage(tree, TVM_GETCELLTEXTCOLOR, static_cast<WPARAM>(item), column));
    }
    HTREEITEM Path(std::vector<std::string> texts)
    {
        HTREEITEM item = TVI_ROOT;
        for (const auto& t : texts) {
            item = FindChildItem(tree, item, t, false);
            if (!item) return 0;
        }
        return item;
    }
};

TEST_F(DeviceRows, TheTreeHasItsColumnsStylesAndUserPointer)
{
    RECT frame, control;
    GetWindowRect(dialog->Item(kTreeFrameId), &frame);
    GetWindowRect(tree, &control);
    EXPECT_EQ(frame, control);
    // Over the frame: a point inside reaches the tree, not the frame.
    const HWND hit = WindowFromPoint(POINT{(control.left + control.right) / 2, (control.top + control.bottom) / 2});
    EXPECT_TRUE(hit == tree || IsChild(tree, hit));
    EXPECT_EQ(GetDlgCtrlID(tree), kTreeId);
    ASSERT_EQ(SendMessage(tree, TVM_GETCOLUMNCOUNT), kColumnCount);
    int widths = 0;
    for (int i = 0; i < kColumnCount; ++i) {
        char text[64] = {};
        TreeListColumnInfo info;
        info.mask = TVCF_TEXT | TVCF_FMT;
        info.text = text;
        info.textMax = sizeof text;
        ASSERT_TRUE(SendMessage(tree, TVM_GETCOLUMN, i, reinterpret_cast<LPARAM>(&info)));
        EXPECT_STREQ(text, kColumnHeaders[i]);
        EXPECT_EQ(info.fmt & 3, TVCFMT_LEFT);
        widths += static_cast<int>(SendMessage(tree, TVM_GETCOLUMNWIDTH, i));
    }
    // Shares of the client width by weight: Device widest, the numbers narrowest.
    RECT client;
    GetClientRect(tree, &client);
    EXPECT_EQ(widths, client.right);
    const auto width = [&](int c) { return static_cast<int>(SendMessage(tree, TVM_GETCOLUMNWIDTH, c)); };
    EXPECT_GT(width(0), width(kAddressColumn));
    EXPECT_GT(width(kAddressColumn), width(kPidColumn));
    EXPECT_GT(width(kAddressColumn), width(kTimeoutColumn));
    EXPECT_EQ(static_cast<DWORD>(SendMessage(tree, TVM_GETEXTENDEDSTYLE)), kTreeExStyle);
    EXPECT_EQ(SendMessage(tree, TVM_SETOPTION, TVOP_USERPOINTER, 0), reinterpret_cast<LPARAM>(&dialog->panel));
}

// What a user sees first: the Device column as wide as its names need, as
// far as the other columns keep their headers whole; the model, device and
// task names whole (no tip over them, folded rows included); a text that is
// cut shows whole in the tip.
TEST_F(DeviceRows, TheDeviceColumnFitsItsNamesAndAClippedCellShowsItsWholeText)
{
    const std::string key = "qm100," + kIdA + ",ip,127.0.0.5";
    const std::string exe = "/opt/measurement/bin/a-rather-long-acquisition-program";
    services.tasksAdded = {{key + ",continuous-scope-task", {exe, "4242", "Running"}}};
    Tick({{key, kNow}}, {}, {});
    Tick({}, {}, {});
    const HTREEITEM task = Path({"qm100", kIdA, "dev1", "continuous-scope-task"});
    ASSERT_TRUE(task);
    RECT client;
    GetClientRect(tree, &client);
    const int room = DeviceColumnRoom(tree);
    EXPECT_GE(SendMessage(tree, TVM_GETCOLUMNWIDTH, 0), std::min(DeviceColumnWidthNeeded(tree), room));
    int widths = 0;
    for (int c = 0; c < kColumnCount; ++c)
        widths += static_cast<int>(SendMessage(tree, TVM_GETCOLUMNWIDTH, c));
    EXPECT_EQ(widths, client.right);

    for (const auto& path : {std::vector<std::string>{"qm100"}, {"qm100", kIdA}, {"qm100", kIdA, "dev1"}})
        SendMessage(tree, TVM_EXPAND, TVE_EXPAND, Path(path));
    ShowWindow(dialog->Handle(), SW_SHOWNORMAL);
    PumpPending();
    const HWND tip = HwndFrom(SendMessage(tree, TVM_GETTOOLTIPS));
    ASSERT_TRUE(tip);
    const auto tipOver = [&](HTREEITEM item, int column) {
        RECT r;
        std::memcpy(static_cast<void*>(&r), &item, sizeof item);
        const WPARAM how = TVIR_TEXTONLY | (column ? TVIR_CELL | static_cast<WPARAM>(column) << 24 : 0);
        EXPECT_TRUE(SendMessage(tree, TVM_GETITEMRECT, how, reinterpret_cast<LPARAM>(&r)));
        headless::sim::Move(headless::sim::ToScreen(tree, r.left + 4, (r.top + r.bottom) / 2));
        headless::Advance(1200);
        if (!IsWindowVisible(tip)) return std::string();
        NMTTDISPINFO di;
        di.hdr = {tip, tree.id, TTN_GETDISPINFOW};
        SendMessage(tree, WM_NOTIFY, 0, reinterpret_cast<LPARAM>(&di));
        return std::string(di.lpszText ? di.lpszText : "");
    };
    for (const auto& path :
         {std::vector<std::string>{"qm100"}, {"qm100", kIdA, "dev1"}, {"qm100", kIdA, "dev1", "continuous-scope-task"}})
        EXPECT_EQ(tipOver(Path(path), 0), "") << path.back();
    const std::string id = tipOver(Path({"qm100", kIdA}), 0);
    EXPECT_TRUE(id.empty() || id == kIdA) << id;
    EXPECT_EQ(tipOver(task, kExeColumn), exe);
}

// A width the user sets by dragging a divider stays across refreshes; the
// Device column is fitted to its names only until then.
TEST_F(DeviceRows, AColumnTheUserSizedKeepsItsWidthAcrossRefreshes)
{
    const std::string key = "qm100," + kIdA + ",usb,3.7.5";
    Tick({{key, kNow}}, {}, {});
    ShowWindow(dialog->Handle(), SW_SHOWNORMAL);
    PumpPending();
    const auto widths = [&] {
        std::vector<int> w;
        for (int c = 0; c < kColumnCount; ++c)
            w.push_back(static_cast<int>(SendMessage(tree, TVM_GETCOLUMNWIDTH, c)));
        return w;
    };
    const std::vector<int> fitted = widths();
    RECT client;
    GetClientRect(tree, &client);
    const int room = DeviceColumnRoom(tree);
    ASSERT_GE(fitted[0], std::min(DeviceColumnWidthNeeded(tree), room));
    EXPECT_FALSE(dialog->panel->ColumnsSizedByUser());

    // The Device/Address divider dragged 100 px to the left.
    const HWND header = HwndFrom(SendMessage(tree, TVM_GETHEADER));
    RECT hr;
    GetClientRect(header, &hr);
    const int y = hr.bottom / 2;
    headless::sim::Down(input::Button::Left, headless::sim::ToScreen(header, fitted[0] - 1, y));
    headless::sim::Move(headless::sim::ToScreen(header, fitted[0] - 51, y));
    headless::sim::Move(headless::sim::ToScreen(header, fitted[0] - 101, y));
    headless::sim::Up(input::Button::Left, headless::sim::ToScreen(header, fitted[0] - 101, y));
    std::vector<int> dragged = fitted;
    dragged[0] -= 100;
    dragged[1] += 100;  // the column to its right takes the width
    ASSERT_EQ(widths(), dragged);
    EXPECT_TRUE(dialog->panel->ColumnsSizedByUser());

    // Two refreshes, a new device with a longer name among them.
    services.names.RegisterDevice("qm100-with-a-much-longer-model-name", kIdB);
    Tick({{"qm100-with-a-much-longer-model-name," + kIdB + ",ip,127.0.0.5", kNow}}, {{key, kNow}}, {});
    Tick({}, {{key, kNow}}, {});
    EXPECT_EQ(widths(), dragged);
}

// Branches the user unfolded unfold again when their rows come back, as
// after Refresh or a rename; folded ones stay folded.
TEST_F(DeviceRows, UnfoldedBranchesStayUnfoldedWhenTheirRowsComeBack)
{
    const std::string keyA = "qm100," + kIdA + ",usb,3.7.5";
    const std::string keyB = "qm100," + kIdB + ",ip,127.0.0.5";
    const TaskRows task = {{keyA + ",scope", {"/usr/bin/scope", "4242", "Running"}}};
    services.tasksAdded = task;
    Tick({{keyA, kNow}, {keyB, kNow}}, {}, {});
    const auto unfolded = [&](std::vector<std::string> path) {
        return (SendMessage(tree, TVM_GETITEMSTATE, Path(path), TVIS_EXPANDED) & TVIS_EXPANDED) != 0;
    };
    for (const auto& path : {std::vector<std::string>{"qm100"}, {"qm100", kIdA}, {"qm100", kIdA, "dev1"}})
        SendMessage(tree, TVM_EXPAND, TVE_EXPAND, Path(path));

    // Refresh: every device goes, then comes back with its task.
    Tick({}, {}, {{keyA, kNow}, {keyB, kNow}});
    ASSERT_EQ(Rows(tree), std::vector<std::string>{});
    services.tasksAdded = task;
    Tick({{keyA, kNow}, {keyB, kNow}}, {}, {});
    ASSERT_TRUE(Path({"qm100", kIdA, "dev1", "scope"}));
    EXPECT_TRUE(unfolded({"qm100"}));
    EXPECT_TRUE(unfolded({"qm100", kIdA}));
    EXPECT_TRUE(unfolded({"qm100", kIdA, "dev1"}));
    EXPECT_FALSE(unfolded({"qm100", kIdB}));

    // Folded by the user, it comes back folded.
    SendMessage(tree, TVM_EXPAND, TVE_COLLAPSE, Path({"qm100", kIdA}));
    Tick({}, {}, {{keyA, kNow}});
    Tick({{keyA, kNow}}, {}, {});
    EXPECT_TRUE(unfolded({"qm100"}));
    EXPECT_FALSE(unfolded({"qm100", kIdA}));

    // Renamed: the device's row comes back under its new name, its
    // branches unfolded as they were.
    SendMessage(tree, TVM_EXPAND, TVE_EXPAND, Path({"qm100", kIdA}));
    Tick({}, {}, {{keyA, kNow}, {keyB, kNow}});
    std::string reason;
    ASSERT_TRUE(services.names.RenameDevice("dev1", "bench", true, reason)) << reason;
    Tick({{keyA, kNow}, {keyB, kNow}}, {}, {});
    ASSERT_TRUE(Path({"qm100", kIdA, "bench"}));
    EXPECT_TRUE(unfolded({"qm100"}));
    EXPECT_TRUE(unfolded({"qm100", kIdA}));
}

// A running task's text is green, a stopped one's grey, darker than silver:
// 4.5:1 or more against every row background the tree paints, the selected
// rows' included.
TEST_F(DeviceRows, TaskRowsAreReadableOnEveryRowBackground)
{
    const auto luminance = [](COLORREF c) {
        const auto channel = [](int v) {
            const double s = v / 255.0;
            return s <= 0.03928 ? s / 12.92 : std::pow((s + 0.055) / 1.055, 2.4);
        };
        return 0.2126 * channel(GetRValue(c)) + 0.7152 * channel(GetGValue(c)) + 0.0722 * channel(GetBValue(c));
    };
    const auto contrast = [&](COLORREF a, COLORREF b) {
        const double la = luminance(a), lb = luminance(b);
        return (std::max(la, lb) + 0.05) / (std::min(la, lb) + 0.05);
    };
    ASSERT_EQ(static_cast<DWORD>(SendMessage(tree, TVM_GETEXTENDEDSTYLE)) & (TVS_EX_ALTCOLOURS | TVS_EX_FULLROWMARK),
              TVS_EX_ALTCOLOURS | TVS_EX_FULLROWMARK);
    // The plain and alternate rows, and both as a selected row.
    for (int slot : {0, 1, 2, 8, 9}) {
        const auto background = static_cast<COLORREF>(SendMessage(tree, TVM_GETBKCOLOR, slot));
        EXPECT_GE(contrast(kStoppedColour, background), 4.5) << "slot " << slot;
        EXPECT_GE(contrast(kRunningColour, background), 4.5) << "slot " << slot;
    }
    // Green, told apart from the stopped grey.
    EXPECT_GT(GetGValue(kRunningColour), GetRValue(kRunningColour));
    EXPECT_GT(GetGValue(kRunningColour), GetBValue(kRunningColour));
    // Still grey, told apart from the rows' own text.
    EXPECT_EQ(GetRValue(kStoppedColour), GetGValue(kStoppedColour));
    EXPECT_EQ(GetGValue(kStoppedColour), GetBValue(kStoppedColour));
    EXPECT_GE(contrast(kStoppedColour, static_cast<COLORREF>(SendMessage(tree, TVM_GETTEXTCOLOR))), 2.0);
}

// At the dialog's size every header shows its text whole (the header's
// insets of 6 px on both sides), and the columns fill the tree.
TEST_F(DeviceRows, HeadersAreReadableAtTheDefaultSize)
{
    HDC dc = GetDC(tree);
    SelectObject(dc, reinterpret_cast<HGDIOBJ>(SendMessage(tree, WM_GETFONT)));
    RECT client;
    GetClientRect(tree, &client);
    int sum = 0;
    for (int c = 0; c < kColumnCount; ++c) {
        SIZE text{};
        GetTextExtentPoint32(dc, kColumnHeaders[c], &text);
        const int width = static_cast<int>(SendMessage(tree, TVM_GETCOLUMNWIDTH, c));
        EXPECT_GE(width, text.cx + 12) << kColumnHeaders[c];
        sum += width;
    }
    ReleaseDC(tree, dc);
    EXPECT_EQ(sum, client.right);
}

TEST_F(DeviceRows, DevicesAddedKeptAndRemoved)
{
    const std::string keyA = "qm100," + kIdA + ",usb,3.7.5";
    const std::string keyB = "qm100," + kIdB + ",ip,127.0.0.5";
    const std::string keyC = "qm200," + kIdC + ",ip,127.0.0.6";
    Tick({{keyA, kNow - 2'013'000'000}}, {}, {});
    EXPECT_EQ(Rows(tree), (std::vector<std::string>{"qm100", "  " + kIdA, "    dev1 [1]usb:3.7.5 [3]2"}));
    const HTREEITEM dev1 = Path({"qm100", kIdA, "dev1"});
    EXPECT_EQ(SendMessage(tree, TVM_GETITEMDATA, 0, dev1), 1);
    EXPECT_EQ(SendMessage(tree, TVM_GETITEMDATA, 0, Path({"qm100"})), 0);
    EXPECT_EQ(SendMessage(tree, TVM_GETITEMDATA, 0, Path({"qm100", kIdA})), 0);

    // A second device of the model adds an id and a name row; another model its three rows.
    Tick({{keyB, kNow - 500'000'000}, {keyC, kNow}}, {{keyA, kNow - 4'000'000'000}}, {}, kNow + 1'000'000'000);
    EXPECT_EQ(Rows(tree), (std::vector<std::string>{"qm100", "  " + kIdA, "    dev1 [1]usb:3.7.5 [3]5", "  " + kIdB,
                                                    "    dev2 [1]ip:127.0.0.5 [3]1.5", "qm200", "  " + kIdC,
                                                    "    dev3 [1]ip:127.0.0.6 [3]1"}));
    EXPECT_EQ(SendMessage(tree, TVM_GETCOUNT), 8);

    // One tick: removals first, then additions, then the kept ones.
    Tick({{keyA, kNow}}, {{keyB, kNow}}, {{keyA, kNow}, {keyC, kNow}});
    EXPECT_EQ(Rows(tree), (std::vector<std::string>{"qm100", "  " + kIdB, "    dev2 [1]ip:127.0.0.5 [3]0", "  " + kIdA,
                                                    "    dev1 [1]usb:3.7.5 [3]0"}));
    // The last device of a model takes its three rows along.
    Tick({}, {}, {{keyA, kNow}, {keyB, kNow}});
    EXPECT_EQ(Rows(tree), std::vector<std::string>{});

    // Notifications: added and removed, never kept; kind and address apart.
    using T = std::tuple<std::string, std::string, std::string, std::string, bool>;
    EXPECT_EQ(services.toasts, (std::vector<T>{
                                   T{"qm100", kIdA, "usb", "3.7.5", true},
                                   T{"qm100", kIdB, "ip", "127.0.0.5", true},
                                   T{"qm200", kIdC, "ip", "127.0.0.6", true},
                                   T{"qm100", kIdA, "usb", "3.7.5", false},
                                   T{"qm200", kIdC, "ip", "127.0.0.6", false},
                                   T{"qm100", kIdA, "usb", "3.7.5", true},
                                   T{"qm100", kIdA, "usb", "3.7.5", false},
                                   T{"qm100", kIdB, "ip", "127.0.0.5", false},
                               }));
}

// Refresh drops every device and the scanner sees them again over a few
// ticks: nothing changed, nothing is told. A device that does not come back
// is told once the wait is over, in one notification; twenty devices that
// arrive in one tick are one summary.
TEST_F(DeviceRows, ARefreshOfTwentyDevicesGivesAtMostOneNotification)
{
    SeenMap all;
    for (int i = 0; i < 20; ++i)
        all[fmt::format("qm300,{:032x},ip,127.0.1.{}", i, i + 1)] = kNow;
    Tick(all, {}, {});
    EXPECT_TRUE(services.toasts.empty());
    ASSERT_EQ(services.summaries.size(), 1u);
    EXPECT_EQ(services.summaries[0].size(), 20u);
    const auto told = [&] { return services.toasts.size() + services.summaries.size(); };

    struct Round {
        const char* what;
        size_t lost;  // devices that never come back
    } rounds[] = {{"all come back", 0}, {"one stays away", 1}, {"five stay away", 5}};
    for (const auto& round : rounds) {
        SCOPED_TRACE(round.what);
        services.toasts.clear();
        services.summaries.clear();
        SeenMap back(all);
        for (size_t i = 0; i < round.lost; ++i)
            back.erase(back.begin());
        dialog->panel->OnBnClickedRefresh();
        Tick({}, {}, all);  // the dropped devices leave
        SeenMap first, second;
        for (const auto& entry : back)
            (first.size() < 12 ? first : second).insert(entry);
        Tick(first, {}, {});
        Tick(second, first, {});
        for (int i = 0; i < DeviceChangeNotes::kRefreshTicks; ++i)
            Tick({}, back, {});
        EXPECT_EQ(told(), round.lost ? 1u : 0u);
        if (round.lost == 1) {
            EXPECT_EQ(services.toasts.size(), 1u);  // a single change keeps its own text
        } else if (round.lost > 1) {
            ASSERT_EQ(services.summaries.size(), 1u);
            EXPECT_EQ(services.summaries[0].size(), round.lost);
        }
        all = back;
    }
}

TEST(DeviceChangeNotes, OneNotificationPerDeviceChange)
{
    const auto change = [](int n, bool appeared) {
        return DeviceChange{"qm100", std::to_string(n), "ip", "127.0.0." + std::to_string(n), appeared};
    };
    {
        // Up to three changes in a tick: each told; four: one summary.
        DeviceChangeNotes notes;
        for (int n = 0; n < 3; ++n)
            notes.Record(change(n, true));
        EXPECT_EQ(notes.EndTick().size(), 3u);
        for (int n = 0; n < 4; ++n)
            notes.Record(change(n, false));
        const auto told = notes.EndTick();
        ASSERT_EQ(told.size(), 1u);
        EXPECT_EQ(told[0].size(), 4u);
        EXPECT_TRUE(notes.EndTick().empty());
    }
    {
        // After Refresh: a new device arriving while others come back is
        // told alone once they are back; Refresh with nothing to drop ends
        // its wait silently.
        DeviceChangeNotes notes;
        notes.Refreshed();
        notes.Record(change(1, false));
        notes.Record(change(2, false));
        EXPECT_TRUE(notes.EndTick().empty());
        notes.Record(change(1, true));
        notes.Record(change(9, true));
        EXPECT_TRUE(notes.EndTick().empty());  // 2 is still away
        EXPECT_TRUE(notes.Waiting());
        notes.Record(change(2, true));
        const auto told = notes.EndTick();
        ASSERT_EQ(told.size(), 1u);
        ASSERT_EQ(told[0].size(), 1u);
        EXPECT_EQ(told[0][0].id, "9");
        EXPECT_FALSE(notes.Waiting());
        notes.Refreshed();
        for (int i = 0; i <= DeviceChangeNotes::kRefreshTicks; ++i)
            EXPECT_TRUE(notes.EndTick().empty());
        EXPECT_FALSE(notes.Waiting());
    }
}

TEST_F(DeviceRows, MalformedKeysUnknownRowsAndUnnamedDevices)
{
    const std::string keyA = "qm100," + kIdA + ",usb,3.7.5";
    Tick({{keyA, kNow}}, {}, {});
    const auto before = Rows(tree);
    struct Case {
        const char* name;
        SeenMap added, kept, removed;
    } cases[] = {
        {"three fields", {{"qm100," + kIdB + ",usb", kNow}}, {}, {}},
        {"five fields", {{"qm100," + kIdB + ",usb,3.7.6,x", kNow}}, {}, {}},
        {"kept unknown", {}, {{"qm300," + kIdB + ",usb,1.1", kNow - 9'000'000'000}}, {}},
        {"removed unknown", {}, {}, {{"qm100," + kIdB + ",usb,3.7.6", kNow}}},
        {"removed, another id", {}, {}, {{"qm100,feed,usb,3.7.5", kNow}}},
    };
    for (const auto& c : cases) {
        services.toasts.clear();
        Tick(c.added, c.kept, c.removed);
        EXPECT_EQ(Rows(tree), before) << c.name;
    }
    // A device the name table does not know gets an empty name row.
    Tick({{"qm900,abc,ip,127.0.0.9", kNow}}, {}, {});
    EXPECT_EQ(Rows(tree).back(), "     [1]ip:127.0.0.9 [3]0");
    Tick({}, {}, {{"qm900,abc,ip,127.0.0.9", kNow}});
    EXPECT_EQ(Rows(tree), before);
}

TEST_F(DeviceRows, TaskRowsWithTheirColours)
{
    const std::string keyA = "qm100," + kIdA + ",usb,3.7.5";
    const std::string keyB = "qm100," + kIdB + ",ip,127.0.0.5";
    Tick({{keyA, kNow}}, {}, {});
    services.tasksAdded = {
        {keyA + ",scope", {"/usr/bin/scope", "4242", "Running"}},
        {keyA + ",logger", {"/opt/logger", "77", "Stopped"}},
        {keyB + ",orphan", {"x", "1", "Running"}},  // its device has no row
        {keyA, {"x", "1", "Running"}},              // four fields
        {keyA + ",a,b", {"x", "1", "Running"}},     // six fields
    };
    Tick({}, {}, {});
    EXPECT_EQ(Rows(tree), (std::vector<std::string>{"qm100", "  " + kIdA, "    dev1 [1]usb:3.7.5 [3]0",
                                                    "      logger [2]Stopped [4]77 [5]/opt/logger",
                                                    "      scope [2]Running [4]4242 [5]/usr/bin/scope"}));
    const HTREEITEM scope = Path({"qm100", kIdA, "dev1", "scope"});
    const HTREEITEM logger = Path({"qm100", kIdA, "dev1", "logger"});
    for (int c = 0; c < kColumnCount; ++c) {
        EXPECT_EQ(TextColour(scope, c), kRunningColour) << c;
        EXPECT_EQ(TextColour(logger, c), kStoppedColour) << c;
    }
    // The device row itself keeps the control's colours.
    EXPECT_EQ(SendMessage(tree, TVM_GETCELLTEXTCOLOR, Path({"qm100", kIdA, "dev1"}), 0), -1);

    // Status changes flip the colours; a changed task without a row gets none.
    services.tasksChanged = {{keyA + ",scope", {"/usr/bin/scope", "4242", "Stopped"}},
                             {keyA + ",logger", {"/opt/logger", "77", "Running"}},
                             {keyA + ",ghost", {"g", "2", "Running"}}};
    Tick({}, {}, {});
    for (int c = 0; c < kColumnCount; ++c) {
        EXPECT_EQ(TextColour(scope, c), kStoppedColour) << c;
        EXPECT_EQ(TextColour(logger, c), kRunningColour) << c;
    }
    EXPECT_EQ(Path({"qm100", kIdA, "dev1", "ghost"}), 0);

    // A gone task takes only its own row.
    services.tasksGone = {{keyA + ",scope", {"/usr/bin/scope", "4242", "Stopped"}}};
    Tick({}, {}, {});
    EXPECT_EQ(Rows(tree), (std::vector<std::string>{"qm100", "  " + kIdA, "    dev1 [1]usb:3.7.5 [3]0",
                                                    "      logger [2]Running [4]77 [5]/opt/logger"}));
    // A device removed with its tasks still listed goes with them.
    Tick({}, {}, {{keyA, kNow}});
    EXPECT_EQ(Rows(tree), std::vector<std::string>{});
}

// Seconds as people write them: to a tenth, no trailing ".0", no raw
// double digits, never negative.
TEST_F(DeviceRows, TimeoutTextIsSecondsToATenth)
{
    struct Case {
        double seconds;
        const char* text;
    } cases[] = {{2.013, "2"},       {0, "0"},    {1.5, "1.5"},    {0.1 + 0.2, "0.3"},  {-0.25, "0"},
                 {12345.0, "12345"}, {2.96, "3"}, {59.94, "59.9"}, {3600.06, "3600.1"}, {0.04, "0"}};
    for (const auto& c : cases)
        EXPECT_EQ(FormatSeconds(c.seconds), c.text);
}

TEST_F(DeviceRows, RowSearchSkipsRowsWithoutReadableText)
{
    // A row whose text comes from the parent (a callback) never matches.
    TVINSERTSTRUCTW ins;
    ins.hParent = TVI_ROOT;
    ins.hInsertAfter = TVI_LAST;
    ins.item.mask = TVIF_TEXT;
    ins.item.pszText = treelist::LPSTR_TEXTCALLBACK;
    const HTREEITEM callback = SendMessage(tree, TVM_INSERTITEMW, 0, reinterpret_cast<LPARAM>(&ins));
    ASSERT_TRUE(callback);
    const HTREEITEM made = FindRootItem(tree, "qm100", true);
    EXPECT_NE(made, callback);
    EXPECT_EQ(FindRootItem(tree, "qm100", false), made);
    EXPECT_EQ(FindRootItem(tree, "QM100", false), 0);  // exact, case-sensitive
    EXPECT_EQ(CellText(tree, made, 1), "");
    EXPECT_EQ(CellText(tree, 999999, 0), "");
}

}  // namespace
}  // namespace paneltest

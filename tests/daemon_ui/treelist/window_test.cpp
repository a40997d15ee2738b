// The control as a window on the headless back end: class, resources,
// colour slots, options, clamps and notifications through the parent.
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <numeric>
#include <string>
#include <vector>

#include "daemon_ui/treelist/tree_list_window.h"
#include "platform/ui/controls.h"
#include "platform/ui/headless/headless.h"
#include "platform/ui/window.h"
#include "failing_allocation.h"

namespace {

using namespace treelist;
using namespace win;

// Every notification code the parent receives, in order; g_onNotify, when set, supplies the reply.
std::vector<UINT> g_codes;
std::function<LRESULT(NMHDR&)> g_onNotify;

LRESULT ParentProc(HWND h, UINT m, WPARAM w, LPARAM l)
{
    if (m == WM_NOTIFY) {
        auto& hdr = *reinterpret_cast<NMHDR*>(l);
        g_codes.push_back(hdr.code);
        return g_onNotify ? g_onNotify(hdr) : 0;
    }
    return DefWindowProc(h, m, w, l);
}

// A lighter parent than TreeListFixture that logs only codes; Create is asserted in SetUp, so
// tests may rely on the control existing.
class TreeListWindowTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        headless::Install();
        g_codes.clear();
        g_onNotify = nullptr;
        WNDCLASS wc;
        wc.lpfnWndProc = ParentProc;
        wc.lpszClassName = "TreeParent";
        ASSERT_NE(RegisterClass(wc), 0);
        parent = CreateWindowEx(0, "TreeParent", "p", WS_POPUP | WS_VISIBLE, 0, 0, 640, 480, nullptr, 0, nullptr);
        ASSERT_TRUE(ctrl.Create(RECT{10, 10, 410, 310}, parent));
    }
    void TearDown() override
    {
        g_onNotify = nullptr;
        Shutdown();
    }
    HTREEITEM Add(HTREEITEM p, const char* text)
    {
        TVINSERTSTRUCTW ins;
        ins.hParent = p;
        ins.hInsertAfter = TVI_LAST;
        ins.item.mask = TVIF_TEXT;
        ins.item.pszText = const_cast<char*>(text);
        // Returns the new item's handle.
        return ctrl.Send(TVM_INSERTITEMW, 0, reinterpret_cast<LPARAM>(&ins));
    }

    HWND parent;
    CTreeListCtrl ctrl;
};

// The class is registered with CS_DBLCLKS and 8 extra bytes, the control id is 123, Unicode format
// is reported, and the ANSI item messages all answer 0.
TEST_F(TreeListWindowTest, CreateGivesTheDialogsStyleAndId)
{
    HWND h = ctrl.GetSafeHwnd();
    EXPECT_EQ(GetClassName(h), "TreeList");
    // The layer drops the scroll-bar bits while the bars are hidden.
    const DWORD mask = ~(WS_VSCROLL | WS_HSCROLL);
    EXPECT_EQ(static_cast<DWORD>(GetWindowLongPtr(h, GWL_STYLE)) & mask, kDefaultStyle & mask);
    EXPECT_TRUE(GetWindowLongPtr(h, GWL_EXSTYLE) & WS_EX_CLIENTEDGE);
    EXPECT_EQ(GetDlgCtrlID(h), 123);
    EXPECT_NE(DataOf(h), nullptr);
    WNDCLASS wc;
    ASSERT_TRUE(GetClassInfo("TreeList", &wc));
    EXPECT_EQ(wc.style, CS_DBLCLKS);
    EXPECT_EQ(wc.cbWndExtra, 8);
    EXPECT_EQ(ctrl.Send(CCM_GETUNICODEFORMAT), 1);
    for (UINT ansi : {TVM_INSERTITEMA, TVM_GETITEMA, TVM_SETITEMA, TVM_EDITLABELA})
        EXPECT_EQ(ctrl.Send(ansi), 0);
}

// The first control creates the shared pen, brush and hand cursor, and the count reads 0 with one
// holder and 1 with two. Destroying both drops it to -1 and frees the objects; the next Create
// makes them again.
TEST_F(TreeListWindowTest, SharedResourcesAreCountedAndRemade)
{
    EXPECT_EQ(SharedResourceCount(), 0);
    EXPECT_NE(Resources().dottedPen, nullptr);
    EXPECT_NE(Resources().patternBrush, nullptr);
    EXPECT_EQ(CursorId(Resources().hand), IDC_HAND);
    CTreeListCtrl second;
    ASSERT_TRUE(second.Create(RECT{0, 0, 50, 50}, parent));
    EXPECT_EQ(SharedResourceCount(), 1);
    DestroyWindow(second.GetSafeHwnd());
    DestroyWindow(ctrl.GetSafeHwnd());
    EXPECT_EQ(SharedResourceCount(), -1);
    EXPECT_EQ(Resources().dottedPen, nullptr);
    EXPECT_EQ(Resources().patternBrush, nullptr);
    ASSERT_TRUE(second.Create(RECT{0, 0, 50, 50}, parent));
    EXPECT_EQ(SharedResourceCount(), 0);
    EXPECT_NE(Resources().dottedPen, nullptr);
}

// When the ControlData allocation fails, Create returns false and keeps no share of the resources;
// with the forced failure cleared, a later Create succeeds.
TEST_F(TreeListWindowTest, CreationFailsCleanlyWhenAnAllocationFails)
{
    treelist_test::FailNextAllocationOf(sizeof(ControlData));
    CTreeListCtrl failing;
    EXPECT_FALSE(failing.Create(RECT{0, 0, 50, 50}, parent));
    treelist_test::FailNextAllocationOf(0);
    EXPECT_EQ(SharedResourceCount(), 0);  // only the fixture's control holds a share
    CTreeListCtrl fine;
    EXPECT_TRUE(fine.Create(RECT{0, 0, 50, 50}, parent));
}

TEST_F(TreeListWindowTest, ColourSlotDefaults)
{
    const COLORREF window = GetSysColor(COLOR_WINDOW), info = GetSysColor(COLOR_INFOBK),
                   hl = GetSysColor(COLOR_HIGHLIGHT), face = GetSysColor(COLOR_BTNFACE);
    // Shifts each channel right by s, then weights it: blend(x, 7, y, 1, 3) is about 7/8 x plus
    // 1/8 y, so a 255 channel mixed with 0 gives 31 * 7 = 217.
    auto blend = [](COLORREF x, int a, COLORREF y, int b, int s) {
        return RGB((GetRValue(x) >> s) * a + (GetRValue(y) >> s) * b, (GetGValue(x) >> s) * a + (GetGValue(y) >> s) * b,
                   (GetBValue(x) >> s) * a + (GetBValue(y) >> s) * b);
    };
    // Channels with any of the top four bits set drop by 11 (red, green) or 15 (blue), so white
    // becomes RGB(244, 244, 240).
    auto dark = [](COLORREF c) {
        int r = GetRValue(c), g = GetGValue(c), b = GetBValue(c);
        return RGB(r & 0xF0 ? r - 11 : r, g & 0xF0 ? g - 11 : g, b & 0xF0 ? b - 15 : b);
    };
    // Expected default for each slot, in slot order.
    COLORREF want[kColourSlots] = {window,
                                   info,
                                   window,
                                   face,
                                   GetSysColor(COLOR_WINDOWTEXT),
                                   GetSysColor(COLOR_WINDOWTEXT),
                                   GetSysColor(COLOR_BTNSHADOW),
                                   GetSysColor(COLOR_WINDOWTEXT) ^ 0xFF0000,
                                   blend(info, 7, hl, 1, 3),
                                   blend(window, 7, hl, 1, 3),
                                   info,
                                   window,
                                   dark(window),
                                   dark(info),
                                   dark(window),
                                   blend(GetSysColor(COLOR_SCROLLBAR), 1, window, 3, 2),
                                   RGB(GetRValue(GetSysColor(COLOR_MENU)) / 2, GetGValue(GetSysColor(COLOR_MENU)) / 2,
                                       GetBValue(GetSysColor(COLOR_MENU)) / 2),
                                   blend(face, 3, hl, 1, 2)};
    for (int s = 0; s < kColourSlots; ++s)
        EXPECT_EQ(ctrl.Send(TVM_GETBKCOLOR, static_cast<WPARAM>(s)), static_cast<LRESULT>(want[s])) << "slot " << s;
    // Slot 18 lies past the last slot, so both get and set answer -1.
    EXPECT_EQ(ctrl.Send(TVM_GETBKCOLOR, 18), -1);
    EXPECT_EQ(ctrl.Send(TVM_SETBKCOLOR, 18, 0), -1);

    // A user colour survives a system colour change; a default follows it. An
    // info colour close to the window colour gets 8 less blue.
    ctrl.Send(TVM_SETTEXTCOLOR, 0, RGB(1, 2, 3));
    SetSysColor(COLOR_INFOBK, RGB(250, 251, 252));
    SetSysColor(COLOR_WINDOW, RGB(255, 255, 255));
    ctrl.Send(WM_SYSCOLORCHANGE);
    EXPECT_EQ(ctrl.Send(TVM_GETTEXTCOLOR), static_cast<LRESULT>(RGB(1, 2, 3)));
    // With the window colour RGB(255, 255, 255) and the info colour RGB(250, 251, 252), blue 252
    // becomes 244, while red and green stay.
    EXPECT_EQ(ctrl.Send(TVM_GETBKCOLOR, 1), static_cast<LRESULT>(RGB(250, 251, 244)));
    // The insert-mark slot keeps the info colour unadjusted.
    EXPECT_EQ(ctrl.Send(TVM_GETINSERTMARKCOLOR), static_cast<LRESULT>(RGB(250, 251, 252)));
    // Passing -1 drops the user colour, and the slot follows the system colour again.
    ctrl.Send(TVM_SETTEXTCOLOR, 0, -1);
    EXPECT_EQ(ctrl.Send(TVM_GETTEXTCOLOR), static_cast<LRESULT>(GetSysColor(COLOR_WINDOWTEXT)));
}

TEST_F(TreeListWindowTest, OptionsAndClampsThroughMessages)
{
    // A set with 5 reads back as 1 and is stored as the bit 0x80000000, so the option is kept as a
    // flag; 9 for FIXEDEDITONLY likewise reads back as 1.
    EXPECT_EQ(ctrl.Send(TVM_SETOPTION, TVOP_SET | TVOP_FIXEDSEPARATOR, 5), 0);
    EXPECT_EQ(ctrl.Send(TVM_SETOPTION, TVOP_FIXEDSEPARATOR), 1);
    EXPECT_EQ(DataOf(ctrl.GetSafeHwnd())->fixedSeparator, 0x80000000u);
    EXPECT_EQ(ctrl.Send(TVM_SETOPTION, TVOP_SCROLLMARGIN), 3);
    EXPECT_EQ(ctrl.Send(TVM_SETOPTION, TVOP_EXPANDEDIMAGEOFFSET), 1);
    EXPECT_EQ(ctrl.Send(TVM_SETOPTION, TVOP_SET | TVOP_FIXEDEDITONLY, 9), 0);
    EXPECT_EQ(ctrl.Send(TVM_SETOPTION, TVOP_FIXEDEDITONLY), 1);
    // An unknown option number answers 0.
    EXPECT_EQ(ctrl.Send(TVM_SETOPTION, TVOP_SET | 99, 1), 0);
    EXPECT_EQ(ctrl.Send(TVM_SETOPTION, TVOP_WINDOWPROC), reinterpret_cast<LRESULT>(&TreeListProc));

    // The item height clamps to 1..256, and -1 restores the font-based height fontHeight + 3.
    ctrl.Send(TVM_SETITEMHEIGHT, 0);
    EXPECT_EQ(ctrl.Send(TVM_GETITEMHEIGHT), 1);
    ctrl.Send(TVM_SETITEMHEIGHT, 300);
    EXPECT_EQ(ctrl.Send(TVM_GETITEMHEIGHT), 256);
    ctrl.Send(TVM_SETITEMHEIGHT, static_cast<WPARAM>(-1));
    EXPECT_EQ(ctrl.Send(TVM_GETITEMHEIGHT), DataOf(ctrl.GetSafeHwnd())->fontHeight + 3);
    // The indent clamps to 5..64.
    ctrl.Send(TVM_SETINDENT, 2);
    EXPECT_EQ(ctrl.Send(TVM_GETINDENT), 5);
    ctrl.Send(TVM_SETINDENT, 100);
    EXPECT_EQ(ctrl.Send(TVM_GETINDENT), 64);
    // The first call returns all the bits now set; the second, with mask 0x400 and value 0, clears
    // only that bit: 0x400F0400 becomes 0x400F0000.
    EXPECT_EQ(ctrl.Send(TVM_SETEXTENDEDSTYLE, 0, 0x400F0400), 0x400F0400);
    EXPECT_EQ(ctrl.Send(TVM_SETEXTENDEDSTYLE, 0x400, 0), 0x400F0000);
    Add(TVI_ROOT, "x");
    // With one item present, extra size 8 is accepted (0) and 0x1000001 is refused (-1).
    EXPECT_EQ(ctrl.Send(TVM_SETEXTRASIZE, 0, 8), 0);
    EXPECT_EQ(ctrl.Send(TVM_SETEXTRASIZE, 0, 0x1000001), -1);
}

// On the first delete notice, the handler deletes the whole tree, re-entering the control in
// mid-delete. The outer call must still answer 1, leave no items and b's data unreadable (0), and
// keep the model passing CheckInvariants.
TEST_F(TreeListWindowTest, TheParentMayDeleteItemsFromInsideNotifications)
{
    HTREEITEM a = Add(TVI_ROOT, "a");
    HTREEITEM b = Add(TVI_ROOT, "b");
    Add(a, "a1");
    ctrl.Send(TVM_SELECTITEM, TVGN_CARET, a);
    g_onNotify = [&](NMHDR& hdr) -> LRESULT {
        if (hdr.code == TVN_DELETEITEMW) ctrl.Send(TVM_DELETEITEM, 0, TVI_ROOT);
        return 0;
    };
    EXPECT_EQ(ctrl.Send(TVM_DELETEITEM, 0, a), 1);
    g_onNotify = nullptr;
    EXPECT_EQ(ctrl.Send(TVM_GETCOUNT), 0);
    EXPECT_EQ(ctrl.Send(TVM_GETITEMDATA, 0, b), 0);
    EXPECT_EQ(DataOf(ctrl.GetSafeHwnd())->model.CheckInvariants(), "");
}

// Forty inserts at one virtual instant only set vscrollQueued; PumpPending then runs the queued
// update once, giving a range ending at 39 and a page of FullRows.
TEST_F(TreeListWindowTest, TheScrollBarFollowsRowsAddedInABurst)
{
    ctrl.Send(TVM_SETITEMHEIGHT, 20);
    headless::Advance(1000);
    for (int i = 0; i < 40; ++i)
        Add(TVI_ROOT, "row");  // one virtual instant
    ControlData* d = DataOf(ctrl.GetSafeHwnd());
    EXPECT_TRUE(d->vscrollQueued);
    PumpPending();
    EXPECT_FALSE(d->vscrollQueued);
    SCROLLINFO si;
    si.fMask = SIF_RANGE | SIF_PAGE;
    ASSERT_TRUE(GetScrollInfo(ctrl.GetSafeHwnd(), SB_VERT, &si));
    EXPECT_EQ(si.nMax, 39);
    EXPECT_EQ(si.nPage, d->model.FullRows());
}

// A deferred delete sends nothing during the call. When PumpPending runs the queue, the parent
// sees only the selection change, with no TVN_DELETEITEMW among the codes.
TEST_F(TreeListWindowTest, AQueuedDeleteNotifiesWhenTheQueueRuns)
{
    HTREEITEM a = Add(TVI_ROOT, "a");
    ctrl.Send(TVM_SELECTITEM, TVGN_CARET, a);
    g_codes.clear();
    EXPECT_EQ(ctrl.Send(TVM_DELETEITEM, TVD_DEFERRED, a), 1);
    EXPECT_TRUE(g_codes.empty());
    PumpPending();
    EXPECT_EQ(g_codes, (std::vector<UINT>{TVN_SELCHANGEDW}));
}

}  // namespace

namespace {

using namespace treelist;
using namespace win;

class TreeListColumnsTest : public TreeListWindowTest {
protected:
    // Position 99 appends, and the result is the new column's index or -1.
    LRESULT AddColumn(const char* text, int pos = 99)
    {
        TreeListColumnInfo ci;
        ci.mask = 0x9000000D;  // the dialog's columns: fmt 0, weight 1
        ci.text = const_cast<char*>(text);
        ci.width = 1;
        return ctrl.Send(TVM_INSERTCOLUMN, static_cast<WPARAM>(pos), reinterpret_cast<LPARAM>(&ci));
    }
    // Reads each width by index through messages, as the parent would.
    std::vector<int> Widths()
    {
        std::vector<int> w;
        for (LRESULT c = 0; c < ctrl.Send(TVM_GETCOLUMNCOUNT); ++c)
            w.push_back(static_cast<int>(ctrl.Send(TVM_GETCOLUMNWIDTH, c)));
        return w;
    }
    int ClientWidth()
    {
        RECT rc;
        GetClientRect(ctrl.GetSafeHwnd(), &rc);
        // A client rectangle starts at 0, so right is the client width.
        return rc.right;
    }
};

// At each control width, the six weighted columns differ by at most one pixel and together fill
// the client width exactly, so any leftover pixels are spread one per column.
TEST_F(TreeListColumnsTest, TheDialogsSixColumnsShareTheWidthThroughResizes)
{
    for (const char* t : {"Device", "Address", "Status", "Timeout", "Pid", "Exe"})
        EXPECT_GE(AddColumn(t), 0);
    HWND header = HwndFrom(ctrl.Send(TVM_GETHEADER));
    ASSERT_TRUE(header);
    EXPECT_EQ(GetClassName(header), "SysHeader32");
    EXPECT_EQ(GetDlgCtrlID(header), 1);
    for (int w : {400, 401, 407, 355, 600, 233, 500}) {
        SCOPED_TRACE(w);
        MoveWindow(ctrl.GetSafeHwnd(), 10, 10, w, 300, true);
        auto ws = Widths();
        ASSERT_EQ(ws.size(), 6u);
        EXPECT_LE(*std::max_element(ws.begin(), ws.end()) - *std::min_element(ws.begin(), ws.end()), 1);
        EXPECT_EQ(std::accumulate(ws.begin(), ws.end(), 0), ClientWidth());
    }
    TreeListColumnInfo ci;
    ci.mask = TVCF_TEXT | TVCF_FMT;
    char buf[4] = "zz";
    ci.text = buf;
    ci.textMax = 0;  // no room: nothing written
    // The call succeeds even when no text can be copied.
    EXPECT_EQ(ctrl.Send(TVM_GETCOLUMN, 1, reinterpret_cast<LPARAM>(&ci)), 1);
    EXPECT_STREQ(buf, "zz");
    ci.textMax = 4;
    ctrl.Send(TVM_GETCOLUMN, 1, reinterpret_cast<LPARAM>(&ci));
    // textMax 4 copies three characters of "Address" plus the terminator.
    EXPECT_STREQ(buf, "Add");
}

TEST_F(TreeListColumnsTest, HorizontalScrollIsClampedToTheColumns)
{
    TreeListColumnInfo ci;
    ci.mask = TVCF_WIDTH;
    ci.width = 700;
    ctrl.Send(TVM_INSERTCOLUMN, 0, reinterpret_cast<LPARAM>(&ci));
    HWND h = ctrl.GetSafeHwnd();
    // The farthest scroll is the column width less one pixel less the client width.
    const int maxX = 700 - 1 - ClientWidth();
    // A request carrying position 5000 in the bits above the low four clamps to maxX.
    ctrl.Send(WM_HSCROLL, 12 | (5000 << 4));
    EXPECT_EQ(DataOf(h)->scrollX, maxX);
    ctrl.Send(WM_HSCROLL, SB_LINEUP);
    // One line step is 16 pixels.
    EXPECT_EQ(DataOf(h)->scrollX, maxX - 16);
    ctrl.Send(WM_HSCROLL, SB_PAGEUP);
    EXPECT_EQ(DataOf(h)->scrollX, 0);
    // With TVS_EX_NOHSCROLL, even SB_BOTTOM leaves scrollX at 0.
    ctrl.Send(TVM_SETEXTENDEDSTYLE, TVS_EX_NOHSCROLL, TVS_EX_NOHSCROLL);
    ctrl.Send(WM_HSCROLL, SB_BOTTOM);
    EXPECT_EQ(DataOf(h)->scrollX, 0);
}

TEST_F(TreeListColumnsTest, ColumnCountLimitsDeletionAndTheHeader)
{
    // 32 columns are the limit: inserts return 0..31, and the 33rd fails with -1.
    for (int i = 0; i < 32; ++i)
        ASSERT_EQ(AddColumn("c"), i);
    EXPECT_EQ(AddColumn("33rd"), -1);
    // Column 0 cannot be deleted while others exist, and index 32 does not exist.
    EXPECT_EQ(ctrl.Send(TVM_DELETECOLUMN, 0), 0);
    EXPECT_EQ(ctrl.Send(TVM_DELETECOLUMN, 32), 0);
    HTREEITEM h = Add(TVI_ROOT, "x");
    TVITEMW it;
    it.mask = TVIF_TEXT | TVIF_SUBITEM;
    it.hItem = h;
    // Column 31, the last one, still takes text.
    it.cChildren = 31;
    it.pszText = const_cast<char*>("last");
    EXPECT_EQ(ctrl.Send(TVM_SETITEMW, 0, reinterpret_cast<LPARAM>(&it)), 1);
    while (ctrl.Send(TVM_GETCOLUMNCOUNT) > 1)
        ASSERT_EQ(ctrl.Send(TVM_DELETECOLUMN, 1), 1);
    ctrl.Send(TVM_SETITEMHEIGHT, 40);
    // Deleting the last column removes the header and brings back the default row height, despite
    // the 40 set just before.
    EXPECT_EQ(ctrl.Send(TVM_DELETECOLUMN, 0), 1);
    EXPECT_EQ(ctrl.Send(TVM_GETHEADER), 0);
    EXPECT_EQ(ctrl.Send(TVM_GETITEMHEIGHT), DataOf(ctrl.GetSafeHwnd())->fontHeight + 3);
}

TEST_F(TreeListColumnsTest, OrderArrayRejectionsAndColumnNotifications)
{
    ctrl.Send(TVM_SETEXTENDEDSTYLE, TVS_EX_COLUMNNOTIFY, TVS_EX_COLUMNNOTIFY);
    g_codes.clear();
    for (int i = 0; i < 3; ++i)
        AddColumn("c");
    // The three inserts together raise six TVN_COLUMNCHANGED notices.
    EXPECT_EQ(std::count(g_codes.begin(), g_codes.end(), TVN_COLUMNCHANGED), 3 + 0 + 1 + 2);
    // Order arrays are refused when an index repeats, an index passes the count, the first entry
    // is not 0, the count differs from the column count, or the array is null.
    uint32_t repeated[] = {0, 1, 1}, outOfRange[] = {0, 1, 5}, notZero[] = {2, 1, 0}, good[] = {0, 2, 1};
    EXPECT_EQ(ctrl.Send(TVM_SETCOLUMNORDERARRAY, 3, reinterpret_cast<LPARAM>(repeated)), 0);
    EXPECT_EQ(ctrl.Send(TVM_SETCOLUMNORDERARRAY, 3, reinterpret_cast<LPARAM>(outOfRange)), 0);
    EXPECT_EQ(ctrl.Send(TVM_SETCOLUMNORDERARRAY, 3, reinterpret_cast<LPARAM>(notZero)), 0);
    EXPECT_EQ(ctrl.Send(TVM_SETCOLUMNORDERARRAY, 2, reinterpret_cast<LPARAM>(good)), 0);
    EXPECT_EQ(ctrl.Send(TVM_SETCOLUMNORDERARRAY, 3, 0), 0);
    g_codes.clear();
    // A valid order is accepted and raises three column notices.
    EXPECT_EQ(ctrl.Send(TVM_SETCOLUMNORDERARRAY, 3, reinterpret_cast<LPARAM>(good)), 1);
    EXPECT_EQ(std::count(g_codes.begin(), g_codes.end(), TVN_COLUMNCHANGED), 3);
    int fromHeader[3] = {};
    EXPECT_NE(ctrl.Send(TVM_GETCOLUMNORDERARRAY, 3, reinterpret_cast<LPARAM>(fromHeader)), 0);
    EXPECT_EQ((std::vector<int>(fromHeader, fromHeader + 3)), (std::vector<int>{0, 2, 1}));
    // TVCO_FROMHEADER is accepted without an array.
    EXPECT_EQ(ctrl.Send(TVM_SETCOLUMNORDERARRAY, TVCO_FROMHEADER, 0), 1);
}

TEST_F(TreeListColumnsTest, DividerDragsFollowTheResizeRules)
{
    AddColumn("a");
    AddColumn("b");
    HWND header = HwndFrom(ctrl.Send(TVM_GETHEADER));
    // Presses on the first column's divider, one pixel inside its right edge, moves by dx and
    // releases, all in screen coordinates.
    auto drag = [&](int dx) {
        RECT r;
        SendMessage(header, HDM_GETITEMRECT, 0, reinterpret_cast<LPARAM>(&r));
        int y = (r.top + r.bottom) / 2;
        headless::sim::Down(input::Button::Left, headless::sim::ToScreen(header, r.right - 1, y));
        headless::sim::Move(headless::sim::ToScreen(header, r.right - 1 + dx, y));
        headless::sim::Up(input::Button::Left, headless::sim::ToScreen(header, r.right - 1 + dx, y));
    };
    int w0 = static_cast<int>(ctrl.Send(TVM_GETCOLUMNWIDTH, 0));
    ctrl.Send(TVM_SETEXTENDEDSTYLE, TVS_EX_NOCOLUMNRESIZE, TVS_EX_NOCOLUMNRESIZE);
    drag(-40);
    EXPECT_EQ(ctrl.Send(TVM_GETCOLUMNWIDTH, 0), w0);
    ctrl.Send(TVM_SETEXTENDEDSTYLE, TVS_EX_NOCOLUMNRESIZE, 0);
    headless::Advance(1000);  // not a double click
    drag(-40);
    EXPECT_EQ(ctrl.Send(TVM_GETCOLUMNWIDTH, 0), w0 - 40);
    EXPECT_EQ(DataOf(ctrl.GetSafeHwnd())->columns.Column(0).width, w0 - 40);
    // A divider double click fits the column to its content (nothing here: 8).
    drag(0);
    drag(0);
    EXPECT_EQ(ctrl.Send(TVM_GETCOLUMNWIDTH, 0), 8);
}

TEST_F(TreeListColumnsTest, ColumnEditDataIsCopied)
{
    AddColumn("a");
    AddColumn("b");
    std::string one = "first", two = "second";
    const char* list[] = {one.c_str(), two.c_str(), nullptr, "never read"};
    WPARAM w = 0x8 | (1u << 8) | (1u << 11) | (5u << 25);  // flag 0x8, mode 1, column 1, at most 5 entries
    EXPECT_EQ(ctrl.Send(TVM_SETCOLUMNEDIT, w, reinterpret_cast<LPARAM>(list)), 1);
    // Changing the caller's string after the call shows the list was copied; the null entry ends
    // the list, so "never read" is not taken.
    one.assign("changed");
    const auto& col = DataOf(ctrl.GetSafeHwnd())->columns.Column(1);
    EXPECT_EQ(col.editList, (std::vector<std::string>{"first", "second"}));
    // A column's edit param starts at -1.
    EXPECT_EQ(col.editParam, -1);
    EXPECT_EQ(ctrl.Send(TVM_SETCOLUMNEDITPARAM, 1, 4), 1);
    EXPECT_EQ(ctrl.Send(TVM_SETCOLUMNEDITPARAM, 0, 4), 0);     // no edit mode
    EXPECT_EQ(ctrl.Send(TVM_SETCOLUMNEDIT, (6u << 8), 0), 0);  // column 0 takes no check boxes
    // Column 40 is beyond the two columns, so the colour request answers -1.
    EXPECT_EQ(ctrl.Send(TVM_SETCOLUMNCOLOR, 40, 0), -1);
}

}  // namespace

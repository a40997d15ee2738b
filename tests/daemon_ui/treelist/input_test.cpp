// Input and notifications through the simulator: hit codes, selection in
// its three forms, the notification order of clicks, keys, check boxes, the
// wheel and scroll requests, incremental search, tooltips and the control's
// own drag and drop.
#include "treelist_fixture.h"

namespace {

using namespace tltest;
using treelist::NM_CLICK;
using treelist::NM_DBLCLK;
using treelist::NM_RCLICK;

// Extends the shared fixture with helpers for hit tests, clicks on an item's text, reading the
// caret and driving a drag. The simulator's input calls take screen points, while the item and
// cell rectangles are client coordinates, so the helpers convert wherever raw simulator input is
// used.
class TreeListInputTest : public TreeListFixture {
protected:
    // Sends TVM_HITTEST for a client point and returns the item and flags that the control wrote
    // into the struct, so the cases below can compare both at once.
    Hit HitAt(int x, int y)
    {
        TVHITTESTINFO info;
        info.pt = {x, y};
        const LRESULT r = Send(TVM_HITTEST, 0, reinterpret_cast<LPARAM>(&info));
        // The message's result and the hItem written into the struct must agree. A mismatch fails
        // here, inside the helper, before the caller compares flags.
        EXPECT_EQ(r, info.hItem);
        Hit h;
        h.item = static_cast<uint32_t>(info.hItem);
        h.flags = info.flags;
        return h;
    }
    // Picks a point 4 pixels inside the left edge of the text-only rectangle, centred vertically.
    // A click there lands on TVHT_ONTEXT rather than on the button or the indent.
    POINT TextPoint(HTREEITEM item)
    {
        const RECT r = ItemRect(item, TVIR_TEXTONLY);
        return POINT{r.left + 4, (r.top + r.bottom) / 2};
    }
    void ClickItem(HTREEITEM item) { Click(TextPoint(item)); }
    HTREEITEM Caret() { return Send(TVM_GETNEXTITEM, TVGN_CARET); }
    // ORs TVS_DRAGENABLE into the current window style and keeps every other style bit; each drag
    // test calls it before adding its items.
    void AllowDrag() { SetWindowLongPtr(hwnd, GWL_STYLE, GetWindowLongPtr(hwnd, GWL_STYLE) | TVS_DRAGENABLE); }
    // Used wherever headless::sim::Down, Move or Up is called, since those take screen points;
    // sim::Click takes the window and client coordinates instead.
    POINT Screen(POINT p) { return headless::sim::ToScreen(hwnd, p.x, p.y); }
    // Presses the left button at `from`, moves through each point of `path` in order, and releases
    // at the last point only when `release` is true. Tests that pass false inspect the drag while
    // it runs and then release or cancel it themselves.
    void DragFromTo(POINT from, std::vector<POINT> path, bool release = true)
    {
        headless::sim::Down(input::Button::Left, Screen(from));
        for (POINT p : path)
            headless::sim::Move(Screen(p));
        // path.back() is read here, so a caller that releases must give at least one point.
        if (release) headless::sim::Up(input::Button::Left, Screen(path.back()));
    }
};

// T10 and the hit codes across column 0 and the cells.
TEST_F(TreeListInputTest, HitCodesAcrossColumnZeroAndTheCells)
{
    // Column 0 holds the tree; the left-aligned and centred cell columns let both alignments be
    // probed.
    AddColumn("tree", 160);
    AddColumn("left", 100);
    AddColumn("centre", 100, TVCFMT_CENTER);
    HTREEITEM a = Add(TVI_ROOT, "parent");
    HTREEITEM child = Add(a, "child");
    // The parent is expanded so that the child has a laid-out row and a rectangle to aim at.
    Send(TVM_EXPAND, TVE_EXPAND, a);
    SetCell(a, 1, "ab");
    // A centred cell with empty text: its middle still counts as cell text and its edge as beyond
    // it, as the two cases below check.
    SetCell(child, 2, "");
    const RECT rowA = ItemRect(a), rowC = ItemRect(child);
    const int midA = (rowA.top + rowA.bottom) / 2, midC = (rowC.top + rowC.bottom) / 2;
    const RECT textA = ItemRect(a, TVIR_TEXTONLY);
    const RECT cellA1 = CellRect(a, 1, true), cellC2 = CellRect(child, 2, true);
    // Takes the left-edge entry after the third column as the right end of all the columns, minus
    // scrollX to get a client x.
    const int lastRight = D().columns.Left()[3] - D().scrollX;
    // The cell's column index travels in the flags from bit 24 upward, so column 1 adds 0x01000000
    // and column 2 adds 0x02000000 to the hit code.
    const UINT c1 = 1u << 24, c2 = 2u << 24;
    // Each case gives a label for the failure message, a client point, the expected flags, and the
    // expected item (0 where no item is hit).
    struct Case {
        const char* what;
        POINT pt;
        UINT flags;
        HTREEITEM item;
    } cases[] = {
        {"above", {5, -1}, TVHT_ABOVE, 0},
        {"header strip", {5, D().headerHeight / 2}, TVHT_ABOVE, 0},
        {"left", {-1, midA}, TVHT_TOLEFT, 0},
        {"right", {D().clientWidth, midA}, TVHT_TORIGHT, 0},
        {"below", {5, D().clientHeight}, TVHT_BELOW, 0},
        {"below the rows", {5, rowC.bottom + 2}, TVHT_NOWHERE, 0},
        {"button", {M().ButtonCentre(), midA}, TVHT_ONITEMBUTTON, a},
        {"button reach", {M().ButtonCentre() + 7, midA + 7}, TVHT_ONITEMBUTTON, a},
        {"indent", {M().ButtonCentre() + 9, midA}, TVHT_ONITEMINDENT, a},
        {"child's indent", {3, midC}, TVHT_ONITEMINDENT, child},
        {"text", {textA.left + 3, midA}, TVHT_ONTEXT, a},
        {"right of the text", {textA.right + 2, midA}, TVHT_ONITEMRIGHT, a},
        {"cell text", {cellA1.left + 3, midA}, TVHT_ONCELLTEXT | c1, a},
        {"beyond the cell text", {cellA1.right - 3, midA}, TVHT_ONCELLRIGHT | c1, a},
        {"empty centred cell's middle", {(cellC2.left + cellC2.right) / 2, midC}, TVHT_ONCELLTEXT | c2, child},
        {"empty centred cell's edge", {cellC2.left + 2, midC}, TVHT_ONCELLRIGHT | c2, child},
        {"cell without a record", {cellA1.left + 3, midC}, TVHT_ONCELLTEXT | c1, child},
        {"right of the columns", {lastRight + 3, midA}, TVHT_RIGHTOFCOLUMNS, a},
    };
    // The last case needs a point inside the client area. With widths 160+100+100 the columns end
    // near x=360, and a point at or beyond clientWidth would report TVHT_TORIGHT instead.
    ASSERT_LT(lastRight + 3, D().clientWidth);
    for (const auto& c : cases) {
        const Hit h = HitAt(c.pt.x, c.pt.y);
        EXPECT_EQ(h.flags, c.flags) << c.what;
        EXPECT_EQ(static_cast<HTREEITEM>(h.item), c.item) << c.what;
    }
    // A state image list and an image list add their areas before the text.
    HIMAGELIST images = ImageList_Create(16, 16, ILC_COLOR32, 1, 1);
    // The bitmap is created with no bits; only the presence of one 16x16 image matters for the
    // layout.
    HBITMAP bm = CreateBitmap(16, 16, 1, 32, nullptr);
    ImageList_Add(images, bm, nullptr);
    // ImageList_Add copies the bitmap into the list, so the bitmap handle can be deleted at once.
    DeleteObject(bm);
    Send(TVM_SETIMAGELIST, TVSIL_NORMAL, reinterpret_cast<LPARAM>(images));
    // Check boxes give every row a state-image area before the icon.
    SetWindowLongPtr(hwnd, GWL_STYLE, GetWindowLongPtr(hwnd, GWL_STYLE) | TVS_CHECKBOXES);
    TVITEMW it;
    it.mask = TVIF_IMAGE;
    it.hItem = a;
    it.iImage = 0;
    // Assigning image 0 to `a` gives its row an icon area between the state icon and the text.
    Send(TVM_SETITEMW, 0, reinterpret_cast<LPARAM>(&it));
    // LayoutColumn0 yields the x of the state icon, the image and the text for `a`; each probe
    // goes 2 pixels into its area.
    const Column0Layout L = LayoutColumn0(D(), static_cast<uint32_t>(a));
    // The row rectangle is read again after the style and image list changes rather than reusing
    // rowA.
    const RECT rowA2 = ItemRect(a);
    const int mid2 = (rowA2.top + rowA2.bottom) / 2;
    EXPECT_EQ(HitAt(L.stateX + 2, mid2).flags, TVHT_ONITEMSTATEICON);
    EXPECT_EQ(HitAt(L.imageX + 2, mid2).flags, TVHT_ONITEMICON);
    EXPECT_EQ(HitAt(L.textX + 2, mid2).flags, TVHT_ONTEXT);
}

TEST_F(TreeListInputTest, SingleSelectionByClickAndARefusedChange)
{
    HTREEITEM a = Add(TVI_ROOT, "a");
    HTREEITEM b = Add(TVI_ROOT, "b");
    ClickItem(a);
    EXPECT_EQ(Caret(), a);
    // Notes are cleared so that only the second click's notifications are checked.
    g_notes.clear();
    ClickItem(b);
    EXPECT_EQ(Caret(), b);
    // The selection pair must come before NM_CLICK, and TVN_LBUTTONUP must come last.
    EXPECT_EQ(Codes({TVN_SELCHANGINGW, TVN_SELCHANGEDW, NM_CLICK, TVN_LBUTTONUP}),
              (std::vector<UINT>{TVN_SELCHANGINGW, TVN_SELCHANGEDW, NM_CLICK, TVN_LBUTTONUP}));
    // In the selection note, `item` is the newly selected item and `other` is the one it replaced.
    const Note changed = Of(TVN_SELCHANGEDW).front();
    EXPECT_EQ(changed.action, TVC_BYMOUSE);
    EXPECT_EQ(changed.item, b);
    EXPECT_EQ(changed.other, a);
    EXPECT_EQ(changed.mask, 0x801Cu);
    EXPECT_FALSE(State(a) & TVIS_SELECTED);
    // An answer of 1 to TVN_SELCHANGINGW vetoes the change. The answer stays installed for the
    // rest of the test.
    g_answers[TVN_SELCHANGINGW] = [](NMHDR&) -> LRESULT { return 1; };
    g_notes.clear();
    ClickItem(a);
    // The caret stays on b, and its selected state is untouched by the refused change.
    EXPECT_EQ(Caret(), b);
    EXPECT_TRUE(State(b) & TVIS_SELECTED);
    EXPECT_FALSE(State(a) & TVIS_SELECTED);
    EXPECT_TRUE(Of(TVN_SELCHANGEDW).empty());
    EXPECT_TRUE(Of(NM_CLICK).empty());  // the click's handling stops
}

TEST_F(TreeListInputTest, MultiSelectionWithCtrlShiftAndPlainClicks)
{
    // TVM_SETEXTENDEDSTYLE takes the mask in wParam and the new bits in lParam, here turning on
    // multi-selection only.
    Send(TVM_SETEXTENDEDSTYLE, TVS_EX_MULTISELECT, TVS_EX_MULTISELECT);
    std::vector<HTREEITEM> items;
    for (const char* t : {"a", "b", "c", "d", "e"})
        items.push_back(Add(TVI_ROOT, t));
    // Collects the selected items in row order, which is the order of every expected vector below.
    auto selected = [&] {
        std::vector<HTREEITEM> s;
        for (HTREEITEM it : items)
            if (State(it) & TVIS_SELECTED) s.push_back(it);
        return s;
    };
    ClickItem(items[0]);
    // Ctrl stays down across the next two clicks and is released below.
    headless::sim::KeyDown(VK_CONTROL);
    ClickItem(items[2]);
    EXPECT_EQ(selected(), (std::vector<HTREEITEM>{items[0], items[2]}));
    ClickItem(items[0]);  // Ctrl on a selected item deselects it
    EXPECT_EQ(selected(), (std::vector<HTREEITEM>{items[2]}));
    headless::sim::KeyUp(VK_CONTROL);
    // Shift: the range from the anchor, the caret before the move while
    // fewer than two items are selected (a, just deselected by Ctrl).
    headless::sim::KeyDown(VK_SHIFT);
    // The Shift range runs from anchor a to d, which is four items.
    ClickItem(items[3]);
    EXPECT_EQ(selected(), (std::vector<HTREEITEM>{items[0], items[1], items[2], items[3]}));
    // A second Shift click on b shrinks the range to a..b: the anchor stays at a and the items
    // past b are deselected.
    ClickItem(items[1]);
    headless::sim::KeyUp(VK_SHIFT);
    EXPECT_EQ(selected(), (std::vector<HTREEITEM>{items[0], items[1]}));
    // Without TVOP_SET in wParam, the option message reads the count; 2 matches a and b.
    EXPECT_EQ(Send(TVM_SETOPTION, TVOP_SELECTEDCOUNT), 2);
    // A press on one of several selected items selects only it on release.
    ClickItem(items[0]);
    EXPECT_EQ(selected(), (std::vector<HTREEITEM>{items[0]}));
    // An empty string from CheckInvariants means the model found nothing inconsistent.
    EXPECT_EQ(M().CheckInvariants(), "");
}

TEST_F(TreeListInputTest, CellSelectionMovesTheCaretColumn)
{
    Send(TVM_SETEXTENDEDSTYLE, TVS_EX_CELLSELECT, TVS_EX_CELLSELECT);
    AddColumn("tree", 120);
    AddColumn("one", 80);
    AddColumn("two", 80);
    HTREEITEM a = Add(TVI_ROOT, "a");
    SetCell(a, 2, "cell");
    // Clicks the middle of column 2's cell; under cell selection this sets both the caret item and
    // the caret column.
    Click(Mid(CellRect(a, 2, true)));
    EXPECT_EQ(Caret(), a);
    EXPECT_EQ(Send(TVM_GETNEXTITEM, TVGN_CARETCOLUMN), 2);
    // TVN_SELCHANGEDW reports the column as well as the item.
    EXPECT_EQ(Of(TVN_SELCHANGEDW).back().column, 2u);
    Press(VK_LEFT);
    EXPECT_EQ(Send(TVM_GETNEXTITEM, TVGN_CARETCOLUMN), 1);
    // Two more Lefts from column 1 end at column 0: the column does not go below 0.
    Press(VK_LEFT);
    Press(VK_LEFT);
    EXPECT_EQ(Send(TVM_GETNEXTITEM, TVGN_CARETCOLUMN), 0);
    Press(VK_RIGHT);
    EXPECT_EQ(Send(TVM_GETNEXTITEM, TVGN_CARETCOLUMN), 1);
    // TVM_SELECTCELL takes the column in wParam and the item in lParam and returns 1 when it moves
    // the caret.
    EXPECT_EQ(Send(TVM_SELECTCELL, 2, a), 1);
    EXPECT_EQ(Send(TVM_GETNEXTITEM, TVGN_CARETCOLUMN), 2);
    // Without cell selection the caret column is always 0.
    Send(TVM_SETEXTENDEDSTYLE, TVS_EX_CELLSELECT, 0);
    EXPECT_EQ(Send(TVM_GETNEXTITEM, TVGN_CARETCOLUMN), 0);
}

// Under cell selection (the device tree's style) the first displayed column
// folds and unfolds as a tree does: Right unfolds a folded branch before it
// steps to the next column, Left folds an unfolded one and then goes to the
// parent; in the other columns the arrows step between the columns.
TEST_F(TreeListInputTest, UnderCellSelectionRightUnfoldsAndLeftFolds)
{
    Send(TVM_SETEXTENDEDSTYLE, TVS_EX_CELLSELECT, TVS_EX_CELLSELECT);
    AddColumn("tree", 120);
    AddColumn("one", 80);
    AddColumn("two", 80);
    HTREEITEM a = Add(TVI_ROOT, "a");
    HTREEITEM a1 = Add(a, "a1");
    Add(a1, "a1x");
    HTREEITEM b = Add(TVI_ROOT, "b");
    // The focus is set so that the simulated key presses reach the control.
    SetFocus(hwnd);
    Send(TVM_SELECTITEM, TVGN_CARET, a);
    const auto column = [&] { return Send(TVM_GETNEXTITEM, TVGN_CARETCOLUMN); };
    const auto unfolded = [&](HTREEITEM i) { return (State(i) & TVIS_EXPANDED) != 0; };
    // Each step presses one key, then checks the caret, the caret column and the fold state of a
    // and a1. For example, step 0 presses Right on a folded `a`: a unfolds and the column stays 0.
    // Step 1's Right then moves to column 1.
    struct Step {
        UINT key;
        HTREEITEM caret;
        LRESULT column;
        bool aUnfolded, a1Unfolded;
    } steps[] = {
        {VK_RIGHT, a, 0, true, false},  // unfolds
        {VK_RIGHT, a, 1, true, false},  // then steps right
        {VK_RIGHT, a, 2, true, false},  {VK_RIGHT, a, 2, true, false}, {VK_LEFT, a, 1, true, false},
        {VK_LEFT, a, 0, true, false},   {VK_DOWN, a1, 0, true, false}, {VK_RIGHT, a1, 0, true, true},
        {VK_LEFT, a1, 0, true, false},  // folds
        {VK_LEFT, a, 0, true, false},   // then goes to the parent
        {VK_LEFT, a, 0, false, false},  {VK_LEFT, a, 0, false, false}, {VK_DOWN, b, 0, false, false},
        {VK_RIGHT, b, 1, false, false},  // nothing to unfold
    };
    // Counts the steps for SCOPED_TRACE so that a failure names the step's index.
    int n = 0;
    for (const auto& step : steps) {
        SCOPED_TRACE(n++);
        Press(step.key);
        EXPECT_EQ(Caret(), step.caret);
        EXPECT_EQ(column(), step.column);
        EXPECT_EQ(unfolded(a), step.aUnfolded);
        EXPECT_EQ(unfolded(a1), step.a1Unfolded);
    }
}

// TA1: NM_DBLCLK follows the edit attempt; the item toggles only when no
// editor started and the parent answered 0.
TEST_F(TreeListInputTest, ClickAndDoubleClickNotifyInOrder)
{
    HTREEITEM a = Add(TVI_ROOT, "parent");
    Add(a, "child");
    // The second press falls within the double-click window, so the control handles the pair as a
    // click followed by a double click.
    DoubleClick(TextPoint(a));
    // Only the listed codes are compared, in the order they were recorded.
    const std::vector<UINT> order =
        Codes({NM_CLICK, NM_DBLCLK, TVN_BEGINEDITREQUEST, TVN_BEGINLABELEDITW, TVN_LBUTTONUP, TVN_ITEMEXPANDINGW});
    // The first press yields NM_CLICK and TVN_LBUTTONUP. The second yields the edit request,
    // NM_DBLCLK, the expansion and its button-up. TVN_BEGINLABELEDITW is missing because no editor
    // started.
    EXPECT_EQ(order, (std::vector<UINT>{NM_CLICK, TVN_LBUTTONUP, TVN_BEGINEDITREQUEST, NM_DBLCLK, TVN_ITEMEXPANDINGW,
                                        TVN_LBUTTONUP}));
    EXPECT_EQ(Of(TVN_BEGINEDITREQUEST).front().startKey, TVSK_DBLCLK);
    EXPECT_TRUE(State(a) & TVIS_EXPANDED);
    const Note click = Of(NM_CLICK).front();
    EXPECT_EQ(click.item, a);
    EXPECT_EQ(click.mask, 0x401Cu);
    EXPECT_EQ(click.action, TVHT_ONTEXT);

    // An editor starts: TVN_BEGINLABELEDITW comes before NM_DBLCLK, no toggle.
    headless::Advance(1000);
    // Clearing the notes confines the next order check to the second double click.
    g_notes.clear();
    // With this answer installed the request does start an editor, as the TVN_BEGINLABELEDITW in
    // the next expectation shows.
    g_answers[TVN_BEGINEDITREQUEST] = [](NMHDR&) -> LRESULT { return 0x80000001; };
    DoubleClick(TextPoint(a));
    EXPECT_EQ(Codes({NM_DBLCLK, TVN_BEGINEDITREQUEST, TVN_BEGINLABELEDITW, TVN_ITEMEXPANDINGW}),
              (std::vector<UINT>{TVN_BEGINEDITREQUEST, TVN_BEGINLABELEDITW, NM_DBLCLK}));
    // `a` is still expanded from the first double click; a toggle would have folded it.
    EXPECT_TRUE(State(a) & TVIS_EXPANDED);
    // Ends the editor before the next double click so that no edit stays open.
    Send(TVM_ENDEDITLABELNOW, 1);
    // A non-zero NM_DBLCLK answer stops the toggle.
    headless::Advance(1000);
    // Removes the edit-start answer before installing the NM_DBLCLK one.
    g_answers.clear();
    g_answers[NM_DBLCLK] = [](NMHDR&) -> LRESULT { return 1; };
    DoubleClick(TextPoint(a));
    // `a` is still expanded, so the non-zero answer stopped the toggle.
    EXPECT_TRUE(State(a) & TVIS_EXPANDED);
    // The button toggles on a press; NM_CLICK answered non-zero stops it.
    headless::Advance(1000);
    const RECT r = ItemRect(a);
    // A press on the button folds the expanded `a`, with no double click involved.
    Click(M().ButtonCentre(), (r.top + r.bottom) / 2);
    EXPECT_FALSE(State(a) & TVIS_EXPANDED);
    // Each pair of clicks is separated by a second of virtual time so that two presses are never
    // paired as a double click.
    headless::Advance(1000);
    g_answers[NM_CLICK] = [](NMHDR&) -> LRESULT { return 1; };
    Click(M().ButtonCentre(), (r.top + r.bottom) / 2);
    // `a` stays folded because NM_CLICK now answers 1.
    EXPECT_FALSE(State(a) & TVIS_EXPANDED);
}

TEST_F(TreeListInputTest, KeysMoveTheCaret)
{
    HTREEITEM a = Add(TVI_ROOT, "a");
    HTREEITEM a1 = Add(a, "a1");
    HTREEITEM a2 = Add(a, "a2");
    HTREEITEM b = Add(TVI_ROOT, "b");
    // Expanding `a` makes a1 and a2 visible rows for the arrow keys to reach.
    Send(TVM_EXPAND, TVE_EXPAND, a);
    SetFocus(hwnd);
    Send(TVM_SELECTITEM, TVGN_CARET, a);
    // Traced from `a`, Down gives a1, a2 and b, and a further Down at the last row stays on b. Up
    // gives a2 and Back goes to the parent a. End and Home reach the last and first rows. Right on
    // the expanded `a` enters a1 and Left returns to a. With four rows, PageDown lands on b and
    // PageUp on a.
    struct Case {
        UINT key;
        HTREEITEM expect;
    } cases[] = {
        {VK_DOWN, a1}, {VK_DOWN, a2}, {VK_DOWN, b},   {VK_DOWN, b}, {VK_UP, a2},  {VK_BACK, a},
        {VK_END, b},   {VK_HOME, a},  {VK_RIGHT, a1}, {VK_LEFT, a}, {VK_NEXT, b}, {VK_PRIOR, a},
    };
    for (const auto& c : cases) {
        g_notes.clear();
        Press(c.key);
        EXPECT_EQ(Caret(), c.expect) << "key " << c.key;
        // ASSERT stops the loop before back() could be called on an empty list.
        ASSERT_FALSE(Of(TVN_KEYDOWN).empty());
        EXPECT_EQ(Of(TVN_KEYDOWN).back().startKey, c.key);
    }
    // Left collapses an expanded item, Right expands it again.
    Press(VK_LEFT);
    // After the last case the caret is on `a`, which is expanded, so Left folds it.
    EXPECT_FALSE(State(a) & TVIS_EXPANDED);
    Press(VK_RIGHT);
    EXPECT_TRUE(State(a) & TVIS_EXPANDED);
    // Key selection reports TVC_BYKEYBOARD.
    g_notes.clear();
    Press(VK_DOWN);
    EXPECT_EQ(Of(TVN_SELCHANGEDW).back().action, TVC_BYKEYBOARD);
    // Return: NM_RETURN, then an edit request with start key 13.
    g_notes.clear();
    // The caret is on a1 after the Down above when Return is pressed.
    Press(VK_RETURN);
    EXPECT_EQ(Codes({NM_RETURN, TVN_BEGINEDITREQUEST}), (std::vector<UINT>{NM_RETURN, TVN_BEGINEDITREQUEST}));
    EXPECT_EQ(Of(TVN_BEGINEDITREQUEST).back().startKey, TVSK_RETURN);
}

TEST_F(TreeListInputTest, SpaceTogglesTheCheckBoxUnlessOption12Locks)
{
    SetWindowLongPtr(hwnd, GWL_STYLE, GetWindowLongPtr(hwnd, GWL_STYLE) | TVS_CHECKBOXES);
    HTREEITEM a = Add(TVI_ROOT, "a");
    HTREEITEM b = Add(TVI_ROOT, "b");
    // Under TVS_CHECKBOXES a new item starts at state image 1. Space moves it to 2 and a second
    // Space moves it back to 1.
    EXPECT_EQ(State(a) & TVIS_STATEIMAGEMASK, INDEXTOSTATEIMAGEMASK(1));
    SetFocus(hwnd);
    Send(TVM_SELECTITEM, TVGN_CARET, a);
    Press(VK_SPACE);
    EXPECT_EQ(State(a) & TVIS_STATEIMAGEMASK, INDEXTOSTATEIMAGEMASK(2));
    ASSERT_EQ(Of(TVN_CHECKCHANGED).size(), 1u);
    const Note n = Of(TVN_CHECKCHANGED).front();
    EXPECT_EQ(n.action, TVCC_STATEICON);
    EXPECT_EQ(n.item, a);
    EXPECT_EQ(n.mask, 0x1Du);
    EXPECT_EQ(n.state & TVIS_STATEIMAGEMASK, INDEXTOSTATEIMAGEMASK(2));
    EXPECT_EQ(n.text, "a");
    Press(VK_SPACE);
    EXPECT_EQ(State(a) & TVIS_STATEIMAGEMASK, INDEXTOSTATEIMAGEMASK(1));
    // Option 12: a state bit that locks the box.
    Send(TVM_SETOPTION, TVOP_SET | TVOP_CHECKLOCKMASK, TVIS_BOLD);
    TVITEMW it;
    it.mask = TVIF_STATE;
    it.hItem = a;
    // Setting state and stateMask to the same single bit sets only that bit.
    it.state = it.stateMask = TVIS_BOLD;
    Send(TVM_SETITEMW, 0, reinterpret_cast<LPARAM>(&it));
    g_notes.clear();
    Press(VK_SPACE);
    EXPECT_EQ(State(a) & TVIS_STATEIMAGEMASK, INDEXTOSTATEIMAGEMASK(1));
    EXPECT_TRUE(Of(TVN_CHECKCHANGED).empty());
    // A click on the state icon toggles too; single check keeps one checked.
    Send(TVM_SETEXTENDEDSTYLE, TVS_EX_SINGLECHECK, TVS_EX_SINGLECHECK);
    // Resetting the lock mask to 0 frees the box, even though `a` keeps its bold bit.
    Send(TVM_SETOPTION, TVOP_SET | TVOP_CHECKLOCKMASK, 0);
    const Column0Layout L = LayoutColumn0(D(), static_cast<uint32_t>(a));
    const RECT ra = ItemRect(a), rb = ItemRect(b);
    // The state-icon x from a's layout is reused for b. Both are top-level rows, so the x is the
    // same.
    Click(L.stateX + 3, (ra.top + ra.bottom) / 2);
    EXPECT_EQ(State(a) & TVIS_STATEIMAGEMASK, INDEXTOSTATEIMAGEMASK(2));
    g_notes.clear();
    Click(L.stateX + 3, (rb.top + rb.bottom) / 2);
    EXPECT_EQ(State(b) & TVIS_STATEIMAGEMASK, INDEXTOSTATEIMAGEMASK(2));
    EXPECT_EQ(State(a) & TVIS_STATEIMAGEMASK, INDEXTOSTATEIMAGEMASK(1));
    ASSERT_FALSE(Of(TVN_CHECKCHANGED).empty());
    // `other` names a, the item that single check unchecked when b was checked.
    EXPECT_EQ(Of(TVN_CHECKCHANGED).back().other, a);
    // Waiting keeps the next click from pairing with the previous one as a double click.
    headless::Advance(1000);
    Click(L.stateX + 3, (rb.top + rb.bottom) / 2);  // stays checked
    EXPECT_EQ(State(b) & TVIS_STATEIMAGEMASK, INDEXTOSTATEIMAGEMASK(2));
}

TEST_F(TreeListInputTest, TheWheelScrollsTwoRowsANotchAndNineWithCtrl)
{
    // Eighty rows leave room to scroll in both directions.
    for (int i = 0; i < 80; ++i)
        Add(TVI_ROOT, "row");
    const POINT inside = Screen({50, 50});
    // The cursor is moved inside the window before the wheel is turned there.
    headless::sim::Move(inside);
    SetFocus(hwnd);
    // One notch down (-120) moves the top row from 0 to 2.
    headless::sim::Wheel(-120, inside);
    EXPECT_EQ(M().TopRow(), 2u);
    // With Ctrl, the same notch adds nine rows: 2 + 9 = 11.
    headless::sim::KeyDown(VK_CONTROL);
    headless::sim::Wheel(-120, inside);
    headless::sim::KeyUp(VK_CONTROL);
    EXPECT_EQ(M().TopRow(), 11u);
    // With Shift, one notch up moves from 11 to 5, six rows.
    headless::sim::KeyDown(VK_SHIFT);
    headless::sim::Wheel(120, inside);
    headless::sim::KeyUp(VK_SHIFT);
    EXPECT_EQ(M().TopRow(), 5u);
    // Ten notches up would go 20 rows back from 5; the top row stops at 0.
    headless::sim::Wheel(120 * 10, inside);
    EXPECT_EQ(M().TopRow(), 0u);
}

TEST_F(TreeListInputTest, ARefusedScrollRequestDoesNotScroll)
{
    for (int i = 0; i < 80; ++i)
        Add(TVI_ROOT, "row");
    // With this style the control asks the parent before it scrolls, and the answer of 1 below
    // refuses each request.
    Send(TVM_SETEXTENDEDSTYLE, TVS_EX_SCROLLREQUEST, TVS_EX_SCROLLREQUEST);
    g_answers[TVN_SCROLLREQUEST] = [](NMHDR&) -> LRESULT { return 1; };
    const POINT inside = Screen({50, 50});
    SetFocus(hwnd);
    headless::sim::Wheel(-120, inside);
    EXPECT_EQ(M().TopRow(), 0u);
    ASSERT_EQ(Of(TVN_SCROLLREQUEST).size(), 1u);
    const Note w = Of(TVN_SCROLLREQUEST).front();
    EXPECT_EQ(w.column, 1u);  // vertical
    EXPECT_EQ(w.action, TVSR_WHEEL);
    EXPECT_EQ(w.other, 2);  // the row it would have scrolled to
    // A scroll-bar line request is also asked about and refused; its `action` carries the SB_
    // code.
    Send(WM_VSCROLL, SB_LINEDOWN);
    EXPECT_EQ(M().TopRow(), 0u);
    EXPECT_EQ(Of(TVN_SCROLLREQUEST).back().action, static_cast<UINT>(SB_LINEDOWN));
    // With no answer installed the request passes, and the top row moves from 0 to 1.
    g_answers.clear();
    Send(WM_VSCROLL, SB_LINEDOWN);
    EXPECT_EQ(M().TopRow(), 1u);
    // Keys ask with reason 10, scrolling into view with 9.
    Chord(VK_CONTROL, VK_DOWN);
    EXPECT_EQ(Of(TVN_SCROLLREQUEST).back().action, TVSR_KEYS);
    EXPECT_EQ(M().TopRow(), 2u);
    // Bringing row 70 into view scrolls far past the current top and asks first.
    Send(TVM_ENSUREVISIBLE, 0, M().Rows()[70]);
    EXPECT_EQ(Of(TVN_SCROLLREQUEST).back().action, TVSR_INTOVIEW);
}

// Typed letters search while they come quickly; a pause starts over.
TEST_F(TreeListInputTest, IncrementalSearchRunsOnTheVirtualClock)
{
    std::vector<HTREEITEM> items;
    for (const char* t :
         {"zero", "apple", "Banana", "abacus", "apricot", "bread", "\xC3\x97 times", "\xC3\xB7 division"})
        items.push_back(Add(TVI_ROOT, t));
    SetFocus(hwnd);
    Send(TVM_SELECTITEM, TVGN_CARET, items[0]);
    headless::Advance(5000);  // the search text is process-wide: let an earlier one age
    // From "zero", the first row below that starts with "a" is apple (items[1]).
    Type("a");
    EXPECT_EQ(Caret(), items[1]);
    headless::Advance(700);  // under 750 ms with one character
    // The 700 ms pause is short enough that "b" extends the search to "ab". Apple does not match,
    // so the caret moves on to abacus (items[3]).
    Type("b");
    EXPECT_EQ(Caret(), items[3]);  // "ab"
    char buffer[65] = {};
    // With a buffer the message copies the upper-cased string and returns 1; with none (below) it
    // returns the length, 2.
    EXPECT_EQ(Send(TVM_GETISEARCHSTRINGW, 0, reinterpret_cast<LPARAM>(buffer)), 1);
    EXPECT_STREQ(buffer, "AB");
    EXPECT_EQ(Send(TVM_GETISEARCHSTRINGW), 2);
    // 751 ms after the last letter, the search string is gone.
    headless::Advance(751);
    EXPECT_EQ(Send(TVM_GETISEARCHSTRINGW), 0);
    headless::Advance(300);  // more than a second since the last letter
    // Now 1051 ms have passed, so "b" starts a new search from abacus. The next "b" row below it
    // is bread (items[5]); Banana lies above it.
    Type("b");
    EXPECT_EQ(Caret(), items[5]);  // a new search for "B" from "abacus"
    headless::Advance(2000);
    // "aa": no row starts with it, so the second "a" moves on to the next "a" row.
    Send(TVM_SELECTITEM, TVGN_CARET, items[0]);
    // The first "a" goes from zero to apple (items[1]); the second moves on to abacus (items[3]).
    Type("aa");
    EXPECT_EQ(Caret(), items[3]);
    // T15: the division sign is not the upper case of anything, so it finds
    // its own row and not the multiplication sign's.
    headless::Advance(2000);
    Send(TVM_SELECTITEM, TVGN_CARET, items[0]);
    Type("\xC3\xB7");
    EXPECT_EQ(Caret(), items[7]);
    headless::Advance(2000);
    Type("\xC3\x97");
    EXPECT_EQ(Caret(), items[6]);
    // Searching is off with extended style 0x400000.
    headless::Advance(2000);
    // The caret stays on the row found just before, items[6].
    Send(TVM_SETEXTENDEDSTYLE, TVS_EX_NOSEARCH, TVS_EX_NOSEARCH);
    Type("b");
    EXPECT_EQ(Caret(), items[6]);
}

// A non-zero TVN_KEYDOWN answer swallows the next character.
TEST_F(TreeListInputTest, AKeyDownAnswerStopsTheNextCharacter)
{
    HTREEITEM a = Add(TVI_ROOT, "a");
    HTREEITEM b = Add(TVI_ROOT, "b");
    SetFocus(hwnd);
    Send(TVM_SELECTITEM, TVGN_CARET, a);
    // The answer applies to the press that follows, so the character of that press does not
    // search.
    g_answers[TVN_KEYDOWN] = [](NMHDR&) -> LRESULT { return 1; };
    Press('B');
    EXPECT_EQ(Caret(), a);
    g_answers.clear();
    // The wait lets the search state age out, as before, before the second press is checked.
    headless::Advance(2000);
    Press('B');
    EXPECT_EQ(Caret(), b);
}

TEST_F(TreeListInputTest, ATooltipShowsOnlyForClippedText)
{
    // Column 0 is only 90 pixels wide, so the long text is clipped and "short" fits.
    AddColumn("tree", 90);
    AddColumn("wide", 200);
    HTREEITEM a = Add(TVI_ROOT, "a rather long text that does not fit");
    HTREEITEM b = Add(TVI_ROOT, "short");
    // TVM_GETTOOLTIPS returns the tooltip window as an LRESULT, which HwndFrom turns back into a
    // handle.
    const HWND tip = HwndFrom(Send(TVM_GETTOOLTIPS));
    ASSERT_TRUE(tip);
    headless::sim::Move(Screen(TextPoint(b)));
    // Even after 1200 ms over the text that fits, no tip shows.
    headless::Advance(1200);
    EXPECT_FALSE(IsWindowVisible(tip));
    headless::sim::Move(Screen(TextPoint(a)));
    // 600 ms over the clipped text is enough to show it.
    headless::Advance(600);
    ASSERT_TRUE(IsWindowVisible(tip));
    char shown[128] = {};
    NMTTDISPINFO di;
    di.hdr = {tip, hwnd.id, TTN_GETDISPINFOW};
    // Asks the control for the tip text the way the tooltip would, by sending TTN_GETDISPINFOW to
    // the control.
    SendMessage(hwnd, WM_NOTIFY, 0, reinterpret_cast<LPARAM>(&di));
    ASSERT_TRUE(di.lpszText);
    // Copying at most sizeof shown - 1 bytes leaves the zeroed last byte as the terminator.
    std::strncpy(shown, di.lpszText, sizeof shown - 1);
    EXPECT_STREQ(shown, "a rather long text that does not fit");
    // Placed over the text: its window starts near the text's left edge.
    RECT wr;
    GetWindowRect(tip, &wr);
    EXPECT_NEAR(wr.left, Screen({ItemRect(a, TVIR_TEXTONLY).left, 0}).x, 6);
    headless::sim::Move(Screen(TextPoint(b)));
    // Moving onto the row that fits hides the tip without any time advancing.
    EXPECT_FALSE(IsWindowVisible(tip));
    // Asked from the parent with 0x100000: a null text shows no tip (T9).
    Send(TVM_SETEXTENDEDSTYLE, TVS_EX_TIPFROMPARENT, TVS_EX_TIPFROMPARENT);
    // The parent takes the request by returning 1 but gives a null text.
    g_answers[TVN_GETTIPTEXT] = [](NMHDR& hdr) -> LRESULT {
        reinterpret_cast<NMTREEVIEWW&>(hdr).itemNew.pszText = nullptr;
        return 1;
    };
    headless::sim::Move(Screen(TextPoint(a)));
    headless::Advance(1200);
    EXPECT_FALSE(IsWindowVisible(tip));
    EXPECT_FALSE(Of(TVN_GETTIPTEXT).empty());
}

TEST_F(TreeListInputTest, HotTrackingFollowsTheTextAndLeaving)
{
    Send(TVM_SETEXTENDEDSTYLE, TVS_EX_HOTTRACK, TVS_EX_HOTTRACK);
    HTREEITEM a = Add(TVI_ROOT, "alpha");
    headless::sim::Move(Screen(TextPoint(a)));
    // The hot item is read back through TVGN_DROPHILITE.
    EXPECT_EQ(Send(TVM_GETNEXTITEM, TVGN_DROPHILITE), a);
    headless::sim::Move(Screen({D().clientWidth - 5, D().clientHeight - 5}));
    EXPECT_EQ(Send(TVM_GETNEXTITEM, TVGN_DROPHILITE), 0);
    headless::sim::Move(Screen(TextPoint(a)));
    // A screen point far from the window; leaving the window clears the hot item as well.
    headless::sim::Move(POINT{900, 900});  // out of the window
    EXPECT_EQ(Send(TVM_GETNEXTITEM, TVGN_DROPHILITE), 0);
}

// ---- drag and drop ----

TEST_F(TreeListInputTest, ADragOntoTheItemsOwnDescendantIsRefused)
{
    AllowDrag();
    HTREEITEM a = Add(TVI_ROOT, "a");
    HTREEITEM a1 = Add(a, "a1");
    HTREEITEM b = Add(TVI_ROOT, "b");
    Send(TVM_EXPAND, TVE_EXPAND, a);
    // Ctrl makes the row under the cursor the drop target itself, here a's own child.
    headless::sim::KeyDown(VK_CONTROL);
    // The first move, 10 pixels to the side, starts the drag; the second goes onto a1 and the
    // button stays down.
    DragFromTo(TextPoint(a), {{TextPoint(a).x + 10, TextPoint(a).y}, TextPoint(a1)}, false);
    EXPECT_TRUE(D().drag.active);
    // IDC_NO shows a refused target.
    EXPECT_EQ(backend->Cursor(), IDC_NO);
    headless::sim::Up(input::Button::Left, Screen(TextPoint(a1)));
    headless::sim::KeyUp(VK_CONTROL);
    EXPECT_FALSE(D().drag.active);
    // The tree is unchanged: a1 is still under `a`, and `a` is still a top-level row followed by
    // b.
    EXPECT_EQ(Send(TVM_GETNEXTITEM, TVGN_PARENT, a1), a);
    EXPECT_EQ(Send(TVM_GETNEXTITEM, TVGN_PARENT, a), 0);
    EXPECT_EQ(Send(TVM_GETNEXTITEM, TVGN_NEXT, a), b);
    EXPECT_TRUE(Of(TVN_ITEMSDROPPED).empty());
    // The drag did begin, so the refusal comes from the target, not from the start.
    EXPECT_EQ(Of(TVN_BEGINDRAGW).size(), 1u);
    // The capture is released once the drag ends.
    EXPECT_EQ(GetCapture(), HWND{});
}

TEST_F(TreeListInputTest, DropsBetweenRowsAndOntoARowWithCtrl)
{
    AllowDrag();
    HTREEITEM a = Add(TVI_ROOT, "a");
    HTREEITEM b = Add(TVI_ROOT, "b");
    HTREEITEM c = Add(TVI_ROOT, "c");
    const RECT rb = ItemRect(b);
    // Between a and b: the upper half of b drops before it.
    DragFromTo(TextPoint(c), {{TextPoint(c).x, TextPoint(c).y - 5}, {TextPoint(b).x, rb.top + 2}});
    EXPECT_EQ(Send(TVM_GETNEXTITEM, TVGN_NEXT, a), c);
    EXPECT_EQ(Send(TVM_GETNEXTITEM, TVGN_NEXT, c), b);
    ASSERT_EQ(Of(TVN_ITEMSDROPPED).size(), 1u);
    Note n = Of(TVN_ITEMSDROPPED).front();
    // The drop kind is packed into `action` from bit 24 upward, on top of the lower flags.
    EXPECT_EQ(n.action, 1u | TVDROP_MOVED | TVDK_BEFORE << 24);
    EXPECT_EQ(n.other, b);
    EXPECT_EQ(n.item, c);
    // The cursor returns to the arrow once the drop is done.
    EXPECT_EQ(backend->Cursor(), IDC_ARROW);
    // With Ctrl onto a: c becomes a's last child and a opens.
    headless::Advance(1000);
    g_notes.clear();
    headless::sim::KeyDown(VK_CONTROL);
    // A Ctrl drag onto a's text drops c as a's last child and opens `a`.
    DragFromTo(TextPoint(c), {{TextPoint(c).x + 8, TextPoint(c).y}, TextPoint(a)});
    headless::sim::KeyUp(VK_CONTROL);
    EXPECT_EQ(Send(TVM_GETNEXTITEM, TVGN_PARENT, c), a);
    EXPECT_TRUE(State(a) & TVIS_EXPANDED);
    ASSERT_EQ(Of(TVN_ITEMSDROPPED).size(), 1u);
    n = Of(TVN_ITEMSDROPPED).front();
    EXPECT_EQ(n.action, 1u | TVDROP_MOVED | TVDK_LASTCHILD << 24);
    EXPECT_EQ(n.other, a);
    EXPECT_EQ(M().CheckInvariants(), "");
    // An answer of 1 to TVN_BEGINDRAGW keeps the control out of it.
    headless::Advance(1000);
    // An answer of 1 makes the control stay out of the drag, even after the 8-pixel move below.
    g_answers[TVN_BEGINDRAGW] = [](NMHDR&) -> LRESULT { return 1; };
    headless::sim::Down(input::Button::Left, Screen(TextPoint(b)));
    headless::sim::Move(Screen({TextPoint(b).x + 8, TextPoint(b).y}));
    EXPECT_FALSE(D().drag.active);
    // The release brings the button back up for the steps that follow.
    headless::sim::Up(input::Button::Left, Screen({TextPoint(b).x + 8, TextPoint(b).y}));
}

TEST_F(TreeListInputTest, HoveringOverACollapsedItemExpandsIt)
{
    AllowDrag();
    HTREEITEM a = Add(TVI_ROOT, "folder");
    Add(a, "inside");
    HTREEITEM b = Add(TVI_ROOT, "moving");
    // Ctrl makes the folder's row the target, so the cursor shows IDC_HAND over it.
    headless::sim::KeyDown(VK_CONTROL);
    DragFromTo(TextPoint(b), {{TextPoint(b).x + 8, TextPoint(b).y}, TextPoint(a)}, false);
    ASSERT_TRUE(D().drag.active);
    EXPECT_EQ(backend->Cursor(), IDC_HAND);
    // After 2000 ms the folder is still folded, and by 2700 ms it is expanded, so the hover delay
    // lies between the two.
    headless::Advance(2000);
    EXPECT_FALSE(State(a) & TVIS_EXPANDED);
    headless::Advance(700);
    EXPECT_TRUE(State(a) & TVIS_EXPANDED);
    headless::sim::Up(input::Button::Left, Screen(TextPoint(a)));
    headless::sim::KeyUp(VK_CONTROL);
}

TEST_F(TreeListInputTest, EscapeCancelsADrag)
{
    AllowDrag();
    // This option makes a cancelled drag report TVN_ITEMSDROPPED.
    Send(TVM_SETOPTION, TVOP_SET | TVOP_DRAGOPTIONS, TVDO_REPORTCANCEL);
    HTREEITEM a = Add(TVI_ROOT, "a");
    HTREEITEM b = Add(TVI_ROOT, "b");
    // The drag moves up 6 pixels and then onto `a` without Ctrl, which puts up a drop mark.
    DragFromTo(TextPoint(b), {{TextPoint(b).x, TextPoint(b).y - 6}, TextPoint(a)}, false);
    ASSERT_TRUE(D().drag.active);
    EXPECT_NE(M().dropMarkItem, 0u);
    Press(VK_ESCAPE);
    EXPECT_FALSE(D().drag.active);
    EXPECT_EQ(M().dropMarkItem, 0u);
    EXPECT_EQ(GetCapture(), HWND{});
    EXPECT_EQ(backend->Cursor(), IDC_ARROW);
    ASSERT_EQ(Of(TVN_ITEMSDROPPED).size(), 1u);
    EXPECT_EQ(Of(TVN_ITEMSDROPPED).front().action, TVDROP_CANCELLED + 1);
    // The release after the cancel must not report a second drop or move anything.
    headless::sim::Up(input::Button::Left, Screen(TextPoint(a)));
    EXPECT_EQ(Send(TVM_GETNEXTITEM, TVGN_NEXT, a), b);  // nothing moved
    EXPECT_EQ(Of(TVN_ITEMSDROPPED).size(), 1u);
}

TEST_F(TreeListInputTest, DragRulesAndADropOutside)
{
    AllowDrag();
    HTREEITEM a = Add(TVI_ROOT, "a");
    HTREEITEM a1 = Add(a, "a1");
    HTREEITEM b = Add(TVI_ROOT, "b");
    Send(TVM_EXPAND, TVE_EXPAND, a);
    // Keep the level: a child dropped before a top-level row goes to the nearest child row.
    Send(TVM_SETOPTION, TVOP_SET | TVOP_DRAGOPTIONS, TVDO_KEEPLEVEL | TVDO_REPORTOUTSIDE);
    const RECT rb = ItemRect(b);
    // a1 goes down 5 pixels to start, then into b's upper half. Keeping the child level, the
    // nearest child row is a1 itself, so the target is a1.
    DragFromTo(TextPoint(a1), {{TextPoint(a1).x, TextPoint(a1).y + 5}, {TextPoint(b).x, rb.top + 2}}, false);
    EXPECT_EQ(M().dropTarget, static_cast<uint32_t>(a1));
    // Out of the window: the mark goes, the drop is reported as outside.
    headless::sim::Move(Screen({D().clientWidth + 40, 20}));
    EXPECT_EQ(M().dropMarkItem, 0u);
    EXPECT_EQ(backend->Cursor(), IDC_NO);
    headless::sim::Up(input::Button::Left, Screen({D().clientWidth + 40, 20}));
    ASSERT_EQ(Of(TVN_ITEMSDROPPED).size(), 1u);
    EXPECT_EQ(Of(TVN_ITEMSDROPPED).front().action, TVDROP_OUTSIDE + 1);
    // A drop outside the window moves nothing: a1 stays under `a`.
    EXPECT_EQ(Send(TVM_GETNEXTITEM, TVGN_PARENT, a1), a);
    // Fixed rows can be forbidden; dragging by message uses the cursor position.
    Send(TVM_SETOPTION, TVOP_SET | TVOP_DRAGOPTIONS, TVDO_NOFIXED);
    // One fixed row makes the first row, `a`, fixed.
    Send(TVM_SETOPTION, TVOP_SET | TVOP_FIXEDROWS, 1);
    headless::sim::Move(Screen({TextPoint(a).x, ItemRect(a).top + 1}));
    // TVM_BEGINDRAG starts a drag of b from the cursor's position, which is over the fixed row, so
    // the cursor shows IDC_NO.
    EXPECT_EQ(Send(TVM_BEGINDRAG, 0, b), 1);
    EXPECT_TRUE(D().drag.active);
    EXPECT_EQ(backend->Cursor(), IDC_NO);
    Press(VK_ESCAPE);
    // An unknown handle starts no drag and returns 0.
    EXPECT_EQ(Send(TVM_BEGINDRAG, 0, 9999), 0);
}

TEST_F(TreeListInputTest, AutoScrollMovesTheListWhileDraggingBelowIt)
{
    AllowDrag();
    std::vector<HTREEITEM> items;
    for (int i = 0; i < 60; ++i)
        items.push_back(Add(TVI_ROOT, "row"));
    // The single 8-pixel move only starts the drag.
    DragFromTo(TextPoint(items[0]), {{TextPoint(items[0]).x + 8, TextPoint(items[0]).y}}, false);
    ASSERT_TRUE(D().drag.active);
    // 20 pixels below the client area, the list scrolls down during 1000 ms of virtual time.
    headless::sim::Move(Screen({40, D().clientHeight + 20}));
    headless::Advance(1000);
    EXPECT_GT(M().TopRow(), 0u);
    const uint32_t top = M().TopRow();
    // 25 pixels above the header's bottom, above the rows, the list scrolls back up.
    headless::sim::Move(Screen({40, D().headerHeight - 25}));
    headless::Advance(1000);
    EXPECT_LT(M().TopRow(), top);
    Press(VK_ESCAPE);
    // After Escape, another second of virtual time leaves the top row unchanged.
    const uint32_t after = M().TopRow();
    headless::Advance(1000);
    EXPECT_EQ(M().TopRow(), after);  // stopped with the drag
}

TEST_F(TreeListInputTest, MarkAndHotCellsByMessage)
{
    // Both styles are set together in one mask.
    Send(TVM_SETEXTENDEDSTYLE, TVS_EX_MULTISELECT | TVS_EX_CELLSELECT, TVS_EX_MULTISELECT | TVS_EX_CELLSELECT);
    AddColumn("tree", 100);
    AddColumn("one", 100);
    HTREEITEM a = Add(TVI_ROOT, "a");
    HTREEITEM b = Add(TVI_ROOT, "b");
    // TVM_SETMARKCELL takes the column in wParam and the item in lParam.
    EXPECT_EQ(Send(TVM_SETMARKCELL, 1, a), 1);
    EXPECT_EQ(Send(TVM_GETNEXTITEM, TVGN_MARK), a);
    EXPECT_EQ(Send(TVM_GETNEXTITEM, TVGN_MARKCOLUMN), 1);
    EXPECT_NE(Caret(), a);  // multi-selection: the caret follows only onto a selected item
    // A column of -1 marks b but keeps the previous mark column, 1.
    EXPECT_EQ(Send(TVM_SETMARKCELL, static_cast<WPARAM>(-1), b), 1);
    EXPECT_EQ(Send(TVM_GETNEXTITEM, TVGN_MARKCOLUMN), 1);
    EXPECT_EQ(Send(TVM_SETHOTCELL, 1, b), 1);
    EXPECT_EQ(Send(TVM_GETNEXTITEM, TVGN_DROPHILITE), b);
    EXPECT_EQ(Send(TVM_GETNEXTITEM, TVGN_HOTCOLUMN), 1);
    // An item of 0 clears the hot cell.
    EXPECT_EQ(Send(TVM_SETHOTCELL, 0, 0), 1);
    EXPECT_EQ(Send(TVM_GETNEXTITEM, TVGN_DROPHILITE), 0);
}

TEST_F(TreeListInputTest, RightClicksSelectUnlessExtendedStyle100)
{
    HTREEITEM a = Add(TVI_ROOT, "a");
    HTREEITEM b = Add(TVI_ROOT, "b");
    ClickItem(a);
    headless::Advance(1000);
    g_notes.clear();
    // A right click on b's text, given in client coordinates.
    headless::sim::Click(hwnd, TextPoint(b).x, TextPoint(b).y, input::Button::Right);
    EXPECT_EQ(Caret(), b);
    // The selection moves first; NM_RCLICK and TVN_RBUTTONUP follow it.
    EXPECT_EQ(Codes({NM_RCLICK, TVN_RBUTTONUP, TVN_SELCHANGEDW}),
              (std::vector<UINT>{TVN_SELCHANGEDW, NM_RCLICK, TVN_RBUTTONUP}));
    EXPECT_EQ(Of(NM_RCLICK).front().item, b);
    // With this style a right click leaves the caret on b, yet NM_RCLICK still names the clicked
    // item, a.
    Send(TVM_SETEXTENDEDSTYLE, TVS_EX_RCLICKKEEPSSEL, TVS_EX_RCLICKKEEPSSEL);
    headless::Advance(1000);
    headless::sim::Click(hwnd, TextPoint(a).x, TextPoint(a).y, input::Button::Right);
    EXPECT_EQ(Caret(), b);
    EXPECT_EQ(Of(NM_RCLICK).back().item, a);
}

TEST_F(TreeListInputTest, SingleExpandOpensTheNewBranchAndClosesTheOld)
{
    // Adds TVS_SINGLEEXPAND to the existing styles.
    SetWindowLongPtr(hwnd, GWL_STYLE, GetWindowLongPtr(hwnd, GWL_STYLE) | TVS_SINGLEEXPAND);
    HTREEITEM a = Add(TVI_ROOT, "a");
    Add(a, "a1");
    HTREEITEM b = Add(TVI_ROOT, "b");
    Add(b, "b1");
    // A click on a's text selects it and, under single expand, expands it.
    ClickItem(a);
    EXPECT_TRUE(State(a) & TVIS_EXPANDED);
    headless::Advance(1000);
    // Expanding b folds `a`, and TVN_SINGLEEXPAND names b as the new branch and `a` as the old.
    ClickItem(b);
    EXPECT_TRUE(State(b) & TVIS_EXPANDED);
    EXPECT_FALSE(State(a) & TVIS_EXPANDED);
    const Note n = Of(TVN_SINGLEEXPAND).back();
    EXPECT_EQ(n.item, b);
    EXPECT_EQ(n.other, a);
    // Answer bit 0 keeps the old branch, bit 1 keeps the new one shut.
    headless::Advance(1000);
    // An answer of 3 sets both bits: clicking `a` keeps b open and leaves `a` shut.
    g_answers[TVN_SINGLEEXPAND] = [](NMHDR&) -> LRESULT { return 3; };
    ClickItem(a);
    EXPECT_TRUE(State(b) & TVIS_EXPANDED);
    EXPECT_FALSE(State(a) & TVIS_EXPANDED);
}

// TA6: with TVS_INFOTIP the parent gets TVN_GETINFOTIPW with the item's text
// in a 1024-byte buffer and may replace it.
TEST_F(TreeListInputTest, InfoTipsAskTheParent)
{
    SetWindowLongPtr(hwnd, GWL_STYLE, GetWindowLongPtr(hwnd, GWL_STYLE) | TVS_INFOTIP);
    // The 77 given here comes back as lParam in the info-tip request.
    HTREEITEM a = Add(TVI_ROOT, "item", 0, 77);
    std::string seen;
    // The answer records the text it received and overwrites the control's buffer; "details" fits
    // well within 1024.
    g_answers[TVN_GETINFOTIPW] = [&](NMHDR& hdr) -> LRESULT {
        auto& it = reinterpret_cast<NMTVGETINFOTIPW&>(hdr);
        seen = it.pszText;
        EXPECT_EQ(it.cchTextMax, 1024);
        EXPECT_EQ(it.lParam, 77);
        std::strcpy(it.pszText, "details");
        return 0;
    };
    const HWND tip = HwndFrom(Send(TVM_GETTOOLTIPS));
    headless::sim::Move(Screen(TextPoint(a)));
    // Hovering for 600 ms triggers the request.
    headless::Advance(600);
    EXPECT_EQ(seen, "item");
    EXPECT_TRUE(IsWindowVisible(tip));
    NMTTDISPINFO di;
    di.hdr = {tip, hwnd.id, TTN_GETDISPINFOW};
    // The tooltip is handed the parent's replacement text.
    SendMessage(hwnd, WM_NOTIFY, 0, reinterpret_cast<LPARAM>(&di));
    ASSERT_TRUE(di.lpszText);
    EXPECT_STREQ(di.lpszText, "details");
}

TEST_F(TreeListInputTest, TabGivesTheFocusToTheParentWithExtendedStyle40)
{
    Add(TVI_ROOT, "a");
    SetFocus(hwnd);
    // Without the style, Tab leaves the focus on the control.
    Press(VK_TAB);
    EXPECT_EQ(GetFocus(), hwnd);
    Send(TVM_SETEXTENDEDSTYLE, TVS_EX_TABTOPARENT, TVS_EX_TABTOPARENT);
    Press(VK_TAB);
    EXPECT_EQ(GetFocus(), parent);
}

// Two presses within 700 ms and 6 pixels, the first over the shown tooltip
// (which hides on it, so the second reaches the control), make a double click.
TEST_F(TreeListInputTest, TwoPressesOverTheTooltipMakeADoubleClick)
{
    AddColumn("tree", 90);
    AddColumn("wide", 200);
    HTREEITEM a = Add(TVI_ROOT, "a rather long text that does not fit");
    Add(a, "child");
    const HWND tip = HwndFrom(Send(TVM_GETTOOLTIPS));
    headless::sim::Move(Screen(TextPoint(a)));
    headless::Advance(600);
    ASSERT_TRUE(IsWindowVisible(tip));
    RECT wr;
    GetWindowRect(tip, &wr);
    // A point 8 pixels inside the tip window's left edge, centred vertically. The ASSERT makes
    // sure the tip really lies under it.
    const POINT over{wr.left + 8, (wr.top + wr.bottom) / 2};
    ASSERT_EQ(WindowFromPoint(over), tip);
    g_notes.clear();
    // The first press and release go to the tip, which hides.
    headless::sim::Down(input::Button::Left, over);
    headless::sim::Up(input::Button::Left, over);
    EXPECT_FALSE(IsWindowVisible(tip));
    // The second press, 3 and 2 pixels away, is within the 6-pixel limit, and no time has passed.
    headless::sim::Down(input::Button::Left, POINT{over.x + 3, over.y + 2});
    headless::sim::Up(input::Button::Left, POINT{over.x + 3, over.y + 2});
    // The pair yields one NM_CLICK and one NM_DBLCLK.
    EXPECT_EQ(Of(NM_CLICK).size(), 1u);
    EXPECT_EQ(Of(NM_DBLCLK).size(), 1u);
    EXPECT_TRUE(State(a) & TVIS_EXPANDED);  // answered 0, no editor: toggled
    // Without the tooltip two presses 600 ms apart are two clicks.
    headless::Advance(2000);
    g_notes.clear();
    // Screen coordinates are needed for the raw Down and Up; sim::Click above takes client
    // coordinates.
    const POINT p = Screen(TextPoint(a));
    headless::sim::Click(hwnd, TextPoint(a).x, TextPoint(a).y);
    headless::Advance(600);
    headless::sim::Down(input::Button::Left, p);
    headless::sim::Up(input::Button::Left, p);
    // The two presses give no NM_DBLCLK.
    EXPECT_TRUE(Of(NM_DBLCLK).empty());
}

// T4: a drag, a tooltip and a pending selection lose an item that goes away.
TEST_F(TreeListInputTest, DeletedItemsLeaveNoReferencesBehind)
{
    AllowDrag();
    AddColumn("tree", 90);
    AddColumn("wide", 200);
    HTREEITEM a = Add(TVI_ROOT, "a rather long text that does not fit");
    HTREEITEM b = Add(TVI_ROOT, "b");
    const HWND tip = HwndFrom(Send(TVM_GETTOOLTIPS));
    headless::sim::Move(Screen(TextPoint(a)));
    headless::Advance(600);
    ASSERT_TRUE(IsWindowVisible(tip));
    // Deleting the item whose tip is showing hides the tip and clears tipItem.
    Send(TVM_DELETEITEM, 0, a);
    EXPECT_FALSE(IsWindowVisible(tip));
    EXPECT_EQ(M().tipItem, 0u);
    // A drag of b is started and left running.
    DragFromTo(TextPoint(b), {{TextPoint(b).x + 8, TextPoint(b).y}}, false);
    ASSERT_TRUE(D().drag.active);
    // Deleting the dragged item ends the drag and releases the capture.
    Send(TVM_DELETEITEM, 0, b);
    EXPECT_FALSE(D().drag.active);
    EXPECT_EQ(GetCapture(), HWND{});
    // The later release reports no drop.
    headless::sim::Up(input::Button::Left, Screen({20, 20}));
    EXPECT_TRUE(Of(TVN_ITEMSDROPPED).empty());
    // The model is still consistent after both deletions.
    EXPECT_EQ(M().CheckInvariants(), "");
}

}  // namespace

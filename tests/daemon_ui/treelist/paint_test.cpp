// Painting, checked on the composed pixels of the headless back end: row
// colours, grid and separator, selection boxes, lines and buttons, the drop
// mark, the ellipsis, callback texts, the draw callback and the disabled look.
// Expected geometry comes from the control's own rectangles and the layer's
// measuring; glyph pixels are never spelled out.
#include <cstring>

#include "treelist_fixture.h"

namespace {

using namespace tltest;

// Each test sets colours, styles or options through messages, adds rows, takes a Snapshot of the
// client area and compares pixels at points derived from ItemRect, CellRect, the fixture's D() and
// M() data and GDI measuring. The distinct colour constants let one sampled pixel tell which
// colour slot produced it. Tests share the fixture's window pair (hwnd and parent) and the
// g_answers table, whose lambdas answer the control's notifications. The draw-callback test also
// shares two file-scope counters, which it resets before each repaint.
constexpr COLORREF kEven = RGB(250, 240, 200), kOdd = RGB(200, 230, 250), kPlain = RGB(255, 255, 255),
                   kGrid = RGB(10, 200, 10), kSeparator = RGB(200, 10, 10);

class TreeListPaintTest : public TreeListFixture {
protected:
    // Three pixels in from the right edge lies past any row text, so the sampled pixel shows the
    // row background rather than glyph ink.
    int RightX() { return D().clientWidth - 3; }
    // Vertical centre of the item's row rectangle; a row from 20 to 38 gives 29.
    int MidY(HTREEITEM item)
    {
        const RECT r = ItemRect(item);
        return (r.top + r.bottom) / 2;
    }
};

TEST_F(TreeListPaintTest, RowColoursFollowParityAndTheAreaBelowTakesTheBackground)
{
    // Slot 0 is the plain background; while alternating colours are off, every row shows it even
    // though slots 1 and 2 are set.
    Send(TVM_SETBKCOLOR, 0, kPlain);
    Send(TVM_SETBKCOLOR, 1, kOdd);
    Send(TVM_SETBKCOLOR, 2, kEven);
    std::vector<HTREEITEM> items;
    for (int i = 0; i < 5; ++i)
        items.push_back(Add(TVI_ROOT, "row"));
    auto img = Snapshot();
    for (HTREEITEM it : items)
        EXPECT_EQ(Px(img, RightX(), MidY(it)), kPlain);
    // With alternating colours on, row 0 takes slot 2 and row 1 slot 1, so even indices expect
    // kEven.
    Send(TVM_SETEXTENDEDSTYLE, TVS_EX_ALTCOLOURS, TVS_EX_ALTCOLOURS);
    img = Snapshot();
    for (size_t i = 0; i < items.size(); ++i)
        EXPECT_EQ(Px(img, RightX(), MidY(items[i])), i % 2 ? kOdd : kEven) << "row " << i;
    const RECT last = ItemRect(items.back());
    // Below the last row and near the client bottom the plain background returns, so alternation
    // covers only real rows.
    EXPECT_EQ(Px(img, RightX(), last.bottom + 5), kPlain);
    EXPECT_EQ(Px(img, 5, D().clientHeight - 2), kPlain);
}

TEST_F(TreeListPaintTest, GridLinesSitOnEachRowsLastPixelAndAtCellEdges)
{
    // Slot 3 holds the grid colour.
    Send(TVM_SETBKCOLOR, 3, kGrid);
    AddColumn("a", 150);
    AddColumn("b", 120);
    Send(TVM_SETEXTENDEDSTYLE, TVS_EX_GRID, TVS_EX_GRID);
    HTREEITEM a = Add(TVI_ROOT, "a");
    HTREEITEM b = Add(TVI_ROOT, "b");
    SetCell(a, 1, "cell");
    const auto img = Snapshot();
    for (HTREEITEM it : {a, b}) {
        const RECT r = ItemRect(it);
        // The horizontal grid line is exactly one pixel high: the row's last pixel row has it and
        // the pixel row above does not.
        EXPECT_EQ(Px(img, RightX(), r.bottom - 1), kGrid);
        EXPECT_NE(Px(img, RightX(), r.bottom - 2), kGrid);
        const RECT cell = CellRect(it, 1);
        // The vertical line is the cell's left edge pixel, one pixel wide.
        EXPECT_EQ(Px(img, cell.left, (r.top + r.bottom) / 2), kGrid);
        EXPECT_NE(Px(img, cell.left + 1, (r.top + r.bottom) / 2), kGrid);
    }
}

// With fixed rows 2 and top row 5 the screen shows rows 0, 1, 7, 8, ... and
// a separator below row 1; at the top only option 5 draws it.
TEST_F(TreeListPaintTest, FixedRowsStayAndTheSeparatorFollowsScrollingOrOption5)
{
    // Slot 16 holds the separator colour; each row gets its own background RGB(i*4, 100, 100), so
    // a sampled colour names the row shown there (i*4 stays at most 236 for 60 rows).
    Send(TVM_SETBKCOLOR, 16, kSeparator);
    std::vector<HTREEITEM> items;
    for (int i = 0; i < 60; ++i) {
        items.push_back(Add(TVI_ROOT, "r"));
        Send(TVM_SETCELLBKCOLOR, static_cast<WPARAM>(items.back()), RGB(i * 4, 100, 100));
    }
    Send(TVM_SETOPTION, TVOP_SET | TVOP_FIXEDROWS, 2);
    // rowColourAt samples the centre of a screen row: with rh 18 and a 20 pixel header, screen row
    // 2 is read at y = 20 + 36 + 9 = 65.
    const int rh = static_cast<int>(Send(TVM_GETITEMHEIGHT));
    const int head = D().headerHeight;
    auto rowColourAt = [&](const headless::Image& img, int screen) {
        return Px(img, RightX(), head + screen * rh + rh / 2);
    };
    auto img = Snapshot();
    // head + 2*rh - 1 is the last pixel of screen row 1, where a separator under two fixed rows
    // would lie; at top row 0 without the option none is drawn.
    EXPECT_NE(Px(img, RightX(), head + 2 * rh - 1), kSeparator);
    Send(TVM_SETOPTION, TVOP_SET | TVOP_FIXEDSEPARATOR, 1);
    img = Snapshot();
    EXPECT_EQ(Px(img, RightX(), head + 2 * rh - 1), kSeparator);
    // Clearing the option again shows that scrolling alone brings the separator back below.
    Send(TVM_SETOPTION, TVOP_SET | TVOP_FIXEDSEPARATOR, 0);
    // Every later position assumes row 5 at the top, so the assertion stops the test if the scroll
    // request left another row there.
    Send(WM_VSCROLL, 12 | (5 << 4));
    ASSERT_EQ(M().TopRow(), 5u);
    img = Snapshot();
    EXPECT_EQ(rowColourAt(img, 0), RGB(0, 100, 100));
    EXPECT_EQ(rowColourAt(img, 1), RGB(4, 100, 100));
    // Screen row 2 expects row 7's colour, 28, and screen row 3 row 8's, 32.
    EXPECT_EQ(rowColourAt(img, 2), RGB(7 * 4, 100, 100));
    EXPECT_EQ(rowColourAt(img, 3), RGB(8 * 4, 100, 100));
    EXPECT_EQ(Px(img, RightX(), head + 2 * rh - 1), kSeparator);
    // The separator is a single line: the last pixel of screen row 2 lacks it.
    EXPECT_NE(Px(img, RightX(), head + 3 * rh - 1), kSeparator);
}

// The caret's text box: highlight with focus, slot 17 (alternating rows) or
// the button face without it; never over the whole row.
TEST_F(TreeListPaintTest, SelectionBoxColoursWithAndWithoutFocus)
{
    Send(TVM_SETBKCOLOR, 17, RGB(1, 2, 250));
    HTREEITEM a = Add(TVI_ROOT, "selected text");
    Add(TVI_ROOT, "other");
    Send(TVM_SELECTITEM, TVGN_CARET, a);
    const RECT text = ItemRect(a, TVIR_TEXTONLY);
    const int y = (text.top + text.bottom) / 2;
    // Focus on the control itself selects the highlight colour for the caret's box.
    SetFocus(hwnd);
    auto img = Snapshot();
    EXPECT_EQ(Px(img, text.left + 3, y), GetSysColor(COLOR_HIGHLIGHT));
    // The row's right end keeps the window colour, so the box covers only the text.
    EXPECT_EQ(Px(img, RightX(), y), GetSysColor(COLOR_WINDOW));
    SetFocus(parent);
    img = Snapshot();
    // With focus on the parent the box turns to the button face colour.
    EXPECT_EQ(Px(img, text.left + 3, y), GetSysColor(COLOR_BTNFACE));
    Send(TVM_SETEXTENDEDSTYLE, TVS_EX_ALTCOLOURS, TVS_EX_ALTCOLOURS);
    img = Snapshot();
    // Alternating colours make the unfocused box use slot 17 instead.
    EXPECT_EQ(Px(img, text.left + 3, y), RGB(1, 2, 250));
    // A selected cell with an empty text shows the box across the cell.
    AddColumn("tree", 150);
    AddColumn("empty", 120);
    Send(TVM_SETEXTENDEDSTYLE, TVS_EX_CELLSELECT, TVS_EX_CELLSELECT);
    SetCell(a, 1, "");
    // Column 1 becomes the selected cell of row a.
    Send(TVM_SELECTCELL, 1, a);
    SetFocus(hwnd);
    img = Snapshot();
    const RECT cell = CellRect(a, 1, true);
    const int cy = (cell.top + cell.bottom) / 2;
    EXPECT_EQ(Px(img, cell.left + 3, cy), GetSysColor(COLOR_HIGHLIGHT));
    // Both inner ends of the cell are highlighted, so the box spans the whole cell although the
    // text is empty.
    EXPECT_EQ(Px(img, cell.right - 4, cy), GetSysColor(COLOR_HIGHLIGHT));
    // Selecting column 0 returns the selection to the tree column before the full-row check.
    Send(TVM_SELECTCELL, 0, a);
    // The full-row mark paints the selected row with slot 8 (odd) or 9 (even).
    Send(TVM_SETBKCOLOR, 8, RGB(9, 9, 90));
    Send(TVM_SETBKCOLOR, 9, RGB(90, 9, 9));
    Send(TVM_SETEXTENDEDSTYLE, TVS_EX_FULLROWMARK, TVS_EX_FULLROWMARK);
    img = Snapshot();
    // Row a is the first row, counted as even, so the row's right end shows slot 9's colour.
    EXPECT_EQ(Px(img, D().clientWidth - 3, cy), RGB(90, 9, 9));
}

// Tabbed into with no caret row, the list shows a dotted frame round it
// (every other pixel of its edge differs from the background); a caret row
// takes over, and without the keyboard there is none.
TEST_F(TreeListPaintTest, TheKeyboardWithoutACaretRowShowsAFocusFrame)
{
    Send(TVM_SETBKCOLOR, 0, kPlain);
    HTREEITEM a = Add(TVI_ROOT, "a");
    Add(TVI_ROOT, "b");
    // mid is halfway between the header's bottom and the client bottom; the frame test reads 8
    // pixels down from there on the leftmost and rightmost columns.
    const int mid = (D().headerHeight + D().clientHeight) / 2;
    const auto framed = [&](const headless::Image& img) {
        int left = 0, right = 0;
        for (int y = mid; y < mid + 8; ++y) {
            left += Px(img, 0, y) != kPlain;
            right += Px(img, D().clientWidth - 1, y) != kPlain;
        }
        // At least 3 of 8 differing pixels per side: a dotted edge gives about 4 of 8, an absent
        // frame none.
        return left >= 3 && right >= 3;
    };
    // Before the control has focus there is no frame.
    EXPECT_FALSE(framed(Snapshot()));
    SetFocus(hwnd);
    EXPECT_TRUE(framed(Snapshot()));
    Send(TVM_SELECTITEM, TVGN_CARET, a);
    EXPECT_FALSE(framed(Snapshot()));
    // Passing 0 clears the caret, and the frame comes back.
    Send(TVM_SELECTITEM, TVGN_CARET, 0);
    EXPECT_TRUE(framed(Snapshot()));
    SetFocus(parent);
    EXPECT_FALSE(framed(Snapshot()));
}

TEST_F(TreeListPaintTest, DottedLinesKeepTheirParityAndButtonsShowTheirState)
{
    Send(TVM_SETLINECOLOR, 0, RGB(200, 0, 0));  // signs
    Send(TVM_SETBKCOLOR, 6, RGB(0, 0, 200));    // frame
    Send(TVM_SETBKCOLOR, 11, RGB(0, 200, 0));   // face
    HTREEITEM a = Add(TVI_ROOT, "parent");
    Add(a, "child");
    HTREEITEM b = Add(TVI_ROOT, "next");
    const RECT r = ItemRect(a);
    // cx is the button centre in client coordinates, moved left by the horizontal scroll.
    const int cx = 0 + M().ButtonCentre() - D().scrollX;
    const int mid = r.top + (r.bottom - r.top) / 2;
    const int h = D().buttonHalf;
    auto img = Snapshot();
    // (cx-h, mid-h) is the button's top-left corner, on the frame; (cx+1, mid+1) lies in the face
    // beside both sign strokes.
    EXPECT_EQ(Px(img, cx - h, mid - h), RGB(0, 0, 200));
    EXPECT_EQ(Px(img, cx + 1, mid + 1), RGB(0, 200, 0));
    EXPECT_EQ(Px(img, cx - 1, mid), RGB(200, 0, 0));
    // A collapsed parent shows both strokes, so the pixel above centre belongs to the vertical
    // one.
    EXPECT_EQ(Px(img, cx, mid - 1), RGB(200, 0, 0));  // collapsed: the vertical sign
    Send(TVM_EXPAND, TVE_EXPAND, a);
    img = Snapshot();
    EXPECT_EQ(Px(img, cx - 1, mid), RGB(200, 0, 0));
    // Once expanded only the horizontal stroke is left and the pixel above centre shows the face
    // again.
    EXPECT_EQ(Px(img, cx, mid - 1), RGB(0, 200, 0));
    // The line down to the next sibling: every other pixel, on odd rows.
    const RECT rb = ItemRect(b);
    const COLORREF line = GetSysColor(COLOR_BTNSHADOW);
    // From the top of row b down to just above where a button frame would start, a pixel has the
    // line colour exactly when its client y is odd, so the dots follow absolute y parity, not the
    // row's own start.
    for (int y = rb.top; y < rb.top + (rb.bottom - rb.top) / 2 - h - 1; ++y)
        EXPECT_EQ(Px(img, cx, y) == line, (y & 1) == 1) << "y " << y;
}

// The expand button grows with the font (a scaled desktop's larger text)
// and stays inside its level box.
TEST_F(TreeListPaintTest, TheExpandButtonGrowsWithTheFont)
{
    Send(TVM_SETBKCOLOR, 6, RGB(0, 0, 200));  // frame
    HTREEITEM a = Add(TVI_ROOT, "parent");
    Add(a, "child");
    int last = 0;
    // Three pixel heights; a negative lfHeight asks GDI for that character height in pixels.
    for (int px : {12, 24, 40}) {
        SCOPED_TRACE(px);
        LOGFONT lf;
        lf.lfHeight = -px;
        std::strncpy(lf.lfFaceName, "DejaVu Sans", sizeof lf.lfFaceName - 1);
        HFONT font = CreateFontIndirect(&lf);
        Send(WM_SETFONT, reinterpret_cast<WPARAM>(font), 1);
        const int h = D().buttonHalf;
        // The half size never shrinks as the font grows, and the button keeps at least one pixel
        // of margin on each side of its indent box.
        EXPECT_GE(h, last);
        EXPECT_LE(M().ButtonCentre() + h, static_cast<int>(M().Indent()) - 1);
        EXPECT_GE(M().ButtonCentre() - h, 1);
        last = h;
        const RECT r = ItemRect(a);
        const int cx = M().ButtonCentre() - D().scrollX, mid = r.top + (r.bottom - r.top) / 2;
        const auto img = Snapshot();
        EXPECT_EQ(Px(img, cx - h, mid - h), RGB(0, 0, 200));
        // Opposite corners both carry the frame colour, so the frame is drawn at the full computed
        // size.
        EXPECT_EQ(Px(img, cx + h, mid + h), RGB(0, 0, 200));
        // The default font goes back in before the created one is deleted, so the control never
        // holds a deleted handle.
        Send(WM_SETFONT, 0, 1);
        DeleteObject(font);
    }
    // At 40 pixels the half size must exceed 4, so the growth is real.
    EXPECT_GT(last, 4);
}

// The drop mark is an XOR of the checkerboard: drawn twice it is gone.
TEST_F(TreeListPaintTest, TheDropMarkInvertsHalfThePixelsAndUndoesItself)
{
    HTREEITEM a = Add(TVI_ROOT, "alpha");
    HTREEITEM b = Add(TVI_ROOT, "beta");
    const auto before = Snapshot();
    // Setting the mark returns the item it was given.
    EXPECT_EQ(Send(TVM_SETDROPMARK, 0, b), b);
    const auto marked = Snapshot();
    const RECT r = ItemRect(b);
    int inverted = 0, same = 0;
    for (int y = r.top; y < r.bottom; ++y)
        for (int x = 0; x < D().clientWidth; ++x) {
            const COLORREF was = Px(before, x, y), now = Px(marked, x, y);
            // Each pixel of row b is either unchanged or inverted in all 24 colour bits; any other
            // change fails.
            if (now == (was ^ 0xFFFFFF))
                ++inverted;
            else if (now == was)
                ++same;
            else
                ADD_FAILURE() << "pixel " << x << "," << y << " neither kept nor inverted";
        }
    const int total = (r.bottom - r.top) * D().clientWidth;
    // About half the pixels are inverted, within 5%: a row of 18 by 300 gives 5400 pixels, so 2700
    // plus or minus 270.
    EXPECT_NEAR(inverted, total / 2, total / 20);
    EXPECT_EQ(inverted + same, total);
    const RECT ra = ItemRect(a);
    // Row a is left untouched by the mark.
    EXPECT_EQ(Px(marked, RightX(), (ra.top + ra.bottom) / 2), Px(before, RightX(), (ra.top + ra.bottom) / 2));
    EXPECT_EQ(Send(TVM_SETDROPMARK, 0, 0), 0);
    const auto after = Snapshot();
    // Clearing with 0 returns 0 and restores every pixel exactly, as a second XOR would.
    EXPECT_EQ(after.pixels, before.pixels);
    // A mark at the end sits below the last row.
    EXPECT_EQ(Send(TVM_SETDROPMARK, 3, TVI_LAST), TVI_LAST);
    const auto end = Snapshot();
    EXPECT_GT(Ink(end, {0, r.bottom, D().clientWidth, r.bottom + 3}, GetSysColor(COLOR_WINDOW)), 0);
    EXPECT_EQ(Ink(end, {0, r.bottom + 3, D().clientWidth, r.bottom + 8}, GetSysColor(COLOR_WINDOW)), 0);
}

// A text wider than its cell shows what fits and "...": ink stops inside the
// cell and the last characters are dots on the baseline.
TEST_F(TreeListPaintTest, CutTextsEndInAnEllipsis)
{
    AddColumn("tree", 120);
    AddColumn("narrow", 90);
    HTREEITEM a = Add(TVI_ROOT, "x");
    SetCell(a, 1, "Hlllllllllllllllllllllllllllllllllll");
    const auto img = Snapshot();
    const RECT cell = CellRect(a, 1);
    const COLORREF bg = GetSysColor(COLOR_WINDOW);
    int rightmost = -1;
    for (int x = cell.left; x < cell.right; ++x)
        if (Ink(img, {x, cell.top, x + 1, cell.bottom}, bg)) rightmost = x;
    ASSERT_GT(rightmost, 0);
    EXPECT_LT(rightmost, cell.right);
    HDC dc = GetDC(hwnd);
    SelectObject(dc, D().font);
    SIZE dots;
    GetTextExtentPoint32(dc, "...", &dots);
    TEXTMETRIC tm;
    GetTextMetrics(dc, &tm);
    ReleaseDC(hwnd, dc);
    // textY centres the font height in the cell and baseline adds the ascent; an 18 pixel cell
    // with a 14 pixel font gives textY two below the cell top.
    const int textY = cell.top + (cell.bottom - cell.top - D().fontHeight) / 2;
    const int baseline = textY + tm.tmAscent;
    // Inside the last "..." only low ink; a full-height "l" stands right before it.
    EXPECT_EQ(Ink(img, {rightmost - dots.cx + 2, cell.top, rightmost + 1, baseline - 3}, bg), 0);
    EXPECT_GT(Ink(img, {rightmost - dots.cx + 2, baseline - 3, rightmost + 1, baseline + 1}, bg), 2);
    // Just left of the dots, above the baseline, ink shows the tall letter before them.
    EXPECT_GT(Ink(img, {rightmost - dots.cx - 6, textY, rightmost - dots.cx + 1, baseline - 4}, bg), 0);
}

// Callback texts: written into the control's buffer, pointed at the parent's
// own string, left unterminated, or null; a null text draws nothing.
TEST_F(TreeListPaintTest, CallbackTextKindsAreDrawnSafely)
{
    // Static, so the pointer given back to the control still points at live text after the lambda
    // returns.
    static std::string own = "parent's own text";
    HTREEITEM items[4];
    for (auto& it : items) {
        TVINSERTSTRUCTW ins;
        ins.hParent = TVI_ROOT;
        ins.hInsertAfter = TVI_LAST;
        ins.item.mask = TVIF_TEXT;
        // Every row's text is a callback, so each paint asks the parent through TVN_GETDISPINFOW.
        ins.item.pszText = treelist::LPSTR_TEXTCALLBACK;
        it = Send(TVM_INSERTITEMW, 0, reinterpret_cast<LPARAM>(&ins));
    }
    g_answers[TVN_GETDISPINFOW] = [&](NMHDR& hdr) -> LRESULT {
        auto& di = reinterpret_cast<NMTVDISPINFOW&>(hdr);
        if (!(di.item.mask & TVIF_TEXT)) return 0;
        // Item 0 copies into the control's buffer, item 1 swaps in the parent's pointer, item 2
        // fills 260 bytes with no terminator and item 3 sets a null pointer.
        if (di.item.hItem == items[0]) std::strcpy(di.item.pszText, "written");
        if (di.item.hItem == items[1]) di.item.pszText = own.data();
        if (di.item.hItem == items[2]) std::memset(di.item.pszText, 'w', 260);  // no terminator
        if (di.item.hItem == items[3]) di.item.pszText = nullptr;
        return 0;
    };
    const auto img = Snapshot();
    const COLORREF bg = GetSysColor(COLOR_WINDOW);
    for (int i = 0; i < 3; ++i)
        EXPECT_GT(Ink(img, ItemRect(items[i], TVIR_TEXTONLY), bg), 10) << "item " << i;
    const RECT r3 = ItemRect(items[3]);
    // Right of x = 40 the null text's row shows no ink.
    EXPECT_EQ(Ink(img, {40, r3.top, D().clientWidth, r3.bottom}, bg), 0);
    // More than three requests means at least one per row reached the parent.
    EXPECT_GT(Of(TVN_GETDISPINFOW).size(), 3u);
}

int g_callbackResult = 0;
int g_callbackCalls = 0;
// Fills the whole cell rectangle blue, counts the call and returns the result chosen by the
// current case.
int DrawCell(DC* dc, void* user, TreeListDrawInfo* info)
{
    ++g_callbackCalls;
    // The user pointer set through TVOP_USERPOINTER must arrive unchanged.
    EXPECT_EQ(user, reinterpret_cast<void*>(0x1234));
    RECT r = *info->rect;
    HBRUSH b = CreateSolidBrush(RGB(0, 0, 255));
    FillRect(dc, &r, b);
    DeleteObject(b);
    return g_callbackResult;
}

TEST_F(TreeListPaintTest, TheDrawCallbackResultDecidesWhatTheControlDraws)
{
    AddColumn("tree", 120);
    AddColumn("drawn", 150);
    AddColumn("plain", 100);
    TreeListColumnInfo ci;
    ci.mask = TVCF_OWNERDRAW;
    ci.fmt = static_cast<int>(TVCFMT_OWNERDRAW);
    Send(TVM_SETCOLUMN, 1, reinterpret_cast<LPARAM>(&ci));
    Send(TVM_SETOPTION, TVOP_SET | TVOP_DRAWCALLBACK, reinterpret_cast<LPARAM>(&DrawCell));
    Send(TVM_SETOPTION, TVOP_SET | TVOP_USERPOINTER, 0x1234);
    HTREEITEM a = Add(TVI_ROOT, "x");
    SetCell(a, 1, "WWWW");
    SetCell(a, 2, "WWWW");
    const COLORREF blue = RGB(0, 0, 255), bg = GetSysColor(COLOR_WINDOW);
    const RECT text = CellRect(a, 1, true);
    struct Case {
        int result;
        bool blueStays, textInk;
    } cases[] = {{0, false, true}, {1, true, false}, {-1, true, false}, {2, true, true}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.result);
        g_callbackResult = c.result;
        g_callbackCalls = 0;
        // Invalidating forces a full repaint, so each case calls the callback again with its new
        // result.
        InvalidateRect(hwnd, nullptr, false);
        const auto img = Snapshot();
        EXPECT_GT(g_callbackCalls, 0);
        const int blueCount = InkOf(img, text, blue);
        const int area = (text.right - text.left) * (text.bottom - text.top);
        // Kept blue must cover more than three quarters of the cell.
        if (c.blueStays)
            EXPECT_GT(blueCount, area * 3 / 4);
        else
            EXPECT_EQ(blueCount, 0);
        // Text ink is counted against blue when it stays, else against the window colour; more
        // than 5 pixels counts as text.
        const int other = Ink(img, text, c.blueStays ? blue : bg);
        EXPECT_EQ(other > 5, c.textInk);
    }
    // Column 2 has no owner-draw flag: only column 1's cells call it.
    g_callbackCalls = 0;
    InvalidateRect(hwnd, nullptr, false);
    Snapshot();
    // One row and one owner-draw column give exactly one call.
    EXPECT_EQ(g_callbackCalls, 1);
    // Clearing the callback stops the control from calling DrawCell after the test.
    Send(TVM_SETOPTION, TVOP_SET | TVOP_DRAWCALLBACK, 0);
}

// Disabled under 0x2000000: rows in the marked colours, the rest in slot 15.
TEST_F(TreeListPaintTest, TheDisabledLookUsesMarkedColoursAndSlot15)
{
    Send(TVM_SETBKCOLOR, 12, RGB(120, 120, 0));
    Send(TVM_SETBKCOLOR, 15, RGB(0, 120, 120));
    HTREEITEM a = Add(TVI_ROOT, "a");
    Send(TVM_SETEXTENDEDSTYLE, TVS_EX_DISABLEDLOOK, TVS_EX_DISABLEDLOOK);
    auto img = Snapshot();
    // The style alone changes nothing while the window is enabled.
    EXPECT_EQ(Px(img, RightX(), MidY(a)), GetSysColor(COLOR_WINDOW));
    EnableWindow(hwnd, false);
    img = Snapshot();
    EXPECT_EQ(Px(img, RightX(), MidY(a)), RGB(120, 120, 0));
    // Below the rows the disabled look uses slot 15.
    EXPECT_EQ(Px(img, RightX(), D().clientHeight - 3), RGB(0, 120, 120));
    EnableWindow(hwnd, true);
    img = Snapshot();
    // Enabling the window again restores the window colour.
    EXPECT_EQ(Px(img, RightX(), D().clientHeight - 3), GetSysColor(COLOR_WINDOW));
}

TEST_F(TreeListPaintTest, PrintClientDrawsTheSameRowsIntoAMemoryContext)
{
    Send(TVM_SETEXTENDEDSTYLE, TVS_EX_ALTCOLOURS, TVS_EX_ALTCOLOURS);
    Send(TVM_SETBKCOLOR, 1, kOdd);
    Send(TVM_SETBKCOLOR, 2, kEven);
    HTREEITEM a = Add(TVI_ROOT, "first");
    HTREEITEM b = Add(TVI_ROOT, "second");
    const auto img = Snapshot();
    HDC mem = CreateCompatibleDC(nullptr);
    // A memory context with a bitmap of the client's size receives the WM_PRINTCLIENT output.
    HBITMAP bm = CreateCompatibleBitmap(mem, D().clientWidth, D().clientHeight);
    HGDIOBJ old = SelectObject(mem, bm);
    Send(WM_PRINTCLIENT, reinterpret_cast<WPARAM>(mem), PRF_CLIENT);
    for (HTREEITEM it : {a, b}) {
        const RECT t = ItemRect(it, TVIR_TEXTONLY);
        // Every 7th pixel along each row's text line, from the text start to the right edge, must
        // equal the on-screen Snapshot.
        for (int x = t.left; x < D().clientWidth; x += 7) {
            const int y = (t.top + t.bottom) / 2;
            EXPECT_EQ(GetPixel(mem, x, y), Px(img, x, y)) << x << "," << y;
        }
    }
    SelectObject(mem, old);
    DeleteObject(bm);
    DeleteDC(mem);
}

TEST_F(TreeListPaintTest, CheckBoxImagesShowTheState)
{
    // Adding TVS_CHECKBOXES after creation must give the control state images in slot 2, which the
    // assertion checks.
    SetWindowLongPtr(hwnd, GWL_STYLE, GetWindowLongPtr(hwnd, GWL_STYLE) | TVS_CHECKBOXES);
    ASSERT_NE(D().images[2], nullptr);
    HTREEITEM a = Add(TVI_ROOT, "unchecked");
    // State image 2 is the checked box, as INDEXTOSTATEIMAGEMASK(2) marks it.
    HTREEITEM b = Add(TVI_ROOT, "checked", INDEXTOSTATEIMAGEMASK(2));
    const auto img = Snapshot();
    const Column0Layout la = LayoutColumn0(D(), static_cast<uint32_t>(a));
    ASSERT_GT(la.stateW, 0);
    const RECT ra = ItemRect(a), rb = ItemRect(b);
    // Both boxes use a's layout columns, since both rows are at root level.
    const RECT boxA{la.stateX, ra.top, la.stateX + la.stateW, ra.bottom};
    const RECT boxB{la.stateX, rb.top, la.stateX + la.stateW, rb.bottom};
    const COLORREF tick = GetSysColor(COLOR_WINDOWTEXT);
    // The unchecked box holds no window-text pixels; the checked one shows a tick, and both have a
    // shadow-coloured frame.
    EXPECT_EQ(InkOf(img, boxA, tick), 0);
    EXPECT_GT(InkOf(img, boxB, tick), 5);
    EXPECT_GT(InkOf(img, boxA, GetSysColor(COLOR_BTNSHADOW)), 20);
}

// F4-F6 during paint: the parent empties the tree inside TVN_GETDISPINFOW.
TEST_F(TreeListPaintTest, ThePaintStopsQuietlyWhenTheParentDeletesRowsMidway)
{
    for (int i = 0; i < 20; ++i) {
        TVINSERTSTRUCTW ins;
        ins.hParent = TVI_ROOT;
        ins.hInsertAfter = TVI_LAST;
        ins.item.mask = TVIF_TEXT;
        ins.item.pszText = treelist::LPSTR_TEXTCALLBACK;
        Send(TVM_INSERTITEMW, 0, reinterpret_cast<LPARAM>(&ins));
    }
    int calls = 0;
    g_answers[TVN_GETDISPINFOW] = [&](NMHDR&) -> LRESULT {
        // The third text request deletes every row through TVI_ROOT while painting is still under
        // way.
        if (++calls == 3) Send(TVM_DELETEITEM, 0, TVI_ROOT);
        return 0;
    };
    InvalidateRect(hwnd, nullptr, false);
    Snapshot();
    EXPECT_EQ(Send(TVM_GETCOUNT), 0);
    // CheckInvariants returns an empty string when the control's structures are consistent.
    EXPECT_EQ(M().CheckInvariants(), "");
    g_answers.clear();
    const auto img = Snapshot();
    // With the handlers gone, the empty control repaints with no ink anywhere against the window
    // colour.
    EXPECT_EQ(Ink(img, {0, 0, D().clientWidth, D().clientHeight}, GetSysColor(COLOR_WINDOW)), 0);
}

TEST_F(TreeListPaintTest, ItemRectanglesForRowsTextsAndCells)
{
    AddColumn("tree", 150);
    AddColumn("one", 100);
    HTREEITEM a = Add(TVI_ROOT, "alpha");
    HTREEITEM hidden = Add(a, "inside");
    std::vector<HTREEITEM> more;
    for (int i = 0; i < 60; ++i)
        more.push_back(Add(TVI_ROOT, "row"));
    const int rh = static_cast<int>(Send(TVM_GETITEMHEIGHT));
    RECT r = ItemRect(a);
    EXPECT_EQ(r.top, D().headerHeight);
    EXPECT_EQ(r.bottom - r.top, rh);
    EXPECT_EQ(r.right, D().clientWidth);
    const RECT text = ItemRect(a, TVIR_TEXTONLY);
    EXPECT_EQ(text.left, LayoutColumn0(D(), static_cast<uint32_t>(a)).textX);
    // The text rectangle is the measured text plus 5 pixels.
    EXPECT_EQ(text.right, text.left + MeasureItemText(D(), static_cast<uint32_t>(a), 0) + 5);
    const RECT cell = CellRect(a, 1);
    EXPECT_EQ(cell.left, D().columns.Left()[1]);
    EXPECT_EQ(cell.right, D().columns.Left()[2]);
    // Hidden inside a collapsed parent, or scrolled out without 0x100: 0 and empty.
    std::memcpy(static_cast<void*>(&r), &hidden, sizeof hidden);
    EXPECT_EQ(Send(TVM_GETITEMRECT, 0, reinterpret_cast<LPARAM>(&r)), 0);
    EXPECT_TRUE(IsRectEmpty(&r));
    const HTREEITEM far = more.back();
    std::memcpy(static_cast<void*>(&r), &far, sizeof far);
    EXPECT_EQ(Send(TVM_GETITEMRECT, 0, reinterpret_cast<LPARAM>(&r)), 0);
    std::memcpy(static_cast<void*>(&r), &far, sizeof far);
    // TVIR_SCROLLED gives 1 and the unscrolled position: far is the 61st visible row (a plus 60),
    // so its top is the header plus 60 rows.
    EXPECT_EQ(Send(TVM_GETITEMRECT, TVIR_SCROLLED, reinterpret_cast<LPARAM>(&r)), 1);
    EXPECT_EQ(r.top, D().headerHeight + 60 * rh);
    // A null RECT pointer returns 0.
    EXPECT_EQ(Send(TVM_GETITEMRECT, 0, 0), 0);
}

TEST_F(TreeListPaintTest, DragImagesShowTheItemOrACellWithinTheirLimits)
{
    AddColumn("tree", 150);
    AddColumn("one", 100);
    HTREEITEM a = Add(TVI_ROOT, "alpha");
    SetCell(a, 1, std::string(300, 'W').c_str());
    // Only columns 0 and 1 exist, so column 2 gives no image list.
    for (WPARAM column : {0, 1, 2}) {
        const auto list = reinterpret_cast<HIMAGELIST>(Send(TVM_CREATEDRAGIMAGE, column, a));
        if (column == 2) {
            EXPECT_EQ(list, nullptr);
            continue;
        }
        ASSERT_NE(list, nullptr);
        int cx = 0, cy = 0;
        ImageList_GetIconSize(list, &cx, &cy);
        EXPECT_EQ(ImageList_GetImageCount(list), 1);
        EXPECT_GT(cx, 0);
        // The image is at most 240 by 32; the 300-character cell is cut to exactly 240.
        EXPECT_LE(cx, 240);
        EXPECT_LE(cy, 32);
        if (column == 1) {
            EXPECT_EQ(cx, 240);
        }
        ImageList_Destroy(list);
    }
    // A cell without a record shows "????"; an unknown item gives none.
    HTREEITEM b = Add(TVI_ROOT, "b");
    auto list = reinterpret_cast<HIMAGELIST>(Send(TVM_CREATEDRAGIMAGE, 1, b));
    ASSERT_NE(list, nullptr);
    ImageList_Destroy(list);
    // 4242 was never handed out as an item, so no image is made.
    EXPECT_EQ(Send(TVM_CREATEDRAGIMAGE, 0, 4242), 0);
}

// Option 15: column 0 grows to its widest row plus the option and 6 pixels.
TEST_F(TreeListPaintTest, Option15FitsColumnZeroToItsWidestRow)
{
    AddColumn("tree", 60);
    AddColumn("one", 100);
    Send(TVM_SETOPTION, TVOP_SET | TVOP_FITEXTRA, 10);
    HTREEITEM a = Add(TVI_ROOT, "a text rather wider than sixty pixels");
    const int text = MeasureItemText(D(), static_cast<uint32_t>(a), 0);
    // For example a 200 pixel text with indent 19 gives 200 + 19 + 10 + 6 = 235.
    const int want = text + M().Indent() + 10 + 6;  // one level box with lines at root
    EXPECT_EQ(Send(TVM_GETCOLUMNWIDTH, 0), want);
    Add(TVI_ROOT, "short");
    // Adding a shorter row keeps the width.
    EXPECT_EQ(Send(TVM_GETCOLUMNWIDTH, 0), want);  // never narrower
}

// Option 14: a cell whose item has the column's overflow bit runs on over the
// next column; that column's cell is neither drawn nor hit.
TEST_F(TreeListPaintTest, AnOverflowingCellCoversTheNextColumn)
{
    AddColumn("tree", 100);
    AddColumn("wide text", 80);
    AddColumn("covered", 120);
    HTREEITEM a = Add(TVI_ROOT, "a");
    SetCell(a, 1, "WWWWWWWWWWWWWWWWWWWW");
    SetCell(a, 2, "hidden");
    // Bit 1 of the overflow mask enables overflow for column 1.
    Send(TVM_SETOPTION, TVOP_SET | TVOP_OVERFLOWMASK, 1u << 1);
    TVITEMW it;
    it.mask = TVIF_STATE;
    it.hItem = a;
    // Item state bit 16 + 1 is row a's overflow bit for column 1; making the mask equal the state
    // changes only that bit.
    it.state = it.stateMask = 1u << (16 + 1);
    Send(TVM_SETITEMW, 0, reinterpret_cast<LPARAM>(&it));
    const auto img = Snapshot();
    const RECT c2 = CellRect(a, 2);
    const COLORREF bg = GetSysColor(COLOR_WINDOW);
    // Column 1's text runs on into column 2: ink well past column 1's edge.
    EXPECT_GT(Ink(img, {c2.left + 2, c2.top, c2.left + 40, c2.bottom}, bg), 10);
    TVHITTESTINFO info;
    // A point 60 pixels into column 2 is reported as column 1.
    info.pt = {c2.left + 60, (c2.top + c2.bottom) / 2};
    Send(TVM_HITTEST, 0, reinterpret_cast<LPARAM>(&info));
    EXPECT_EQ(TVHT_COLUMN(info.flags), 1u);
    // Without the item's bit the columns keep their own cells.
    it.state = 0;
    Send(TVM_SETITEMW, 0, reinterpret_cast<LPARAM>(&it));
    Send(TVM_HITTEST, 0, reinterpret_cast<LPARAM>(&info));
    EXPECT_EQ(TVHT_COLUMN(info.flags), 2u);
}

}  // namespace

// "SysHeader32": items and order, layout and hit testing, divider tracking,
// drag reorder, clicks and painting.
#include <cstring>
#include <map>

#include "platform/ui/controls.h"
#include "ui_fixture.h"

namespace uitest {
namespace {

// One WM_NOTIFY as the parent saw it. For NM_RCLICK, or when pitem is null, item stays -1, mask 0,
// cxy -1 and order -1, so a test can tell a missing field from a real zero.
struct HeaderNote {
    UINT code;
    int item;
    UINT mask;
    int cxy;
    int order;
};

// Puts one header in a 400×200 top-level parent, records every notification it sends there, and
// lets a test choose the reply for each code.
class HeaderTest : public UiTest {
protected:
    void SetUp() override
    {
        UiTest::SetUp();
        parent = Top(100, 100, 400, 200);
        // Replaces the global hook for the whole test. Messages other than WM_NOTIFY return
        // nullopt, so this hook gives them no answer.
        g_hook = [this](HWND, UINT m, WPARAM, LPARAM l) -> std::optional<LRESULT> {
            if (m != WM_NOTIFY) return std::nullopt;
            auto* nm = reinterpret_cast<NMHEADER*>(l);
            HeaderNote n{nm->hdr.code, -1, 0, -1, -1};
            // For NM_RCLICK only the NMHDR part is read; iItem and pitem are never touched for it.
            if (nm->hdr.code != NM_RCLICK) {
                n.item = nm->iItem;
                if (nm->pitem) n.mask = nm->pitem->mask, n.cxy = nm->pitem->cxy, n.order = nm->pitem->iOrder;
            }
            notes.push_back(n);
            // A code listed in answers gets that reply, so mapping HDN_BEGINTRACKW to 1 refuses a
            // track; every other notification gets 0.
            if (auto it = answers.find(nm->hdr.code); it != answers.end()) return it->second;
            return 0;
        };
    }
    // Builds a 400×24 header as child id 1 of parent and inserts the columns left to right as
    // left-aligned text. Each insert must return its own index, so three columns become items 0, 1
    // and 2.
    HWND MakeHeader(DWORD style, std::initializer_list<std::pair<const char*, int>> cols)
    {
        HWND h = CreateWindowEx(0, WC_HEADER, "", WS_CHILD | WS_VISIBLE | style, 0, 0, 400, 24, parent, 1, nullptr);
        int i = 0;
        for (auto& [text, width] : cols) {
            HDITEM hi;
            hi.mask = HDI_TEXT | HDI_WIDTH | HDI_FORMAT;
            hi.pszText = const_cast<char*>(text);
            hi.cxy = width;
            hi.fmt = HDF_LEFT | HDF_STRING;
            EXPECT_EQ(SendMessage(h, HDM_INSERTITEMW, static_cast<WPARAM>(i), reinterpret_cast<LPARAM>(&hi)), i);
            ++i;
        }
        return h;
    }
    std::vector<int> Order(HWND h)
    {
        // Sizing the buffer from HDM_GETITEMCOUNT keeps the order request matched to the item
        // count; a short buffer is refused, as the first test checks.
        std::vector<int> v(static_cast<size_t>(SendMessage(h, HDM_GETITEMCOUNT)));
        EXPECT_EQ(SendMessage(h, HDM_GETORDERARRAY, v.size(), reinterpret_cast<LPARAM>(v.data())), 1);
        return v;
    }
    int Width(HWND h, int i)
    {
        HDITEM hi;
        // Only cxy is requested and read back.
        hi.mask = HDI_WIDTH;
        SendMessage(h, HDM_GETITEMW, static_cast<WPARAM>(i), reinterpret_cast<LPARAM>(&hi));
        return hi.cxy;
    }
    // Notification codes in arrival order, so a whole sequence can be compared at once.
    std::vector<UINT> Codes()
    {
        std::vector<UINT> r;
        for (auto& n : notes)
            r.push_back(n.code);
        return r;
    }

    HWND parent;
    // Filled by the hook. Tests clear it between phases, so later checks index from the start of a
    // phase.
    std::vector<HeaderNote> notes;
    // Keyed by notification code; an entry stays in force for the rest of the test once set.
    std::map<UINT, LRESULT> answers;
};

TEST_F(HeaderTest, ItemsTextAndOrderArrayRoundTrip)
{
    HWND h = MakeHeader(HDS_BUTTONS, {{"Name", 100}, {"Address", 80}, {"Timeout", 60}});
    EXPECT_EQ(Order(h), (std::vector<int>{0, 1, 2}));
    // Display order by item index: Timeout first, then Name, then Address.
    const int order[] = {2, 0, 1};
    ASSERT_EQ(SendMessage(h, HDM_SETORDERARRAY, 3, reinterpret_cast<LPARAM>(order)), 1);
    EXPECT_EQ(Order(h), (std::vector<int>{2, 0, 1}));
    // Position 0 now shows item 2, Timeout.
    EXPECT_EQ(SendMessage(h, HDM_ORDERTOINDEX, 0), 2);
    RECT r;
    SendMessage(h, HDM_GETITEMRECT, 0, reinterpret_cast<LPARAM>(&r));
    EXPECT_EQ(r.left, 60);  // after "Timeout"
    // 60 for Timeout plus Name's own width of 100.
    EXPECT_EQ(r.right, 160);

    // Refused: wrong count, repeats, out of range, null.
    const int dup[] = {0, 0, 1}, big[] = {0, 1, 3};
    // Count 2 against three items is refused, even though the first two entries are valid.
    EXPECT_EQ(SendMessage(h, HDM_SETORDERARRAY, 2, reinterpret_cast<LPARAM>(order)), 0);
    EXPECT_EQ(SendMessage(h, HDM_SETORDERARRAY, 3, reinterpret_cast<LPARAM>(dup)), 0);
    EXPECT_EQ(SendMessage(h, HDM_SETORDERARRAY, 3, reinterpret_cast<LPARAM>(big)), 0);
    EXPECT_EQ(SendMessage(h, HDM_SETORDERARRAY, 3, 0), 0);
    // A buffer of two for three items is refused too, and none of these calls may change the
    // stored order.
    int small[2];
    EXPECT_EQ(SendMessage(h, HDM_GETORDERARRAY, 2, reinterpret_cast<LPARAM>(small)), 0);
    EXPECT_EQ(Order(h), (std::vector<int>{2, 0, 1}));

    // Text comes back cut to the buffer, never split inside a character.
    char buf[6];
    HDITEM hi;
    hi.mask = HDI_TEXT | HDI_ORDER;
    hi.pszText = buf;
    // Six bytes hold five characters plus the terminator, so "Address" comes back as "Addre".
    hi.cchTextMax = sizeof buf;
    SendMessage(h, HDM_GETITEMW, 1, reinterpret_cast<LPARAM>(&hi));
    EXPECT_STREQ(buf, "Addre");
    // Item 1 (Address) sits at position 2 of {2, 0, 1}.
    EXPECT_EQ(hi.iOrder, 2);
    hi.mask = HDI_TEXT;
    // Each of these two characters takes three bytes in UTF-8.
    hi.pszText = const_cast<char*>("日本");
    SendMessage(h, HDM_SETITEMW, 1, reinterpret_cast<LPARAM>(&hi));
    hi.pszText = buf;
    hi.cchTextMax = 5;  // room for one character of three bytes
    SendMessage(h, HDM_GETITEMW, 1, reinterpret_cast<LPARAM>(&hi));
    // Four usable bytes fit the first three-byte character but not both, which would need six.
    // Only the whole first character is kept.
    EXPECT_STREQ(buf, "日");
    // A zero-length buffer must not be written at all, not even the terminator; the 'z' sentinel
    // detects any write.
    hi.cchTextMax = 0;
    buf[0] = 'z';
    SendMessage(h, HDM_GETITEMW, 1, reinterpret_cast<LPARAM>(&hi));
    EXPECT_EQ(buf[0], 'z');

    // Deleting renumbers the order; inserting with an order puts it there.
    ASSERT_EQ(SendMessage(h, HDM_DELETEITEM, 0), 1);
    // Deleting item 0 drops it from {2, 0, 1} and shifts the higher indices down: 2 becomes 1 and
    // 1 becomes 0.
    EXPECT_EQ(Order(h), (std::vector<int>{1, 0}));
    hi = {};
    hi.mask = HDI_WIDTH | HDI_ORDER;
    hi.cxy = 10;
    hi.iOrder = 0;
    // Index 99 is past the end, so the item is appended as index 2. Its iOrder of 0 then places it
    // first in display order.
    EXPECT_EQ(SendMessage(h, HDM_INSERTITEMW, 99, reinterpret_cast<LPARAM>(&hi)), 2);
    EXPECT_EQ(Order(h), (std::vector<int>{2, 1, 0}));
    // No item 7 exists, so the delete fails with 0.
    EXPECT_EQ(SendMessage(h, HDM_DELETEITEM, 7), 0);
}

TEST_F(HeaderTest, LayoutAndHitTest)
{
    HWND h = MakeHeader(0, {{"A", 100}, {"B", 0}, {"C", 50}});
    // The header takes the top of this rectangle: it is placed at y 10 with the full width of 300,
    // and the rectangle's top moves down by the header's height.
    RECT rc{0, 10, 300, 200};
    WINDOWPOS wp;
    HDLAYOUT lo{&rc, &wp};
    ASSERT_EQ(SendMessage(h, HDM_LAYOUT, 0, reinterpret_cast<LPARAM>(&lo)), 1);
    HDC dc = GetDC(h);
    TEXTMETRIC tm;
    GetTextMetrics(dc, &tm);
    ReleaseDC(h, dc);
    // Height is the font's line height plus 6.
    EXPECT_EQ(wp.cy, tm.tmHeight + 6);
    EXPECT_EQ(wp.y, 10);
    EXPECT_EQ(wp.cx, 300);
    EXPECT_EQ(rc.top, 10 + wp.cy);

    struct Case {
        POINT pt;
        UINT flags;
        int item;
    };
    // Items span A 0–100, B zero wide at 100, and C 100–150. x 98 is near A's right edge. x 101 is
    // just past the zero-width B and counts as its open divider. x 148 is near C's edge, and x 250
    // is past every item.
    const Case cases[] = {
        {{50, 5}, HHT_ONHEADER, 0},  {{98, 5}, HHT_ONDIVIDER, 0},  {{101, 5}, HHT_ONDIVOPEN, 1},
        {{110, 5}, HHT_ONHEADER, 2}, {{148, 5}, HHT_ONDIVIDER, 2}, {{250, 5}, HHT_NOWHERE, -1},
        {{50, -3}, HHT_ABOVE, -1},   {{50, 40}, HHT_BELOW, -1},    {{-1, 5}, HHT_TOLEFT, -1},
    };
    for (const auto& c : cases) {
        HDHITTESTINFO hti;
        hti.pt = c.pt;
        const auto r = SendMessage(h, HDM_HITTEST, 0, reinterpret_cast<LPARAM>(&hti));
        EXPECT_EQ(hti.flags, c.flags) << c.pt.x << "," << c.pt.y;
        EXPECT_EQ(hti.iItem, c.item) << c.pt.x << "," << c.pt.y;
        // The return value is that same item index, or -1 when no item is hit.
        EXPECT_EQ(r, c.item);
    }
}

TEST_F(HeaderTest, DividerDragSendsBeginTrackTrackEndTrackInOrderThenChangesTheWidth)
{
    HWND h = MakeHeader(HDS_BUTTONS, {{"A", 100}, {"B", 80}});
    // x 100 is A's right edge, so the press starts tracking item 0.
    headless::sim::Down(input::Button::Left, headless::sim::ToScreen(h, 100, 5));
    headless::sim::Move(headless::sim::ToScreen(h, 120, 5));
    headless::sim::Move(headless::sim::ToScreen(h, 140, 6));
    EXPECT_EQ(Width(h, 0), 100);  // no full drag: the width waits for the release
    headless::sim::Up(input::Button::Left, headless::sim::ToScreen(h, 140, 6));
    EXPECT_EQ(Codes(), (std::vector<UINT>{HDN_BEGINTRACKW, HDN_TRACKW, HDN_TRACKW, HDN_ENDTRACKW, HDN_ITEMCHANGINGW,
                                          HDN_ITEMCHANGEDW}));
    // Begin track reports the old width. Each track reports 100 plus the pointer's travel so far
    // (20, then 40).
    EXPECT_EQ(notes[0].cxy, 100);
    EXPECT_EQ(notes[1].cxy, 120);
    EXPECT_EQ(notes[2].cxy, 140);
    EXPECT_EQ(notes[3].cxy, 140);
    for (auto& n : notes)
        EXPECT_EQ(n.item, 0);
    EXPECT_EQ(Width(h, 0), 140);
    // Releasing the button also drops the capture taken for the drag.
    EXPECT_FALSE(GetCapture());

    // Dragging left never goes below zero.
    notes.clear();
    // 140 is A's new right edge. Moving to -50 would give 140 - 190 = -50, which is clamped to 0.
    headless::sim::Down(input::Button::Left, headless::sim::ToScreen(h, 140, 5));
    headless::sim::Move(headless::sim::ToScreen(h, 5, 5));
    headless::sim::Move(headless::sim::ToScreen(h, -50, 5));
    headless::sim::Up(input::Button::Left, headless::sim::ToScreen(h, -50, 5));
    EXPECT_EQ(Width(h, 0), 0);
}

TEST_F(HeaderTest, NonZeroBeginTrackRefusesTheDrag)
{
    HWND h = MakeHeader(HDS_BUTTONS, {{"A", 100}, {"B", 80}});
    // A non-zero reply to begin track refuses it: no tracking notes follow, the width stays and no
    // capture is kept.
    answers[HDN_BEGINTRACKW] = 1;
    headless::sim::Down(input::Button::Left, headless::sim::ToScreen(h, 100, 5));
    headless::sim::Move(headless::sim::ToScreen(h, 150, 5));
    headless::sim::Up(input::Button::Left, headless::sim::ToScreen(h, 150, 5));
    EXPECT_EQ(Codes(), (std::vector<UINT>{HDN_BEGINTRACKW}));
    EXPECT_EQ(Width(h, 0), 100);
    EXPECT_FALSE(GetCapture());
}

TEST_F(HeaderTest, FullDragChangesWhileTrackingAndLostCaptureRestores)
{
    HWND h = MakeHeader(HDS_FULLDRAG, {{"A", 100}, {"B", 80}});
    // x 180 is B's right edge (100 + 80). Under HDS_FULLDRAG, moving 20 to the right applies width
    // 100 at once.
    headless::sim::Down(input::Button::Left, headless::sim::ToScreen(h, 180, 5));
    headless::sim::Move(headless::sim::ToScreen(h, 200, 5));
    EXPECT_EQ(Width(h, 1), 100);
    notes.clear();
    ReleaseCapture();  // taken away: the drag ends with the old width
    EXPECT_EQ(Codes(), (std::vector<UINT>{HDN_ENDTRACKW, HDN_ITEMCHANGINGW, HDN_ITEMCHANGEDW}));
    EXPECT_EQ(Width(h, 1), 80);
}

TEST_F(HeaderTest, PostedButtonPairStartsATrackLikeRealInput)
{
    HWND h = MakeHeader(0, {{"A", 100}, {"B", 80}});
    // As a control passes a press on to the header: a posted up, then down.
    PostMessage(h, WM_LBUTTONUP, 0, MAKELPARAM(100, 5));
    PostMessage(h, WM_LBUTTONDOWN, MK_LBUTTON, MAKELPARAM(100, 5));
    // Dispatching both posts must begin the same track that a real press on A's divider at x 100
    // would, including taking the capture.
    PumpPending();
    EXPECT_EQ(GetCapture(), h);
    headless::sim::Move(headless::sim::ToScreen(h, 130, 5));
    headless::sim::Up(input::Button::Left, headless::sim::ToScreen(h, 130, 5));
    // The old width of 100 plus 30 of travel.
    EXPECT_EQ(Width(h, 0), 130);
}

TEST_F(HeaderTest, DragReorderSendsBeginAndEndDragAndARefusedDropKeepsTheOrder)
{
    HWND h = MakeHeader(HDS_BUTTONS | HDS_DRAGDROP, {{"A", 100}, {"B", 80}, {"C", 60}});
    // Drag A past B's middle and drop before C.
    headless::sim::Down(input::Button::Left, headless::sim::ToScreen(h, 30, 5));
    headless::sim::Move(headless::sim::ToScreen(h, 60, 5));
    headless::sim::Move(headless::sim::ToScreen(h, 150, 5));
    headless::sim::Up(input::Button::Left, headless::sim::ToScreen(h, 150, 5));
    EXPECT_EQ(Codes(), (std::vector<UINT>{HDN_BEGINDRAG, HDN_ENDDRAG}));
    // End drag names the dragged item 0, with only HDI_ORDER set and new position 1. The control
    // then applies this as {1, 0, 2}.
    EXPECT_EQ(notes[1].item, 0);
    EXPECT_EQ(notes[1].mask, HDI_ORDER);
    EXPECT_EQ(notes[1].order, 1);
    EXPECT_EQ(Order(h), (std::vector<int>{1, 0, 2}));

    notes.clear();
    // A non-zero reply to end drag refuses the drop.
    answers[HDN_ENDDRAG] = 1;
    headless::sim::Down(input::Button::Left, headless::sim::ToScreen(h, 200, 5));  // C
    headless::sim::Move(headless::sim::ToScreen(h, 10, 5));
    headless::sim::Up(input::Button::Left, headless::sim::ToScreen(h, 10, 5));
    EXPECT_EQ(Codes(), (std::vector<UINT>{HDN_BEGINDRAG, HDN_ENDDRAG}));
    // After the first drop, C still covers 180–240. Dragged to x 10 it proposes position 0, and
    // the order stays unchanged.
    EXPECT_EQ(notes[1].order, 0);
    EXPECT_EQ(Order(h), (std::vector<int>{1, 0, 2}));

    notes.clear();
    answers[HDN_BEGINDRAG] = 1;  // refused: the press stays a click
    // After the reorder x 30 lies in B (0–80) and both moves stay inside it, so the release counts
    // as a click.
    headless::sim::Down(input::Button::Left, headless::sim::ToScreen(h, 30, 5));
    headless::sim::Move(headless::sim::ToScreen(h, 60, 5));
    headless::sim::Move(headless::sim::ToScreen(h, 40, 5));
    headless::sim::Up(input::Button::Left, headless::sim::ToScreen(h, 40, 5));
    EXPECT_EQ(Codes(), (std::vector<UINT>{HDN_BEGINDRAG, HDN_ITEMCLICKW}));
    EXPECT_EQ(Order(h), (std::vector<int>{1, 0, 2}));
}

TEST_F(HeaderTest, ClicksDoubleClicksAndRightClick)
{
    HWND h = MakeHeader(HDS_BUTTONS, {{"A", 100}, {"B", 80}});
    // x 130 is inside B (100–180), so the click is on item 1.
    headless::sim::Click(h, 130, 5);
    ASSERT_EQ(Codes(), (std::vector<UINT>{HDN_ITEMCLICKW}));
    EXPECT_EQ(notes[0].item, 1);
    notes.clear();
    // Moving the virtual clock on by a second keeps the next press from pairing with the last
    // click as a double click.
    backend->Virtual()->Set(backend->Virtual()->NowMs() + 1000);
    // A double click on a divider asks for a fitting width.
    headless::sim::DoubleClick(h, 179, 5);
    const auto codes = Codes();
    // Only the divider note's presence is checked; the clicks that make up the double click may
    // add other notes.
    EXPECT_NE(std::find(codes.begin(), codes.end(), HDN_DIVIDERDBLCLICKW), codes.end());
    notes.clear();
    headless::sim::Click(h, 20, 5, input::Button::Right);
    EXPECT_EQ(Codes(), (std::vector<UINT>{NM_RCLICK}));
    // Pressing an item and letting go elsewhere is no click.
    notes.clear();
    backend->Virtual()->Set(backend->Virtual()->NowMs() + 1000);
    headless::sim::Down(input::Button::Left, headless::sim::ToScreen(h, 20, 5));
    // y 60 is below the 24-high header, so the release is off every item and no notification is
    // sent.
    headless::sim::Up(input::Button::Left, headless::sim::ToScreen(h, 20, 60));
    EXPECT_TRUE(notes.empty());
}

TEST_F(HeaderTest, PaintsItemTextAndOwnerDrawnItems)
{
    // Item 1 has no text and is switched to owner draw with lParam 77, which must come back as
    // itemData.
    HWND h = MakeHeader(HDS_BUTTONS, {{"Name", 100}, {"", 80}});
    HDITEM hi;
    hi.mask = HDI_FORMAT | HDI_LPARAM;
    hi.fmt = HDF_OWNERDRAW;
    hi.lParam = 77;
    SendMessage(h, HDM_SETITEMW, 1, reinterpret_cast<LPARAM>(&hi));
    std::vector<DRAWITEMSTRUCT> drawn;
    // Replaces the notify hook, so notes stops recording from here on. This handler fills the
    // owner-drawn item black.
    g_hook = [&](HWND, UINT m, WPARAM, LPARAM l) -> std::optional<LRESULT> {
        if (m != WM_DRAWITEM) return std::nullopt;
        auto* di = reinterpret_cast<DRAWITEMSTRUCT*>(l);
        drawn.push_back(*di);
        FillRect(di->hDC, &di->rcItem, GetStockObject(BLACK_BRUSH));
        return 1;
    };
    UpdateWindow(h);
    // Only item 1 is owner drawn, so exactly one WM_DRAWITEM is expected.
    ASSERT_EQ(drawn.size(), 1u);
    EXPECT_EQ(drawn[0].CtlType, ODT_HEADER);
    EXPECT_EQ(drawn[0].itemID, 1u);
    EXPECT_EQ(drawn[0].itemData, 77u);
    // Item 1 spans x 100 to 180 over the full 24-pixel height.
    EXPECT_EQ(drawn[0].rcItem, (RECT{100, 0, 180, 24}));
    const auto img = headless::Snapshot(h);
    EXPECT_EQ(img.Pixel(140, 12), RGB(0, 0, 0));
    // x 250 lies past both items, where the button-face background shows.
    EXPECT_EQ(img.Pixel(250, 12), GetSysColor(COLOR_BTNFACE));
    // "Name" leaves dark ink inside its item, after the margin.
    SIZE ext;
    HDC dc = GetDC(h);
    GetTextExtentPoint32(dc, "Name", &ext);
    ReleaseDC(h, dc);
    int ink = 0;
    // Counts dark pixels (red below 100) in rows 2–21, over the text's width, starting 6 pixels
    // in. More than 5 means the text was drawn there.
    for (int y = 2; y < 22; ++y)
        for (int x = 6; x < 6 + ext.cx; ++x)
            ink += GetRValue(img.Pixel(x, y)) < 100 ? 1 : 0;
    EXPECT_GT(ink, 5);
}

}  // namespace
}  // namespace uitest

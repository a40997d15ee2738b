// The input router: double clicks, mouse leave, capture, keys, focus, clipboard.
#include "ui_fixture.h"

namespace uitest {
namespace {

using InputTest = UiTest;
using headless::sim::ToScreen;
using input::Button;

// Each case clicks twice at one point, waiting gapMs and offsetting the second click. 500 ms pairs
// and 501 does not; 2 pixels in both axes pairs and 3 in either axis does not; RecPlain never gets
// a double click.
TEST_F(InputTest, DoubleClickOnlyForDblClksClassesWithinTimeAndDistance)
{
    struct Case {
        const char* cls;
        uint64_t gapMs;
        int dx, dy;
        bool dbl;
    };
    const Case cases[] = {
        {"Rec", 100, 0, 0, true},  {"Rec", 500, 0, 0, true},   {"Rec", 501, 0, 0, false},      {"Rec", 100, 2, 2, true},
        {"Rec", 100, 3, 0, false}, {"Rec", 100, 0, -3, false}, {"RecPlain", 100, 0, 0, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.cls << " gap " << c.gapMs << " d " << c.dx << "," << c.dy);
        // Fresh windows for each case, so no click state carries over from the previous one.
        HWND top = Top(0, 0, 300, 300);
        HWND h = Child(top, 10, 10, 200, 200, 1, c.cls);
        g_seen.clear();
        headless::sim::Click(h, 50, 50);
        headless::Advance(c.gapMs);
        headless::sim::Click(h, 50 + c.dx, 50 + c.dy);
        const auto msgs = MessagesTo(h, {WM_LBUTTONDOWN, WM_LBUTTONUP, WM_LBUTTONDBLCLK});
        const std::vector<UINT> want =
            c.dbl ? std::vector<UINT>{WM_LBUTTONDOWN, WM_LBUTTONUP, WM_LBUTTONDBLCLK, WM_LBUTTONUP}
                  : std::vector<UINT>{WM_LBUTTONDOWN, WM_LBUTTONUP, WM_LBUTTONDOWN, WM_LBUTTONUP};
        EXPECT_EQ(msgs, want);
        if (c.dbl) {  // a third click starts over
            g_seen.clear();
            headless::sim::Click(h, 50, 50);
            // The click after a double click is a plain down, not a second double click.
            EXPECT_EQ(MessagesTo(h, {WM_LBUTTONDOWN, WM_LBUTTONDBLCLK}), std::vector<UINT>{WM_LBUTTONDOWN});
        }
        DestroyWindow(top);
        // A second on the clock keeps the next case's first click from pairing with this case's
        // last one.
        headless::Advance(1000);
    }
}

// Presses handed in with the desktop's own event times: the double click is
// the time between the presses, not between the moments they were read.
TEST_F(InputTest, DoubleClickIsMeasuredOnTheEventsOwnTimes)
{
    struct Case {
        DWORD gapMs;      // between the events
        uint64_t readMs;  // between reading them
        bool dbl;
    };
    // Presses 60 ms apart still pair even when read 2000 ms apart. 500 and 501 show the same limit
    // as the test above.
    const Case cases[] = {{60, 2000, true}, {500, 0, true}, {501, 0, false}, {700, 0, false}};
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << "gap " << c.gapMs << " read " << c.readMs);
        HWND top = Top(0, 0, 300, 300);
        HWND h = Child(top, 10, 10, 200, 200, 1, "Rec");
        const POINT p = ToScreen(h, 50, 50);
        g_seen.clear();
        const DWORD t = 0xFFFFFF00u;  // the desktop's clock wraps between the presses
        input::MouseMove(p);
        // 0xFFFFFF00 is 256 below the 32-bit wrap. The 60 ms case stays below it, but gaps of 500
        // and more wrap, so the second stamp is numerically smaller and the gap must be taken
        // modulo 2^32.
        input::MouseButton(Button::Left, true, p, t);
        input::MouseButton(Button::Left, false, p, t + 20);
        PumpPending();
        // Only the virtual clock moves here; the event stamps decide the pairing.
        headless::Advance(c.readMs);
        input::MouseButton(Button::Left, true, p, t + c.gapMs);
        input::MouseButton(Button::Left, false, p, t + c.gapMs + 20);
        PumpPending();
        const std::vector<UINT> want =
            c.dbl ? std::vector<UINT>{WM_LBUTTONDOWN, WM_LBUTTONUP, WM_LBUTTONDBLCLK, WM_LBUTTONUP}
                  : std::vector<UINT>{WM_LBUTTONDOWN, WM_LBUTTONUP, WM_LBUTTONDOWN, WM_LBUTTONUP};
        EXPECT_EQ(MessagesTo(h, {WM_LBUTTONDOWN, WM_LBUTTONUP, WM_LBUTTONDBLCLK}), want);
        DestroyWindow(top);
        headless::Advance(1000);
    }
}

TEST_F(InputTest, MouseMessagesCarryClientCoordinatesAndButtonState)
{
    HWND top = Top(100, 100, 300, 300, WS_EX_CLIENTEDGE);
    HWND h = Child(top, 10, 20, 100, 100);
    headless::sim::Down(Button::Left, ToScreen(h, 5, 7));
    auto downs = Of(WM_LBUTTONDOWN);
    ASSERT_EQ(downs.size(), 1u);
    EXPECT_EQ(downs[0].hwnd, h);
    // Coordinates are relative to h's client area, not the screen.
    EXPECT_EQ(GET_X_LPARAM(downs[0].lParam), 5);
    EXPECT_EQ(GET_Y_LPARAM(downs[0].lParam), 7);
    EXPECT_EQ(downs[0].wParam & MK_LBUTTON, MK_LBUTTON);
    // The key state's high bit is set while the button is down, which makes the value negative.
    EXPECT_LT(GetKeyState(VK_LBUTTON), 0);
    headless::sim::Up(Button::Left, ToScreen(h, 5, 7));
    EXPECT_GE(GetKeyState(VK_LBUTTON), 0);
    POINT p = ToScreen(h, 0, 0);
    // h's client origin on screen: the window at 100, plus a 2-pixel client edge, plus the child's
    // offset.
    EXPECT_EQ(p, (POINT{100 + 2 + 10, 100 + 2 + 20}));
    EXPECT_EQ(WindowFromPoint(p), h);
    EnableWindow(h, false);
    EXPECT_EQ(WindowFromPoint(p), top);  // a disabled child is skipped
}

TEST_F(InputTest, TrackMouseEventReportsLeavingOnce)
{
    HWND top = Top(0, 0, 300, 100);
    HWND a = Child(top, 0, 0, 100, 100, 1);
    HWND b = Child(top, 100, 0, 100, 100, 2);
    // Re-arms leave tracking for a on every move over it; the two moves inside a produce no leave.
    g_hook = [&](HWND w, UINT m, WPARAM, LPARAM) -> std::optional<LRESULT> {
        if (w == a && m == WM_MOUSEMOVE) {
            TRACKMOUSEEVENT t;
            t.dwFlags = TME_LEAVE;
            t.hwndTrack = a;
            TrackMouseEvent(&t);
        }
        return std::nullopt;
    };
    headless::sim::Move(ToScreen(a, 10, 10));
    headless::sim::Move(ToScreen(a, 20, 10));
    EXPECT_TRUE(Of(WM_MOUSELEAVE).empty());
    // Clearing the hook keeps moves over b from arming anything new, so exactly one leave reaches
    // a.
    g_hook = nullptr;
    headless::sim::Move(ToScreen(b, 10, 10));
    headless::sim::Move(ToScreen(b, 20, 10));
    auto leaves = Of(WM_MOUSELEAVE);
    ASSERT_EQ(leaves.size(), 1u);
    EXPECT_EQ(leaves[0].hwnd, a);

    // Asked while the pointer is elsewhere: the leave comes at once.
    TRACKMOUSEEVENT t;
    t.dwFlags = TME_LEAVE;
    t.hwndTrack = a;
    TrackMouseEvent(&t);
    PumpPending();
    // The pointer is over b when the request is made, so the leave comes straight away. g_seen was
    // not cleared, so the total is 2.
    EXPECT_EQ(Of(WM_MOUSELEAVE).size(), 2u);
}

TEST_F(InputTest, CaptureGetsTheMouseEverywhereUntilReleased)
{
    HWND top = Top(0, 0, 300, 100);
    HWND a = Child(top, 0, 0, 100, 100, 1);
    HWND b = Child(top, 100, 0, 100, 100, 2);
    HWND c = Child(top, 200, 0, 100, 100, 3);
    SetCapture(a);
    headless::sim::Move(ToScreen(b, 10, 10));
    auto moves = Of(WM_MOUSEMOVE);
    ASSERT_EQ(moves.size(), 1u);
    EXPECT_EQ(moves[0].hwnd, a);
    // Captured moves are mapped into a's client area: x 10 inside b is 110 from a's left edge.
    EXPECT_EQ(GET_X_LPARAM(moves[0].lParam), 110);
    g_seen.clear();
    SetCapture(c);  // taking it tells the previous holder
    auto changed = Of(WM_CAPTURECHANGED);
    ASSERT_EQ(changed.size(), 1u);
    EXPECT_EQ(changed[0].hwnd, a);
    // lParam names the new holder.
    EXPECT_EQ(HwndFrom(changed[0].lParam), c);
    ReleaseCapture();
    // Releasing sends one more capture-changed message.
    EXPECT_EQ(Of(WM_CAPTURECHANGED).size(), 2u);
    g_seen.clear();
    headless::sim::Move(ToScreen(b, 11, 10));
    // With no capture, moves go back to the window under the pointer.
    EXPECT_EQ(Of(WM_MOUSEMOVE).at(0).hwnd, b);
}

TEST_F(InputTest, KeysGoToTheFocusAndTranslateToCharacters)
{
    HWND top = Top();
    HWND a = Child(top, 0, 0, 50, 50, 1);
    HWND b = Child(top, 50, 0, 50, 50, 2);
    SetFocus(a);
    g_seen.clear();
    // SetFocus returns the previous focus. Kill focus carries the new window in wParam, and set
    // focus carries the old one.
    EXPECT_EQ(SetFocus(b), a);
    auto kill = Of(WM_KILLFOCUS), set = Of(WM_SETFOCUS);
    ASSERT_EQ(kill.size(), 1u);
    ASSERT_EQ(set.size(), 1u);
    EXPECT_EQ(kill[0].hwnd, a);
    EXPECT_EQ(HwndFrom(static_cast<int64_t>(kill[0].wParam)), b);
    EXPECT_EQ(HwndFrom(static_cast<int64_t>(set[0].wParam)), a);

    g_seen.clear();
    headless::sim::Press('A');
    headless::sim::KeyDown(VK_SHIFT);
    EXPECT_LT(GetKeyState(VK_SHIFT), 0);
    headless::sim::Press('B');
    headless::sim::KeyDown('C');
    headless::sim::KeyDown('C');  // auto-repeat: previous state set
    headless::sim::KeyUp('C');
    headless::sim::KeyUp(VK_SHIFT);
    headless::sim::Type("é");
    std::vector<WPARAM> chars;
    for (auto& s : Of(WM_CHAR)) {
        EXPECT_EQ(s.hwnd, b);
        chars.push_back(s.wParam);
    }
    // Unshifted A gives 'a'. With Shift held, B gives 'B' and the two C downs give two 'C's. é
    // arrives as its code point 0xE9.
    EXPECT_EQ(chars, (std::vector<WPARAM>{'a', 'B', 'C', 'C', 0xE9}));
    auto downs = Of(WM_KEYDOWN);
    ASSERT_GE(downs.size(), 2u);
    // The last two key downs are the two C presses; only the repeat has bit 30, the previous-state
    // bit, set.
    EXPECT_EQ(downs[downs.size() - 1].lParam & (1 << 30), 1 << 30);
    EXPECT_EQ(downs[downs.size() - 2].lParam & (1 << 30), 0);
    // The character follows its key down at once.
    for (size_t i = 0; i + 1 < g_seen.size(); ++i) {
        if (g_seen[i].msg == WM_KEYDOWN && g_seen[i].wParam == 'A') {
            EXPECT_EQ(g_seen[i + 1].msg, WM_CHAR);
        }
    }
}

TEST_F(InputTest, KeysTypedThroughTheDesktopLayoutKeepTheirCharacter)
{
    HWND top = Top();
    HWND a = Child(top, 0, 0, 50, 50, 1);
    SetFocus(a);
    g_seen.clear();
    // Shift+2 types '"' on some layouts, '@' on others: the layout decides.
    input::SetKeyDown(VK_SHIFT, true);
    // KeyTyped sends the key down with the character the layout produced, so '2' with Shift yields
    // '"' here.
    input::KeyTyped('2', '"');
    input::Key('2', false);
    input::SetKeyDown(VK_SHIFT, false);
    input::KeyTyped(VK_LEFT, 0);  // types nothing
    input::Key(VK_LEFT, false);
    input::SetKeyToggled(VK_CAPITAL, true);
    // Bit 0 of the key state is the toggle.
    EXPECT_EQ(GetKeyState(VK_CAPITAL) & 1, 1);
    input::KeyTyped('A', 'A');
    input::KeyTyped('A', 'A');  // auto-repeat
    input::SetKeyToggled(VK_CAPITAL, false);
    EXPECT_EQ(GetKeyState(VK_CAPITAL) & 1, 0);
    PumpPending();
    std::vector<WPARAM> chars;
    for (auto& s : Of(WM_CHAR)) {
        chars.push_back(s.wParam);
        EXPECT_EQ(s.lParam >> 32, 0);  // only the classic bits reach the window
    }
    EXPECT_EQ(chars, (std::vector<WPARAM>{'"', 'A', 'A'}));
    auto downs = Of(WM_KEYDOWN);
    // Four downs: '2', VK_LEFT and the two A's, with the second A marked as a repeat.
    ASSERT_EQ(downs.size(), 4u);
    EXPECT_EQ(downs[0].wParam, '2');
    EXPECT_EQ(downs[1].wParam, VK_LEFT);
    EXPECT_EQ(downs[2].lParam & (1 << 30), 0);
    EXPECT_EQ(downs[3].lParam & (1 << 30), 1 << 30);
}

TEST_F(InputTest, ClipboardHoldsTextWhileOpenedByOne)
{
    HWND h = Top();
    // Setting text needs the clipboard to be open.
    EXPECT_FALSE(SetClipboardText("x"));  // not open
    ASSERT_TRUE(OpenClipboard(h));
    // A second open fails while the clipboard is already open, even from the same window.
    EXPECT_FALSE(OpenClipboard(h));
    EXPECT_TRUE(EmptyClipboard());
    // Emptying leaves no text format until text is set.
    EXPECT_FALSE(IsClipboardFormatAvailable(CF_UNICODETEXT));
    EXPECT_TRUE(SetClipboardText("Zeile ä"));
    EXPECT_TRUE(CloseClipboard());
    EXPECT_TRUE(IsClipboardFormatAvailable(CF_UNICODETEXT));
    // Reading works with a null owner.
    ASSERT_TRUE(OpenClipboard(nullptr));
    EXPECT_EQ(GetClipboardText(), "Zeile ä");
    CloseClipboard();
}

TEST_F(InputTest, SetCursorReachesTheBackEnd)
{
    HWND h = Top();
    SetCursor(LoadCursor(IDC_HAND));
    EXPECT_EQ(backend->Cursor(), IDC_HAND);
    // Loading the same id twice gives the same handle.
    EXPECT_EQ(LoadCursor(IDC_NO), LoadCursor(IDC_NO));
    (void)h;
}

}  // namespace
}  // namespace uitest

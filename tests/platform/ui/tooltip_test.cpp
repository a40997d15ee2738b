// "tooltips_class32": tracking tips with owner-supplied text, placement,
// the text rectangle and the maximum width.
#include <cstring>

#include "platform/ui/controls.h"
#include "ui_fixture.h"

namespace uitest {
namespace {

// Sets up a tip owned by a top-level window, with one tracking tool (id 42) whose text comes from
// the owner. The hook records every WM_NOTIFY code in codes, lets answer fill TTN_GETDISPINFOW,
// and answers 0 to all of them.
class TooltipTest : public UiTest {
protected:
    void SetUp() override
    {
        UiTest::SetUp();
        owner = Top(100, 100, 300, 200);
        // The window starts with zero size and sizes itself to its text each time it shows.
        tip = CreateWindowEx(WS_EX_TOPMOST, TOOLTIPS_CLASS, "", WS_POPUP | TTS_NOPREFIX | TTS_ALWAYSTIP, 0, 0, 0, 0,
                             owner, 0, nullptr);
        ASSERT_TRUE(tip);
        g_hook = [this](HWND, UINT m, WPARAM, LPARAM l) -> std::optional<LRESULT> {
            if (m != WM_NOTIFY) return std::nullopt;
            auto* hdr = reinterpret_cast<NMHDR*>(l);
            codes.push_back(hdr->code);
            if (hdr->code == TTN_GETDISPINFOW && answer) answer(*reinterpret_cast<NMTTDISPINFO*>(l));
            return 0;
        };
        // TTF_TRACK shows the tip only on TTM_TRACKACTIVATE; TTF_ABSOLUTE puts its corner exactly
        // on the tracked point.
        ti.uFlags = TTF_IDISHWND | TTF_TRACK | TTF_ABSOLUTE;
        ti.hwnd = owner;
        ti.uId = 42;
        // The tip sends TTN_GETDISPINFOW for the text each time it shows, and answer fills it in.
        ti.lpszText = LPSTR_TEXTCALLBACK;
        ASSERT_EQ(SendMessage(tip, TTM_ADDTOOLW, 0, reinterpret_cast<LPARAM>(&ti)), 1);
    }
    void Show(int x, int y)
    {
        // The position is set before activation, so the first show already lands on (x, y).
        SendMessage(tip, TTM_TRACKPOSITION, 0, MAKELPARAM(x, y));
        SendMessage(tip, TTM_TRACKACTIVATE, 1, reinterpret_cast<LPARAM>(&ti));
        PumpPending();
    }
    SIZE Extent(const std::string& text)
    {
        // The tip's own DC is used, so the measured extent matches the font the tip draws with.
        HDC dc = GetDC(tip);
        SIZE s;
        GetTextExtentPoint32(dc, text, &s);
        ReleaseDC(tip, dc);
        return s;
    }

    HWND owner, tip;
    TTTOOLINFO ti;
    std::vector<UINT> codes;
    // When empty, the hook leaves the NMTTDISPINFO untouched.
    std::function<void(NMTTDISPINFO&)> answer;
};

TEST_F(TooltipTest, ShowsTheOwnersTextAtTheTrackedPosition)
{
    answer = [](NMTTDISPINFO& di) { std::strcpy(di.szText, "Device 7"); };
    Show(300, 250);
    ASSERT_TRUE(IsWindowVisible(tip));
    // The text is asked for before TTN_SHOW is sent.
    EXPECT_EQ(codes, (std::vector<UINT>{TTN_GETDISPINFOW, TTN_SHOW}));
    // The window is the text's extent grown by TTM_ADJUSTRECT, its corner on the point.
    const SIZE e = Extent("Device 7");
    // The rectangle starts as the text's size at (300, 250). Growing it with wParam 1 can shift
    // its left and top edges, so the offset puts the corner back on (300, 250).
    RECT want{300, 250, 300 + e.cx, 250 + e.cy};
    SendMessage(tip, TTM_ADJUSTRECT, 1, reinterpret_cast<LPARAM>(&want));
    OffsetRect(&want, 300 - want.left, 250 - want.top);
    RECT wr;
    GetWindowRect(tip, &wr);
    EXPECT_EQ(wr, want);
    // Adjusting back gives the text rectangle.
    RECT back = wr;
    // wParam 0 shrinks a window rectangle to its text rectangle, so the width comes back to e.cx.
    SendMessage(tip, TTM_ADJUSTRECT, 0, reinterpret_cast<LPARAM>(&back));
    EXPECT_EQ(back.right - back.left, e.cx);
    // Ink on the info colour.
    const auto img = headless::Snapshot(tip);
    EXPECT_EQ(img.Pixel(1, 1), GetSysColor(COLOR_INFOBK));
    EXPECT_EQ(img.Pixel(0, 0), GetSysColor(COLOR_INFOTEXT));  // the frame
    // Counts pixels whose red channel is below 100, skipping two columns at each side; more than
    // ten means text was drawn.
    int ink = 0;
    for (int y = 0; y < img.height; ++y)
        for (int x = 2; x < img.width - 2; ++x)
            ink += GetRValue(img.Pixel(x, y)) < 100 ? 1 : 0;
    EXPECT_GT(ink, 10);

    // Moving follows; deactivating hides with TTN_POP.
    SendMessage(tip, TTM_TRACKPOSITION, 0, MAKELPARAM(320, 260));
    GetWindowRect(tip, &wr);
    EXPECT_EQ(wr.left, 320);
    EXPECT_EQ(wr.top, 260);
    codes.clear();
    SendMessage(tip, TTM_TRACKACTIVATE, 0, reinterpret_cast<LPARAM>(&ti));
    EXPECT_FALSE(IsWindowVisible(tip));
    EXPECT_EQ(codes, (std::vector<UINT>{TTN_POP}));
}

TEST_F(TooltipTest, StaysInsideTheWorkArea)
{
    answer = [](NMTTDISPINFO& di) { std::strcpy(di.szText, "A rather long tip near the corner"); };
    // The point lies near the bottom right of the work area; the tip is pushed in until its right
    // and bottom edges meet the work area's.
    Show(1270, 1020);
    RECT wr;
    GetWindowRect(tip, &wr);
    const RECT work = backend->WorkArea();
    EXPECT_EQ(wr.right, work.right);
    EXPECT_EQ(wr.bottom, work.bottom);
    // A point off the top left is clamped to (0, 0).
    Show(-40, -10);
    GetWindowRect(tip, &wr);
    EXPECT_EQ(wr.left, 0);
    EXPECT_EQ(wr.top, 0);
}

TEST_F(TooltipTest, OwnerTextsAreReadSafely)
{
    // No text: nothing shown.
    answer = [](NMTTDISPINFO& di) { di.lpszText = nullptr; };
    Show(10, 10);
    EXPECT_FALSE(IsWindowVisible(tip));
    // An unterminated buffer is cut at its last byte.
    answer = [](NMTTDISPINFO& di) { std::memset(di.szText, 'x', sizeof di.szText); };
    Show(10, 10);
    ASSERT_TRUE(IsWindowVisible(tip));
    RECT wr;
    GetWindowRect(tip, &wr);
    RECT t = wr;
    SendMessage(tip, TTM_ADJUSTRECT, 0, reinterpret_cast<LPARAM>(&t));
    // The last byte counts as the terminator, so 79 of the x's are shown.
    EXPECT_EQ(t.right - t.left, Extent(std::string(79, 'x')).cx);
    // A string of the owner's own.
    static const char kOwn[] = "owned elsewhere";
    // Static, so the pointer stays valid after the callback returns; the tip shows this string
    // instead of szText.
    answer = [](NMTTDISPINFO& di) { di.lpszText = const_cast<char*>(kOwn); };
    // TTM_UPDATE asks the owner again and resizes the tip while it is showing.
    SendMessage(tip, TTM_UPDATE);
    GetWindowRect(tip, &wr);
    t = wr;
    SendMessage(tip, TTM_ADJUSTRECT, 0, reinterpret_cast<LPARAM>(&t));
    EXPECT_EQ(t.right - t.left, Extent(kOwn).cx);
    // Deleting the tracked tool hides the tip; unknown tools are refused.
    SendMessage(tip, TTM_DELTOOLW, 0, reinterpret_cast<LPARAM>(&ti));
    EXPECT_FALSE(IsWindowVisible(tip));
    // Only tool 42 was added, so none are left, and Show refers to a tool that is no longer there.
    EXPECT_EQ(SendMessage(tip, TTM_GETTOOLCOUNT), 0);
    Show(10, 10);
    EXPECT_FALSE(IsWindowVisible(tip));
}

TEST_F(TooltipTest, MaxWidthWrapsLongTexts)
{
    // Each call returns the previous limit; -1 is the starting value.
    EXPECT_EQ(SendMessage(tip, TTM_SETMAXTIPWIDTH, 0, 10000), -1);
    answer = [](NMTTDISPINFO& di) { std::strcpy(di.szText, "one two three four five six seven"); };
    Show(10, 10);
    RECT wide;
    GetWindowRect(tip, &wide);
    EXPECT_EQ(SendMessage(tip, TTM_SETMAXTIPWIDTH, 0, 60), 10000);
    SendMessage(tip, TTM_UPDATE);
    RECT narrow;
    GetWindowRect(tip, &narrow);
    RECT t = narrow;
    SendMessage(tip, TTM_ADJUSTRECT, 0, reinterpret_cast<LPARAM>(&t));
    EXPECT_LE(t.right - t.left, 60);
    // Wrapped to 60 pixels, the text takes at least about two lines; the 10 allows for the frame.
    EXPECT_GT(narrow.bottom - narrow.top, 2 * (wide.bottom - wide.top) - 10);
}

// ---- hover tips ----

class HoverTest : public TooltipTest {
protected:
    bool Shown() { return IsWindowVisible(tip); }
    // Same rectangle arithmetic as the tracking test, with the corner placed at at.
    RECT Expected(const std::string& text, POINT at)
    {
        const SIZE e = Extent(text);
        RECT r{0, 0, e.cx, e.cy};
        SendMessage(tip, TTM_ADJUSTRECT, 1, reinterpret_cast<LPARAM>(&r));
        OffsetRect(&r, at.x - r.left, at.y - r.top);
        return r;
    }
    RECT Where()
    {
        RECT r;
        GetWindowRect(tip, &r);
        return r;
    }
};

TEST_F(HoverTest, ShowsWhenTheMouseRestsOnASubclassedToolAndHidesOnLeavingAClickOrThePopTime)
{
    using headless::Advance;
    using headless::sim::Move;
    using headless::sim::ToScreen;
    TTTOOLINFO hv;
    // The tip watches the owner's mouse messages itself; rect is in the owner's client
    // coordinates.
    hv.uFlags = TTF_SUBCLASS;
    hv.hwnd = owner;
    hv.uId = 7;
    hv.rect = {10, 10, 110, 40};
    std::string text = "Device address";
    // The tip is given a pointer into text, which stays alive for the whole test.
    hv.lpszText = text.data();
    ASSERT_EQ(SendMessage(tip, TTM_ADDTOOLW, 0, reinterpret_cast<LPARAM>(&hv)), 1);
    codes.clear();

    const POINT at = ToScreen(owner, 20, 20);
    Move(at);
    EXPECT_FALSE(Shown());
    Advance(300);
    Move(ToScreen(owner, 21, 20));  // resting counts from the last move
    // The default initial delay is 500 ms from the last move: 499 ms is not enough, 501 ms is.
    Advance(499);
    EXPECT_FALSE(Shown());
    Advance(2);
    ASSERT_TRUE(Shown());
    // at.x + 1 because the last move was to client x 21.
    EXPECT_EQ(Where(), Expected(text, {at.x + 1, at.y + 20}));  // below the pointer
    EXPECT_EQ(codes, (std::vector<UINT>{TTN_SHOW}));
    Move(ToScreen(owner, 60, 30));  // still on the tool: stays where it is
    EXPECT_TRUE(Shown());
    EXPECT_EQ(Where().left, at.x + 1);
    codes.clear();
    Move(ToScreen(owner, 200, 100));  // off the tool, still in the window
    EXPECT_FALSE(Shown());
    EXPECT_EQ(codes, (std::vector<UINT>{TTN_POP}));

    // A click hides it, and it stays hidden while the mouse is on the tool.
    Move(at);
    // Coming back onto the tool starts the 500 ms delay again.
    Advance(501);
    ASSERT_TRUE(Shown());
    headless::sim::Click(owner, 20, 20);
    EXPECT_FALSE(Shown());
    Move(ToScreen(owner, 25, 20));
    // Moving on the tool for 2000 ms after the click does not bring the tip back.
    Advance(2000);
    EXPECT_FALSE(Shown());

    // After leaving and coming back: shown, then popped after ten times the delay.
    Move(ToScreen(owner, 200, 100));
    Move(at);
    Advance(501);
    ASSERT_TRUE(Shown());
    // Shown 501 ms after the move; the tip pops 5000 ms after showing. It is still up at 4990 ms
    // and gone at 5010 ms, and it does not come back while the pointer stays.
    Advance(4990);
    EXPECT_TRUE(Shown());
    Advance(20);
    EXPECT_FALSE(Shown());
    Advance(2000);
    EXPECT_FALSE(Shown());
}

TEST_F(HoverTest, RelayedEventsWindowToolsDelaysAndLeavingTheWindow)
{
    using headless::Advance;
    using headless::sim::Move;
    using headless::sim::ToScreen;
    HWND child = Child(owner, 50, 50, 80, 40, 5);
    HWND other = Top(600, 600, 100, 100);
    TTTOOLINFO hv;
    // uId holds the child's id, so the whole child is the tool.
    hv.uFlags = TTF_IDISHWND;  // the whole child, mouse messages relayed by hand
    hv.hwnd = owner;
    hv.uId = child.id;
    hv.lpszText = LPSTR_TEXTCALLBACK;
    ASSERT_EQ(SendMessage(tip, TTM_ADDTOOLW, 0, reinterpret_cast<LPARAM>(&hv)), 1);
    answer = [](NMTTDISPINFO& di) { std::strcpy(di.szText, "from the owner"); };
    // Changing the initial delay leaves the auto-pop time at 5000 ms.
    SendMessage(tip, TTM_SETDELAYTIME, TTDT_INITIAL, 200);
    EXPECT_EQ(SendMessage(tip, TTM_GETDELAYTIME, TTDT_INITIAL), 200);
    EXPECT_EQ(SendMessage(tip, TTM_GETDELAYTIME, TTDT_AUTOPOP), 5000);

    const POINT at = ToScreen(child, 5, 5);
    Move(at);  // not subclassed: nothing yet
    Advance(1000);
    EXPECT_FALSE(Shown());
    // Client point (5, 5) in the child, with the matching screen point. Relaying it starts the 200
    // ms delay.
    MSG m{child, WM_MOUSEMOVE, 0, MAKELPARAM(5, 5), 0, at};
    SendMessage(tip, TTM_RELAYEVENT, 0, reinterpret_cast<LPARAM>(&m));
    Advance(199);
    EXPECT_FALSE(Shown());
    Advance(2);
    ASSERT_TRUE(Shown());
    // Placed straight below the relayed point, with no horizontal offset.
    EXPECT_EQ(Where(), Expected("from the owner", {at.x, at.y + 20}));

    // Leaving for another window: no message reaches the tip, it notices anyway.
    Move(ToScreen(other, 5, 5));
    // The tip hides within 150 ms of the pointer reaching the other window.
    Advance(150);
    EXPECT_FALSE(Shown());

    // Removing the tool while hovering, or deactivating, leaves nothing shown.
    Move(at);
    SendMessage(tip, TTM_RELAYEVENT, 0, reinterpret_cast<LPARAM>(&m));
    Advance(201);
    ASSERT_TRUE(Shown());
    // Deleting the tool while it shows hides the tip at once, and later relays for it show
    // nothing.
    SendMessage(tip, TTM_DELTOOLW, 0, reinterpret_cast<LPARAM>(&hv));
    EXPECT_FALSE(Shown());
    SendMessage(tip, TTM_RELAYEVENT, 0, reinterpret_cast<LPARAM>(&m));
    Advance(500);
    EXPECT_FALSE(Shown());
    SendMessage(tip, TTM_ADDTOOLW, 0, reinterpret_cast<LPARAM>(&hv));
    // TTM_ACTIVATE 0 makes the tip ignore relayed events, even though the tool was added again.
    SendMessage(tip, TTM_ACTIVATE, 0);
    SendMessage(tip, TTM_RELAYEVENT, 0, reinterpret_cast<LPARAM>(&m));
    Advance(500);
    EXPECT_FALSE(Shown());
    // A tracking tool never shows by hovering.
    SendMessage(tip, TTM_ACTIVATE, 1);
    // Only the fixture's tracking tool 42 is left, so relayed moves over the owner show nothing.
    SendMessage(tip, TTM_DELTOOLW, 0, reinterpret_cast<LPARAM>(&hv));
    MSG onOwner{owner, WM_MOUSEMOVE, 0, MAKELPARAM(5, 5), 0, ToScreen(owner, 5, 5)};
    Move(ToScreen(owner, 5, 5));
    SendMessage(tip, TTM_RELAYEVENT, 0, reinterpret_cast<LPARAM>(&onOwner));
    Advance(1000);
    EXPECT_FALSE(Shown());
}

TEST_F(HoverTest, ASubclassedToolsWindowGoingAwayOrTheTipGoingAwayIsSafe)
{
    using headless::Advance;
    using headless::sim::Move;
    using headless::sim::ToScreen;
    HWND child = Child(owner, 50, 50, 80, 40, 5);
    TTTOOLINFO hv;
    hv.uFlags = TTF_SUBCLASS | TTF_IDISHWND;
    hv.hwnd = owner;
    hv.uId = child.id;
    std::string text = "tip";
    hv.lpszText = text.data();
    SendMessage(tip, TTM_ADDTOOLW, 0, reinterpret_cast<LPARAM>(&hv));
    Move(ToScreen(child, 5, 5));
    Advance(501);
    ASSERT_TRUE(Shown());
    // Destroying the subclassed child while its tip shows hides the tip within 150 ms.
    DestroyWindow(child);  // the pointer is on the owner now
    Advance(150);
    EXPECT_FALSE(Shown());
    HWND child2 = Child(owner, 50, 50, 80, 40, 6);
    hv.uId = child2.id;
    SendMessage(tip, TTM_ADDTOOLW, 0, reinterpret_cast<LPARAM>(&hv));
    // child2's tool was added, then the tip itself is destroyed; moving onto child2 must not log
    // anything through the error sink.
    DestroyWindow(tip);
    Move(ToScreen(child2, 6, 6));  // relaying to a tip that is gone does nothing
    Advance(600);
    EXPECT_TRUE(errors.empty());
}

}  // namespace
}  // namespace uitest

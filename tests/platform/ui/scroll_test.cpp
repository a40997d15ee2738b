// Standard scroll bars: the client area they take, WM_SIZE, and the mouse on
// arrows, page areas and the thumb.
#include "ui_fixture.h"

namespace uitest {
namespace {

using ScrollTest = UiTest;
using headless::sim::ToScreen;
using input::Button;

struct Scrolls {
    std::vector<std::pair<int, int>> codes;  // code, position
};

class ScrollBarTest : public UiTest {
protected:
    void SetUp() override
    {
        UiTest::SetUp();
        g_hook = [this](HWND, UINT m, WPARAM wp, LPARAM) -> std::optional<LRESULT> {
            if (m == WM_VSCROLL) seen.codes.emplace_back(LOWORD(wp), static_cast<SHORT>(HIWORD(wp)));
            return std::nullopt;
        };
        h = Top(100, 100, 200, 300, WS_EX_CLIENTEDGE);
        SCROLLINFO si;
        si.fMask = SIF_RANGE | SIF_PAGE | SIF_POS;
        si.nMin = 0;
        si.nMax = 100;
        si.nPage = 10;
        SetScrollInfo(h, SB_VERT, &si, true);
        PumpPending();
    }
    // Screen point at `along` pixels down the vertical bar, in its middle.
    POINT OnBar(int along)
    {
        RECT wr;
        GetWindowRect(h, &wr);
        return {wr.right - 2 - 17 / 2, wr.top + 2 + along};
    }
    HWND h;
    Scrolls seen;
};

TEST_F(ScrollTest, ShowingABarShrinksTheClientAreaAndSendsWmSize)
{
    HWND h = Top(0, 0, 200, 100, WS_EX_CLIENTEDGE);
    std::vector<std::pair<int, int>> sizes;
    g_hook = [&](HWND, UINT m, WPARAM, LPARAM l) -> std::optional<LRESULT> {
        if (m == WM_SIZE) sizes.emplace_back(GET_X_LPARAM(l), GET_Y_LPARAM(l));
        return std::nullopt;
    };
    SCROLLINFO si;
    si.fMask = SIF_RANGE | SIF_PAGE;
    si.nMax = 99;
    si.nPage = 10;
    SetScrollInfo(h, SB_VERT, &si, true);  // needed: shown
    ASSERT_EQ(sizes.size(), 1u);           // synchronously, inside the call
    EXPECT_EQ(sizes.back(), std::make_pair(196 - 17, 96));
    EXPECT_TRUE(GetWindowLongPtr(h, GWL_STYLE) & WS_VSCROLL);

    si.nPage = 100;  // everything fits: hidden again
    SetScrollInfo(h, SB_VERT, &si, true);
    EXPECT_EQ(sizes.back(), std::make_pair(196, 96));
    EXPECT_FALSE(GetWindowLongPtr(h, GWL_STYLE) & WS_VSCROLL);

    si.fMask |= SIF_DISABLENOSCROLL;  // kept, disabled
    SetScrollInfo(h, SB_VERT, &si, true);
    EXPECT_EQ(sizes.back(), std::make_pair(179, 96));
    sizes.clear();
    si.nPage = 10;
    SetScrollInfo(h, SB_VERT, &si, true);  // needed again: enabled, same size
    EXPECT_TRUE(sizes.empty());

    ShowScrollBar(h, SB_HORZ, true);
    EXPECT_EQ(sizes.back(), std::make_pair(179, 96 - 17));
    ShowScrollBar(h, SB_BOTH, false);
    EXPECT_EQ(sizes.back(), std::make_pair(196, 96));

    // Positions are clamped to the range less the page.
    si.fMask = SIF_POS;
    si.nPos = 500;
    EXPECT_EQ(SetScrollInfo(h, SB_VERT, &si, true), 90);
    SCROLLINFO got;
    got.fMask = SIF_ALL;
    ASSERT_TRUE(GetScrollInfo(h, SB_VERT, &got));
    EXPECT_EQ(got.nPos, 90);
    EXPECT_EQ(got.nPage, 10u);
    EXPECT_EQ(got.nMax, 99);
}

TEST_F(ScrollBarTest, DraggingTheThumbSendsThumbTrackWithThePosition)
{
    // Geometry: the bar runs the window's height less the edges; arrows are
    // square; the thumb is page/range of the track, and its travel maps
    // linearly onto 0..(max - page + 1).
    const int barLen = 300 - 4, arrow = 17, track = barLen - 2 * arrow;
    const int thumb = track * 10 / 101, travel = track - thumb, span = 100 - 9;
    const POINT grab = OnBar(arrow + thumb / 2);
    headless::sim::Down(Button::Left, grab);
    EXPECT_TRUE(seen.codes.empty());  // a press on the thumb sends nothing yet
    const int dy = 40;
    headless::sim::Move({grab.x, grab.y + dy});
    ASSERT_EQ(seen.codes.size(), 1u);
    EXPECT_EQ(seen.codes[0].first, SB_THUMBTRACK);
    const int want = (dy * span + travel / 2) / travel;
    EXPECT_EQ(seen.codes[0].second, want);
    SCROLLINFO si;
    si.fMask = SIF_TRACKPOS | SIF_POS;
    GetScrollInfo(h, SB_VERT, &si);
    EXPECT_EQ(si.nTrackPos, want);
    EXPECT_EQ(si.nPos, 0);  // the window decides when to move

    headless::sim::Move({grab.x, grab.y + 1000});  // past the end: the last position
    EXPECT_EQ(seen.codes.back(), std::make_pair(static_cast<int>(SB_THUMBTRACK), span));
    headless::sim::Up(Button::Left, {grab.x, grab.y + 1000});
    ASSERT_GE(seen.codes.size(), 2u);
    EXPECT_EQ(seen.codes[seen.codes.size() - 2], std::make_pair(static_cast<int>(SB_THUMBPOSITION), span));
    EXPECT_EQ(seen.codes.back().first, SB_ENDSCROLL);
    EXPECT_TRUE(Of(WM_LBUTTONDOWN).empty());  // the bar's clicks never reach the client
}

TEST_F(ScrollBarTest, ArrowsAndPageAreasSendLineAndPageCodesAndRepeat)
{
    const POINT down = OnBar(300 - 4 - 5);
    headless::sim::Down(Button::Left, down);
    EXPECT_EQ(seen.codes, (std::vector<std::pair<int, int>>{{SB_LINEDOWN, 0}}));
    headless::Advance(400 + 50 * 3);  // held: repeats after a delay
    EXPECT_EQ(seen.codes.size(), 5u);
    headless::sim::Up(Button::Left, down);
    EXPECT_EQ(seen.codes.back().first, SB_ENDSCROLL);
    const size_t n = seen.codes.size();
    headless::Advance(1000);
    EXPECT_EQ(seen.codes.size(), n);  // no repeat after the release

    seen.codes.clear();
    headless::sim::Click(h, 0, 0);  // the client: no scroll
    const POINT page = OnBar(200);
    headless::sim::Down(Button::Left, page);
    headless::sim::Up(Button::Left, page);
    EXPECT_EQ(seen.codes, (std::vector<std::pair<int, int>>{{SB_PAGEDOWN, 0}, {SB_ENDSCROLL, 0}}));

    seen.codes.clear();
    EnableScrollBar(h, SB_VERT, ESB_DISABLE_RTDN);
    headless::sim::Click(h, 0, 0);
    headless::sim::Down(Button::Left, down);
    headless::sim::Up(Button::Left, down);
    EXPECT_TRUE(seen.codes.empty());  // a disabled arrow does nothing
}

TEST_F(ScrollBarTest, TheBarAndTheClientEdgeAreDrawnOutsideTheClientArea)
{
    auto img = headless::Snapshot(h);
    EXPECT_EQ(img.Pixel(0, 0), GetSysColor(COLOR_BTNSHADOW));
    EXPECT_EQ(img.Pixel(1, 1), GetSysColor(COLOR_3DDKSHADOW));
    EXPECT_EQ(img.Pixel(199, 299), GetSysColor(COLOR_BTNHIGHLIGHT));
    // The track between the thumb and the lower arrow.
    EXPECT_EQ(img.Pixel(200 - 2 - 8, 200), GetSysColor(COLOR_SCROLLBAR));
    EXPECT_EQ(img.Pixel(50, 50), GetSysColor(COLOR_WINDOW));
    const std::string dir = getenv("QMDAQ_TEST_DIR") ? getenv("QMDAQ_TEST_DIR") : "/tmp";
    EXPECT_TRUE(img.WritePng(dir + "/scroll.png"));
}

}  // namespace
}  // namespace uitest

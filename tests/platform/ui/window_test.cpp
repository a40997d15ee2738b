// Window tree, creation and destruction order, longs and subclassing, text,
// show and enable, painting, and the exception boundary.
#include <stdexcept>

#include "ui_fixture.h"

namespace uitest {
namespace {

using WindowTest = UiTest;

TEST_F(WindowTest, CreationSendsNcCreateCreateSizeMoveWithTheCreateParams)
{
    int param = 5;
    void* seenParam = nullptr;
    // The lpCreateParams seen in WM_CREATE must be the last argument passed to CreateWindowEx.
    g_hook = [&](HWND, UINT m, WPARAM, LPARAM l) -> std::optional<LRESULT> {
        if (m == WM_CREATE) seenParam = reinterpret_cast<CREATESTRUCT*>(l)->lpCreateParams;
        return std::nullopt;
    };
    // The class is named in lower case; the lookup still finds "Rec", and GetClassName gives the
    // registered spelling.
    HWND h = CreateWindowEx(WS_EX_CLIENTEDGE, "rec", "title", WS_POPUP, 10, 20, 100, 50, nullptr, 0, &param);
    ASSERT_TRUE(h);
    // Filtering to these four messages shows each arrives exactly once, in this order.
    EXPECT_EQ(MessagesTo(h, {WM_NCCREATE, WM_CREATE, WM_SIZE, WM_MOVE}),
              (std::vector<UINT>{WM_NCCREATE, WM_CREATE, WM_SIZE, WM_MOVE}));
    EXPECT_EQ(seenParam, &param);
    EXPECT_EQ(GetWindowText(h), "title");
    EXPECT_EQ(GetClassName(h), "Rec");
    RECT c;
    GetClientRect(h, &c);
    EXPECT_EQ(c, (RECT{0, 0, 96, 46}));  // the client edge takes two pixels a side
    // lParam packs the client width in the low word and the height in the high word.
    EXPECT_EQ(Of(WM_SIZE).back().lParam, MAKELPARAM(96, 46));
}

TEST_F(WindowTest, CreateAnsweringMinusOneFailsAndTheWindowIsDestroyed)
{
    g_hook = [](HWND, UINT m, WPARAM, LPARAM) -> std::optional<LRESULT> {
        if (m == WM_CREATE) return -1;
        return std::nullopt;
    };
    EXPECT_FALSE(CreateWindowEx(0, "Rec", "", WS_POPUP, 0, 0, 10, 10, nullptr, 0, nullptr));
    ASSERT_FALSE(g_seen.empty());
    // The failed call returns no handle, so the handle is taken from the first message the window
    // got before it failed.
    const HWND h = g_seen.front().hwnd;
    EXPECT_EQ(MessagesTo(h, {WM_DESTROY, WM_NCDESTROY}), (std::vector<UINT>{WM_DESTROY, WM_NCDESTROY}));
    EXPECT_FALSE(IsWindow(h));
    // An unknown class fails, and so does a parent handle that is not a window.
    EXPECT_FALSE(CreateWindowEx(0, "NoSuchClass", "", WS_POPUP, 0, 0, 10, 10, nullptr, 0, nullptr));
    EXPECT_FALSE(CreateWindowEx(0, "Rec", "", WS_CHILD, 0, 0, 10, 10, HWND(12345), 0, nullptr));
}

TEST_F(WindowTest, DestroyGoesParentFirstThenNcDestroyChildrenFirst)
{
    HWND p = Top();
    HWND c1 = Child(p, 0, 0, 10, 10, 1);
    HWND g = Child(c1, 0, 0, 5, 5, 3);
    HWND c2 = Child(p, 20, 0, 10, 10, 2);
    // A popup given p becomes owned by it, not its child; GetParent still reports p.
    HWND owned = CreateWindowEx(0, "Rec", "", WS_POPUP, 0, 0, 10, 10, p, 0, nullptr);
    EXPECT_EQ(GetDlgItem(p, 2), c2);
    EXPECT_EQ(GetDlgCtrlID(g), 3);
    EXPECT_EQ(GetParent(g), c1);
    // Children are listed in creation order: c1 first, then c2 as its next sibling.
    EXPECT_EQ(GetWindow(p, GW_CHILD), c1);
    EXPECT_EQ(GetWindow(c1, GW_HWNDNEXT), c2);
    EXPECT_EQ(GetParent(owned), p);
    // Cleared so the order check sees only the destruction messages.
    g_seen.clear();
    ASSERT_TRUE(DestroyWindow(p));
    std::vector<std::pair<HWND, UINT>> order;
    for (auto& s : g_seen)
        if (s.msg == WM_DESTROY || s.msg == WM_NCDESTROY) order.emplace_back(s.hwnd, s.msg);
    const std::vector<std::pair<HWND, UINT>> want{
        {owned, WM_DESTROY}, {owned, WM_NCDESTROY},                                         // owned first
        {p, WM_DESTROY},     {c1, WM_DESTROY},      {g, WM_DESTROY},    {c2, WM_DESTROY},   // parent first
        {g, WM_NCDESTROY},   {c1, WM_NCDESTROY},    {c2, WM_NCDESTROY}, {p, WM_NCDESTROY},  // children first
    };
    EXPECT_EQ(order, want);
    for (HWND h : {p, c1, g, c2, owned}) {
        EXPECT_FALSE(IsWindow(h));
        EXPECT_FALSE(PostMessage(h, WM_USER));  // handles are never reused
    }
    // A window that has already been destroyed cannot be destroyed again.
    EXPECT_FALSE(DestroyWindow(p));
}

TEST_F(WindowTest, WindowDestroyingItselfInsideAMessageIsSafe)
{
    HWND h = Top();
    Child(h, 0, 0, 10, 10);
    // The window destroys itself inside its own message, yet the hook's 7 still comes back to
    // SendMessage.
    g_hook = [](HWND w, UINT m, WPARAM, LPARAM) -> std::optional<LRESULT> {
        if (m == WM_USER) {
            DestroyWindow(w);
            DestroyWindow(w);  // a second call during the destruction does nothing
            return 7;
        }
        return std::nullopt;
    };
    EXPECT_EQ(SendMessage(h, WM_USER), 7);
    EXPECT_FALSE(IsWindow(h));
    // Sending to a destroyed handle answers 0.
    EXPECT_EQ(SendMessage(h, WM_USER), 0);
}

// Globals, because a WNDPROC is a plain function pointer and cannot capture state.
std::string g_chain;
WNDPROC g_prev1 = nullptr, g_prev2 = nullptr;

// Records "1" and then forwards to the procedure it replaced.
LRESULT Sub1(HWND h, UINT m, WPARAM w, LPARAM l)
{
    if (m == WM_USER) g_chain += "1";
    return CallWindowProc(g_prev1, h, m, w, l);
}
LRESULT Sub2(HWND h, UINT m, WPARAM w, LPARAM l)
{
    if (m == WM_USER) g_chain += "2";
    return CallWindowProc(g_prev2, h, m, w, l);
}

TEST_F(WindowTest, SubclassChainRunsNewestFirstAndUnwinds)
{
    HWND h = Top();
    g_hook = [](HWND, UINT m, WPARAM, LPARAM) -> std::optional<LRESULT> {
        if (m == WM_USER) {
            g_chain += "0";
            return 42;
        }
        return std::nullopt;
    };
    g_chain.clear();
    // Each replacement returns the procedure it replaced, so the chain can be followed back.
    g_prev1 = reinterpret_cast<WNDPROC>(SetWindowLongPtr(h, GWLP_WNDPROC, reinterpret_cast<LONG_PTR>(Sub1)));
    g_prev2 = reinterpret_cast<WNDPROC>(SetWindowLongPtr(h, GWLP_WNDPROC, reinterpret_cast<LONG_PTR>(Sub2)));
    EXPECT_EQ(g_prev1, RecordingProc);
    EXPECT_EQ(g_prev2, Sub1);
    EXPECT_EQ(SendMessage(h, WM_USER), 42);
    // Sub2 runs first, then Sub1, then RecordingProc's hook adds "0"; the hook's 42 is passed back
    // up the chain.
    EXPECT_EQ(g_chain, "210");
    // Putting Sub1 back removes Sub2 from the chain.
    SetWindowLongPtr(h, GWLP_WNDPROC, reinterpret_cast<LONG_PTR>(g_prev2));
    g_chain.clear();
    SendMessage(h, WM_USER);
    EXPECT_EQ(g_chain, "10");
}

TEST_F(WindowTest, ExtraBytesAndLongs)
{
    HWND h = Top();
    int object = 0;
    // Extra bytes start at zero, so the first write returns 0 as the previous value.
    EXPECT_EQ(SetWindowLongPtr(h, 0, reinterpret_cast<LONG_PTR>(&object)), 0);
    EXPECT_EQ(GetWindowLongPtr(h, 0), reinterpret_cast<LONG_PTR>(&object));
    EXPECT_EQ(GetWindowLongPtr(h, 8), 0);  // beyond the class's 8 extra bytes
    // A write at offset 4 returns 0 and leaves the value at offset 0 unchanged.
    EXPECT_EQ(SetWindowLongPtr(h, 4, 1), 0);
    EXPECT_EQ(GetWindowLongPtr(h, 0), reinterpret_cast<LONG_PTR>(&object));

    g_seen.clear();
    const LONG_PTR style = GetWindowLongPtr(h, GWL_STYLE);
    // The border takes one pixel a side, so the client area goes from 200x150 to 198x148 and
    // WM_SIZE follows the style messages.
    SetWindowLongPtr(h, GWL_STYLE, style | WS_BORDER);
    EXPECT_EQ(MessagesTo(h, {WM_STYLECHANGING, WM_STYLECHANGED, WM_SIZE}),
              (std::vector<UINT>{WM_STYLECHANGING, WM_STYLECHANGED, WM_SIZE}));
    RECT c;
    GetClientRect(h, &c);
    EXPECT_EQ(c, (RECT{0, 0, 198, 148}));
}

TEST_F(WindowTest, TextIsUtf8AndAShortBufferNeverCutsACharacter)
{
    HWND h = Top();
    // UTF-8: "ä" and "µ" take two bytes each, and each of the last two characters takes three.
    const std::string text = "Gerät µ 设备";
    ASSERT_TRUE(SetWindowText(h, text));
    EXPECT_EQ(GetWindowText(h), text);
    EXPECT_EQ(GetWindowTextLength(h), static_cast<int>(text.size()));
    char buf[6];  // room for "Ger" + 2 bytes: "ä" needs them both, plus the terminator
    // Returns the number of bytes copied without the terminator: 5, ending with both bytes of "ä".
    auto n = SendMessage(h, WM_GETTEXT, sizeof buf, reinterpret_cast<LPARAM>(buf));
    EXPECT_EQ(std::string(buf, static_cast<size_t>(n)), "Ger\xC3\xA4");
    // Room for 4 bytes: "Ger" plus one byte of "ä" would cut the character, so only "Ger" is
    // copied.
    char small[5];
    n = SendMessage(h, WM_GETTEXT, sizeof small, reinterpret_cast<LPARAM>(small));
    EXPECT_EQ(std::string(small), "Ger");
}

TEST_F(WindowTest, ShowEnableAndFocusRules)
{
    HWND h = CreateWindowEx(0, "Rec", "", WS_POPUP, 0, 0, 50, 50, nullptr, 0, nullptr);
    HWND c = Child(h, 0, 0, 10, 10);
    EXPECT_FALSE(IsWindowVisible(c));  // its parent is hidden
    g_seen.clear();
    // Returns whether the window was already visible; only the first call sends WM_SHOWWINDOW.
    EXPECT_FALSE(ShowWindow(h, SW_SHOW));
    EXPECT_TRUE(ShowWindow(h, SW_SHOW));
    EXPECT_EQ(Of(WM_SHOWWINDOW).size(), 1u);
    EXPECT_TRUE(IsWindowVisible(c));

    // Returns the window that had the focus before, which is none.
    EXPECT_EQ(SetFocus(c), nullptr);
    EXPECT_EQ(GetFocus(), c);
    g_seen.clear();
    // Returns true only if the window was already disabled.
    EXPECT_FALSE(EnableWindow(c, false));  // was enabled
    EXPECT_EQ(GetFocus(), nullptr);        // a disabled window loses the focus
    EXPECT_EQ(MessagesTo(c, {WM_KILLFOCUS, WM_ENABLE}), (std::vector<UINT>{WM_KILLFOCUS, WM_ENABLE}));
    EXPECT_EQ(SetFocus(c), nullptr);  // refused
    EXPECT_EQ(GetFocus(), nullptr);
    EXPECT_TRUE(EnableWindow(c, true));
    EXPECT_FALSE(EnableWindow(c, true));

    ShowWindow(h, SW_MINIMIZE);
    EXPECT_TRUE(IsIconic(h));
    ShowWindow(h, SW_SHOWNORMAL);
    EXPECT_FALSE(IsIconic(h));
}

TEST_F(WindowTest, InvalidationGivesOnePaintWithTheUnionAndErasesWithTheClassBrush)
{
    HWND h = Top(0, 0, 60, 40);
    // Finishes any paint left from creation, so only the paints below are counted.
    PumpPending();
    std::vector<RECT> painted;
    g_hook = [&](HWND w, UINT m, WPARAM, LPARAM) -> std::optional<LRESULT> {
        if (m != WM_PAINT) return std::nullopt;
        PAINTSTRUCT ps;
        HDC dc = BeginPaint(w, &ps);
        painted.push_back(ps.rcPaint);
        HBRUSH red = CreateSolidBrush(RGB(255, 0, 0));
        RECT all{0, 0, 60, 40};
        FillRect(dc, &all, red);  // clipped to the update region
        DeleteObject(red);
        EndPaint(w, &ps);
        return 0;
    };
    RECT a{0, 0, 10, 10}, b{20, 20, 30, 30};
    InvalidateRect(h, &a, false);
    InvalidateRect(h, &b, false);
    PumpPending();
    ASSERT_EQ(painted.size(), 1u);
    // The bounding box of {0,0,10,10} and {20,20,30,30} is {0,0,30,30}.
    EXPECT_EQ(painted[0], (RECT{0, 0, 30, 30}));
    auto img = headless::Snapshot(h);
    EXPECT_EQ(img.Pixel(5, 5), RGB(255, 0, 0));
    EXPECT_EQ(img.Pixel(25, 25), RGB(255, 0, 0));
    EXPECT_EQ(img.Pixel(15, 15), GetSysColor(COLOR_WINDOW));  // erased by the class brush, never painted red
    // That one paint validated the window, so pumping again paints nothing.
    PumpPending();
    EXPECT_EQ(painted.size(), 1u);

    ShowWindow(h, SW_HIDE);
    InvalidateRect(h, nullptr, true);
    PumpPending();
    EXPECT_EQ(painted.size(), 1u);  // hidden windows are not painted
    ShowWindow(h, SW_SHOW);
    // Showing the window again paints the area that was invalidated while it was hidden, once.
    PumpPending();
    EXPECT_EQ(painted.size(), 2u);
}

TEST_F(WindowTest, ExceptionInAWindowProcedureIsLoggedAndAnswersTheDefault)
{
    HWND h = Top();
    int paints = 0;
    g_hook = [&](HWND, UINT m, WPARAM, LPARAM) -> std::optional<LRESULT> {
        if (m == WM_USER) throw std::runtime_error("boom");
        if (m == WM_USER + 1) throw 5;
        if (m == WM_PAINT) {
            ++paints;
            throw std::runtime_error("paint failed");
        }
        return std::nullopt;
    };
    // The default answer to WM_USER is 0; the log line gives the message as 0x0400 and the
    // exception's text.
    EXPECT_EQ(SendMessage(h, WM_USER, 0, 0), 0);
    ASSERT_EQ(errors.size(), 1u);
    EXPECT_NE(errors[0].find("0x0400"), std::string::npos) << errors[0];
    EXPECT_NE(errors[0].find("boom"), std::string::npos) << errors[0];
    // A thrown value that is not a std::exception is caught and logged as well.
    EXPECT_TRUE(PostMessage(h, WM_USER + 1));
    PumpPending();
    EXPECT_EQ(errors.size(), 3u);  // the posted one, and the paint
    // A paint that throws still validates the window, so no second WM_PAINT follows.
    EXPECT_EQ(paints, 1);          // a failed paint validates: no repaint storm
    EXPECT_TRUE(IsWindow(h));

    g_hook = [](HWND, UINT m, WPARAM, LPARAM) -> std::optional<LRESULT> {
        if (m == WM_CREATE) throw std::runtime_error("no");
        return std::nullopt;
    };
    EXPECT_FALSE(Top());  // creation fails, as WM_CREATE answered -1
}

}  // namespace
}  // namespace uitest

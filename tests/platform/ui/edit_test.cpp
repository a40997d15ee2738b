// "Edit", single line: typing, keys, selection, the limit, the clipboard,
// the mouse caret, alignment and notifications.
#include "platform/ui/controls.h"
#include "ui_fixture.h"

namespace uitest {
namespace {

using headless::sim::KeyDown;
using headless::sim::KeyUp;
using headless::sim::Press;
using headless::sim::Type;

class EditTest : public UiTest {
protected:
    void SetUp() override
    {
        UiTest::SetUp();
        parent = Top(100, 100, 300, 100);
    }
    // Defaults to a left-aligned, horizontally scrolling edit; clearing g_seen after creation
    // means notification counts start at zero for each new control.
    HWND MakeEdit(DWORD style = ES_LEFT | ES_AUTOHSCROLL, const char* text = "")
    {
        HWND e = CreateWindowEx(WS_EX_CLIENTEDGE, WC_EDIT, text, WS_CHILD | WS_VISIBLE | WS_TABSTOP | style, 10, 10,
                                200, 24, parent, 3, nullptr);
        EXPECT_TRUE(e);
        g_seen.clear();
        return e;
    }
    // Keeps only WM_COMMAND messages whose lParam names this control and collects the high word of
    // wParam, the notification code, in the order received.
    static std::vector<WORD> Codes(HWND ctl)
    {
        std::vector<WORD> r;
        for (auto& s : g_seen)
            if (s.msg == WM_COMMAND && HwndFrom(s.lParam) == ctl) r.push_back(HIWORD(s.wParam));
        return r;
    }
    static size_t Changes(HWND ctl)
    {
        auto c = Codes(ctl);
        return static_cast<size_t>(std::count(c.begin(), c.end(), EN_CHANGE));
    }
    // Start and end come back as byte offsets into the UTF-8 text, so a two-byte "é" spans two
    // positions.
    static std::pair<DWORD, DWORD> Sel(HWND e)
    {
        DWORD a = 0, b = 0;
        SendMessage(e, EM_GETSEL, reinterpret_cast<WPARAM>(&a), reinterpret_cast<LPARAM>(&b));
        return {a, b};
    }
    static void Chord(UINT mod, UINT vk)
    {
        KeyDown(mod);
        Press(vk);
        KeyUp(mod);
    }
    HWND parent;
};

TEST_F(EditTest, TypingBackspaceAndPasteGiveEnChange)
{
    HWND e = MakeEdit();
    SetFocus(e);
    // Five characters, one of them two bytes, give one EN_CHANGE per typed character: 5.
    Type("héllo");
    EXPECT_EQ(GetWindowText(e), "héllo");
    EXPECT_EQ(Changes(e), 5u);
    g_seen.clear();
    // Backspace removes "o", Left steps before the last "l", and Backspace removes the other "l",
    // leaving "hél" after two changes.
    Press(VK_BACK);
    Press(VK_LEFT);
    Press(VK_BACK);
    EXPECT_EQ(GetWindowText(e), "hél");
    EXPECT_EQ(Changes(e), 2u);
    // Arrow keys step by character, so two Rights from Home land after "é", not inside it.
    Press(VK_HOME);
    Press(VK_RIGHT);
    Press(VK_RIGHT);
    Press(VK_BACK);  // a whole character, both bytes
    EXPECT_EQ(GetWindowText(e), "hl");
    g_seen.clear();
    OpenClipboard(nullptr);
    EmptyClipboard();
    SetClipboardText("XY\r\nnext line");
    CloseClipboard();
    // The caret sits after "h"; only "XY" goes in, and the caret moves past it, so the WM_PASTE
    // below inserts a second "XY" at the same place.
    Chord(VK_CONTROL, 'V');
    EXPECT_EQ(GetWindowText(e), "hXYl");  // a single line takes the first line only
    EXPECT_EQ(Changes(e), 1u);
    SendMessage(e, WM_PASTE);
    EXPECT_EQ(GetWindowText(e), "hXYXYl");
    EXPECT_EQ(Changes(e), 2u);
    // Keys that change nothing send nothing.
    g_seen.clear();
    // Delete at the end and Backspace at the start have nothing to remove; the modify flag still
    // reports the earlier edits.
    Press(VK_END);
    Press(VK_DELETE);
    Press(VK_HOME);
    Press(VK_BACK);
    EXPECT_EQ(Changes(e), 0u);
    EXPECT_EQ(SendMessage(e, EM_GETMODIFY), 1);
}

TEST_F(EditTest, TheLimitCountsCharactersAndCutsPastes)
{
    HWND e = MakeEdit();
    SetFocus(e);
    SendMessage(e, EM_LIMITTEXT, 4);
    EXPECT_EQ(SendMessage(e, EM_GETLIMITTEXT), 4);
    // The limit is four characters, not bytes: the three three-byte characters and "a" fit, "b" is
    // refused and raises a single EN_MAXTEXT.
    Type("日本語ab");
    EXPECT_EQ(GetWindowText(e), "日本語a");
    auto codes = Codes(e);
    EXPECT_EQ(std::count(codes.begin(), codes.end(), EN_MAXTEXT), 1);
    // Replacing a selection frees its room; a paste is cut to what fits.
    SendMessage(e, EM_SETSEL, 0, 6);  // "日本"
    OpenClipboard(nullptr);
    EmptyClipboard();
    SetClipboardText("12345");
    CloseClipboard();
    SendMessage(e, WM_PASTE);
    // Bytes 0 to 6 hold "日本"; replacing them leaves "語a", two characters, so only "12" of the five
    // pasted characters fits.
    EXPECT_EQ(GetWindowText(e), "12語a");
    // Setting the text is not limited (as the classic control).
    SetWindowText(e, "longer than four");
    EXPECT_EQ(GetWindowText(e), "longer than four");
    SendMessage(e, EM_LIMITTEXT, 0);
    EXPECT_GT(SendMessage(e, EM_GETLIMITTEXT), 1000000);
}

TEST_F(EditTest, FocusLossGivesEnKillFocusAndSetTextGivesEnChange)
{
    HWND e = MakeEdit();
    // MakeEdit clears g_seen, so only the focus changes below are recorded.
    HWND other = MakeEdit();
    SetFocus(e);
    EXPECT_EQ(Codes(e), (std::vector<WORD>{EN_SETFOCUS}));
    g_seen.clear();
    SetFocus(other);
    EXPECT_EQ(Codes(e), (std::vector<WORD>{EN_KILLFOCUS}));
    g_seen.clear();
    // Setting the text raises one EN_CHANGE and leaves an empty selection at position 0.
    SetWindowText(e, "abc");
    EXPECT_EQ(Changes(e), 1u);
    EXPECT_EQ(Sel(e), (std::pair<DWORD, DWORD>{0, 0}));
}

TEST_F(EditTest, SelectionKeysAndClipboard)
{
    HWND e = MakeEdit(ES_LEFT, "alpha beta");
    SetFocus(e);
    // End puts the caret at 10; two Shift+Left steps select "ta", bytes 8 to 10.
    Press(VK_END);
    KeyDown(VK_SHIFT);
    Press(VK_LEFT);
    Press(VK_LEFT);
    KeyUp(VK_SHIFT);
    EXPECT_EQ(Sel(e), (std::pair<DWORD, DWORD>{8, 10}));
    Chord(VK_CONTROL, 'C');
    OpenClipboard(nullptr);
    EXPECT_EQ(GetClipboardText().value_or(""), "ta");
    CloseClipboard();
    // Cutting leaves "alpha be" with the caret at 8; Ctrl+Left moves to the start of "be", 6.
    Chord(VK_CONTROL, 'X');
    EXPECT_EQ(GetWindowText(e), "alpha be");
    KeyDown(VK_CONTROL);
    Press(VK_LEFT);  // a word left
    KeyUp(VK_CONTROL);
    EXPECT_EQ(Sel(e), (std::pair<DWORD, DWORD>{6, 6}));
    Chord(VK_CONTROL, 'A');
    EXPECT_EQ(Sel(e), (std::pair<DWORD, DWORD>{0, 8}));
    Type("z");
    EXPECT_EQ(GetWindowText(e), "z");
    // EM_SETSEL: -1 end means the end; a position inside a character falls back to its start.
    SetWindowText(e, "aé");
    // In "aé", "a" is byte 0 and "é" bytes 1 to 2, so start 2 falls back to 1 and the end of -1
    // becomes 3.
    SendMessage(e, EM_SETSEL, 2, -1);
    EXPECT_EQ(Sel(e), (std::pair<DWORD, DWORD>{1, 3}));
    // A start of -1 gives an empty selection, here at 3, the end of the text.
    SendMessage(e, EM_SETSEL, static_cast<WPARAM>(-1), 0);
    EXPECT_EQ(Sel(e), (std::pair<DWORD, DWORD>{3, 3}));
    // Read-only: no typing, copying still works.
    SendMessage(e, EM_SETREADONLY, 1);
    g_seen.clear();
    Type("q");
    Press(VK_BACK);
    EXPECT_EQ(GetWindowText(e), "aé");
    EXPECT_EQ(Changes(e), 0u);
}

TEST_F(EditTest, MouseCaretAndDragSelection)
{
    HWND e = MakeEdit(ES_LEFT, "abcdef");
    // The client position of a character comes packed in the result, x in the low word.
    const LRESULT at2 = SendMessage(e, EM_POSFROMCHAR, 2);
    const LRESULT at5 = SendMessage(e, EM_POSFROMCHAR, 5);
    headless::sim::Click(e, GET_X_LPARAM(at2), 10);
    EXPECT_EQ(GetFocus(), e);
    EXPECT_EQ(Sel(e), (std::pair<DWORD, DWORD>{2, 2}));
    // A point one pixel past the left edge of character 5 maps back to index 5 in the low word.
    EXPECT_EQ(LOWORD(static_cast<uint64_t>(SendMessage(e, EM_CHARFROMPOS, 0, MAKELPARAM(GET_X_LPARAM(at5) + 1, 5)))),
              5);
    // Moving the virtual clock a second on keeps the next press from pairing with the click above.
    backend->Virtual()->Set(backend->Virtual()->NowMs() + 1000);
    headless::sim::Down(input::Button::Left, headless::sim::ToScreen(e, GET_X_LPARAM(at2), 10));
    headless::sim::Move(headless::sim::ToScreen(e, GET_X_LPARAM(at5), 10));
    headless::sim::Up(input::Button::Left, headless::sim::ToScreen(e, GET_X_LPARAM(at5), 10));
    EXPECT_EQ(Sel(e), (std::pair<DWORD, DWORD>{2, 5}));
    EXPECT_FALSE(GetCapture());
    // The selection is drawn in the highlight colour while focused.
    UpdateWindow(e);
    const auto img = headless::Snapshot(e);
    // Snapshot covers the whole window, so the client x between characters 2 and 5 is shifted by
    // the edge; more than three highlight pixels in that column show a selection band.
    const int midSel = (GET_X_LPARAM(at2) + GET_X_LPARAM(at5)) / 2 + 2;  // + the client edge
    int hi = 0;
    for (int y = 0; y < img.height; ++y)
        hi += img.Pixel(midSel, y) == GetSysColor(COLOR_HIGHLIGHT) ? 1 : 0;
    EXPECT_GT(hi, 3);
}

TEST_F(EditTest, AlignmentPlacesShortTexts)
{
    HWND l = MakeEdit(ES_LEFT, "ab");
    HWND c = MakeEdit(ES_CENTER, "ab");
    HWND r = MakeEdit(ES_RIGHT, "ab");
    RECT cr;
    GetClientRect(l, &cr);
    // Left text starts within 2 pixels of the client edge, centred text between a quarter and a
    // half of the width, and right text ends, at position 2 after "ab", within 3 pixels of the
    // right edge.
    const int xl = GET_X_LPARAM(SendMessage(l, EM_POSFROMCHAR, 0));
    const int xc = GET_X_LPARAM(SendMessage(c, EM_POSFROMCHAR, 0));
    const int xrEnd = GET_X_LPARAM(SendMessage(r, EM_POSFROMCHAR, 2));
    EXPECT_LE(xl, 2);
    EXPECT_GT(xc, cr.right / 4);
    EXPECT_LT(xc, cr.right / 2);
    EXPECT_GE(xrEnd, cr.right - 3);
    // A long text scrolls so that the caret stays in view.
    SetFocus(l);
    Press(VK_END);
    Type(std::string(80, 'w'));
    // 80 typed characters after "ab" make 82, so position 82 is the caret at the end, which must
    // lie inside the client width.
    const int xEnd = GET_X_LPARAM(SendMessage(l, EM_POSFROMCHAR, 82));
    EXPECT_GE(xEnd, 0);
    EXPECT_LT(xEnd, cr.right);
}

}  // namespace
}  // namespace uitest

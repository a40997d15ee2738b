// "ComboBox": sorted entries, the list pop-up and its notifications, the
// drop-down's edit, and programmatic selection.
#include <cstring>

#include "platform/ui/controls.h"
#include "ui_fixture.h"

namespace uitest {
namespace {

using headless::sim::Press;
using headless::sim::Type;

class ComboTest : public UiTest {
protected:
    void SetUp() override
    {
        UiTest::SetUp();
        parent = Top(100, 100, 300, 200);
    }
    // Creates a visible tab-stop child of id 5 at 10,10, 200 by 150, in the fixture's parent. It
    // adds the entries in order, so with CBS_SORT they are placed by the control's sort. It then
    // clears g_seen, so Codes later reports only what a test itself causes, not what creating and
    // filling caused.
    HWND MakeCombo(DWORD style, std::initializer_list<const char*> entries = {})
    {
        HWND c = CreateWindowEx(0, WC_COMBOBOX, "", WS_CHILD | WS_VISIBLE | WS_TABSTOP | style, 10, 10, 200, 150,
                                parent, 5, nullptr);
        EXPECT_TRUE(c);
        for (const char* e : entries)
            SendMessage(c, CB_ADDSTRING, 0, reinterpret_cast<LPARAM>(e));
        g_seen.clear();
        return c;
    }
    // Keeps only WM_COMMAND messages whose lParam names ctl and returns their notification codes
    // (HIWORD of wParam) in the order they were recorded.
    static std::vector<WORD> Codes(HWND ctl)
    {
        std::vector<WORD> r;
        for (auto& s : g_seen)
            if (s.msg == WM_COMMAND && HwndFrom(s.lParam) == ctl) r.push_back(HIWORD(s.wParam));
        return r;
    }
    static std::vector<std::string> Entries(HWND c)
    {
        std::vector<std::string> r;
        const auto n = SendMessage(c, CB_GETCOUNT);
        for (int i = 0; i < n; ++i) {
            // The buffer holds the reported length plus one for the terminating zero, which the
            // resize below drops again. For "three" the length is 5, the buffer 6, and the string
            // ends at 5.
            std::string t(static_cast<size_t>(SendMessage(c, CB_GETLBTEXTLEN, static_cast<WPARAM>(i))) + 1, '\0');
            SendMessage(c, CB_GETLBTEXT, static_cast<WPARAM>(i), reinterpret_cast<LPARAM>(t.data()));
            t.resize(t.size() - 1);
            r.push_back(t);
        }
        return r;
    }
    // Looks 5 pixels below the field's bottom edge, where the open list starts (the selection test
    // checks that the list's top equals the field's bottom). It returns a null handle when the
    // window there is not a ComboLBox, for example when the list is closed.
    static HWND OpenList(HWND c)
    {
        // The list is the visible "ComboLBox" top level.
        RECT wr;
        GetWindowRect(c, &wr);
        const POINT p{wr.left + 5, wr.bottom + 5};
        HWND h = WindowFromPoint(p);
        return GetClassName(h) == "ComboLBox" ? h : HWND{};
    }
    HWND parent;
};

// Case is ignored when sorting, and equal keys keep the order they were added in: Alpha, alpha,
// ALPHA. The non-ASCII entry is expected after every ASCII one.
TEST_F(ComboTest, SortedKeepsCaseInsensitiveOrderWithStableTies)
{
    HWND c = MakeCombo(CBS_DROPDOWNLIST | CBS_SORT, {"beta", "Alpha", "gamma", "alpha", "Beta", "ALPHA", "Ärger"});
    EXPECT_EQ(Entries(c), (std::vector<std::string>{"Alpha", "alpha", "ALPHA", "beta", "Beta", "gamma", "Ärger"}));
    // A start index of -1 searches from the first entry, and the match ignores case, so "BETA"
    // finds "beta" at 3. A start of 3 searches only after 3, so it finds "Beta" at 4.
    EXPECT_EQ(SendMessage(c, CB_FINDSTRINGEXACT, static_cast<WPARAM>(-1), reinterpret_cast<LPARAM>("BETA")), 3);
    EXPECT_EQ(SendMessage(c, CB_FINDSTRINGEXACT, 3, reinterpret_cast<LPARAM>("BETA")), 4);  // after 3
    // An exact search needs the whole text, so the prefix "bet" finds nothing. CB_FINDSTRING below
    // matches prefixes, so "GAM" finds "gamma" at 5.
    EXPECT_EQ(SendMessage(c, CB_FINDSTRINGEXACT, static_cast<WPARAM>(-1), reinterpret_cast<LPARAM>("bet")), CB_ERR);
    EXPECT_EQ(SendMessage(c, CB_FINDSTRING, static_cast<WPARAM>(-1), reinterpret_cast<LPARAM>("GAM")), 5);
    // Unsorted keeps insertion order.
    HWND u = MakeCombo(CBS_DROPDOWNLIST, {"b", "a"});
    EXPECT_EQ(Entries(u), (std::vector<std::string>{"b", "a"}));
    // Without CBS_SORT, CB_INSERTSTRING puts "c" at the given index and returns that index.
    EXPECT_EQ(SendMessage(u, CB_INSERTSTRING, 0, reinterpret_cast<LPARAM>("c")), 0);
    EXPECT_EQ(Entries(u), (std::vector<std::string>{"c", "b", "a"}));
    // CB_DELETESTRING returns the count left (3 becomes 2). An index past the end, such as 9,
    // gives CB_ERR.
    EXPECT_EQ(SendMessage(u, CB_DELETESTRING, 1), 2);
    EXPECT_EQ(SendMessage(u, CB_GETLBTEXTLEN, 9), CB_ERR);
}

TEST_F(ComboTest, ChoosingFromTheListGivesSelChangeAndSetsTheText)
{
    HWND c = MakeCombo(CBS_DROPDOWNLIST, {"one", "two", "three"});
    // A click in the field focuses it and opens the list, so SETFOCUS comes before DROPDOWN.
    headless::sim::Click(c, 20, 5);
    ASSERT_EQ(SendMessage(c, CB_GETDROPPEDSTATE), 1);
    EXPECT_EQ(Codes(c), (std::vector<WORD>{CBN_SETFOCUS, CBN_DROPDOWN}));
    HWND list = OpenList(c);
    ASSERT_TRUE(list);
    RECT lr;
    GetWindowRect(list, &lr);
    RECT cr;
    GetWindowRect(c, &cr);
    EXPECT_EQ(lr.top, cr.bottom);  // right below the field
    g_seen.clear();
    // The third entry: move over it, then click.
    HDC dc = GetDC(c);
    TEXTMETRIC tm;
    GetTextMetrics(dc, &tm);
    ReleaseDC(c, dc);
    // The test takes an item's height to be the text height plus 2, and aims at the middle of the
    // third row. With tmHeight 13, ih is 15 and y is 37, inside rows 30 to 45, which is index 2.
    const int ih = tm.tmHeight + 2;
    headless::sim::Click(list, 10, 2 * ih + ih / 2);
    // Accepting by click sends SELENDOK, then CLOSEUP, and only then SELCHANGE, by which time the
    // text is already set.
    EXPECT_EQ(Codes(c), (std::vector<WORD>{CBN_SELENDOK, CBN_CLOSEUP, CBN_SELCHANGE}));
    EXPECT_EQ(SendMessage(c, CB_GETCURSEL), 2);
    EXPECT_EQ(GetWindowText(c), "three");
    EXPECT_EQ(SendMessage(c, CB_GETDROPPEDSTATE), 0);
    EXPECT_FALSE(IsWindowVisible(list));
    EXPECT_FALSE(GetCapture());

    // Keys on the closed list move the selection with the same notifications.
    g_seen.clear();
    // The combo still has focus from the click. Up moves the selection from 2 to 1, with no
    // CLOSEUP because no list was open.
    Press(VK_UP);
    EXPECT_EQ(Codes(c), (std::vector<WORD>{CBN_SELENDOK, CBN_SELCHANGE}));
    EXPECT_EQ(GetWindowText(c), "two");
    // Programmatic selection sends nothing.
    g_seen.clear();
    EXPECT_EQ(SendMessage(c, CB_SETCURSEL, 0), 0);
    EXPECT_EQ(GetWindowText(c), "one");
    // An index past the end returns CB_ERR and also clears the selection and the field's text.
    EXPECT_EQ(SendMessage(c, CB_SETCURSEL, 7), CB_ERR);
    EXPECT_EQ(GetWindowText(c), "");
    EXPECT_TRUE(Codes(c).empty());
}

TEST_F(ComboTest, EscapeOrAPressOutsideCancels)
{
    HWND c = MakeCombo(CBS_DROPDOWNLIST, {"one", "two"});
    SendMessage(c, CB_SETCURSEL, 0);
    SetFocus(c);
    // F4 opens the list; the key-down and key-up are sent one at a time.
    headless::sim::KeyDown(VK_F4);
    headless::sim::KeyUp(VK_F4);
    ASSERT_EQ(SendMessage(c, CB_GETDROPPEDSTATE), 1);
    // In the open list, Down only moves the highlight. The check after Esc shows the selection is
    // still 0.
    Press(VK_DOWN);  // moves the highlight only
    g_seen.clear();
    Press(VK_ESCAPE);
    EXPECT_EQ(Codes(c), (std::vector<WORD>{CBN_SELENDCANCEL, CBN_CLOSEUP}));
    EXPECT_EQ(SendMessage(c, CB_GETCURSEL), 0);
    // A press anywhere outside the list.
    SendMessage(c, CB_SHOWDROPDOWN, 1);
    g_seen.clear();
    // In parent coordinates x 250 lies past the combo's right edge at 210, so the press is outside
    // both the field and the list.
    headless::sim::Click(parent, 250, 150);
    EXPECT_EQ(Codes(c), (std::vector<WORD>{CBN_SELENDCANCEL, CBN_CLOSEUP}));
    EXPECT_EQ(SendMessage(c, CB_GETDROPPEDSTATE), 0);
    // Enter in the open list accepts the highlighted entry.
    SendMessage(c, CB_SHOWDROPDOWN, 1);
    SetFocus(c);
    // The highlight moves from entry 0 to 1, and Enter makes that the selection, so the text
    // becomes "two".
    Press(VK_DOWN);
    g_seen.clear();
    Press(VK_RETURN);
    EXPECT_EQ(Codes(c), (std::vector<WORD>{CBN_SELENDOK, CBN_CLOSEUP, CBN_SELCHANGE}));
    EXPECT_EQ(GetWindowText(c), "two");
}

TEST_F(ComboTest, DropDownNotificationMayRefillAndTheWheelScrollsTheList)
{
    HWND c = MakeCombo(CBS_DROPDOWNLIST | CBS_SORT, {"stale"});
    // The parent's hook answers CBN_DROPDOWN by replacing the single entry with 40 new ones. The
    // count check below relies on this notification being handled before CB_SHOWDROPDOWN returns
    // and the list is sized. Other messages get nullopt and are left to normal handling.
    g_hook = [&](HWND, UINT m, WPARAM w, LPARAM l) -> std::optional<LRESULT> {
        if (m == WM_COMMAND && HwndFrom(l) == c && HIWORD(w) == CBN_DROPDOWN) {
            SendMessage(c, CB_RESETCONTENT);
            // The entries are added from dev140 down to dev101; CBS_SORT puts them in order.
            for (int i = 40; i > 0; --i) {
                const std::string t = "dev" + std::to_string(100 + i);
                SendMessage(c, CB_ADDSTRING, 0, reinterpret_cast<LPARAM>(t.c_str()));
            }
            return 0;
        }
        return std::nullopt;
    };
    SendMessage(c, CB_SHOWDROPDOWN, 1);
    EXPECT_EQ(SendMessage(c, CB_GETCOUNT), 40);
    HWND list = OpenList(c);
    ASSERT_TRUE(list);
    EXPECT_TRUE(GetWindowLongPtr(list, GWL_STYLE) & WS_VSCROLL);
    EXPECT_EQ(GetScrollPos(list, SB_VERT), 0);
    RECT lr;
    GetWindowRect(list, &lr);
    headless::sim::Wheel(-WHEEL_DELTA, {lr.left + 5, lr.top + 5});
    // One notch scrolls three lines. Ten more would reach 33, but the position stops at 10, which
    // is 40 entries minus 30 visible.
    EXPECT_EQ(GetScrollPos(list, SB_VERT), 3);
    headless::sim::Wheel(-10 * WHEEL_DELTA, {lr.left + 5, lr.top + 5});
    EXPECT_EQ(GetScrollPos(list, SB_VERT), 10);  // 40 entries, 30 shown
}

TEST_F(ComboTest, ScrollBarStylesGoToTheListNotTheField)
{
    // As dialog templates give them: WS_VSCROLL means the list's bar.
    HWND c = MakeCombo(CBS_DROPDOWNLIST | CBS_SORT | WS_VSCROLL, {"a", "b"});
    // The scroll-bar style is taken off the field. The client width check below shows that no room
    // for a bar is kept either.
    EXPECT_FALSE(GetWindowLongPtr(c, GWL_STYLE) & WS_VSCROLL);
    RECT wr, cr;
    GetWindowRect(c, &wr);
    GetClientRect(c, &cr);
    EXPECT_GT(cr.right, wr.right - wr.left - GetSystemMetrics(SM_CXVSCROLL));
    // Two entries fit: the list needs no bar either.
    SendMessage(c, CB_SHOWDROPDOWN, 1);
    HWND list = OpenList(c);
    ASSERT_TRUE(list);
    EXPECT_FALSE(GetWindowLongPtr(list, GWL_STYLE) & WS_VSCROLL);
}

TEST_F(ComboTest, DropDownEditTypingGivesEditChangeButSettingDoesNot)
{
    HWND c = MakeCombo(CBS_DROPDOWN | CBS_AUTOHSCROLL, {"alpha", "beta"});
    HWND e = GetDlgItem(c, kComboEditId);
    ASSERT_TRUE(e);
    EXPECT_EQ(GetClassName(e), WC_EDIT);
    SetFocus(c);
    // Focusing the combo passes the keyboard on to its edit child.
    EXPECT_EQ(GetFocus(), e);
    g_seen.clear();
    Type("xy");
    // Each typed character gives EDITUPDATE then EDITCHANGE, so two characters give four codes.
    EXPECT_EQ(Codes(c), (std::vector<WORD>{CBN_EDITUPDATE, CBN_EDITCHANGE, CBN_EDITUPDATE, CBN_EDITCHANGE}));
    EXPECT_EQ(GetWindowText(c), "xy");
    g_seen.clear();
    SendMessage(c, CB_SETCURSEL, 1);
    SetWindowText(c, "typed");
    EXPECT_TRUE(Codes(c).empty());
    EXPECT_EQ(GetWindowText(c), "typed");
    // CB_SETEDITSEL takes the selection start in the low word and the end in the high word, and
    // hands them to the edit.
    SendMessage(c, CB_SETEDITSEL, 0, MAKELPARAM(1, 3));
    DWORD a = 0, b = 0;
    SendMessage(e, EM_GETSEL, reinterpret_cast<WPARAM>(&a), reinterpret_cast<LPARAM>(&b));
    EXPECT_EQ(a, 1u);
    EXPECT_EQ(b, 3u);
    // Once the limit is 3, typing "abcdef" leaves only "abc".
    SendMessage(c, CB_LIMITTEXT, 3);
    SetWindowText(c, "");
    Type("abcdef");
    EXPECT_EQ(GetWindowText(c), "abc");
    // Up/Down in the edit move the list selection and its text.
    g_seen.clear();
    // The selection is still 1 from CB_SETCURSEL above, even though the text has changed since. Up
    // moves it to 0 and replaces the text with "alpha".
    Press(VK_UP);
    EXPECT_EQ(SendMessage(c, CB_GETCURSEL), 0);
    EXPECT_EQ(GetWindowText(c), "alpha");
    EXPECT_EQ(Codes(c), (std::vector<WORD>{CBN_SELENDOK, CBN_SELCHANGE}));
    // Focus leaving the combo (not just moving to its edit) gives CBN_KILLFOCUS.
    HWND other = CreateWindowEx(0, WC_EDIT, "", WS_CHILD | WS_VISIBLE, 10, 100, 50, 20, parent, 9, nullptr);
    g_seen.clear();
    SetFocus(other);
    const auto codes = Codes(c);
    // The count is checked rather than the exact sequence; it must be one, however focus moves
    // inside the combo.
    EXPECT_EQ(std::count(codes.begin(), codes.end(), CBN_KILLFOCUS), 1);
}

}  // namespace
}  // namespace uitest

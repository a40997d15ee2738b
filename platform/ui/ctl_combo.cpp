// "ComboBox": drop-down (with an "Edit" child) and drop-down list, sorted
// or in insertion order, with a list pop-up of its own.
#include <glib.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "ctl_internal.h"

namespace win::ctl {

namespace {

// Class name of the pop-up list. RegisterCombo registers it with ListProc, and DropDown creates
// one window of it per combo on the first drop.
constexpr const char* kListClass = "ComboLBox";
// Most rows the pop-up shows at once. With more entries than this it gets a vertical scroll bar.
constexpr int kMaxVisible = 30;
// Rows scrolled per wheel notch of WHEEL_DELTA.
constexpr int kWheelLines = 3;

// One list entry: its text, and the value CB_SETITEMDATA stores and CB_GETITEMDATA returns.
struct Entry {
    std::string text;
    LPARAM data = 0;
};

// Per-window state. cur is the selection (-1 for none), hot is the row highlighted in the open
// list, and top is the first row shown. selAtDrop is the selection when the list opened, which
// lets CloseUp decide whether CBN_SELCHANGE is due. edit is created only for kinds other than the
// drop-down list, and list only on the first drop.
struct Combo {
    std::vector<Entry> items;
    int cur = -1;
    HFONT font = nullptr;
    HWND edit;
    HWND list;
    bool dropped = false;
    int hot = -1;
    int top = 0;
    int selAtDrop = -1;
    // Minimum pop-up width from CB_SETDROPPEDWIDTH. The combo's own width is used when it is
    // larger.
    int droppedWidth = 0;
    int listHeight = 0;  // from the creation height, as dialog templates give it
    // Set while the combo writes the edit's text itself, so the edit's EN_CHANGE is not passed on
    // as CBN_EDITUPDATE/CBN_EDITCHANGE.
    bool settingText = false;
    // True while focus is on the combo or its edit. It drives the field highlight, the selection
    // of the edit's text, and the pairing of CBN_SETFOCUS with CBN_KILLFOCUS.
    bool focused = false;
};

// The two low style bits give the kind. Every kind but CBS_DROPDOWNLIST gets an edit child in
// WM_CREATE.
DWORD Kind(HWND h)
{
    return static_cast<DWORD>(GetWindowLongPtr(h, GWL_STYLE)) & 3;
}
bool IsDropList(HWND h)
{
    return Kind(h) == CBS_DROPDOWNLIST;
}
int Count(const Combo& s)
{
    return static_cast<int>(s.items.size());
}
// Row height in the pop-up: the font height plus 2, e.g. 13 + 2 = 15 pixels.
int ItemHeight(const Combo& s)
{
    return FontHeight(s.font) + 2;
}
// Height FitField forces on the combo window: the font height plus 8, e.g. 21 for a 13-pixel font.
int FieldHeight(const Combo& s)
{
    return FontHeight(s.font) + 8;
}

// The arrow button is a scroll-bar-wide strip at the right, inset 1 pixel inside the frame, and
// never starts left of the client area. E.g. client width 120 and a 17-pixel bar give left 102 and
// right 119.
RECT ButtonRect(HWND h)
{
    RECT c;
    GetClientRect(h, &c);
    return {std::max(c.left, c.right - GetSystemMetrics(SM_CXVSCROLL) - 1), c.top + 1, c.right - 1, c.bottom - 1};
}

// The pop-up keeps its combo's handle in extra slot 0. ListProc stores it there on WM_NCCREATE
// from DropDown's create parameter.
HWND ListOwner(HWND list)
{
    return HwndFrom(GetWindowLongPtr(list, 0));
}

// Rows shown: the entry count held to 1..kMaxVisible, so an empty list still opens one row high.
int Visible(const Combo& s)
{
    return std::clamp(Count(s), 1, kMaxVisible);
}

// Shows the current entry's text (edit or field) without edit notifications.
void ShowCurrentText(HWND h)
{
    Combo* s = Get<Combo>(h);
    if (!s) return;
    const std::string text = s->cur >= 0 ? s->items[static_cast<size_t>(s->cur)].text : std::string();
    // Only kinds with an edit store the text there. The list kind draws cur's text in Paint, so
    // the repaint below is all it needs.
    if (s->edit) {
        s->settingText = true;
        const HWND e = s->edit;
        SetWindowText(e, text);
        // The state is fetched again after the send rather than reused, and is left alone if it is
        // gone.
        if ((s = Get<Combo>(h))) s->settingText = false;
        // With focus, the whole new text is selected, as it is when focus arrives.
        if (s && s->focused) SendMessage(e, EM_SETSEL, 0, -1);
    }
    InvalidateRect(h, nullptr, false);
}

// Top is held to 0..count-visible, so the last page is full. E.g. 50 entries and 30 visible rows
// allow 0..20. The bar and pop-up are updated only once the pop-up exists.
void ScrollListTo(Combo& s, int top)
{
    s.top = std::clamp(top, 0, std::max(0, Count(s) - Visible(s)));
    if (s.list) {
        SetScrollPos(s.list, SB_VERT, s.top, true);
        InvalidateRect(s.list, nullptr, false);
    }
}

// Scrolls the least needed to show hot: up to it when it is above the page, or so it becomes the
// last row when it is below. E.g. top 0, 30 visible and hot 35 give top 6.
void KeepHotVisible(Combo& s)
{
    if (s.hot < 0) return;
    if (s.hot < s.top)
        ScrollListTo(s, s.hot);
    else if (s.hot >= s.top + Visible(s))
        ScrollListTo(s, s.hot - Visible(s) + 1);
}

// Hides the pop-up, then either commits hot as the selection or cancels. Accepting sends SELENDOK,
// CLOSEUP and, only if the selection differs from selAtDrop, SELCHANGE. Cancelling sends
// SELENDCANCEL then CLOSEUP. Each later send is made only if the window survived the one before.
void CloseUp(HWND h, bool accept)
{
    Combo* s = Get<Combo>(h);
    if (!s || !s->dropped) return;
    // Cleared first, so a nested call from a notification, or from the WM_CAPTURECHANGED that
    // ReleaseCapture causes, returns at once.
    s->dropped = false;
    // Copied before any message is sent, because handlers of those messages may change the state.
    const int chosen = s->hot;
    const int before = s->selAtDrop;
    if (s->list) {
        if (GetCapture() == s->list) ReleaseCapture();
        ShowWindow(s->list, SW_HIDE);
    }
    InvalidateRect(h, nullptr, false);
    // Accepting with no valid highlighted row, as in an empty list where hot is -1, takes the
    // cancel path.
    if (accept && chosen >= 0 && chosen < Count(*s)) {
        s->cur = chosen;
        ShowCurrentText(h);
        Command(h, CBN_SELENDOK);
        if (!IsWindow(h)) return;
        Command(h, CBN_CLOSEUP);
        if (IsWindow(h) && chosen != before) Command(h, CBN_SELCHANGE);
        return;
    }
    Command(h, CBN_SELENDCANCEL);
    if (IsWindow(h)) Command(h, CBN_CLOSEUP);
}

// Opens the pop-up below the combo, or above it when it would cross the bottom of the monitor's
// work area and fits above. The parent hears CBN_DROPDOWN first and may refill the entries. The
// pop-up is then sized to the entries and takes mouse capture, so every click comes to ListProc.
void DropDown(HWND h)
{
    Combo* s = Get<Combo>(h);
    if (!s || s->dropped) return;
    Command(h, CBN_DROPDOWN);  // the parent may fill the list now
    // The parent's handler runs before the send returns, so the combo may be gone, or already
    // opened by a nested call.
    if (!(s = Get<Combo>(h)) || s->dropped) return;
    if (!s->list) {
        // A top-most tool window owned by the top-level ancestor, so it can extend past the parent
        // window. The create parameter is what ListOwner later reads back.
        s->list = CreateWindowEx(WS_EX_TOPMOST | WS_EX_TOOLWINDOW, kListClass, "", WS_POPUP | WS_BORDER, 0, 0, 10, 10,
                                 GetAncestorTop(h), 0, reinterpret_cast<void*>(h.id));
        if (!(s = Get<Combo>(h)) || !s->list) return;
    }
    s->selAtDrop = s->cur;
    s->hot = s->cur;
    const int visible = Visible(*s);
    // A scroll bar is needed only when the entries outnumber the rows shown.
    const bool bar = Count(*s) > visible;
    RECT wr;
    GetWindowRect(h, &wr);
    // The combo's width, unless CB_SETDROPPEDWIDTH asked for more.
    const int width = std::max(static_cast<int>(wr.right - wr.left), s->droppedWidth);
    // Rows plus the 1-pixel border at top and bottom: 5 rows of 15 pixels give 77.
    const int height = visible * ItemHeight(*s) + 2;
    int y = wr.bottom;
    MONITORINFO mi;
    // Flips above only when the space below is short and the space above is enough. Otherwise it
    // stays below even if clipped.
    if (GetMonitorInfo(MonitorFromPoint({wr.left, wr.bottom}, MONITOR_DEFAULTTONEAREST), &mi) &&
        y + height > mi.rcWork.bottom && wr.top - height >= mi.rcWork.top)
        y = wr.top - height;
    const HWND list = s->list;
    const DWORD style = static_cast<DWORD>(GetWindowLongPtr(list, GWL_STYLE));
    // The style is set on each drop because the entry count can change between drops.
    SetWindowLongPtr(list, GWL_STYLE, bar ? (style | WS_VSCROLL) : (style & ~WS_VSCROLL));
    if (!(s = Get<Combo>(h))) return;
    if (bar) {
        SCROLLINFO si;
        si.fMask = SIF_RANGE | SIF_PAGE | SIF_POS;
        si.nMin = 0;
        si.nMax = Count(*s) - 1;
        // A page equal to the visible rows ends the thumb's range at count - visible, matching
        // ScrollListTo's clamp.
        si.nPage = static_cast<UINT>(visible);
        si.nPos = s->top;
        SetScrollInfo(list, SB_VERT, &si, true);
    }
    s->dropped = true;
    // Each drop starts at the first row, then scrolls just far enough to show the current
    // selection.
    s->top = 0;
    KeepHotVisible(*s);
    SetWindowPos(list, HWND_TOPMOST, wr.left, y, width, height, SWP_SHOWWINDOW | SWP_NOACTIVATE);
    InvalidateRect(list, nullptr, true);
    // Capture routes mouse messages from anywhere to ListProc. This is how a click outside closes
    // the list.
    SetCapture(list);
    InvalidateRect(h, nullptr, false);
}

// Moves the selection while the list is closed (keys).
void SelectBy(HWND h, int index)
{
    Combo* s = Get<Combo>(h);
    if (!s || Count(*s) == 0) return;
    // Clamped, so Up at the first entry or Down at the last leaves the selection alone and sends
    // nothing.
    index = std::clamp(index, 0, Count(*s) - 1);
    if (index == s->cur) return;
    s->cur = index;
    ShowCurrentText(h);
    // Notifies as a committed drop does: SELENDOK, then SELCHANGE if the combo survived.
    Command(h, CBN_SELENDOK);
    if (IsWindow(h)) Command(h, CBN_SELCHANGE);
}

// Keys shared by the combo and its edit; true when used.
bool HandleKey(HWND h, UINT vk)
{
    Combo* s = Get<Combo>(h);
    if (!s) return false;
    // The high bit of GetKeyState means the key is down now.
    const bool alt = GetKeyState(VK_MENU) & 0x8000;
    // F4, or Alt with Up or Down, toggles the list. Closing this way commits the highlighted row.
    if (vk == VK_F4 || ((vk == VK_DOWN || vk == VK_UP) && alt)) {
        if (s->dropped)
            CloseUp(h, true);
        else
            DropDown(h);
        return true;
    }
    // While open, arrows and page keys move only the highlight; Enter commits and Escape cancels.
    // Other keys return false, so the edit can still handle them.
    if (s->dropped) {
        switch (vk) {
        case VK_UP:
            s->hot = std::max(0, s->hot - 1);
            break;
        case VK_DOWN:
            // With no entries, count - 1 is -1, so hot stays -1.
            s->hot = std::min(Count(*s) - 1, s->hot + 1);
            break;
        case VK_PRIOR:
            s->hot = std::max(0, s->hot - Visible(*s));
            break;
        case VK_NEXT:
            s->hot = std::min(Count(*s) - 1, s->hot + Visible(*s));
            break;
        case VK_RETURN:
            CloseUp(h, true);
            return true;
        case VK_ESCAPE:
            CloseUp(h, false);
            return true;
        default:
            return false;
        }
        KeepHotVisible(*s);
        if (s->list) InvalidateRect(s->list, nullptr, false);
        return true;
    }
    // While closed, Up and Down step the selection, and Up with none selected picks the first
    // entry. Home and End are taken only in the list kind, so in the drop-down they reach the
    // edit's caret.
    switch (vk) {
    case VK_UP:
        SelectBy(h, s->cur < 0 ? 0 : s->cur - 1);
        return true;
    case VK_DOWN:
        SelectBy(h, s->cur + 1);
        return true;
    case VK_HOME:
        if (!IsDropList(h)) return false;
        SelectBy(h, 0);
        return true;
    case VK_END:
        if (!IsDropList(h)) return false;
        SelectBy(h, Count(*s) - 1);
        return true;
    default:
        return false;
    }
}

// Case-insensitive search that starts after index after and wraps, so each entry is tried once.
// With 5 entries and after 3, the order is 4, 0, 1, 2, 3. An out-of-range after starts at 0. An
// exact search compares whole texts; otherwise text must be a prefix.
int Find(const Combo& s, int after, std::string_view text, bool exact)
{
    const int n = Count(s);
    if (n == 0) return static_cast<int>(CB_ERR);
    const int start = after < 0 || after >= n ? 0 : after + 1;
    for (int k = 0; k < n; ++k) {
        const int i = (start + k) % n;
        const std::string& t = s.items[static_cast<size_t>(i)].text;
        if (exact ? CompareNoCase(t, text) == 0 : StartsWithNoCase(t, text)) return i;
    }
    return static_cast<int>(CB_ERR);
}

// Sorted inserts ignore at. Unsorted ones use at, or append when at is negative or past the end.
// Returns the index used.
LRESULT Insert(HWND h, Combo& s, int at, const char* text, bool sorted)
{
    Entry e{text ? text : "", 0};
    int index;
    if (sorted) {
        // After every entry that is not greater: equal entries keep their order.
        auto it = std::upper_bound(s.items.begin(), s.items.end(), e,
                                   [](const Entry& a, const Entry& b) { return CompareNoCase(a.text, b.text) < 0; });
        index = static_cast<int>(it - s.items.begin());
    } else {
        index = at < 0 || at > Count(s) ? Count(s) : at;
    }
    s.items.insert(s.items.begin() + index, std::move(e));
    // Indexes at or after the new entry move up by one, so cur and hot keep naming the same
    // entries: inserting at 2 turns cur 2 into 3.
    if (s.cur >= index) ++s.cur;
    if (s.hot >= index) ++s.hot;
    if (s.dropped && s.list) InvalidateRect(s.list, nullptr, false);
    return index;
}

// Puts the edit inside the 1-pixel frame, from x 1 up to the button's left edge; a button at 102
// leaves it 101 wide. The list kind has nothing to place.
void Layout(HWND h, Combo& s)
{
    RECT c;
    GetClientRect(h, &c);
    if (s.edit) {
        const RECT b = ButtonRect(h);
        MoveWindow(s.edit, 1, 1, std::max(0, static_cast<int>(b.left - 1)), std::max(0, static_cast<int>(c.bottom - 2)),
                   true);
    }
}

// Four rows, each one pixel shorter on both sides (7, 5, 3 and 1 pixels wide), form a downward
// triangle centred in b and raised one pixel.
void DrawArrow(HDC dc, const RECT& b, COLORREF color)
{
    const int cx = (b.left + b.right) / 2, cy = (b.top + b.bottom) / 2 - 1;
    for (int i = 0; i < 4; ++i)
        FillColor(dc, {cx - 3 + i, cy + i, cx + 4 - i, cy + i + 1}, color);
}

// Draws the frame, the button (sunken while dropped) and the arrow. The list kind also draws the
// selected text in the field, highlighted with a focus rectangle while focused and closed. In
// other kinds the edit child shows the text.
void Paint(HWND h, Combo& s, HDC dc, RECT c)
{
    const bool enabled = IsWindowEnabled(h);
    FillColor(dc, c, GetSysColor(enabled ? COLOR_WINDOW : COLOR_BTNFACE));
    HBRUSH frame = CreateSolidBrush(GetSysColor(COLOR_BTNSHADOW));
    FrameRect(dc, &c, frame);
    DeleteObject(frame);
    const RECT b = ButtonRect(h);
    FillColor(dc, b, GetSysColor(COLOR_BTNFACE));
    DrawEdge3d(dc, b, s.dropped ? EDGE_SUNKEN : EDGE_RAISED);
    DrawArrow(dc, b, GetSysColor(enabled ? COLOR_BTNTEXT : COLOR_GRAYTEXT));
    if (IsDropList(h)) {
        RECT f{c.left + 2, c.top + 2, b.left - 1, c.bottom - 2};
        SelectObject(dc, FontOr(s.font));
        SetBkMode(dc, TRANSPARENT);
        const bool hi = s.focused && !s.dropped;
        if (hi) FillColor(dc, f, GetSysColor(COLOR_HIGHLIGHT));
        SetTextColor(dc, GetSysColor(!enabled ? COLOR_GRAYTEXT : hi ? COLOR_HIGHLIGHTTEXT : COLOR_WINDOWTEXT));
        RECT t = f;
        t.left += 2;
        if (s.cur >= 0)
            DrawText(dc, s.items[static_cast<size_t>(s.cur)].text, &t, DT_SINGLELINE | DT_VCENTER | DT_NOPREFIX);
        if (hi) DrawFocusRect(dc, &f);
    }
}

// Draws rows from top until the client bottom or the last entry. Only the hot row is highlighted.
void PaintList(HWND list, Combo& s, HDC dc, RECT c)
{
    FillColor(dc, c, GetSysColor(COLOR_WINDOW));
    SelectObject(dc, FontOr(s.font));
    SetBkMode(dc, TRANSPARENT);
    const int ih = ItemHeight(s);
    for (int i = s.top; i < Count(s) && (i - s.top) * ih < c.bottom; ++i) {
        RECT r{0, (i - s.top) * ih, c.right, (i - s.top + 1) * ih};
        const bool hot = i == s.hot;
        if (hot) FillColor(dc, r, GetSysColor(COLOR_HIGHLIGHT));
        SetTextColor(dc, GetSysColor(hot ? COLOR_HIGHLIGHTTEXT : COLOR_WINDOWTEXT));
        r.left += 2;
        DrawText(dc, s.items[static_cast<size_t>(i)].text, &r, DT_SINGLELINE | DT_VCENTER | DT_NOPREFIX);
    }
}

// Runs mostly under the capture DropDown takes, so mouse points arrive in pop-up client
// coordinates. A point outside the client rectangle is a click elsewhere.
LRESULT ListProc(HWND list, UINT msg, WPARAM wParam, LPARAM lParam)
{
    // Handled before the owner lookup can work. The combo handle from DropDown's create parameter
    // goes into slot 0 for ListOwner.
    if (msg == WM_NCCREATE) {
        auto* cs = reinterpret_cast<const CREATESTRUCT*>(lParam);
        SetWindowLongPtr(list, 0, cs ? static_cast<LONG_PTR>(reinterpret_cast<uintptr_t>(cs->lpCreateParams)) : 0);
        return DefWindowProc(list, msg, wParam, lParam);
    }
    const HWND h = ListOwner(list);
    Combo* s = Get<Combo>(h);
    // Without a live combo, the pop-up behaves as a plain window.
    if (!s) return DefWindowProc(list, msg, wParam, lParam);
    RECT c;
    GetClientRect(list, &c);
    const POINT pt{GET_X_LPARAM(lParam), GET_Y_LPARAM(lParam)};
    // Maps a client point to an entry, or -1 outside the client area or past the last entry. E.g.
    // y 40 with 15-pixel rows and top 4 gives 4 + 2 = 6.
    auto itemAt = [&](POINT p) {
        if (!PtInRect(&c, p)) return -1;
        const int i = s->top + p.y / ItemHeight(*s);
        return i < Count(*s) ? i : -1;
    };
    switch (msg) {
    case WM_PAINT:
        PaintWith(list, [&](HDC dc, const RECT& client) { PaintList(list, *s, dc, client); });
        return 0;
    case WM_ERASEBKGND:
        // PaintList fills the whole background, so the default erase is skipped.
        return 1;
    case WM_MOUSEMOVE:
        if (int i = itemAt(pt); i >= 0 && i != s->hot) {
            s->hot = i;
            InvalidateRect(list, nullptr, false);
        }
        return 0;
    case WM_LBUTTONDOWN:
    case WM_RBUTTONDOWN:
        if (!PtInRect(&c, pt)) {
            // A press outside closes the list; one on the combo itself only closes it.
            CloseUp(h, false);
        }
        return 0;
    case WM_LBUTTONUP:
        // Releasing over a row commits it. A release outside the rows, such as the one ending the
        // press that opened the list, leaves it open.
        if (int i = itemAt(pt); i >= 0) {
            s->hot = i;
            CloseUp(h, true);
        }
        return 0;
    case WM_MOUSEWHEEL: {
        // A negative delta scrolls down: -WHEEL_DELTA gives +3 rows.
        const int lines = -GET_WHEEL_DELTA_WPARAM(wParam) * kWheelLines / WHEEL_DELTA;
        ScrollListTo(*s, s->top + lines);
        return 0;
    }
    case WM_VSCROLL: {
        const int code = LOWORD(wParam);
        int top = s->top;
        if (code == SB_LINEUP)
            --top;
        else if (code == SB_LINEDOWN)
            ++top;
        else if (code == SB_PAGEUP)
            top -= Visible(*s);
        else if (code == SB_PAGEDOWN)
            top += Visible(*s);
        else if (code == SB_THUMBTRACK || code == SB_THUMBPOSITION)
            top = HIWORD(wParam);
        ScrollListTo(*s, top);
        return 0;
    }
    case WM_CAPTURECHANGED:
        // Capture going to another window, named by lParam, closes the list without committing.
        if (s->dropped && HwndFrom(lParam) != list) CloseUp(h, false);
        return 0;
    default:
        return DefWindowProc(list, msg, wParam, lParam);
    }
}

// The drop-down's edit: list keys go to the combo first.
LRESULT EditHookProc(HWND e, UINT msg, WPARAM wParam, LPARAM lParam)
{
    const HWND h = GetParent(e);
    WNDCLASS wc;
    // The edit class's registered procedure handles every message not taken here.
    GetClassInfo(WC_EDIT, &wc);
    Combo* s = Get<Combo>(h);
    if (s) {
        // Keys the combo uses never reach the edit.
        if (msg == WM_KEYDOWN && HandleKey(h, static_cast<UINT>(wParam))) return 0;
        // While the list is open, Enter and Escape were used as keys, so their characters are not
        // typed.
        if (msg == WM_CHAR && s->dropped && (wParam == '\r' || wParam == 0x1B)) return 0;
        // Asking for all keys while open keeps a dialog from acting on Enter or Escape itself.
        if (msg == WM_GETDLGCODE)
            return CallWindowProc(wc.lpfnWndProc, e, msg, wParam, lParam) | (s->dropped ? DLGC_WANTALLKEYS : 0);
    }
    return CallWindowProc(wc.lpfnWndProc, e, msg, wParam, lParam);
}

// True for the combo, its edit or its pop-up. Focus moving among these is neither gaining nor
// losing focus for the combo.
bool InCombo(HWND h, HWND w)
{
    if (!w) return false;
    Combo* s = Get<Combo>(h);
    return w == h || (s && (w == s->edit || w == s->list));
}

// The combo is as high as its field; scroll-bar styles are the list's, which
// shows a bar when it needs one. False: the combo is gone.
bool FitField(HWND h)
{
    const auto style = static_cast<DWORD>(GetWindowLongPtr(h, GWL_STYLE));
    if (style & (WS_VSCROLL | WS_HSCROLL)) SetWindowLongPtr(h, GWL_STYLE, style & ~(WS_VSCROLL | WS_HSCROLL));
    const Combo* s = Get<Combo>(h);
    if (!s) return false;
    RECT wr;
    GetWindowRect(h, &wr);
    // Only the height changes; the width and position stay.
    SetWindowPos(h, nullptr, 0, 0, wr.right - wr.left, FieldHeight(*s), SWP_NOMOVE | SWP_NOZORDER);
    return true;
}

// The text is the edit field's or the selected item's.
constexpr CommonMessages<Combo> kCommon{.paint = Paint, .ownText = true};

// Serves the combo's messages and the CB_* interface. Everything else, and every message before
// the state exists, goes to CommonProc.
LRESULT ComboProc(HWND h, UINT msg, WPARAM wParam, LPARAM lParam)
{
    Combo* s = Get<Combo>(h);
    if (!s) return CommonProc(h, msg, wParam, lParam, kCommon);
    switch (msg) {
    case WM_CREATE: {
        auto* cs = reinterpret_cast<const CREATESTRUCT*>(lParam);
        // The creation height beyond the field is kept before FitField shrinks the window to the
        // field's height.
        s->listHeight = std::max(0, cs->cy - FieldHeight(*s));
        if (!IsDropList(h)) {
            const DWORD es = WS_CHILD | WS_VISIBLE | ES_LEFT | ES_AUTOHSCROLL;
            const HWND e = CreateWindowEx(0, WC_EDIT, cs->lpszName ? cs->lpszName : "", es, 0, 0, 10, 10, h,
                                          kComboEditId, nullptr);
            if (!(s = Get<Combo>(h))) return -1;
            s->edit = e;
            // Subclassed so list keys go through HandleKey first.
            if (e) SetWindowLongPtr(e, GWLP_WNDPROC, reinterpret_cast<LONG_PTR>(EditHookProc));
        }
        // Returning -1 makes the creation fail.
        return FitField(h) ? 0 : -1;
    }
    case WM_DESTROY:
        if (s->list) {
            const HWND list = s->list;
            // Cleared before the pop-up is destroyed, so messages during its destruction find
            // neither a pop-up nor an open list.
            s->list = nullptr;
            s->dropped = false;
            DestroyWindow(list);
        }
        return 0;
    case WM_SIZE:
        Layout(h, *s);
        InvalidateRect(h, nullptr, false);
        return 0;
    case WM_ENABLE:
        if (s->edit) EnableWindow(s->edit, wParam != 0);
        // Disabling closes an open list without committing.
        if (!wParam) CloseUp(h, false);
        InvalidateRect(h, nullptr, false);
        return 0;
    case WM_SETFONT: {
        s->font = reinterpret_cast<HFONT>(wParam);
        if (s->edit) SendMessage(s->edit, WM_SETFONT, wParam, lParam);
        if (!(s = Get<Combo>(h))) return 0;
        // The field height is recomputed from the new font.
        return FitField(h) ? 0 : -1;
    }
    case WM_SETTEXT: {
        const char* text = lParam ? reinterpret_cast<const char*>(lParam) : "";
        // With an edit, the text goes there as given, without CBN_EDIT* notifications.
        if (s->edit) {
            s->settingText = true;
            SetWindowText(s->edit, text);
            if ((s = Get<Combo>(h))) s->settingText = false;
            return 1;
        }
        // The list kind selects the first entry that matches exactly, ignoring case. Text with no
        // match fails and keeps the selection. An empty text with no empty entry clears it.
        const int i = Find(*s, -1, text, true);
        if (i < 0 && *text) return CB_ERR;
        s->cur = i;
        InvalidateRect(h, nullptr, false);
        return 1;
    }
    case WM_GETTEXTLENGTH:
    case WM_GETTEXT: {
        if (s->edit) return SendMessage(s->edit, msg, wParam, lParam);
        const std::string t = s->cur >= 0 ? s->items[static_cast<size_t>(s->cur)].text : std::string();
        if (msg == WM_GETTEXTLENGTH) return static_cast<LRESULT>(t.size());
        if (!wParam || !lParam) return 0;
        // Copies at most wParam - 1 bytes, moved back to a character start. A 3-byte buffer for
        // "aé!" copies only "a", because byte 2 is inside é.
        const size_t n = FloorChar(t, std::min<size_t>(t.size(), wParam - 1));
        std::memcpy(reinterpret_cast<char*>(lParam), t.data(), n);
        reinterpret_cast<char*>(lParam)[n] = '\0';
        return static_cast<LRESULT>(n);
    }
    case WM_SETFOCUS:
        // Focus is handed to the edit. CBN_SETFOCUS is sent only when focus comes from outside the
        // combo.
        if (s->edit) {
            if (!InCombo(h, HwndFrom(static_cast<int64_t>(wParam)))) {
                s->focused = true;
                Command(h, CBN_SETFOCUS);
            }
            if ((s = Get<Combo>(h)) && s->edit) {
                SetFocus(s->edit);
                SendMessage(s->edit, EM_SETSEL, 0, -1);
            }
            return 0;
        }
        s->focused = true;
        InvalidateRect(h, nullptr, false);
        Command(h, CBN_SETFOCUS);
        return 0;
    case WM_KILLFOCUS:
        // Focus moving to the edit or pop-up is not a loss.
        if (InCombo(h, HwndFrom(static_cast<int64_t>(wParam)))) return 0;
        s->focused = false;
        InvalidateRect(h, nullptr, false);
        // Losing focus closes the list without committing.
        CloseUp(h, false);
        if (IsWindow(h)) Command(h, CBN_KILLFOCUS);
        return 0;
    case WM_COMMAND:
        // Only notifications from its own edit are turned into CBN_* codes.
        if (s->edit && HwndFrom(lParam) == s->edit) {
            switch (HIWORD(wParam)) {
            case EN_CHANGE:
                if (!s->settingText) {
                    Command(h, CBN_EDITUPDATE);
                    if (IsWindow(h)) Command(h, CBN_EDITCHANGE);
                }
                break;
            case EN_SETFOCUS:
                if (!s->focused) {
                    s->focused = true;
                    Command(h, CBN_SETFOCUS);
                }
                break;
            case EN_KILLFOCUS:
                // Ends the combo's focus only when focus left the combo, its edit and its pop-up.
                if (!InCombo(h, GetFocus())) {
                    s->focused = false;
                    CloseUp(h, false);
                    if (IsWindow(h)) Command(h, CBN_KILLFOCUS);
                }
                break;
            default:
                break;
            }
        }
        return 0;
    case WM_GETDLGCODE:
        // Arrows and characters are always wanted. All keys are wanted only while open, so Enter
        // and Escape reach HandleKey.
        return DLGC_WANTARROWS | DLGC_WANTCHARS | (s->dropped ? DLGC_WANTALLKEYS : 0);
    case WM_KEYDOWN:
        HandleKey(h, static_cast<UINT>(wParam));
        return 0;
    case WM_CHAR:
        // In the list kind, a printable character selects the next entry starting with it,
        // searching after the current one. Repeating a letter cycles through its entries.
        if (IsDropList(h) && !s->dropped && wParam >= 0x20) {
            char buf[8] = {};
            const int n = g_unichar_to_utf8(static_cast<gunichar>(wParam), buf);
            const int i = Find(*s, s->cur, std::string_view(buf, static_cast<size_t>(n)), false);
            if (i >= 0) SelectBy(h, i);
        }
        return 0;
    case WM_LBUTTONDOWN: {
        if (!InCombo(h, GetFocus())) SetFocus(h);
        // The state is fetched again after SetFocus, whose handlers run before it returns.
        if (!(s = Get<Combo>(h))) return 0;
        const RECT b = ButtonRect(h);
        const POINT pt{GET_X_LPARAM(lParam), GET_Y_LPARAM(lParam)};
        // The list kind opens or closes on a click anywhere; other kinds only on the button.
        if (IsDropList(h) || PtInRect(&b, pt)) {
            if (s->dropped)
                CloseUp(h, false);
            else
                DropDown(h);
        }
        return 0;
    }
    case WM_MOUSEWHEEL:
        // The wheel only scrolls an open list. A closed combo ignores it and keeps its selection.
        if (s->dropped && s->list) return SendMessage(s->list, msg, wParam, lParam);
        return 0;
    case CB_ADDSTRING:
        // CBS_SORT decides whether added strings are sorted. CB_INSERTSTRING never sorts.
        return Insert(h, *s, -1, reinterpret_cast<const char*>(lParam), GetWindowLongPtr(h, GWL_STYLE) & CBS_SORT);
    case CB_INSERTSTRING:
        return Insert(h, *s, static_cast<int>(static_cast<int64_t>(wParam)), reinterpret_cast<const char*>(lParam),
                      false);
    // Removing the selected entry clears the selection, and later indexes shift down. Returns the
    // new count.
    case CB_DELETESTRING: {
        const int i = static_cast<int>(wParam);
        if (i < 0 || i >= Count(*s)) return CB_ERR;
        s->items.erase(s->items.begin() + i);
        if (s->cur == i) {
            s->cur = -1;
            if (IsDropList(h)) InvalidateRect(h, nullptr, false);
        } else if (s->cur > i) {
            --s->cur;
        }
        // Keeps hot within the shorter list, or -1 when it is empty.
        if (s->hot >= Count(*s)) s->hot = Count(*s) - 1;
        if (s->list) InvalidateRect(s->list, nullptr, false);
        return Count(*s);
    }
    case CB_RESETCONTENT:
        s->items.clear();
        s->cur = s->hot = -1;
        s->top = 0;
        ShowCurrentText(h);
        if ((s = Get<Combo>(h)) && s->list) InvalidateRect(s->list, nullptr, false);
        return 1;
    case CB_GETCOUNT:
        return Count(*s);
    case CB_GETCURSEL:
        return s->cur;
    case CB_SETCURSEL: {
        // Read as signed 32 bits, so -1, like any out-of-range index, clears the selection and
        // returns CB_ERR. No notification is sent.
        const auto i = static_cast<int64_t>(static_cast<int32_t>(wParam));
        s->cur = i >= 0 && i < Count(*s) ? static_cast<int>(i) : -1;
        s->hot = s->cur;
        ShowCurrentText(h);
        return s->cur >= 0 ? s->cur : CB_ERR;
    }
    case CB_GETLBTEXTLEN: {
        const int i = static_cast<int>(wParam);
        return i >= 0 && i < Count(*s) ? static_cast<LRESULT>(s->items[static_cast<size_t>(i)].text.size()) : CB_ERR;
    }
    case CB_GETLBTEXT: {
        const int i = static_cast<int>(wParam);
        if (i < 0 || i >= Count(*s) || !lParam) return CB_ERR;
        const std::string& t = s->items[static_cast<size_t>(i)].text;
        std::memcpy(reinterpret_cast<char*>(lParam), t.c_str(), t.size() + 1);  // CB_GETLBTEXTLEN + 1 bytes
        return static_cast<LRESULT>(t.size());
    }
    case CB_GETITEMDATA: {
        const int i = static_cast<int>(wParam);
        return i >= 0 && i < Count(*s) ? s->items[static_cast<size_t>(i)].data : CB_ERR;
    }
    case CB_SETITEMDATA: {
        const int i = static_cast<int>(wParam);
        if (i < 0 || i >= Count(*s)) return CB_ERR;
        s->items[static_cast<size_t>(i)].data = lParam;
        return 1;
    }
    case CB_FINDSTRING:
    case CB_FINDSTRINGEXACT:
        if (!lParam) return CB_ERR;
        // The start index is signed, so -1 searches from the first entry.
        return Find(*s, static_cast<int>(static_cast<int64_t>(static_cast<int32_t>(wParam))),
                    reinterpret_cast<const char*>(lParam), msg == CB_FINDSTRINGEXACT);
    case CB_SELECTSTRING: {
        if (!lParam) return CB_ERR;
        // Prefix search from wParam. It selects without notifying the parent.
        const int i = Find(*s, static_cast<int>(static_cast<int64_t>(static_cast<int32_t>(wParam))),
                           reinterpret_cast<const char*>(lParam), false);
        if (i < 0) return CB_ERR;
        s->cur = i;
        ShowCurrentText(h);
        return i;
    }
    case CB_SHOWDROPDOWN:
        if (wParam)
            DropDown(h);
        else
            CloseUp(h, false);
        return 1;
    case CB_GETDROPPEDSTATE:
        return s->dropped ? 1 : 0;
    case CB_SETDROPPEDWIDTH:
        // Negative widths are stored as 0, which leaves the combo's own width in use.
        s->droppedWidth = std::max(0, static_cast<int>(wParam));
        return s->droppedWidth;
    case CB_GETDROPPEDWIDTH: {
        RECT wr;
        GetWindowRect(h, &wr);
        return std::max(static_cast<int>(wr.right - wr.left), s->droppedWidth);
    }
    case CB_LIMITTEXT:
        if (!s->edit) return CB_ERR;
        SendMessage(s->edit, EM_LIMITTEXT, wParam, 0);
        return 1;
    case CB_SETEDITSEL:
        if (!s->edit) return CB_ERR;
        // lParam packs start and end as signed 16-bit halves, so -1 in either half reaches
        // EM_SETSEL as -1.
        SendMessage(
            s->edit, EM_SETSEL,
            static_cast<WPARAM>(static_cast<int64_t>(static_cast<SHORT>(LOWORD(static_cast<uint64_t>(lParam))))),
            static_cast<LPARAM>(static_cast<SHORT>(HIWORD(static_cast<uint64_t>(lParam)))));
        return 1;
    case CB_GETEDITSEL:
        if (!s->edit) return CB_ERR;
        return SendMessage(s->edit, EM_GETSEL, wParam, lParam);
    default:
        return CommonProc(h, msg, wParam, lParam, kCommon);
    }
}

}  // namespace

// Registers both classes. The pop-up class must exist before DropDown first creates a pop-up.
void RegisterCombo()
{
    RegisterOne(WC_COMBOBOX, ComboProc, CS_DBLCLKS, IDC_ARROW);
    RegisterOne(kListClass, ListProc, 0, IDC_ARROW);
}

}  // namespace win::ctl

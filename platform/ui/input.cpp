// Focus, capture, cursor, key state, mouse tracking and the input router.
#include "platform/ui/input.h"

#include <cstdlib>
#include <map>

#include "wm_internal.h"

namespace win {

// A cursor handle points at one of these; only its id reaches the back end.
struct CursorRecord {
    int id;
};

namespace {

// Builds the MK_ flags of a mouse message's wParam from the down bit (0x80) of the shared key
// table.
WPARAM MouseKeys()
{
    auto& k = S().keys;
    WPARAM r = 0;
    if (k[VK_LBUTTON] & 0x80) r |= MK_LBUTTON;
    if (k[VK_RBUTTON] & 0x80) r |= MK_RBUTTON;
    if (k[VK_MBUTTON] & 0x80) r |= MK_MBUTTON;
    if (k[VK_SHIFT] & 0x80) r |= MK_SHIFT;
    if (k[VK_CONTROL] & 0x80) r |= MK_CONTROL;
    return r;
}

// True only when the screen point, turned into client coordinates, falls inside the client
// rectangle; a failed conversion answers false.
bool InClient(HWND h, POINT screen)
{
    POINT c = screen;
    if (!ScreenToClient(h, &c)) return false;
    RECT r;
    GetClientRect(h, &r);
    return PtInRect(&r, c);
}

// Each key byte keeps bit 7 for down and bit 0 for the toggle. The toggle flips only on an
// up-to-down change, so repeated downs do not flip it. Example: Caps Lock at 0x00 becomes 0x81 on
// press, 0x01 on release, 0x80 on the next press.
void SetKey(UINT vk, bool down)
{
    auto& k = S().keys[vk & 0xFF];
    if (down && !(k & 0x80)) k ^= 1;  // toggle on each press
    k = static_cast<uint8_t>(down ? (k | 0x80) : (k & ~0x80));
}

}  // namespace

// Clears every router slot that names the window, so later input and double-click pairing never
// refer to its handle.
void ForgetWindowInput(HWND hwnd)
{
    auto& st = S();
    if (st.trackLeave == hwnd) st.trackLeave = nullptr;
    if (st.lastClick.hwnd == hwnd) st.lastClick = {};
    if (st.focus == hwnd) st.focus = nullptr;
    if (st.capture == hwnd) st.capture = nullptr;
    if (st.active == hwnd) st.active = nullptr;
}

// A destroyed, destroying or disabled window is refused with null and focus stays. State changes
// before any message, so handlers already see the new focus; WM_SETFOCUS is skipped when the
// WM_KILLFOCUS handler moved focus elsewhere or the window is gone. Focus also makes the window's
// top-level ancestor active.
HWND SetFocus(HWND hwnd)
{
    auto& st = S();
    if (hwnd) {
        Window* w = Find(hwnd);
        if (!w || w->destroying || !IsEnabledChain(*w)) return nullptr;
    }
    const HWND old = st.focus;
    if (old == hwnd) return old;
    st.focus = hwnd;
    if (hwnd) st.active = GetAncestorTop(hwnd);
    if (old && Find(old)) SendNow(old, WM_KILLFOCUS, ToWParam(hwnd), 0);
    if (hwnd && st.focus == hwnd && Find(hwnd)) SendNow(hwnd, WM_SETFOCUS, ToWParam(old), 0);
    return old;
}

HWND GetFocus()
{
    return S().focus;
}

// The previous owner gets WM_CAPTURECHANGED with the new owner in lParam; capturing again with the
// same window sends nothing.
HWND SetCapture(HWND hwnd)
{
    auto& st = S();
    if (!Find(hwnd)) return nullptr;
    const HWND old = st.capture;
    st.capture = hwnd;
    if (old && old != hwnd) SendNow(old, WM_CAPTURECHANGED, 0, ToLParam(hwnd));
    return old;
}

// Always answers true; WM_CAPTURECHANGED goes out only when some window held capture.
bool ReleaseCapture()
{
    auto& st = S();
    const HWND old = st.capture;
    st.capture = nullptr;
    if (old) SendNow(old, WM_CAPTURECHANGED, 0, 0);
    return true;
}

HWND GetCapture()
{
    return S().capture;
}

// Only TME_LEAVE is handled, and one window is tracked at a time, so a new request replaces the
// old. When the pointer is already off the window's client area, WM_MOUSELEAVE is posted at once
// and nothing is tracked. A cancel clears tracking only for the window named.
bool TrackMouseEvent(TRACKMOUSEEVENT* tme)
{
    if (!tme) return false;
    auto& st = S();
    if (tme->dwFlags & TME_CANCEL) {
        if ((tme->dwFlags & TME_LEAVE) && st.trackLeave == tme->hwndTrack) st.trackLeave = nullptr;
        return true;
    }
    if (!(tme->dwFlags & TME_LEAVE) || !Find(tme->hwndTrack)) return false;
    if (WindowFromPoint(st.cursor) != tme->hwndTrack || !InClient(tme->hwndTrack, st.cursor)) {
        PostInput(tme->hwndTrack, WM_MOUSELEAVE, 0, 0);  // not over it now
        return true;
    }
    st.trackLeave = tme->hwndTrack;
    return true;
}

bool GetCursorPos(POINT* pt)
{
    if (!pt) return false;
    *pt = S().cursor;
    return true;
}

// One record per id lives for the whole program and std::map nodes do not move, so the same id
// always gives the same handle.
HCURSOR LoadCursor(int id)
{
    static std::map<int, CursorRecord> cursors;
    auto [it, added] = cursors.try_emplace(id, CursorRecord{id});
    return &it->second;
}

// The back end hears only of a change of shape; a null cursor reaches it as id 0.
HCURSOR SetCursor(HCURSOR cursor)
{
    auto& st = S();
    HCURSOR old = st.cursorShape;
    st.cursorShape = cursor;
    if (cursor != old) st.backend->SetCursor(cursor ? cursor->id : 0);
    return old;
}

int CursorId(HCURSOR cursor)
{
    return cursor ? cursor->id : 0;
}

// 0x8000 means down and bit 0 is the toggle; GetAsyncKeyState below answers only the down bit.
SHORT GetKeyState(int vk)
{
    uint8_t k = S().keys[vk & 0xFF];
    return static_cast<SHORT>((k & 0x80 ? 0x8000 : 0) | (k & 1));
}

SHORT GetAsyncKeyState(int vk)
{
    return static_cast<SHORT>(S().keys[vk & 0xFF] & 0x80 ? 0x8000 : 0);
}

UINT GetDoubleClickTime()
{
    return 500;
}

// Activates the top-level ancestor; an unknown handle changes nothing and the previous active
// window is answered.
HWND SetActiveWindow(HWND hwnd)
{
    HWND old = S().active;
    if (Find(hwnd)) S().active = GetAncestorTop(hwnd);
    return old;
}

HWND GetActiveWindow()
{
    return S().active;
}

bool SetForegroundWindow(HWND hwnd)
{
    if (!Find(hwnd)) return false;
    S().active = GetAncestorTop(hwnd);  // never shows a hidden window
    S().backend->TopLevelChanged(S().active);
    if (IsWindowVisible(S().active)) S().backend->TopLevelActivate(S().active);
    return true;
}

namespace input {

// During a scroll-bar drag every move goes to the drag and no message is posted. A tracked window
// gets one WM_MOUSELEAVE when the pointer leaves it or its client area, and tracking ends. Without
// capture only an enabled window whose client area is under the point gets WM_MOUSEMOVE, after
// WM_SETCURSOR is sent synchronously; with capture its owner gets every move, in its client
// coordinates, even far outside.
void MouseMove(POINT p)
{
    auto& st = S();
    st.cursor = p;
    if (st.scroll.active) {
        ScrollTrackMove(p);
        return;
    }
    const HWND under = WindowFromPoint(p);
    const bool inClient = under && InClient(under, p);
    if (st.trackLeave && (st.trackLeave != under || !inClient)) {
        PostInput(st.trackLeave, WM_MOUSELEAVE, 0, 0);
        st.trackLeave = nullptr;
    }
    HWND target = st.capture;
    if (!target) {
        Window* w = Find(under);
        if (!w || !inClient || !IsEnabledChain(*w)) return;
        target = under;
        SendNow(target, WM_SETCURSOR, ToWParam(target), MAKELPARAM(HTCLIENT, WM_MOUSEMOVE));
    }
    POINT c = p;
    ScreenToClient(target, &c);
    PostInput(target, WM_MOUSEMOVE, MouseKeys(), MAKELPARAM(c.x, c.y));
}

void PointerAt(POINT p)
{
    S().cursor = p;
}

void MouseButton(Button button, bool down, POINT p)
{
    MouseButton(button, down, p, GetTickCount());
}

// Key state changes even when no window gets a message. A drag ends only on a left release. A left
// press off the client area, turned into window-relative coordinates, starts a drag when it lands
// on the vertical bar (tried first) or the horizontal bar; all other non-client presses are
// dropped. The up message is base + 1 and the double click base + 2.
void MouseButton(Button button, bool down, POINT p, DWORD now)
{
    auto& st = S();
    st.cursor = p;
    const UINT vk = button == Button::Left ? VK_LBUTTON : button == Button::Right ? VK_RBUTTON : VK_MBUTTON;
    SetKey(vk, down);
    if (st.scroll.active) {
        if (!down && button == Button::Left) ScrollTrackEnd(p);
        return;
    }
    HWND target = st.capture;
    if (!target) {
        const HWND under = WindowFromPoint(p);
        Window* w = Find(under);
        if (!w || !IsEnabledChain(*w)) return;
        if (!InClient(under, p)) {
            if (down && button == Button::Left) {
                const POINT o = WindowOrigin(*w);
                const POINT wp{p.x - o.x, p.y - o.y};
                for (int bar : {SB_VERT, SB_HORZ}) {
                    RECT r;
                    if (ScrollBarRect(*w, bar, &r) && PtInRect(&r, wp)) {
                        ScrollTrackStart(*w, bar, wp);
                        break;
                    }
                }
            }
            return;
        }
        target = under;
    }
    const UINT base = button == Button::Left    ? WM_LBUTTONDOWN
                      : button == Button::Right ? WM_RBUTTONDOWN
                                                : WM_MBUTTONDOWN;
    UINT msg = down ? base : base + 1;
    if (down) {
        Window* w = Find(target);
        // A double click needs the same window and button, a class with CS_DBLCLKS, at most 500 ms
        // between presses and at most half of SM_CXDOUBLECLK and SM_CYDOUBLECLK away. The pair is
        // then cleared, so a third press starts anew. Example: presses at 1000 and 1400 make a
        // double click; one at 1600 is a plain press.
        const bool dbl = w && (w->cls->wc.style & CS_DBLCLKS) && st.lastClick.hwnd == target &&
                         st.lastClick.message == base && now - st.lastClick.time <= GetDoubleClickTime() &&
                         std::abs(p.x - st.lastClick.pt.x) <= GetSystemMetrics(SM_CXDOUBLECLK) / 2 &&
                         std::abs(p.y - st.lastClick.pt.y) <= GetSystemMetrics(SM_CYDOUBLECLK) / 2;
        if (dbl) {
            msg = base + 2;
            st.lastClick = {};
        } else {
            st.lastClick = {target, base, now, p};
        }
    }
    POINT c = p;
    ScreenToClient(target, &c);
    PostInput(target, msg, MouseKeys(), MAKELPARAM(c.x, c.y));
}

// Goes to the capture owner, else the focus, else the window under the point; lParam keeps screen
// coordinates and the delta sits in the high word of wParam.
void MouseWheel(int delta, POINT p)
{
    auto& st = S();
    st.cursor = p;
    HWND target = st.capture ? st.capture : st.focus ? st.focus : WindowFromPoint(p);
    if (!target) return;
    PostInput(target, WM_MOUSEWHEEL, MAKEWPARAM(static_cast<int>(MouseKeys()), delta), MAKELPARAM(p.x, p.y));
}

// Bit 30 of a key-down's lParam marks a key that was already down (auto-repeat). The message goes
// to the focus, else the active window, and is dropped when neither exists, though the key state
// still changes.
void Key(UINT vk, bool down)
{
    auto& st = S();
    const bool wasDown = st.keys[vk & 0xFF] & 0x80;
    SetKey(vk, down);
    HWND target = st.focus ? st.focus : st.active;
    if (!target) return;
    if (down)
        PostInput(target, WM_KEYDOWN, vk, static_cast<LPARAM>(1u | (wasDown ? 1u << 30 : 0u)));
    else
        PostInput(target, WM_KEYUP, vk, static_cast<LPARAM>(0xC0000001u));
}

// Posts only the key-down, with the 21-bit character in bits 32 to 52 and kKeyCharGiven set for
// TranslateMessage; no key-up is posted here.
void KeyTyped(UINT vk, uint32_t ch)
{
    auto& st = S();
    const bool wasDown = st.keys[vk & 0xFF] & 0x80;
    SetKey(vk, true);
    HWND target = st.focus ? st.focus : st.active;
    if (!target) return;
    const LPARAM lp = static_cast<LPARAM>(1u | (wasDown ? 1u << 30 : 0u)) | kKeyCharGiven |
                      (static_cast<LPARAM>(ch & 0x1FFFFF) << 32);
    PostInput(target, WM_KEYDOWN, vk, lp);
}

// Changes only the toggle bit and posts nothing.
void SetKeyToggled(UINT vk, bool on)
{
    auto& k = S().keys[vk & 0xFF];
    k = static_cast<uint8_t>(on ? (k | 1) : (k & ~1));
}

// Posts WM_CHAR directly, without touching key state.
void Char(uint32_t codepoint)
{
    auto& st = S();
    HWND target = st.focus ? st.focus : st.active;
    if (target) PostInput(target, WM_CHAR, codepoint, 1);
}

void SetKeyDown(UINT vk, bool down)
{
    SetKey(vk, down);
}

}  // namespace input

}  // namespace win

// Dialog windows made from templates, their keyboard routing and modal runs.
#include "platform/ui/dialog.h"

#include <fmt/format.h>

#include <algorithm>
#include <cstring>
#include <utility>

#include "ctl_internal.h"
#include "platform/ui/shell.h"

namespace win {

namespace {

// Offset of the DialogState pointer in the window's extra bytes. It sits past the three 8-byte
// DWLP_ slots at 0, 8 and 16, and the class reserves kStateSlot + 8 bytes so that this fourth slot
// fits.
constexpr int kStateSlot = 24;

// Per-dialog data. It is allocated at WM_NCCREATE and freed, together with the dialog font, at
// WM_NCDESTROY. EndDialog sets ended and result, and the modal loop in DialogBoxIndirectParam
// polls them.
struct DialogState {
    DLGPROC proc = nullptr;
    LPARAM param = 0;
    HFONT font = nullptr;
    SIZE base{};
    // The id that Enter sends when the focused control is not a push button.
    // CreateDialogIndirectParam sets it to the first BS_DEFPUSHBUTTON in the template, or to IDOK
    // when there is none.
    int defId = IDOK;
    HWND disabledOwner;  // by the modal run, until it ends
    HWND ownerFocus;     // the control that had the keyboard in the owner
    bool ended = false;
    LRESULT result = 0;
};

// Carried through CreateWindowEx's lpCreateParams. It lives on the creator's stack and is read
// only during WM_NCCREATE, which is why its fields are copied into a heap DialogState.
struct CreateInfo {
    DLGPROC proc;
    LPARAM param;
    HFONT font;
    SIZE base;
};

// Checks the class first, so a window of another class yields null instead of having its extra
// slot read as a DialogState pointer.
DialogState* StateOf(HWND h)
{
    if (GetClassName(h) != WC_DIALOG) return nullptr;
    return reinterpret_cast<DialogState*>(GetWindowLongPtr(h, kStateSlot));
}

// Computes a*b/c rounded to the nearest integer, with halves rounded away from zero. The product
// is taken in 64 bits so large values do not overflow. Example: MulDiv(10, 7, 4) = (70 + 2) / 4 =
// 18, from 17.5.
int MulDiv(int a, int b, int c)
{
    return static_cast<int>((static_cast<int64_t>(a) * b + (a >= 0 ? c / 2 : -c / 2)) / c);
}

// Converts dialog units to pixels: one horizontal unit is base.cx/4 pixels and one vertical unit
// is base.cy/8. The far edge is converted from x+cx instead of scaling cx alone, so rectangles
// that touch in dialog units still touch in pixels. Example with base {7,15}, x=10, cx=50: left =
// 18, right = MulDiv(60,7,4) = 105.
RECT ToPixels(SIZE base, int x, int y, int cx, int cy)
{
    return {MulDiv(x, base.cx, 4), MulDiv(y, base.cy, 8), MulDiv(x + cx, base.cx, 4), MulDiv(y + cy, base.cy, 8)};
}

void ContextMenuFromBackground(HWND h, LPARAM lParam);

LRESULT DialogWindowProc(HWND h, UINT msg, WPARAM wParam, LPARAM lParam)
{
    // Until this message stores the state, the slot holds no state, so any earlier message falls
    // through to DefWindowProc.
    if (msg == WM_NCCREATE) {
        auto* cs = reinterpret_cast<const CREATESTRUCT*>(lParam);
        auto* ci = static_cast<const CreateInfo*>(cs->lpCreateParams);
        auto* s = new DialogState;
        s->proc = ci->proc;
        s->param = ci->param;
        s->font = ci->font;
        s->base = ci->base;
        SetWindowLongPtr(h, kStateSlot, reinterpret_cast<LONG_PTR>(s));
        // Later messages read the procedure from this slot, not from the state. Rewriting
        // DWLP_DLGPROC therefore redirects them, while WM_NCDESTROY still goes to the original
        // procedure.
        SetWindowLongPtr(h, DWLP_DLGPROC, reinterpret_cast<LONG_PTR>(ci->proc));
        return DefWindowProc(h, msg, wParam, lParam);
    }
    auto* s = reinterpret_cast<DialogState*>(GetWindowLongPtr(h, kStateSlot));
    if (!s) return DefWindowProc(h, msg, wParam, lParam);
    // The slot is read again after the procedure returns. The state and the font are freed only if
    // the slot is still set, and zeroing it sends any later message to DefWindowProc.
    if (msg == WM_NCDESTROY) {
        if (s->proc) CallWindowProc(s->proc, h, msg, wParam, lParam);
        if ((s = reinterpret_cast<DialogState*>(GetWindowLongPtr(h, kStateSlot)))) {
            DeleteObject(s->font);
            delete s;
            SetWindowLongPtr(h, kStateSlot, 0);
        }
        return 0;
    }
    // The dialog procedure never sees WM_CREATE. It gets WM_INITDIALOG instead, which
    // CreateDialogIndirectParam sends once every control exists.
    if (msg == WM_CREATE) return 0;
    const auto proc = reinterpret_cast<DLGPROC>(GetWindowLongPtr(h, DWLP_DLGPROC));
    // The slot is cleared first, so a handler that returns nonzero without writing a result
    // answers 0 and not a value left by an earlier notification.
    if (msg == WM_NOTIFY) SetWindowLongPtr(h, DWLP_MSGRESULT, 0);
    const LRESULT r = proc ? CallWindowProc(proc, h, msg, wParam, lParam) : 0;
    // A nonzero return means the procedure handled the message. For WM_NOTIFY the answer comes
    // from DWLP_MSGRESULT, not from the return value.
    if (r) {
        if (msg == WM_NOTIFY) return GetWindowLongPtr(h, DWLP_MSGRESULT);
        return r;
    }
    switch (msg) {
    case WM_CLOSE:
        // The close is turned into a click on IDCANCEL and posted, so it runs after the current
        // message. Dialog::Proc maps that click to OnCancel.
        PostMessage(h, WM_COMMAND, MAKEWPARAM(IDCANCEL, BN_CLICKED), ToLParam(GetDlgItem(h, IDCANCEL)));
        return 0;
    case WM_GETFONT:
        return reinterpret_cast<LRESULT>(s->font);
    case WM_RBUTTONUP:
        // A right click on the dialog background arrives in client coordinates.
        // ContextMenuFromBackground turns it into a screen-coordinate WM_CONTEXTMENU.
        ContextMenuFromBackground(h, lParam);
        return 0;
    case WM_CONTEXTMENU:
        // The extras menu opens only when the message names the dialog itself, not a child control
        // that passed it up.
        if (HwndFrom(static_cast<int64_t>(wParam)) == h)
            ShowSystemMenuExtras(h, {GET_X_LPARAM(lParam), GET_Y_LPARAM(lParam)});
        return 0;
    default:
        return DefWindowProc(h, msg, wParam, lParam);
    }
}

void ContextMenuFromBackground(HWND h, LPARAM lParam)
{
    POINT p{GET_X_LPARAM(lParam), GET_Y_LPARAM(lParam)};
    ClientToScreen(h, &p);
    // The message is sent with wParam naming the dialog, so it first goes through the dialog
    // procedure and then matches the dialog's own WM_CONTEXTMENU case.
    SendMessage(h, WM_CONTEXTMENU, ToWParam(h), MAKELPARAM(p.x, p.y));
}

// A control takes focus from Tab or at start only if it has WS_TABSTOP, is visible and is enabled.
// Missing any one of these skips it.
bool Focusable(HWND c)
{
    const auto st = static_cast<DWORD>(GetWindowLongPtr(c, GWL_STYLE));
    return (st & WS_TABSTOP) && (st & WS_VISIBLE) && IsWindowEnabled(c);
}

// Lists the direct children in GetWindow's GW_HWNDNEXT order. This is the order that tab
// navigation walks.
std::vector<HWND> Children(HWND dlg)
{
    std::vector<HWND> r;
    for (HWND c = GetWindow(dlg, GW_CHILD); c; c = GetWindow(c, GW_HWNDNEXT))
        r.push_back(c);
    return r;
}

HWND DialogOfControl(HWND dlg, HWND w)
{
    // The direct child of `dlg` that holds `w` (a combo's edit belongs to its combo).
    while (w && GetParent(w) != dlg)
        w = GetParent(w);
    return w;
}

}  // namespace

SIZE DialogBaseUnits(HFONT font)
{
    // The scratch DC holds the font only while measuring. DeleteDC releases the selection count,
    // so DeleteObject can later free the font.
    HDC dc = CreateCompatibleDC(nullptr);
    SelectObject(dc, ctl::FontOr(font));
    SIZE s{};
    GetTextExtentPoint32(dc, "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz", &s);
    TEXTMETRIC tm;
    GetTextMetrics(dc, &tm);
    DeleteDC(dc);
    // s.cx/26 is twice the average letter width, and adding 1 before halving rounds it. Example:
    // 52 letters measuring 364 px give (14 + 1) / 2 = 7.
    return {(s.cx / 26 + 1) / 2, tm.tmHeight};
}

bool MapDialogRect(HWND dlg, RECT* r)
{
    DialogState* s = StateOf(dlg);
    // Works only on dialogs made here, because the conversion needs the base units of the dialog's
    // font. The rectangle is converted in place.
    if (!s || !r) return false;
    *r = ToPixels(s->base, r->left, r->top, r->right - r->left, r->bottom - r->top);
    return true;
}

HWND CreateDialogIndirectParam(const DialogTemplate& t, HWND owner, DLGPROC proc, LPARAM param)
{
    // The class belongs to the current layer run: register it when missing.
    if (!GetClassInfo(WC_DIALOG, nullptr)) {
        WNDCLASS wc;
        wc.style = CS_DBLCLKS;
        wc.lpfnWndProc = DialogWindowProc;
        // Four 8-byte slots, 32 bytes in all: DWLP_MSGRESULT, DWLP_DLGPROC, DWLP_USER and the
        // state pointer.
        wc.cbWndExtra = kStateSlot + 8;
        wc.hCursor = LoadCursor(IDC_ARROW);
        wc.hbrBackground = GetSysColorBrush(COLOR_BTNFACE);
        wc.lpszClassName = WC_DIALOG;
        RegisterClass(wc);
    }
    LOGFONT lf;
    // A negative height asks for that character height in pixels at 96 per inch. A point size of
    // zero or less falls back to 9. Example: 9 pt gives -MulDiv(9, 96, 72) = -12.
    lf.lfHeight = -MulDiv(t.pointSize > 0 ? t.pointSize : 9, 96, 72);
    std::strncpy(lf.lfFaceName, t.fontFace.c_str(), sizeof lf.lfFaceName - 1);
    HFONT font = CreateFontIndirect(&lf);
    // From here the font belongs to the dialog state, which deletes it at WM_NCDESTROY. If window
    // creation fails, it is deleted below instead.
    CreateInfo ci{proc, param, font, DialogBaseUnits(font)};
    const RECT client = ToPixels(ci.base, t.x, t.y, t.cx, t.cy);
    const int edge = (t.style & WS_BORDER) ? 1 : 0;
    // The template gives the client size. A WS_BORDER window adds one pixel on each side.
    const int w = client.right - client.left + 2 * edge, hgt = client.bottom - client.top + 2 * edge;
    POINT at{client.left, client.top};
    RECT area;
    // With an owner, the template position is relative to the owner's window rectangle. Without
    // one, it is absolute, and the work area serves for centring.
    if (owner && GetWindowRect(owner, &area)) {
        at.x += area.left;
        at.y += area.top;
    } else {
        area = GetBackend().WorkArea();
    }
    // Example: an area from 0 to 1000 wide and w = 300 give x = 350.
    if (t.style & DS_CENTER) at = {(area.left + area.right - w) / 2, (area.top + area.bottom - hgt) / 2};
    if (t.style & DS_CENTERMOUSE) {
        // Centred on the pointer (where the display server has it, else where
        // the layer saw it last), kept inside the work area.
        POINT c;
        if (const auto p = GetBackend().PointerPosition())
            c = *p;
        else
            GetCursorPos(&c);
        const RECT work = GetBackend().WorkArea();
        // This check runs after DS_CENTER, so it wins when both flags are set. The upper bound is
        // applied first and the lower bound last, so a dialog wider than the work area sticks to
        // its left or top edge. Example: work area 0..800, w = 300, pointer x = 750 gives min(600,
        // 500) = 500, then max(0, 500) = 500.
        at = {std::max(work.left, std::min(c.x - w / 2, work.right - w)),
              std::max(work.top, std::min(c.y - hgt / 2, work.bottom - hgt))};
    }
    // The window is created hidden, so controls are built and focus is set before it shows.
    // WS_CHILD is replaced by WS_POPUP.
    const DWORD style = (t.style & ~(WS_VISIBLE | WS_CHILD)) | WS_POPUP;
    HWND h = CreateWindowEx(t.exStyle, WC_DIALOG, t.caption.c_str(), style, at.x, at.y, w, hgt, owner, 0, &ci);
    if (!h) {
        DeleteObject(font);
        return nullptr;
    }
    // -1 means no default push button has been seen yet. Only the first one in template order is
    // kept.
    int defId = -1;
    std::vector<HWND> backs;
    for (const auto& item : t.items) {
        const RECT r = ToPixels(ci.base, item.x, item.y, item.cx, item.cy);
        // The control id travels in the menu argument. WS_POPUP is stripped and WS_CHILD forced,
        // whatever the template says.
        HWND c = CreateWindowEx(item.exStyle, item.className.c_str(), item.text.c_str(),
                                (item.style & ~WS_POPUP) | WS_CHILD, r.left, r.top, r.right - r.left, r.bottom - r.top,
                                h, static_cast<UINT_PTR>(item.id), nullptr);
        // Creating a control may have destroyed the dialog. If so, nothing more can be done with
        // it.
        if (!IsWindow(h)) return nullptr;
        if (!c) {
            ReportError(fmt::format("dialog \"{}\": control {} of class \"{}\" could not be made", t.caption, item.id,
                                    item.className));
            // Destroying the dialog also frees its state and font through WM_NCDESTROY.
            DestroyWindow(h);
            return nullptr;
        }
        // Every control draws with the dialog's font. The font stays owned by the dialog state.
        SendMessage(c, WM_SETFONT, reinterpret_cast<WPARAM>(font), 0);
        const DWORD type = item.style & BS_TYPEMASK;
        const std::string cls = GetClassName(c);
        if (cls == WC_BUTTON && type == BS_DEFPUSHBUTTON && defId < 0) defId = item.id;
        // Group boxes and frames stay behind the controls they surround.
        if ((cls == WC_BUTTON && type == BS_GROUPBOX) || cls == WC_STATIC) backs.push_back(c);
    }
    // This runs after every control exists, so frames drop below all their siblings. It also moves
    // them to the end of the child walk that tab navigation follows.
    for (HWND b : backs)
        SetWindowPos(b, HWND_BOTTOM, 0, 0, 0, 0, SWP_NOMOVE | SWP_NOSIZE | SWP_NOACTIVATE);
    if (DialogState* s = StateOf(h)) s->defId = defId >= 0 ? defId : IDOK;
    // The first tab stop is found before WM_INITDIALOG and passed as its wParam. A nonzero answer,
    // or having no procedure at all, gives it the focus.
    HWND first = GetNextDlgTabItem(h, nullptr, false);
    const LRESULT focus = proc ? CallWindowProc(proc, h, WM_INITDIALOG, ToWParam(first), param) : 1;
    // The procedure may have destroyed the dialog while handling WM_INITDIALOG.
    if (!IsWindow(h)) return nullptr;
    if (focus && first && IsWindow(first)) {
        SetFocus(first);
        // A control reporting DLGC_HASSETSEL, such as an edit, gets all its text selected, the
        // same as when Tab reaches it.
        if (SendMessage(first, WM_GETDLGCODE) & DLGC_HASSETSEL) SendMessage(first, EM_SETSEL, 0, -1);
    }
    if ((t.style & WS_VISIBLE) && IsWindow(h)) ShowWindow(h, SW_SHOW);
    return h;
}

LRESULT DialogBoxIndirectParam(const DialogTemplate& t, HWND owner, DLGPROC proc, LPARAM param)
{
    // An owner that is already disabled, for example by an outer modal run, is left alone and is
    // not re-enabled here.
    const bool disableOwner = owner && IsWindowEnabled(owner);
    const HWND ownerTop = GetAncestorTop(owner), focus = GetFocus();
    // Remembers which control in the owner's top-level window had the keyboard, so EndDialog can
    // give it back.
    const HWND ownerFocus = ownerTop && focus && IsChild(ownerTop, focus) ? focus : HWND{};
    DialogTemplate shown = t;
    shown.style |= WS_VISIBLE;
    HWND h = CreateDialogIndirectParam(shown, owner, proc, param);
    if (!h) return -1;
    // The owner is disabled only after the dialog exists, so a failed creation leaves it enabled.
    if (disableOwner) {
        EnableWindow(owner, false);
        if (DialogState* s = StateOf(h)) s->disabledOwner = owner;
    }
    if (DialogState* s = StateOf(h)) s->ownerFocus = ownerFocus;
    // Stays IDCANCEL when the loop ends without EndDialog, because of a quit message or a
    // destroyed dialog.
    LRESULT result = IDCANCEL;
    for (;;) {
        // A missing state means the dialog was destroyed. `ended` means EndDialog ran, and its
        // posted WM_NULL wakes GetMessage so this check is reached.
        DialogState* s = StateOf(h);
        if (!s) break;
        if (s->ended) {
            result = s->result;
            break;
        }
        MSG m;
        if (!GetMessage(&m)) {
            // WM_QUIT is consumed by this loop, so it is posted again with the same exit code.
            PostQuitMessage(static_cast<int>(m.wParam));  // for the outer loop
            break;
        }
        // Tab, Enter, Esc and the menu keys are routed before translation. Everything else is
        // dispatched normally.
        if (!IsDialogMessage(h, &m)) {
            TranslateMessage(&m);
            DispatchMessage(&m);
        }
    }
    // Ended without EndDialog (a quit message, the dialog destroyed).
    if (disableOwner && IsWindow(owner) && !IsWindowEnabled(owner)) EnableWindow(owner, true);
    // EndDialog only hides the window. The modal run destroys it here.
    if (IsWindow(h)) DestroyWindow(h);
    return result;
}

// For a modeless dialog this only hides it and records the result. The window lives until it is
// destroyed.
bool EndDialog(HWND dlg, LRESULT result)
{
    DialogState* s = StateOf(dlg);
    if (!s) return false;
    s->ended = true;
    s->result = result;
    // The owner is enabled before the dialog hides, then takes the keyboard
    // back (a desktop does not hand it to a window without a taskbar button).
    const HWND owner = std::exchange(s->disabledOwner, HWND{}), back = s->ownerFocus;
    if (owner && IsWindow(owner)) EnableWindow(owner, true);
    ShowWindow(dlg, SW_HIDE);
    // A hidden or minimised owner is not brought forward and does not get the focus back.
    if (owner && IsWindowVisible(owner) && !IsIconic(owner)) {
        SetForegroundWindow(owner);
        if (back && IsWindowVisible(back) && IsWindowEnabled(back)) SetFocus(back);
    }
    PostMessage(dlg, WM_NULL);  // wakes the modal loop
    return true;
}

int GetDefaultButtonId(HWND dlg)
{
    DialogState* s = StateOf(dlg);
    // Answers 0 for a window that is not a dialog made here.
    return s ? s->defId : 0;
}

void SetDefaultButtonId(HWND dlg, int id)
{
    DialogState* s = StateOf(dlg);
    if (!s) return;
    const int old = s->defId;
    s->defId = id;
    // The look follows: only one push button is drawn as the default.
    if (HWND o = GetDlgItem(dlg, old);
        o && GetClassName(o) == WC_BUTTON && (GetWindowLongPtr(o, GWL_STYLE) & BS_TYPEMASK) == BS_DEFPUSHBUTTON)
        SendMessage(o, BM_SETSTYLE, BS_PUSHBUTTON, 1);
    if (HWND n = GetDlgItem(dlg, id);
        n && GetClassName(n) == WC_BUTTON && (GetWindowLongPtr(n, GWL_STYLE) & BS_TYPEMASK) == BS_PUSHBUTTON)
        SendMessage(n, BM_SETSTYLE, BS_DEFPUSHBUTTON, 1);
}

HWND GetNextDlgTabItem(HWND dlg, HWND ctl, bool previous)
{
    auto kids = Children(dlg);
    // Reversing the list makes "previous" a forward walk.
    if (previous) std::reverse(kids.begin(), kids.end());
    const auto n = kids.size();
    if (n == 0) return nullptr;
    size_t start = 0;
    // Starts after the direct child that holds the current control. A null or foreign control
    // starts at index 0. The walk wraps modulo n, so the current control is returned last when it
    // is the only focusable one. Example: n = 4 and the control at index 3 gives start 4, which
    // reads index 0 first.
    ctl = DialogOfControl(dlg, ctl);
    if (ctl) {
        auto it = std::find(kids.begin(), kids.end(), ctl);
        if (it != kids.end()) start = static_cast<size_t>(it - kids.begin()) + 1;
    }
    for (size_t k = 0; k < n; ++k) {
        HWND c = kids[(start + k) % n];
        if (Focusable(c)) return c;
    }
    return nullptr;
}

bool IsDialogMessage(HWND dlg, MSG* msg)
{
    if (!msg || !StateOf(dlg)) return false;
    // Only key messages for the dialog or one of its descendants are routed.
    if (msg->hwnd != dlg && !IsChild(dlg, msg->hwnd)) return false;
    if (msg->message != WM_KEYDOWN && msg->message != WM_CHAR) return false;
    const UINT vk = static_cast<UINT>(msg->wParam);
    if (msg->message == WM_KEYDOWN && (vk == VK_APPS || (vk == VK_F10 && (GetKeyState(VK_SHIFT) & 0x8000)))) {
        // The window's menu from the keyboard (the context-menu key or
        // Shift+F10), below the control that has the keyboard.
        RECT r{};
        const HWND focus = GetFocus();
        // When no control has the keyboard, a zero-height rectangle at the top of the client area,
        // in screen coordinates, anchors the menu.
        if (!(focus && IsChild(dlg, focus) && GetWindowRect(focus, &r))) {
            GetClientRect(dlg, &r);
            POINT origin{0, 0};
            ClientToScreen(dlg, &origin);
            OffsetRect(&r, origin.x, origin.y);
            r.bottom = r.top;
        }
        return ShowSystemMenuExtras(dlg, {r.left + 4, r.bottom});
    }
    // The character messages for Tab, Enter and Esc are consumed, and other characters pass
    // through.
    if (msg->message == WM_CHAR) return vk == '\t' || vk == '\r' || vk == 0x1B;  // the key was handled
    if (vk != VK_TAB && vk != VK_RETURN && vk != VK_ESCAPE) return false;
    const LRESULT code = SendMessage(msg->hwnd, WM_GETDLGCODE, msg->wParam, reinterpret_cast<LPARAM>(msg));
    // A control that asks for all keys, or for this message, keeps it. Tab is also kept by
    // controls that report DLGC_WANTTAB.
    if (code & (DLGC_WANTALLKEYS | DLGC_WANTMESSAGE)) return false;
    switch (vk) {
    case VK_TAB: {
        if (code & DLGC_WANTTAB) return false;
        // When Shift is held, the walk goes to the previous tab stop.
        HWND next = GetNextDlgTabItem(dlg, GetFocus(), GetKeyState(VK_SHIFT) & 0x8000);
        if (next) {
            SetFocus(next);
            if (SendMessage(next, WM_GETDLGCODE) & DLGC_HASSETSEL) SendMessage(next, EM_SETSEL, 0, -1);
        }
        // Tab counts as used even when no control can take the focus.
        return true;
    }
    case VK_RETURN: {
        int id = GetDefaultButtonId(dlg);
        const HWND focus = GetFocus();
        // A focused push button, default or not, is what Enter clicks. Otherwise the default id is
        // used.
        if (focus && (SendMessage(focus, WM_GETDLGCODE) & (DLGC_DEFPUSHBUTTON | DLGC_UNDEFPUSHBUTTON)))
            id = GetDlgCtrlID(focus);
        const HWND button = GetDlgItem(dlg, id);
        // A disabled button swallows Enter without a command. When no control has the id, the
        // command is sent with a null control handle.
        if (button && !IsWindowEnabled(button)) return true;
        SendMessage(dlg, WM_COMMAND, MAKEWPARAM(id, BN_CLICKED), ToLParam(button));
        return true;
    }
    default:
        // Esc always sends a click on IDCANCEL, whether or not such a button exists.
        SendMessage(dlg, WM_COMMAND, MAKEWPARAM(IDCANCEL, BN_CLICKED), ToLParam(GetDlgItem(dlg, IDCANCEL)));
        return true;
    }
}

bool SetDlgItemText(HWND dlg, int id, const std::string& text)
{
    HWND c = GetDlgItem(dlg, id);
    // Answers false when the dialog has no control with that id.
    return c && SetWindowText(c, text);
}

std::string GetDlgItemText(HWND dlg, int id)
{
    return GetWindowText(GetDlgItem(dlg, id));
}

LRESULT SendDlgItemMessage(HWND dlg, int id, UINT msg, WPARAM wParam, LPARAM lParam)
{
    HWND c = GetDlgItem(dlg, id);
    // Answers 0 when no control has that id.
    return c ? SendMessage(c, msg, wParam, lParam) : 0;
}

// ---- Dialog ----

Dialog::~Dialog()
{
    if (IsInitialized() && IsWindow(hwnd_)) {
        // Clearing DWLP_USER first makes Proc ignore every message sent while the window is
        // destroyed, WM_NCDESTROY included. No handler then runs on an object that is being
        // destroyed.
        SetWindowLongPtr(hwnd_, DWLP_USER, 0);
        DestroyWindow(hwnd_);
    }
}

LRESULT Dialog::DoModal(HWND owner)
{
    // Passing this as the parameter makes WM_INITDIALOG bind the window to this object.
    return DialogBoxIndirectParam(template_, owner, &Dialog::Proc, reinterpret_cast<LPARAM>(this));
}

bool Dialog::Create(HWND owner)
{
    // Only one window per object is allowed. Creation is modeless and returns at once.
    if (IsWindow(hwnd_)) return false;
    return CreateDialogIndirectParam(template_, owner, &Dialog::Proc, reinterpret_cast<LPARAM>(this)) != HWND{};
}

void Dialog::EndDialog(LRESULT result)
{
    win::EndDialog(hwnd_, result);
}

// Messages that arrive before WM_INITDIALOG find no object in DWLP_USER, answer 0 and fall to the
// defaults.
LRESULT Dialog::Proc(HWND h, UINT msg, WPARAM wParam, LPARAM lParam)
{
    if (msg == WM_INITDIALOG) {
        auto* self = reinterpret_cast<Dialog*>(lParam);
        SetWindowLongPtr(h, DWLP_USER, lParam);
        self->hwnd_ = h;
        return self->OnInitDialog() ? 1 : 0;
    }
    auto* self = reinterpret_cast<Dialog*>(GetWindowLongPtr(h, DWLP_USER));
    if (!self) return 0;
    // After OnDestroy, hwnd_ is cleared, so Handle() answers null and Create can build a new
    // window.
    if (msg == WM_NCDESTROY) {
        self->OnDestroy();
        self->hwnd_ = nullptr;
        return 0;
    }
    LRESULT result = 0;
    if (self->OnMessage(msg, wParam, lParam, &result)) {
        if (msg == WM_NOTIFY) SetWindowLongPtr(h, DWLP_MSGRESULT, result);
        // OnMessage sees every message first. A handled WM_NOTIFY answers through DWLP_MSGRESULT.
        // Any other handled message answers its result, or 1 when the result is 0, so the window
        // procedure still treats it as handled.
        return msg == WM_NOTIFY ? 1 : (result ? result : 1);
    }
    if (msg == WM_COMMAND) {
        const int id = LOWORD(wParam), code = HIWORD(wParam);
        // OnCommand gets the first chance. The OK and Cancel clicks from Enter, Esc and WM_CLOSE
        // reach OnOK and OnCancel only if it declines them.
        if (self->OnCommand(id, code, HwndFrom(lParam))) return 1;
        if (code == BN_CLICKED && id == IDOK) {
            self->OnOK();
            return 1;
        }
        if (code == BN_CLICKED && id == IDCANCEL) {
            self->OnCancel();
            return 1;
        }
        return 0;
    }
    if (msg == WM_NOTIFY) {
        LRESULT r = 0;
        // When OnNotify declines, 0 lets the window procedure apply its defaults.
        if (!self->OnNotify(reinterpret_cast<NMHDR*>(lParam), &r)) return 0;
        SetWindowLongPtr(h, DWLP_MSGRESULT, r);
        return 1;
    }
    return 0;
}

}  // namespace win

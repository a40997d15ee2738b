// "Edit", single line: caret and selection (keys and mouse), alignment,
// scrolling, a text limit, the clipboard, and EN_* notifications.
#include <glib.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "ctl_internal.h"

namespace win::ctl {

namespace {

// Characters allowed until EM_LIMITTEXT changes it.
constexpr size_t kDefaultLimit = 30000;
// Used for EM_LIMITTEXT 0 and as a ceiling for larger values.
constexpr size_t kNoLimit = 0x7FFFFFFE;

// anchor and caret are byte offsets into text, and the selection is the span between them in
// either order. scroll is the horizontal pixel offset kept by EnsureVisible.
struct Edit {
    std::string text;
    size_t anchor = 0, caret = 0;
    size_t limit = kDefaultLimit;  // characters
    HFONT font = nullptr;
    int scroll = 0;  // pixels of text hidden on the left
    // Left and right margins in pixels, set by EM_SETMARGINS.
    int lm = 1, rm = 1;
    bool focused = false;
    // Set by any change through ReplaceSel and cleared by WM_SETTEXT.
    bool modified = false;
    // True from a press until its release or capture loss, while dragging extends the selection.
    bool capturing = false;
};

DWORD Style(HWND h)
{
    return static_cast<DWORD>(GetWindowLongPtr(h, GWL_STYLE));
}
size_t SelMin(const Edit& s)
{
    return std::min(s.anchor, s.caret);
}
size_t SelMax(const Edit& s)
{
    return std::max(s.anchor, s.caret);
}

// Right edge of every byte's character, as the drawing context measures it.
std::vector<int> Extents(const Edit& s)
{
    std::vector<int> ext(s.text.size(), 0);
    if (s.text.empty()) return ext;
    HDC dc = CreateCompatibleDC(nullptr);
    SelectObject(dc, FontOr(s.font));
    GetTextExtentExPoint(dc, s.text, 0, nullptr, ext.data(), nullptr);
    DeleteDC(dc);
    return ext;
}

// Pixel x of pos: the extent at the byte before it, or 0 at the start. Extents 7, 14 give x 14 at
// position 2.
int XOfPos(const std::vector<int>& ext, size_t pos)
{
    return pos == 0 || ext.empty() ? 0 : ext[std::min(pos, ext.size()) - 1];
}

// The client area less the margins, never narrower than zero.
RECT Area(HWND h, const Edit& s)
{
    RECT c;
    GetClientRect(h, &c);
    c.left += s.lm;
    c.right = std::max(c.left, c.right - s.rm);
    return c;
}

// Client x of text position 0.
int TextOrigin(HWND h, const Edit& s, int width)
{
    const RECT a = Area(h, s);
    const int room = a.right - a.left;
    const DWORD align = Style(h) & 3;
    // Alignment applies only when the text fits. Wider text is laid out from the left and
    // scrolled.
    if (width < room && align == ES_CENTER) return a.left + (room - width) / 2;
    if (width < room && align == ES_RIGHT) return a.right - width - 1;
    return a.left - s.scroll;
}

// Moves scroll until the caret's x lies in the area. It then clamps so at most one pixel of space
// shows past the text's end. E.g. room 100 and caret x 250 give scroll 151.
void EnsureVisible(HWND h, Edit& s)
{
    const auto ext = Extents(s);
    const RECT a = Area(h, s);
    const int room = std::max(1, static_cast<int>(a.right - a.left));
    const int width = ext.empty() ? 0 : ext.back();
    const int x = XOfPos(ext, s.caret);
    if (x - s.scroll < 0) s.scroll = x;
    if (x - s.scroll > room - 1) s.scroll = x - room + 1;
    s.scroll = std::clamp(s.scroll, 0, std::max(0, width - room + 1));
}

// Tries each character boundary and keeps the one nearest x. Only a strictly smaller distance
// replaces the best, so ties go to the earlier boundary.
size_t PosFromX(HWND h, const Edit& s, int x)
{
    const auto ext = Extents(s);
    const int width = ext.empty() ? 0 : ext.back();
    const int rel = x - TextOrigin(h, s, width);
    size_t best = 0;
    int bestDist = std::abs(rel);
    for (size_t p = NextChar(s.text, 0); p <= s.text.size() && !s.text.empty(); p = NextChar(s.text, p)) {
        const int d = std::abs(rel - XOfPos(ext, p));
        if (d < bestDist) best = p, bestDist = d;
        if (p == s.text.size()) break;
    }
    return best;
}

// Repaints, then sends EN_UPDATE and EN_CHANGE, the second only if the window survived the first.
void Changed(HWND h)
{
    InvalidateRect(h, nullptr, true);
    Command(h, EN_UPDATE);
    if (IsWindow(h)) Command(h, EN_CHANGE);
}

// Text a single line can take: up to the first line break.
std::string OneLine(std::string_view in)
{
    const size_t cut = in.find_first_of("\r\n");
    std::string s(in.substr(0, cut));
    // Invalid sequences are replaced, so later character stepping sees valid UTF-8.
    if (!g_utf8_validate(s.data(), static_cast<gssize>(s.size()), nullptr)) {
        gchar* v = g_utf8_make_valid(s.data(), static_cast<gssize>(s.size()));
        s = v;
        g_free(v);
    }
    return s;
}

// Replaces the selection; keeps to the limit (EN_MAXTEXT when cut).
bool ReplaceSel(HWND h, Edit& s, std::string_view in, bool byUser)
{
    std::string ins = OneLine(in);
    // ES_NUMBER refuses typed or pasted text containing a non-digit. EM_REPLACESEL passes byUser
    // false and skips this check.
    if (byUser && (Style(h) & ES_NUMBER) &&
        !std::all_of(ins.begin(), ins.end(), [](char c) { return c >= '0' && c <= '9'; }))
        return false;
    const size_t lo = SelMin(s), hi = SelMax(s);
    // The limit counts characters: room is the limit minus the characters outside the selection.
    // Limit 10 with 8 characters, 2 of them selected, gives kept 6 and room 4.
    const size_t kept = CountChars(s.text) - CountChars(std::string_view(s.text).substr(lo, hi - lo));
    const size_t room = s.limit > kept ? s.limit - kept : 0;
    bool cut = false;
    if (CountChars(ins) > room) {
        size_t bytes = 0;
        // Cuts ins to room whole characters.
        for (size_t n = 0; n < room; ++n)
            bytes = NextChar(ins, bytes);
        ins.resize(bytes);
        cut = true;
    }
    // Nothing to insert and nothing selected: no change and no EN_CHANGE.
    if (ins.empty() && lo == hi) {
        if (cut) Command(h, EN_MAXTEXT);
        return false;
    }
    s.text.replace(lo, hi - lo, ins);
    s.anchor = s.caret = lo + ins.size();
    s.modified = true;
    EnsureVisible(h, s);
    Changed(h);
    // EN_MAXTEXT comes after the change notifications.
    if (cut && IsWindow(h)) Command(h, EN_MAXTEXT);
    return true;
}

void SetSel(HWND h, Edit& s, size_t anchor, size_t caret)
{
    // Both ends are snapped to character starts.
    s.anchor = FloorChar(s.text, anchor);
    s.caret = FloorChar(s.text, caret);
    EnsureVisible(h, s);
    InvalidateRect(h, nullptr, false);
}

// Returns false with an empty selection or an unavailable clipboard. Cut paths then delete
// nothing.
bool Copy(HWND h, const Edit& s)
{
    if (SelMin(s) == SelMax(s)) return false;
    if (!OpenClipboard(h)) return false;
    EmptyClipboard();
    SetClipboardText(s.text.substr(SelMin(s), SelMax(s) - SelMin(s)));
    CloseClipboard();
    return true;
}

void Paste(HWND h, Edit& s)
{
    if (Style(h) & ES_READONLY) return;
    if (!OpenClipboard(h)) return;
    auto text = GetClipboardText();
    CloseClipboard();
    // Pasted text follows the same digit and limit rules as typing.
    if (text) ReplaceSel(h, s, *text, true);
}

void Clear(HWND h, Edit& s)
{
    if (!(Style(h) & ES_READONLY) && SelMin(s) != SelMax(s)) ReplaceSel(h, s, "", true);
}

// Letters, digits and underscore count. GLib's -1 and -2 results for invalid or incomplete
// sequences do not.
bool IsWordChar(const std::string& t, size_t p)
{
    const gunichar c = g_utf8_get_char_validated(t.c_str() + p, static_cast<gssize>(t.size() - p));
    return c != static_cast<gunichar>(-1) && c != static_cast<gunichar>(-2) && (g_unichar_isalnum(c) || c == '_');
}

// Skips non-word characters left of p, then the word itself, landing on its first character.
size_t WordLeft(const std::string& t, size_t p)
{
    while (p > 0 && !IsWordChar(t, PrevChar(t, p)))
        p = PrevChar(t, p);
    while (p > 0 && IsWordChar(t, PrevChar(t, p)))
        p = PrevChar(t, p);
    return p;
}

// Skips the rest of the current word, then the gap, landing at the next word's start or the end.
size_t WordRight(const std::string& t, size_t p)
{
    while (p < t.size() && IsWordChar(t, p))
        p = NextChar(t, p);
    while (p < t.size() && !IsWordChar(t, p))
        p = NextChar(t, p);
    return p;
}

void OnKey(HWND h, Edit& s, UINT vk)
{
    const bool shift = GetKeyState(VK_SHIFT) & 0x8000;
    const bool ctrl = GetKeyState(VK_CONTROL) & 0x8000;
    const bool ro = Style(h) & ES_READONLY;
    // With Shift the anchor stays and the selection grows; without it the anchor follows the
    // caret.
    auto move = [&](size_t to) { SetSel(h, s, shift ? s.anchor : to, to); };
    switch (vk) {
    case VK_LEFT:
        // Left or Right with a selection and no modifier collapses to the matching end instead of
        // moving.
        if (!shift && SelMin(s) != SelMax(s) && !ctrl) return move(SelMin(s));
        return move(ctrl ? WordLeft(s.text, s.caret) : PrevChar(s.text, s.caret));
    case VK_RIGHT:
        if (!shift && SelMin(s) != SelMax(s) && !ctrl) return move(SelMax(s));
        return move(ctrl ? WordRight(s.text, s.caret) : NextChar(s.text, s.caret));
    case VK_HOME:
        return move(0);
    case VK_END:
        return move(s.text.size());
    case VK_DELETE:
        if (ro) return;
        // Shift+Delete cuts.
        if (shift) {
            if (Copy(h, s)) Clear(h, s);
            return;
        }
        if (SelMin(s) == SelMax(s)) {
            if (s.caret >= s.text.size()) return;
            // With no selection, the character after the caret is selected and then deleted.
            s.anchor = NextChar(s.text, s.caret);
        }
        ReplaceSel(h, s, "", true);
        return;
    case VK_INSERT:
        // Ctrl+Insert copies and Shift+Insert pastes.
        if (ctrl)
            Copy(h, s);
        else if (shift)
            Paste(h, s);
        return;
    default:
        return;
    }
}

void OnChar(HWND h, Edit& s, uint32_t ch)
{
    const bool ro = Style(h) & ES_READONLY;
    switch (ch) {
    // Ctrl shortcuts arrive as WM_CHAR control codes below 0x20.
    case 1:
        SetSel(h, s, 0, s.text.size());
        return;  // Ctrl+A
    case 3:
        Copy(h, s);
        return;  // Ctrl+C
    case 0x16:
        Paste(h, s);
        return;  // Ctrl+V
    case 0x18:   // Ctrl+X
        if (!ro && Copy(h, s)) Clear(h, s);
        return;
    case 8:  // Backspace
        if (ro) return;
        if (SelMin(s) == SelMax(s)) {
            if (s.caret == 0) return;
            s.anchor = PrevChar(s.text, s.caret);
        }
        ReplaceSel(h, s, "", true);
        return;
    default:
        break;
    }
    // Other control codes, DEL and invalid code points type nothing; read-only edits take no text.
    if (ch < 0x20 || ch == 0x7F || ro || !g_unichar_validate(ch)) return;
    char buf[8] = {};
    const int n = g_unichar_to_utf8(ch, buf);
    ReplaceSel(h, s, std::string_view(buf, static_cast<size_t>(n)), true);
}

// Draws all text in the normal colour clipped to the area. It then draws it again in highlight
// colour clipped to the selection, so selected glyphs change colour without splitting the string.
void Paint(HWND h, Edit& s, HDC dc, RECT c)
{
    const bool enabled = IsWindowEnabled(h);
    const bool ro = Style(h) & ES_READONLY;
    FillColor(dc, c, GetSysColor(enabled && !ro ? COLOR_WINDOW : COLOR_BTNFACE));
    SelectObject(dc, FontOr(s.font));
    TEXTMETRIC tm;
    GetTextMetrics(dc, &tm);
    const auto ext = Extents(s);
    const int width = ext.empty() ? 0 : ext.back();
    const int x0 = TextOrigin(h, s, width);
    const int y = (c.bottom - tm.tmHeight) / 2;
    const RECT a = Area(h, s);
    SetBkMode(dc, TRANSPARENT);
    SetTextColor(dc, GetSysColor(enabled ? COLOR_WINDOWTEXT : COLOR_GRAYTEXT));
    ExtTextOut(dc, x0, y, ETO_CLIPPED, &a, s.text);
    // The selection shows only with focus, unless ES_NOHIDESEL is set.
    const bool showSel = s.focused || (Style(h) & ES_NOHIDESEL);
    if (showSel && SelMin(s) != SelMax(s)) {
        RECT sel{x0 + XOfPos(ext, SelMin(s)), y, x0 + XOfPos(ext, SelMax(s)), y + tm.tmHeight};
        IntersectRect(&sel, &sel, &a);
        FillColor(dc, sel, GetSysColor(COLOR_HIGHLIGHT));
        SetTextColor(dc, GetSysColor(COLOR_HIGHLIGHTTEXT));
        ExtTextOut(dc, x0, y, ETO_CLIPPED, &sel, s.text);
    }
    if (s.focused) {
        // The caret is a 1-pixel bar held inside the area.
        const int cx = std::clamp(x0 + XOfPos(ext, s.caret), static_cast<int>(a.left),
                                  static_cast<int>(std::max(a.left, a.right - 1)));
        FillColor(dc, {cx, y, cx + 1, y + tm.tmHeight}, GetSysColor(COLOR_WINDOWTEXT));
    }
}

// The text is the control's own; a change repaints the background too.
constexpr CommonMessages<Edit> kCommon{.paint = Paint,
                                       .ownText = true,
                                       .creationText = [](Edit& s, const char* text) { s.text = OneLine(text); },
                                       .repaint = Repaint::Erase};

LRESULT EditProc(HWND h, UINT msg, WPARAM wParam, LPARAM lParam)
{
    Edit* s = Get<Edit>(h);
    if (!s) return CommonProc(h, msg, wParam, lParam, kCommon);
    switch (msg) {
    case WM_SETTEXT:
        // Resets caret, scroll and the modified flag, yet still sends EN_UPDATE and EN_CHANGE.
        s->text = lParam ? OneLine(reinterpret_cast<const char*>(lParam)) : std::string();
        s->anchor = s->caret = 0;
        s->scroll = 0;
        s->modified = false;
        Changed(h);
        return 1;
    case WM_GETTEXTLENGTH:
        // The length is in bytes, matching what WM_GETTEXT copies.
        return static_cast<LRESULT>(s->text.size());
    case WM_GETTEXT: {
        if (!wParam || !lParam) return 0;
        const size_t n = FloorChar(s->text, std::min<size_t>(s->text.size(), wParam - 1));
        std::memcpy(reinterpret_cast<char*>(lParam), s->text.data(), n);
        reinterpret_cast<char*>(lParam)[n] = '\0';
        return static_cast<LRESULT>(n);
    }
    case WM_SETFONT:
        // CommonProc handles the font first, then scroll is recomputed for the new widths.
        CommonProc(h, msg, wParam, lParam, kCommon);
        EnsureVisible(h, *s);
        return 0;
    case WM_SIZE:
        EnsureVisible(h, *s);
        InvalidateRect(h, nullptr, true);
        return 0;
    case WM_STYLECHANGED:
        InvalidateRect(h, nullptr, true);
        return 0;
    case WM_GETDLGCODE:
        return DLGC_WANTCHARS | DLGC_HASSETSEL | DLGC_WANTARROWS;
    case WM_SETFOCUS:
        s->focused = true;
        InvalidateRect(h, nullptr, false);
        Command(h, EN_SETFOCUS);
        return 0;
    case WM_KILLFOCUS:
        s->focused = false;
        InvalidateRect(h, nullptr, false);
        Command(h, EN_KILLFOCUS);
        return 0;
    case WM_KEYDOWN:
        OnKey(h, *s, static_cast<UINT>(wParam));
        return 0;
    case WM_CHAR:
        OnChar(h, *s, static_cast<uint32_t>(wParam));
        return 0;
    case WM_LBUTTONDOWN: {
        if (GetFocus() != h) SetFocus(h);
        // The state is fetched again after SetFocus, whose handlers run first.
        if (!(s = Get<Edit>(h))) return 0;
        const size_t p = PosFromX(h, *s, GET_X_LPARAM(lParam));
        // A Shift-click extends from the anchor.
        SetSel(h, *s, (wParam & MK_SHIFT) ? s->anchor : p, p);
        s->capturing = true;
        SetCapture(h);
        return 0;
    }
    case WM_MOUSEMOVE:
        if (s->capturing) SetSel(h, *s, s->anchor, PosFromX(h, *s, GET_X_LPARAM(lParam)));
        return 0;
    case WM_LBUTTONUP:
        if (s->capturing) {
            s->capturing = false;
            ReleaseCapture();
        }
        return 0;
    case WM_LBUTTONDBLCLK: {
        const size_t p = PosFromX(h, *s, GET_X_LPARAM(lParam));
        // Selects the word under the point. Inside a word, p is moved one character right so that
        // WordLeft finds that word's start.
        SetSel(h, *s, WordLeft(s->text, IsWordChar(s->text, p) ? NextChar(s->text, p) : p), WordRight(s->text, p));
        return 0;
    }
    case WM_CAPTURECHANGED:
        // Capture taken by another window ends the drag.
        if (HwndFrom(lParam) != h) s->capturing = false;
        return 0;
    case WM_CUT:
        if (!(Style(h) & ES_READONLY) && Copy(h, *s)) Clear(h, *s);
        return 0;
    case WM_COPY:
        Copy(h, *s);
        return 0;
    case WM_PASTE:
        Paste(h, *s);
        return 0;
    case WM_CLEAR:
        Clear(h, *s);
        return 0;
    case EM_GETSEL:
        // Byte offsets go through the optional pointers. The return packs them as 16-bit halves
        // capped at 0xFFFF.
        if (wParam) *reinterpret_cast<DWORD*>(wParam) = static_cast<DWORD>(SelMin(*s));
        if (lParam) *reinterpret_cast<DWORD*>(lParam) = static_cast<DWORD>(SelMax(*s));
        return MAKELPARAM(static_cast<int>(std::min<size_t>(SelMin(*s), 0xFFFF)),
                          static_cast<int>(std::min<size_t>(SelMax(*s), 0xFFFF)));
    case EM_SETSEL: {
        const auto start = static_cast<int64_t>(static_cast<int32_t>(wParam));
        const auto end = static_cast<int64_t>(static_cast<int32_t>(lParam));
        // A negative start removes the selection and leaves the caret in place.
        if (start < 0) {
            SetSel(h, *s, s->caret, s->caret);
            return 1;
        }
        const size_t n = s->text.size();
        // Ends are clamped to the text, and a negative end means the end of the text.
        SetSel(h, *s, std::min<size_t>(static_cast<size_t>(start), n),
               end < 0 ? n : std::min<size_t>(static_cast<size_t>(end), n));
        return 1;
    }
    case EM_REPLACESEL:
        // Passed as not by the user, so ES_NUMBER is not checked, but the limit still is.
        ReplaceSel(h, *s, lParam ? reinterpret_cast<const char*>(lParam) : "", false);
        return 0;
    case EM_LIMITTEXT:
        // 0, or any value above kNoLimit, gives kNoLimit.
        s->limit = wParam ? std::min<size_t>(wParam, kNoLimit) : kNoLimit;
        return 0;
    case EM_GETLIMITTEXT:
        return static_cast<LRESULT>(s->limit);
    case EM_GETMODIFY:
        return s->modified ? 1 : 0;
    case EM_SETMODIFY:
        s->modified = wParam != 0;
        return 0;
    case EM_SETREADONLY: {
        const DWORD st = Style(h);
        SetWindowLongPtr(h, GWL_STYLE, wParam ? (st | ES_READONLY) : (st & ~ES_READONLY));
        return 1;
    }
    case EM_SETMARGINS:
        if (wParam & EC_LEFTMARGIN) s->lm = LOWORD(static_cast<uint64_t>(lParam));
        if (wParam & EC_RIGHTMARGIN) s->rm = HIWORD(static_cast<uint64_t>(lParam));
        EnsureVisible(h, *s);
        InvalidateRect(h, nullptr, true);
        return 0;
    case EM_CHARFROMPOS: {
        const size_t p = PosFromX(h, *s, GET_X_LPARAM(lParam));
        return MAKELPARAM(static_cast<int>(std::min<size_t>(p, 0xFFFF)), 0);
    }
    case EM_POSFROMCHAR: {
        // Positions past the end give -1. x is in client pixels, with scroll and alignment
        // applied.
        if (wParam > s->text.size()) return -1;
        const auto ext = Extents(*s);
        const int x = TextOrigin(h, *s, ext.empty() ? 0 : ext.back()) + XOfPos(ext, FloorChar(s->text, wParam));
        RECT c;
        GetClientRect(h, &c);
        return MAKELPARAM(x, (c.bottom - FontHeight(s->font)) / 2);
    }
    default:
        return CommonProc(h, msg, wParam, lParam, kCommon);
    }
}

}  // namespace

void RegisterEdit()
{
    // Double-click messages are delivered for word selection.
    RegisterOne(WC_EDIT, EditProc, CS_DBLCLKS, IDC_IBEAM);
}

}  // namespace win::ctl

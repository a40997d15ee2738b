// Helpers shared by the layer's own controls, and their registration.
#include <glib.h>

#include <algorithm>
#include <cstring>

#include "ctl_internal.h"
#include "wm_internal.h"

namespace win {

namespace ctl {

// Child windows notify their parent and top-level ones their owner, or no one when there is none.
HWND NotifyTarget(HWND h)
{
    if (GetWindowLongPtr(h, GWL_STYLE) & WS_CHILD) return GetParent(h);
    return GetWindow(h, GW_OWNER);
}

// Fills in the sender, its control id and the code, then sends WM_NOTIFY. Returns 0 when there is
// no one to tell.
LRESULT Notify(HWND h, NMHDR& hdr, UINT code)
{
    hdr.hwndFrom = h;
    hdr.idFrom = static_cast<UINT_PTR>(GetDlgCtrlID(h));
    hdr.code = code;
    const HWND to = NotifyTarget(h);
    if (!to) return 0;
    return SendMessage(to, WM_NOTIFY, hdr.idFrom, reinterpret_cast<LPARAM>(&hdr));
}

// WM_COMMAND carries the control id in the low word, the code in the high word and the sender as
// lParam. The receiver's handler runs before this returns, and it may destroy h.
void Command(HWND h, WORD code)
{
    const HWND to = NotifyTarget(h);
    if (to) SendMessage(to, WM_COMMAND, MAKEWPARAM(GetDlgCtrlID(h), code), ToLParam(h));
}

HFONT FontOr(HFONT f)
{
    return f ? f : static_cast<HFONT>(GetStockObject(DEFAULT_GUI_FONT));
}

// Measures on a temporary memory context, so no window context is needed.
SIZE MeasureText(HFONT font, std::string_view text)
{
    HDC dc = CreateCompatibleDC(nullptr);
    SelectObject(dc, FontOr(font));
    SIZE s{};
    GetTextExtentPoint32(dc, text, &s);
    DeleteDC(dc);
    return s;
}

int FontHeight(HFONT font)
{
    HDC dc = CreateCompatibleDC(nullptr);
    SelectObject(dc, FontOr(font));
    TEXTMETRIC tm;
    GetTextMetrics(dc, &tm);
    DeleteDC(dc);
    return tm.tmHeight;
}

// Steps past a lead byte and its continuation bytes (top bits 10), e.g. 0 to 1 to 3 in "aé".
// Positions at or past the end give the size.
size_t NextChar(const std::string& s, size_t pos)
{
    if (pos >= s.size()) return s.size();
    ++pos;
    while (pos < s.size() && (static_cast<unsigned char>(s[pos]) & 0xC0) == 0x80)
        ++pos;
    return pos;
}

// Steps back to the lead byte of the character before pos, e.g. 3 to 1 in "aé". 0 stays 0.
size_t PrevChar(const std::string& s, size_t pos)
{
    pos = std::min(pos, s.size());
    if (pos == 0) return 0;
    --pos;
    while (pos > 0 && (static_cast<unsigned char>(s[pos]) & 0xC0) == 0x80)
        --pos;
    return pos;
}

// Moves pos back to the start of the character containing it. The end position stays as it is.
size_t FloorChar(const std::string& s, size_t pos)
{
    pos = std::min(pos, s.size());
    while (pos > 0 && pos < s.size() && (static_cast<unsigned char>(s[pos]) & 0xC0) == 0x80)
        --pos;
    return pos;
}

// Counts characters as the bytes that are not continuation bytes.
size_t CountChars(std::string_view s)
{
    size_t n = 0;
    for (char c : s)
        if ((static_cast<unsigned char>(c) & 0xC0) != 0x80) ++n;
    return n;
}

namespace {
// Case-folds valid UTF-8 with GLib, so comparisons ignore case beyond ASCII.
std::string Fold(std::string_view s)
{
    // Invalid UTF-8 is compared as it is.
    if (!g_utf8_validate(s.data(), static_cast<gssize>(s.size()), nullptr)) return std::string(s);
    gchar* f = g_utf8_casefold(s.data(), static_cast<gssize>(s.size()));
    std::string r = f ? f : "";
    g_free(f);
    return r;
}
}  // namespace

// Compares folded texts bytewise and reduces the result to -1, 0 or 1.
int CompareNoCase(std::string_view a, std::string_view b)
{
    const std::string fa = Fold(a), fb = Fold(b);
    const int c = fa.compare(fb);
    return c < 0 ? -1 : c > 0 ? 1 : 0;
}

// An empty prefix always matches.
bool StartsWithNoCase(std::string_view text, std::string_view prefix)
{
    const std::string ft = Fold(text), fp = Fold(prefix);
    return ft.compare(0, fp.size(), fp) == 0;
}

void FillColor(HDC hdc, const RECT& r, COLORREF c)
{
    HBRUSH b = CreateSolidBrush(c);
    FillRect(hdc, &r, b);
    DeleteObject(b);
}

// Each class gets one pointer-sized extra slot; the combo pop-up keeps its owner there. There is
// no background brush.
void RegisterOne(const char* name, WNDPROC proc, UINT style, int cursor)
{
    WNDCLASS wc;
    wc.style = style;
    wc.lpfnWndProc = proc;
    wc.cbWndExtra = sizeof(LONG_PTR);
    wc.hCursor = LoadCursor(cursor);
    wc.hbrBackground = nullptr;
    wc.lpszClassName = name;
    RegisterClass(wc);
}

}  // namespace ctl

// Draws an outline of 1-pixel strips, light at top-left and dark at bottom-right. Raised adds an
// inner ring when both sides exceed 4, sunken is a single ring, and any other value is an etched
// double line. Boxes under 2 pixels are skipped.
void DrawEdge3d(HDC hdc, RECT r, UINT edge)
{
    if (r.right - r.left < 2 || r.bottom - r.top < 2) return;
    auto line = [&](const RECT& q, int color) { ctl::FillColor(hdc, q, GetSysColor(color)); };
    auto box = [&](RECT q, int topLeft, int bottomRight) {
        line({q.left, q.top, q.right - 1, q.top + 1}, topLeft);
        line({q.left, q.top, q.left + 1, q.bottom - 1}, topLeft);
        line({q.left, q.bottom - 1, q.right, q.bottom}, bottomRight);
        line({q.right - 1, q.top, q.right, q.bottom}, bottomRight);
    };
    switch (edge) {
    case EDGE_RAISED:
        box(r, COLOR_BTNHIGHLIGHT, COLOR_3DDKSHADOW);
        if (r.right - r.left > 4 && r.bottom - r.top > 4)
            box({r.left + 1, r.top + 1, r.right - 1, r.bottom - 1}, COLOR_BTNFACE, COLOR_BTNSHADOW);
        break;
    case EDGE_SUNKEN:
        box(r, COLOR_BTNSHADOW, COLOR_BTNHIGHLIGHT);
        break;
    default:  // etched
        box({r.left + 1, r.top + 1, r.right, r.bottom}, COLOR_BTNHIGHLIGHT, COLOR_BTNHIGHLIGHT);
        box({r.left, r.top, r.right - 1, r.bottom - 1}, COLOR_BTNSHADOW, COLOR_BTNSHADOW);
        break;
    }
}

void RegisterControlClasses()
{
    ctl::RegisterHeader();
    ctl::RegisterTooltip();
    ctl::RegisterEdit();
    ctl::RegisterCombo();
    ctl::RegisterButtonAndStatic();
    ctl::RegisterIpAddress();
}

}  // namespace win

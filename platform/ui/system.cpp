// System colours and metrics, the work area, the clipboard and rectangle helpers.
#include <algorithm>
#include <cstring>

#include "gdi_internal.h"
#include "wm_internal.h"

namespace win {

namespace {

// Indexed by COLOR_* value, so the order must match that enum; for example, entry 13 is the one
// COLOR_HIGHLIGHT reads. InitSystemValues copies it into the live table. SetSysColor therefore
// never changes it, and each Initialize starts from these values again.
constexpr COLORREF kPalette[COLOR_COUNT] = {
    RGB(200, 200, 200),  // scroll bar
    RGB(0, 0, 0),        // background
    RGB(153, 180, 209),  // active caption
    RGB(191, 205, 219),  // inactive caption
    RGB(240, 240, 240),  // menu
    RGB(255, 255, 255),  // window
    RGB(100, 100, 100),  // window frame
    RGB(0, 0, 0),        // menu text
    RGB(0, 0, 0),        // window text
    RGB(0, 0, 0),        // caption text
    RGB(180, 180, 180),  // active border
    RGB(244, 247, 252),  // inactive border
    RGB(171, 171, 171),  // app workspace
    RGB(0, 120, 215),    // highlight
    RGB(255, 255, 255),  // highlight text
    RGB(240, 240, 240),  // button face
    RGB(160, 160, 160),  // button shadow
    RGB(109, 109, 109),  // grey text
    RGB(0, 0, 0),        // button text
    RGB(0, 0, 0),        // inactive caption text
    RGB(255, 255, 255),  // button highlight
    RGB(105, 105, 105),  // 3D dark shadow
    RGB(227, 227, 227),  // 3D light
    RGB(0, 0, 0),        // info text
    RGB(255, 255, 225),  // info background
    RGB(0, 0, 0),        // (unused)
    RGB(0, 102, 204),    // hot light
    RGB(185, 209, 234),  // gradient active caption
    RGB(215, 228, 242),  // gradient inactive caption
    RGB(0, 120, 215),    // menu highlight
    RGB(240, 240, 240),  // menu bar
};

// Only its address is used: it is the one HMONITOR that MonitorFromPoint hands out and the only
// one GetMonitorInfo accepts.
int g_monitor;

}  // namespace

// Fills the live colour table and makes one brush per colour, marked stock, for GetSysColorBrush
// to hand out. FreeSystemValues deletes these brushes and nulls the slots, so the two calls must
// come in pairs.
void InitSystemValues()
{
    auto& st = S();
    for (int i = 0; i < COLOR_COUNT; ++i) {
        st.colors[i] = kPalette[i];
        auto* b = new GdiObject(GdiKind::Brush);
        b->stock = true;
        b->color = kPalette[i];
        st.colorBrushes[i] = b;
    }
}

void FreeSystemValues()
{
    auto& st = S();
    for (auto*& b : st.colorBrushes) {
        delete b;
        b = nullptr;
    }
}

COLORREF GetSysColor(int index)
{
    if (index < 0 || index >= COLOR_COUNT) return 0;
    return S().colors[index];
}

HBRUSH GetSysColorBrush(int index)
{
    if (index < 0 || index >= COLOR_COUNT) return nullptr;
    return S().colorBrushes[index];
}

// Changes the colour and its brush in place, so brush handles already given out keep working and
// paint with the new colour. The top-level list is copied first because a WM_SYSCOLORCHANGE
// handler may create or destroy top levels during the loop.
void SetSysColor(int index, COLORREF color)
{
    if (index < 0 || index >= COLOR_COUNT) return;
    auto& st = S();
    st.colors[index] = color;
    st.colorBrushes[index]->color = color;
    auto tops = st.topLevels;
    for (HWND t : tops)
        SendNow(t, WM_SYSCOLORCHANGE, 0, 0);
}

// Screen width and height come from the back end's desktop rectangle. The other listed metrics are
// fixed numbers, and any index not listed answers 0.
int GetSystemMetrics(int index)
{
    switch (index) {
    case SM_CXSCREEN: {
        RECT d = S().backend->Desktop();
        return d.right - d.left;
    }
    case SM_CYSCREEN: {
        RECT d = S().backend->Desktop();
        return d.bottom - d.top;
    }
    case SM_CXVSCROLL:
    case SM_CYHSCROLL:
    case SM_CYVTHUMB:
    case SM_CXHTHUMB:
        return 17;
    case SM_CXDOUBLECLK:
    case SM_CYDOUBLECLK:
    case SM_CXDRAG:
    case SM_CYDRAG:
        return 4;
    case SM_CXEDGE:
    case SM_CYEDGE:
        return 2;
    case SM_CXBORDER:
    case SM_CYBORDER:
        return 1;
    default:
        return 0;
    }
}

// Answers false for a null out or for any other action. The caller must pass storage of the type
// the action writes: a LOGFONT or a RECT.
bool SystemParametersInfo(UINT action, UINT param, void* out, UINT)
{
    if (!out) return false;
    if (action == SPI_GETICONTITLELOGFONT) {
        LOGFONT lf;
        lf.lfHeight = -12;
        lf.lfWeight = FW_NORMAL;
        std::strcpy(lf.lfFaceName, "DejaVu Sans");
        *static_cast<LOGFONT*>(out) = lf;
        return true;
    }
    if (action == SPI_GETWORKAREA) {
        *static_cast<RECT*>(out) = S().backend->WorkArea();
        return true;
    }
    return false;
}

// There is one monitor. A point off the desktop still gets it unless flags is
// MONITOR_DEFAULTTONULL: (-5, 0) with MONITOR_DEFAULTTONEAREST gives the monitor, and with
// MONITOR_DEFAULTTONULL gives null.
HMONITOR MonitorFromPoint(POINT pt, DWORD flags)
{
    RECT d = S().backend->Desktop();
    if (PtInRect(&d, pt) || flags != MONITOR_DEFAULTTONULL) return &g_monitor;
    return nullptr;
}

bool GetMonitorInfo(HMONITOR monitor, MONITORINFO* out)
{
    if (monitor != &g_monitor || !out) return false;
    out->rcMonitor = S().backend->Desktop();
    out->rcWork = S().backend->WorkArea();
    out->dwFlags = 1;
    return true;
}

// ---- clipboard ----

bool OpenClipboard(HWND owner)
{
    // Only one open at a time: a second OpenClipboard before CloseClipboard fails and keeps the
    // first owner.
    auto& st = S();
    if (st.clipboardOpen) return false;
    st.clipboardOpen = true;
    st.clipboardOwner = owner;
    return true;
}

bool CloseClipboard()
{
    auto& st = S();
    if (!st.clipboardOpen) return false;
    st.clipboardOpen = false;
    return true;
}

bool EmptyClipboard()
{
    if (!S().clipboardOpen) return false;
    S().backend->ClipboardSet(std::nullopt);
    return true;
}

// Works whether or not the clipboard is open. Both text formats report the back end's single text
// slot.
bool IsClipboardFormatAvailable(UINT format)
{
    if (format != CF_TEXT && format != CF_UNICODETEXT) return false;
    return S().backend->ClipboardGet().has_value();
}

bool SetClipboardText(const std::string& text)
{
    if (!S().clipboardOpen) return false;
    S().backend->ClipboardSet(text);
    return true;
}

std::optional<std::string> GetClipboardText()
{
    // Answers nullopt both when the clipboard is closed and when it holds no text.
    if (!S().clipboardOpen) return std::nullopt;
    return S().backend->ClipboardGet();
}

// ---- rectangles ----

bool SetRect(RECT* r, int left, int top, int right, int bottom)
{
    if (!r) return false;
    *r = {left, top, right, bottom};
    return true;
}

bool SetRectEmpty(RECT* r)
{
    return SetRect(r, 0, 0, 0, 0);
}

bool IsRectEmpty(const RECT* r)
{
    // Null counts as empty, and so does any inverted rectangle; for example, {10,0,5,5} is empty.
    return !r || r->right <= r->left || r->bottom <= r->top;
}

bool PtInRect(const RECT* r, POINT pt)
{
    // Half open: for {0,0,10,10}, (9,9) is inside and (10,5) is not.
    return r && pt.x >= r->left && pt.x < r->right && pt.y >= r->top && pt.y < r->bottom;
}

bool IntersectRect(RECT* out, const RECT* a, const RECT* b)
{
    RECT r{std::max(a->left, b->left), std::max(a->top, b->top), std::min(a->right, b->right),
           std::min(a->bottom, b->bottom)};
    // Rectangles that only touch also fail. {0,0,10,10} and {10,0,20,10} give left 10 and right
    // 10, which is empty, so out becomes all zeros.
    if (IsRectEmpty(&r)) {
        *out = {};
        return false;
    }
    *out = r;
    return true;
}

bool UnionRect(RECT* out, const RECT* a, const RECT* b)
{
    // An empty side is ignored rather than stretching the union toward its corner; empty {0,0,0,0}
    // with {5,5,8,8} gives {5,5,8,8}.
    if (IsRectEmpty(a)) {
        *out = *b;
    } else if (IsRectEmpty(b)) {
        *out = *a;
    } else {
        *out = {std::min(a->left, b->left), std::min(a->top, b->top), std::max(a->right, b->right),
                std::max(a->bottom, b->bottom)};
    }
    return !IsRectEmpty(out);
}

bool OffsetRect(RECT* r, int dx, int dy)
{
    if (!r) return false;
    r->left += dx, r->right += dx, r->top += dy, r->bottom += dy;
    return true;
}

bool InflateRect(RECT* r, int dx, int dy)
{
    if (!r) return false;
    // Negative dx and dy shrink the rectangle; Relayout uses this to take borders off the client
    // area.
    r->left -= dx, r->right += dx, r->top -= dy, r->bottom += dy;
    return true;
}

bool EqualRect(const RECT* a, const RECT* b)
{
    return a && b && *a == *b;
}

}  // namespace win

// The non-client parts: border, client edge and the standard scroll bars.
#include <algorithm>

#include "gdi_internal.h"
#include "wm_internal.h"

namespace win {

namespace {

// Paints a window's border, sunken client edge and standard scroll bars onto its surface, and runs
// mouse interaction with those bars. ScrollBarRect places each bar from the style bits, and
// Measure turns a bar's min, max, page and pos into pixel extents that DrawBar and ScrollHitPart
// both read, so painting and hit-testing agree. A press runs through ScrollTrackStart,
// ScrollTrackMove and ScrollTrackEnd, which share the single ScrollTrack record in S().scroll. The
// SetScrollInfo family edits ScrollBarState and may show or hide a bar, which relays out the
// window. kMinThumb is both the smallest thumb and the shortest track that gets one.
constexpr int kMinThumb = 8;
// A held arrow or page part first repeats after kRepeatDelayMs, then every kRepeatMs (see Repeat).
constexpr UINT kRepeatDelayMs = 400;
constexpr UINT kRepeatMs = 50;

// Values returned by ScrollHitPart and stored in ScrollTrack.part; kThumb starts a drag, and
// PartCode maps the four other non-zero parts to SB_ line and page codes.
enum Part { kNone = 0, kArrowUp = 1, kPageUp = 2, kThumb = 3, kPageDown = 4, kArrowDown = 5 };

// True when the range holds more than one page. The largest reachable pos is max - (page - 1),
// computed in 64 bits so a max near INT_MAX cannot overflow; e.g. min 0, max 99, page 100 gives 0
// (not needed), and page 10 gives 90 (needed).
bool Needed(const ScrollBarState& b)
{
    const int64_t maxPos = static_cast<int64_t>(b.max) - std::max(b.page - 1, 0);
    return maxPos > b.min;
}

// Pixel extents along one bar, measured from the bar rectangle's top (vertical) or left
// (horizontal); thumbStart and thumbLen mean something only when thumb is true.
struct Geometry {
    int len = 0, arrow = 0, trackStart = 0, trackEnd = 0;
    bool thumb = false;
    int thumbStart = 0, thumbLen = 0;
};

Geometry Measure(const Window& w, int bar, const RECT& r)
{
    const ScrollBarState& b = w.bars[bar];
    Geometry g;
    g.len = bar == SB_VERT ? r.bottom - r.top : r.right - r.left;
    const int cross = bar == SB_VERT ? r.right - r.left : r.bottom - r.top;
    // Arrows are square at the bar's thickness but capped at half its length so they never
    // overlap; e.g. a 16-thick bar 20 long gets 10-pixel arrows and an empty track.
    g.arrow = std::min(cross, g.len / 2);
    g.trackStart = g.arrow;
    g.trackEnd = g.len - g.arrow;
    const int trackLen = g.trackEnd - g.trackStart;
    const bool enabled = (b.disabled & ESB_DISABLE_BOTH) != ESB_DISABLE_BOTH && Needed(b);
    // No thumb when the bar is fully disabled, cannot scroll, or its track is shorter than
    // kMinThumb.
    if (!enabled || trackLen < kMinThumb) return g;
    const int64_t range = static_cast<int64_t>(b.max) - b.min + 1;
    // Thumb length is the page's share of the range; e.g. track 100, range 100, page 25 gives 25
    // pixels. With page 0 it falls back to the bar thickness.
    int len = b.page ? static_cast<int>(trackLen * static_cast<int64_t>(b.page) / range) : cross;
    len = std::clamp(len, kMinThumb, trackLen);
    const int64_t span = static_cast<int64_t>(b.max) - std::max(b.page - 1, 0) - b.min;
    const ScrollTrack& t = S().scroll;
    // While this bar's thumb is being dragged, it is placed at the tracked position rather than
    // the committed pos, so it follows the mouse before the window scrolls.
    const int pos = (t.active && t.hwnd == w.hwnd && t.bar == bar && t.part == kThumb) ? b.track : b.pos;
    g.thumb = true;
    g.thumbLen = len;
    // Linear map: pos == min puts the thumb at trackStart, and pos == max - (page - 1) puts it
    // flush with trackEnd. E.g. track 100, thumb 25, min 0, max 99, page 25 gives span 75, so pos
    // 30 starts 30 pixels into the track.
    g.thumbStart =
        g.trackStart + (span > 0 ? static_cast<int>((pos - b.min) * static_cast<int64_t>(trackLen - len) / span) : 0);
    return g;
}

int Along(int bar, POINT p, const RECT& r)
{
    return bar == SB_VERT ? p.y - r.top : p.x - r.left;
}

RECT PartRect(int bar, const RECT& r, int from, int to)
{
    return bar == SB_VERT ? RECT{r.left, r.top + from, r.right, r.top + to}
                          : RECT{r.left + from, r.top, r.left + to, r.bottom};
}

void Frame(cairo_surface_t* s, RECT r, COLORREF c)
{
    FillSurfaceRect(s, {r.left, r.top, r.right, r.top + 1}, c);
    FillSurfaceRect(s, {r.left, r.bottom - 1, r.right, r.bottom}, c);
    FillSurfaceRect(s, {r.left, r.top, r.left + 1, r.bottom}, c);
    FillSurfaceRect(s, {r.right - 1, r.top, r.right, r.bottom}, c);
}

// A small solid triangle pointing along the bar (dir -1 up/left, +1 down/right).
void Arrow(cairo_surface_t* s, int bar, RECT r, int dir, COLORREF c)
{
    const int cx = (r.left + r.right) / 2, cy = (r.top + r.bottom) / 2;
    // Triangle height is a quarter of the button's smaller side, at least one pixel.
    const int size = std::max(1, std::min(r.right - r.left, r.bottom - r.top) / 4);
    for (int i = 0; i < size; ++i) {
        // Row i's half-width grows with i for up/left, so the tip is the first row, and shrinks
        // for down/right, so the tip is the last.
        const int half = dir < 0 ? i : size - 1 - i;
        if (bar == SB_VERT)
            FillSurfaceRect(s, {cx - half, cy - size / 2 + i, cx + half + 1, cy - size / 2 + i + 1}, c);
        else
            FillSurfaceRect(s, {cx - size / 2 + i, cy - half, cx - size / 2 + i + 1, cy + half + 1}, c);
    }
}

// Paints the trough, then both arrow buttons, then the thumb on top; does nothing for a bar that
// ScrollBarRect does not place.
void DrawBar(Window& w, int bar)
{
    RECT r;
    if (!ScrollBarRect(w, bar, &r)) return;
    cairo_surface_t* s = w.surface;
    const ScrollBarState& b = w.bars[bar];
    const Geometry g = Measure(w, bar, r);
    FillSurfaceRect(s, r, GetSysColor(COLOR_SCROLLBAR));
    const bool usable = Needed(b);
    for (int end = 0; end < 2; ++end) {
        RECT a = end == 0 ? PartRect(bar, r, 0, g.arrow) : PartRect(bar, r, g.len - g.arrow, g.len);
        FillSurfaceRect(s, a, GetSysColor(COLOR_BTNFACE));
        Frame(s, a, GetSysColor(COLOR_BTNSHADOW));
        // An arrow is grayed when the bar cannot scroll at all, or when its own end carries a
        // disable bit from EnableScrollBar or SIF_DISABLENOSCROLL.
        const bool off = !usable || (b.disabled & (end == 0 ? ESB_DISABLE_LTUP : ESB_DISABLE_RTDN));
        Arrow(s, bar, a, end == 0 ? -1 : 1, GetSysColor(off ? COLOR_GRAYTEXT : COLOR_BTNTEXT));
    }
    if (g.thumb) {
        RECT t = PartRect(bar, r, g.thumbStart, g.thumbStart + g.thumbLen);
        FillSurfaceRect(s, t, GetSysColor(COLOR_BTNFACE));
        Frame(s, t, GetSysColor(COLOR_BTNSHADOW));
    }
}

UINT ScrollMessage(int bar)
{
    return bar == SB_VERT ? WM_VSCROLL : WM_HSCROLL;
}

// Sent synchronously, so the handler may scroll, change the bars or end tracking before this
// returns; Repeat and ScrollTrackStart check S().scroll again afterwards.
void SendScroll(HWND h, int bar, int code, int pos = 0)
{
    SendNow(h, ScrollMessage(bar), MAKEWPARAM(code, pos), 0);
}

int PartCode(int part)
{
    switch (part) {
    case kArrowUp:
        return SB_LINEUP;
    case kArrowDown:
        return SB_LINEDOWN;
    case kPageUp:
        return SB_PAGEUP;
    case kPageDown:
        return SB_PAGEDOWN;
    default:
        // kThumb and kNone have no line or page code.
        return -1;
    }
}

// Repeats an arrow or page action while the button is held over the same part.
void Repeat()
{
    auto& st = S();
    ScrollTrack& t = st.scroll;
    Window* w = Find(t.hwnd);
    if (!t.active || !w) return;
    const POINT o = WindowOrigin(*w);
    // Hit-tests the last mouse point, converted from screen to window coordinates. Off the pressed
    // part nothing is sent but the timer keeps running, so sliding back resumes the repeat.
    const int now = ScrollHitPart(*w, t.bar, {t.last.x - o.x, t.last.y - o.y});
    if (now == t.part) SendScroll(t.hwnd, t.bar, PartCode(t.part));
    // The handler may have ended tracking; then no new timer is set.
    if (!st.scroll.active) return;
    // Swaps the first kRepeatDelayMs timer, or the previous repeat timer, for a new kRepeatMs one.
    KillInternalTimer(st.scroll.timer);
    st.scroll.timer = SetInternalTimer(st.scroll.hwnd, kRepeatMs, Repeat);
}

void Redraw(Window& w)
{
    InvalidateNonClient(w);
}

}  // namespace

void DrawNonClient(Window& w)
{
    cairo_surface_t* s = w.surface;
    if (!s) return;
    // The flush here and mark_dirty at the end bracket the painting, as cairo requires around
    // writes it does not make itself.
    cairo_surface_flush(s);
    // Window-relative coordinates, origin at the window's top-left.
    RECT r{0, 0, w.rect.right - w.rect.left, w.rect.bottom - w.rect.top};
    if (w.style & WS_BORDER) {
        Frame(s, r, GetSysColor(COLOR_WINDOWFRAME));
        // Each frame shrinks r by one pixel, so the next layer nests inside it.
        InflateRect(&r, -1, -1);
    }
    if (w.exStyle & WS_EX_CLIENTEDGE) {
        // Sunken: dark above and left, light below and right.
        auto ring = [&](RECT q, COLORREF tl, COLORREF br) {
            FillSurfaceRect(s, {q.left, q.top, q.right, q.top + 1}, tl);
            FillSurfaceRect(s, {q.left, q.top, q.left + 1, q.bottom}, tl);
            FillSurfaceRect(s, {q.left, q.bottom - 1, q.right, q.bottom}, br);
            // The right side starts at top + 1 so the top-right corner pixel keeps the top-left
            // colour.
            FillSurfaceRect(s, {q.right - 1, q.top + 1, q.right, q.bottom}, br);
        };
        // Outer ring shadow and highlight, inner ring dark shadow and light, giving a two-pixel
        // sunken edge.
        ring(r, GetSysColor(COLOR_BTNSHADOW), GetSysColor(COLOR_BTNHIGHLIGHT));
        InflateRect(&r, -1, -1);
        ring(r, GetSysColor(COLOR_3DDKSHADOW), GetSysColor(COLOR_3DLIGHT));
    }
    DrawBar(w, SB_VERT);
    DrawBar(w, SB_HORZ);
    RECT v, h;
    // With both bars shown, the square where they meet lies in neither bar's rectangle, so it is
    // filled here using the vertical bar's columns and the horizontal bar's rows.
    if (ScrollBarRect(w, SB_VERT, &v) && ScrollBarRect(w, SB_HORZ, &h))
        FillSurfaceRect(s, {v.left, h.top, v.right, h.bottom}, GetSysColor(COLOR_BTNFACE));
    cairo_surface_mark_dirty(s);
}

bool ScrollBarRect(const Window& w, int bar, RECT* out)
{
    // Bars sit inside the border and client edge (inset e), along the right and bottom. With both
    // shown, each bar stops short of the other's thickness, leaving the corner square. std::max
    // keeps a too-narrow window's bar from starting before the inset. Returns false when the style
    // lacks the bar or the rectangle is empty, though out has been written by then.
    const bool vs = w.style & WS_VSCROLL, hs = w.style & WS_HSCROLL;
    if (bar == SB_VERT ? !vs : !hs) return false;
    const int e = (w.exStyle & WS_EX_CLIENTEDGE ? GetSystemMetrics(SM_CXEDGE) : 0) + (w.style & WS_BORDER ? 1 : 0);
    const int W = w.rect.right - w.rect.left, H = w.rect.bottom - w.rect.top;
    const int cx = GetSystemMetrics(SM_CXVSCROLL), cy = GetSystemMetrics(SM_CYHSCROLL);
    if (bar == SB_VERT)
        *out = {std::max(e, W - e - cx), e, W - e, H - e - (hs ? cy : 0)};
    else
        *out = {e, std::max(e, H - e - cy), W - e - (vs ? cx : 0), H - e};
    return out->right > out->left && out->bottom > out->top;
}

int ScrollHitPart(const Window& w, int bar, POINT p)
{
    RECT r;
    // p is window-relative, as in ScrollBarRect.
    if (!ScrollBarRect(w, bar, &r) || !PtInRect(&r, p)) return kNone;
    const Geometry g = Measure(w, bar, r);
    const int a = Along(bar, p, r);
    // Arrows are tested before the thumb so they still hit on a bar with no thumb; the middle of
    // such a bar gives kNone.
    if (a < g.arrow) return kArrowUp;
    if (a >= g.len - g.arrow) return kArrowDown;
    if (!g.thumb) return kNone;
    if (a < g.thumbStart) return kPageUp;
    if (a < g.thumbStart + g.thumbLen) return kThumb;
    return kPageDown;
}

void ScrollTrackStart(Window& w, int bar, POINT p)
{
    auto& st = S();
    const ScrollBarState& b = w.bars[bar];
    const int part = ScrollHitPart(w, bar, p);
    // Ignores presses on nothing, on a bar that cannot scroll, on a disabled arrow, or on a fully
    // disabled bar.
    if (part == kNone || !Needed(b)) return;
    if ((part == kArrowUp && (b.disabled & ESB_DISABLE_LTUP)) ||
        (part == kArrowDown && (b.disabled & ESB_DISABLE_RTDN)) || (b.disabled & ESB_DISABLE_BOTH) == ESB_DISABLE_BOTH)
        return;
    const POINT o = WindowOrigin(w);
    // Resets the whole record so no timer id or grab offset from an earlier track carries over.
    st.scroll = {};
    st.scroll.active = true;
    st.scroll.hwnd = w.hwnd;
    st.scroll.bar = bar;
    st.scroll.part = part;
    // Stored in screen coordinates, which ScrollTrackMove also records and Repeat converts back.
    st.scroll.last = {p.x + o.x, p.y + o.y};
    const HWND h = w.hwnd;
    if (part == kThumb) {
        RECT r;
        ScrollBarRect(w, bar, &r);
        // A drag starts from the current pos. grabOffset keeps the grabbed point under the mouse;
        // e.g. pressing 5 pixels into the thumb keeps the thumb's start 5 pixels before the
        // pointer.
        w.bars[bar].track = b.pos;
        st.scroll.grabOffset = Along(bar, p, r) - Measure(w, bar, r).thumbStart;
        return;
    }
    // Arrow and page presses act once at once; the repeat timer is armed only if the synchronous
    // handler left this track in place.
    SendScroll(h, bar, PartCode(part));
    if (st.scroll.active && st.scroll.hwnd == h) st.scroll.timer = SetInternalTimer(h, kRepeatDelayMs, Repeat);
}

void ScrollTrackMove(POINT screen)
{
    auto& st = S();
    ScrollTrack& t = st.scroll;
    // last is recorded for every part so Repeat can tell whether the pointer is still over the
    // pressed part; only thumb drags go further.
    t.last = screen;
    Window* w = Find(t.hwnd);
    if (!w || t.part != kThumb) return;
    RECT r;
    if (!ScrollBarRect(*w, t.bar, &r)) return;
    ScrollBarState& b = w->bars[t.bar];
    const Geometry g = Measure(*w, t.bar, r);
    if (!g.thumb) return;
    const POINT o = WindowOrigin(*w);
    const int a = Along(t.bar, {screen.x - o.x, screen.y - o.y}, r);
    const int room = g.trackEnd - g.trackStart - g.thumbLen;
    // Clamping the thumb to the track pins the result at min or the last reachable pos when
    // dragging past either end.
    const int start = std::clamp(a - t.grabOffset, g.trackStart, g.trackStart + room);
    const int64_t span = static_cast<int64_t>(b.max) - std::max(b.page - 1, 0) - b.min;
    // Inverse of Measure's mapping, rounded to nearest by adding room/2. E.g. room 50, span 100,
    // thumb 13 pixels in gives (1300 + 25) / 50 = 26.
    b.track = room > 0 ? b.min + static_cast<int>(((start - g.trackStart) * span + room / 2) / room) : b.min;
    const int pos = b.track;
    Redraw(*w);
    // pos itself stays as it was; only track moves until the window sets a new position.
    SendScroll(t.hwnd, t.bar, SB_THUMBTRACK, pos);
}

void ScrollTrackEnd(POINT screen)
{
    auto& st = S();
    // Works on a copy and clears S().scroll and its timer before sending anything, so handlers see
    // no active track.
    ScrollTrack t = st.scroll;
    KillInternalTimer(t.timer);
    st.scroll = {};
    Window* w = Find(t.hwnd);
    if (!w) return;
    // A thumb drag reports its final tracked position before the SB_ENDSCROLL that ends every
    // press.
    if (t.part == kThumb) SendScroll(t.hwnd, t.bar, SB_THUMBPOSITION, w->bars[t.bar].track);
    SendScroll(t.hwnd, t.bar, SB_ENDSCROLL);
    // Looked up again because the handlers may have destroyed the window.
    if ((w = Find(t.hwnd))) Redraw(*w);
}

// ---- the scroll-bar calls ----

int SetScrollInfo(HWND hwnd, int bar, const SCROLLINFO* si, bool redraw)
{
    Window* w = Find(hwnd);
    // Applies only the fields fMask selects, then normalizes: max never below min, page within [0,
    // max - min + 1], pos within [min, max - (page - 1)]. Returns the resulting pos.
    if (!w || !si || (bar != SB_HORZ && bar != SB_VERT)) return 0;
    ScrollBarState& b = w->bars[bar];
    if (si->fMask & SIF_RANGE) b.min = si->nMin, b.max = std::max(si->nMax, si->nMin);
    // nPage is unsigned; values above INT_MAX are capped before the int cast.
    if (si->fMask & SIF_PAGE) b.page = static_cast<int>(std::min<UINT>(si->nPage, 0x7FFFFFFF));
    if (si->fMask & SIF_POS) b.pos = si->nPos;
    const int64_t range = static_cast<int64_t>(b.max) - b.min + 1;
    b.page = static_cast<int>(std::clamp<int64_t>(b.page, 0, range));
    // E.g. min 0, max 99, page 10 and nPos 95 clamp to 90.
    b.pos = std::clamp(b.pos, b.min, std::max(b.min, b.max - std::max(b.page - 1, 0)));
    const int pos = b.pos;
    // Only range or page changes can alter whether scrolling is needed, so visibility is
    // reconsidered only then.
    if (si->fMask & (SIF_RANGE | SIF_PAGE)) {
        const DWORD bit = bar == SB_VERT ? WS_VSCROLL : WS_HSCROLL;
        const DWORD oldStyle = w->style;
        if (Needed(b)) {
            w->style |= bit;
            // A bar disabled by SIF_DISABLENOSCROLL re-enables once it is needed again; one
            // disabled through EnableScrollBar keeps its bits.
            if (b.autoDisabled) b.disabled = ESB_ENABLE_BOTH, b.autoDisabled = false;
        } else if (si->fMask & SIF_DISABLENOSCROLL) {
            w->style |= bit;
            b.disabled = ESB_DISABLE_BOTH;
            b.autoDisabled = true;
        } else {
            // Without SIF_DISABLENOSCROLL, a bar that is no longer needed is hidden.
            w->style &= ~bit;
        }
        if (w->style != oldStyle) {
            Relayout(*w, true);  // sends WM_SIZE
            // The WM_SIZE handler may destroy the window, so the pointer is looked up again.
            if (!(w = Find(hwnd))) return pos;
        }
    }
    if (redraw) Redraw(*w);
    return pos;
}

bool GetScrollInfo(HWND hwnd, int bar, SCROLLINFO* si)
{
    Window* w = Find(hwnd);
    if (!w || !si || (bar != SB_HORZ && bar != SB_VERT)) return false;
    const ScrollBarState& b = w->bars[bar];
    if (si->fMask & SIF_RANGE) si->nMin = b.min, si->nMax = b.max;
    if (si->fMask & SIF_PAGE) si->nPage = static_cast<UINT>(b.page);
    if (si->fMask & SIF_POS) si->nPos = b.pos;
    if (si->fMask & SIF_TRACKPOS) {
        const ScrollTrack& t = S().scroll;
        // The drag position only while this bar's thumb is being dragged, otherwise pos, matching
        // where Measure draws the thumb.
        si->nTrackPos = (t.active && t.hwnd == hwnd && t.bar == bar && t.part == kThumb) ? b.track : b.pos;
    }
    return true;
}

int SetScrollPos(HWND hwnd, int bar, int pos, bool redraw)
{
    // Returns the old position; SetScrollInfo clamps the new one. Only SIF_POS is set, so bar
    // visibility never changes here.
    const int old = GetScrollPos(hwnd, bar);
    SCROLLINFO si;
    si.fMask = SIF_POS;
    si.nPos = pos;
    SetScrollInfo(hwnd, bar, &si, redraw);
    return old;
}

int GetScrollPos(HWND hwnd, int bar)
{
    SCROLLINFO si;
    si.fMask = SIF_POS;
    // 0 for an unknown window or bar.
    return GetScrollInfo(hwnd, bar, &si) ? si.nPos : 0;
}

bool ShowScrollBar(HWND hwnd, int bar, bool show)
{
    Window* w = Find(hwnd);
    if (!w) return false;
    DWORD bits = bar == SB_BOTH   ? (WS_VSCROLL | WS_HSCROLL)
                 : bar == SB_VERT ? WS_VSCROLL
                 : bar == SB_HORZ ? WS_HSCROLL
                                  : 0;
    // Any bar value other than SB_BOTH, SB_VERT or SB_HORZ is rejected.
    if (!bits) return false;
    const DWORD old = w->style;
    if (show)
        w->style |= bits;
    else
        w->style &= ~bits;
    // Only an actual style change relays out; that sends WM_SIZE, so the window is looked up again
    // before redrawing.
    if (w->style != old) {
        Relayout(*w, true);
        if ((w = Find(hwnd))) Redraw(*w);
    }
    return true;
}

bool EnableScrollBar(HWND hwnd, int bar, UINT arrows)
{
    Window* w = Find(hwnd);
    if (!w) return false;
    bool changed = false;
    // SB_BOTH updates both bars, and any other value than the two bars changes nothing. Only
    // ESB_DISABLE bits are kept, and clearing autoDisabled keeps this state through later
    // SetScrollInfo calls.
    for (int b : {SB_HORZ, SB_VERT}) {
        if (bar != SB_BOTH && bar != b) continue;
        changed |= w->bars[b].disabled != (arrows & ESB_DISABLE_BOTH);
        w->bars[b].disabled = arrows & ESB_DISABLE_BOTH;
        w->bars[b].autoDisabled = false;
    }
    // Repaints whether or not anything changed; the result tells whether any bar's disable bits
    // changed.
    Redraw(*w);
    return changed;
}

}  // namespace win

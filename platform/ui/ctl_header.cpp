// "SysHeader32": column headers with divider tracking, drag reorder,
// an image list and owner-drawn items.
#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "ctl_internal.h"

namespace win::ctl {

namespace {

// A point counts as on a divider when x lies in [edge - kGrip, edge + kGrip). With 4, that zone
// runs from edge-4 up to edge+3.
constexpr int kGrip = 4;    // pixels either side of a divider
constexpr int kMargin = 6;  // text inset
// Width in pixels of the insertion bar drawn while dragging. Paint centres it on the divider, so
// with 2 it spans x-1 to x+1.
constexpr int kDropMark = 2;

// One column, stored by index. The defaults give a 50-pixel, left-aligned text item with no image,
// and image -1 means none.
struct Item {
    int width = 50;
    std::string text;
    int fmt = HDF_LEFT | HDF_STRING;
    LPARAM lParam = 0;
    int image = -1;
};

// None is idle; Tracking resizes a column from its divider; Pressing follows a press on an item
// body; Dragging moves a column to a new display position.
enum class Mode { None, Pressing, Tracking, Dragging };

// Per-window state. items is in index order and order is a permutation of those indices in display
// order, so every lookup of a column's position or left edge walks order. mode, item and the
// fields after them describe the single mouse interaction under way, and item is -1 when there is
// none.
struct Header {
    std::vector<Item> items;
    std::vector<int> order;  // display position -> item index
    HFONT font = nullptr;
    HIMAGELIST images = nullptr;
    Mode mode = Mode::None;
    int item = -1;  // pressed, tracked or dragged item
    // Whether the pointer is inside the pressed item, which decides its sunken look.
    bool pressedIn = false;
    // Set once the parent vetoes HDN_BEGINDRAG, so the same press does not ask again on every
    // move.
    bool dragRefused = false;
    int startX = 0;
    int grab = 0;  // pointer offset from the divider while tracking
    // origWidth is the width restored when a track is cancelled; trackWidth is the latest width
    // reached by the pointer.
    int origWidth = 0;
    int trackWidth = 0;
    int dropPos = -1;  // display position the dragged item would take
};

int Count(const Header& s)
{
    return static_cast<int>(s.items.size());
}

// Display position of an item index, or -1 when the index is not in order.
int PosOf(const Header& s, int index)
{
    auto it = std::find(s.order.begin(), s.order.end(), index);
    return it == s.order.end() ? -1 : static_cast<int>(it - s.order.begin());
}

// Sums the widths of the items shown before index. If index is absent, the sum of all widths comes
// back.
int LeftOf(const Header& s, int index)
{
    int x = 0;
    for (int i : s.order) {
        if (i == index) return x;
        x += s.items[static_cast<size_t>(i)].width;
    }
    return x;
}

// Spans the full client height; the horizontal extent follows display order, not index.
RECT ItemRect(HWND h, const Header& s, int index)
{
    RECT c;
    GetClientRect(h, &c);
    const int l = LeftOf(s, index);
    return {l, 0, l + s.items[static_cast<size_t>(index)].width, c.bottom};
}

// Outside the client area only the direction flags are set. Otherwise each displayed item's right
// edge is a divider, and the nearest one within the grip zone wins, the earlier position on a tie.
// Example with widths 100, 0, 80: the edges are 100, 100 and 180. x=101 picks position 0, then
// walks to position 1 because its edge is equal, giving HHT_ONDIVOPEN for the zero-width item.
// x=98 stays on position 0 as HHT_ONDIVIDER.
HDHITTESTINFO HitTest(HWND h, const Header& s, POINT pt)
{
    HDHITTESTINFO r;
    r.pt = pt;
    RECT c;
    GetClientRect(h, &c);
    if (pt.y < 0) r.flags |= HHT_ABOVE;
    if (pt.y >= c.bottom) r.flags |= HHT_BELOW;
    if (pt.x < 0) r.flags |= HHT_TOLEFT;
    if (pt.x >= c.right) r.flags |= HHT_TORIGHT;
    if (r.flags) return r;
    const int n = Count(s);
    // The divider nearest to the point, if close enough.
    int best = -1, bestDist = kGrip + 1, x = 0;
    std::vector<int> edges(static_cast<size_t>(n));
    for (int p = 0; p < n; ++p) {
        x += s.items[static_cast<size_t>(s.order[static_cast<size_t>(p)])].width;
        edges[static_cast<size_t>(p)] = x;
        const int d = std::abs(pt.x - x);
        if (pt.x >= x - kGrip && pt.x < x + kGrip && d < bestDist) best = p, bestDist = d;
    }
    if (best >= 0) {
        int p = best;
        // Right of the line, a run of zero-width items opens the last of them.
        if (pt.x >= edges[static_cast<size_t>(p)])
            while (p + 1 < n && edges[static_cast<size_t>(p + 1)] == edges[static_cast<size_t>(p)])
                ++p;
        r.flags = p != best ? HHT_ONDIVOPEN : HHT_ONDIVIDER;
        r.iItem = s.order[static_cast<size_t>(p)];
        return r;
    }
    // With no divider near, the point falls in the body of the item whose span holds it, or past
    // the last item as HHT_NOWHERE.
    x = 0;
    for (int p = 0; p < n; ++p) {
        const int i = s.order[static_cast<size_t>(p)];
        const int w = s.items[static_cast<size_t>(i)].width;
        if (pt.x >= x && pt.x < x + w) {
            r.flags = HHT_ONHEADER;
            r.iItem = i;
            return r;
        }
        x += w;
    }
    r.flags = HHT_NOWHERE;
    return r;
}

// Wraps a header notification to the parent. Callers treat a nonzero result from the -ING and
// BEGIN codes as a veto.
LRESULT NotifyItem(HWND h, UINT code, int item, HDITEM* pitem, int button = 0)
{
    NMHEADER nm;
    nm.iItem = item;
    nm.iButton = button;
    nm.pitem = pitem;
    return Notify(h, nm.hdr, code);
}

// Applies a new width with HDN_ITEMCHANGING / HDN_ITEMCHANGED.
void ChangeWidth(HWND h, int index, int width)
{
    HDITEM hi;
    hi.mask = HDI_WIDTH;
    hi.cxy = std::max(0, width);
    // The handler may rewrite hi.cxy, so the width applied is read back from hi and clamped again
    // at zero. The state is fetched again because the handler may have deleted the item.
    if (NotifyItem(h, HDN_ITEMCHANGINGW, index, &hi)) return;
    Header* s = Get<Header>(h);
    if (!s || index >= Count(*s)) return;
    s->items[static_cast<size_t>(index)].width = std::max(0, hi.cxy);
    InvalidateRect(h, nullptr, true);
    NotifyItem(h, HDN_ITEMCHANGEDW, index, &hi);
}

void CopyText(const std::string& text, char* buf, int cap)
{
    // With cap 1 the buffer gets just the terminator. Otherwise at most cap-1 bytes are copied,
    // the count passes through FloorChar first, and the result is always terminated.
    if (!buf || cap <= 0) return;
    size_t n = std::min<size_t>(text.size(), static_cast<size_t>(cap - 1));
    n = FloorChar(text, n);
    std::memcpy(buf, text.data(), n);
    buf[n] = '\0';
}

// Accepts only a full permutation: n must equal the item count and each value in 0..n-1 must
// appear exactly once, so a duplicate or out-of-range entry fails.
bool ValidOrder(const int* arr, int n, int count)
{
    if (!arr || n != count) return false;
    std::vector<bool> seen(static_cast<size_t>(n), false);
    for (int i = 0; i < n; ++i) {
        if (arr[i] < 0 || arr[i] >= n || seen[static_cast<size_t>(arr[i])]) return false;
        seen[static_cast<size_t>(arr[i])] = true;
    }
    return true;
}

// Returns the display position a drop at x inserts before: the first item whose midpoint lies
// right of x. With widths 100 and 80, x=40 gives 0, x=60 gives 1 (the midpoint is 140), and x=150
// gives 2, the end.
int DropPosAt(const Header& s, int x)
{
    int left = 0;
    const int n = Count(s);
    for (int p = 0; p < n; ++p) {
        const int w = s.items[static_cast<size_t>(s.order[static_cast<size_t>(p)])].width;
        if (x < left + w / 2) return p;
        left += w;
    }
    return n;
}

// The order position the dragged item ends at when dropped before display position `drop`.
int NewOrder(const Header& s, int drop)
{
    // Removing the dragged item shifts every later position down by one, so a drop past it lands
    // one lower. An item at 0 dropped before 2 ends at 1; dropped before 1, it stays at 0.
    const int cur = PosOf(s, s.item);
    return drop > cur ? drop - 1 : drop;
}

void Paint(HWND h, Header& s, HDC dc, RECT c)
{
    FillColor(dc, c, GetSysColor(COLOR_BTNFACE));
    SelectObject(dc, FontOr(s.font));
    SetBkMode(dc, TRANSPARENT);
    const bool buttons = GetWindowLongPtr(h, GWL_STYLE) & HDS_BUTTONS;
    // Iterates a copy and fetches the state again each round, because WM_DRAWITEM goes to the
    // parent, which may change or delete items mid-paint. The loop stops once the index no longer
    // exists.
    const auto order = s.order;
    for (int index : order) {
        Header* cur = Get<Header>(h);
        if (!cur || index >= Count(*cur)) break;
        const Item item = cur->items[static_cast<size_t>(index)];
        const RECT r = ItemRect(h, *cur, index);
        // Zero-width columns draw nothing.
        if (r.right <= r.left) continue;
        // The sunken look needs HDS_BUTTONS and the pointer still inside the pressed item.
        const bool pressed = buttons && cur->mode == Mode::Pressing && cur->item == index && cur->pressedIn;
        if (item.fmt & HDF_OWNERDRAW) {
            DRAWITEMSTRUCT di;
            di.CtlType = ODT_HEADER;
            di.CtlID = static_cast<UINT>(GetDlgCtrlID(h));
            di.itemID = static_cast<UINT>(index);
            di.itemAction = ODA_DRAWENTIRE;
            di.itemState = pressed ? ODS_SELECTED : 0;
            di.hwndItem = h;
            di.hDC = dc;
            di.rcItem = r;
            di.itemData = static_cast<UINT_PTR>(item.lParam);
            // The parent draws into this DC; saving and restoring it keeps the parent's selections
            // and modes from reaching later items.
            const int saved = SaveDC(dc);
            if (HWND to = NotifyTarget(h)) SendMessage(to, WM_DRAWITEM, di.CtlID, reinterpret_cast<LPARAM>(&di));
            RestoreDC(dc, saved);
            continue;
        }
        DrawEdge3d(dc, r, pressed ? EDGE_SUNKEN : EDGE_RAISED);
        RECT inner{r.left + kMargin, r.top + 1, r.right - kMargin, r.bottom - 1};
        const int shift = pressed ? 1 : 0;
        OffsetRect(&inner, shift, shift);
        const int saved = SaveDC(dc);
        // Clips inside the 3D border so that long text or images stay off the edge.
        IntersectClipRect(dc, r.left + 1, r.top + 1, r.right - 1, r.bottom - 1);
        if ((item.fmt & HDF_IMAGE) && cur->images && item.image >= 0 &&
            item.image < ImageList_GetImageCount(cur->images)) {
            int cx = 0, cy = 0;
            ImageList_GetIconSize(cur->images, &cx, &cy);
            // The image is centred vertically, and the text rectangle then shrinks by the image
            // width plus half a margin on the side the image takes.
            const int y = inner.top + (inner.bottom - inner.top - cy) / 2;
            if (item.fmt & HDF_BITMAP_ON_RIGHT) {
                ImageList_Draw(cur->images, item.image, dc, inner.right - cx, y, ILD_TRANSPARENT);
                inner.right -= cx + kMargin / 2;
            } else {
                ImageList_Draw(cur->images, item.image, dc, inner.left, y, ILD_TRANSPARENT);
                inner.left += cx + kMargin / 2;
            }
        }
        // Text is skipped only for items that have HDF_IMAGE without HDF_STRING.
        if ((item.fmt & HDF_STRING) || !(item.fmt & HDF_IMAGE)) {
            SetTextColor(dc, GetSysColor(IsWindowEnabled(h) ? COLOR_BTNTEXT : COLOR_GRAYTEXT));
            const int just = item.fmt & HDF_JUSTIFYMASK;
            const UINT align = just == HDF_CENTER ? DT_CENTER : just == HDF_RIGHT ? DT_RIGHT : DT_LEFT;
            DrawText(dc, item.text, &inner, align | DT_SINGLELINE | DT_VCENTER | DT_NOPREFIX);
        }
        RestoreDC(dc, saved);
    }
    // The insertion bar sits at the left edge of display position dropPos, found as the sum of
    // widths before it. A dropPos equal to the count puts it after the last item.
    if (Header* cur = Get<Header>(h); cur && cur->mode == Mode::Dragging && cur->dropPos >= 0) {
        int x = 0;
        for (int p = 0; p < cur->dropPos && p < Count(*cur); ++p)
            x += cur->items[static_cast<size_t>(cur->order[static_cast<size_t>(p)])].width;
        FillColor(dc, {x - kDropMark / 2, 0, x + kDropMark - kDropMark / 2, c.bottom}, GetSysColor(COLOR_WINDOWTEXT));
    }
}

// Finishes a width track: with apply the latest tracked width is kept, otherwise the original
// comes back. Mode is cleared and capture released before HDN_ENDTRACK, so re-entrant messages see
// no track. The handler may edit hi.cxy, and the width is set only if it differs, which does
// nothing after a full-drag track has already applied it.
void EndTrack(HWND h, bool apply)
{
    Header* s = Get<Header>(h);
    if (!s || s->mode != Mode::Tracking) return;
    const int index = s->item;
    HDITEM hi;
    hi.mask = HDI_WIDTH;
    hi.cxy = apply ? s->trackWidth : s->origWidth;
    s->mode = Mode::None;
    s->item = -1;
    if (GetCapture() == h) ReleaseCapture();
    NotifyItem(h, HDN_ENDTRACKW, index, &hi);
    if ((s = Get<Header>(h)) && index < Count(*s) && hi.cxy != s->items[static_cast<size_t>(index)].width)
        ChangeWidth(h, index, hi.cxy);
}

void OnDown(HWND h, POINT pt)
{
    Header* s = Get<Header>(h);
    if (!s || s->mode != Mode::None) {
        // A new press while one is running ends the old one first.
        if (s && s->mode == Mode::Tracking) EndTrack(h, true);
        // Any other interaction is simply dropped before the new press is tested.
        if ((s = Get<Header>(h))) s->mode = Mode::None;
        if (!s) return;
    }
    const HDHITTESTINFO hit = HitTest(h, *s, pt);
    if (hit.flags & (HHT_ONDIVIDER | HHT_ONDIVOPEN)) {
        const int index = hit.iItem;
        HDITEM hi;
        hi.mask = HDI_WIDTH;
        hi.cxy = s->items[static_cast<size_t>(index)].width;
        if (NotifyItem(h, HDN_BEGINTRACKW, index, &hi)) return;  // refused
        if (!(s = Get<Header>(h)) || index >= Count(*s)) return;
        s->mode = Mode::Tracking;
        s->item = index;
        s->origWidth = s->trackWidth = s->items[static_cast<size_t>(index)].width;
        // grab keeps the offset between the pointer and the divider so the divider does not jump.
        // Example: left 100, width 80, a press at 182 gives grab 2; moving to 200 later yields
        // width 200-2-100 = 98.
        s->grab = pt.x - (LeftOf(*s, index) + s->origWidth);
        // Capture keeps move and release messages coming when the pointer leaves the control.
        SetCapture(h);
        return;
    }
    if (hit.flags & HHT_ONHEADER) {
        // A press on an item body starts as a button press. OnMove may turn it into a drag, and
        // OnUp may report it as a click.
        s->mode = Mode::Pressing;
        s->item = hit.iItem;
        s->pressedIn = true;
        s->dragRefused = false;
        s->startX = pt.x;
        SetCapture(h);
        InvalidateRect(h, nullptr, false);
    }
}

void OnMove(HWND h, POINT pt)
{
    Header* s = Get<Header>(h);
    if (!s) return;
    const DWORD style = static_cast<DWORD>(GetWindowLongPtr(h, GWL_STYLE));
    switch (s->mode) {
    case Mode::Tracking: {
        const int index = s->item;
        // Width never goes below zero, even when the pointer crosses left of the item.
        const int width = std::max(0, pt.x - s->grab - LeftOf(*s, index));
        if (width == s->trackWidth) return;
        HDITEM hi;
        hi.mask = HDI_WIDTH;
        hi.cxy = width;
        // A nonzero answer to HDN_TRACK ends the track at once, keeping the width just reached.
        if (NotifyItem(h, HDN_TRACKW, index, &hi)) {
            if ((s = Get<Header>(h))) s->trackWidth = width;
            EndTrack(h, true);
            return;
        }
        if (!(s = Get<Header>(h)) || s->mode != Mode::Tracking) return;
        s->trackWidth = width;
        // Without HDS_FULLDRAG only trackWidth moves; the item's width changes once, in EndTrack.
        if (style & HDS_FULLDRAG) ChangeWidth(h, index, width);
        return;
    }
    case Mode::Pressing: {
        const RECT r = ItemRect(h, *s, s->item);
        const bool in = PtInRect(&r, pt);
        if (in != s->pressedIn) {
            s->pressedIn = in;
            InvalidateRect(h, nullptr, false);
        }
        // A drag starts only with HDS_DRAGDROP, and only once the horizontal travel since the
        // press exceeds the system drag threshold.
        if ((style & HDS_DRAGDROP) && !s->dragRefused && std::abs(pt.x - s->startX) > GetSystemMetrics(SM_CXDRAG)) {
            const int index = s->item;
            if (NotifyItem(h, HDN_BEGINDRAG, index, nullptr)) {
                if ((s = Get<Header>(h))) s->dragRefused = true;
                return;
            }
            if (!(s = Get<Header>(h)) || s->mode != Mode::Pressing) return;
            // Pressing ends here, so the item no longer draws sunken, and dropPos drives the
            // insertion bar.
            s->mode = Mode::Dragging;
            s->dropPos = DropPosAt(*s, pt.x);
            InvalidateRect(h, nullptr, false);
        }
        return;
    }
    case Mode::Dragging: {
        const int p = DropPosAt(*s, pt.x);
        if (p != s->dropPos) {
            s->dropPos = p;
            InvalidateRect(h, nullptr, false);
        }
        return;
    }
    default:
        return;
    }
}

void OnUp(HWND h, POINT pt)
{
    Header* s = Get<Header>(h);
    if (!s) return;
    switch (s->mode) {
    case Mode::Tracking:
        EndTrack(h, true);
        return;
    case Mode::Pressing: {
        const int index = s->item;
        const RECT r = ItemRect(h, *s, index);
        // State is reset before HDN_ITEMCLICK so that a handler sees the control idle.
        s->mode = Mode::None;
        s->item = -1;
        if (GetCapture() == h) ReleaseCapture();
        InvalidateRect(h, nullptr, false);
        // A click needs the release inside the same item and the HDS_BUTTONS style.
        if (PtInRect(&r, pt) && (GetWindowLongPtr(h, GWL_STYLE) & HDS_BUTTONS))
            NotifyItem(h, HDN_ITEMCLICKW, index, nullptr);
        return;
    }
    case Mode::Dragging: {
        const int index = s->item;
        const int newOrder = NewOrder(*s, DropPosAt(*s, pt.x));
        s->mode = Mode::None;
        s->item = -1;
        s->dropPos = -1;
        if (GetCapture() == h) ReleaseCapture();
        InvalidateRect(h, nullptr, false);
        HDITEM hi;
        hi.mask = HDI_ORDER;
        // The parent sees the proposed order position and may change hi.iOrder; the value read
        // back is clamped to a valid position.
        hi.iOrder = newOrder;
        if (NotifyItem(h, HDN_ENDDRAG, index, &hi)) return;  // the drop is refused
        if (!(s = Get<Header>(h)) || index >= Count(*s)) return;
        const int cur = PosOf(*s, index);
        const int to = std::clamp(hi.iOrder, 0, Count(*s) - 1);
        if (cur < 0 || cur == to) return;
        // Erasing and then inserting at the target moves the index within order; items itself is
        // untouched.
        s->order.erase(s->order.begin() + cur);
        s->order.insert(s->order.begin() + to, index);
        InvalidateRect(h, nullptr, true);
        return;
    }
    default:
        return;
    }
}

// index is clamped to 0..count, so an out-of-range value prepends or appends. Items stored after
// the insertion point move up one index, so order entries at or above index are bumped first.
// Example: with order [1,0], inserting at 0 gives [2,1], and the new index 0 then goes to position
// 0 unless a valid HDI_ORDER says otherwise, giving [0,2,1].
LRESULT InsertItem(HWND h, Header& s, int index, const HDITEM* hi)
{
    if (!hi) return -1;
    const int n = Count(s);
    index = std::clamp(index, 0, n);
    Item it;
    if (hi->mask & HDI_WIDTH) it.width = std::max(0, hi->cxy);
    // Callback text or a null pointer leaves the text empty.
    if ((hi->mask & HDI_TEXT) && hi->pszText && hi->pszText != LPSTR_TEXTCALLBACK) it.text = hi->pszText;
    if (hi->mask & HDI_FORMAT) it.fmt = hi->fmt;
    if (hi->mask & HDI_LPARAM) it.lParam = hi->lParam;
    if (hi->mask & HDI_IMAGE) it.image = hi->iImage;
    for (int& o : s.order)
        if (o >= index) ++o;
    s.items.insert(s.items.begin() + index, it);
    // HDI_ORDER is honoured for 0..n, where n is the count before insertion; any other value puts
    // the item at the position equal to its index.
    int pos = (hi->mask & HDI_ORDER) && hi->iOrder >= 0 && hi->iOrder <= n ? hi->iOrder : index;
    s.order.insert(s.order.begin() + pos, index);
    InvalidateRect(h, nullptr, true);
    return index;
}

bool DeleteItem(HWND h, Header& s, int index)
{
    if (index < 0 || index >= Count(s)) return false;
    s.items.erase(s.items.begin() + index);
    // Drops the entry and shifts higher indices down, so order stays a permutation of the
    // remaining items.
    std::erase(s.order, index);
    for (int& o : s.order)
        if (o > index) --o;
    // Any interaction is abandoned, because s.item may now name a different column or none.
    if (s.mode != Mode::None) {
        if (GetCapture() == h) ReleaseCapture();
        s.mode = Mode::None;
        s.item = -1;
    }
    InvalidateRect(h, nullptr, true);
    return true;
}

LRESULT SetItem(HWND h, int index, const HDITEM* hi)
{
    Header* s = Get<Header>(h);
    if (!s || !hi || index < 0 || index >= Count(*s)) return 0;
    // The notifications receive this copy, while the fields are applied from the caller's
    // structure.
    HDITEM copy = *hi;
    if (NotifyItem(h, HDN_ITEMCHANGINGW, index, &copy)) return 0;
    if (!(s = Get<Header>(h)) || index >= Count(*s)) return 0;
    Item& it = s->items[static_cast<size_t>(index)];
    if (hi->mask & HDI_WIDTH) it.width = std::max(0, hi->cxy);
    // HDI_TEXT with callback or null text clears the text.
    if (hi->mask & HDI_TEXT) it.text = hi->pszText && hi->pszText != LPSTR_TEXTCALLBACK ? hi->pszText : "";
    if (hi->mask & HDI_FORMAT) it.fmt = hi->fmt;
    if (hi->mask & HDI_LPARAM) it.lParam = hi->lParam;
    if (hi->mask & HDI_IMAGE) it.image = hi->iImage;
    // HDI_ORDER moves the item to that display position; an out-of-range value is ignored while
    // the other fields still apply.
    if ((hi->mask & HDI_ORDER) && hi->iOrder >= 0 && hi->iOrder < Count(*s)) {
        std::erase(s->order, index);
        s->order.insert(s->order.begin() + hi->iOrder, index);
    }
    InvalidateRect(h, nullptr, true);
    NotifyItem(h, HDN_ITEMCHANGEDW, index, &copy);
    return 1;
}

LRESULT GetItem(const Header& s, int index, HDITEM* hi)
{
    if (!hi || index < 0 || index >= Count(s)) return 0;
    const Item& it = s.items[static_cast<size_t>(index)];
    if (hi->mask & HDI_WIDTH) hi->cxy = it.width;
    if (hi->mask & HDI_TEXT) CopyText(it.text, hi->pszText, hi->cchTextMax);
    if (hi->mask & HDI_FORMAT) hi->fmt = it.fmt;
    if (hi->mask & HDI_LPARAM) hi->lParam = it.lParam;
    if (hi->mask & HDI_IMAGE) hi->iImage = it.image;
    // HDI_ORDER reports the display position.
    if (hi->mask & HDI_ORDER) hi->iOrder = PosOf(s, index);
    return 1;
}

POINT PointOf(LPARAM l)
{
    return {GET_X_LPARAM(l), GET_Y_LPARAM(l)};
}

// Shared handling for messages HeaderProc does not list, with Paint as the painter and erasing on
// repaint.
constexpr CommonMessages<Header> kCommon{.paint = Paint, .repaint = Repaint::Erase};

LRESULT HeaderProc(HWND h, UINT msg, WPARAM wParam, LPARAM lParam)
{
    Header* s = Get<Header>(h);
    // Without state, every message goes to the shared procedure.
    if (!s) return CommonProc(h, msg, wParam, lParam, kCommon);
    switch (msg) {
    case WM_SIZE:
        InvalidateRect(h, nullptr, true);
        return 0;
    case WM_LBUTTONDOWN:
        OnDown(h, PointOf(lParam));
        return 0;
    case WM_MOUSEMOVE:
        OnMove(h, PointOf(lParam));
        return 0;
    case WM_LBUTTONUP:
        OnUp(h, PointOf(lParam));
        return 0;
    case WM_LBUTTONDBLCLK: {
        const HDHITTESTINFO hit = HitTest(h, *s, PointOf(lParam));
        if (hit.flags & (HHT_ONDIVIDER | HHT_ONDIVOPEN))
            NotifyItem(h, HDN_DIVIDERDBLCLICKW, hit.iItem, nullptr);
        else if (hit.flags & HHT_ONHEADER)
            NotifyItem(h, HDN_ITEMDBLCLICKW, hit.iItem, nullptr);
        return 0;
    }
    case WM_RBUTTONUP: {
        NMHDR hdr;
        Notify(h, hdr, NM_RCLICK);
        return 0;
    }
    case WM_CAPTURECHANGED:
        // Losing capture to another window cancels the interaction; a track reverts to its
        // original width.
        if (HwndFrom(lParam) != h && s->mode != Mode::None) {
            if (s->mode == Mode::Tracking) {
                EndTrack(h, false);
            } else {
                s->mode = Mode::None;
                s->item = -1;
                s->dropPos = -1;
                InvalidateRect(h, nullptr, false);
            }
        }
        return 0;
    case WM_KEYDOWN:
        // Releasing capture is how Escape cancels: it leads to the WM_CAPTURECHANGED case above.
        if (wParam == VK_ESCAPE && s->mode != Mode::None) ReleaseCapture();
        return 0;
    case WM_SETCURSOR: {
        POINT pt;
        GetCursorPos(&pt);
        ScreenToClient(h, &pt);
        const HDHITTESTINFO hit =
            s->mode == Mode::Tracking ? HDHITTESTINFO{pt, HHT_ONDIVIDER, s->item} : HitTest(h, *s, pt);
        SetCursor(LoadCursor(hit.flags & (HHT_ONDIVIDER | HHT_ONDIVOPEN) ? IDC_SIZEWE : IDC_ARROW));
        // Returning 1 tells the system that the cursor has been set.
        return 1;
    }
    case HDM_GETITEMCOUNT:
        return Count(*s);
    case HDM_INSERTITEMW:
        return InsertItem(h, *s, static_cast<int>(wParam), reinterpret_cast<const HDITEM*>(lParam));
    case HDM_DELETEITEM:
        return DeleteItem(h, *s, static_cast<int>(wParam)) ? 1 : 0;
    case HDM_GETITEMW:
        return GetItem(*s, static_cast<int>(wParam), reinterpret_cast<HDITEM*>(lParam));
    case HDM_SETITEMW:
        return SetItem(h, static_cast<int>(wParam), reinterpret_cast<const HDITEM*>(lParam));
    case HDM_LAYOUT: {
        auto* lo = reinterpret_cast<HDLAYOUT*>(lParam);
        if (!lo || !lo->prc || !lo->pwpos) return 0;
        // The height is the font height plus six, or zero with HDS_HIDDEN. The header takes the
        // full width at the top of prc, and prc shrinks so the caller lays out the rest below it.
        const int height = (GetWindowLongPtr(h, GWL_STYLE) & HDS_HIDDEN) ? 0 : FontHeight(s->font) + 6;
        *lo->pwpos = {h,
                      nullptr,
                      lo->prc->left,
                      lo->prc->top,
                      lo->prc->right - lo->prc->left,
                      height,
                      SWP_NOZORDER | SWP_NOACTIVATE};
        lo->prc->top += height;
        return 1;
    }
    case HDM_HITTEST: {
        auto* info = reinterpret_cast<HDHITTESTINFO*>(lParam);
        if (!info) return -1;
        const HDHITTESTINFO r = HitTest(h, *s, info->pt);
        info->flags = r.flags;
        info->iItem = r.iItem;
        // Returns the item index as well as filling the structure.
        return r.iItem;
    }
    case HDM_GETITEMRECT: {
        const int i = static_cast<int>(wParam);
        auto* out = reinterpret_cast<RECT*>(lParam);
        if (!out || i < 0 || i >= Count(*s)) return 0;
        *out = ItemRect(h, *s, i);
        return 1;
    }
    case HDM_SETIMAGELIST: {
        HIMAGELIST old = s->images;
        s->images = reinterpret_cast<HIMAGELIST>(lParam);
        InvalidateRect(h, nullptr, true);
        // Returns the previous list.
        return reinterpret_cast<LRESULT>(old);
    }
    case HDM_GETIMAGELIST:
        return reinterpret_cast<LRESULT>(s->images);
    case HDM_ORDERTOINDEX: {
        const auto p = static_cast<size_t>(wParam);
        // An out-of-range position comes back unchanged.
        return p < s->order.size() ? s->order[p] : static_cast<LRESULT>(wParam);
    }
    case HDM_GETORDERARRAY: {
        auto* out = reinterpret_cast<int*>(lParam);
        // wParam must equal the item count, and the buffer must hold that many ints.
        if (!out || static_cast<int>(wParam) != Count(*s)) return 0;
        std::copy(s->order.begin(), s->order.end(), out);
        return 1;
    }
    case HDM_SETORDERARRAY: {
        const auto* in = reinterpret_cast<const int*>(lParam);
        if (!ValidOrder(in, static_cast<int>(wParam), Count(*s))) return 0;
        // Replaces the display order wholesale once validated.
        s->order.assign(in, in + wParam);
        InvalidateRect(h, nullptr, true);
        return 1;
    }
    default:
        return CommonProc(h, msg, wParam, lParam, kCommon);
    }
}

}  // namespace

void RegisterHeader()
{
    // CS_DBLCLKS is needed for WM_LBUTTONDBLCLK to arrive, which drives the divider and item
    // double-click notifications.
    RegisterOne(WC_HEADER, HeaderProc, CS_DBLCLKS, IDC_ARROW);
}

}  // namespace win::ctl

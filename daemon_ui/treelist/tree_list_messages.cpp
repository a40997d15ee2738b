// The window procedure of the tree list: window messages, item messages,
// options, colours and the column messages.
#include <algorithm>
#include <climits>
#include <new>

#include "daemon_ui/treelist/tree_list_window.h"
#include "platform/ui/controls.h"

namespace treelist {

using namespace win;

// ---- lock ------------------------------------------------------------------------

void ControlLock::lock()
{
    // A recursive lock: when the calling thread already owns it, only the nesting depth grows and
    // the mutex is not locked a second time.
    if (owner_.load() == std::this_thread::get_id()) {
        ++depth_;
        return;
    }
    // Any other thread blocks here. The owner is recorded only after the mutex is held, so the
    // check above can only succeed for the thread that really holds it.
    m_.lock();
    owner_.store(std::this_thread::get_id());
    depth_ = 1;
}

// Each unlock undoes one lock. The mutex is released only when the depth reaches zero. The owner
// id is cleared first, so that once the mutex is free no thread matches the owner check.
void ControlLock::unlock()
{
    if (--depth_ == 0) {
        owner_.store(std::thread::id{});
        m_.unlock();
    }
}

// Drops every nesting level at once and returns how deep they were, so the caller can run outside
// the lock and then restore the exact depth with Retake. For example, with the lock held twice
// this returns 2 and Retake(2) restores depth 2. A thread that does not own the lock gets 0, and
// Retake(0) does nothing.
int ControlLock::ReleaseAll()
{
    if (owner_.load() != std::this_thread::get_id()) return 0;
    int d = depth_;
    depth_ = 0;
    owner_.store(std::thread::id{});
    m_.unlock();
    return d;
}

// A depth of 0 or less means nothing was released, so the mutex is not taken.
void ControlLock::Retake(int depth)
{
    if (depth <= 0) return;
    m_.lock();
    owner_.store(std::this_thread::get_id());
    depth_ = depth;
}

// ---- control record and host ----------------------------------------------------------

ControlData::ControlData(HWND h) : hwnd(h), model(*this)
{
    // The model learns its window and the dialog control id it uses when it builds notifications.
    model.SetWindow(h, static_cast<UINT_PTR>(GetDlgCtrlID(h)));
    // -1 is what TVM_SETCOLUMNCOLOR reports as the previous colour for any column that has never
    // been set.
    columnTextColours.fill(-1);
}

ControlData::~ControlData() = default;

void ControlData::RetakeLock()
{
    // Pops the most recently saved depth from released_. An empty stack gives depth 0, which makes
    // Retake a no-op.
    int d = released_.empty() ? 0 : released_.back();
    if (!released_.empty()) released_.pop_back();
    lock.Retake(d);
}

LRESULT ControlData::Notify(NMHDR& hdr)
{
    HWND parent = GetParent(hwnd);
    if (!parent) return 0;
    // The parent handles WM_NOTIFY with this control's lock fully released. Other threads can then
    // use the control while the parent runs, and the full nesting depth is taken back before
    // returning. Without a parent the result is 0.
    int depth = lock.ReleaseAll();
    LRESULT r = SendMessage(parent, WM_NOTIFY, hdr.idFrom, reinterpret_cast<LPARAM>(&hdr));
    lock.Retake(depth);
    // The focus frame round the list gives way to a caret row, and back.
    if (hasFocus && hdr.code == TVN_SELCHANGEDW) InvalidateList();
    return r;
}

void ControlData::PostDeferred()
{
    // TVM_RUNDEFERRED reaches ItemMessage and then model.RunDeferred, so queued work runs later
    // from the message loop instead of inside the current call.
    PostMessage(hwnd, TVM_RUNDEFERRED, 0, 0);
}

void ControlData::InvalidateList()
{
    // While WM_SETREDRAW has switched drawing off, invalidation is skipped. Turning drawing back
    // on repaints the whole client area.
    if (!redrawOff) InvalidateRect(hwnd, nullptr, false);
}

// Invalidates from row first down to the client bottom, or only through row last when last is not
// UINT32_MAX. Rows are counted from the model's top row. For example, with a 24-pixel header,
// 20-pixel rows, top row 10 and first = last = 12, the rectangle runs from y 64 to y 84.
void ControlData::InvalidateRows(uint32_t first, uint32_t last)
{
    if (redrawOff) return;
    int rh = model.RowHeight();
    int64_t top = static_cast<int64_t>(first) - model.TopRow();
    // A first row above the visible top is clamped to the header edge.
    RECT r{0, headerHeight + static_cast<int>(std::max<int64_t>(0, top) * rh), clientWidth, clientHeight};
    if (last != UINT32_MAX) {
        int64_t bottom = static_cast<int64_t>(last) - model.TopRow() + 1;
        // The row count is clamped to 4096 before multiplying, which keeps the pixel value within
        // int range.
        r.bottom = headerHeight + static_cast<int>(std::clamp<int64_t>(bottom, 0, 4096) * rh);
    }
    if (model.fixedRows) r.top = headerHeight;  // fixed rows shift the picture: repaint from the top
    if (r.bottom > r.top) InvalidateRect(hwnd, &r, false);
}

void ControlData::InvalidateCell(uint32_t item, uint32_t /*column*/)
{
    // The whole row is repainted; the column is not used. The row is 1-based and 0 means the item
    // has no row, so nothing is invalidated in that case.
    if (const auto* it = model.ItemAt(item); it && it->row) InvalidateRows(it->row - 1, it->row - 1);
}

void ControlData::UpdateVScroll()
{
    SCROLLINFO si;
    si.fMask = SIF_RANGE | SIF_PAGE | SIF_POS;
    if (model.exStyle & TVS_EX_KEEPVSCROLL) si.fMask |= SIF_DISABLENOSCROLL;
    si.nMin = 0;
    // RowCount is capped at INT_MAX before conversion. An empty list would give -1, which the next
    // line raises to 0.
    si.nMax = static_cast<int>(std::min<uint32_t>(model.RowCount(), INT_MAX)) - 1;
    if (si.nMax < 0) si.nMax = 0;
    si.nPage = model.FullRows();
    si.nPos = static_cast<int>(model.TopRow());
    // While rows pour in, the bar is redrawn at most every 200 ms; a skipped
    // redraw is made up by a queued update.
    uint32_t now = GetTickCount();
    // The subtraction is unsigned, so the 200 ms test still holds when GetTickCount wraps around.
    bool redraw = forceVScroll || now - lastScrollTick > 200;
    if (redraw) {
        lastScrollTick = now;
    } else if (!vscrollQueued) {
        vscrollQueued = true;
        // Only one deferred update is queued at a time. The vscrollQueued flag is cleared when
        // that update runs.
        model.Queue({DeferredOp::UpdateVScroll});
    }
    // As in Notify, SetScrollInfo runs with the lock released, and the previous depth is taken
    // back afterwards.
    int depth = lock.ReleaseAll();
    SetScrollInfo(hwnd, SB_VERT, &si, redraw);
    lock.Retake(depth);
}

void ControlData::DeferredVScroll()
{
    // The queued flag is cleared first so that later updates can queue again. forceVScroll makes
    // this update redraw regardless of the 200 ms window.
    vscrollQueued = false;
    forceVScroll = true;
    UpdateVScroll();
    forceVScroll = false;
}

void ControlData::UpdateHScroll()
{
    SCROLLINFO si;
    si.fMask = SIF_RANGE | SIF_PAGE | SIF_POS;
    si.nMin = 0;
    // Left() holds one more entry than there are columns, and its last entry is the right edge of
    // the last column. Without columns, the widest drawn extent is used instead. For example,
    // columns 600 wide in a 400-pixel client give nMax 599 and page 400, which allows scroll
    // positions 0 to 200.
    const int right = columns.Count() ? columns.Left()[columns.Count()] : widestExtent;
    // TVS_EX_NOHSCROLL sets the range to zero, so there is nothing to scroll horizontally.
    si.nMax = (model.exStyle & TVS_EX_NOHSCROLL) ? 0 : std::max(0, right - 1);
    si.nPage = static_cast<UINT>(std::max(0, clientWidth));
    si.nPos = scrollX;
    int depth = lock.ReleaseAll();
    SetScrollInfo(hwnd, SB_HORZ, &si, true);
    lock.Retake(depth);
}

int ControlData::TextWidth(std::string_view text, bool bold)
{
    // Measures with the window's DC in the regular or bold font, restoring the DC's previous font
    // afterwards. Returns 0 when no DC can be had.
    HDC dc = GetDC(hwnd);
    if (!dc) return 0;
    HGDIOBJ old = SelectObject(dc, bold ? boldFont : font);
    SIZE sz;
    GetTextExtentPoint32(dc, text, &sz);
    SelectObject(dc, old);
    ReleaseDC(hwnd, dc);
    return sz.cx;
}

uint64_t ControlData::NowMs()
{
    return GetTickCount64();
}

void ControlData::CancelEdit()
{
    // Does nothing when no edit is in progress.
    if (editing) EndEdit(*this, true, false);
}

bool ControlData::AllowVScroll(uint32_t reason, uint32_t newTop)
{
    TreeListScrollRequest rq;
    // Asks the parent through TVN_SCROLLREQUEST whether a vertical scroll may happen. The request
    // carries axis 1, the low 16 bits of the reason, the current horizontal offset and the
    // proposed top row.
    rq.hdr = {hwnd, static_cast<UINT_PTR>(GetDlgCtrlID(hwnd)), TVN_SCROLLREQUEST};
    rq.axis = 1;
    rq.reason = static_cast<uint16_t>(reason & 0xFFFF);
    rq.x = scrollX;
    rq.row = newTop;
    // Any nonzero reply from the parent refuses the scroll.
    return Notify(rq.hdr) == 0;
}

void ControlData::ScrollTo(int x)
{
    // Reason 0: the scroll is not tagged as coming from the scroll bar.
    ScrollHorizontally(*this, x, 0);
}

// Clears every piece of input state that names the removed item: a pending press, a deferred
// selection, click editing on the caret, the tooltip and an active drag. Later mouse, timer or
// drag handling then cannot act on a number that no longer refers to this item.
void ControlData::ItemGone(uint32_t item)
{
    if (input.downItem == item) input.downOnItem = false, input.downItem = 0;
    if (input.deferredItem == item) input.deferredSelect = false, input.deferredItem = 0;
    if (input.clickEdit && model.Caret() == item) input.clickEdit = false;
    if (model.tipItem == item) HideTip(*this);
    if (drag.active && model.dragItem == item) CancelDrag(*this, false);
}

// Option 15: column 0 grows to the widest row plus the option and 6 pixels.
void ControlData::RowsRebuilt()
{
    // Runs only when an extra width has been set, a header and at least one column exist, and no
    // fit is already under way. The fitting flag blocks re-entry while the header resize below is
    // in progress.
    if (!fitExtra || !header || columns.Count() == 0 || fitting) return;
    fitting = true;
    int cx = 0, cy = 0, stateW = 0, imageW = 0;
    // Lists 2 and 0 supply the state icon width and the item icon width. A missing list counts as
    // 0.
    if (images[2] && ImageList_GetIconSize(images[2], &cx, &cy)) stateW = cx;
    if (images[0] && ImageList_GetIconSize(images[0], &cx, &cy)) imageW = cx;
    int widest = 0;
    // The rows are copied so the loop works on a fixed snapshot.
    const std::vector<uint32_t> rows = model.Rows();
    for (uint32_t n : rows) {
        const TreeListItem* it = model.ItemAt(n);
        if (!it) continue;
        // The level is capped at 10000 so that level times indent stays within int.
        const int level = static_cast<int>(std::min<uint32_t>(it->level, 10000));
        // For example, text 80, level 2, indent 19, an item image 16 wide, lines at root and a
        // state image 16 wide give 80+38+16+19+16 = 169. With fitExtra 10, want is then 185.
        int w = MeasureItemText(*this, n, 0) + level * model.Indent() + ((it->flags & IF_IMAGE) ? imageW : 0) +
                (linesAtRoot ? model.Indent() : 0) + stateW;
        widest = std::max(widest, w);
    }
    const int want = widest + fitExtra + 6;
    // The column only grows, and only when it would gain more than 2 pixels. A narrower result
    // never shrinks it.
    if (want > columns.Column(0).width + 2) {
        HDITEM hi;
        hi.mask = HDI_WIDTH;
        hi.cxy = ClampWidth(want);
        SendMessage(header, HDM_SETITEMW, 0, reinterpret_cast<LPARAM>(&hi));
    }
    fitting = false;
}

ControlData* DataOf(HWND hwnd)
{
    // Reads the record stored at window extra offset 0 by OnCreate. It is null before WM_CREATE
    // and after WM_NCDESTROY clears it.
    return reinterpret_cast<ControlData*>(GetWindowLongPtr(hwnd, 0));
}

namespace {

void ApplyFont(ControlData& d, HFONT font)
{
    // A null font selects the default. Any bold font this control made earlier is deleted before a
    // new one is chosen.
    d.font = font ? font : DefaultFont(false);
    if (d.ownBoldFont) {
        DeleteObject(d.ownBoldFont);
        d.ownBoldFont = nullptr;
    }
    if (d.font == DefaultFont(false)) {
        d.boldFont = DefaultFont(true);
    } else {
        LOGFONT lf;
        // For any other font, the bold face is a copy of its LOGFONT with FW_BOLD. If that copy
        // cannot be read or created, the regular font also serves as bold.
        if (GetObject(d.font, sizeof lf, &lf)) {
            lf.lfWeight = FW_BOLD;
            d.ownBoldFont = CreateFontIndirect(&lf);
        }
        d.boldFont = d.ownBoldFont ? d.ownBoldFont : d.font;
    }
    // When no DC is available, the previous height, text top and pitch flag are kept.
    HDC dc = GetDC(d.hwnd);
    if (dc) {
        HGDIOBJ old = SelectObject(dc, d.font);
        TEXTMETRIC tm;
        GetTextMetrics(dc, &tm);
        SelectObject(dc, old);
        ReleaseDC(d.hwnd, dc);
        d.fontHeight = tm.tmHeight;
        d.textTop = tm.tmAscent + 1;
        d.pitchFlag = (tm.tmPitchAndFamily & TMPF_FIXED_PITCH) ? 0 : -1;
    }
    // The row height depends on the font height, so it is recomputed right after the height is
    // stored.
    d.model.SetFontHeight(d.fontHeight);
    d.model.RecomputeRowHeight();
    // The expand button grows with the text (a larger font, a scaled
    // desktop), within its level box.
    const int centre = d.model.ButtonCentre();
    // The half-width is the smallest of a quarter of the font height, the room left of the button
    // centre, and the room right of it inside the indent. It is never less than 4/32 of the scroll
    // bar width. For example, font 16, centre 9 and indent 19 give min(4, 8, 8) = 4, and with a
    // 17-pixel bar the floor is 2, so the half-width is 4.
    const int fromFont = std::min({d.fontHeight / 4, centre - 1, static_cast<int>(d.model.Indent()) - 2 - centre});
    d.buttonHalf = std::max(GetSystemMetrics(SM_CXVSCROLL) * 4 / 32, fromFont);
}

void Layout(ControlData& d)
{
    RECT rc;
    GetClientRect(d.hwnd, &rc);
    int oldWidth = d.clientWidth, oldHeight = d.clientHeight;
    d.clientWidth = rc.right;
    d.clientHeight = rc.bottom;
    // Columns are refitted only when the width changes.
    if (d.clientWidth != oldWidth) ColumnsAfterResize(d, d.clientWidth);
    if (d.clientHeight != oldHeight || d.clientWidth != oldWidth) {
        // The model is given the list height below the header before its top row is adjusted and
        // the bar is refreshed.
        d.model.SetListHeight(d.clientHeight - d.headerHeight);
        d.model.PullTopBack();
        d.UpdateVScroll();
    }
}

LRESULT OnCreate(HWND hwnd, const CREATESTRUCT* cs)
{
    ControlData* d = nullptr;
    try {
        d = new ControlData(hwnd);
    } catch (const std::bad_alloc&) {
        // Returning -1 from WM_CREATE makes window creation fail, so no record is left behind.
        return -1;
    }
    // Paired with ReturnResources in WM_NCDESTROY.
    TakeResources();
    // The record is stored before any further setup, so DataOf finds it in any message sent while
    // the rest of creation runs.
    SetWindowLongPtr(hwnd, 0, reinterpret_cast<LONG_PTR>(d));
    d->model.style = static_cast<UINT>(GetWindowLongPtr(hwnd, GWL_STYLE));
    d->enabled = !(d->model.style & WS_DISABLED);
    d->buttonHalf = GetSystemMetrics(SM_CXVSCROLL) * 4 / 32;
    // Root lines are drawn only when TVS_LINESATROOT comes with lines or buttons.
    d->linesAtRoot = (d->model.style & TVS_LINESATROOT) && (d->model.style & (TVS_HASLINES | TVS_HASBUTTONS));
    ResetDefaultColours(*d);
    // The colours and the default font are set before any window is created or any layout is done.
    ApplyFont(*d, nullptr);
    (void)cs;
    if (!(d->model.style & TVS_NOTOOLTIPS)) {
        d->tooltip = CreateWindowEx(WS_EX_TOPMOST, TOOLTIPS_CLASS, "", WS_POPUP, 0, 0, 0, 0, hwnd, kTooltipId, nullptr);
        SetupTooltip(*d);
    }
    // Check boxes without a supplied state list get drawn default images.
    if (d->model.style & TVS_CHECKBOXES) MakeDefaultStateImages(*d);
    // Layout reads the client size for the first time here and sizes the list below the header.
    Layout(*d);
    d->UpdateVScroll();
    return 0;
}

void OnDestroy(ControlData& d)
{
    // Drag, tooltip and timers are stopped before the items are deleted, so none of them refers to
    // an item that is gone.
    CancelDrag(d, false);
    HideTip(d);
    for (UINT_PTR t : {kHoverTimer, kTipTimer, kAutoScrollTimer})
        KillTimer(d.hwnd, t);
    d.model.Delete(0, TVI_ROOT);
    // The editing flag is cleared before the editor window is destroyed.
    d.editing = false;
    for (HWND* w : {&d.editor, &d.header, &d.tooltip})
        if (*w) {
            // Each handle field is nulled before DestroyWindow, so any message arriving during
            // destruction sees no child.
            HWND x = *w;
            *w = nullptr;
            DestroyWindow(x);
        }
    if (d.ownBoldFont) {
        DeleteObject(d.ownBoldFont);
        d.ownBoldFont = nullptr;
    }
    for (int k = 0; k < 6; ++k) {
        // With TVS_EX_KEEPLISTS, lists 0 and 4 survive even when owned. Every slot is cleared
        // either way, and the record itself is freed at WM_NCDESTROY.
        bool keep = (d.model.exStyle & TVS_EX_KEEPLISTS) && (k == 0 || k == 4);
        if (d.images[k] && d.ownsImages[k] && !keep) ImageList_Destroy(d.images[k]);
        d.images[k] = nullptr;
    }
    d.model.columnCount = 0;
}

LRESULT GetSetOption(ControlData& d, WPARAM w, LPARAM value)
{
    // The TVOP_SET bit chooses set over get, and the low 31 bits name the option. Every case
    // returns the previous value. For example, TVOP_SET|TVOP_FITEXTRA with 20 returns the old
    // fitExtra and stores 20.
    const bool set = (w & TVOP_SET) != 0;
    const UINT id = static_cast<UINT>(w & 0x7FFFFFFF);
    auto swap32 = [&](uint32_t& field) -> LRESULT {
        LRESULT old = field;
        if (set) field = static_cast<uint32_t>(value);
        return old;
    };
    auto swapInt = [&](int& field) -> LRESULT {
        LRESULT old = field;
        if (set) field = static_cast<int>(value);
        return old;
    };
    switch (id) {
    case TVOP_EXPANDEDIMAGEOFFSET:
        return swapInt(d.expandedImageOffset);
    case TVOP_DRAGLOCKMASK:
        return swap32(d.dragLockMask);
    case TVOP_DRAGOPTIONS:
        return swap32(d.dragOptions);
    case TVOP_FIXEDROWS: {
        LRESULT old = swap32(d.model.fixedRows);
        if (set) d.InvalidateList();
        return old;
    }
    case TVOP_FIXEDSEPARATOR: {
        LRESULT old = d.fixedSeparator ? 1 : 0;
        if (set) {
            // Stored as the high bit but reported as 0 or 1.
            d.fixedSeparator = value ? 0x80000000u : 0;
            d.InvalidateList();
        }
        return old;
    }
    case TVOP_SELECTEDCOUNT:
        return d.model.SelectedCount();
    case TVOP_EDITONCLICK: {
        LRESULT old = d.editOnClick;
        // Only the low two bits are kept.
        if (set) d.editOnClick = static_cast<uint32_t>(value) & 3;
        return old;
    }
    case TVOP_DRAWCALLBACK: {
        LRESULT old = d.drawCallback;
        if (set) d.drawCallback = value;
        return old;
    }
    case TVOP_USERPOINTER: {
        LRESULT old = d.userPointer;
        if (set) d.userPointer = value;
        return old;
    }
    case TVOP_MINROWHEIGHT: {
        LRESULT old = d.model.minRowHeight;
        if (set) {
            // Clamped to 0 through 256, and the row height is recomputed at once.
            d.model.minRowHeight = static_cast<int>(std::clamp<LPARAM>(value, 0, 256));
            d.model.RecomputeRowHeight();
        }
        return old;
    }
    // Get-only; the value is ignored.
    case TVOP_WINDOWPROC:
        return reinterpret_cast<LRESULT>(&TreeListProc);
    case TVOP_CHECKLOCKMASK:
        return swap32(d.checkLockMask);
    case TVOP_SCROLLMARGIN:
        return swapInt(d.scrollMargin);
    case TVOP_OVERFLOWMASK: {
        LRESULT old = d.overflowMask;
        // Only the low 16 bits are kept.
        if (set) d.overflowMask = static_cast<uint32_t>(value) & 0xFFFF;
        return old;
    }
    case TVOP_FITEXTRA:
        return swapInt(d.fitExtra);
    case TVOP_FIXEDEDITONLY: {
        LRESULT old = d.option16;
        if (set) d.option16 = value ? 1 : 0;
        return old;
    }
    // An unknown option returns 0, which cannot be told apart from an old value of 0.
    default:
        return 0;
    }
}

LRESULT SetColourSlot(ControlData& d, int slot, LPARAM value)
{
    // Out-of-range slots report -1 and change nothing.
    if (slot < 0 || slot >= kColourSlots) return -1;
    LRESULT old = d.colours[static_cast<size_t>(slot)];
    // The value 0xFFFFFFFF restores the slot's default and marks it unset. Any other value is
    // stored as an explicit colour.
    if (static_cast<COLORREF>(value) == 0xFFFFFFFF) {
        d.colourSet[static_cast<size_t>(slot)] = 0;
        d.colours[static_cast<size_t>(slot)] = DefaultColour(slot);
    } else {
        d.colourSet[static_cast<size_t>(slot)] = 1;
        d.colours[static_cast<size_t>(slot)] = static_cast<COLORREF>(value);
    }
    // Slot 10 is copied to the model's insert mark colour on every call.
    d.model.insertMarkColour = d.colours[10];
    // A repaint happens only when the colour actually changed.
    if (static_cast<LRESULT>(d.colours[static_cast<size_t>(slot)]) != old) d.InvalidateList();
    return old;
}

LRESULT SetImageList(ControlData& d, WPARAM w, LPARAM l)
{
    // The TVSIL_NOTOWNED flag keeps the control from destroying the list later. The remaining bits
    // pick the kind; kind 1 and unknown kinds return 0.
    const bool notOwned = (w & TVSIL_NOTOWNED) != 0;
    size_t kind = static_cast<size_t>(w & ~TVSIL_NOTOWNED);
    if (kind != 0 && kind != 2 && kind != 3 && kind != 4 && kind != 5) return 0;
    auto list = reinterpret_cast<HIMAGELIST>(l);
    HIMAGELIST old = d.images[kind];
    // Themed check boxes (the value 1) have no theme here: the drawn images stand in.
    if ((kind == 2 || kind == 3) && l == 1) list = nullptr;
    // A missing state list while TVS_CHECKBOXES is set, or a missing cell list while a check
    // column exists, is replaced by drawn default images. The value 1 forces the same rebuild.
    const bool remake = (kind == 2 && !list && ((d.model.style & TVS_CHECKBOXES) || l == 1)) ||
                        (kind == 3 && !list && (HasCheckColumn(d) || l == 1));
    if (remake) {
        if (kind == 2) {
            d.images[2] = nullptr;
            if (old && d.ownsImages[2]) ImageList_Destroy(old);
            d.ownsImages[2] = false;
            MakeDefaultStateImages(d);
        } else {
            d.images[3] = nullptr;
            if (old && d.ownsImages[3]) ImageList_Destroy(old);
            d.ownsImages[3] = false;
            MakeDefaultCellImages(d);
        }
        // Returns the previous list, or null when the slot ends up holding the same handle.
        return reinterpret_cast<LRESULT>(old == d.images[kind] ? nullptr : old);
    }
    // An owned old list is destroyed only when a different list replaces it and TVS_EX_KEEPLISTS
    // does not protect kinds 0 and 4.
    if (old && old != list && d.ownsImages[kind] && !((kind == 0 || kind == 4) && (d.model.exStyle & TVS_EX_KEEPLISTS)))
        ImageList_Destroy(old);
    // The header shows list 5, or list 0 while no list 5 is set.
    if (d.header && (kind == 5 || (kind == 0 && !d.images[5])))
        SendMessage(d.header, HDM_SETIMAGELIST, 0, reinterpret_cast<LPARAM>(list));
    d.images[kind] = list;
    // Ownership is taken only for a non-null list without TVSIL_NOTOWNED.
    d.ownsImages[kind] = list && !notOwned;
    // An explicitly set list is no longer treated as the drawn default, so a later style change
    // does not remove it.
    if (kind == 2) d.defaultStateImages = false;
    if (kind == 3) d.defaultCellCheckImages = false;
    ImageSizesChanged(d);
    return reinterpret_cast<LRESULT>(old);
}

LRESULT ItemMessage(ControlData& d, UINT msg, WPARAM w, LPARAM l)
{
    TreeModel& m = d.model;
    switch (msg) {
    // Only the wide-character item messages are served; the ANSI forms return 0.
    case TVM_INSERTITEMA:
    case TVM_GETITEMA:
    case TVM_SETITEMA:
    case TVM_EDITLABELA:
        return 0;
    case TVM_INSERTITEMW:
        return l ? m.Insert(*reinterpret_cast<const TVINSERTSTRUCTW*>(l)) : 0;
    case TVM_DELETEITEM:
        return m.Delete(w, l);
    case TVM_EXPAND:
        return m.Expand(static_cast<UINT>(w), l);
    case TVM_GETCOUNT:
        return m.Count();
    case TVM_GETINDENT:
        return m.Indent();
    case TVM_SETINDENT:
        // The indent is clamped to -1 through 1000 before it reaches the model.
        return m.SetIndent(static_cast<int>(std::clamp<int64_t>(static_cast<int64_t>(w), -1, 1000)));
    case TVM_GETIMAGELIST: {
        // A w of 2 reads list 0, and w 1 or an unknown kind returns null.
        size_t kind = w == 2 ? 0 : static_cast<size_t>(w);
        if (kind != 0 && kind != 3 && kind != 4 && kind != 5) return 0;
        if (kind == 4 && !d.images[4]) kind = 0;  // kinds 0 and 4 share a list unless set apart
        return reinterpret_cast<LRESULT>(d.images[kind]);
    }
    case TVM_SETIMAGELIST:
        return SetImageList(d, w, l);
    case TVM_ENSUREVISIBLE: {
        // The vertical part uses the scroll margin, with a negative margin treated as 0.
        LRESULT r = m.EnsureVisible(l, static_cast<uint32_t>(std::max(0, d.scrollMargin)));
        uint32_t col = static_cast<uint32_t>(w);
        // A valid column index in w also scrolls that column into view horizontally. For example,
        // a column at 300 that is 200 wide, in a 400-pixel client at offset 0, moves x to 100.
        // When a column is wider than the client, its left edge wins.
        if (col < d.columns.Count()) {
            int left = d.columns.Left()[col], right = left + d.columns.Column(col).width;
            int x = d.scrollX;
            if (right > x + d.clientWidth) x = right - d.clientWidth;
            if (left < x) x = left;
            if (x != d.scrollX) {
                d.scrollX = std::max(0, x);
                d.InvalidateList();
                d.UpdateHScroll();
            }
        }
        return r;
    }
    case TVM_SELECTSUBTREE:
        return m.SelectSubtree(w, l);
    case TVM_GETNEXTITEM:
        return m.GetNextItem(static_cast<UINT>(w), l);
    case TVM_SELECTITEM:
        return m.SelectItem(static_cast<UINT>(w), l);
    case TVM_GETEDITCONTROL:
        return static_cast<LRESULT>(d.editor.id);
    case TVM_GETVISIBLECOUNT:
        return m.FullRows();
    case TVM_SORTCHILDREN:
        return m.SortChildren(w != 0, l);
    case TVM_SORTCHILDRENCB:
        return l ? m.SortChildrenCB(w != 0, *reinterpret_cast<const TVSORTCB*>(l)) : 0;
    case TVM_SORTCHILDRENEX:
        return l ? m.SortChildrenEx(w != 0, *reinterpret_cast<const TreeListSortEx*>(l)) : 0;
    case TVM_SETTOOLTIPS: {
        HWND old = d.tooltip;
        // The tooltip handle is replaced and the old one returned. The old window is not
        // destroyed.
        d.tooltip = HwndFrom(static_cast<int64_t>(w));
        return ToLParam(old);
    }
    case TVM_GETTOOLTIPS:
        return ToLParam(d.tooltip);
    case TVM_SETINSERTMARK:
        return m.SetInsertMark(w != 0, l);
    case TVM_SETITEMHEIGHT:
        return m.SetItemHeight(static_cast<int>(std::clamp<int64_t>(static_cast<int64_t>(w), INT_MIN, INT_MAX)));
    case TVM_GETITEMHEIGHT:
        return m.RowHeight();
    case TVM_SETBKCOLOR:
        // The slot comes from w, capped at 1000 so a huge w fails the range check instead of
        // overflowing int.
        return SetColourSlot(d, static_cast<int>(std::min<WPARAM>(w, 1000)), l);
    case TVM_GETBKCOLOR:
        return w < kColourSlots ? static_cast<LRESULT>(d.colours[w]) : -1;
    case TVM_SETTEXTCOLOR:
        return SetColourSlot(d, 4, l);
    case TVM_GETTEXTCOLOR:
        return d.colours[4];
    case TVM_SETINSERTMARKCOLOR:
        return SetColourSlot(d, 10, l);
    case TVM_GETINSERTMARKCOLOR:
        return d.colours[10];
    case TVM_SETLINECOLOR:
        return SetColourSlot(d, 5, l);
    case TVM_GETLINECOLOR:
        return d.colours[5];
    case TVM_GETITEMSTATE:
        return m.GetItemState(static_cast<HTREEITEM>(w));
    case TVM_SETEXTENDEDSTYLE: {
        UINT old = m.exStyle;
        LRESULT r = m.SetExtendedStyle(static_cast<UINT>(w), static_cast<UINT>(l));
        // The column set keeps its own copy of the extended style, refreshed after each change.
        d.columns.exStyle = m.exStyle;
        // Only a change of TVS_EX_NOHEADER moves the header and the list. The header takes the
        // scroll bar height, or 0 when hidden or absent.
        if ((old ^ m.exStyle) & TVS_EX_NOHEADER) {
            d.headerHeight = (m.exStyle & TVS_EX_NOHEADER) || !d.header ? 0 : GetSystemMetrics(SM_CYHSCROLL);
            if (d.header) MoveWindow(d.header, 0, 0, d.clientWidth, d.headerHeight, true);
            m.SetListHeight(d.clientHeight - d.headerHeight);
            d.InvalidateList();
        }
        return r;
    }
    case TVM_GETEXTENDEDSTYLE:
        return m.exStyle;
    case TVM_GETITEMW:
        return l ? m.GetItem(*reinterpret_cast<TVITEMW*>(l)) : 0;
    case TVM_SETITEMW:
        return l ? m.SetItem(*reinterpret_cast<const TVITEMW*>(l)) : 0;
    case TVM_SETITEMDATA:
        return m.SetItemData(l, static_cast<uint64_t>(w));
    case TVM_GETITEMDATA:
        return m.GetItemData(l);
    case TVM_COUNTITEMS:
        return l ? m.CountRelated(*reinterpret_cast<const TVITEMW*>(l)) : 0;
    case TVM_SETCELLCOLORS: {
        if (!l) return -1;
        const auto& rec = *reinterpret_cast<const TreeListCellColours*>(l);
        // Bit 0 of flags chooses the text colour over the background.
        bool text = rec.flags & 1;
        auto colour = static_cast<COLORREF>(rec.colour);
        // Column 255 applies the colour to every column, or to one column when there are none, and
        // returns the result for column 0.
        if (rec.column == 255) {
            LRESULT first = -1;
            for (uint32_t c = 0; c < std::max<uint32_t>(1, m.columnCount); ++c) {
                LRESULT r = m.SetCellColour(static_cast<HTREEITEM>(w), c, text, colour);
                if (c == 0) first = r;
            }
            return first;
        }
        return m.SetCellColour(static_cast<HTREEITEM>(w), rec.column, text, colour);
    }
    case TVM_RUNDEFERRED:
        return m.RunDeferred();
    case TVM_SETRELATEDITEMS:
        return l ? m.SetRelated(*reinterpret_cast<const TVITEMW*>(l)) : 0;
    case TVM_MOVEITEMBEFORE:
    case TVM_MOVEITEMAFTER:
    case TVM_MOVEITEMFIRSTCHILD:
    case TVM_MOVEITEMLASTCHILD:
        // The offset from TVM_MOVEITEMBEFORE is passed as the kind of move, so these four message
        // codes are taken as consecutive.
        return m.Move(msg - TVM_MOVEITEMBEFORE, static_cast<HTREEITEM>(w), l);
    case TVM_GETITEMVISIBILITY:
        return m.GetVisibility(static_cast<UINT>(w), l);
    case TVM_SETOPTION:
        return GetSetOption(d, w, l);
    case TVM_FINDITEM:
        return l ? m.Find(static_cast<HTREEITEM>(w), *reinterpret_cast<const TreeListFind*>(l)) : 0;
    case TVM_GETCOUNTPERPAGE:
        return m.PageRows();
    case TVM_GETITEMEXTRA:
        return reinterpret_cast<LRESULT>(m.GetItemExtra(l));
    case TVM_GETEXTRASIZE:
        return m.ExtraSize();
    case TVM_SETEXTRASIZE:
        return m.SetExtraSize(l);
    case TVM_GETROWOFITEM:
        return m.RowOfItem(l);
    case TVM_GETROWCOUNT:
        return m.RowCount();
    case TVM_GETITEMOFROW:
        return m.ItemOfRow(l);
    case TVM_GETCELLTEXTCOLOR:
        return m.GetCellColour(static_cast<HTREEITEM>(w), static_cast<UINT>(l), true);
    case TVM_GETCELLBKCOLOR:
        return m.GetCellColour(static_cast<HTREEITEM>(w), static_cast<UINT>(l), false);
    case TVM_SETCELLTEXTCOLOR:
    case TVM_SETCELLBKCOLOR:
        // w packs the item into its low 24 bits and the column into bits 24 to 31. For example,
        // 0x03000045 means item 0x45 in column 3.
        return m.SetCellColour(static_cast<HTREEITEM>(w & 0xFFFFFF), static_cast<UINT>((w >> 24) & 0xFF),
                               msg == TVM_SETCELLTEXTCOLOR, static_cast<COLORREF>(l));
    case TVM_SELECTCELL:
        return SelectCell(d, w, l);
    case TVM_GETITEMRECT:
        return GetItemRect(d, w, reinterpret_cast<RECT*>(l));
    case TVM_CREATEDRAGIMAGE:
        return CreateDragImage(d, w, l);
    case TVM_EDITLABELW:
        return EditLabel(d, w, l);
    case TVM_ENDEDITLABELNOW:
        return EndEditNow(d, w != 0);
    case TVM_GETISEARCHSTRINGW:
        return GetSearchString(reinterpret_cast<char*>(l));
    case TVM_BEGINDRAG: {
        // The item number must lie between 1 and Capacity and name a live item; otherwise nothing
        // starts and 0 is returned.
        if (l <= 0 || l > static_cast<LPARAM>(m.Capacity()) || !m.ItemAt(static_cast<uint32_t>(l))) return 0;
        StartDrag(d, static_cast<uint32_t>(l), true);
        return 1;
    }
    case TVM_SETAUTOSCROLL:
        return SetAutoScroll(d, w, l);
    case TVM_SETDROPMARK:
        return SetDropMark(d, static_cast<int>(std::min<WPARAM>(w, 4096)), l);
    case TVM_SETMARKCELL:
        return SetMarkCell(d, w, l);
    case TVM_SETHOTCELL:
        return SetHotCell(d, w, l);
    case TVM_GETCOLUMNCOUNT:
        return d.columns.Count();
    case TVM_GETHEADER:
        return ToLParam(d.header);
    case TVM_SETCOLUMNCOLOR: {
        // The low word of w is the column and the high word the operation. Op 0 stores silently,
        // op 1 stores and repaints, and any higher op only reads. The previous value is returned
        // in every case.
        UINT column = static_cast<UINT>(w & 0xFFFF), op = static_cast<UINT>((w >> 16) & 0xFFFF);
        if (column >= kMaxColumns) return -1;
        LRESULT old = d.columnTextColours[column];
        if (op < 2) {
            d.columnTextColours[column] = static_cast<int32_t>(l);
            if (op == 1) d.InvalidateList();
        }
        return old;
    }
    default:
        return 0;
    }
}

}  // namespace

LRESULT TreeListProc(HWND hwnd, UINT msg, WPARAM w, LPARAM l)
{
    // WM_CREATE is handled before any record exists.
    if (msg == WM_CREATE) return OnCreate(hwnd, reinterpret_cast<const CREATESTRUCT*>(l));
    ControlData* d = DataOf(hwnd);
    // Messages arriving before creation or after the record is gone fall through to the default
    // procedure.
    if (!d) return DefWindowProc(hwnd, msg, w, l);
    if (msg == WM_NCDESTROY) {
        // The record pointer is cleared before the delete, and the lock is not taken for this last
        // message.
        SetWindowLongPtr(hwnd, 0, 0);
        delete d;
        ReturnResources();
        return 0;
    }
    // Every other message runs under the control's recursive lock, so handlers that send messages
    // back to this window can re-enter on the same thread.
    std::lock_guard<ControlLock> guard(d->lock);
    // Input messages are handled first and never reach the switch below.
    if (IsInputMessage(msg)) return InputMessage(*d, msg, w, l);
    switch (msg) {
    case WM_DESTROY:
        OnDestroy(*d);
        return 0;
    case WM_PAINT: {
        PAINTSTRUCT ps;
        // EndPaint is called even when BeginPaint returned no DC.
        HDC dc = BeginPaint(hwnd, &ps);
        if (dc) PaintControl(*d, dc, ps.rcPaint);
        EndPaint(hwnd, &ps);
        return 0;
    }
    case WM_PRINTCLIENT:
        // w carries the target DC, and the whole client area is painted into it.
        if (w) PaintControl(*d, reinterpret_cast<HDC>(w), RECT{0, 0, d->clientWidth, d->clientHeight});
        return 0;
    case WM_ERASEBKGND:
        // Reports the background as erased and leaves the painting to WM_PAINT.
        return 1;
    case WM_COMMAND:
        return EditorCommand(*d, w, l);
    case WM_CUT:
    case WM_COPY:
    case WM_PASTE:
    case WM_CLEAR:
        return ClipboardMessage(*d, msg);
    case WM_SIZE:
        Layout(*d);
        return 0;
    case WM_SETFOCUS:
    case WM_KILLFOCUS: {
        bool focus = msg == WM_SETFOCUS;
        // A repeated focus message for the state already held is ignored, so the parent is not
        // notified twice.
        if (d->hasFocus == focus) return 0;
        d->hasFocus = focus;
        d->InvalidateList();
        NMHDR hdr{hwnd, static_cast<UINT_PTR>(GetDlgCtrlID(hwnd)), focus ? NM_SETFOCUS : NM_KILLFOCUS};
        d->Notify(hdr);
        return 0;
    }
    case WM_ENABLE: {
        d->enabled = w != 0;
        // Disabling hides the tooltip and cancels any drag, and the model's copy of the style gets
        // WS_DISABLED.
        if (!d->enabled) {
            HideTip(*d);
            CancelDrag(*d, true);
        }
        d->model.style = d->enabled ? d->model.style & ~WS_DISABLED : d->model.style | WS_DISABLED;
        d->InvalidateList();
        return 0;
    }
    case WM_SETREDRAW:
        // While w is 0, invalidation is skipped. Turning drawing back on repaints everything and
        // refreshes both bars.
        d->redrawOff = w == 0;
        if (!d->redrawOff) {
            InvalidateRect(hwnd, nullptr, false);
            d->UpdateVScroll();
            d->UpdateHScroll();
        }
        return 0;
    case WM_SYSCOLORCHANGE:
        if (d->header) SendMessage(d->header, WM_SYSCOLORCHANGE, w, l);
        ResetDefaultColours(*d);
        d->InvalidateList();
        return 0;
    case WM_SHOWWINDOW:
        if (w) {
            SCROLLINFO si;
            si.fMask = SIF_RANGE;
            si.nMin = 0;
            // On show, both bars get the range 0 to 23 without a redraw. Clearing lastScrollTick
            // lets the next vertical update redraw at once.
            si.nMax = 23;
            SetScrollInfo(hwnd, SB_VERT, &si, false);
            SetScrollInfo(hwnd, SB_HORZ, &si, false);
            d->lastScrollTick = 0;
        }
        return DefWindowProc(hwnd, msg, w, l);
    case WM_DRAWITEM:
        // The parent receives the item drawing request with this control's id as wParam.
        return SendMessage(GetParent(hwnd), WM_DRAWITEM, static_cast<WPARAM>(GetDlgCtrlID(hwnd)), l);
    case WM_SETFONT:
        ApplyFont(*d, reinterpret_cast<HFONT>(w));
        // A nonzero l asks for the control to be repainted with the new font.
        if (l) d->InvalidateList();
        return 0;
    case WM_GETFONT:
        return reinterpret_cast<LRESULT>(d->font);
    case WM_NOTIFY: {
        auto* hdr = reinterpret_cast<NMHDR*>(l);
        // Notifications are routed by sender, to the header or the tooltip. Any other sender gets
        // 0.
        if (hdr && d->header && hdr->hwndFrom == d->header) return HeaderNotify(*d, *hdr);
        if (hdr && d->tooltip && hdr->hwndFrom == d->tooltip) return TooltipNotify(*d, *hdr);
        return 0;
    }
    case WM_STYLECHANGED:
        // Only changes to GWL_STYLE are acted on.
        if (static_cast<int>(w) == GWL_STYLE && l) {
            const auto* ss = reinterpret_cast<const STYLESTRUCT*>(l);
            d->model.style = ss->styleNew;
            d->enabled = !(ss->styleNew & WS_DISABLED);
            d->linesAtRoot = (ss->styleNew & TVS_LINESATROOT) && (ss->styleNew & (TVS_HASLINES | TVS_HASBUTTONS));
            const DWORD changed = ss->styleOld ^ ss->styleNew;
            if (changed & TVS_CHECKPARTNER) d->model.RecomputeRowHeight();
            if (changed & TVS_CHECKBOXES) {
                // Turning check boxes on makes default images only when no state list exists.
                // Turning them off removes the list only when it is the drawn default.
                if (ss->styleNew & TVS_CHECKBOXES) {
                    if (!d->images[2]) MakeDefaultStateImages(*d);
                } else if (d->defaultStateImages) {
                    if (d->ownsImages[2] && d->images[2]) ImageList_Destroy(d->images[2]);
                    d->images[2] = nullptr;
                    d->defaultStateImages = false;
                    ImageSizesChanged(*d);
                }
            }
            if (changed & TVS_NOTOOLTIPS) {
                HideTip(*d);
                // Allowing tooltips again creates a window only if none exists. Forbidding them
                // only hides the tip and keeps the window.
                if (!(ss->styleNew & TVS_NOTOOLTIPS) && !d->tooltip) {
                    d->tooltip = CreateWindowEx(WS_EX_TOPMOST, TOOLTIPS_CLASS, "", WS_POPUP, 0, 0, 0, 0, hwnd,
                                                kTooltipId, nullptr);
                    SetupTooltip(*d);
                }
            }
            if (changed & WS_DISABLED) HideTip(*d);
            d->InvalidateList();
        }
        return 0;
    case WM_GETDLGCODE: {
        const auto* m = reinterpret_cast<const MSG*>(l);
        // Enter is always taken from the dialog. Escape is taken only while an item is being
        // dragged, and otherwise arrows and characters are taken.
        if (m && m->message == WM_KEYDOWN && m->wParam == VK_RETURN) return DLGC_WANTALLKEYS;
        if (m && m->message == WM_KEYDOWN && m->wParam == VK_ESCAPE && d->model.dragItem) return DLGC_WANTALLKEYS;
        return DLGC_WANTARROWS | DLGC_WANTCHARS;
    }
    case WM_VSCROLL: {
        if (d->editing) return 0;
        // A low nibble of 12 marks a code whose position sits in bits 4 to 31 of w. For example,
        // (500 << 4) | 12 scrolls to 500. Other codes use the usual LOWORD and HIWORD split.
        int code = (w & 0xF) == 12 ? 12 : static_cast<int>(LOWORD(w));
        int pos = code == 12 ? static_cast<int>(w >> 4 & 0x0FFFFFFF) : static_cast<int>(HIWORD(w));
        if (code == SB_THUMBTRACK || code == SB_THUMBPOSITION) {
            SCROLLINFO si;
            si.fMask = SIF_TRACKPOS;
            // Above 32511 rows, a thumb drag reads the 32-bit nTrackPos instead of the 16-bit
            // position in HIWORD.
            if (d->model.RowCount() > 32511 && GetScrollInfo(hwnd, SB_VERT, &si)) pos = si.nTrackPos;
        }
        d->model.VScroll(code, pos);
        return 0;
    }
    case WM_HSCROLL: {
        if (d->editing) return 0;
        const int code = (w & 0xF) == 12 ? 12 : static_cast<int>(LOWORD(w));
        // One line is 16 pixels and one page is the client width. Codes not listed here, such as
        // SB_ENDSCROLL, change nothing.
        const int maxX = MaxScrollX(*d);
        int x = d->scrollX;
        switch (code) {
        case SB_LINEUP:
            x -= 16;
            break;
        case SB_LINEDOWN:
            x += 16;
            break;
        case SB_PAGEUP:
            x -= d->clientWidth;
            break;
        case SB_PAGEDOWN:
            x += d->clientWidth;
            break;
        case SB_THUMBPOSITION:
        case SB_THUMBTRACK:
            x = HIWORD(w);
            break;
        case 12:
            x = static_cast<int>(w >> 4 & 0x0FFFFFFF);
            break;
        case SB_TOP:
            x = 0;
            break;
        case SB_BOTTOM:
            x = maxX;
            break;
        default:
            return 0;
        }
        // The scroll bar flag and the code travel as the reason for the scroll.
        ScrollHorizontally(*d, x, TVSR_SCROLLBAR | static_cast<uint32_t>(code));
        return 0;
    }
    case CCM_GETUNICODEFORMAT:
        // Always reports that the control uses Unicode.
        return 1;
    default:
        break;
    }
    switch (msg) {
    case TVM_INSERTCOLUMN:
    case TVM_DELETECOLUMN:
    case TVM_GETCOLUMN:
    case TVM_SETCOLUMN:
    case TVM_GETCOLUMNWIDTH:
    case TVM_SETCOLUMNWIDTH:
    case TVM_SETCOLUMNORDERARRAY:
    case TVM_GETCOLUMNORDERARRAY:
    case TVM_SETCOLUMNEDITPARAM:
    case TVM_SETCOLUMNEDIT:
        return ColumnMessage(*d, msg, w, l);
    default:
        break;
    }
    // Any other message from TV_FIRST to 0x117F goes to ItemMessage, and everything else to the
    // default procedure.
    if (msg >= TV_FIRST && msg <= 0x117F) return ItemMessage(*d, msg, w, l);
    return DefWindowProc(hwnd, msg, w, l);
}

}  // namespace treelist

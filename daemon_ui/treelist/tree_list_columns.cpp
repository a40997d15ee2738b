// The column messages and the header child: creation, item updates and the
// header's notifications.
#include <algorithm>
#include <climits>
#include <new>

#include "daemon_ui/treelist/tree_list_window.h"
#include "platform/ui/controls.h"

namespace treelist {

using namespace win;

namespace {

// Control id given to the header child window.
constexpr UINT kHeaderId = 1;

// Snapshot of the widths by column index; slots past the column count stay 0. Callers take one
// before a change and pass it to AfterWidths to find the columns that changed.
std::array<int16_t, kMaxColumns> Widths(const ControlData& d)
{
    std::array<int16_t, kMaxColumns> w{};
    for (uint32_t c = 0; c < d.columns.Count(); ++c)
        w[c] = d.columns.Column(c).width;
    return w;
}

// Sends TVN_COLUMNCHANGED only with TVS_EX_COLUMNNOTIFY and an existing column. The position is
// the column's place in the display order; a column missing from the first Count entries gets
// Count.
void SendColumnChanged(ControlData& d, uint32_t column)
{
    if (!(d.model.exStyle & TVS_EX_COLUMNNOTIFY) || column >= d.columns.Count()) return;
    TreeListColumnChange cc;
    cc.hdr = {d.hwnd, static_cast<UINT_PTR>(GetDlgCtrlID(d.hwnd)), TVN_COLUMNCHANGED};
    cc.column = column;
    const auto& order = d.columns.Order();
    cc.position =
        static_cast<uint32_t>(std::find(order.begin(), order.begin() + d.columns.Count(), column) - order.begin());
    cc.left = d.columns.Left()[column];
    cc.width = d.columns.Column(column).width;
    d.Notify(cc.hdr);
}

// Gives the header every width that differs from its own.
void SyncHeader(ControlData& d)
{
    if (!d.header) return;
    // While syncingHeader is set, HeaderNotify ignores the width notifications these HDM_SETITEMW
    // calls raise, so the header does not feed the change back into Track.
    d.syncingHeader = true;
    for (uint32_t c = 0; c < d.columns.Count(); ++c) {
        HDITEM hi;
        hi.mask = HDI_WIDTH;
        SendMessage(d.header, HDM_GETITEMW, c, reinterpret_cast<LPARAM>(&hi));
        if (hi.cxy == d.columns.Column(c).width) continue;
        hi.cxy = d.columns.Column(c).width;
        SendMessage(d.header, HDM_SETITEMW, c, reinterpret_cast<LPARAM>(&hi));
    }
    d.syncingHeader = false;
}

// Common end of each width change: pushes widths to the header, notifies every column whose width
// differs from the before snapshot, then updates the horizontal scroll bar and repaints.
void AfterWidths(ControlData& d, const std::array<int16_t, kMaxColumns>& before)
{
    SyncHeader(d);
    auto after = Widths(d);
    for (uint32_t c = 0; c < d.columns.Count(); ++c)
        if (after[c] != before[c]) SendColumnChanged(d, c);
    d.UpdateHScroll();
    d.InvalidateList();
}

// Created on the first column insert. The header is as tall as a horizontal scroll bar, or 0 with
// TVS_EX_NOHEADER, and the list area shrinks by that before the row height is recomputed.
bool MakeHeader(ControlData& d)
{
    d.header = CreateWindowEx(0, WC_HEADER, "", WS_CHILD | WS_VISIBLE | HDS_DRAGDROP | HDS_BUTTONS, 0, 0, d.clientWidth,
                              0, d.hwnd, kHeaderId, nullptr);
    if (!d.header) return false;
    d.headerHeight = (d.model.exStyle & TVS_EX_NOHEADER) ? 0 : GetSystemMetrics(SM_CYHSCROLL);
    MoveWindow(d.header, 0, 0, d.clientWidth, d.headerHeight, true);
    // Header images come from image list 5 when it is set, else from list 0.
    HIMAGELIST list = d.images[5] ? d.images[5] : d.images[0];
    SendMessage(d.header, HDM_SETIMAGELIST, 0, reinterpret_cast<LPARAM>(list));
    SendMessage(d.header, WM_SETFONT, reinterpret_cast<WPARAM>(DefaultFont(false)), 0);
    d.model.SetListHeight(d.clientHeight - d.headerHeight);
    d.model.RecomputeRowHeight();
    return true;
}

// The handle is cleared before DestroyWindow so any message sent during destruction sees no
// header; the list gets the whole client height back.
void DropHeader(ControlData& d)
{
    HWND h = d.header;
    d.header = nullptr;
    d.headerHeight = 0;
    if (h) DestroyWindow(h);
    d.model.SetListHeight(d.clientHeight);
}

// Returns the new column's index or -1. position is clamped to the column count, so a large value
// appends: with 3 columns, position 10 inserts at 3.
LRESULT InsertColumn(ControlData& d, WPARAM position, const TreeListColumnInfo* ci)
{
    if (!ci || d.columns.Count() >= kMaxColumns) return -1;
    const bool first = !d.header;
    // The first column creates the header; if that fails nothing has been changed yet.
    if (first && !MakeHeader(d)) return -1;
    auto before = Widths(d);
    int pos = static_cast<int>(std::min<WPARAM>(position, d.columns.Count()));
    int idx = d.columns.Insert(pos, *ci);
    if (idx < 0) return -1;
    HDITEM hi;
    hi.mask = HDI_WIDTH | HDI_FORMAT;
    hi.cxy = d.columns.Column(static_cast<uint32_t>(idx)).width;
    hi.fmt = ci->fmt;
    if (ci->mask & TVCF_TEXT) {
        hi.mask |= HDI_TEXT;
        hi.pszText = ci->text;
    }
    if (ci->mask & TVCF_IMAGE) {
        hi.mask |= HDI_IMAGE;
        hi.iImage = ci->image;
    }
    d.syncingHeader = true;
    LRESULT r = SendMessage(d.header, HDM_INSERTITEMW, static_cast<WPARAM>(idx), reinterpret_cast<LPARAM>(&hi));
    d.syncingHeader = false;
    // Any failure after the column was added, a header refusal or a failed cell allocation,
    // removes the column again and, if it was the only one, the header too.
    bool ok = r >= 0;
    if (ok) {
        try {
            d.model.InsertColumnCells(static_cast<uint32_t>(idx));
        } catch (const std::bad_alloc&) {
            SendMessage(d.header, HDM_DELETEITEM, static_cast<WPARAM>(idx), 0);
            ok = false;
        }
    }
    if (!ok) {
        d.columns.Delete(static_cast<uint32_t>(idx), true);
        if (d.columns.Count() == 0) DropHeader(d);
        return -1;
    }
    // Per-column text colours and the before snapshot shift right by one from idx to match the new
    // indices; the new column starts with colour -1 and its own width in the snapshot, so
    // AfterWidths does not report it and it is notified on its own below.
    for (int c = kMaxColumns - 1; c > idx; --c)
        d.columnTextColours[static_cast<size_t>(c)] = d.columnTextColours[static_cast<size_t>(c - 1)];
    d.columnTextColours[static_cast<size_t>(idx)] = -1;
    for (int c = kMaxColumns - 1; c > idx; --c)
        before[static_cast<size_t>(c)] = before[static_cast<size_t>(c - 1)];
    before[static_cast<size_t>(idx)] = d.columns.Column(static_cast<uint32_t>(idx)).width;
    d.model.columnCount = d.columns.Count();
    AfterWidths(d, before);
    SendColumnChanged(d, static_cast<uint32_t>(idx));
    return idx;
}

// Returns 1 on success, 0 for a column out of range or one the column list refuses. Every stored
// column index is adjusted: an editor in the deleted column is cancelled and destroyed, one to its
// right moves left by one.
LRESULT DeleteColumn(ControlData& d, WPARAM column)
{
    if (column >= d.columns.Count()) return 0;
    auto col = static_cast<uint32_t>(column);
    auto before = Widths(d);
    if (!d.columns.Delete(col)) return 0;
    if (d.edit.column == col) {
        d.CancelEdit();
        DestroyEditor(d);
    } else if (d.edit.column > col) {
        --d.edit.column;
    }
    if (d.input.pressedColumn == col) d.model.pressedItem = 0;
    if (d.tip.column == col) HideTip(d);
    d.model.DropColumnReferences(col);
    d.model.DeleteColumnCells(col);
    // Colours and the snapshot shift left to match the remaining columns; the freed last colour
    // slot gets -1.
    for (uint32_t c = col; c + 1 < kMaxColumns; ++c) {
        d.columnTextColours[c] = d.columnTextColours[c + 1];
        before[c] = before[c + 1];
    }
    d.columnTextColours[kMaxColumns - 1] = -1;
    d.model.columnCount = d.columns.Count();
    if (d.header) {
        d.syncingHeader = true;
        SendMessage(d.header, HDM_DELETEITEM, column, 0);
        d.syncingHeader = false;
    }
    // With no columns left the header is removed and the row height is no longer fixed; no width
    // notifications are sent in this case.
    if (d.columns.Count() == 0) {
        DropHeader(d);
        d.model.rowHeightFixed = false;
        d.model.RecomputeRowHeight();
        d.InvalidateList();
        return 1;
    }
    AfterWidths(d, before);
    return 1;
}

// Reads format, width and image from the header; text only with TVCF_TEXT, into the caller's
// buffer of textMax bytes (0 without a buffer). The format is reduced to its justification bits; a
// failed header call returns 0.
LRESULT GetColumn(ControlData& d, WPARAM column, TreeListColumnInfo* ci)
{
    if (!ci || !d.header || column >= d.columns.Count()) return 0;
    HDITEM hi;
    hi.mask = HDI_FORMAT | HDI_WIDTH | HDI_IMAGE;
    if (ci->mask & TVCF_TEXT) {
        hi.mask |= HDI_TEXT;
        hi.pszText = ci->text;
        hi.cchTextMax = ci->text ? ci->textMax : 0;
    }
    if (!SendMessage(d.header, HDM_GETITEMW, column, reinterpret_cast<LPARAM>(&hi))) return 0;
    if (ci->mask & TVCF_FMT) ci->fmt = hi.fmt & HDF_JUSTIFYMASK;
    if (ci->mask & TVCF_WIDTH) ci->width = hi.cxy;
    if (ci->mask & TVCF_IMAGE) ci->image = hi.iImage;
    return 1;
}

LRESULT SetColumn(ControlData& d, WPARAM column, const TreeListColumnInfo* ci)
{
    if (!ci || !d.header || column >= d.columns.Count()) return 0;
    auto col = static_cast<uint32_t>(column);
    auto before = Widths(d);
    TreeListColumn& c = d.columns.Column(col);
    int width = ci->width;
    // TVCW_LOCKEDORCURRENT takes the locked width, or the current one when the column is not
    // locked; the result is then clamped by ClampWidth.
    if ((ci->mask & TVCF_WIDTH) && width == TVCW_LOCKEDORCURRENT) width = c.lockedWidth ? c.lockedWidth : c.width;
    width = ClampWidth(width);
    HDITEM hi;
    if (ci->mask & TVCF_FMT) {
        hi.mask |= HDI_FORMAT;
        hi.fmt = ci->fmt | HDF_STRING;
    }
    if (ci->mask & TVCF_IMAGE) {
        hi.mask |= HDI_IMAGE;
        hi.iImage = ci->image;
    }
    if (ci->mask & TVCF_WIDTH) {
        hi.mask |= HDI_WIDTH;
        hi.cxy = width;
    }
    if (ci->mask & TVCF_TEXT) {
        hi.mask |= HDI_TEXT;
        hi.pszText = ci->text;
    }
    LRESULT r = 1;
    if (hi.mask) {
        d.syncingHeader = true;
        r = SendMessage(d.header, HDM_SETITEMW, column, reinterpret_cast<LPARAM>(&hi));
        d.syncingHeader = false;
        // A header refusal returns 0 before any column field is changed.
        if (!r) return 0;
    }
    // Stored alignment: right 2, centre 1, any other format 0.
    if (ci->mask & TVCF_FMT) c.align = ci->fmt == TVCFMT_RIGHT ? 2 : ci->fmt == TVCFMT_CENTER ? 1 : 0;
    if (ci->mask & TVCF_MINWIDTH) {
        c.minWidth = MinimumOf(ci->minWidth);
        // A negative minimum width is stored but does not bind; FitWidth honours the minimum only
        // when minBinding is 1.
        c.minBinding = ci->minWidth >= 0 ? 1 : 0;
    }
    if (ci->mask & TVCF_WIDTH) {
        // With TVCF_REFIT and at least one variable-width column the change is shared: with
        // TVCFMT_REFIT the new width also becomes the nominal width and all columns are refitted,
        // otherwise SetWidth spreads it.
        const bool share = (ci->mask & TVCF_REFIT) && d.columns.VariableCount() > 0;
        if (share && (ci->fmt & TVCFMT_REFIT)) {
            d.columns.Column(col).nominalWidth = d.columns.Column(col).width = static_cast<int16_t>(width);
            if (ci->mask & TVCF_LOCK) d.columns.Lock(col, (ci->fmt & TVCFMT_LOCK) != 0);
            d.columns.Refit();
        } else {
            d.columns.SetWidth(col, width, share);
        }
    }
    if (ci->mask & TVCF_LOCK) d.columns.Lock(col, (ci->fmt & TVCFMT_LOCK) != 0);
    if (ci->mask & TVCF_MARK) d.columns.Column(col).marked = (ci->fmt & TVCFMT_MARK) ? 1 : 0;
    if (ci->mask & TVCF_OWNERDRAW)
        d.columns.Column(col).ownerDraw = (static_cast<uint32_t>(ci->fmt) & TVCFMT_OWNERDRAW) ? 1 : 0;
    // The marked-column mask is rebuilt from scratch, bit x for column x.
    d.markedColumns = 0;
    for (uint32_t x = 0; x < d.columns.Count(); ++x)
        if (d.columns.Column(x).marked) d.markedColumns |= 1u << x;
    AfterWidths(d, before);
    return r;
}

// A null order with TVCO_FROMHEADER reads the header's current order, as posted after a header
// drag; any other null call returns 0. The header is told the new order only when the caller
// supplied it, since an order read from the header is already in place.
LRESULT SetColumnOrder(ControlData& d, WPARAM count, const uint32_t* order)
{
    std::vector<uint32_t> fromHeader;
    if (!order) {
        if (count != TVCO_FROMHEADER || !d.header) return 0;
        std::vector<int> o(d.columns.Count());
        if (!SendMessage(d.header, HDM_GETORDERARRAY, o.size(), reinterpret_cast<LPARAM>(o.data()))) return 0;
        for (int x : o)
            fromHeader.push_back(static_cast<uint32_t>(x));
        order = fromHeader.data();
        count = fromHeader.size();
    }
    auto old = d.columns.Order();
    LRESULT r = d.columns.SetOrder(order, count);
    // SetOrder's result is returned as is unless it is 1 and the order really changed; only then
    // is every column notified and the list repainted.
    if (r != 1 || old == d.columns.Order()) return r;
    if (d.header && fromHeader.empty()) {
        std::vector<int> o(order, order + count);
        d.syncingHeader = true;
        SendMessage(d.header, HDM_SETORDERARRAY, o.size(), reinterpret_cast<LPARAM>(o.data()));
        d.syncingHeader = false;
    }
    for (uint32_t c = 0; c < d.columns.Count(); ++c)
        SendColumnChanged(d, c);
    d.InvalidateList();
    return 1;
}

// Unpacks wParam as TVCOLUMNEDIT builds it: flags bits 0-7, mode 8-10, column 11-16, separator
// 17-24, max entries 25-31. Example: TVCOLUMNEDIT(2, TVCE_COMBO, TVCEF_ARRAY) is 0x1208, giving
// flags 8, mode 2, column 2. Column 0 cannot take modes 6 and 7.
LRESULT SetColumnEdit(ControlData& d, WPARAM w, LPARAM data)
{
    const uint32_t flags = w & 0xFF, mode = (w >> 8) & 7, column = (w >> 11) & 0x3F;
    const uint32_t extra2 = (w >> 17) & 0xFF, extra1 = (w >> 25) & 0x7F;
    if (column >= d.columns.Count() || (column == 0 && mode >= 6)) return 0;
    TreeListColumn& c = d.columns.Column(column);
    // The editor's choices are copied: the caller's list may go away.
    std::vector<std::string> list;
    if (data) {
        if (flags & 0x8) {
            const auto* arr = reinterpret_cast<const char* const*>(data);
            // With flag 0x8, data is a null-terminated string array read up to max entries, or
            // 1024 when that is 0; otherwise data is a single string.
            uint32_t limit = extra1 ? extra1 : 1024;
            for (uint32_t i = 0; i < limit && arr[i]; ++i)
                list.emplace_back(arr[i]);
        } else {
            list.emplace_back(reinterpret_cast<const char*>(data));
        }
    }
    c.editMode = static_cast<uint8_t>(mode);
    // Mode 0 drops the flags. The edit param resets to -1; TVM_SETCOLUMNEDITPARAM can set it only
    // while the mode is non-zero.
    c.editFlags = static_cast<uint8_t>(mode ? flags : 0);
    c.editExtra1 = static_cast<uint8_t>(extra1);
    c.editExtra2 = static_cast<uint8_t>(extra2);
    c.editList = std::move(list);
    c.editParam = -1;
    // Modes 6 and 7 need the cell check images, made on demand, and the row height may have to
    // grow for them.
    if (mode >= 6) {
        if (!d.images[3]) MakeDefaultCellImages(d);
        d.model.RecomputeRowHeight();
    }
    d.InvalidateList();
    return 1;
}

// The widest shown content of a column, for a divider double click.
int FitWidth(ControlData& d, uint32_t column)
{
    int widest = 0;
    const auto& m = d.model;
    for (uint32_t item : m.Rows()) {
        const auto* it = m.ItemAt(item);
        if (!it) continue;
        int w;
        // Column 0 counts item image, indent per level, text and 8 pixels, plus one grid pixel,
        // the root-line indent and a state image when present. Example: level 2, indent 19,
        // 16-pixel image, 100-pixel text and nothing else give 16 + 38 + 100 + 8 = 162.
        if (column == 0) {
            int image = 0, cx = 0, cy = 0;
            if (d.images[0] && (it->flags & IF_IMAGE) && ImageList_GetIconSize(d.images[0], &cx, &cy)) image = cx;
            w = image + static_cast<int>(it->level) * m.Indent() + d.TextWidth(it->text, it->state & TVIS_BOLD) + 8;
            if (m.exStyle & TVS_EX_GRID) w += 1;
            if (d.linesAtRoot) w += m.Indent();
            if (d.images[2] && ImageList_GetIconSize(d.images[2], &cx, &cy)) w += cx;
        } else {
            const auto* cell = m.CellAt(item, column);
            if (!cell) continue;
            int image = 0, cx = 0, cy = 0;
            if (d.images[0] && (cell->flags & IF_IMAGE) && ImageList_GetIconSize(d.images[0], &cx, &cy)) image = cx;
            w = image + d.TextWidth(cell->text, false) + 8;
        }
        widest = std::max(widest, w);
    }
    // The result is at least 8 pixels, and at least the minimum width when that binds.
    widest = std::max(widest, 8);
    const auto& c = d.columns.Column(column);
    if (c.minBinding) widest = std::max<int>(widest, c.minWidth);
    return widest;
}

// Track may change more columns than the dragged one; each column it reports gets a notification.
void ApplyTrack(ControlData& d, uint32_t column, int width)
{
    auto changed = d.columns.Track(column, width);
    SyncHeader(d);
    for (uint32_t c : changed)
        SendColumnChanged(d, c);
    d.UpdateHScroll();
    d.InvalidateList();
}

}  // namespace

// A non-zero answer to begin-track or begin-drag makes the header refuse the action.
LRESULT HeaderNotify(ControlData& d, NMHDR& hdr)
{
    auto& nm = reinterpret_cast<NMHEADER&>(hdr);
    const int item = nm.iItem;
    const bool valid = item >= 0 && static_cast<uint32_t>(item) < d.columns.Count();
    switch (hdr.code) {
    case HDN_BEGINTRACKW: {
        if (!valid) return 1;
        const auto& c = d.columns.Column(static_cast<uint32_t>(item));
        if (d.model.exStyle & TVS_EX_NOCOLUMNRESIZE) return 1;
        // A locked column of width 0 cannot be grabbed, so the press is ended and a new one posted
        // 2 pixels left of the column's left edge, on the divider before it.
        if (c.lockedWidth && c.width == 0) {
            // Hand the drag to the divider on the left.
            POINT pt;
            GetCursorPos(&pt);
            ScreenToClient(d.header, &pt);
            int left = d.columns.Left()[static_cast<size_t>(item)];
            PostMessage(d.header, WM_LBUTTONUP, 0, MAKELPARAM(pt.x, pt.y));
            PostMessage(d.header, WM_LBUTTONDOWN, MK_LBUTTON, MAKELPARAM(left - 2, pt.y));
            return 1;
        }
        return d.columns.BeginTrackAllowed(static_cast<uint32_t>(item)) ? 0 : 1;
    }
    case HDN_TRACKW:
    case HDN_ENDTRACKW:
    case HDN_ITEMCHANGEDW:
        // Width changes the control made itself while syncingHeader is set are ignored, as are
        // ones without a width.
        if (d.syncingHeader || !valid || !nm.pitem || !(nm.pitem->mask & HDI_WIDTH)) return 0;
        ApplyTrack(d, static_cast<uint32_t>(item), nm.pitem->cxy);
        return 0;
    case HDN_DIVIDERDBLCLICKW: {
        if (!valid || (d.model.exStyle & TVS_EX_NOCOLUMNRESIZE)) return 0;
        if (d.columns.Column(static_cast<uint32_t>(item)).lockedWidth) return 0;
        ApplyTrack(d, static_cast<uint32_t>(item), FitWidth(d, static_cast<uint32_t>(item)));
        return 0;
    }
    case HDN_BEGINDRAG:
        // Columns can be dragged only with TVS_EX_COLUMNDRAG, and column 0 never.
        return (d.model.exStyle & TVS_EX_COLUMNDRAG) && item > 0 ? 0 : 1;
    case HDN_ENDDRAG:
        // A drop into place 0 is refused so column 0 stays first; otherwise the new order is read
        // back after the header finishes, through a posted TVM_SETCOLUMNORDERARRAY.
        if (nm.pitem && (nm.pitem->mask & HDI_ORDER) && nm.pitem->iOrder == 0) return 1;
        PostMessage(d.hwnd, TVM_SETCOLUMNORDERARRAY, TVCO_FROMHEADER, 0);
        return 0;
    case HDN_ITEMCLICKW:
    case HDN_ITEMDBLCLICKW: {
        // Passed on to the parent as if sent by the control itself, with the control's handle and
        // id.
        NMHEADER copy = nm;
        copy.hdr.hwndFrom = d.hwnd;
        copy.hdr.idFrom = static_cast<UINT_PTR>(GetDlgCtrlID(d.hwnd));
        return d.Notify(copy.hdr);
    }
    // The parent gets TVN_HEADERRCLICK with the header's hit-test result for the cursor, placed at
    // offset 24 right after the NMHDR.
    case win::NM_RCLICK: {
        struct {
            NMHDR hdr;
            HDHITTESTINFO hit;
        } rc;
        rc.hdr = {d.hwnd, static_cast<UINT_PTR>(GetDlgCtrlID(d.hwnd)), TVN_HEADERRCLICK};
        GetCursorPos(&rc.hit.pt);
        ScreenToClient(d.header, &rc.hit.pt);
        SendMessage(d.header, HDM_HITTEST, 0, reinterpret_cast<LPARAM>(&rc.hit));
        static_assert(offsetof(decltype(rc), hit) == 24);
        d.Notify(rc.hdr);
        return 0;
    }
    default:
        return 0;
    }
}

LRESULT ColumnMessage(ControlData& d, UINT msg, WPARAM w, LPARAM l)
{
    switch (msg) {
    case TVM_INSERTCOLUMN:
        return InsertColumn(d, w, reinterpret_cast<const TreeListColumnInfo*>(l));
    case TVM_DELETECOLUMN:
        return DeleteColumn(d, w);
    case TVM_GETCOLUMN:
        return GetColumn(d, w, reinterpret_cast<TreeListColumnInfo*>(l));
    case TVM_SETCOLUMN:
        return SetColumn(d, w, reinterpret_cast<const TreeListColumnInfo*>(l));
    case TVM_GETCOLUMNWIDTH: {
        if (!d.header || w >= d.columns.Count()) return 0;
        HDITEM hi;
        hi.mask = HDI_WIDTH;
        return SendMessage(d.header, HDM_GETITEMW, w, reinterpret_cast<LPARAM>(&hi)) ? hi.cxy : 0;
    }
    // The width is clamped and set in the header only; the column data follows through the
    // header's width notification into ApplyTrack, since syncingHeader is not set here.
    case TVM_SETCOLUMNWIDTH: {
        if (!d.header || w >= d.columns.Count()) return 0;
        HDITEM hi;
        hi.mask = HDI_WIDTH;
        hi.cxy = ClampWidth(l);
        return SendMessage(d.header, HDM_SETITEMW, w, reinterpret_cast<LPARAM>(&hi));
    }
    case TVM_SETCOLUMNORDERARRAY:
        return SetColumnOrder(d, w, reinterpret_cast<const uint32_t*>(l));
    case TVM_GETCOLUMNORDERARRAY:
        if (!d.header || !l) return 0;
        return SendMessage(d.header, HDM_GETORDERARRAY, w, l);
    case TVM_SETCOLUMNEDITPARAM: {
        if (w >= d.columns.Count() || d.columns.Column(static_cast<uint32_t>(w)).editMode == 0) return 0;
        d.columns.Column(static_cast<uint32_t>(w)).editParam = static_cast<int>(l);
        return 1;
    }
    case TVM_SETCOLUMNEDIT:
        return SetColumnEdit(d, w, l);
    default:
        return 0;
    }
}

// The column list gets the new client width, the header is resized to it, and AfterWidths reports
// the columns whose width changed.
void ColumnsAfterResize(ControlData& d, int width)
{
    auto before = Widths(d);
    d.columns.SetClientWidth(width);
    if (d.header) MoveWindow(d.header, 0, 0, d.clientWidth, d.headerHeight, true);
    AfterWidths(d, before);
}

}  // namespace treelist

// Painting of the tree list: rows in tree order, column 0 with indentation,
// lines, buttons, state images, images and text, the cells, selection and
// focus marks, the grid, the fixed-row separator, the drop mark and the draw
// callback. Every area is filled once through the column clip regions; the
// window is never erased.
#include <algorithm>
#include <climits>
#include <cstring>
#include <string>
#include <vector>

#include "daemon_ui/treelist/tree_list_window.h"
#include "platform/ui/controls.h"

namespace treelist {

using namespace win;

namespace {

// Upper bounds for the drag image bitmap: CreateDragImage clamps its width to 1..240 and its
// height to 1..32 pixels, so a 40-pixel row yields a 32-pixel-high image.
constexpr int kDragImageMaxW = 240, kDragImageMaxH = 32;
// Fills the whole drag bitmap before the image and text are drawn, and is passed to
// ImageList_AddMasked so that every pixel still in this colour becomes transparent.
constexpr COLORREF kDragMaskColour = 0x5B4D7B;
// Cell texts (column > 0) are measured and ellipsized on their first 253 bytes at most; column-0
// text is always measured in full.
constexpr size_t kCellMeasureMax = 253;
// Size of the stack buffer offered to the parent in TVN_GETDISPINFOW; cchTextMax is one less, and
// Resolve forces the last byte to NUL.
constexpr size_t kDispBuffer = 260;

// 7/8 of a colour: each channel minus an eighth.
COLORREF SevenEighths(COLORREF c)
{
    // Example: a channel of 200 becomes 200 - 25 = 175 and one of 7 stays 7, because 7 >> 3 is 0;
    // used to dim own back colours inside marked columns.
    auto ch = [](int v) { return v - (v >> 3); };
    return RGB(ch(GetRValue(c)), ch(GetGValue(c)), ch(GetBValue(c)));
}

// An empty or inverted rectangle is skipped; otherwise ExtTextOut with ETO_OPAQUE and no text
// fills it with the background colour, which stays set on the DC afterwards.
void Fill(HDC dc, RECT r, COLORREF c)
{
    if (r.right <= r.left || r.bottom <= r.top) return;
    SetBkColor(dc, c);
    ExtTextOut(dc, 0, 0, ETO_OPAQUE, &r, "");
}

// The cut text that fits in `room` pixels followed by "...".
std::string Ellipsized(HDC dc, std::string_view text, int room, size_t maxBytes)
{
    // The width of "..." is reserved first, so with room 100 and an ellipsis of 12 the prefix must
    // fit in 88 pixels; when room is smaller than the ellipsis, fit is 0 and only "..." is
    // returned.
    SIZE e;
    GetTextExtentPoint32(dc, "...", &e);
    std::string_view measured = text.substr(0, std::min(text.size(), maxBytes));
    int fit = 0;
    GetTextExtentExPoint(dc, measured, std::max(0, room - e.cx), &fit, nullptr, nullptr);
    std::string out(measured.substr(0, static_cast<size_t>(fit)));
    out += "...";
    return out;
}

// Empty text answers 0 without a GDI call; DT_CALCRECT only computes the rectangle and draws
// nothing.
int Measure(HDC dc, std::string_view text)
{
    if (text.empty()) return 0;
    RECT r{0, 0, 0, 0};
    DrawTextEx(dc, text, &r, DT_CALCRECT | DT_SINGLELINE | DT_VCENTER | DT_NOPREFIX, nullptr);
    return r.right - r.left;
}

// The text, images and children of an item or cell with its callbacks
// resolved through TVN_GETDISPINFOW.
struct View {
    // The text as it is to be shown: the stored copy, or the parent's answer when the text is a
    // callback.
    std::string text;
    // Set when the text came from the parent; such widths are never written to the width cache.
    bool callbackText = false;
    int image = I_IMAGENONE;
    int selectedImage = I_IMAGENONE;
    int children = 0;  // callback children: the parent's answer
};

// Answers false when the item went away during the notification.
bool Resolve(ControlData& d, uint32_t n, uint32_t column, View& v)
{
    // Column 0 reads the item, other columns read the cell; a missing cell answers true with an
    // empty View. The parent is asked only when at least one field is flagged as a callback, and
    // only for those fields.
    TreeModel& m = d.model;
    const TreeListItem* it = m.ItemAt(n);
    if (!it) return false;
    UINT mask = 0;
    if (column == 0) {
        v.text = it->text;
        v.image = it->image;
        v.selectedImage = it->selectedImage;
        if (it->callbacks & CB_TEXT) mask |= TVIF_TEXT;
        if (it->callbacks & CB_IMAGE) mask |= TVIF_IMAGE;
        if (it->callbacks & CB_SELIMAGE) mask |= TVIF_SELECTEDIMAGE;
        if (it->callbacks & CB_CHILDREN) mask |= TVIF_CHILDREN;
    } else {
        const TreeListCell* c = m.CellAt(n, column);
        if (!c) return true;
        v.text = c->text;
        v.image = c->image;
        if (c->callbacks & CB_TEXT) mask |= TVIF_TEXT;
        if (c->callbacks & CB_IMAGE) mask |= TVIF_IMAGE;
    }
    v.callbackText = mask & TVIF_TEXT;
    if (!mask) return true;
    // Zeroed so that a parent which writes nothing still leaves a terminated empty string.
    char buffer[kDispBuffer] = {};
    NMTVDISPINFOW di;
    di.hdr = {d.hwnd, static_cast<UINT_PTR>(GetDlgCtrlID(d.hwnd)), TVN_GETDISPINFOW};
    // State, handle and param are always sent so that the parent can identify the item;
    // TVIF_SUBITEM is added only for cells.
    di.item.mask = mask | TVIF_STATE | TVIF_HANDLE | TVIF_PARAM | (column ? TVIF_SUBITEM : 0);
    di.item.hItem = n;
    di.item.state = it->state;
    di.item.stateMask = 0xFFFFFFFF;
    di.item.lParam = static_cast<LPARAM>(it->data);
    di.item.pszText = buffer;
    di.item.cchTextMax = kDispBuffer - 1;
    di.item.iImage = v.image;
    di.item.iSelectedImage = v.selectedImage;
    // For cells, the column number travels in cChildren; column 0 leaves that field unset.
    if (column) di.item.cChildren = static_cast<int>(column);
    // The parent runs inside this call and may delete items, so the item is looked up again
    // afterwards and `it` is not used any more.
    d.Notify(di.hdr);
    if (!m.ItemAt(n)) return false;
    // The parent may leave a null or callback pointer (taken as empty text), fill this buffer (its
    // last byte is forced to NUL), or point to its own string, which is read for at most 65535
    // bytes.
    if (mask & TVIF_TEXT) {
        const char* p = di.item.pszText;
        if (!p || p == LPSTR_TEXTCALLBACK)
            v.text.clear();
        else if (p == buffer) {
            buffer[kDispBuffer - 1] = '\0';
            v.text = buffer;
        } else {
            v.text.assign(p, strnlen(p, 65535));
        }
    }
    if (mask & TVIF_IMAGE) v.image = di.item.iImage;
    if (mask & TVIF_SELECTEDIMAGE) v.selectedImage = di.item.iSelectedImage;
    if (mask & TVIF_CHILDREN) v.children = di.item.cChildren;
    return true;
}

int IconWidth(HIMAGELIST list)
{
    // A null list answers 0, so callers can use the width or height of an absent list directly in
    // layout arithmetic.
    int cx = 0, cy = 0;
    if (list) ImageList_GetIconSize(list, &cx, &cy);
    return cx;
}

int IconHeight(HIMAGELIST list)
{
    int cx = 0, cy = 0;
    if (list) ImageList_GetIconSize(list, &cx, &cy);
    return cy;
}

HIMAGELIST ItemImageList(const ControlData& d, int image)
{
    // An image with bit 0x40000000 set that is neither I_IMAGECALLBACK nor I_IMAGENONE is drawn
    // from images[4], or from images[0] when images[4] is absent; every other image uses
    // images[0].
    if (image != I_IMAGECALLBACK && image != I_IMAGENONE && (image & 0x40000000))
        return d.images[4] ? d.images[4] : d.images[0];
    return d.images[0];
}

// One Painter serves one paint call: Run reads the style settings, builds one clip region per
// column, paints the visible rows top to bottom, fills what is left below, draws the focus frame
// and then frees the regions.
class Painter {
public:
    Painter(ControlData& d, HDC dc, const RECT& area) : d_(d), m_(d.model), dc_(dc), area_(area) {}

    void Run()
    {
        rh_ = m_.RowHeight();
        grid_ = m_.exStyle & TVS_EX_GRID;
        // With the grid on, the bottom pixel line of every row is kept for the grid line, so a row
        // height of 18 gives 17 painted pixels.
        drawnH_ = rh_ - (grid_ ? 1 : 0);
        alt_ = m_.exStyle & TVS_EX_ALTCOLOURS;
        disabledLook_ = !d_.enabled && (m_.exStyle & TVS_EX_DISABLEDLOOK);
        background_ = disabledLook_ ? d_.colours[15] : d_.colours[0];
        // Has to come before the row loop, because PaintRow selects these regions as clip regions.
        BuildRegions();
        SelectObject(dc_, d_.font);
        SetBkMode(dc_, TRANSPARENT);
        SetTextAlign(dc_, TA_LEFT | TA_TOP);
        // The ellipsis widths of the normal and the bold font are kept in ControlData for other
        // code; the normal font is selected again afterwards.
        HDC dc = dc_;
        SIZE e;
        GetTextExtentPoint32(dc, "...", &e);
        d_.ellipsisWidth = e.cx;
        SelectObject(dc, d_.boldFont);
        GetTextExtentPoint32(dc, "...", &e);
        d_.boldEllipsisWidth = e.cx;
        SelectObject(dc, d_.font);

        int y = d_.headerHeight;
        uint32_t screen = 0;
        int widest = 0;
        // The first fixedRows screen rows show model rows 0..fixedRows-1, and later screen rows
        // show screen + TopRow; with 2 fixed rows and TopRow 10, screen row 2 shows row 12.
        for (;; ++screen) {
            // Read afresh each row: the parent may delete rows inside a callback notification.
            uint64_t r = screen < m_.fixedRows ? screen : uint64_t{screen} + m_.TopRow();
            // Running out of rows marks that the last row was reached, which PaintBelow needs to
            // place a drop mark after the last row.
            if (r >= m_.RowCount()) {
                allRows_ = true;
                break;
            }
            if (y >= area_.bottom || y >= d_.clientHeight) break;
            // Rows that lie wholly above the paint area are not painted, but y still advances past
            // them.
            if (y + rh_ > area_.top) widest = std::max(widest, PaintRow(static_cast<uint32_t>(r), y, screen));
            y += rh_;
        }
        // The widest text extent is tracked only without columns, where it decides the horizontal
        // scroll range.
        if (d_.columns.Count() == 0) widest_ = widest;
        PaintBelow(y);
        SelectClipRgn(dc_, nullptr);
        // With the keyboard here and no caret row on show (tabbed into, say),
        // a dotted frame round the list shows where the keys go.
        const TreeListItem* caret = m_.ItemAt(m_.Caret());
        // The row field is one-based and 0 means the caret item is not shown; the result is also
        // stored for other code to read.
        d_.focusFrame = d_.hasFocus && !(caret && caret->row);
        if (d_.focusFrame) {
            IntersectClipRect(dc_, area_.left, area_.top, area_.right, area_.bottom);
            DottedFrame({0, d_.headerHeight, d_.clientWidth, d_.clientHeight});
            SelectClipRgn(dc_, nullptr);
        }
        // The Painter owns every region it built, so all of them are deleted here once painting is
        // over.
        for (auto& c : regions_)
            DeleteObject(c.rgn);
        if (extraRgn_) DeleteObject(extraRgn_);
        // The stored extent only grows during painting; the scroll bar is updated only when it
        // does.
        if (d_.columns.Count() == 0 && widest_ > d_.widestExtent) {
            d_.widestExtent = widest_;
            d_.UpdateHScroll();
        }
    }

private:
    // A column's left and right edges in client coordinates after horizontal scrolling, with a
    // clip region cut to the paint area.
    struct Region {
        uint32_t column;
        int left, right;
        HRGN rgn;
    };

    // Without columns a single region for column 0 spans from -scrollX to the client width.
    // Otherwise one region per column is added in display order, plus an extra region from the end
    // of all columns to the right edge.
    void BuildRegions()
    {
        const uint32_t count = d_.columns.Count();
        if (count == 0) {
            regions_.push_back({0, -d_.scrollX, d_.clientWidth, Clipped(0, d_.clientWidth)});
            return;
        }
        const auto& order = d_.columns.Order();
        for (uint32_t i = 0; i < count; ++i) {
            const ColumnSpan s = ColumnExtent(d_, order[i]);
            regions_.push_back({order[i], s.left, s.right, Clipped(s.left, s.right)});
        }
        // Left()[count] is the right end of the last column in list coordinates.
        extraLeft_ = d_.columns.Left()[count] - d_.scrollX;
        extraRgn_ = Clipped(extraLeft_, d_.clientWidth);
    }

    HRGN Clipped(int left, int right)
    {
        // The range is clamped to the paint area, and an inverted result collapses to zero width,
        // so the region is empty rather than inverted.
        RECT r{std::max(left, area_.left), area_.top, std::min(right, area_.right), area_.bottom};
        if (r.right < r.left) r.right = r.left;
        return CreateRectRgnIndirect(&r);
    }

    const Region* RegionOf(uint32_t column) const
    {
        // A linear search; returns null when the column has no region.
        for (const auto& r : regions_)
            if (r.column == column) return &r;
        return nullptr;
    }

    // Without columns no column can be marked.
    bool Marked(uint32_t column) const { return d_.columns.Count() && d_.columns.Column(column).marked; }

    // The row colour of step 3 (without the full-row mark).
    COLORREF RowColour(uint32_t row, bool marked) const
    {
        // With alternating colours, odd and even rows take different entries; marked columns and
        // the disabled look use a second set of entries.
        const bool odd = row & 1;
        if (marked || disabledLook_) return alt_ ? d_.colours[odd ? 13 : 14] : d_.colours[12];
        return alt_ ? d_.colours[odd ? 1 : 2] : d_.colours[0];
    }

    // Only even rows take the second entry, and only when alternating colours are on.
    COLORREF SelectedRowColour(uint32_t row) const { return d_.colours[(alt_ && !(row & 1)) ? 9 : 8]; }

    void Line(int x0, int y0, int x1, int y1, COLORREF c)
    {
        // A horizontal or vertical line is filled as a one-pixel-thick rectangle whose far end is
        // excluded: Line(0, 5, 9, 5) fills {0, 5, 9, 6}, pixels 0..8.
        RECT r{std::min(x0, x1), std::min(y0, y1), std::max(x0, x1) + (x0 == x1 ? 1 : 0),
               std::max(y0, y1) + (y0 == y1 ? 1 : 0)};
        Fill(dc_, r, c);
    }

    void Dotted(int x0, int y0, int x1, int y1)
    {
        // The shared dotted pen is selected only for this segment, and the previous pen is
        // restored afterwards.
        HGDIOBJ old = SelectObject(dc_, Resources().dottedPen);
        MoveToEx(dc_, x0, y0, nullptr);
        LineTo(dc_, x1, y1);
        SelectObject(dc_, old);
    }

    void DottedFrame(const RECT& r)
    {
        // The four edges run along the inner bounds right - 1 and bottom - 1 of r.
        Dotted(r.left, r.top, r.right - 1, r.top);
        Dotted(r.right - 1, r.top, r.right - 1, r.bottom - 1);
        Dotted(r.right - 1, r.bottom - 1, r.left, r.bottom - 1);
        Dotted(r.left, r.bottom - 1, r.left, r.top);
    }

    // Returns the row's extent (list coordinates) for the horizontal range.
    int PaintRow(uint32_t row, int top, uint32_t screen)
    {
        // Rows() maps a row number to an item handle; a missing item paints nothing and adds no
        // extent.
        const uint32_t n = m_.Rows()[row];
        if (!m_.ItemAt(n)) return 0;
        // With the full-row mark style, a selected item paints every column and the extra area in
        // the selected row colour.
        const bool fullMark = (m_.exStyle & TVS_EX_FULLROWMARK) && (m_.ItemAt(n)->state & TVIS_SELECTED);
        int extent = 0;
        // Cells covered by an overflowing cell to their left.
        covered_ = 0;
        // INT_MIN means no overflow; both the overflow state and covered_ are reset for every row.
        overflowRight_.assign(kMaxColumns, INT_MIN);
        ComputeOverflow(n);

        // Column 0 is painted first, whatever its display position; only it adds to the returned
        // extent.
        if (const Region* r0 = RegionOf(0)) extent = PaintColumn0(row, top, n, *r0, fullMark);
        if (!m_.ItemAt(n)) return extent;
        const uint32_t count = d_.columns.Count();
        // The remaining regions follow in display order; the loop stops at the first region that
        // starts right of the client area, and the last region is flagged so that it is painted
        // even when it has zero width.
        for (uint32_t i = 1; i < count; ++i) {
            const Region& rg = regions_[i];
            if (rg.left >= d_.clientWidth) break;
            PaintCell(row, top, n, rg, fullMark, i + 1 == count);
            if (!m_.ItemAt(n)) return extent;
        }
        // The area right of all columns takes the row colour, so no part of the row is left
        // unpainted.
        if (extraRgn_ && count) {
            SelectClipRgn(dc_, extraRgn_);
            Fill(dc_, {extraLeft_, top, d_.clientWidth, top + rh_},
                 fullMark ? SelectedRowColour(row) : RowColour(row, false));
        }
        // The clip is reset to the whole paint area, because the separator, grid line and drop
        // mark span all columns.
        SelectClipRgn(dc_, nullptr);
        IntersectClipRect(dc_, area_.left, area_.top, area_.right, area_.bottom);
        // The separator goes only under the last fixed row, drawn at its own screen position, and
        // only when rows are scrolled or the separator is switched on.
        const bool separator = m_.fixedRows && row + 1 == m_.fixedRows && screen + 1 == m_.fixedRows &&
                               (m_.TopRow() > 0 || d_.fixedSeparator);
        if (separator)
            Line(0, top + rh_ - 1, d_.clientWidth - 1, top + rh_ - 1, d_.colours[16]);
        else if (grid_)
            Line(0, top + rh_ - 1, d_.clientWidth - 1, top + rh_ - 1, d_.colours[3]);
        // Unless the mark belongs after the last row, the drop mark is drawn over this row's area
        // at the drag offset.
        if (m_.dropMarkItem == n && !d_.drag.markLast) DropMark(top + d_.drag.markOffset, MarkHeight());
        SelectClipRgn(dc_, nullptr);
        return extent;
    }

    // A mark height of zero or less, or one not below the row height, gives the full row height:
    // with an 18-pixel row, 0 and 20 both give 18 and 4 gives 4.
    int MarkHeight() const { return d_.drag.markHeight <= 0 || d_.drag.markHeight >= rh_ ? rh_ : d_.drag.markHeight; }

    void DropMark(int y, int height)
    {
        HGDIOBJ oldBrush = SelectObject(dc_, Resources().patternBrush);
        // Black text and a white background expand a monochrome pattern brush; PATINVERT then XORs
        // it over the row, so drawing the mark again removes it.
        COLORREF oldText = SetTextColor(dc_, RGB(0, 0, 0));
        COLORREF oldBk = SetBkColor(dc_, RGB(255, 255, 255));
        int left = 0, right = d_.clientWidth;
        // With columns, the mark ends where the last column ends.
        if (d_.columns.Count()) right = std::min(right, d_.columns.Left()[d_.columns.Count()] - d_.scrollX);
        PatBlt(dc_, left, y, right - left, height, PATINVERT);
        SetTextColor(dc_, oldText);
        SetBkColor(dc_, oldBk);
        SelectObject(dc_, oldBrush);
    }

    // A column spreads over the following display positions while each column in the chain is
    // below 16, has its bit in overflowMask and has item state bit 16 + column set, and the next
    // column index is exactly one higher. Example: order 0,1,2,3 with columns 1 and 2 qualifying:
    // start 1 covers 2, then 2 covers 3; overflowRight_[1] becomes column 3's right edge, and 2
    // and 3 are skipped.
    void ComputeOverflow(uint32_t n)
    {
        const uint32_t count = d_.columns.Count();
        if (!count || !d_.overflowMask) return;
        const TreeListItem* it = m_.ItemAt(n);
        const auto& order = d_.columns.Order();
        for (uint32_t i = 0; i + 1 < count; ++i) {
            uint32_t c = order[i];
            // Columns already covered by an earlier chain cannot start one of their own.
            if (c >= 16 || (covered_ >> c & 1)) continue;
            if (!(d_.overflowMask >> c & 1) || !(it->state >> (16 + c) & 1)) continue;
            uint32_t j = i;
            while (j + 1 < count) {
                uint32_t cur = order[j], next = order[j + 1];
                if (cur >= 16 || next != cur + 1 || !(d_.overflowMask >> cur & 1) || !(it->state >> (16 + cur) & 1))
                    break;
                covered_ |= 1u << next;
                ++j;
            }
            if (j > i) overflowRight_[c] = ColumnExtent(d_, order[j]).right;
        }
    }

    HRGN OverflowRegion(const Region& base)
    {
        // The caller has to delete the returned region; null means the column does not overflow.
        if (overflowRight_[base.column] == INT_MIN) return nullptr;
        return Clipped(base.left, overflowRight_[base.column]);
    }

    struct TextJob {
        // Everything DrawText and CallDraw need for one piece of text, so that column 0 and the
        // cells share one drawing path.
        uint32_t item = 0, column = 0, row = 0;
        std::string_view text;
        bool callbackText = false;
        RECT box;        // text start to the cell's right edge, the drawn row height
        UINT state = 0;  // with the flag byte in bits 16-23
        COLORREF back = 0;
        COLORREF textColour = 0;  // the column's or the own colour
        bool bold = false;
        int align = 0;
        // Points to the item's or the cell's stored width; 0 there means not yet measured.
        int* cachedWidth = nullptr;
        // The owner-draw answer: 1 or a negative value means the text is not drawn, and 2 or more
        // means it is drawn without filling the background.
        int callbackResult = 0;
    };

    UINT FlagByte(uint32_t n, uint32_t column, uint8_t stored) const
    {
        // Only the own-colour flags are kept from the stored byte; hot and marked are added from
        // the model's current hot and mark positions, and marked only with multiple selection.
        UINT f = stored & (IF_TEXTCOLOUR | IF_BACKCOLOUR);
        if (m_.hotItem == n && m_.hotColumn == column) f |= IF_HOT;
        if ((m_.exStyle & TVS_EX_MULTISELECT) && m_.markItem == n && m_.markColumn == column) f |= IF_MARKED;
        return f;
    }

    COLORREF ColumnTextColour(uint32_t column) const
    {
        // -1 means the column has no colour of its own, so colours[4] is used.
        if (column < kMaxColumns && d_.columnTextColours[column] != -1)
            return static_cast<COLORREF>(d_.columnTextColours[column]);
        return d_.colours[4];
    }

    int CallDraw(const TextJob& j, uint32_t n, const std::string* text, COLORREF textColour, uint32_t ownColour)
    {
        auto cb = reinterpret_cast<TreeListDrawCallback>(d_.drawCallback);
        // The callback is used only when one is set, columns exist, the column is owner-drawn and
        // the text box is not empty; otherwise the result is 0 and normal drawing follows.
        if (!cb || !d_.columns.Count() || !d_.columns.Column(j.column).ownerDraw || j.box.left >= j.box.right) return 0;
        const TreeListItem* it = m_.ItemAt(n);
        // The rectangle the callback gets is the full row height, grid line included, whereas the
        // text box is only drawnH_ high.
        RECT rect{j.box.left, j.box.top, j.box.right, j.box.top + rh_};
        TreeListDrawInfo info;
        info.window = d_.hwnd;
        info.item = n;
        info.rect = &rect;
        info.data = it ? it->data : 0;
        info.text = text && !text->empty() ? text->c_str() : nullptr;
        info.textLength = text ? static_cast<int32_t>(std::min<size_t>(text->size(), INT32_MAX)) : 0;
        info.drawFlags = j.state;
        info.row = static_cast<int32_t>(j.row);
        info.column = static_cast<uint8_t>(j.column);
        // Vertical text offset for centring, clamped at 0: a row of 18 with a 14-pixel font gives
        // 2.
        info.textOffset = static_cast<uint8_t>(std::max(0, (rh_ - d_.fontHeight) / 2));
        info.textColour = ownColour;
        // SaveDC and RestoreDC undo any change the callback makes to the DC; an exception thrown
        // by the callback is treated as a 0 answer.
        const int saved = SaveDC(dc_);
        SetBkColor(dc_, j.back);
        SetTextColor(dc_, textColour);
        int r = 0;
        try {
            r = cb(dc_, reinterpret_cast<void*>(d_.userPointer), &info);
        } catch (...) {
            r = 0;
        }
        RestoreDC(dc_, saved);
        return r;
    }

    // Plain text is drawn straight with ExtTextOut, clipped to the box. Text that is selected,
    // drop-highlighted, hot, marked or in its own colour instead gets a highlight frame round the
    // text width, and possibly a dotted frame and an underline.
    void DrawText(const TextJob& j)
    {
        const RECT box = j.box;
        if (box.right <= box.left) return;
        const bool opaque = j.callbackResult < 2;
        const UINT st = j.state;
        const bool hot = (st >> 16) & IF_HOT;
        const bool marked = (st >> 16) & IF_MARKED;
        const bool ownText = (st >> 16) & IF_TEXTCOLOUR;
        const bool decorated = (st & (TVIS_SELECTED | TVIS_DROPHILITED)) || hot || marked || ownText;
        SelectObject(dc_, j.bold ? d_.boldFont : d_.font);
        // The cached width is used only when non-zero and the text is not a callback; otherwise
        // the text is measured and, unless it is a callback, the width is stored back.
        int width = j.cachedWidth && *j.cachedWidth && !j.callbackText ? *j.cachedWidth : -1;
        if (width < 0) {
            width = Measure(dc_, j.column ? j.text.substr(0, std::min(j.text.size(), kCellMeasureMax)) : j.text);
            if (j.cachedWidth && !j.callbackText) *j.cachedWidth = width;
        }
        const int textY = box.top + (rh_ - d_.fontHeight) / 2;
        SetBkColor(dc_, j.back);
        if (!decorated) {
            SetTextColor(dc_, j.textColour);
            // A 2-pixel left margin: a box from 10 to 110 leaves 98 pixels for the text.
            const int room = box.right - (box.left + 2);
            UINT options = ETO_CLIPPED | (opaque ? ETO_OPAQUE : 0);
            if (j.text.empty()) {
                if (opaque) Fill(dc_, box, j.back);
            } else if (width <= room) {
                int x = box.left + 2;
                UINT align = TA_LEFT;
                // Centring and right alignment apply only to cells; column-0 text is always
                // left-aligned.
                if (j.column && j.align == 1) {
                    x = (box.left + box.right) / 2;
                    align = TA_CENTER;
                } else if (j.column && j.align == 2) {
                    x = box.right - 2;
                    align = TA_RIGHT;
                }
                SetTextAlign(dc_, align | TA_TOP);
                ExtTextOut(dc_, x, textY, options, &box, j.text);
                SetTextAlign(dc_, TA_LEFT | TA_TOP);
            } else {
                // Text that does not fit is cut with "..." and always drawn left-aligned.
                const std::string cut = Ellipsized(dc_, j.text, room, j.column ? kCellMeasureMax : j.text.size());
                ExtTextOut(dc_, box.left + 2, textY, options, &box, cut);
            }
            // The DC is left with the default text colour for the next caller.
            SetTextColor(dc_, d_.colours[4]);
            return;
        }
        if (opaque) Fill(dc_, box, j.back);
        // The text rectangle from text start + 4, font height + 2 high.
        std::string cut;
        std::string_view shown = j.text;
        // The decorated path keeps a 4-pixel margin and cuts the text when it is wider than room -
        // 2, then measures the cut text again.
        const int room = box.right - (box.left + 4);
        if (width > room - 2) {
            cut = Ellipsized(dc_, j.text, room - 2, j.column ? kCellMeasureMax : j.text.size());
            shown = cut;
            width = Measure(dc_, cut);
        }
        // The text rectangle is font height + 2 high and centred in the row: a row of 18 with a
        // 14-pixel font gives a top offset of 1.
        RECT tr{box.left + 4, box.top + (rh_ - (d_.fontHeight + 2)) / 2, box.left + 4 + width, 0};
        tr.bottom = tr.top + d_.fontHeight + 2;
        if (shown.empty()) {
            tr.right = std::max(tr.left, box.right - 2);  // an empty text: the box spans the cell
        } else if (j.column && j.align == 1) {
            // Cells centre or right-align the text within room; column 0 stays where it is.
            OffsetRect(&tr, (room - width) / 2, 0);
        } else if (j.column && j.align == 2) {
            OffsetRect(&tr, room - width - 2, 0);
        }
        // Keeps the text at least 2 pixels inside the box, for instance when right-aligned text
        // was cut and the offset turned negative.
        if (tr.left < box.left + 2) OffsetRect(&tr, box.left + 2 - tr.left, 0);
        RECT frame = tr;
        // The frame grows the text rectangle by 2 pixels sideways and 1 pixel up and down, and is
        // cut at the box's right edge.
        InflateRect(&frame, 2, 1);
        frame.right = std::min(frame.right, box.right);

        const bool selected = st & TVIS_SELECTED;
        const bool caret = m_.Caret() == j.item && m_.CaretColumn() == j.column;
        COLORREF text = j.textColour;
        bool dottedFrame = marked;
        // A selected caret cell with focus gets the highlight and a dotted frame; drop-highlighted
        // text, or selected column-0 text with focus, gets the highlight only; selected text
        // without focus gets a dotted frame in column 0 under full-row mark, and a pale fill
        // otherwise; hot text changes only its colour.
        if (selected && caret && d_.hasFocus) {
            Fill(dc_, frame, GetSysColor(COLOR_HIGHLIGHT));
            dottedFrame = true;
            text = GetSysColor(COLOR_HIGHLIGHTTEXT);
        } else if ((st & TVIS_DROPHILITED) || (j.column == 0 && selected && d_.hasFocus)) {
            Fill(dc_, frame, GetSysColor(COLOR_HIGHLIGHT));
            text = GetSysColor(COLOR_HIGHLIGHTTEXT);
        } else if (selected && !d_.hasFocus) {
            if (m_.exStyle & TVS_EX_FULLROWMARK) {
                if (j.column == 0) dottedFrame = true;
            } else {
                Fill(dc_, frame, (m_.exStyle & TVS_EX_ALTCOLOURS) ? d_.colours[17] : GetSysColor(COLOR_BTNFACE));
            }
        } else if (hot) {
            text = d_.colours[7];
        }
        if (dottedFrame) DottedFrame(frame);
        SetTextColor(dc_, text);
        RECT drawRect = tr;
        if (d_.pitchFlag) OffsetRect(&drawRect, -1, 0);
        drawRect.right = std::min(drawRect.right, box.right);
        DrawTextEx(dc_, shown, &drawRect, DT_SINGLELINE | DT_VCENTER | DT_NOPREFIX, nullptr);
        // Hot or focused text is underlined textTop pixels below the frame top, and only when that
        // line is still inside the frame.
        if (hot || (st & TVIS_FOCUSED)) {
            const int y = frame.top + d_.textTop;
            if (y < frame.bottom) Line(tr.left, y, std::min(tr.right, box.right) - 1, y, text);
        }
        SetTextColor(dc_, d_.colours[4]);
    }

    int PaintColumn0(uint32_t row, int top, uint32_t n, const Region& rg, bool fullMark)
    {
        View v;
        // The item is resolved before anything is painted, because the callback may delete it.
        if (!Resolve(d_, n, 0, v)) return 0;
        TreeListItem* it = m_.ItemAt(n);
        HRGN over = OverflowRegion(rg);
        // SelectClipRgn keeps its own copy of the region, so the overflow region can be deleted
        // right away.
        SelectClipRgn(dc_, over ? over : rg.rgn);
        if (over) DeleteObject(over);
        Column0Layout L = LayoutColumn0(d_, n);
        if (overflowRight_[0] != INT_MIN) L.right = overflowRight_[0];
        const bool markedCol = Marked(0);
        const COLORREF rowColour = fullMark ? SelectedRowColour(row) : RowColour(row, markedCol);
        const int indent = m_.Indent();
        // The indentation ends after one indent per box: 3 boxes of 19 pixels end 57 pixels right
        // of the column's left edge.
        const int indentEnd = L.left + L.boxes * indent;
        const int bottom = top + drawnH_;
        const int mid = top + drawnH_ / 2;
        const bool colourUnder = m_.exStyle & TVS_EX_COLOURUNDERINDENT;
        const COLORREF plain = disabledLook_ ? d_.colours[15] : (markedCol ? d_.colours[12] : d_.colours[0]);
        Fill(dc_, {L.left, top, indentEnd, bottom}, colourUnder ? rowColour : plain);
        // Under colour-under-indent with a grid, a 3-pixel band at the row bottom runs in the grid
        // colour up to 2 pixels past one box beyond the level: at level 1 with indent 19 that is
        // 40 pixels.
        if (colourUnder && grid_)
            Fill(dc_, {L.left, bottom - 3, L.left + (static_cast<int>(it->level) + 1) * indent + 2, bottom},
                 d_.colours[3]);
        const UINT style = m_.style;
        const bool lines = style & TVS_HASLINES;
        const bool linesOrButtons = style & (TVS_HASLINES | TVS_HASBUTTONS);
        const int root = d_.linesAtRoot ? 1 : 0;
        // Rounds an even coordinate up to the next odd one (18 gives 19, 19 stays 19), so that the
        // dotted segments in every row start on the same parity.
        auto oddUp = [](int v0) { return (v0 & 1) ? v0 : v0 + 1; };
        if (lines) {
            // Each ancestor with a later sibling gets a vertical line in its own box column
            // through this row; the walk stops at a parent of 0 or at an ancestor without a box.
            for (uint32_t a = it->parent; a; a = m_.ItemAt(a)->parent) {
                const TreeListItem* ai = m_.ItemAt(a);
                const int box = static_cast<int>(ai->level) + root - 1;
                if (box < 0) break;
                if (ai->flags & IF_SIBLINGFOLLOWS) {
                    const int x = L.left + box * indent + m_.ButtonCentre();
                    Dotted(x, oddUp(top), x, bottom);
                }
            }
        }
        // A negative box, as at level 0 without root lines (0 + 0 - 1), means the item draws no
        // lines and no button.
        const int ownBox = static_cast<int>(it->level) + root - 1;
        bool button = it->flags & IF_BUTTON;
        // For callback children, the parent's answer decides: 1 always shows a button, and any
        // other non-zero answer shows one only when children exist.
        if (it->callbacks & CB_CHILDREN) button = v.children == 1 || (v.children != 0 && it->firstChild);
        if (linesOrButtons && ownBox >= 0) {
            const int bx = L.left + ownBox * indent;
            const int cx = bx + m_.ButtonCentre();
            if (lines) {
                // The item's own vertical line goes down to the bottom when a sibling follows, and
                // otherwise stops at the middle, with a horizontal arm to the end of the box.
                const int vEnd = (it->flags & IF_SIBLINGFOLLOWS) ? bottom : mid + 1;
                Dotted(cx, oddUp(top), cx, vEnd);
                Dotted(oddUp(cx), mid, bx + indent, mid);
            }
            if ((style & TVS_HASBUTTONS) && button) {
                const int h = d_.buttonHalf;
                // The button is a square of side 2h + 1 centred on the line (h = 4 gives 9 by 9
                // pixels): an outer fill, an inner fill one pixel smaller, and a horizontal bar,
                // plus a vertical bar unless the item is fully expanded.
                RECT sq{cx - h, mid - h, cx + h + 1, mid + h + 1};
                Fill(dc_, sq, d_.colours[6]);
                RECT in = sq;
                InflateRect(&in, -1, -1);
                Fill(dc_, in, d_.colours[11]);
                Line(sq.left, mid, sq.right - 1, mid, d_.colours[5]);
                const bool open = (it->state & TVIS_EXPANDED) && !(it->state & TVIS_EXPANDPARTIAL);
                if (!open) Line(cx, sq.top, cx, sq.bottom - 1, d_.colours[5]);
            }
        }
        // With the grid on, a vertical line ends the indentation; under colour-under-indent that
        // pixel column takes the row colour instead.
        if (grid_ && !colourUnder) Line(indentEnd, top, indentEnd, bottom - 1, d_.colours[3]);
        if (grid_ && colourUnder) Fill(dc_, {indentEnd, top, indentEnd + 1, bottom}, rowColour);

        const uint8_t flagByte = static_cast<uint8_t>(FlagByte(n, 0, it->flags));
        COLORREF back = rowColour;
        // The item's own back colour is ignored under the full-row mark, and dimmed to 7/8 in a
        // marked column.
        if ((it->flags & IF_BACKCOLOUR) && !fullMark) back = markedCol ? SevenEighths(it->backColour) : it->backColour;

        // State image.
        if (L.stateW) {
            Fill(dc_, {L.stateX, top, L.stateX + L.stateW, bottom}, back);
            // The state image index comes from state bits 12-15; with the default check images and
            // the check-bit style, state bit 12 alone picks image 2, otherwise image 1.
            int index = static_cast<int>((it->state >> 12) & 0xF);
            if (d_.defaultStateImages && (m_.exStyle & TVS_EX_CHECKBIT)) index = (it->state & 0x1000) ? 2 : 1;
            ImageList_Draw(d_.images[2], index, dc_, L.stateX, top + (drawnH_ - IconHeight(d_.images[2])) / 2,
                           ILD_TRANSPARENT);
        }
        // Image.
        if (L.imageW) {
            Fill(dc_, {L.imageX, top, L.imageX + L.imageW, bottom}, back);
            const bool selected = it->state & TVIS_SELECTED;
            // Selected items show their selected image, falling back to the normal image when that
            // is a callback; the list is always chosen from the normal image.
            int image = selected ? v.selectedImage : v.image;
            if (image == I_IMAGECALLBACK) image = v.image;
            HIMAGELIST list = ItemImageList(d_, v.image);
            if (image >= 0) {
                // The flag bits are stripped to the low 29 bits before drawing; on an expanded
                // item with children, the expanded step adds 1 when bit 0x40000000 is set, adds
                // expandedImageOffset otherwise, and is skipped when bit 0x20000000 is set.
                const bool kind4 = image & 0x40000000;
                const bool keep = image & 0x20000000;
                image &= 0x1FFFFFFF;
                if ((m_.exStyle & TVS_EX_EXPANDEDIMAGE) && (it->state & TVIS_EXPANDED) && it->firstChild && !keep)
                    image += kind4 ? 1 : d_.expandedImageOffset;
                // The overlay index comes from state bits 8-11, and cut items are blended at 50
                // percent.
                UINT flags = ILD_TRANSPARENT | INDEXTOOVERLAYMASK(static_cast<int>((it->state >> 8) & 0xF));
                if (it->state & TVIS_CUT) flags |= ILD_BLEND50;
                ImageList_Draw(list, image, dc_, L.imageX, top + (drawnH_ - IconHeight(list)) / 2, flags);
            }
            // Records on the item whether its image area was drawn in this paint.
            it->flags |= IF_IMAGE;
        } else {
            it->flags &= static_cast<uint8_t>(~IF_IMAGE);
        }
        // Fills the gap between the end of the indentation (plus the grid pixel) and the state
        // image.
        if (L.stateX > indentEnd + (grid_ ? 1 : 0))
            Fill(dc_, {indentEnd + (grid_ ? 1 : 0), top, L.stateX, bottom}, back);

        TextJob j;
        j.item = n;
        j.column = 0;
        j.row = row;
        j.text = v.text;
        j.callbackText = v.callbackText;
        j.box = {L.textX, top, L.right, bottom};
        UINT state = it->state | static_cast<UINT>(flagByte) << 16;
        // When the caret sits on another column of this item, column 0 is not shown as selected,
        // unless several items are selected under cell selection.
        if (m_.Caret() == n && m_.CaretColumn() != 0 && !(m_.SelectedCount() > 1 && (m_.exStyle & TVS_EX_CELLSELECT)))
            state &= ~TVIS_SELECTED;
        j.state = state;
        j.back = back;
        j.textColour = (it->flags & IF_TEXTCOLOUR) ? it->textColour : ColumnTextColour(0);
        j.bold = it->state & TVIS_BOLD;
        j.cachedWidth = &it->textWidth;
        // The callback gets 0 as the own colour when the item has none.
        j.callbackResult = CallDraw(j, n, &v.text, j.textColour, (it->flags & IF_TEXTCOLOUR) ? it->textColour : 0);
        if (!m_.ItemAt(n)) return 0;
        // When the callback has drawn the text itself, the row adds nothing to the widest extent.
        if (j.callbackResult == 1 || j.callbackResult < 0) return 0;
        DrawText(j);
        const int width = it->textWidth;
        // Adding scrollX turns the text end into list coordinates, with a 5-pixel margin.
        return L.textX + d_.scrollX + width + 5;
    }

    void PaintCell(uint32_t row, int top, uint32_t n, const Region& rg, bool fullMark, bool last)
    {
        const uint32_t c = rg.column;
        // A covered cell draws nothing; the overflowing cell to its left paints over its area.
        if (covered_ >> c & 1) return;
        // Zero-width regions are skipped, except the last one, which still offers owner drawing.
        if (rg.right <= rg.left && !last) return;
        HRGN over = OverflowRegion(rg);
        SelectClipRgn(dc_, over ? over : rg.rgn);
        if (over) DeleteObject(over);
        const bool markedCol = Marked(c);
        const COLORREF rowColour = fullMark ? SelectedRowColour(row) : RowColour(row, markedCol);
        const int bottom = top + drawnH_;
        int right = overflowRight_[c] != INT_MIN ? overflowRight_[c] : rg.right;
        // The grid line sits on the cell's left edge, and the content starts one pixel right of
        // it.
        if (grid_) Line(rg.left, top, rg.left, bottom - 1, d_.colours[3]);
        const int left = rg.left + (grid_ ? 1 : 0);
        TreeListCell* cell = const_cast<TreeListCell*>(m_.CellAt(n, c));
        const TreeListItem* it = m_.ItemAt(n);
        // A cell that was never set gets the row colour and an owner-draw call without text, never
        // shown as selected.
        if (!cell) {
            Fill(dc_, {left, top, right, bottom}, rowColour);
            TextJob j;
            j.item = n;
            j.column = c;
            j.row = row;
            j.box = {left, top, right, bottom};
            j.state = (it->state & 0xE2) & ~TVIS_SELECTED;
            j.back = rowColour;
            CallDraw(j, n, nullptr, ColumnTextColour(c), 0);
            return;
        }
        View v;
        // The notification may change the model, so the cell and item pointers are looked up again
        // and an absent cell stops painting.
        if (!Resolve(d_, n, c, v)) return;
        cell = const_cast<TreeListCell*>(m_.CellAt(n, c));
        it = m_.ItemAt(n);
        if (!cell) return;
        COLORREF back = rowColour;
        if ((cell->flags & IF_BACKCOLOUR) && !fullMark)
            back = markedCol ? SevenEighths(cell->backColour) : cell->backColour;
        CellLayout L = LayoutCell(d_, n, c);
        L.right = right;
        // Under overflow the text runs to the overflow end, unless state bit 0x80 places the image
        // on the right, where the text has to stop before it.
        if (overflowRight_[c] != INT_MIN && !(cell->state & 0x80)) L.textRight = right;
        UINT state = static_cast<UINT>(FlagByte(n, c, cell->flags)) << 16 | (it->state & 0xE2) | cell->state;
        // In cells, selection is shown only at the caret cell.
        if (!(m_.Caret() == n && m_.CaretColumn() == c)) state &= ~TVIS_SELECTED;
        if (L.imageW) {
            Fill(dc_, {L.imageX, top, L.imageX + L.imageW, bottom}, back);
            HIMAGELIST list = CellImageList(d_, c);
            const auto& col = d_.columns.Column(c);
            int index;
            UINT flags = ILD_TRANSPARENT;
            // Check columns take the index from cell state bits 12-15, and with TVCEF_BIT15
            // indexes from 8 up fold into 0-7 (10 gives 2); other columns use the resolved image
            // with an overlay from state bits 8-11.
            if (col.editMode >= TVCE_CHECK) {
                list = d_.images[3];
                index = static_cast<int>((cell->state >> 12) & 0xF);
                if ((col.editFlags & TVCEF_BIT15) && index >= 8) index %= 8;
            } else {
                list = d_.images[0];
                index = v.image;
                flags |= INDEXTOOVERLAYMASK(static_cast<int>((cell->state >> 8) & 0xF));
            }
            // A pressed cell shows the next image index: 1 becomes 2.
            if (m_.pressedItem == n && d_.input.pressedColumn == c && index >= 0) ++index;
            if (list && index >= 0)
                ImageList_Draw(list, index, dc_, L.imageX, top + (drawnH_ - IconHeight(list)) / 2, flags);
            cell->flags |= IF_IMAGE;
        }
        TextJob j;
        j.item = n;
        j.column = c;
        j.row = row;
        j.text = v.text;
        j.callbackText = v.callbackText;
        j.box = {L.textX, top, L.textRight, bottom};
        j.state = state;
        j.back = back;
        j.textColour = (cell->flags & IF_TEXTCOLOUR) ? cell->textColour : ColumnTextColour(c);
        j.bold = cell->state & TVIS_BOLD;
        j.align = d_.columns.Column(c).align;
        j.cachedWidth = &cell->textWidth;
        j.callbackResult = CallDraw(j, n, &v.text, j.textColour, (cell->flags & IF_TEXTCOLOUR) ? cell->textColour : 0);
        if (!m_.ItemAt(n) || !m_.CellAt(n, c)) return;
        if (j.callbackResult == 1 || j.callbackResult < 0) return;
        // With the image on the right, the area from the cell's left edge up to the image gets the
        // back colour before the text is drawn.
        if (L.imageW && L.imageX > left) Fill(dc_, {left, top, L.imageX, bottom}, back);
        DrawText(j);
    }

    void PaintBelow(int y)
    {
        // A drop mark after the last row is drawn only when the row loop really reached the last
        // row and rows exist.
        const bool markBelow = allRows_ && d_.drag.markLast && m_.RowCount();
        if (y >= area_.bottom) {
            if (markBelow) DropMark(y + d_.drag.markOffset, MarkHeight());
            return;
        }
        // Nothing is filled over the header, even when no row was painted.
        y = std::max(y, d_.headerHeight);
        const RECT rest{area_.left, std::max<int>(y, area_.top), area_.right, area_.bottom};
        SelectClipRgn(dc_, nullptr);
        IntersectClipRect(dc_, area_.left, area_.top, area_.right, area_.bottom);
        Fill(dc_, rest, background_);
        // Marked columns stay marked below the last row, except in the disabled look.
        if (d_.markedColumns && !disabledLook_) {
            for (const auto& r : regions_)
                if (Marked(r.column)) Fill(dc_, {r.left, rest.top, r.right, rest.bottom}, d_.colours[12]);
        }
        if (markBelow) DropMark(y + d_.drag.markOffset, MarkHeight());
        SelectClipRgn(dc_, nullptr);
    }

    // The control's state for this paint; the model is also reached through it.
    ControlData& d_;
    TreeModel& m_;
    HDC dc_;
    // The paint area, already clipped to the client area by PaintControl.
    RECT area_;
    int rh_ = 0, drawnH_ = 0;
    bool grid_ = false, alt_ = false, disabledLook_ = false;
    COLORREF background_ = 0;
    std::vector<Region> regions_;
    HRGN extraRgn_ = nullptr;
    int extraLeft_ = 0;
    uint32_t covered_ = 0;
    // Per row, the right end of each column's overflow, or INT_MIN when the column does not
    // overflow.
    std::vector<int> overflowRight_;
    int widest_ = 0;
    bool allRows_ = false;
};

}  // namespace

// ---- geometry ----------------------------------------------------------------------

ColumnSpan ColumnExtent(const ControlData& d, uint32_t column)
{
    // Without columns, the only column spans the whole width shifted by scrolling; an out-of-range
    // column answers {0, 0}.
    const uint32_t count = d.columns.Count();
    if (count == 0) return {-d.scrollX, d.clientWidth};
    if (column >= count) return {0, 0};
    const auto& left = d.columns.Left();
    const uint32_t next = d.columns.Column(column).nextDisplayed;
    // The right edge is the next displayed column's left edge, or the end of all columns: lefts
    // {0, 100, 180, 250}, column 1 followed by column 2 and scrollX 30 give {70, 150}.
    const int right = next < count ? left[next] : left[count];
    return {left[column] - d.scrollX, right - d.scrollX};
}

int RowTop(const ControlData& d, uint32_t row)
{
    const TreeModel& m = d.model;
    int64_t screen;
    // Fixed rows keep their own screen position; scrolled rows are shifted by TopRow, and those
    // that would fall under the fixed rows answer INT_MIN. With 1 fixed row and TopRow 5, row 3
    // gives INT_MIN and row 8 gives screen row 3.
    if (row < m.fixedRows) {
        screen = row;
    } else {
        screen = static_cast<int64_t>(row) - m.TopRow();
        if (screen < static_cast<int64_t>(m.fixedRows)) return INT_MIN;
    }
    const int64_t y = d.headerHeight + screen * m.RowHeight();
    // Very distant rows are clamped to INT_MAX / 2 so that later additions cannot overflow.
    return y > INT_MAX / 2 ? INT_MAX / 2 : static_cast<int>(y);
}

Column0Layout LayoutColumn0(const ControlData& d, uint32_t item)
{
    // Left and right are set before the item is looked up, so a missing item still gets the column
    // span, with no boxes and zero widths.
    Column0Layout L;
    const ColumnSpan s = ColumnExtent(d, 0);
    L.left = s.left;
    L.right = s.right;
    const TreeListItem* it = d.model.ItemAt(item);
    if (!it) return L;
    // Example: level 2 with root lines gives 3 boxes, so with indent 19 and the grid on, the state
    // image starts 58 pixels right of the column's left edge.
    L.boxes = static_cast<int>(it->level) + (d.linesAtRoot ? 1 : 0);
    int x = L.left + L.boxes * d.model.Indent() + ((d.model.exStyle & TVS_EX_GRID) ? 1 : 0);
    L.stateX = x;
    L.stateW = IconWidth(d.images[2]);
    L.imageX = L.stateX + L.stateW;
    HIMAGELIST list = ItemImageList(d, it->image);
    // The width comes from the stored image; a callback image is not resolved here.
    L.imageW = list && it->image != I_IMAGENONE ? IconWidth(list) : 0;
    L.textX = L.imageX + L.imageW;
    return L;
}

HIMAGELIST CellImageList(const ControlData& d, uint32_t column)
{
    // Column 0 and columns out of range have no cell image list.
    if (column == 0 || column >= d.columns.Count()) return nullptr;
    if (d.columns.Column(column).editMode >= TVCE_CHECK) return d.images[3];
    return d.images[0];
}

CellLayout LayoutCell(const ControlData& d, uint32_t item, uint32_t column)
{
    CellLayout L;
    const ColumnSpan s = ColumnExtent(d, column);
    L.left = s.left + ((d.model.exStyle & TVS_EX_GRID) ? 1 : 0);
    L.right = s.right;
    const TreeListCell* cell = d.model.CellAt(item, column);
    HIMAGELIST list = CellImageList(d, column);
    const bool checks = column < d.columns.Count() && d.columns.Column(column).editMode >= TVCE_CHECK;
    // Check columns always keep room for an image; other columns do so only when the cell has an
    // image.
    if (list && (checks || (cell && cell->image != I_IMAGENONE))) L.imageW = IconWidth(list);
    // State bit 0x80 puts the image on the cell's right edge and the text on its left.
    if (cell && (cell->state & 0x80)) {
        L.imageX = L.right - L.imageW;
        L.textX = L.left;
        L.textRight = L.imageX;
    } else {
        L.imageX = L.left;
        L.textX = L.left + L.imageW;
        L.textRight = L.right;
    }
    return L;
}

int MeasureItemText(ControlData& d, uint32_t item, uint32_t column)
{
    TreeListItem* it = d.model.ItemAt(item);
    if (!it) return 0;
    int* cached = nullptr;
    bool bold = false;
    std::string text;
    if (column == 0) {
        cached = &it->textWidth;
        bold = it->state & TVIS_BOLD;
        // Stored text uses and fills the width cache; callback text is measured afresh each time
        // and never cached.
        if (!(it->callbacks & CB_TEXT)) {
            if (*cached) return *cached;
            text = it->text;
        } else {
            cached = nullptr;
            text = d.model.DisplayText(item, 0);
        }
    } else {
        auto* cell = const_cast<TreeListCell*>(d.model.CellAt(item, column));
        if (!cell) return 0;
        bold = cell->state & TVIS_BOLD;
        if (!(cell->callbacks & CB_TEXT)) {
            if (cell->textWidth) return cell->textWidth;
            cached = &cell->textWidth;
            // Like painting, a cell is measured on its first 253 bytes at most.
            text = cell->text.substr(0, std::min(cell->text.size(), kCellMeasureMax));
        } else {
            text = d.model.DisplayText(item, column);
        }
    }
    // Empty text, a missing item or cell, and a failed GetDC all answer 0, the same value that
    // marks the cache as unmeasured.
    if (text.empty()) return 0;
    HDC dc = GetDC(d.hwnd);
    if (!dc) return 0;
    SelectObject(dc, bold ? d.boldFont : d.font);
    const int w = Measure(dc, text);
    ReleaseDC(d.hwnd, dc);
    // The item and cell are looked up again before the cache is written, in case the model changed
    // during DisplayText.
    it = d.model.ItemAt(item);
    if (cached && it) {
        if (column == 0)
            it->textWidth = w;
        else if (auto* cell = const_cast<TreeListCell*>(d.model.CellAt(item, column)))
            cell->textWidth = w;
    }
    return w;
}

// ---- painting ------------------------------------------------------------------------

void PaintControl(ControlData& d, HDC dc, const RECT& area)
{
    RECT a = area;
    RECT client{0, 0, d.clientWidth, d.clientHeight};
    // Painting is confined to the client area; nothing is painted when the area lies wholly
    // outside it.
    IntersectRect(&a, &a, &client);
    if (IsRectEmpty(&a)) return;
    Painter p(d, dc, a);
    p.Run();
}

// ---- item rectangles -----------------------------------------------------------------

LRESULT GetItemRect(ControlData& d, WPARAM flags, RECT* rect)
{
    if (!rect) return 0;
    HTREEITEM h;
    // The caller passes the item handle in the first bytes of the RECT; the rectangle is zeroed
    // before any check, so every failure leaves it empty.
    std::memcpy(&h, rect, sizeof h);
    *rect = RECT{};
    const TreeListItem* it =
        h > 0 && h <= static_cast<HTREEITEM>(d.model.Capacity()) ? d.model.ItemAt(static_cast<uint32_t>(h)) : nullptr;
    // A row of 0 means the item is not displayed.
    if (!it || !it->row) return 0;
    const auto n = static_cast<uint32_t>(h);
    const uint32_t row = it->row - 1;
    int top = RowTop(d, row);
    const int rh = d.model.RowHeight();
    // Rows hidden under the fixed rows, or below the client area, answer 0 unless TVIR_SCROLLED
    // asks for their position anyway, which may then lie above the header.
    if (top == INT_MIN) {
        if (!(flags & TVIR_SCROLLED)) return 0;
        top = d.headerHeight + (static_cast<int>(row) - static_cast<int>(d.model.TopRow())) * rh;
    } else if (!(flags & TVIR_SCROLLED) && top >= d.clientHeight) {
        return 0;
    }
    RECT r{0, top, d.clientWidth, top + rh};
    // In cell mode the column comes from bits 24-31 of flags; TVIR_TEXTONLY narrows the rectangle
    // to the text area of column 0 or of the cell.
    if ((flags & 0xFC) == TVIR_CELL) {
        const uint32_t column = static_cast<uint32_t>(flags >> 24) & 0xFF;
        if (column && column >= d.columns.Count()) return 0;
        if (column == 0) {
            const Column0Layout L = LayoutColumn0(d, n);
            r.left = (flags & TVIR_TEXTONLY) ? L.textX : L.left;
            r.right = L.right;
        } else {
            const CellLayout L = LayoutCell(d, n, column);
            r.left = (flags & TVIR_TEXTONLY) ? L.textX : ColumnExtent(d, column).left;
            r.right = (flags & TVIR_TEXTONLY) ? L.textRight : L.right;
        }
    } else if (flags & TVIR_TEXTONLY) {
        const Column0Layout L = LayoutColumn0(d, n);
        r.left = L.textX;
        // Without cell mode the text rectangle ends 5 pixels after the measured text, but never
        // past the end of column 0.
        r.right = std::min<LONG>(L.right, L.textX + MeasureItemText(d, n, 0) + 5);
    }
    *rect = r;
    return 1;
}

// ---- drag image ----------------------------------------------------------------------------

LRESULT CreateDragImage(ControlData& d, WPARAM columnArg, HTREEITEM h)
{
    // The column is clamped before it is checked against the column count, so a huge value fails
    // that check instead of wrapping.
    const uint32_t column = static_cast<uint32_t>(std::min<WPARAM>(columnArg, kMaxColumns));
    if (h <= 0 || h > static_cast<HTREEITEM>(d.model.Capacity())) return 0;
    const auto n = static_cast<uint32_t>(h);
    if (!d.model.ItemAt(n) || (column && column >= d.columns.Count())) return 0;
    std::string text;
    int image = I_IMAGENONE;
    HIMAGELIST list = nullptr;
    bool bold = false;
    if (column == 0) {
        View v;
        if (!Resolve(d, n, 0, v)) return 0;
        text = v.text;
        image = v.image;
        list = ItemImageList(d, image);
        bold = d.model.ItemAt(n)->state & TVIS_BOLD;
    } else if (!d.model.CellAt(n, column)) {
        // A cell that was never set shows a fixed placeholder text.
        text = "????";
    } else {
        View v;
        if (!Resolve(d, n, column, v)) return 0;
        text = v.text;
        image = v.image;
        list = d.images[0];
    }
    // A negative image (a callback or none) draws no image.
    if (image < 0) list = nullptr;
    HDC dc = CreateCompatibleDC(nullptr);
    SelectObject(dc, bold ? d.boldFont : d.font);
    const int imageW = list ? IconWidth(list) : 0;
    const int textW = Measure(dc, text);
    // Image, a 2-pixel gap, the text and 4 more pixels: a 16-pixel image with 50 pixels of text
    // gives 72, clamped to 1..240.
    const int w = std::clamp(imageW + (imageW ? 2 : 0) + textW + 4, 1, kDragImageMaxW);
    const int hgt = std::clamp(d.model.RowHeight(), 1, kDragImageMaxH);
    HBITMAP bm = CreateCompatibleBitmap(dc, w, hgt);
    HGDIOBJ old = SelectObject(dc, bm);
    Fill(dc, {0, 0, w, hgt}, kDragMaskColour);
    // The flag bits are stripped from the image index as in column-0 painting.
    if (list) ImageList_Draw(list, image & 0x1FFFFFFF, dc, 0, (hgt - IconHeight(list)) / 2, ILD_TRANSPARENT);
    SetBkMode(dc, TRANSPARENT);
    SetTextColor(dc, d.colours[4]);
    RECT tr{imageW + (imageW ? 2 : 0) + 2, 0, w, hgt};
    DrawTextEx(dc, text, &tr, DT_SINGLELINE | DT_VCENTER | DT_NOPREFIX, nullptr);
    SelectObject(dc, old);
    DeleteDC(dc);
    HIMAGELIST result = ImageList_Create(w, hgt, ILC_COLOR32 | ILC_MASK, 1, 1);
    // If the bitmap cannot be added, the list is destroyed and 0 is answered; the bitmap itself is
    // always deleted.
    if (result && ImageList_AddMasked(result, bm, kDragMaskColour) < 0) {
        ImageList_Destroy(result);
        result = nullptr;
    }
    DeleteObject(bm);
    return reinterpret_cast<LRESULT>(result);
}

// ---- default check-box images ---------------------------------------------------------------

void ImageSizesChanged(ControlData& d)
{
    TreeModel::ImageSizes sizes;
    // A missing list counts as height 0; the row height is recomputed from these heights, so any
    // change of an image list has to pass through here.
    sizes.normal = IconHeight(d.images[0]);
    sizes.state = IconHeight(d.images[2]);
    sizes.cellCheck = IconHeight(d.images[3]);
    sizes.cellState = IconHeight(d.images[4]);
    d.model.SetImageHeights(sizes);
    d.model.hasImageList = d.images[0] != nullptr;
    d.model.RecomputeRowHeight();
    d.InvalidateList();
}

bool HasCheckColumn(const ControlData& d)
{
    // Column 0 is never counted as a check column.
    for (uint32_t c = 1; c < d.columns.Count(); ++c)
        if (d.columns.Column(c).editMode >= TVCE_CHECK) return true;
    return false;
}

void MakeDefaultStateImages(ControlData& d)
{
    // An existing state list is kept; a list made here is flagged as owned, and the default flag
    // switches on the check-bit image mapping in PaintColumn0.
    if (d.images[2]) return;
    d.images[2] = MakeCheckImages();
    d.ownsImages[2] = d.images[2] != nullptr;
    d.defaultStateImages = d.images[2] != nullptr;
    ImageSizesChanged(d);
}

void MakeDefaultCellImages(ControlData& d)
{
    // As for the state images, but for the check images of cell columns.
    if (d.images[3]) return;
    d.images[3] = MakeCheckImages();
    d.ownsImages[3] = d.images[3] != nullptr;
    d.defaultCellCheckImages = d.images[3] != nullptr;
    ImageSizesChanged(d);
}

HIMAGELIST MakeCheckImages()
{
    constexpr int kSize = 16;
    HDC dc = CreateCompatibleDC(nullptr);
    // A strip of three 16-pixel images: index 0 is left in the mask colour and so draws nothing,
    // index 1 is an empty box and index 2 a box with a tick.
    HBITMAP bm = CreateCompatibleBitmap(dc, 3 * kSize, kSize);
    HGDIOBJ old = SelectObject(dc, bm);
    const COLORREF mask = RGB(255, 0, 255);
    Fill(dc, {0, 0, 3 * kSize, kSize}, mask);
    const COLORREF frame = GetSysColor(COLOR_BTNSHADOW), face = GetSysColor(COLOR_WINDOW),
                   tick = GetSysColor(COLOR_WINDOWTEXT);
    for (int i = 1; i <= 2; ++i) {
        const int x0 = i * kSize;
        // A 13-by-13 frame, 2 pixels in from the image corner, with an 11-by-11 face inside it.
        Fill(dc, {x0 + 2, 2, x0 + 15, 15}, frame);
        Fill(dc, {x0 + 3, 3, x0 + 14, 14}, face);
        if (i == 2) {
            // A tick: down from (5,8) to (7,10), then up to (11,6), 2 pixels thick.
            for (int k = 0; k < 3; ++k)
                Fill(dc, {x0 + 5 + k, 7 + k, x0 + 6 + k, 9 + k}, tick);
            // The rising stroke runs from x = 8 at y = 8..9 up to x = 11 at y = 5..6.
            for (int k = 0; k < 4; ++k)
                Fill(dc, {x0 + 8 + k, 8 - k, x0 + 9 + k, 10 - k}, tick);
        }
    }
    SelectObject(dc, old);
    DeleteDC(dc);
    HIMAGELIST list = ImageList_Create(kSize, kSize, ILC_COLOR32 | ILC_MASK, 3, 1);
    // The mask colour becomes transparent, which leaves image 0 fully transparent.
    if (list) ImageList_AddMasked(list, bm, mask);
    DeleteObject(bm);
    return list;
}

}  // namespace treelist

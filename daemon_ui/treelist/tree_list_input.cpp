// Input of the tree list: hit testing, selection, mouse and keys, the
// wheel, incremental search and the check boxes of column 0.
#include <algorithm>
#include <climits>
#include <cstring>
#include <mutex>
#include <string>
#include <vector>

#include "daemon_ui/treelist/text_fold.h"
#include "daemon_ui/treelist/tree_list_window.h"
#include "platform/ui/controls.h"

namespace treelist {

using namespace win;

namespace {

// The expand button's hit box runs from 6 pixels before to 7 pixels past its centre on each axis,
// so it is 14 pixels wide and tall; with a centre at x 20 it covers x 14 to 27.
constexpr int kButtonReachLow = 6, kButtonReachHigh = 7;
// An empty label still counts as text for this many pixels past its text start, so there is
// something to click on.
constexpr int kEmptyTextReach = 20;
// A press within 700 ms of a press the tooltip took, and at most 6 screen pixels away in summed x
// and y distance, is treated as a double click.
constexpr uint32_t kTipDoubleMs = 700;
constexpr int kTipDoubleReach = 6;
// The search buffer holds at most 16 folded code points; once full, the next character starts a
// new search.
constexpr size_t kSearchMax = 16;
// GetSearchString reports the typed prefix only while less than 751 ms have passed since the last
// character.
constexpr uint32_t kSearchAnswerMs = 751;

UINT_PTR CtrlId(const ControlData& d)
{
    return static_cast<UINT_PTR>(GetDlgCtrlID(d.hwnd));
}
bool KeyDown(int vk)
{
    // The high bit of GetKeyState is set while the key is down.
    return (GetKeyState(vk) & 0x8000) != 0;
}

// ---- incremental search (process-wide) ----

struct Search {
    // One search state is shared by every control in the process, so each access to it takes this
    // lock.
    std::mutex lock;
    // Typed characters, each already passed through FoldUpper.
    char32_t chars[kSearchMax] = {};
    size_t count = 0;
    // Tick count of the last typed character, used to decide when a pause starts a new search.
    uint32_t tick = 0;
    // Caret row when the current search began, or -1 if there was no caret then; every match is
    // looked for after this row.
    int64_t startRow = -1;
};
Search& TheSearch()
{
    static Search s;
    return s;
}

bool StartsWithFolded(std::string_view text, const char32_t* prefix, size_t n)
{
    // Decodes the text one code point at a time and folds each one before comparing, so the prefix
    // must already be folded. Text shorter than the prefix fails, and n of 0 always matches.
    size_t i = 0;
    for (size_t k = 0; k < n; ++k) {
        if (i >= text.size()) return false;
        if (FoldUpper(NextCodePoint(text, i)) != prefix[k]) return false;
    }
    return true;
}

}  // namespace

// ---- hit testing ---------------------------------------------------------------------

Hit HitTest(ControlData& d, POINT pt)
{
    Hit h;
    TreeModel& m = d.model;
    // These outside flags combine: a point both left of and above the client area returns TOLEFT
    // and ABOVE together, with no item.
    if (pt.x < 0) h.flags |= TVHT_TOLEFT;
    if (pt.x >= d.clientWidth) h.flags |= TVHT_TORIGHT;
    if (pt.y < 0) h.flags |= TVHT_ABOVE;
    if (pt.y >= d.clientHeight) h.flags |= TVHT_BELOW;
    if (h.flags) return h;
    // The header strip lies above the rows.
    if (pt.y < d.headerHeight) {
        h.flags = TVHT_ABOVE;
        return h;
    }
    // The row height is held at no less than 1 so the division below can never be by zero.
    const int rh = std::max(1, m.RowHeight());
    const int64_t screen = (pt.y - d.headerHeight) / rh;
    // The first fixedRows screen rows always show model rows 0 onward; lower screen rows are
    // shifted by TopRow. With 2 fixed rows and TopRow 10, screen row 3 maps to model row 13.
    const int64_t row = screen < m.fixedRows ? screen : screen + m.TopRow();
    if (row >= m.RowCount()) {
        h.flags = TVHT_NOWHERE;
        return h;
    }
    h.row = row;
    // Rows() maps a row index to an item handle.
    h.item = m.Rows()[static_cast<size_t>(row)];
    const TreeListItem* it = m.ItemAt(h.item);
    if (!it) {
        h.item = 0;
        h.flags = TVHT_NOWHERE;
        return h;
    }
    // Pixel top of the row, used below to centre the button's hit box vertically.
    const int top = d.headerHeight + static_cast<int>(screen) * rh;
    uint32_t column = 0;
    const uint32_t count = d.columns.Count();
    if (count) {
        bool found = false;
        const auto& order = d.columns.Order();
        // Columns are tried in display order, and the first whose extent holds x is taken.
        for (uint32_t i = 0; i < count && !found; ++i) {
            const ColumnSpan s = ColumnExtent(d, order[i]);
            if (pt.x >= s.left && pt.x < s.right) {
                column = order[i];
                found = true;
            }
        }
        if (!found) {
            // The row and item are already filled in, so callers still learn which row lies right
            // of the last column.
            h.flags = TVHT_RIGHTOFCOLUMNS;
            return h;
        }
        // A cell covered by an overflowing cell to its left belongs to that cell.
        for (uint32_t i = 0; i < count && column > 0; ++i) {
            if (order[i] != column) continue;
            uint32_t j = i;
            while (j > 0) {
                const uint32_t prev = order[j - 1];
                if (prev >= 16 || prev + 1 != order[j] || !(d.overflowMask >> prev & 1) ||
                    !(it->state >> (16 + prev) & 1))
                    break;
                --j;
            }
            column = order[j];
            break;
        }
    }
    h.column = column;
    if (column == 0) {
        const Column0Layout L = LayoutColumn0(d, h.item);
        const int indent = m.Indent();
        // Column 0 starts with L.boxes indent slots, each Indent() wide; the last slot, at boxes -
        // 1, holds the item's own button.
        const int indentEnd = L.left + L.boxes * indent;
        if (pt.x < indentEnd) {
            h.flags = TVHT_ONITEMINDENT;
            const int ownBox = L.boxes - 1;
            const bool lines = m.style & (TVS_HASLINES | TVS_HASBUTTONS);
            bool button = it->flags & IF_BUTTON;
            // An item whose children come by callback is treated as having a button even when
            // IF_BUTTON is clear.
            if (it->callbacks & CB_CHILDREN) button = true;
            if ((m.style & TVS_HASBUTTONS) && lines && ownBox >= 0 && button) {
                const int cx = L.left + ownBox * indent + m.ButtonCentre();
                // Under the grid style the bottom pixel of a row belongs to the grid line, so the
                // button is centred on one pixel less.
                const int drawnH = rh - ((m.exStyle & TVS_EX_GRID) ? 1 : 0);
                const int mid = top + drawnH / 2;
                if (pt.x >= cx - kButtonReachLow && pt.x <= cx + kButtonReachHigh && pt.y >= mid - kButtonReachLow &&
                    pt.y <= mid + kButtonReachHigh)
                    h.flags = TVHT_ONITEMBUTTON;
            }
            return h;
        }
        if (pt.x < L.stateX) {
            h.flags = TVHT_ONITEMINDENT;  // the grid pixel
            return h;
        }
        if (pt.x < L.stateX + L.stateW) {
            h.flags = TVHT_ONITEMSTATEICON;
            return h;
        }
        if (pt.x < L.imageX + L.imageW) {
            h.flags = TVHT_ONITEMICON;
            return h;
        }
        const int w = MeasureItemText(d, h.item, 0);
        // If the item no longer resolves after measuring, an empty Hit is returned instead of one
        // naming a dead handle.
        if (!m.ItemAt(h.item)) return Hit{};
        // Text reaches 5 pixels past its measured width. With textX 40 and width 30, x below 75 is
        // ONTEXT and anything further right is ONITEMRIGHT.
        if (w > 0)
            h.flags = pt.x < L.textX + w + 5 ? TVHT_ONTEXT : TVHT_ONITEMRIGHT;
        else
            h.flags = pt.x < L.textX + kEmptyTextReach ? TVHT_ONTEXT : TVHT_ONITEMLABEL;
        return h;
    }
    // For other columns, the column number goes in the top byte beside ONCELL, and sub-flags are
    // ORed in below.
    h.flags = column << 24 | TVHT_ONCELL;
    const CellLayout L = LayoutCell(d, h.item, column);
    if (L.imageW && pt.x >= L.imageX && pt.x < L.imageX + L.imageW) {
        h.flags |= TVHT_ONCELLIMAGE;
        return h;
    }
    const int w = MeasureItemText(d, h.item, column);
    if (!m.ItemAt(h.item)) return Hit{};
    // Align 1 centres the reach band on the text area, and align 2 puts it against the right edge.
    // With textX 100, textRight 200 and width 20, the reach is 25 and centred text hits from x 138
    // to 162.
    const int reach = w > 0 ? w + 5 : kEmptyTextReach;
    int from = L.textX, to = L.textX + reach;
    const int align = d.columns.Column(column).align;
    if (align == 1) {
        const int mid = (L.textX + L.textRight) / 2;
        from = mid - reach / 2;
        to = mid + (reach + 1) / 2;
    } else if (align == 2) {
        from = L.textRight - reach;
        to = L.textRight;
    }
    h.flags |= pt.x >= from && pt.x < to ? TVHT_ONCELLTEXT : TVHT_ONCELLRIGHT;
    return h;
}

LRESULT SendMouseNotify(ControlData& d, UINT code, const Hit& hit, POINT pt)
{
    NMTREEVIEWW nm;
    nm.hdr = {d.hwnd, CtrlId(d), code};
    // The low 24 bits carry the hit flags and the top byte carries the column; cChildren repeats
    // the column for receivers that read the item.
    nm.action = (hit.flags & 0x00FFFFFF) | hit.column << 24;
    nm.itemNew.mask = TVIF_BYMOUSE | TVIF_STATE | TVIF_HANDLE | TVIF_PARAM;
    nm.itemNew.hItem = hit.item;
    nm.itemNew.cChildren = static_cast<int>(hit.column);
    if (const TreeListItem* it = d.model.ItemAt(hit.item)) {
        nm.itemNew.state = it->state;
        nm.itemNew.stateMask = 0xFFFFFFFF;
        nm.itemNew.lParam = static_cast<LPARAM>(it->data);
    } else {
        // A hit on no live item is reported with handle 0.
        nm.itemNew.hItem = 0;
    }
    nm.ptDrag = pt;
    return d.Notify(nm.hdr);
}

// ---- scrolling ----------------------------------------------------------------------------

int MaxScrollX(const ControlData& d)
{
    if (d.model.exStyle & TVS_EX_NOHSCROLL) return 0;
    // With columns, the entry at index Count() of Left() serves as the total width. Without
    // columns, the widest extent may scroll until its end reaches the middle: width 800 in a 400
    // pixel client gives 600.
    if (d.columns.Count()) return std::max(0, d.columns.Left()[d.columns.Count()] - d.clientWidth);
    return std::max(0, d.widestExtent - d.clientWidth / 2);
}

bool ScrollHorizontally(ControlData& d, int x, uint32_t reason)
{
    // Returns true only when scrollX actually changes; a clamped value equal to the current one
    // does nothing.
    x = std::clamp(x, 0, MaxScrollX(d));
    if (x == d.scrollX) return false;
    // When a reason is given and TVS_EX_SCROLLREQUEST is set, the parent may veto with a non-zero
    // answer. The limit is then read and clamped again after the notification returns.
    if (reason && (d.model.exStyle & TVS_EX_SCROLLREQUEST)) {
        TreeListScrollRequest rq;
        rq.hdr = {d.hwnd, CtrlId(d), TVN_SCROLLREQUEST};
        rq.axis = 0;
        rq.reason = static_cast<uint16_t>(reason & 0xFFFF);
        rq.x = x;
        rq.row = d.model.TopRow();
        if (d.Notify(rq.hdr)) return false;
        x = std::clamp(x, 0, MaxScrollX(d));
        if (x == d.scrollX) return false;
    }
    d.scrollX = x;
    // Any shown tooltip is hidden, because its cell has moved.
    HideTip(d);
    d.InvalidateList();
    d.UpdateHScroll();
    return true;
}

void EnsureColumnVisible(ControlData& d, uint32_t column, uint32_t reason)
{
    if (column >= d.columns.Count()) return;
    const int left = d.columns.Left()[column];
    const int right = left + d.columns.Column(column).width;
    int x = d.scrollX;
    // The right edge is fitted first and the left edge second, so a column wider than the client
    // shows its left part. With left 500, width 600, client 400 and scrollX 0, x becomes 700 and
    // then 500.
    if (right > x + d.clientWidth) x = right - d.clientWidth;
    if (left < x) x = left;
    if (x != d.scrollX) ScrollHorizontally(d, x, reason);
}

namespace {

void EnsureCaretVisible(ControlData& d, uint32_t item, uint32_t column)
{
    if (d.model.style & TVS_NOSCROLL) return;
    // A negative scrollMargin is treated as 0; column 0 never scrolls horizontally.
    d.model.EnsureVisible(item, static_cast<uint32_t>(std::max(0, d.scrollMargin)), TVSR_INTOVIEW);
    if (column) EnsureColumnVisible(d, column, TVSR_INTOVIEW);
}

uint32_t CommonAncestor(const TreeModel& m, uint32_t a, uint32_t b)
{
    // Both a and b must resolve, since the chains are followed through ItemAt without checks. The
    // result may be a or b itself, and is 0 when they lie under different top-level items.
    std::vector<uint32_t> chain;
    for (uint32_t x = a; x; x = m.ItemAt(x)->parent)
        chain.push_back(x);
    for (uint32_t y = b; y; y = m.ItemAt(y)->parent)
        if (std::find(chain.begin(), chain.end(), y) != chain.end()) return y;
    return 0;
}

void SingleExpand(ControlData& d, uint32_t oldCaret, uint32_t newCaret)
{
    TreeModel& m = d.model;
    // Runs only under TVS_SINGLEEXPAND, when the caret really changed to a live item.
    if (!(m.style & TVS_SINGLEEXPAND) || oldCaret == newCaret || !m.ItemAt(newCaret)) return;
    NMTREEVIEWW nm;
    nm.hdr = {d.hwnd, CtrlId(d), TVN_SINGLEEXPAND};
    nm.itemOld.mask = nm.itemNew.mask = TVIF_STATE | TVIF_HANDLE | TVIF_PARAM;
    if (const TreeListItem* o = m.ItemAt(oldCaret)) {
        nm.itemOld.hItem = oldCaret;
        nm.itemOld.state = o->state;
        nm.itemOld.lParam = static_cast<LPARAM>(o->data);
    }
    const TreeListItem* ni = m.ItemAt(newCaret);
    nm.itemNew.hItem = newCaret;
    nm.itemNew.state = ni->state;
    nm.itemNew.lParam = static_cast<LPARAM>(ni->data);
    // Bit 0 of the parent's answer suppresses collapsing the old branch, and bit 1 suppresses
    // expanding the new one. Every handle is looked up again after the notification and after each
    // Expand.
    const LRESULT answer = d.Notify(nm.hdr);
    if (!m.ItemAt(newCaret)) return;
    const uint32_t common = m.ItemAt(oldCaret) ? CommonAncestor(m, oldCaret, newCaret) : 0;
    if (!(answer & 1) && m.ItemAt(oldCaret)) {
        std::vector<uint32_t> up;
        // Gathers the old caret and its ancestors below the common ancestor, skipping the new
        // caret. Those that are also ancestors of the new caret stay expanded. With old A/B/C and
        // new A/D/E, C and B collapse.
        for (uint32_t x = oldCaret; x && x != common; x = m.ItemAt(x) ? m.ItemAt(x)->parent : 0)
            if (x != newCaret && !(m.ItemAt(x) && (std::find(up.begin(), up.end(), x) != up.end()))) up.push_back(x);
        for (uint32_t x : up) {
            bool ancestorOfNew = false;
            for (uint32_t y = m.ItemAt(newCaret) ? m.ItemAt(newCaret)->parent : 0; y; y = m.ItemAt(y)->parent)
                ancestorOfNew |= y == x;
            if (!ancestorOfNew && m.ItemAt(x) && (m.ItemAt(x)->state & TVIS_EXPANDED)) m.Expand(TVE_COLLAPSE, x);
        }
    }
    if (!(answer & 2) && m.ItemAt(newCaret)) {
        std::vector<uint32_t> chain;
        // The new caret's chain below the common ancestor, the new caret included, is expanded
        // from the outermost down. In the example above, D and then E.
        for (uint32_t x = newCaret; x && x != common; x = m.ItemAt(x)->parent)
            chain.push_back(x);
        for (size_t i = chain.size(); i-- > 0;)
            if (m.ItemAt(chain[i]) && !(m.ItemAt(chain[i])->state & TVIS_EXPANDED)) m.Expand(TVE_EXPAND, chain[i]);
    }
}

// Items of the rows between two rows, with the hidden descendants of
// collapsed items among them.
std::vector<uint32_t> RangeItems(const TreeModel& m, int64_t a, int64_t b)
{
    std::vector<uint32_t> out;
    if (a > b) std::swap(a, b);
    // Row bounds may come in either order and are clipped to the existing rows.
    for (int64_t r = std::max<int64_t>(a, 0); r <= b && r < m.RowCount(); ++r) {
        const uint32_t x = m.Rows()[static_cast<size_t>(r)];
        out.push_back(x);
        const TreeListItem* xi = m.ItemAt(x);
        // Children of an expanded item have rows of their own, so only collapsed items with
        // children add their hidden descendants, depth first.
        if (!xi || (xi->state & TVIS_EXPANDED) || !xi->firstChild) continue;
        std::vector<uint32_t> stack{xi->firstChild};
        while (!stack.empty()) {
            uint32_t c = stack.back();
            stack.pop_back();
            for (; c; c = m.ItemAt(c)->next) {
                out.push_back(c);
                if (m.ItemAt(c)->firstChild) stack.push_back(m.ItemAt(c)->firstChild);
            }
        }
    }
    return out;
}

}  // namespace

// The one select step of every input path. Answers false when refused.
bool UserSelect(ControlData& d, uint32_t item, uint32_t column, UINT action, bool shift, bool ctrl, bool toggle)
{
    TreeModel& m = d.model;
    if (!m.ItemAt(item)) return false;
    // Without cell selection every selection is of column 0.
    if (!(m.exStyle & TVS_EX_CELLSELECT)) column = 0;
    const uint32_t oldCaret = m.Caret();
    if (!(m.exStyle & TVS_EX_MULTISELECT)) {
        // In single selection, moving the caret is the whole selection.
        if (!m.SetCaret(item, column, action)) return false;
    } else {
        const uint32_t anchor =
            m.SelectedCount() < 2 ? (m.Caret() ? m.Caret() : item) : (m.Anchor() ? m.Anchor() : item);
        if (shift) {
            if (!m.SetCaret(item, column, action)) return false;
            const TreeListItem* ai = m.ItemAt(anchor);
            // Item rows are stored 1-based with 0 for no row. An item without a row makes the
            // range just the anchor's row.
            const int64_t a = ai && ai->row ? ai->row - 1 : m.ItemAt(item)->row - 1;
            const int64_t b = m.ItemAt(item) && m.ItemAt(item)->row ? m.ItemAt(item)->row - 1 : a;
            std::vector<uint32_t> range = RangeItems(m, a, b);
            if (!ctrl) {
                std::vector<uint32_t> drop;
                // Items selected outside the range are first collected by walking from the first
                // top-level item, and only then deselected, so the walk runs over unchanged state.
                for (uint32_t x = m.FirstTopLevel(); x; x = static_cast<uint32_t>(m.GetNextItem(TVGN_NEXTITEM, x)))
                    if ((m.ItemAt(x)->state & TVIS_SELECTED) && std::find(range.begin(), range.end(), x) == range.end())
                        drop.push_back(x);
                for (uint32_t x : drop)
                    m.Select(x, false, action);
            }
            for (uint32_t x : range)
                m.Select(x, true, action);
            m.SetAnchor(anchor);
        } else if (ctrl) {
            const TreeListItem* it = m.ItemAt(item);
            const bool wasSelected = it->state & TVIS_SELECTED;
            // Ctrl with toggle on an already selected item moves the caret without selecting
            // (fourth argument false) and deselects the item. Ctrl without toggle, as from the
            // keyboard, only adds.
            if (toggle && wasSelected) {
                if (!m.SetCaret(item, column, action, false)) return false;
                m.Select(item, false, action);
            } else if (!m.SetCaret(item, column, action)) {
                return false;
            }
            m.SetAnchor(item);
        } else {
            if (!m.SetCaret(item, column, action)) return false;
            std::vector<uint32_t> drop;
            // A plain select leaves only the clicked item selected.
            for (uint32_t x = m.FirstTopLevel(); x; x = static_cast<uint32_t>(m.GetNextItem(TVGN_NEXTITEM, x)))
                if (x != item && (m.ItemAt(x)->state & TVIS_SELECTED)) drop.push_back(x);
            for (uint32_t x : drop)
                m.Select(x, false, action);
            m.SetAnchor(item);
        }
    }
    if (!m.ItemAt(item)) return false;
    // The mark cell follows each select, and the row it leaves is repainted.
    if (m.markItem != item || m.markColumn != column) {
        if (const TreeListItem* mi = m.ItemAt(m.markItem); mi && mi->row) d.InvalidateRows(mi->row - 1, mi->row - 1);
        m.markItem = item;
        m.markColumn = column;
    }
    SingleExpand(d, oldCaret, item);
    if ((m.style & TVS_SHOWSELALWAYS) && m.ItemAt(m.Caret())) EnsureCaretVisible(d, m.Caret(), m.CaretColumn());
    // Answers true only if the item still resolves after the selection, its notifications and any
    // single-expand.
    return m.ItemAt(item) != nullptr;
}

namespace {

// Moves the caret by key: select, keep or extend the selection, scroll it into view.
void KeyMove(ControlData& d, uint32_t item, uint32_t column)
{
    if (!d.model.ItemAt(item)) return;
    // Modifiers come from the live key state, and toggle is false, so Ctrl with a move key never
    // deselects.
    const bool shift = KeyDown(VK_SHIFT), ctrl = KeyDown(VK_CONTROL);
    if (!UserSelect(d, item, column, TVC_BYKEYBOARD, shift, ctrl, false)) return;
    EnsureCaretVisible(d, item, d.model.CaretColumn());
}

uint32_t RowItem(const TreeModel& m, int64_t row)
{
    if (m.RowCount() == 0) return 0;
    // Out-of-range rows are clamped: -5 gives row 0, and a row past the end gives the last row.
    // With no rows the answer is 0.
    row = std::clamp<int64_t>(row, 0, m.RowCount() - 1);
    return m.Rows()[static_cast<size_t>(row)];
}

int64_t CaretRow(const TreeModel& m)
{
    const TreeListItem* c = m.ItemAt(m.Caret());
    // Answers -1 when there is no caret, or when the caret has no row because it is hidden under a
    // collapsed parent.
    return c && c->row ? c->row - 1 : -1;
}

// The next displayed column of non-zero width left (-1) or right (+1) of `column`.
int64_t NextColumn(const ControlData& d, uint32_t column, int dir)
{
    const uint32_t count = d.columns.Count();
    const auto& order = d.columns.Order();
    int64_t pos = -1;
    for (uint32_t i = 0; i < count; ++i)
        if (order[i] == column) pos = i;
    if (pos < 0) return -1;
    for (int64_t p = pos + dir; p >= 0 && p < count; p += dir) {
        const uint32_t c = order[static_cast<size_t>(p)];
        // Columns of zero width are skipped over as hidden.
        if (d.columns.Column(c).width > 0) return c;
    }
    return -1;
}

void ScrollRows(ControlData& d, int64_t top)
{
    if (d.model.style & TVS_NOSCROLL) return;
    d.model.SetTopRow(top, TVSR_KEYS);
}

}  // namespace

bool ToggleCheckBox(ControlData& d, uint32_t item, POINT pt)
{
    TreeModel& m = d.model;
    TreeListItem* it = m.ItemAt(item);
    // Items with any state bit from checkLockMask set cannot be toggled by the user.
    if (!it || (it->state & d.checkLockMask)) return false;
    const bool bit = m.exStyle & TVS_EX_CHECKBIT;
    auto isChecked = [&](const TreeListItem* x) {
        // Under TVS_EX_CHECKBIT the state bit 0x1000 holds the check. Otherwise state image 2
        // means checked, and setting it to unchecked writes image 1.
        return bit ? (x->state & 0x1000) != 0 : (x->state & TVIS_STATEIMAGEMASK) == INDEXTOSTATEIMAGEMASK(2);
    };
    const bool checked = isChecked(it);
    // Under single check, a checked item cannot be unchecked by the user.
    if ((m.exStyle & TVS_EX_SINGLECHECK) && checked) return false;
    auto setChecked = [&](uint32_t n, bool on) {
        TVITEMW s;
        s.mask = TVIF_STATE;
        s.hItem = n;
        if (bit) {
            s.stateMask = 0x1000;
            s.state = on ? 0x1000 : 0;
        } else {
            s.stateMask = TVIS_STATEIMAGEMASK;
            s.state = INDEXTOSTATEIMAGEMASK(on ? 2 : 1);
        }
        m.SetItem(s);
    };
    uint32_t unchecked = 0;
    if ((m.exStyle & TVS_EX_SINGLECHECK) && !checked) {
        // Checking an item under single check unchecks every other checked item in the tree; the
        // last of them is reported as itemOld.
        for (uint32_t x = m.FirstTopLevel(); x; x = static_cast<uint32_t>(m.GetNextItem(TVGN_NEXTITEM, x)))
            if (x != item && isChecked(m.ItemAt(x))) {
                setChecked(x, false);
                unchecked = x;
            }
    }
    if (!m.ItemAt(item)) return false;
    setChecked(item, !checked);
    it = m.ItemAt(item);
    if (!it) return false;
    NMTREEVIEWW nm;
    nm.hdr = {d.hwnd, CtrlId(d), TVN_CHECKCHANGED};
    nm.action = TVCC_STATEICON;
    if (const TreeListItem* u = m.ItemAt(unchecked)) {
        nm.itemOld.mask = TVIF_STATE | TVIF_HANDLE | TVIF_PARAM;
        nm.itemOld.hItem = unchecked;
        nm.itemOld.state = u->state;
        nm.itemOld.lParam = static_cast<LPARAM>(u->data);
    }
    // The column 0 text lives in this local string until Notify returns, and pszText points into
    // it.
    std::string text = m.DisplayText(item, 0);
    it = m.ItemAt(item);
    if (!it) return false;
    nm.itemNew.mask = TVIF_TEXT | TVIF_STATE | TVIF_HANDLE | TVIF_PARAM;
    nm.itemNew.hItem = item;
    nm.itemNew.state = it->state;
    nm.itemNew.stateMask = 0xFFFFFFFF;
    nm.itemNew.pszText = text.data();
    nm.itemNew.cchTextMax = static_cast<int>(std::min<size_t>(text.size(), INT_MAX));
    nm.itemNew.lParam = static_cast<LPARAM>(it->data);
    nm.ptDrag = pt;
    // The parent's answer is not used; the toggle has already been applied.
    d.Notify(nm.hdr);
    return true;
}

namespace {

// ---- mouse ----

bool TakeFocus(ControlData& d)
{
    if (GetFocus() == d.hwnd) return true;
    SetFocus(d.hwnd);
    // Focus counts as taken only if it actually landed here and the window still exists after
    // SetFocus.
    return GetFocus() == d.hwnd && IsWindow(d.hwnd);
}

void Toggle(ControlData& d, uint32_t item)
{
    const TreeListItem* it = d.model.ItemAt(item);
    if (!it) return;
    d.model.Expand(TVE_TOGGLE, item);
}

void OnLeftPress(ControlData& d, POINT pt, WPARAM keys, bool dbl, bool tipShown)
{
    TreeModel& m = d.model;
    POINT screen = pt;
    // The double-click pairing is measured in screen coordinates.
    ClientToScreen(d.hwnd, &screen);
    // Two presses near each other, the first while the tooltip was shown (it
    // took that press), make a double click.
    const uint32_t now = GetTickCount();
    // A press at (103, 102) within 700 ms of a tooltip-taken press at (100, 100) is 5 pixels away,
    // so it becomes a double click.
    if (!dbl && d.input.lastPressValid && d.input.lastPressOverTip && now - d.input.lastPressTime <= kTipDoubleMs &&
        std::abs(screen.x - d.input.lastPressPt.x) + std::abs(screen.y - d.input.lastPressPt.y) <= kTipDoubleReach)
        dbl = true;
    // After a double click no earlier press is kept, so a third press cannot pair with it.
    d.input.lastPressValid = !dbl;
    d.input.lastPressOverTip = tipShown;
    d.input.lastPressTime = now;
    d.input.lastPressPt = screen;
    d.input.clickEdit = false;
    d.input.deferredSelect = false;
    d.input.downOnItem = false;

    const Hit hit = HitTest(d, pt);
    if (!m.ItemAt(hit.item)) {
        SendMouseNotify(d, dbl ? NM_DBLCLK : NM_CLICK, hit, pt);
        return;
    }
    const uint32_t item = hit.item;
    const UINT where = hit.flags;
    if (where == TVHT_ONITEMBUTTON) {
        const TreeListItem* it = m.ItemAt(item);
        // An expanded branch with TVIS_EXPANDPARTIAL toggles before the notification. Any other
        // branch toggles after it, and only if the parent answered 0.
        const bool atOnce = (it->state & TVIS_EXPANDED) && (it->state & TVIS_EXPANDPARTIAL);
        if (atOnce) Toggle(d, item);
        const LRESULT r = SendMouseNotify(d, dbl ? NM_DBLCLK : NM_CLICK, hit, pt);
        if (!r && !atOnce && m.ItemAt(item)) Toggle(d, item);
        return;
    }
    if (where == TVHT_ONITEMSTATEICON) {
        // With check boxes the state icon toggles the check first, then the click is reported.
        if (m.style & TVS_CHECKBOXES) ToggleCheckBox(d, item, pt);
        if (m.ItemAt(item)) SendMouseNotify(d, dbl ? NM_DBLCLK : NM_CLICK, hit, pt);
        return;
    }
    const bool onCell = where & TVHT_ONCELL;
    // The right of the text counts as the item only under full-row select.
    const bool onItem = where == TVHT_ONTEXT || where == TVHT_ONITEMICON || where == TVHT_ONITEMLABEL ||
                        (where == TVHT_ONITEMRIGHT && (m.style & TVS_FULLROWSELECT)) || onCell;
    const bool shift = keys & MK_SHIFT, ctrl = keys & MK_CONTROL;
    const bool multi = m.exStyle & TVS_EX_MULTISELECT;
    uint32_t column = hit.column;
    const bool cellImage = onCell && (where & TVHT_ONCELLIMAGE) == TVHT_ONCELLIMAGE;
    const TreeListColumn* col = column && column < d.columns.Count() ? &d.columns.Column(column) : nullptr;
    // Columns whose edit mode starts on an image click keep their column even without cell
    // selection.
    const bool imageEdits = col && col->editMode && (col->editFlags & TVCEF_IMAGECLICK);
    if (!(m.exStyle & TVS_EX_CELLSELECT) && !(cellImage && imageEdits)) column = 0;
    if (!onItem) {
        // Indentation or right of the text: only the notification.
        SendMouseNotify(d, dbl ? NM_DBLCLK : NM_CLICK, hit, pt);
        return;
    }
    // The press is recorded as a drag candidate; OnMouseMove turns it into a drag once the mouse
    // moves far enough.
    if (!(m.style & TVS_DISABLEDRAGDROP) && !dbl) {
        d.input.downOnItem = true;
        d.input.downPt = pt;
        d.input.downItem = item;
        d.input.downColumn = column;
    }
    if (cellImage) {
        const TreeListCell* cell = m.CellAt(item, hit.column);
        // A cell whose state has bit 0x40 becomes pressed and is repainted; OnLeftRelease
        // completes it. Otherwise an image-edit column selects and opens the editor at once.
        if (cell && (cell->state & 0x40)) {
            m.pressedItem = item;
            d.input.pressedColumn = hit.column;
            d.InvalidateCell(item, hit.column);
        } else if (imageEdits && !dbl) {
            if (!UserSelect(d, item, column, TVC_BYMOUSE, false, false, false)) return;
            StartEdit(d, item, hit.column, TVSK_CLICK, pt);
            if (m.ItemAt(item)) SendMouseNotify(d, NM_CLICK, hit, pt);
            return;
        }
    }
    const uint32_t caretBefore = m.Caret(), caretColumnBefore = m.CaretColumn();
    const TreeListItem* it = m.ItemAt(item);
    // Pressing without modifiers on one of several selected items defers narrowing the selection
    // to the release. A drag that starts first carries the whole selection.
    if (multi && !shift && !ctrl && !dbl && (it->state & TVIS_SELECTED) && m.SelectedCount() > 1) {
        d.input.deferredSelect = true;
        d.input.deferredItem = item;
        d.input.deferredColumn = column;
    } else {
        // Toggle is true, so Ctrl+click on a selected item deselects it.
        if (!UserSelect(d, item, column, TVC_BYMOUSE, shift && multi, ctrl && multi, true)) {
            d.input.downOnItem = false;
            return;
        }
        EnsureCaretVisible(d, item, 0);
    }
    if (!m.ItemAt(item)) return;
    if (dbl) {
        d.input.downOnItem = false;
        const bool started = StartEdit(d, item, hit.column, TVSK_DBLCLK, pt);
        if (!m.ItemAt(item)) return;
        // The double click is reported with a fresh hit test, because selecting may have scrolled.
        // The branch toggles only if no editor started and the parent answered 0.
        const LRESULT r = SendMouseNotify(d, NM_DBLCLK, HitTest(d, pt), pt);
        if (!r && !started && m.ItemAt(item)) Toggle(d, item);
        return;
    }
    if ((m.exStyle & TVS_EX_CLICKEDIT) && !shift && !ctrl) {
        // Click editing applies when the click lands on the cell that already held the caret, or
        // editOnClick bit 2 is set. The click must also be on text, or editOnClick bit 1 set. The
        // editor opens on release.
        const bool same = caretBefore == m.Caret() && caretColumnBefore == m.CaretColumn();
        const bool onText = where == TVHT_ONTEXT || (where & TVHT_ONCELLTEXT) == TVHT_ONCELLTEXT;
        if ((same || (d.editOnClick & 2)) && (onText || (d.editOnClick & 1))) {
            d.input.clickEdit = true;
            d.input.clickEditColumn = hit.column;
        }
    }
    // A non-zero answer to NM_CLICK cancels the pending click edit.
    if (SendMouseNotify(d, NM_CLICK, hit, pt)) d.input.clickEdit = false;
}

void OnLeftRelease(ControlData& d, POINT pt)
{
    TreeModel& m = d.model;
    const bool wasDown = d.input.downOnItem;
    d.input.downOnItem = false;
    // The release paths are exclusive, and the first that applies wins: drop, pressed cell image,
    // click edit, deferred select, and finally TVN_LBUTTONUP.
    if (d.drag.active) {
        Drop(d, pt);
        return;
    }
    const uint32_t pressed = m.pressedItem, pressedColumn = d.input.pressedColumn;
    if (pressed) {
        m.pressedItem = 0;
        d.InvalidateCell(pressed, pressedColumn);
        const Hit hit = HitTest(d, pt);
        // The pressed cell fires only if the release is over the same cell image, so sliding off
        // cancels it.
        if (hit.item == pressed && hit.column == pressedColumn && (hit.flags & TVHT_ONCELLIMAGE) == TVHT_ONCELLIMAGE) {
            const TreeListCell* cell = m.CellAt(pressed, pressedColumn);
            std::string text = m.DisplayText(pressed, pressedColumn);
            const TreeListItem* it = m.ItemAt(pressed);
            if (!it) return;
            NMTREEVIEWW nm;
            nm.hdr = {d.hwnd, CtrlId(d), TVN_CHECKCHANGED};
            nm.action = TVCC_CELL;
            nm.itemNew.mask = TVIF_TEXT | TVIF_STATE | TVIF_HANDLE | TVIF_PARAM | TVIF_SUBITEM;
            nm.itemNew.hItem = pressed;
            // The reported state is the item state masked with 0xE2, ORed with the cell's own
            // state; cChildren carries the column.
            nm.itemNew.state = (it->state & 0xE2) | (cell ? cell->state : 0);
            nm.itemNew.stateMask = 0xFFFFFFFF;
            nm.itemNew.pszText = text.data();
            nm.itemNew.cchTextMax = static_cast<int>(std::min<size_t>(text.size(), INT_MAX));
            nm.itemNew.cChildren = static_cast<int>(pressedColumn);
            nm.itemNew.lParam = static_cast<LPARAM>(it->data);
            nm.ptDrag = pt;
            const LRESULT r = d.Notify(nm.hdr);
            // An answer of 0 lets an image-click edit column open its editor.
            if (!r && m.ItemAt(pressed) && pressedColumn < d.columns.Count()) {
                const auto& col = d.columns.Column(pressedColumn);
                if (col.editMode && (col.editFlags & TVCEF_IMAGECLICK))
                    StartEdit(d, pressed, pressedColumn, TVSK_CLICK, pt);
            }
        }
        return;
    }
    if (d.input.clickEdit) {
        d.input.clickEdit = false;
        const uint32_t item = m.Caret();
        if (m.ItemAt(item)) StartEdit(d, item, d.input.clickEditColumn, TVSK_CLICKSELECTED, pt);
        return;
    }
    if (d.input.deferredSelect) {
        d.input.deferredSelect = false;
        // The deferred plain select now narrows the selection to the pressed item.
        if (wasDown || m.ItemAt(d.input.deferredItem))
            UserSelect(d, d.input.deferredItem, d.input.deferredColumn, TVC_BYMOUSE, false, false, false);
        return;
    }
    SendMouseNotify(d, TVN_LBUTTONUP, HitTest(d, pt), pt);
}

void OnRightPress(ControlData& d, POINT pt, bool dbl)
{
    TreeModel& m = d.model;
    const Hit hit = HitTest(d, pt);
    if (d.drag.active) {
        // During a drag, a right press on a button expands or collapses it; anywhere else it
        // cancels the drag.
        if (hit.flags == TVHT_ONITEMBUTTON)
            Toggle(d, hit.item);
        else
            CancelDrag(d, true);
        return;
    }
    d.input.clickEdit = false;
    if (m.ItemAt(hit.item) && !(m.exStyle & TVS_EX_RCLICKKEEPSSEL) && hit.flags != TVHT_ONITEMBUTTON &&
        hit.flags != TVHT_ONITEMINDENT) {
        const TreeListItem* it = m.ItemAt(hit.item);
        // Under multi-select, right-clicking an already selected item keeps the whole selection.
        const bool keep = (m.exStyle & TVS_EX_MULTISELECT) && (it->state & TVIS_SELECTED);
        if (!keep && !UserSelect(d, hit.item, hit.column, TVC_BYMOUSE, false, false, false)) return;
    }
    // Hit testing is redone, because the select may have scrolled.
    SendMouseNotify(d, dbl ? NM_RDBLCLK : NM_RCLICK, HitTest(d, pt), pt);
}

void OnMouseMove(ControlData& d, POINT pt, WPARAM keys)
{
    TreeModel& m = d.model;
    if (d.drag.active) {
        DragMove(d, pt, keys);
        return;
    }
    if (d.input.downOnItem && (keys & MK_LBUTTON)) {
        const int dx = std::abs(pt.x - d.input.downPt.x), dy = std::abs(pt.y - d.input.downPt.y);
        // Moving 3 or more pixels on either axis from the press turns the candidate into
        // TVN_BEGINDRAGW.
        if (dx > 2 || dy >= 3) {
            d.input.downOnItem = false;
            d.input.clickEdit = false;
            const uint32_t item = d.input.downItem;
            if (!m.ItemAt(item)) return;
            Hit hit;
            hit.item = item;
            hit.column = d.input.downColumn;
            NMTREEVIEWW nm;
            nm.hdr = {d.hwnd, CtrlId(d), TVN_BEGINDRAGW};
            nm.action = 0;
            nm.itemNew.mask = TVIF_BYMOUSE | TVIF_STATE | TVIF_HANDLE | TVIF_PARAM;
            nm.itemNew.hItem = item;
            nm.itemNew.state = m.ItemAt(item)->state;
            nm.itemNew.stateMask = 0xFFFFFFFF;
            nm.itemNew.lParam = static_cast<LPARAM>(m.ItemAt(item)->data);
            nm.itemNew.cChildren = static_cast<int>(hit.column);
            nm.ptDrag = pt;
            const LRESULT answer = d.Notify(nm.hdr);
            const TreeListItem* it = m.ItemAt(item);
            // The control runs its own drag only if the parent did not answer 1, TVS_DRAGENABLE is
            // set and no dragLockMask bit is set. TVDO_NOFIXED also rules out fixed rows, and
            // TVDO_TOPLEVELONLY rules out child items.
            bool own = it && answer != 1 && (m.style & TVS_DRAGENABLE) && !(it->state & d.dragLockMask);
            if (own && (d.dragOptions & TVDO_NOFIXED) && it->row && it->row - 1 < m.fixedRows) own = false;
            if (own && (d.dragOptions & TVDO_TOPLEVELONLY) && it->parent) own = false;
            if (own) {
                StartDrag(d, item, false);
                return;
            }
        }
    }
    if (!(keys & MK_LBUTTON)) d.input.downOnItem = false;
    TrackMouse(d, pt, keys);
}

void OnWheel(ControlData& d, WPARAM w)
{
    const UINT keys = LOWORD(w);
    // The wheel is ignored while the right or middle button is down, while editing, or with the
    // left button down outside a drag.
    if ((keys & (MK_RBUTTON | MK_MBUTTON)) || d.editing) return;
    if ((keys & MK_LBUTTON) && !d.drag.active) return;
    // Two rows a notch; nine a notch with Ctrl; three times two with Shift.
    const int delta = GET_WHEEL_DELTA_WPARAM(w);
    // A delta of 120 gives 2 rows, 9 with Ctrl and 6 with Shift. A delta of 40 gives 0, so nothing
    // scrolls, but with Ctrl it gives 3. A positive delta scrolls toward the top.
    int64_t rows = delta / 60;
    if (keys & MK_CONTROL)
        rows = static_cast<int64_t>(delta) * 9 / WHEEL_DELTA;
    else if (keys & MK_SHIFT)
        rows *= 3;
    if (rows && !(d.model.style & TVS_NOSCROLL)) {
        HideTip(d);
        d.model.SetTopRow(static_cast<int64_t>(d.model.TopRow()) - rows, TVSR_SCROLLBAR | TVSR_WHEEL);
    }
    if (d.drag.active) {
        POINT p;
        GetCursorPos(&p);
        ScreenToClient(d.hwnd, &p);
        // During a drag the target is recomputed for the cursor's new place over the scrolled
        // rows.
        DragMove(d, p, keys);
    }
}

// ---- keys ----

bool PasteKey(UINT vk)
{
    const bool ctrl = KeyDown(VK_CONTROL), shift = KeyDown(VK_SHIFT);
    // Only Ctrl+V or Shift+Insert count, each with the other modifier up.
    return (ctrl && !shift && vk == 'V') || (shift && !ctrl && vk == VK_INSERT);
}

void CaretToRow(ControlData& d, int64_t row, uint32_t column)
{
    const uint32_t item = RowItem(d.model, row);
    if (item) KeyMove(d, item, column);
}

void OnKeyDown(ControlData& d, UINT vk)
{
    TreeModel& m = d.model;
    // Caret, row and top are read once before any action, so every branch works from the state the
    // key found.
    const bool ctrl = KeyDown(VK_CONTROL), shift = KeyDown(VK_SHIFT);
    const uint32_t caret = m.Caret();
    const uint32_t caretColumn = m.CaretColumn();
    const int64_t row = CaretRow(m);
    const int64_t top = m.TopRow();
    if (d.drag.active) {
        if (vk == VK_ESCAPE) {
            CancelDrag(d, true);
        } else if (vk == VK_CONTROL && !d.drag.onto) {
            POINT p;
            GetCursorPos(&p);
            ScreenToClient(d.hwnd, &p);
            DragMove(d, p, MK_LBUTTON | MK_CONTROL);
        }
    } else if (vk == VK_TAB && (m.exStyle & TVS_EX_TABTOPARENT)) {
        if (HWND parent = GetParent(d.hwnd)) SetFocus(parent);
    } else if (PasteKey(vk)) {
        // Paste opens the editor only when the clipboard holds Unicode text.
        if (m.ItemAt(caret) && IsClipboardFormatAvailable(CF_UNICODETEXT))
            StartEdit(d, caret, caretColumn, TVSK_PASTE, POINT{0, 0});
    } else if (vk == VK_RETURN) {
        NMKEY nk;
        nk.hdr = {d.hwnd, CtrlId(d), NM_RETURN};
        nk.nVKey = vk;
        d.Notify(nk.hdr);
        if (m.ItemAt(caret)) {
            const bool mode = caretColumn < d.columns.Count() && d.columns.Column(caretColumn).editMode;
            // Ctrl+Enter on a column with an edit mode opens it as a click would; plain Enter
            // opens it as Return.
            StartEdit(d, caret, caretColumn, mode && ctrl ? TVSK_CLICK : TVSK_RETURN, POINT{0, 0});
        }
    } else if (ctrl &&
               (vk == VK_SPACE || vk == VK_PRIOR || vk == VK_NEXT || vk == VK_LEFT || vk == VK_RIGHT || vk == VK_UP ||
                vk == VK_DOWN || ((vk == VK_HOME || vk == VK_END) && !(m.exStyle & TVS_EX_CTRLHOMEEND)))) {
        const int64_t full = m.FullRows();
        switch (vk) {
        case VK_SPACE: {
            const TreeListItem* it = m.ItemAt(caret);
            // Ctrl+Space expands or collapses any item that has a button or children.
            if (it && ((it->flags & IF_BUTTON) || it->firstChild)) Toggle(d, caret);
            break;
        }
        case VK_PRIOR:
            ScrollRows(d, top - full);
            break;
        case VK_NEXT:
            ScrollRows(d, top + full);
            break;
        case VK_HOME:
            ScrollRows(d, 0);
            break;
        case VK_END:
            ScrollRows(d, m.RowCount());
            break;
        case VK_UP:
            ScrollRows(d, top - 1);
            break;
        case VK_DOWN:
            ScrollRows(d, top + 1);
            break;
        case VK_LEFT:
            // Ctrl+Left and Ctrl+Right scroll horizontally 16 pixels a press.
            if (!(m.style & TVS_NOSCROLL)) ScrollHorizontally(d, d.scrollX - 16, TVSR_KEYS);
            break;
        case VK_RIGHT:
            if (!(m.style & TVS_NOSCROLL)) ScrollHorizontally(d, d.scrollX + 16, TVSR_KEYS);
            break;
        default:
            break;
        }
    } else {
        // A page is one row less than the fully visible rows, so one row stays in view, with a
        // minimum of 1; 10 full rows give a page of 9.
        const int64_t page = std::max<int64_t>(1, static_cast<int64_t>(m.FullRows()) - 1);
        // Cell stepping needs cell selection and more than one column.
        const bool cells = (m.exStyle & TVS_EX_CELLSELECT) && d.columns.Count() > 1;
        switch (vk) {
        case VK_BACK:
            if (const TreeListItem* it = m.ItemAt(caret); it && it->parent) KeyMove(d, it->parent, caretColumn);
            break;
        case VK_SPACE:
            // Space toggles the check only in column 0 and without Shift.
            if ((m.style & TVS_CHECKBOXES) && m.ItemAt(caret) && caretColumn == 0 && !shift)
                ToggleCheckBox(d, caret, POINT{0, 0});
            break;
        case VK_PRIOR:
            // With no caret row, paging starts at row 0.
            CaretToRow(d, row < 0 ? 0 : row - page, caretColumn);
            break;
        case VK_NEXT:
            CaretToRow(d, row < 0 ? 0 : row + page, caretColumn);
            break;
        case VK_HOME:
            // Below the fixed rows, Home goes to the first scrolling row, otherwise to row 0. With
            // 2 fixed rows, row 5 goes to 2 and row 2 goes to 0.
            CaretToRow(d, row > static_cast<int64_t>(m.fixedRows) ? m.fixedRows : 0, caretColumn);
            break;
        case VK_END:
            CaretToRow(d, static_cast<int64_t>(m.RowCount()) - 1, caretColumn);
            break;
        case VK_LEFT: {
            // Under cell selection the first displayed column folds and goes
            // to the parent as a tree does; the others step left.
            const TreeListItem* it = m.ItemAt(caret);
            const int64_t previous = cells && it ? NextColumn(d, caretColumn, -1) : -1;
            if (!it) {
                CaretToRow(d, 0, 0);
            } else if (previous >= 0) {
                KeyMove(d, caret, static_cast<uint32_t>(previous));
            } else if ((it->state & TVIS_EXPANDED) && (it->flags & IF_BUTTON || it->firstChild)) {
                m.Expand(TVE_COLLAPSE, caret);
            } else if (it->parent) {
                KeyMove(d, it->parent, caretColumn);
            }
            break;
        }
        case VK_RIGHT: {
            // Under cell selection a folded branch in the first displayed
            // column unfolds first; otherwise the caret steps right.
            const TreeListItem* it = m.ItemAt(caret);
            const bool folded = it && !(it->state & TVIS_EXPANDED) && (it->flags & IF_BUTTON || it->firstChild);
            if (!it) {
                CaretToRow(d, 0, 0);
            } else if (cells && !(folded && NextColumn(d, caretColumn, -1) < 0)) {
                const int64_t c = NextColumn(d, caretColumn, +1);
                if (c >= 0) KeyMove(d, caret, static_cast<uint32_t>(c));
            } else if (folded) {
                m.Expand(TVE_EXPAND, caret);
            } else if ((it->state & TVIS_EXPANDED) && it->firstChild && m.ItemAt(it->firstChild)->row) {
                KeyMove(d, it->firstChild, caretColumn);
            }
            break;
        }
        case VK_UP:
            // With fixed rows and the list scrolled, Up on row 0 scrolls one row instead of moving
            // the caret.
            if (row == 0 && m.fixedRows && top > 0)
                ScrollRows(d, top - 1);
            else if (row < 0)
                CaretToRow(d, 0, caretColumn);
            else if (row > 0)
                CaretToRow(d, row - 1, caretColumn);
            break;
        case VK_DOWN:
            CaretToRow(d, row < 0 ? 0 : row + 1, caretColumn);
            break;
        default:
            break;
        }
    }
    // The window may have been destroyed by a handler above, so no TVN_KEYDOWN is sent then.
    if (!IsWindow(d.hwnd)) return;
    NMTVKEYDOWN kd;
    kd.hdr = {d.hwnd, CtrlId(d), TVN_KEYDOWN};
    kd.wVKey = static_cast<uint16_t>(vk);
    // A non-zero answer to TVN_KEYDOWN swallows the WM_CHAR that follows this key.
    d.input.ignoreNextChar = d.Notify(kd.hdr) != 0;
}

void SearchSelect(ControlData& d, int64_t row)
{
    const uint32_t item = RowItem(d.model, row);
    if (!item) return;
    const uint32_t column = d.model.CaretColumn();
    // The caret keeps its column and scrolls into view vertically only.
    if (!UserSelect(d, item, column, TVC_BYKEYBOARD, false, false, false)) return;
    EnsureCaretVisible(d, item, 0);
}

void IncrementalSearch(ControlData& d, char32_t ch)
{
    TreeModel& m = d.model;
    const int64_t rows = m.RowCount();
    if (rows == 0 || (m.exStyle & TVS_EX_NOSEARCH)) return;
    Search& s = TheSearch();
    char32_t chars[kSearchMax];
    size_t count;
    int64_t start;
    {
        std::lock_guard<std::mutex> g(s.lock);
        const uint32_t now = GetTickCount();
        // The allowed pause grows with the search length: 750 ms after one or two characters and
        // 1000 ms after more. A reset also records the caret row as the new start.
        const uint32_t limit = s.count == 0 ? 500 : s.count <= 2 ? 750 : 1000;
        if (s.count == 0 || s.count >= kSearchMax || now - s.tick > limit) {
            s.count = 0;
            s.startRow = CaretRow(m);
        }
        s.chars[s.count++] = FoldUpper(ch);
        s.tick = now;
        // The characters are copied out under the lock, so the row scan runs unlocked.
        std::copy(s.chars, s.chars + s.count, chars);
        count = s.count;
        start = s.startRow;
    }
    const uint32_t column = m.CaretColumn();
    std::vector<std::string> texts;  // fetched lazily, row by row
    auto textOf = [&](int64_t r) -> std::string {
        const uint32_t item = RowItem(m, r);
        return item ? m.DisplayText(item, column) : std::string();
    };
    auto firstMatch = [&](int64_t from, const char32_t* prefix, size_t n) -> int64_t {
        for (int64_t k = 1; k <= rows; ++k) {
            // Rows are scanned cyclically after `from`, with `from` itself last; rows 5 and from 3
            // give 4, 0, 1, 2, 3. A from of -1 starts at row 0.
            const int64_t r = ((from + k) % rows + rows) % rows;
            // Rows are checked against the current count, since fetching text could leave fewer
            // rows than counted at the start.
            if (r >= m.RowCount()) continue;
            if (StartsWithFolded(textOf(r), prefix, n)) return r;
        }
        return -1;
    };
    int64_t found = firstMatch(start, chars, count);
    if (found < 0) {
        // With no full match, the longest matching shorter prefix is found first. Each remaining
        // typed character then steps to the next row starting with it. Typing "AA" with no row
        // starting "AA" reaches the second row starting with "A".
        for (size_t k = count - 1; k >= 1 && found < 0; --k) {
            int64_t r = firstMatch(start, chars, k);
            if (r < 0) continue;
            for (size_t i = k; i < count && r >= 0; ++i) {
                const int64_t next = firstMatch(r, &chars[i], 1);
                if (next >= 0) r = next;
            }
            found = r;
        }
    }
    if (found >= 0) SearchSelect(d, found);
}

void OnChar(ControlData& d, uint32_t ch)
{
    // A character that follows a key the parent claimed in TVN_KEYDOWN is dropped once.
    if (d.input.ignoreNextChar) {
        d.input.ignoreNextChar = false;
        return;
    }
    // Control characters below 32 and characters typed during a drag never start an edit or a
    // search.
    if (ch < 32 || d.drag.active) return;
    TreeModel& m = d.model;
    const uint32_t caret = m.Caret(), column = m.CaretColumn();
    // By the column's mode, else through the parent; an editor that starts takes the character.
    if (m.ItemAt(caret) && StartEdit(d, caret, column, ch + TVSK_CHAR, POINT{0, 0})) return;
    if (!IsWindow(d.hwnd)) return;
    IncrementalSearch(d, ch);
}

POINT PointOf(LPARAM l)
{
    // The signed macros keep coordinates left of or above the window negative.
    return POINT{GET_X_LPARAM(l), GET_Y_LPARAM(l)};
}

}  // namespace

// ---- messages ---------------------------------------------------------------------------

bool IsInputMessage(UINT msg)
{
    // Lists the same messages that InputMessage has a case for.
    switch (msg) {
    case WM_LBUTTONDOWN:
    case WM_LBUTTONDBLCLK:
    case WM_LBUTTONUP:
    case WM_RBUTTONDOWN:
    case WM_RBUTTONDBLCLK:
    case WM_RBUTTONUP:
    case WM_MBUTTONDOWN:
    case WM_MOUSEMOVE:
    case WM_MOUSELEAVE:
    case WM_MOUSEWHEEL:
    case WM_KEYDOWN:
    case WM_KEYUP:
    case WM_CHAR:
    case WM_CAPTURECHANGED:
    case WM_TIMER:
    case TVM_HITTEST:
        return true;
    default:
        return false;
    }
}

LRESULT InputMessage(ControlData& d, UINT msg, WPARAM w, LPARAM l)
{
    switch (msg) {
    case WM_LBUTTONDOWN:
    case WM_LBUTTONDBLCLK:
    case WM_RBUTTONDOWN:
    case WM_RBUTTONDBLCLK:
    case WM_MBUTTONDOWN: {
        if (!d.enabled) return 0;
        const bool right = msg == WM_RBUTTONDOWN || msg == WM_RBUTTONDBLCLK;
        // Presses take focus first and stop if they cannot; a right press during a drag skips this
        // so it can reach the drag.
        if (!(right && d.drag.active) && !TakeFocus(d)) return 0;
        // Whether the tip was shown is read before hiding it, so OnLeftPress can pair a press the
        // tip took.
        const bool tipShown = d.tip.shown;
        HideTip(d);
        // A middle press only takes focus and hides the tip.
        if (msg == WM_MBUTTONDOWN) return 0;
        if (right)
            OnRightPress(d, PointOf(l), msg == WM_RBUTTONDBLCLK);
        else
            OnLeftPress(d, PointOf(l), w, msg == WM_LBUTTONDBLCLK, tipShown);
        return 0;
    }
    case WM_LBUTTONUP:
        // A release while disabled is still handled during a drag, so the drag can end.
        if (!d.enabled && !d.drag.active) return 0;
        OnLeftRelease(d, PointOf(l));
        return 0;
    case WM_RBUTTONUP:
        if (!d.enabled) return 0;
        SendMouseNotify(d, TVN_RBUTTONUP, HitTest(d, PointOf(l)), PointOf(l));
        // After TVN_RBUTTONUP the message goes on to DefWindowProc, which raises WM_CONTEXTMENU.
        return DefWindowProc(d.hwnd, msg, w, l);
    case WM_MOUSEMOVE:
        OnMouseMove(d, PointOf(l), w);
        return 0;
    case WM_MOUSELEAVE: {
        // Leave tracking has ended once WM_MOUSELEAVE arrives, so the flag is cleared before
        // MouseLeft runs.
        d.input.trackingLeave = false;
        MouseLeft(d);
        return 0;
    }
    case WM_MOUSEWHEEL:
        if (d.enabled) OnWheel(d, w);
        return 1;
    case WM_KEYDOWN:
        if (!d.enabled) return 0;
        if (GetFocus() != d.hwnd && !TakeFocus(d)) return 0;
        OnKeyDown(d, static_cast<UINT>(w));
        return 0;
    case WM_KEYUP:
        // Releasing Ctrl during a drag onto an item refreshes the drag without Ctrl, except under
        // TVDO_BETWEENONLY.
        if (w == VK_CONTROL && d.drag.active && d.drag.onto && !(d.dragOptions & TVDO_BETWEENONLY)) {
            POINT p;
            GetCursorPos(&p);
            ScreenToClient(d.hwnd, &p);
            DragMove(d, p, MK_LBUTTON);
        }
        return 0;
    case WM_CHAR:
        if (d.enabled) OnChar(d, static_cast<uint32_t>(w));
        return 0;
    case WM_CAPTURECHANGED:
        // Losing capture to another window cancels the drag.
        if (d.drag.active && HwndFrom(l) != d.hwnd) CancelDrag(d, true);
        return 0;
    case WM_TIMER:
        OnTimer(d, static_cast<UINT_PTR>(w));
        return 0;
    case TVM_HITTEST: {
        // A null pointer answers 0; otherwise the flags and item are filled in and the item handle
        // is returned.
        auto* info = reinterpret_cast<TVHITTESTINFO*>(l);
        if (!info) return 0;
        const Hit h = HitTest(d, info->pt);
        info->flags = h.flags;
        info->hItem = h.item;
        return h.item;
    }
    default:
        return 0;
    }
}

LRESULT SetMarkCell(ControlData& d, WPARAM columnArg, LPARAM itemArg)
{
    TreeModel& m = d.model;
    // An item of -1 keeps the current mark item; other values are clamped to the 32-bit handle
    // range.
    uint32_t item = itemArg == -1 ? m.markItem : static_cast<uint32_t>(std::clamp<LPARAM>(itemArg, 0, UINT32_MAX));
    // A column of -1, or 0xFFFFFFFF, keeps the current mark column; other values are limited to
    // kMaxColumns - 1.
    uint32_t column = static_cast<int64_t>(columnArg) == -1 || columnArg == 0xFFFFFFFF
                          ? m.markColumn
                          : static_cast<uint32_t>(std::min<WPARAM>(columnArg, kMaxColumns - 1));
    if (item && !m.ItemAt(item)) return 0;
    if (const TreeListItem* old = m.ItemAt(m.markItem); old && old->row) d.InvalidateRows(old->row - 1, old->row - 1);
    m.markItem = item;
    // Item 0 clears the mark, and its column becomes 0.
    m.markColumn = item ? column : 0;
    if (const TreeListItem* it = m.ItemAt(item)) {
        if (it->row) d.InvalidateRows(it->row - 1, it->row - 1);
        const bool multi = m.exStyle & TVS_EX_MULTISELECT;
        // The caret follows the mark in single selection, or when the marked item is selected.
        if (!multi || (it->state & TVIS_SELECTED)) m.SetCaret(item, column, TVC_UNKNOWN, true);
    }
    return 1;
}

LRESULT SetHotCell(ControlData& d, WPARAM columnArg, LPARAM itemArg)
{
    TreeModel& m = d.model;
    const uint32_t item = static_cast<uint32_t>(std::clamp<LPARAM>(itemArg, 0, UINT32_MAX));
    if (item && !m.ItemAt(item)) return 0;
    // Without cell selection the hot cell is always in column 0.
    uint32_t column =
        (m.exStyle & TVS_EX_CELLSELECT) ? static_cast<uint32_t>(std::min<WPARAM>(columnArg, kMaxColumns - 1)) : 0;
    if (const TreeListItem* old = m.ItemAt(m.hotItem); old && old->row) d.InvalidateRows(old->row - 1, old->row - 1);
    m.hotItem = item;
    m.hotColumn = item ? column : 0;
    if (const TreeListItem* it = m.ItemAt(item)) {
        if (it->row) d.InvalidateRows(it->row - 1, it->row - 1);
        TRACKMOUSEEVENT tme;
        tme.dwFlags = TME_LEAVE;
        tme.hwndTrack = d.hwnd;
        // Leave tracking is requested so the window receives WM_MOUSELEAVE once the pointer
        // leaves.
        d.input.trackingLeave = TrackMouseEvent(&tme);
    }
    return 1;
}

LRESULT SelectCell(ControlData& d, WPARAM column, LPARAM item)
{
    TreeModel& m = d.model;
    // The item must be positive and resolve, or the answer is 0.
    if (item <= 0 || !m.ItemAt(static_cast<uint32_t>(std::min<LPARAM>(item, UINT32_MAX)))) return 0;
    const auto n = static_cast<uint32_t>(item);
    // A column past the last one falls back to 0.
    const uint32_t c = column < d.columns.Count() ? static_cast<uint32_t>(column) : 0;
    if (!m.SetCaret(n, c, TVC_UNKNOWN)) return 0;
    // Answers 1 only if the caret really ended on the item.
    return m.Caret() == n ? 1 : 0;
}

LRESULT GetSearchString(char* buffer)
{
    Search& s = TheSearch();
    std::lock_guard<std::mutex> g(s.lock);
    // Answers 0 when nothing has been typed or the last character is 751 ms old or more.
    if (s.count == 0 || GetTickCount() - s.tick >= kSearchAnswerMs) return 0;
    std::string text;
    for (size_t i = 0; i < s.count; ++i)
        AppendUtf8(text, s.chars[i]);
    // A null buffer answers the UTF-8 length in bytes, without the terminator.
    if (!buffer) return static_cast<LRESULT>(text.size());
    // The buffer must hold that length plus one byte for the terminator.
    std::memcpy(buffer, text.c_str(), text.size() + 1);
    return 1;
}

}  // namespace treelist

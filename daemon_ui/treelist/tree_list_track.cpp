// Tracking in the tree list: hot cells, the tooltip over clipped texts, the
// control's own drag and drop with its drop mark, hover expanding and auto
// scrolling.
#include <algorithm>
#include <climits>
#include <cstring>
#include <string>
#include <unordered_map>
#include <vector>

#include "daemon_ui/treelist/tree_list_window.h"
#include "platform/ui/controls.h"

namespace treelist {

using namespace win;

namespace {

// Periods in milliseconds. The tip and hover timers tick every 500 ms, and a drag runs auto scroll
// every 100 ms. A tip delay of 1 tick therefore shows the tip at the first tick, about 500 ms
// after UpdateTip armed it.
constexpr UINT kTipPeriod = 500, kHoverPeriod = 500, kDragScrollPeriod = 100;
// The hover timer must tick more than this many times with a drop mark set before a collapsed item
// under the cursor expands. That happens on the fifth tick, about 2.5 s.
constexpr int kHoverExpandTicks = 4;
// Passed as the tooltip's maximum width, so a tip text breaks into lines only beyond this many
// pixels.
constexpr int kTipMaxWidth = 10000;

// The control's dialog id, put into idFrom of each notification header built here.
UINT_PTR CtrlId(const ControlData& d)
{
    return static_cast<UINT_PTR>(GetDlgCtrlID(d.hwnd));
}

// Maps a tooltip window id to the window procedure it had before TipSubclass replaced it.
// SetupTooltip fills it, TipSubclass reads it, and WM_NCDESTROY removes the entry. It is a
// function-local static, so it is created on first use.
std::unordered_map<uint64_t, WNDPROC>& TipProcs()
{
    static std::unordered_map<uint64_t, WNDPROC> procs;
    return procs;
}

// The tooltip's subclass: mouse input goes on to the control in its
// coordinates; the focus goes back to the control.
LRESULT TipSubclass(HWND h, UINT msg, WPARAM w, LPARAM l)
{
    // A tooltip without a stored procedure falls back to DefWindowProc.
    auto it = TipProcs().find(h.id);
    WNDPROC original = it != TipProcs().end() ? it->second : DefWindowProc;
    // The control is the tooltip's parent, or, for a top-level tooltip, its owner read from
    // GWLP_HWNDPARENT.
    const HWND control = GetParent(h) ? GetParent(h) : HwndFrom(GetWindowLongPtr(h, GWLP_HWNDPARENT));
    switch (msg) {
    case WM_MOUSEMOVE:
    case WM_LBUTTONDOWN:
    case WM_LBUTTONUP:
    case WM_LBUTTONDBLCLK:
    case WM_RBUTTONDOWN:
    case WM_RBUTTONUP:
    case WM_RBUTTONDBLCLK:
    case WM_MOUSEWHEEL:
        if (control && IsWindow(control)) {
            // Wheel messages carry screen coordinates, so they go on unchanged.
            if (msg == WM_MOUSEWHEEL) return SendMessage(control, msg, w, l);
            POINT p{GET_X_LPARAM(l), GET_Y_LPARAM(l)};
            // Button and move messages carry tooltip client coordinates. Mapped into the control's
            // client area, they let the control hit test as if the tooltip were not there.
            MapWindowPoints(h, control, &p, 1);
            // A double click over the tooltip arrives as two presses.
            const UINT m = msg == WM_LBUTTONDBLCLK ? WM_LBUTTONDOWN : msg == WM_RBUTTONDBLCLK ? WM_RBUTTONDOWN : msg;
            return SendMessage(control, m, w, MAKELPARAM(p.x, p.y));
        }
        break;
    case WM_SETFOCUS:
        // Returns 0 without calling the original procedure, so the tooltip itself never keeps the
        // focus.
        if (control && IsWindow(control)) SetFocus(control);
        return 0;
    case WM_NCDESTROY: {
        // The original procedure runs first; only then is the map entry dropped, so no stale id is
        // left behind.
        LRESULT r = CallWindowProc(original, h, msg, w, l);
        TipProcs().erase(h.id);
        return r;
    }
    default:
        break;
    }
    return CallWindowProc(original, h, msg, w, l);
}

// One tool per control: it is identified by the control window itself, tracked and placed at
// absolute positions by ShowTip. Its text is fetched through TTN_GETDISPINFO, which TooltipNotify
// answers.
TTTOOLINFO ToolInfo(const ControlData& d)
{
    TTTOOLINFO ti;
    ti.uFlags = TTF_IDISHWND | TTF_TRACK | TTF_ABSOLUTE;
    ti.hwnd = d.hwnd;
    ti.uId = d.hwnd.id;
    ti.lpszText = LPSTR_TEXTCALLBACK;
    return ti;
}

// True when the window under the screen cursor is h or one of its descendants.
bool CursorOver(HWND h)
{
    POINT p;
    GetCursorPos(&p);
    HWND under = WindowFromPoint(p);
    return under && (under == h || IsChild(h, under));
}

void InvalidateItemRow(ControlData& d, uint32_t item)
{
    // Items hold 1-based rows, where 0 means not in the row list. Such items and item 0 invalidate
    // nothing.
    if (const TreeListItem* it = d.model.ItemAt(item); it && it->row) d.InvalidateRows(it->row - 1, it->row - 1);
}

void RequestLeave(ControlData& d)
{
    // trackingLeave holds the result of TrackMouseEvent, so no new request is made while it is
    // set.
    if (d.input.trackingLeave) return;
    TRACKMOUSEEVENT tme;
    tme.dwFlags = TME_LEAVE;
    tme.hwndTrack = d.hwnd;
    d.input.trackingLeave = TrackMouseEvent(&tme);
}

// Repaints the old and the new hot row only when the item or the column changes. With no item the
// column is forced to 0. A hot item requests WM_MOUSELEAVE so MouseLeft can clear it.
void SetHot(ControlData& d, uint32_t item, uint32_t column)
{
    TreeModel& m = d.model;
    if (m.hotItem == item && m.hotColumn == column) return;
    InvalidateItemRow(d, m.hotItem);
    m.hotItem = item;
    m.hotColumn = item ? column : 0;
    InvalidateItemRow(d, item);
    if (item) RequestLeave(d);
}

// The box a cell's text is shown in, and whether its text is cut there.
struct TextPlace {
    // Client coordinates from the text start to the right edge of the cell (or of column 0), one
    // row tall.
    RECT box;
    int width = 0;
    bool clipped = false;
};

// The item must exist and be in the row list, because its record and row are used without a check.
// UpdateTip calls this only for an item the hit test found.
TextPlace PlaceText(ControlData& d, uint32_t item, uint32_t column)
{
    TextPlace p;
    const uint32_t row = d.model.ItemAt(item)->row - 1;
    const int top = RowTop(d, row);
    const int rh = d.model.RowHeight();
    if (column == 0) {
        const Column0Layout L = LayoutColumn0(d, item);
        p.box = {L.textX, top, L.right, top + rh};
    } else {
        const CellLayout L = LayoutCell(d, item, column);
        p.box = {L.textX, top, L.textRight, top + rh};
    }
    p.width = MeasureItemText(d, item, column);
    // The box is cut at the client's right edge, so text running past the window counts as
    // clipped.
    const int visibleRight = std::min<int>(p.box.right, d.clientWidth);
    // Example: box.left 100 and visible right 200. A width of 97 gives 101 >= 100, so it is
    // clipped; a width of 95 gives 99 and is not. Text starting left of the client always counts
    // as clipped, and an empty text (width 0) never does.
    p.clipped = p.width > 0 && (p.box.left < 0 || p.width + 4 >= visibleRight - p.box.left);
    return p;
}

// Asks the parent for a tip text; answers false when it left the rule to the control.
bool AskTipText(ControlData& d, uint32_t item, uint32_t column, const TextPlace& place, std::string& text,
                int& delayTicks)
{
    TreeModel& m = d.model;
    // pszText points into this copy. If the parent leaves the pointer alone, the copy itself
    // becomes the tip text.
    std::string current = m.DisplayText(item, column);
    const TreeListItem* it = m.ItemAt(item);
    // With the item gone the answer is true and the caller's text stays empty, which shows no tip.
    if (!it) return true;
    NMTREEVIEWW nm;
    nm.hdr = {d.hwnd, CtrlId(d), TVN_GETTIPTEXT};
    nm.itemNew.mask = TVIF_STATE | TVIF_HANDLE | TVIF_PARAM | TVIF_SUBITEM;
    nm.itemNew.hItem = item;
    nm.itemNew.state = it->state;
    nm.itemNew.stateMask = 0xFFFFFFFF;
    nm.itemNew.pszText = current.data();
    // The buffer size offered is the length of the current text.
    nm.itemNew.cchTextMax = static_cast<int>(std::min<size_t>(current.size(), INT_MAX));
    // cChildren carries the column number, and ptDrag carries the top-left of the text box in
    // client coordinates.
    nm.itemNew.cChildren = static_cast<int>(column);
    nm.itemNew.lParam = static_cast<LPARAM>(it->data);
    nm.ptDrag = {place.box.left, place.box.top};
    const LRESULT answer = d.Notify(nm.hdr);
    // A zero answer leaves the choice to the control's clipped rule, using the display text.
    if (!answer) return false;
    const char* p = nm.itemNew.pszText;
    // A null or callback pointer gives an empty text, which suppresses the tip even though the
    // text is clipped.
    if (!p || p == LPSTR_TEXTCALLBACK)
        text.clear();
    else if (p == current.data())
        text = current;
    else
        text.assign(p, strnlen(p, 65535));
    // The delay is counted in tip ticks. When the parent sets that mask bit and a positive lParam,
    // lParam is read as milliseconds and divided by 500, capped at 1000 ticks and raised to at
    // least 1. For example, 1200 gives 2 ticks and 300 gives 1.
    delayTicks = 1;
    if ((nm.itemNew.mask & 0x40000000) && nm.itemNew.lParam > 0)
        delayTicks = static_cast<int>(std::min<LPARAM>(nm.itemNew.lParam / kTipPeriod, 1000));
    if (delayTicks < 1) delayTicks = 1;
    return true;
}

void ShowTip(ControlData& d)
{
    TreeModel& m = d.model;
    // A tip is shown only for a live item with a row and a non-empty text.
    if (!d.tooltip || !m.ItemAt(m.tipItem) || d.tip.text.empty()) return;
    const TreeListItem* it = m.ItemAt(m.tipItem);
    if (!it->row) return;
    const bool bold = d.tip.column == 0 ? (it->state & TVIS_BOLD) != 0
                                        : (m.CellAt(m.tipItem, d.tip.column) &&
                                           (m.CellAt(m.tipItem, d.tip.column)->state & TVIS_BOLD));
    // The tooltip gets the cell's font, bold when the item (column 0) or the cell has TVIS_BOLD,
    // so its text matches the text it covers.
    d.tip.font = bold ? d.boldFont : d.font;
    SendMessage(d.tooltip, WM_SETFONT, reinterpret_cast<WPARAM>(d.tip.font), 0);
    // Over the text exactly: the plain text starts 2 pixels into its box.
    const int rh = m.RowHeight();
    // The text rectangle is centred vertically in the row. For example, a row of 20 and a font of
    // 14 place it 3 pixels below the row top.
    RECT r{d.tip.textRect.left + 2, d.tip.textRect.top + (rh - d.fontHeight) / 2, 0, 0};
    r.right = r.left + 1;
    r.bottom = r.top + d.fontHeight;
    // TTM_ADJUSTRECT with wParam 1 grows the text rectangle to the tooltip's window rectangle, so
    // the tooltip's own text lands over the cell text.
    SendMessage(d.tooltip, TTM_ADJUSTRECT, 1, reinterpret_cast<LPARAM>(&r));
    POINT tl{r.left, r.top};
    ClientToScreen(d.hwnd, &tl);
    TTTOOLINFO ti = ToolInfo(d);
    SendMessage(d.tooltip, TTM_TRACKPOSITION, 0, MAKELPARAM(tl.x, tl.y));
    SendMessage(d.tooltip, TTM_TRACKACTIVATE, 1, reinterpret_cast<LPARAM>(&ti));
    // shown is taken from the window's real visibility, not assumed from the activation.
    d.tip.shown = IsWindowVisible(d.tooltip);
}

void StopTipTimer(ControlData& d)
{
    // The timer is killed only when it runs; the flag is cleared either way.
    if (d.tip.timer) KillTimer(d.hwnd, kTipTimer);
    d.tip.timer = false;
}

void UpdateTip(ControlData& d, const Hit& hit)
{
    TreeModel& m = d.model;
    // There are no tips without a tooltip, with TVS_NOTOOLTIPS, or while an editor is open.
    if (!d.tooltip || (m.style & TVS_NOTOOLTIPS) || d.editing) return;
    // TVHT_ONCELLTEXT is compared as a mask, so all of its bits must be set.
    const bool onText = hit.flags == TVHT_ONTEXT || (hit.flags & TVHT_ONCELLTEXT) == TVHT_ONCELLTEXT;
    if (!onText || !m.ItemAt(hit.item)) {
        if (m.tipItem) HideTip(d);
        return;
    }
    // The same cell keeps the running countdown, or the tip already shown.
    if (m.tipItem == hit.item && d.tip.column == hit.column) return;
    HideTip(d);
    const TextPlace place = PlaceText(d, hit.item, hit.column);
    if (!m.ItemAt(hit.item)) return;
    std::string text;
    int delay = 1;
    bool have = false;
    if (place.clipped && (m.exStyle & TVS_EX_TIPFROMPARENT)) {
        have = AskTipText(d, hit.item, hit.column, place, text, delay);
        // The parent may have deleted the item while handling the notification.
        if (!m.ItemAt(hit.item)) return;
        // An empty answer from the parent means no tip for this cell.
        if (have && text.empty()) return;
    }
    // Without a parent's answer, clipped text shows its full display text.
    if (!have && place.clipped) {
        text = m.DisplayText(hit.item, hit.column);
        have = true;
    }
    // Info tips apply only to column 0, only when the text is not clipped, and only when the
    // parent is not already asked through TVS_EX_TIPFROMPARENT.
    if (!have && hit.column == 0 && (m.style & TVS_INFOTIP) && !(m.exStyle & TVS_EX_TIPFROMPARENT)) {
        // The parent may replace the item's text for the tip.
        std::string buffer(kInfoTipMax, '\0');
        std::string current = m.DisplayText(hit.item, 0);
        // The buffer is zero-filled and receives at most kInfoTipMax - 1 characters, so it stays
        // terminated.
        std::memcpy(buffer.data(), current.data(), std::min<size_t>(current.size(), kInfoTipMax - 1));
        NMTVGETINFOTIPW it;
        it.hdr = {d.hwnd, CtrlId(d), TVN_GETINFOTIPW};
        it.pszText = buffer.data();
        it.cchTextMax = kInfoTipMax;
        it.hItem = hit.item;
        it.lParam = m.ItemAt(hit.item) ? static_cast<LPARAM>(m.ItemAt(hit.item)->data) : 0;
        d.Notify(it.hdr);
        if (!m.ItemAt(hit.item)) return;
        // Terminated again in case the parent filled the whole buffer; c_str then cuts at the
        // first null.
        buffer[kInfoTipMax - 1] = '\0';
        text = buffer.c_str();
        have = !text.empty();
    }
    if (!have || text.empty()) return;
    m.tipItem = hit.item;
    d.tip.column = hit.column;
    d.tip.text = std::move(text);
    d.tip.textRect = place.box;
    d.tip.countdown = delay;
    // The timer is started once and keeps running; a later cell only resets the countdown.
    if (!d.tip.timer) {
        SetTimer(d.hwnd, kTipTimer, kTipPeriod);
        d.tip.timer = true;
    }
    // Leave tracking lets MouseLeft hide the tip when the mouse leaves the control.
    RequestLeave(d);
}

// With multiselect, more than one selected item and the dragged item selected, the result is all
// selected items in walk order. An item is skipped when one of its ancestors is already listed, so
// it moves along with that ancestor. Otherwise the result is just the dragged item. The ancestor
// check relies on the walk reaching parents before their children.
std::vector<uint32_t> MovingItems(ControlData& d)
{
    TreeModel& m = d.model;
    std::vector<uint32_t> out;
    const uint32_t dragged = m.dragItem;
    if ((m.exStyle & TVS_EX_MULTISELECT) && m.SelectedCount() > 1 && m.ItemAt(dragged) &&
        (m.ItemAt(dragged)->state & TVIS_SELECTED)) {
        for (uint32_t x = m.FirstTopLevel(); x; x = static_cast<uint32_t>(m.GetNextItem(TVGN_NEXTITEM, x))) {
            if (!(m.ItemAt(x)->state & TVIS_SELECTED)) continue;
            bool inside = false;
            for (uint32_t a = m.ItemAt(x)->parent; a && !inside; a = m.ItemAt(a)->parent)
                inside = std::find(out.begin(), out.end(), a) != out.end();
            if (!inside) out.push_back(x);
        }
    } else if (m.ItemAt(dragged)) {
        out.push_back(dragged);
    }
    return out;
}

bool InSubtree(const TreeModel& m, uint32_t n, uint32_t root)
{
    // The walk climbs parents from n and stops at an item without a record.
    for (; n; n = m.ItemAt(n) ? m.ItemAt(n)->parent : 0)
        if (n == root) return true;
    return false;
}

void SetCursorShape(bool allowed)
{
    // The hand cursor shows when the drop is allowed, the no-entry cursor when it is not.
    SetCursor(allowed ? Resources().hand : Resources().no);
}

}  // namespace

// ---- hot tracking and tooltips ------------------------------------------------------------

void TrackMouse(ControlData& d, POINT pt, WPARAM keys)
{
    TreeModel& m = d.model;
    const Hit hit = HitTest(d, pt);
    // A pressed cell image is released and repainted as soon as the cursor leaves that image of
    // that cell.
    if (m.pressedItem) {
        if (!(hit.item == m.pressedItem && hit.column == d.input.pressedColumn &&
              (hit.flags & TVHT_ONCELLIMAGE) == TVHT_ONCELLIMAGE)) {
            const uint32_t p = m.pressedItem;
            m.pressedItem = 0;
            d.InvalidateCell(p, d.input.pressedColumn);
        }
    }
    // Hot tracking marks text, icons and cell images; anything else clears the hot cell.
    if (m.exStyle & TVS_EX_HOTTRACK) {
        const bool onIt = hit.flags == TVHT_ONTEXT || hit.flags == TVHT_ONITEMICON ||
                          (hit.flags & TVHT_ONCELLTEXT) == TVHT_ONCELLTEXT ||
                          (hit.flags & TVHT_ONCELLIMAGE) == TVHT_ONCELLIMAGE;
        if (onIt)
            SetHot(d, hit.item, hit.column);
        else
            SetHot(d, 0, 0);
    }
    // Tips update only while no mouse button is held.
    if (!(keys & (MK_LBUTTON | MK_RBUTTON))) UpdateTip(d, hit);
}

void MouseLeft(ControlData& d)
{
    if (d.model.exStyle & TVS_EX_HOTTRACK) SetHot(d, 0, 0);
    if (d.model.pressedItem) {
        const uint32_t p = d.model.pressedItem;
        d.model.pressedItem = 0;
        d.InvalidateCell(p, d.input.pressedColumn);
    }
    // The tip stays when the cursor moved onto the tooltip, which passes its mouse input back to
    // the control.
    if (d.tooltip && CursorOver(d.tooltip)) return;
    HideTip(d);
}

void SetupTooltip(ControlData& d)
{
    if (!d.tooltip) return;
    TTTOOLINFO ti = ToolInfo(d);
    SendMessage(d.tooltip, TTM_ADDTOOLW, 0, reinterpret_cast<LPARAM>(&ti));
    SendMessage(d.tooltip, TTM_SETMAXTIPWIDTH, 0, kTipMaxWidth);
    // The current procedure is compared with TipSubclass so a second setup never stores
    // TipSubclass as its own original, which would recurse.
    const auto current = reinterpret_cast<WNDPROC>(GetWindowLongPtr(d.tooltip, GWLP_WNDPROC));
    if (current != TipSubclass) {
        TipProcs()[d.tooltip.id] = current;
        SetWindowLongPtr(d.tooltip, GWLP_WNDPROC, reinterpret_cast<LONG_PTR>(&TipSubclass));
    }
    d.tip.added = true;
}

void HideTip(ControlData& d)
{
    // The tip text is kept; only the item, column, countdown and timer are cleared. Deactivation
    // is sent only for a shown tip on a living tooltip.
    StopTipTimer(d);
    d.model.tipItem = 0;
    d.tip.column = 0;
    d.tip.countdown = 0;
    if (d.tip.shown && d.tooltip && IsWindow(d.tooltip)) {
        d.tip.shown = false;
        TTTOOLINFO ti = ToolInfo(d);
        SendMessage(d.tooltip, TTM_TRACKACTIVATE, 0, reinterpret_cast<LPARAM>(&ti));
    }
    d.tip.shown = false;
}

LRESULT TooltipNotify(ControlData& d, NMHDR& hdr)
{
    if (hdr.code == TTN_GETDISPINFOW) {
        auto& di = reinterpret_cast<NMTTDISPINFO&>(hdr);
        // The pointer refers to tip.text's buffer and stays valid only until that string changes.
        di.lpszText = d.tip.text.empty() ? nullptr : d.tip.text.data();
        return 0;
    }
    return 0;
}

// ---- drag and drop ------------------------------------------------------------------------

LRESULT SetDropMark(ControlData& d, int height, LPARAM item, int offset)
{
    TreeModel& m = d.model;
    // hadMark tells whether the hover timer was started by an earlier mark.
    const bool hadMark = m.dropMarkItem || d.drag.markLast;
    uint32_t n = 0;
    bool last = false;
    // TVI_LAST sets the mark below the last row, but only when there are rows. An item out of
    // range or without a record clears the mark.
    if (item == TVI_LAST) {
        last = m.RowCount() > 0;
    } else if (item > 0 && item <= static_cast<LPARAM>(m.Capacity()) && m.ItemAt(static_cast<uint32_t>(item))) {
        n = static_cast<uint32_t>(item);
    }
    const bool changed =
        n != m.dropMarkItem || last != d.drag.markLast || height != d.drag.markHeight || offset != d.drag.markOffset;
    m.dropMarkItem = n;
    d.drag.markLast = last;
    // A negative height is stored as 0.
    d.drag.markHeight = std::max(0, height);
    d.drag.markOffset = offset;
    // The whole list is repainted only when something changed.
    if (changed) d.InvalidateList();
    const bool hasMark = n || last;
    // The hover timer starts with a fresh tick count when a mark appears and stops when the mark
    // goes. The return is TVI_LAST, the marked item, or 0.
    if (hasMark && !hadMark) {
        d.drag.hoverTicks = 0;
        SetTimer(d.hwnd, kHoverTimer, kHoverPeriod);
        d.drag.hoverTimer = true;
    } else if (!hasMark && d.drag.hoverTimer) {
        KillTimer(d.hwnd, kHoverTimer);
        d.drag.hoverTimer = false;
    }
    if (last) return TVI_LAST;
    return n;
}

LRESULT SetAutoScroll(ControlData& d, WPARAM flags, LPARAM period)
{
    // A zero or negative period stops auto scrolling. The answer is always 1.
    if (period <= 0) {
        KillTimer(d.hwnd, kAutoScrollTimer);
        d.autoScroll.on = false;
        return 1;
    }
    d.autoScroll.on = true;
    // Only the two low flag bits are kept. The period is clamped to 30 to 900 ms; for example, 10
    // becomes 30 and 2000 becomes 900.
    d.autoScroll.flags = static_cast<UINT>(flags & 3);
    d.autoScroll.ticks = 0;
    SetTimer(d.hwnd, kAutoScrollTimer, static_cast<UINT>(std::clamp<LPARAM>(period, 30, 900)));
    return 1;
}

void StartDrag(ControlData& d, uint32_t item, bool byMessage)
{
    TreeModel& m = d.model;
    if (!m.ItemAt(item) || d.drag.active) return;
    // With TVDO_NEEDTEXT, a drag starts only when the caret item has a non-empty text.
    if (d.dragOptions & TVDO_NEEDTEXT) {
        if (!m.ItemAt(m.Caret()) || m.DisplayText(m.Caret(), 0).empty()) return;
        if (!m.ItemAt(item)) return;
    }
    // Drag state is reset to its defaults before the new drag.
    d.drag = ControlData::Drag{};
    d.drag.active = true;
    d.drag.byMessage = byMessage;
    d.drag.keys = (GetKeyState(VK_LBUTTON) & 0x8000) ? MK_LBUTTON : 0;
    m.dragItem = item;
    d.input.clickEdit = false;
    // Hot cell and tip are cleared, and capture keeps mouse moves arriving outside the window.
    SetHot(d, 0, 0);
    HideTip(d);
    SetCapture(d.hwnd);
    // A drag always scrolls with flags 0 every 100 ms, replacing any auto scroll set before.
    d.autoScroll.on = true;
    d.autoScroll.flags = 0;
    d.autoScroll.ticks = 0;
    SetTimer(d.hwnd, kAutoScrollTimer, kDragScrollPeriod);
    POINT p;
    GetCursorPos(&p);
    ScreenToClient(d.hwnd, &p);
    // The left button counts as held; Ctrl and Shift come from the keyboard state.
    WPARAM keys = MK_LBUTTON;
    if (GetKeyState(VK_CONTROL) & 0x8000) keys |= MK_CONTROL;
    if (GetKeyState(VK_SHIFT) & 0x8000) keys |= MK_SHIFT;
    // The first DragMove places the mark and the cursor at once.
    DragMove(d, p, keys);
}

void DragMove(ControlData& d, POINT pt, WPARAM keys)
{
    TreeModel& m = d.model;
    if (!d.drag.active) return;
    // If the dragged item is gone, the drag ends without a notification.
    if (!m.ItemAt(m.dragItem)) {
        CancelDrag(d, false);
        return;
    }
    d.drag.pt = pt;
    d.drag.keys = static_cast<UINT>(keys);
    // Ctrl drops onto a row unless TVDO_BETWEENONLY is set; Shift then makes the item the first
    // child instead of the last.
    const bool onto = (keys & MK_CONTROL) && !(d.dragOptions & TVDO_BETWEENONLY);
    const bool shift = keys & MK_SHIFT;
    d.drag.onto = onto;
    // The height is at least 1, so the division below never divides by zero.
    const int rh = std::max(1, m.RowHeight());
    const uint32_t rows = m.RowCount();
    // Fixed rows stay at the top of the screen; rows below them are offset by the top row.
    // Example: header 20, row height 18, 1 fixed row, top row 10. y = 60 gives screen row 2, so
    // row 12; y = 30 gives row 0. A point above the header gives -1.
    auto rowAt = [&](int y) -> int64_t {
        if (y < d.headerHeight) return -1;
        const int64_t screen = (y - d.headerHeight) / rh;
        return screen < m.fixedRows ? screen : screen + m.TopRow();
    };
    const bool inside = pt.x >= 0 && pt.x < d.clientWidth && pt.y >= d.headerHeight && pt.y < d.clientHeight;
    uint32_t target = 0, kind = 0;
    bool last = false;
    if (inside && rows) {
        if (onto) {
            const int64_t r = rowAt(pt.y);
            if (r >= 0 && r < rows) {
                target = m.Rows()[static_cast<size_t>(r)];
                kind = shift ? TVDK_FIRSTCHILD : TVDK_LASTCHILD;
            }
        } else {
            // One half row lower: a point in a row's lower half drops before the next row.
            const int64_t r = rowAt(pt.y + rh / 2);
            // Past the last row, the drop goes after the last top-level item, marked below the
            // last row.
            if (r >= static_cast<int64_t>(rows)) {
                target = m.LastTopLevel();
                kind = TVDK_AFTER;
                last = true;
            } else if (r >= 0) {
                target = m.Rows()[static_cast<size_t>(r)];
                kind = TVDK_BEFORE;
            }
        }
    }
    // The drop rules.
    const auto moving = MovingItems(d);
    const TreeListItem* dragged = m.ItemAt(m.dragItem);
    bool allowed = target != 0 && !moving.empty();
    // Kinds from TVDK_FIRSTCHILD upward put the item one level under the target and make the
    // target its parent; BEFORE and AFTER keep the target's level and parent.
    auto resultingLevel = [&](uint32_t t, uint32_t k) -> int64_t {
        const TreeListItem* ti = m.ItemAt(t);
        return k >= TVDK_FIRSTCHILD ? ti->level + 1 : ti->level;
    };
    auto resultingParent = [&](uint32_t t, uint32_t k) -> uint32_t {
        return k >= TVDK_FIRSTCHILD ? t : m.ItemAt(t)->parent;
    };
    // With TVDO_KEEPLEVEL or TVDO_OWNPARENT, the target must give the dragged item's level, and
    // for TVDO_OWNPARENT also its parent. The kind stays as chosen.
    if (allowed && (d.dragOptions & (TVDO_KEEPLEVEL | TVDO_OWNPARENT)) && !last) {
        auto fits = [&](uint32_t t) {
            if (resultingLevel(t, kind) != dragged->level) return false;
            return !(d.dragOptions & TVDO_OWNPARENT) || resultingParent(t, kind) == dragged->parent;
        };
        if (!fits(target)) {
            // The nearest row of the right level.
            const int64_t r0 = m.ItemAt(target)->row - 1;
            uint32_t best = 0;
            // The search goes outward from the target row, the row above first at each distance.
            // Example: from row 5 it tests 4, 6, 3, 7 and so on. If no row fits, the drop is
            // refused.
            for (int64_t dist = 1; dist < rows && !best; ++dist) {
                for (int64_t r : {r0 - dist, r0 + dist}) {
                    if (r < 0 || r >= rows || best) continue;
                    const uint32_t t = m.Rows()[static_cast<size_t>(r)];
                    if (fits(t)) best = t;
                }
            }
            target = best;
            allowed = best != 0;
        }
    }
    // TVDO_NOTATEND refuses the place below the last row, and TVDO_NOFIXED refuses targets in
    // fixed rows.
    if (allowed && last && (d.dragOptions & TVDO_NOTATEND)) allowed = false;
    if (allowed && (d.dragOptions & TVDO_NOFIXED) && !last) {
        const TreeListItem* ti = m.ItemAt(target);
        if (ti->row && ti->row - 1 < m.fixedRows) allowed = false;
    }
    // TVDO_LEAVESONLY allows child drops only onto items without children.
    if (allowed && (d.dragOptions & TVDO_LEAVESONLY) && kind >= TVDK_FIRSTCHILD && m.ItemAt(target)->firstChild)
        allowed = false;
    // Below the last row the item would become top-level, so with TVDO_KEEPLEVEL or TVDO_OWNPARENT
    // only a level 0 item may go there.
    if (allowed && last && (d.dragOptions & (TVDO_KEEPLEVEL | TVDO_OWNPARENT)) && dragged->level != 0) allowed = false;
    if (allowed) {
        const uint32_t parent = resultingParent(target, kind);
        for (uint32_t x : moving) {
            // Never into its own subtree; before or after itself is its own place.
            if ((parent && InSubtree(m, parent, x)) || (kind >= TVDK_FIRSTCHILD && target == x)) allowed = false;
        }
    }
    // The hover count restarts when the target or the kind changes, so hover expanding needs the
    // cursor to rest.
    if (target != m.dropTarget || kind != d.drag.kind) d.drag.hoverTicks = 0;
    m.dropTarget = target;
    d.drag.kind = kind;
    d.drag.allowed = allowed;
    SetCursorShape(allowed);
    // Between rows the mark is 3 pixels high with offset -1; onto a row it has height 0.
    if (!allowed) {
        SetDropMark(d, 0, 0);
    } else if (last) {
        SetDropMark(d, 3, TVI_LAST, -1);
    } else if (onto) {
        SetDropMark(d, 0, target, 0);
    } else {
        SetDropMark(d, 3, target, -1);
    }
}

void CancelDrag(ControlData& d, bool notify)
{
    TreeModel& m = d.model;
    if (!d.drag.active) return;
    const uint32_t dragged = m.dragItem;
    d.drag.active = false;
    // The same teardown as Drop: no mark, no auto scroll, arrow cursor, capture released, no drag
    // or drop item.
    SetDropMark(d, 0, 0);
    KillTimer(d.hwnd, kAutoScrollTimer);
    d.autoScroll.on = false;
    SetCursor(Resources().arrow);
    if (GetCapture() == d.hwnd) ReleaseCapture();
    m.dragItem = 0;
    m.dropTarget = 0;
    if (notify && (d.dragOptions & TVDO_REPORTCANCEL)) {
        NMTREEVIEWW nm;
        nm.hdr = {d.hwnd, CtrlId(d), TVN_ITEMSDROPPED};
        // The action adds the selected count in multiselect (or 1) to TVDROP_CANCELLED. hItem is 0
        // when the dragged item is gone.
        const uint32_t count = (m.exStyle & TVS_EX_MULTISELECT) && m.SelectedCount() > 1 ? m.SelectedCount() : 1;
        nm.action = TVDROP_CANCELLED + count;
        nm.itemNew.mask = TVIF_HANDLE;
        nm.itemNew.hItem = m.ItemAt(dragged) ? dragged : 0;
        GetCursorPos(&nm.ptDrag);
        ScreenToClient(d.hwnd, &nm.ptDrag);
        d.Notify(nm.hdr);
    }
}

void Drop(ControlData& d, POINT pt)
{
    TreeModel& m = d.model;
    if (!d.drag.active) return;
    // A final DragMove with the button bit removed recomputes the target at the release point. It
    // may cancel the drag when the dragged item is gone, hence the second check.
    DragMove(d, pt, d.drag.keys & ~MK_LBUTTON);
    if (!d.drag.active) return;
    // Copied before the state below is cleared.
    const uint32_t dragged = m.dragItem, target = m.dropTarget, kind = d.drag.kind;
    const bool allowed = d.drag.allowed;
    const bool outside = pt.x < 0 || pt.y < 0 || pt.x >= d.clientWidth || pt.y >= d.clientHeight;
    // Computed before dragItem is cleared, because MovingItems reads it.
    const auto moving = MovingItems(d);
    d.drag.active = false;
    SetDropMark(d, 0, 0);
    KillTimer(d.hwnd, kAutoScrollTimer);
    d.autoScroll.on = false;
    SetCursor(Resources().arrow);
    if (GetCapture() == d.hwnd) ReleaseCapture();
    m.dragItem = 0;
    m.dropTarget = 0;
    NMTREEVIEWW nm;
    nm.hdr = {d.hwnd, CtrlId(d), TVN_ITEMSDROPPED};
    nm.itemOld.mask = nm.itemNew.mask = TVIF_HANDLE;
    nm.itemNew.hItem = m.ItemAt(dragged) ? dragged : 0;
    nm.ptDrag = pt;
    // A release outside with no target reports TVDROP_OUTSIDE plus the number of moving items,
    // only with TVDO_REPORTOUTSIDE, and moves nothing.
    if (outside && !target) {
        if (d.dragOptions & TVDO_REPORTOUTSIDE) {
            nm.action = TVDROP_OUTSIDE + static_cast<UINT>(moving.size());
            d.Notify(nm.hdr);
        }
        return;
    }
    // A refused drop sends no notification.
    if (!allowed || !m.ItemAt(target)) return;
    UINT count = 0, flags = 0;
    // For AFTER and FIRSTCHILD, each item after the first is placed after the previously moved
    // one, so the items keep their order. Example: A and B dropped as first children of T give T's
    // children A, then B. BEFORE and LASTCHILD place every item relative to the target.
    uint32_t anchor = target;
    for (size_t i = 0; i < moving.size(); ++i) {
        const uint32_t x = moving[i];
        if (!m.ItemAt(x) || !m.ItemAt(anchor)) continue;
        LRESULT r;
        switch (kind) {
        case TVDK_BEFORE:
            r = m.Move(0, target, x);
            break;
        case TVDK_AFTER:
            r = m.Move(1, anchor, x);
            break;
        case TVDK_FIRSTCHILD:
            r = i == 0 ? m.Move(2, target, x) : m.Move(1, anchor, x);
            break;
        default:
            r = m.Move(3, target, x);
            break;
        }
        // Any non-zero result counts; results 2 and 1 add their flags to the report.
        if (r == 2) flags |= TVDROP_MOVED;
        if (r == 1) flags |= TVDROP_INPLACE;
        if (r) {
            ++count;
            if (kind == TVDK_AFTER || kind == TVDK_FIRSTCHILD) anchor = x;
        }
    }
    // A child drop into a collapsed target expands it.
    if (kind >= TVDK_FIRSTCHILD && m.ItemAt(target) && m.ItemAt(target)->firstChild &&
        !(m.ItemAt(target)->state & TVIS_EXPANDED))
        m.Expand(TVE_EXPAND, target);
    // The count and flags sit in the low bits and the kind from bit 24. Example: 2 items moved
    // with kind k give 2 | flags | k << 24.
    nm.action = count | flags | kind << 24;
    nm.itemOld.hItem = m.ItemAt(target) ? target : 0;
    nm.itemNew.hItem = m.ItemAt(dragged) ? dragged : 0;
    d.Notify(nm.hdr);
}

// ---- timers ---------------------------------------------------------------------------------

void OnTimer(ControlData& d, UINT_PTR id)
{
    TreeModel& m = d.model;
    POINT cursor;
    // Every timer works from the cursor position in client coordinates.
    GetCursorPos(&cursor);
    POINT pt = cursor;
    ScreenToClient(d.hwnd, &pt);
    switch (id) {
    case kTipTimer: {
        // The tip lives while the cursor is over the control or the tooltip and its item exists.
        const bool over = CursorOver(d.hwnd) || (d.tooltip && CursorOver(d.tooltip));
        if (!over || !m.ItemAt(m.tipItem)) {
            HideTip(d);
            return;
        }
        // The countdown reaches zero once, so ShowTip runs once; the timer then only checks
        // whether the tip must be hidden.
        if (d.tip.countdown > 0 && --d.tip.countdown == 0) ShowTip(d);
        return;
    }
    case kHoverTimer: {
        // The hover timer stops itself once no mark is set.
        if (!m.dropMarkItem && !d.drag.markLast) {
            KillTimer(d.hwnd, kHoverTimer);
            d.drag.hoverTimer = false;
            return;
        }
        if (++d.drag.hoverTicks <= kHoverExpandTicks) return;
        const Hit hit = HitTest(d, pt);
        const TreeListItem* it = m.ItemAt(hit.item);
        const bool onLabel = hit.flags == TVHT_ONTEXT || hit.flags == TVHT_ONITEMICON || hit.flags == TVHT_ONITEMLABEL;
        // Only a collapsed item with children or a button, under the cursor on its label, expands.
        // The count restarts, and DragMove recomputes the target because rows moved.
        if (it && onLabel && !(it->state & TVIS_EXPANDED) && (it->firstChild || (it->flags & IF_BUTTON))) {
            d.drag.hoverTicks = 0;
            m.Expand(TVE_EXPAND, hit.item);
            if (d.drag.active) DragMove(d, pt, d.drag.keys);
        }
        return;
    }
    case kAutoScrollTimer: {
        // A tick may still arrive after auto scroll was turned off; the timer is then killed.
        if (!d.autoScroll.on) {
            KillTimer(d.hwnd, kAutoScrollTimer);
            return;
        }
        const UINT flags = d.autoScroll.flags;
        // TVAS_INSIDE scrolls only while the cursor is inside the client.
        if ((flags & TVAS_INSIDE) && (pt.x < 0 || pt.y < 0 || pt.x >= d.clientWidth || pt.y >= d.clientHeight)) return;
        // TVAS_IMAGECOLUMN scrolls only while x lies within the image width of list 0, which is 0
        // without a list, so it never scrolls then.
        if (flags & TVAS_IMAGECOLUMN) {
            int cx = 0, cy = 0;
            if (d.images[0]) ImageList_GetIconSize(d.images[0], &cx, &cy);
            if (pt.x < 0 || pt.x >= cx) return;
        }
        // Pixels above the header or below the bottom, negative in between. Example: height 300
        // and y = 305 give 6.
        int dist;
        if (pt.y < d.headerHeight)
            dist = d.headerHeight - pt.y;
        else
            dist = pt.y - d.clientHeight + 1;
        // TVAS_IMAGECOLUMN adds a row height, so scrolling starts one row before the edge.
        if (flags & TVAS_IMAGECOLUMN) dist += m.RowHeight();
        if (dist < 0) {
            d.autoScroll.ticks = 0;
            return;
        }
        // The speed is capped at 11, and a scroll happens once per 12 - speed ticks. Example at
        // 100 ms, without TVAS_INSIDE: dist 6 gives speed 2 and a scroll every 10 ticks; dist 40
        // gives 11 and a scroll every tick.
        int speed = (flags & TVAS_INSIDE) ? dist + 2 : dist / 3;
        speed = std::min(speed, 11);
        if (++d.autoScroll.ticks < 12 - speed) return;
        d.autoScroll.ticks = 0;
        // The direction follows which half of the client holds the cursor. A successful scroll
        // during a drag recomputes the target.
        const bool up = pt.y < d.clientHeight / 2;
        if (m.SetTopRow(static_cast<int64_t>(m.TopRow()) + (up ? -1 : 1)) && d.drag.active)
            DragMove(d, pt, d.drag.keys);
        return;
    }
    default:
        return;
    }
}

}  // namespace treelist

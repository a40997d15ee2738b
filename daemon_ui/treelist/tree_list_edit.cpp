// In-place editing of the tree list: the start keys and their filters, the
// parent's edit request, the editor window (edit box, editable combo box or
// drop-down list) with its subclass, the end of an edit, and the column edit
// modes with their value lists and check boxes.
#include <algorithm>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <string>
#include <unordered_map>
#include <vector>

#include "daemon_ui/treelist/text_fold.h"
#include "daemon_ui/treelist/tree_list_window.h"
#include "platform/ui/controls.h"

namespace treelist {

using namespace win;

namespace {

// Starts, runs and ends in-place editing of one tree list cell. StartEdit either acts on the
// column's edit mode (cycling to the next list value, toggling a check box or opening an editor)
// or asks the parent with a begin-edit request, whose answer picks the editor kind, value list and
// flags. OpenEditor creates the edit box or combo box as a child of the control, subclasses it and
// its children, announces the edit, places it over the cell text and delivers the start key. The
// subclass turns Return, Escape and leaving arrows into posted WM_COMMAND codes, and EditorCommand
// routes them to EndEdit, which notifies the parent and stores the text, image and caret move. All
// of them share ControlData's editor, editing flag and edit record, whose settingUp and ending
// flags keep setup text from counting as a change and stop nested ends.
constexpr int kEditLimit = 2048;
// Pixel minimums for the editor width, applied before a combo box adds the scroll bar width.
constexpr int kMinEditWidth = 48, kMinComboWidth = 60;
// Rows of list height given to a combo box at creation: with fontHeight 16 the window is 20 + 8 *
// 18 = 164 pixels tall.
constexpr int kComboListRows = 8;
constexpr UINT kCancelMask = 0x0100801C;
// Used for the begin, end and cell notifications; the end of an edit may add TVIF_EDITCHANGED and
// TVIF_EDITRETURN to it.
constexpr UINT kEndMask = TVIF_TEXT | TVIF_STATE | TVIF_HANDLE | TVIF_PARAM | TVIF_SUBITEM;  // 0x801D
constexpr UINT kSetDispStateMask = static_cast<UINT>(-227);
// Caps a value list when neither the column nor the parent gives a smaller limit.
constexpr size_t kListMax = 1024;

// The control's dialog id, used as idFrom in every notification header built here.
UINT_PTR CtrlId(const ControlData& d)
{
    return static_cast<UINT_PTR>(GetDlgCtrlID(d.hwnd));
}
// The high bit of GetKeyState is set while the key is held down.
bool KeyDown(int vk)
{
    return (GetKeyState(vk) & 0x8000) != 0;
}

// At most `n` characters of `text`.
std::string CutChars(std::string_view text, size_t n)
{
    size_t i = 0, count = 0;
    while (i < text.size() && count < n) {
        NextCodePoint(text, i);
        ++count;
    }
    return std::string(text.substr(0, i));
}

// The byte offset of character `n`.
size_t ByteOfChar(std::string_view text, size_t n)
{
    size_t i = 0;
    for (size_t k = 0; k < n && i < text.size(); ++k)
        NextCodePoint(text, i);
    return i;
}

// How an editor should look and select, filled by ModeEdit, RequestEdit or EditLabel and read by
// OpenEditor and SetSelection.
struct EditorSpec {
    int kind = 0;  // 0 edit box, 1 editable combo box, 2 drop-down list
    // Makes the editor span the cell's text area and take the column's alignment.
    bool align = false;
    // Drops the combo's list once the editor is open.
    bool openList = false;
    // Nonzero sets the combo's drop-down width through CB_SETDROPPEDWIDTH.
    uint32_t dropWidth = 0;
    int selMode = 0;  // 0 all; 1 caret nearest pixel a; 2 caret at character a; 3 characters a to b
    int selA = 0, selB = 0;
    bool clickX = false;  // selA is the click's x in client coordinates
    std::vector<std::string> list;
};

// ---- the editor's subclass ----

std::unordered_map<uint64_t, WNDPROC>& EditorProcs()
{
    static std::unordered_map<uint64_t, WNDPROC> procs;
    return procs;
}

// The control and the editor (the control's child with id 3) of a window of the editor.
bool EditorOf(HWND h, HWND& control, HWND& editor)
{
    editor = h;
    for (int i = 0; i < 4 && editor; ++i) {
        HWND parent = GetParent(editor);
        if (parent && GetClassName(parent) == kClassName) {
            control = parent;
            return true;
        }
        editor = parent;
    }
    return false;
}

// Posted rather than sent, so the end runs only after the editor has returned from the key it is
// handling.
void PostCommand(HWND control, HWND editor, UINT code)
{
    PostMessage(control, WM_COMMAND, MAKEWPARAM(kEditorId, static_cast<int>(code)), ToLParam(editor));
}

// Shared procedure of the editor and its child windows; any window not found below the control
// goes straight to its original procedure.
LRESULT EditorSubclass(HWND h, UINT msg, WPARAM w, LPARAM l)
{
    auto found = EditorProcs().find(h.id);
    // A window with no stored procedure falls back to DefWindowProc.
    const WNDPROC original = found != EditorProcs().end() ? found->second : DefWindowProc;
    HWND control, editor;
    if (!EditorOf(h, control, editor)) return CallWindowProc(original, h, msg, w, l);
    const bool combo = GetClassName(editor) == WC_COMBOBOX;
    // Asked of the combo's own procedure: a send would come back here.
    auto droppedState = [&] {
        if (!combo) return false;
        auto it = EditorProcs().find(editor.id);
        const WNDPROC proc = it != EditorProcs().end() ? it->second : nullptr;
        return proc && CallWindowProc(proc, editor, CB_GETDROPPEDSTATE, 0, 0) != 0;
    };
    switch (msg) {
    case WM_KEYDOWN: {
        const bool dropped = droppedState();
        const UINT vk = static_cast<UINT>(w);
        // With the list open, Return first goes to the original procedure so the combo can close
        // it, then the end is posted.
        if (vk == VK_RETURN) {
            if (dropped) CallWindowProc(original, h, msg, w, l);
            PostCommand(control, editor, TVEC_RETURN);
            return 0;
        }
        if (vk == VK_ESCAPE) {
            PostCommand(control, editor, TVEC_CANCEL);
            return 0;
        }
        // With TVS_EX_EDITARROWS an arrow may end the edit and move in the tree instead, but not
        // while Shift is held or the list is open.
        const bool arrow = vk == VK_LEFT || vk == VK_RIGHT || vk == VK_UP || vk == VK_DOWN;
        const auto ex = static_cast<UINT>(SendMessage(control, TVM_GETEXTENDEDSTYLE));
        if (arrow && (ex & TVS_EX_EDITARROWS) && !KeyDown(VK_SHIFT) && !dropped) {
            bool leave;
            // Down in a combo box opens its list rather than leaving.
            if (vk == VK_DOWN && combo) {
                SendMessage(editor, CB_SHOWDROPDOWN, 1);
                return 0;
            }
            if (vk == VK_UP || vk == VK_DOWN) {
                leave = true;
            } else if (GetClassName(h) == WC_EDIT) {
                DWORD from = 0, to = 0;
                SendMessage(h, EM_GETSEL, reinterpret_cast<WPARAM>(&from), reinterpret_cast<LPARAM>(&to));
                const auto length = static_cast<DWORD>(GetWindowTextLength(h));
                // Leaves only with no selection and the caret at the edge: Left at offset 0, or
                // Right at offset 5 in a five-character text; any selection keeps the key in the
                // box.
                leave = from == to && (vk == VK_LEFT ? from == 0 : to >= length);
            } else {
                leave = true;  // a drop-down list has no caret
            }
            if (leave) {
                // The end is posted before the key, so the control first commits the text and then
                // moves its caret with the arrow.
                PostCommand(control, editor, TVEC_RETURN);
                PostMessage(control, WM_KEYDOWN, vk, 1);
                PostMessage(control, WM_KEYUP, vk, static_cast<LPARAM>(0xC0000001u));
                return 0;
            }
        }
        break;
    }
    case WM_CHAR:
        // Return and Escape were already handled as key downs, so their characters are dropped.
        if (w == '\r' || w == 0x1B) return 0;
        break;
    case WM_GETDLGCODE:
        // Asks a dialog manager to pass every key, Return and Escape included, to the editor.
        return CallWindowProc(original, h, msg, w, l) | DLGC_WANTALLKEYS;
    case WM_SETTEXT: {
        const LRESULT r = CallWindowProc(original, h, msg, w, l);
        // Sent, not posted, so text set by code marks the edit as changed before the caller
        // continues, unless setup is still running.
        if (IsWindow(control)) SendMessage(control, WM_COMMAND, MAKEWPARAM(kEditorId, TVEC_TEXTSET), ToLParam(editor));
        return r;
    }
    // With the list open, the wheel from an inner window goes to the combo; with it closed the
    // wheel is swallowed.
    case WM_MOUSEWHEEL: {
        const bool dropped = droppedState();
        if (dropped && h != editor) return SendMessage(editor, msg, w, l);
        if (dropped) break;
        return 0;
    }
    case WM_NCDESTROY: {
        // The entry is erased only after the original procedure has handled the last message.
        const LRESULT r = CallWindowProc(original, h, msg, w, l);
        EditorProcs().erase(h.id);
        return r;
    }
    default:
        break;
    }
    return CallWindowProc(original, h, msg, w, l);
}

// Returns early if the window already runs EditorSubclass, which would otherwise be stored as its
// own original.
void Subclass(HWND h)
{
    const auto current = reinterpret_cast<WNDPROC>(GetWindowLongPtr(h, GWLP_WNDPROC));
    if (current == EditorSubclass) return;
    EditorProcs()[h.id] = current;
    SetWindowLongPtr(h, GWLP_WNDPROC, reinterpret_cast<LONG_PTR>(&EditorSubclass));
}

// The first child if there is one (a combo's edit field), else the editor itself; keys, focus and
// clipboard messages go here.
HWND FocusWindowOf(HWND editor)
{
    if (HWND child = GetWindow(editor, GW_CHILD)) return child;
    return editor;
}

// ---- value lists ----

std::vector<std::string> ColumnList(const ControlData& d, uint32_t column)
{
    std::vector<std::string> out;
    if (column >= d.columns.Count()) return out;
    const TreeListColumn& c = d.columns.Column(column);
    const size_t limit = c.editExtra1 ? c.editExtra1 : kListMax;
    if (c.editFlags & TVCEF_ARRAY) {
        for (const auto& e : c.editList) {
            if (out.size() >= limit) break;
            out.push_back(e);
        }
        return out;
    }
    if (c.editList.empty()) return out;
    const std::string& all = c.editList.front();
    const char sep = static_cast<char>(c.editExtra2);
    // A zero separator makes the whole string a single entry.
    if (!sep) {
        out.push_back(all);
        return out;
    }
    size_t start = 0;
    while (out.size() < limit) {
        const size_t end = all.find(sep, start);
        out.push_back(all.substr(start, end == std::string::npos ? std::string::npos : end - start));
        if (end == std::string::npos) break;
        start = end + 1;
    }
    return out;
}

// First exact match or -1, so duplicate entries always resolve to the first.
int IndexOf(const std::vector<std::string>& list, std::string_view text)
{
    for (size_t i = 0; i < list.size(); ++i)
        if (list[i] == text) return static_cast<int>(i);
    return -1;
}

// Column 0 gives the item's state; other columns join the item bits under 0xE2 with the cell's own
// state, and a missing cell adds nothing.
UINT CellState(const ControlData& d, uint32_t item, uint32_t column)
{
    const TreeListItem* it = d.model.ItemAt(item);
    if (!it) return 0;
    if (column == 0) return it->state;
    const TreeListCell* c = d.model.CellAt(item, column);
    return (it->state & 0xE2) | (c ? c->state : 0);
}

// Sets image and selected image to editParam + index, stepping by two when state bit 0x40 is set:
// base 10 and index 3 give 13 or 16. A negative base or index leaves the image as it is.
void StoreImage(ControlData& d, uint32_t item, uint32_t column, int index)
{
    if (column >= d.columns.Count() || index < 0) return;
    const int base = d.columns.Column(column).editParam;
    if (base < 0) return;
    const TreeListCell* c = d.model.CellAt(item, column);
    const bool twice = column ? (c && (c->state & 0x40)) : (d.model.ItemAt(item)->state & 0x40);
    TVITEMW s;
    s.mask = TVIF_IMAGE | TVIF_SELECTEDIMAGE | (column ? TVIF_SUBITEM : 0);
    s.hItem = item;
    s.iImage = s.iSelectedImage = base + index * (twice ? 2 : 1);
    // Throughout this file cChildren carries the column number in item records.
    s.cChildren = static_cast<int>(column);
    d.model.SetItem(s);
}

void StoreText(ControlData& d, uint32_t item, uint32_t column, const std::string& text)
{
    TVITEMW s;
    s.mask = TVIF_TEXT | (column ? TVIF_SUBITEM : 0);
    s.hItem = item;
    s.pszText = const_cast<char*>(text.c_str());
    s.cChildren = static_cast<int>(column);
    d.model.SetItem(s);
}

// Fills an NMTREEVIEWW with the cell's display text, state, item data and point, and returns the
// parent's answer; the local text copy outlives the Notify call.
LRESULT SendCellNotify(ControlData& d, UINT code, UINT action, uint32_t item, uint32_t column, POINT pt)
{
    std::string text = d.model.DisplayText(item, column);
    const TreeListItem* it = d.model.ItemAt(item);
    if (!it) return 0;
    NMTREEVIEWW nm;
    nm.hdr = {d.hwnd, CtrlId(d), code};
    nm.action = action;
    nm.itemNew.mask = kEndMask;
    nm.itemNew.hItem = item;
    nm.itemNew.state = CellState(d, item, column);
    nm.itemNew.stateMask = 0xFFFFFFFF;
    nm.itemNew.pszText = text.data();
    nm.itemNew.cchTextMax = static_cast<int>(std::min<size_t>(text.size(), INT_MAX));
    nm.itemNew.cChildren = static_cast<int>(column);
    nm.itemNew.lParam = static_cast<LPARAM>(it->data);
    nm.ptDrag = pt;
    return d.Notify(nm.hdr);
}

// Mode 4 and 5: the entry after the current text becomes the text.
bool NextValue(ControlData& d, uint32_t item, uint32_t column, uint32_t startKey)
{
    const auto list = ColumnList(d, column);
    if (list.empty()) return false;
    const int current = IndexOf(list, d.model.DisplayText(item, column));
    if (!d.model.ItemAt(item)) return false;
    const int next = current < 0 || current + 1 >= static_cast<int>(list.size()) ? 0 : current + 1;
    StoreText(d, item, column, list[static_cast<size_t>(next)]);
    if (!d.model.ItemAt(item)) return false;
    StoreImage(d, item, column, next);
    if (!d.model.ItemAt(item)) return false;
    SendCellNotify(d, TVN_CELLVALUECHANGED, startKey, item, column, POINT{0, 0});
    return true;
}

// Modes 6 and 7: the cell's check box toggles.
bool ToggleCell(ControlData& d, uint32_t item, uint32_t column, POINT pt)
{
    if (column == 0) return false;
    const TreeListColumn& col = d.columns.Column(column);
    const TreeListCell* c = d.model.CellAt(item, column);
    const UINT state = c ? c->state : 0;
    TVITEMW s;
    s.mask = TVIF_STATE | TVIF_CELLSTATEASIS | TVIF_SUBITEM;
    s.hItem = item;
    s.cChildren = static_cast<int>(column);
    if (d.model.exStyle & TVS_EX_CHECKBIT) {
        s.stateMask = 0x1000;
        s.state = state ^ 0x1000;
    } else {
        UINT index = (state >> 12) & 0xF;
        if (col.editFlags & TVCEF_BIT15) {
            const UINT low = index & 7;
            index = (index & 8) | (low == 2 ? 1 : 2);
        } else {
            index = index == 2 ? 1 : 2;
        }
        s.stateMask = TVIS_STATEIMAGEMASK;
        s.state = INDEXTOSTATEIMAGEMASK(index);
    }
    d.model.SetItem(s);
    if (!d.model.ItemAt(item)) return false;
    SendCellNotify(d, TVN_CHECKCHANGED, TVCC_CELL, item, column, pt);
    return true;
}

// ---- the editor ----

int TextWidth(HFONT font, std::string_view text)
{
    if (text.empty()) return 0;
    HDC dc = CreateCompatibleDC(nullptr);
    SelectObject(dc, font);
    SIZE s;
    GetTextExtentPoint32(dc, text, &s);
    DeleteDC(dc);
    return s.cx;
}

// The byte offset of the character boundary nearest to `x` pixels into the text.
size_t CharNearX(HFONT font, const std::string& text, int x)
{
    if (text.empty() || x <= 0) return 0;
    std::vector<int> ext(text.size(), 0);
    HDC dc = CreateCompatibleDC(nullptr);
    SelectObject(dc, font);
    GetTextExtentExPoint(dc, text, 0, nullptr, ext.data(), nullptr);
    DeleteDC(dc);
    size_t pos = 0;
    int left = 0;
    size_t i = 0;
    while (i < text.size()) {
        size_t next = i;
        NextCodePoint(text, next);
        const int right = ext[next - 1];
        if (x < (left + right + 1) / 2) break;  // half a character rounds up
        pos = next;
        left = right;
        i = next;
    }
    return pos;
}

// A drop-down list has no text selection. CB_SETEDITSEL packs both offsets into 16-bit halves, so
// they are clamped to 0x7FFF.
void SetSelection(ControlData& d, HWND ed, const EditorSpec& spec, const std::string& text, HFONT font)
{
    if (spec.kind == 2) return;
    size_t from = 0, to = text.size();
    switch (spec.selMode) {
    case 1: {
        int x = spec.selA;
        if (spec.clickX) {
            POINT origin{0, 0};
            MapWindowPoints(FocusWindowOf(ed), d.hwnd, &origin, 1);
            // The click x, given in the control's client coordinates, is moved into the focus
            // window by its origin and one pixel more.
            x -= origin.x + 1;
        }
        from = to = CharNearX(font, text, x);
        break;
    }
    case 2:
        from = to = ByteOfChar(text, static_cast<size_t>(spec.selA));
        break;
    case 3:
        from = ByteOfChar(text, static_cast<size_t>(spec.selA));
        to = ByteOfChar(text, static_cast<size_t>(spec.selB));
        break;
    default:
        break;
    }
    if (spec.kind == 0)
        SendMessage(ed, EM_SETSEL, from, static_cast<LPARAM>(to));
    else
        SendMessage(ed, CB_SETEDITSEL, 0,
                    MAKELPARAM(static_cast<int>(std::min<size_t>(from, 0x7FFF)),
                               static_cast<int>(std::min<size_t>(to, 0x7FFF))));
}

// Creates, announces, places and focuses an editor over the cell.
bool OpenEditor(ControlData& d, uint32_t item, uint32_t column, const EditorSpec& spec, uint32_t startKey)
{
    TreeModel& m = d.model;
    if (d.editing) EndEdit(d, true, false);
    if (!m.ItemAt(item)) return false;
    DestroyEditor(d);
    m.SetCaret(item, column, TVC_UNKNOWN, true);
    if (!m.ItemAt(item)) return false;
    if (!(m.style & TVS_NOSCROLL)) {
        m.EnsureVisible(item, static_cast<uint32_t>(std::max(0, d.scrollMargin)), TVSR_INTOVIEW);
        if (column) EnsureColumnVisible(d, column, TVSR_INTOVIEW);
    }
    const TreeListItem* it = m.ItemAt(item);
    // An item with row 0 has no visible row and gets no editor.
    if (!it || !it->row) return false;
    // Text supplied through a callback is given back at the end with TVN_SETDISPINFOW instead of
    // being stored.
    const bool callback = column == 0 ? (it->callbacks & CB_TEXT)
                                      : (m.CellAt(item, column) && (m.CellAt(item, column)->callbacks & CB_TEXT));
    std::string text = m.DisplayText(item, column);
    it = m.ItemAt(item);
    if (!it) return false;
    const bool bold = (CellState(d, item, column) & TVIS_BOLD) != 0;
    const HFONT font = bold ? d.boldFont : d.font;
    const int align = column && column < d.columns.Count() ? d.columns.Column(column).align : 0;

    HWND ed;
    // Four pixels taller than the font; a combo box gets the list rows added to its window height.
    const int fieldH = d.fontHeight + 4;
    if (spec.kind == 0) {
        DWORD style = WS_CHILD | WS_BORDER | ES_AUTOHSCROLL;
        if (spec.align) style |= align == 1 ? ES_CENTER : align == 2 ? ES_RIGHT : ES_LEFT;
        ed = CreateWindowEx(0, WC_EDIT, "", style, 0, 0, 10, fieldH, d.hwnd, kEditorId, nullptr);
    } else {
        const DWORD style =
            WS_CHILD | WS_VSCROLL | WS_BORDER | CBS_AUTOHSCROLL | (spec.kind == 2 ? CBS_DROPDOWNLIST : CBS_DROPDOWN);
        ed = CreateWindowEx(0, WC_COMBOBOX, "", style, 0, 0, 10, fieldH + kComboListRows * (d.fontHeight + 2), d.hwnd,
                            kEditorId, nullptr);
    }
    if (!ed) return false;
    if (!m.ItemAt(item)) {
        DestroyWindow(ed);
        return false;
    }
    d.editor = ed;
    d.edit = ControlData::Edit{};
    d.edit.kind = spec.kind;
    d.edit.column = column;
    d.edit.byChar = startKey >= TVSK_CHAR;
    d.edit.callbackText = callback;
    d.edit.startKey = startKey;
    d.edit.list = spec.list;
    // settingUp covers the limit, the subclassing and the list filling, so their text
    // notifications do not mark a change.
    d.edit.settingUp = true;
    m.editItem = item;
    SendMessage(ed, spec.kind == 0 ? static_cast<UINT>(EM_LIMITTEXT) : static_cast<UINT>(CB_LIMITTEXT), kEditLimit, 0);
    Subclass(ed);
    // The children are subclassed too, so a combo's inner edit field reports keys.
    for (HWND c = GetWindow(ed, GW_CHILD); c; c = GetWindow(c, GW_HWNDNEXT))
        Subclass(c);
    if (spec.kind != 0) {
        for (const auto& e : spec.list)
            SendMessage(ed, CB_ADDSTRING, 0, reinterpret_cast<LPARAM>(e.c_str()));
        if (spec.dropWidth) SendMessage(ed, CB_SETDROPPEDWIDTH, spec.dropWidth, 0);
    }
    d.edit.settingUp = false;
    // editing is set before the begin notification, so a refusal can be ended through EndEdit,
    // which needs it.
    d.editing = true;

    // The parent may refuse the edit now.
    NMTVDISPINFOW di;
    di.hdr = {d.hwnd, CtrlId(d), TVN_BEGINLABELEDITW};
    di.item.mask = kEndMask;
    di.item.hItem = item;
    di.item.state = CellState(d, item, column);
    di.item.stateMask = 0xFFFFFFFF;
    di.item.pszText = text.data();
    di.item.cchTextMax = static_cast<int>(std::min<size_t>(text.size(), INT_MAX));
    di.item.cChildren = static_cast<int>(column);
    di.item.lParam = static_cast<LPARAM>(it->data);
    const LRESULT refused = d.Notify(di.hdr);
    // During the notification the parent may delete the item or destroy or replace the editor.
    if (!m.ItemAt(item) || d.editor != ed || !IsWindow(ed)) {
        // Gone meanwhile: stop without touching it.
        if (d.editor == ed) {
            d.editing = false;
            if (IsWindow(ed)) ShowWindow(ed, SW_HIDE);
        }
        if (m.editItem == item) m.editItem = 0;
        return false;
    }
    if (refused) {
        // A refusal ends as a cancel, so the parent still gets an end notification, with null
        // text.
        EndEdit(d, true, false);
        return false;
    }

    // Place it over the text part of the cell.
    it = m.ItemAt(item);
    const int rh = m.RowHeight();
    const int top = RowTop(d, it->row - 1);
    int x, right;
    if (column == 0) {
        const Column0Layout L = LayoutColumn0(d, item);
        x = L.textX;
        right = L.right;
    } else {
        const CellLayout L = LayoutCell(d, item, column);
        x = L.textX;
        right = L.textRight;
    }
    // Text width plus 10, at least the kind's minimum, plus a scroll bar for a combo; align spans
    // the text area instead, and the result is clipped at the client's right edge. A 30-pixel text
    // in an edit box gives 48.
    int width = TextWidth(font, text) + 10;
    width = std::max(width, spec.kind == 0 ? kMinEditWidth : kMinComboWidth);
    if (spec.kind != 0) width += GetSystemMetrics(SM_CXVSCROLL);
    if (spec.align) width = std::max(right - x, 1);
    if (x + width > d.clientWidth) width = std::max(1, d.clientWidth - x);
    // Centered in the row, a combo box one pixel higher.
    int y = top + (rh - fieldH) / 2;
    if (spec.kind != 0) y -= 1;
    d.edit.settingUp = true;
    SetWindowPos(ed, HWND_TOP, x, y, width, fieldH, SWP_SHOWWINDOW);
    SendMessage(ed, WM_SETFONT, reinterpret_cast<WPARAM>(font), 0);
    if (spec.kind == 2) {
        // Selects the matching entry or, with no match, none (-1).
        SendMessage(ed, CB_SETCURSEL, static_cast<WPARAM>(static_cast<int64_t>(IndexOf(spec.list, text))), 0);
    } else {
        SetWindowText(ed, text);
        if (spec.kind == 1) {
            const int i = IndexOf(spec.list, text);
            if (i >= 0) {
                SendMessage(ed, CB_SETCURSEL, static_cast<WPARAM>(i), 0);
                SetWindowText(ed, text);
            }
        }
    }
    SetSelection(d, ed, spec, text, font);
    d.edit.settingUp = false;
    // Cleared after setup, so only the user's changes count.
    d.edit.changed = false;
    InvalidateRect(ed, nullptr, true);
    HideTip(d);
    SetFocus(ed);
    // Taking the focus may end the edit or start another; if so this editor is not current and
    // nothing more is done with it.
    if (!IsWindow(ed) || d.editor != ed || !d.editing) return d.editor == ed;
    SetSelection(d, ed, spec, text, font);  // a combo box selects its whole text when it gets the focus

    // The start key reaches the editor.
    const HWND target = FocusWindowOf(ed);
    // A typed start key becomes a WM_CHAR, which with the default whole-text selection replaces
    // the text; paste is posted; other keys from 32 below 0x10000 except Return are translated as
    // key downs.
    if (startKey >= TVSK_CHAR) {
        SendMessage(target, WM_CHAR, startKey - TVSK_CHAR, 1);
    } else if (startKey == TVSK_PASTE) {
        if (spec.kind != 2) PostMessage(target, WM_PASTE, 0, 0);
    } else if (startKey != TVSK_RETURN && startKey < 0x10000 && startKey >= 32) {
        MSG km{target, WM_KEYDOWN, startKey, 1, GetTickCount(), {}};
        TranslateMessage(&km);
    }
    if (d.editor == ed && d.editing && spec.kind != 0 && spec.openList) SendMessage(ed, CB_SHOWDROPDOWN, 1, 0);
    return d.editor == ed;
}

// Without TVS_EDITLABELS only a click on a check-mode column passes. A TVCEF_BIT15 cell with state
// bit 0x8000 is refused, and with option16 only rows within fixedRows (row is one-based) pass.
bool ModeAllows(ControlData& d, uint32_t item, uint32_t column, uint32_t startKey)
{
    const TreeListColumn& col = d.columns.Column(column);
    const bool click = startKey == TVSK_CLICK;
    if (!(d.model.style & TVS_EDITLABELS) && !(click && col.editMode >= TVCE_CHECK)) return false;
    if (d.editing) return false;
    if ((col.editFlags & TVCEF_BIT15) && (CellState(d, item, column) & 0x8000)) return false;
    if (d.option16) {
        const TreeListItem* it = d.model.ItemAt(item);
        if (!it->row || it->row - 1 >= d.model.fixedRows) return false;
    }
    return true;
}

// The mode's low three bits pick the action from a table for clicks, typed characters or other
// keys: mode 5 cycles on a click but opens an edit box when typed, and mode 6 does nothing on a
// character.
bool ModeEdit(ControlData& d, uint32_t item, uint32_t column, uint32_t startKey, POINT pt)
{
    if (!ModeAllows(d, item, column, startKey)) return false;
    const TreeListColumn& col = d.columns.Column(column);
    const UINT mode = col.editMode;
    const bool click = startKey == TVSK_CLICK;
    const bool typed = startKey >= TVSK_CHAR;
    enum { None, Edit, Combo, List, Next, Toggle } action = None;
    if (click) {
        static constexpr int byClick[8] = {None, Edit, Combo, List, Next, Next, Toggle, Toggle};
        action = static_cast<decltype(action)>(byClick[mode & 7]);
    } else if (typed) {
        static constexpr int byChar[8] = {None, Edit, Combo, None, None, Edit, None, Edit};
        action = static_cast<decltype(action)>(byChar[mode & 7]);
    } else {
        static constexpr int byOther[8] = {None, Edit, Combo, List, Next, Edit, Toggle, Edit};
        action = static_cast<decltype(action)>(byOther[mode & 7]);
    }
    EditorSpec spec;
    spec.align = col.editFlags & TVCEF_ALIGN;
    switch (action) {
    case Edit:
        spec.kind = 0;
        break;
    case Combo:
        spec.kind = 1;
        break;
    case List:
        spec.kind = 2;
        break;
    case Next:
        return NextValue(d, item, column, startKey);
    case Toggle:
        return ToggleCell(d, item, column, pt);
    default:
        return false;
    }
    if (spec.kind) {
        spec.list = ColumnList(d, column);
        spec.openList = col.editFlags & TVCEF_OPENLIST;
    }
    return OpenEditor(d, item, column, spec, startKey);
}

// Rejects control keys other than Return and printable keys with Alt or Ctrl held. listCount goes
// out as 255 and the parent's value is capped at kListMax.
bool RequestEdit(ControlData& d, uint32_t item, uint32_t column, uint32_t startKey, POINT pt)
{
    TreeModel& m = d.model;
    if (!(m.style & TVS_EDITLABELS) || !m.ItemAt(item)) return false;
    if (startKey < 32 && startKey != TVSK_RETURN) return false;
    if (startKey >= 32 && startKey <= 0xFFFF && (KeyDown(VK_MENU) || KeyDown(VK_CONTROL))) return false;
    std::string text = m.DisplayText(item, column);
    const TreeListItem* it = m.ItemAt(item);
    if (!it) return false;
    TreeListEditRequest rq;
    rq.hdr = {d.hwnd, CtrlId(d), TVN_BEGINEDITREQUEST};
    rq.item.mask = TVIF_STATE | TVIF_HANDLE | TVIF_PARAM | TVIF_SUBITEM;
    rq.item.hItem = item;
    rq.item.state = CellState(d, item, column);
    rq.item.stateMask = 0xFFFFFFFF;
    rq.item.pszText = text.data();
    rq.item.cchTextMax = static_cast<int>(std::min<size_t>(text.size(), INT_MAX));
    rq.item.cChildren = static_cast<int>(column);
    rq.item.lParam = static_cast<LPARAM>(it->data);
    rq.startKey = startKey;
    rq.listCount = 255;
    rq.x = pt.x;
    rq.y = pt.y;
    const LRESULT answer = d.Notify(rq.hdr);
    std::vector<std::string> list;
    if (answer & (TVER_COMBO | TVER_LIST)) {
        const size_t limit = std::min<size_t>(rq.listCount, kListMax);
        if (rq.listText) {
            const char sep = static_cast<char>(TVER_SEPARATOR(answer));
            std::string_view all(rq.listText);
            size_t start = 0;
            // start may equal the length, so a trailing separator yields a final empty entry:
            // "a;b;" gives "a", "b" and "".
            while (list.size() < limit && start <= all.size()) {
                const size_t end = sep ? all.find(sep, start) : std::string_view::npos;
                list.emplace_back(
                    all.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start));
                if (end == std::string_view::npos) break;
                start = end + 1;
            }
        } else if (rq.listArray) {
            // The array ends at the first null entry or at the limit.
            for (size_t i = 0; i < limit && rq.listArray[i]; ++i)
                list.emplace_back(rq.listArray[i]);
        }
    }
    // The text is freed even when the answer opens no editor, but only after its entries are
    // copied.
    if ((answer & TVER_FREETEXT) && rq.listText) std::free(rq.listText);
    if (!answer || !m.ItemAt(item)) return false;
    EditorSpec spec;
    // TVER_COMBO with TVER_LIST gives a drop-down list and TVER_COMBO alone an editable combo;
    // TVER_LIST alone gives an edit box.
    spec.kind = (answer & TVER_COMBO) ? ((answer & TVER_LIST) ? 2 : 1) : 0;
    spec.align = answer & TVER_ALIGN;
    spec.openList = answer & TVER_OPENLIST;
    spec.dropWidth = rq.dropWidth;
    spec.list = std::move(list);
    // A click edit puts the caret at the click (unless extended style bit 31 says otherwise).
    if (startKey == TVSK_CLICKSELECTED && !(m.exStyle & 0x80000000u)) {
        spec.selMode = 1;
        spec.selA = pt.x;
        spec.clickX = true;
    }
    return OpenEditor(d, item, column, spec, startKey);
}

}  // namespace

// Column 0 is accepted even with no columns. Typed characters go by mode only for the text-taking
// modes, without TVCEF_NOCHARS and with a code of 33 or more, so a space goes to the parent's
// request; a double click needs TVCEF_DBLCLK. A mode-based start that fails does not fall back to
// the request.
bool StartEdit(ControlData& d, uint32_t item, uint32_t column, uint32_t startKey, POINT pt)
{
    TreeModel& m = d.model;
    if (!m.ItemAt(item) || column >= std::max<uint32_t>(1, d.columns.Count())) return false;
    const TreeListColumn* col = column < d.columns.Count() ? &d.columns.Column(column) : nullptr;
    const UINT mode = col ? col->editMode : 0;
    if (mode) {
        bool byMode = true;
        if (startKey >= TVSK_CHAR) {
            const uint32_t ch = startKey - TVSK_CHAR;
            byMode = (mode == TVCE_EDIT || mode == TVCE_COMBO || mode == TVCE_NEXTOREDIT || mode == TVCE_CHECKOREDIT) &&
                     !(col->editFlags & TVCEF_NOCHARS) && ch >= 33;
        } else if (startKey == TVSK_DBLCLK) {
            byMode = col->editFlags & TVCEF_DBLCLK;
        }
        if (byMode) return ModeEdit(d, item, column, startKey, pt);
    }
    if (d.editing) return false;
    return RequestEdit(d, item, column, startKey, pt);
}

// ending stops reentry, since moving the focus can raise a focus-loss command that calls back
// here. The text is read and cut to kEditTextMax characters before the editor hides.
void EndEdit(ControlData& d, bool cancel, bool byReturn)
{
    TreeModel& m = d.model;
    if (!d.editing || d.edit.ending) return;
    d.edit.ending = true;
    const uint32_t item = m.editItem, column = d.edit.column;
    const HWND ed = d.editor;
    const bool changed = d.edit.changed;
    std::string text;
    int chosen = -1;
    if (IsWindow(ed)) {
        text = CutChars(GetWindowText(ed), kEditTextMax);
        if (d.edit.kind != 0) chosen = static_cast<int>(SendMessage(ed, CB_GETCURSEL));
        HWND focus = GetFocus();
        // Focus returns to the control before hiding, unless the end came from focus loss and the
        // focus already went elsewhere.
        if (!d.edit.byFocusLoss && focus && (focus == ed || IsChild(ed, focus))) SetFocus(d.hwnd);
        if (IsWindow(ed)) ShowWindow(ed, SW_HIDE);
    }
    d.editing = false;
    const TreeListItem* it = m.ItemAt(item);
    if (!it) {
        m.editItem = 0;
        d.edit.ending = false;
        return;
    }
    // The record offers kEditTextMax characters: the buffer holds at least that.
    std::vector<char> buffer(std::max(text.size(), static_cast<size_t>(kEditTextMax)) + 1, '\0');
    std::memcpy(buffer.data(), text.data(), text.size());
    NMTVDISPINFOW di;
    di.hdr = {d.hwnd, CtrlId(d), TVN_ENDLABELEDITW};
    di.item.hItem = item;
    di.item.state = CellState(d, item, column);
    di.item.stateMask = 0xFFFFFFFF;
    di.item.cChildren = static_cast<int>(column);
    di.item.lParam = static_cast<LPARAM>(it->data);
    if (cancel) {
        di.item.mask = kCancelMask;
        di.item.pszText = nullptr;
        di.item.cchTextMax = 0;
    } else {
        di.item.mask = kEndMask | (changed ? TVIF_EDITCHANGED : 0) | (byReturn ? TVIF_EDITRETURN : 0);
        di.item.pszText = buffer.data();
        di.item.cchTextMax = kEditTextMax;
    }
    // A nonzero answer keeps the parent's own handling; nothing is stored then, nor after a
    // cancel.
    const LRESULT answer = d.Notify(di.hdr);
    if (m.editItem == item) m.editItem = 0;
    d.edit.ending = false;
    if (cancel || answer || !m.ItemAt(item)) return;
    const TreeListColumn* col = column < d.columns.Count() ? &d.columns.Column(column) : nullptr;
    const UINT mode = col ? col->editMode : 0;
    // With TVCEF_RETURNMOVES, a Return in a column with an edit mode other than TVCE_NEXT moves
    // the caret down a row, and unchanged text is not stored.
    const bool returnRule = col && (col->editFlags & TVCEF_RETURNMOVES) && byReturn && mode && mode != TVCE_NEXT;
    if (returnRule && !changed) return;
    if (d.edit.callbackText) {
        NMTVDISPINFOW sd;
        sd.hdr = {d.hwnd, CtrlId(d), TVN_SETDISPINFOW};
        sd.item.mask = kEndMask;
        sd.item.hItem = item;
        sd.item.state = CellState(d, item, column);
        sd.item.stateMask = kSetDispStateMask;
        std::memcpy(buffer.data(), text.data(), text.size());
        buffer[text.size()] = '\0';
        sd.item.pszText = buffer.data();
        sd.item.cchTextMax = kEditTextMax;
        sd.item.cChildren = static_cast<int>(column);
        sd.item.lParam = static_cast<LPARAM>(m.ItemAt(item)->data);
        d.Notify(sd.hdr);
    } else {
        StoreText(d, item, column, text);
    }
    if (!m.ItemAt(item)) return;
    // A combo's chosen entry sets the image index; otherwise the text is matched against the list.
    const int index = d.edit.kind != 0 && chosen >= 0 ? chosen : IndexOf(d.edit.list, text);
    StoreImage(d, item, column, index);
    if (returnRule && m.ItemAt(item) && m.ItemAt(item)->row) {
        // row is one-based, so as a zero-based index into Rows() it names the row below; the last
        // row has none.
        const uint32_t row = m.ItemAt(item)->row;  // the next row's index
        if (row < m.RowCount()) {
            const uint32_t next = m.Rows()[row];
            if (m.SetCaret(next, column, TVC_BYKEYBOARD) && !(m.style & TVS_NOSCROLL))
                m.EnsureVisible(next, static_cast<uint32_t>(std::max(0, d.scrollMargin)), TVSR_INTOVIEW);
        }
    }
}

// d.editor is cleared before DestroyWindow, so messages during destruction see no editor; no end
// notification is sent.
void DestroyEditor(ControlData& d)
{
    if (!d.editor) return;
    const HWND e = d.editor;
    d.editor = nullptr;
    if (d.editing) {
        d.editing = false;
        if (d.model.editItem) d.model.editItem = 0;
    }
    DestroyWindow(e);
}

// Packs the request into flags: the column in the low byte, selection characters in bits 8 to 25
// (two 9-bit fields at 8 and 17 for mode 3), the selection mode in bits 26 and 27, and the kind in
// bits 29 and 30, where 2 and 3 both mean a drop-down list. Returns the editor handle while
// editing, else 0.
LRESULT EditLabel(ControlData& d, WPARAM flags, LPARAM itemArg)
{
    TreeModel& m = d.model;
    if (!(m.style & TVS_EDITLABELS) || itemArg <= 0 || itemArg > static_cast<LPARAM>(m.Capacity())) return 0;
    const auto item = static_cast<uint32_t>(itemArg);
    if (!m.ItemAt(item)) return 0;
    const uint32_t column = static_cast<uint32_t>(flags & 0xFF);
    if (column >= std::max<uint32_t>(1, d.columns.Count())) return 0;
    bool started;
    if ((flags & 0xFFFFFF00) == TVEL_REQUEST) {
        if (d.editing) return 0;
        started = RequestEdit(d, item, column, TVSK_RETURN, POINT{0, 0});
    } else {
        EditorSpec spec;
        const WPARAM kind = (flags >> 29) & 3;
        spec.kind = kind == 0 ? 0 : kind == 1 ? 1 : 2;
        spec.align = flags & TVEL_ALIGN;
        spec.selMode = static_cast<int>((flags >> 26) & 3);
        if (spec.selMode == 3) {
            spec.selA = static_cast<int>((flags >> 8) & 0x1FF);
            spec.selB = static_cast<int>((flags >> 17) & 0x1FF);
        } else {
            spec.selA = static_cast<int>((flags >> 8) & 0x3FFFF);
        }
        if (spec.kind) spec.list = ColumnList(d, column);
        started = OpenEditor(d, item, column, spec, TVSK_RETURN);
    }
    return started && d.editing ? ToLParam(d.editor) : 0;
}

LRESULT EndEditNow(ControlData& d, bool cancel)
{
    if (d.editing) EndEdit(d, cancel, false);
    return 0;
}

// Only commands from the current editor while editing count, so a posted command from an editor
// that has since gone is ignored.
LRESULT EditorCommand(ControlData& d, WPARAM w, LPARAM l)
{
    if (LOWORD(w) != kEditorId) return 0;
    const HWND from = HwndFrom(l);
    if (!d.editor || from != d.editor || !d.editing) return 0;
    const UINT code = HIWORD(w);
    switch (code) {
    case TVEC_RETURN:
        EndEdit(d, false, true);
        return 0;
    case TVEC_CANCEL:
        EndEdit(d, true, false);
        return 0;
    case TVEC_TEXTSET:
        if (!d.edit.settingUp) d.edit.changed = true;
        return 0;
    default:
        break;
    }
    if (d.edit.kind == 0) {
        if (code == EN_CHANGE && !d.edit.settingUp) d.edit.changed = true;
        // Losing the focus commits the edit rather than cancelling it.
        if (code == EN_KILLFOCUS && !d.edit.ending) {
            d.edit.byFocusLoss = true;
            EndEdit(d, false, false);
        }
    } else {
        if ((code == CBN_EDITCHANGE || code == CBN_SELCHANGE) && !d.edit.settingUp) d.edit.changed = true;
        if (code == CBN_KILLFOCUS && !d.edit.ending) {
            d.edit.byFocusLoss = true;
            EndEdit(d, false, false);
        }
    }
    return 0;
}

// While the editor shows, clipboard messages go to its focus window; otherwise a paste with text
// on the clipboard starts an edit at the caret.
LRESULT ClipboardMessage(ControlData& d, UINT msg)
{
    if (d.editing && d.editor && IsWindowVisible(d.editor)) {
        PostMessage(FocusWindowOf(d.editor), msg, 0, 0);
        return 0;
    }
    if (msg == WM_PASTE && d.model.ItemAt(d.model.Caret()) && IsClipboardFormatAvailable(CF_UNICODETEXT))
        StartEdit(d, d.model.Caret(), d.model.CaretColumn(), TVSK_PASTE, POINT{0, 0});
    return 0;
}

}  // namespace treelist

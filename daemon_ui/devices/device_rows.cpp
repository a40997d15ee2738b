/*
 * Keeps the device tree's rows in step with the maps the services report. Devices sit three levels
 * deep as model, id and name rows, with task rows under a name row. Rows are found by their
 * column-0 text under their parent and are created on demand, and removal prunes parents left
 * empty. Around a tick, unfolded branches are remembered and reopened by text path, and the Device
 * column is widened to fit its text within the room the other columns leave. Device changes go to
 * DeviceChangeNotes when given, else straight to a tip.
 */
#include "daemon_ui/devices/device_rows.h"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <utility>
#include <vector>

#include "common/task_replies.h"
#include "platform/ui/gdi.h"

#include "platform/ui/window.h"

namespace daemon_ui {

using namespace treelist;
using win::LPARAM;
using win::SendMessage;
using win::WPARAM;

namespace {

// Splits at every comma and keeps empty fields: "a,,b" gives three fields and "" gives one empty
// field. Callers skip keys with the wrong number of fields.
std::vector<std::string> SplitKey(const std::string& key)
{
    std::vector<std::string> fields;
    size_t start = 0;
    for (;;) {
        size_t comma = key.find(',', start);
        fields.push_back(key.substr(start, comma == std::string::npos ? std::string::npos : comma - start));
        if (comma == std::string::npos) return fields;
        start = comma + 1;
    }
}

void SetCellText(HWND tree, HTREEITEM item, int column, const std::string& text)
{
    TVITEMW it;
    it.mask = TVIF_TEXT | TVIF_SUBITEM;
    it.hItem = item;
    // With TVIF_SUBITEM, this tree list reads the column from cChildren.
    it.cChildren = column;
    // The text is only borrowed for the synchronous send.
    it.pszText = const_cast<char*>(text.c_str());
    SendMessage(tree, TVM_SETITEMW, 0, reinterpret_cast<LPARAM>(&it));
}

HTREEITEM Child(HWND tree, HTREEITEM parent)
{
    // TVI_ROOT is not an item, so the first top-level row comes from TVGN_ROOT.
    return static_cast<HTREEITEM>(SendMessage(tree, TVM_GETNEXTITEM, parent == TVI_ROOT ? TVGN_ROOT : TVGN_CHILD,
                                              parent == TVI_ROOT ? 0 : static_cast<LPARAM>(parent)));
}

HTREEITEM Next(HWND tree, HTREEITEM item)
{
    return static_cast<HTREEITEM>(SendMessage(tree, TVM_GETNEXTITEM, TVGN_NEXT, static_cast<LPARAM>(item)));
}

void DeleteRow(HWND tree, HTREEITEM item)
{
    SendMessage(tree, TVM_DELETEITEM, 0, static_cast<LPARAM>(item));
}

// The model, id and name rows of a device, none inserted; 0 where missing.
struct DeviceRows {
    HTREEITEM model = 0, id = 0, name = 0;
};

DeviceRows FindDeviceRows(HWND tree, const std::string& name, const std::string& model, const std::string& id)
{
    DeviceRows rows;
    // The lookup never inserts; a missing model row leaves the id and name rows at 0 as well.
    rows.model = FindRootItem(tree, model, false);
    if (rows.model) rows.id = FindChildItem(tree, rows.model, id, false);
    if (rows.id) rows.name = FindChildItem(tree, rows.id, name, false);
    return rows;
}

// Every row with its path, parents before children.
template <typename F>
void ForEachRow(HWND tree, F&& visit)
{
    std::vector<std::pair<HTREEITEM, std::string>> pending;
    for (HTREEITEM root = Child(tree, TVI_ROOT); root; root = Next(tree, root))
        pending.emplace_back(root, CellText(tree, root, 0));
    for (size_t i = 0; i < pending.size(); ++i) {
        // Walks breadth first over a growing list. Each entry is copied out because emplace_back
        // can reallocate while the children are queued.
        const auto [item, path] = pending[i];
        visit(item, path);
        // A path joins the column-0 texts with newlines, such as "M\nid\nname"; rows with equal
        // text under one parent share a path.
        for (HTREEITEM child = Child(tree, item); child; child = Next(tree, child))
            pending.emplace_back(child, path + '\n' + CellText(tree, child, 0));
    }
}

bool Unfolded(HWND tree, HTREEITEM item)
{
    return SendMessage(tree, TVM_GETITEMSTATE, static_cast<WPARAM>(item), TVIS_EXPANDED) & TVIS_EXPANDED;
}

}  // namespace

// Paths of deleted rows stay in the set, so a device whose rows return on a later tick is reopened
// too.
void RememberUnfolded(HWND tree, UnfoldedBranches& unfolded)
{
    ForEachRow(tree, [&](HTREEITEM item, const std::string& path) {
        if (!Child(tree, item)) return;  // nothing to show yet: as it was
        if (Unfolded(tree, item))
            unfolded.insert(path);
        else
            unfolded.erase(path);
    });
}

void RestoreUnfolded(HWND tree, const UnfoldedBranches& unfolded)
{
    if (unfolded.empty()) return;
    ForEachRow(tree, [&](HTREEITEM item, const std::string& path) {
        // Only folded rows that have children are expanded, so repeated ticks send nothing for
        // branches already open.
        if (unfolded.count(path) && Child(tree, item) && !Unfolded(tree, item))
            SendMessage(tree, TVM_EXPAND, TVE_EXPAND, static_cast<LPARAM>(item));
    });
}

int HeaderTextWidth(HWND tree, const char* text)
{
    win::HDC dc = win::GetDC(tree);
    if (!dc) return 0;
    // The tree's own font is selected so the measure matches what the tree draws; the old font is
    // put back before the DC is released.
    const auto font = reinterpret_cast<win::HGDIOBJ>(SendMessage(tree, win::WM_GETFONT, 0, 0));
    const win::HGDIOBJ old = font ? win::SelectObject(dc, font) : nullptr;
    win::SIZE size{};
    win::GetTextExtentPoint32(dc, text, &size);
    if (old) win::SelectObject(dc, old);
    win::ReleaseDC(tree, dc);
    // Returns the text extent plus 16 pixels, or 0 when no DC can be had.
    return static_cast<int>(size.cx) + 2 * 6 + 4;
}

void SetUpDeviceTree(HWND tree, void* userPointer)
{
    for (int i = 0; i < kColumnCount; ++i) {
        TreeListColumnInfo column;
        // Format, text, weight; clears the marked and owner-draw flags. The
        // minimum keeps the header's text whole, also against a dragged
        // divider (a minimum of 0 or more binds).
        column.mask = 0x9000000D | TVCF_MINWIDTH;
        column.minWidth = HeaderTextWidth(tree, kColumnHeaders[i]);
        column.fmt = 0;
        // Here the width field carries the column's weight, not pixels.
        column.width = kColumnWeights[i];
        column.text = const_cast<char*>(kColumnHeaders[i]);
        column.textMax = 256;
        SendMessage(tree, TVM_INSERTCOLUMN, static_cast<WPARAM>(i), reinterpret_cast<LPARAM>(&column));
    }
    SendMessage(tree, TVM_SETEXTENDEDSTYLE, 0, kTreeExStyle);
    // userPointer goes to the control's user-pointer option, null included.
    SendMessage(tree, TVM_SETOPTION, TVOP_SET | TVOP_USERPOINTER, reinterpret_cast<LPARAM>(userPointer));
}

HTREEITEM InsertTreeItem(HWND tree, const std::string& text, HTREEITEM parent)
{
    TVINSERTSTRUCTW ins;
    ins.hParent = parent;
    ins.hInsertAfter = TVI_LAST;
    ins.item.mask = TVIF_TEXT | TVIF_IMAGE | TVIF_SELECTEDIMAGE;
    ins.item.pszText = const_cast<char*>(text.c_str());
    ins.item.iImage = 0;
    ins.item.iSelectedImage = 0;
    // Appends the row as the parent's last child with image 0; callers treat 0 as failure.
    return static_cast<HTREEITEM>(SendMessage(tree, TVM_INSERTITEMW, 0, reinterpret_cast<LPARAM>(&ins)));
}

std::string CellText(HWND tree, HTREEITEM item, int column)
{
    TVITEMW it;
    // With TVIF_TEXTPTR no buffer is passed: the control fills in a pointer to its text, which is
    // copied here into the string.
    it.mask = TVIF_TEXT | TVIF_SUBITEM | TVIF_TEXTPTR;
    it.hItem = item;
    it.cChildren = column;
    // A failed get or callback text reads as empty.
    if (!SendMessage(tree, TVM_GETITEMW, 0, reinterpret_cast<LPARAM>(&it))) return {};
    if (!it.pszText || it.pszText == LPSTR_TEXTCALLBACK) return {};
    return it.pszText;
}

HTREEITEM FindChildItem(HWND tree, HTREEITEM parent, const std::string& text, bool insert)
{
    // Scans the direct children by exact, case-sensitive column-0 text; the first match wins, and
    // rows whose text cannot be read are skipped.
    for (HTREEITEM item = Child(tree, parent); item;
         item = static_cast<HTREEITEM>(SendMessage(tree, TVM_GETNEXTITEM, TVGN_NEXT, static_cast<LPARAM>(item)))) {
        TVITEMW it;
        it.mask = TVIF_TEXT | TVIF_SUBITEM | TVIF_TEXTPTR;
        it.hItem = item;
        it.cChildren = 0;
        if (!SendMessage(tree, TVM_GETITEMW, 0, reinterpret_cast<LPARAM>(&it))) continue;
        if (!it.pszText || it.pszText == LPSTR_TEXTCALLBACK) continue;
        if (text == it.pszText) return item;
    }
    // With insert, a missing row is appended at the end; without it, the result is 0.
    return insert ? InsertTreeItem(tree, text, parent) : 0;
}

HTREEITEM FindRootItem(HWND tree, const std::string& text, bool insert)
{
    return FindChildItem(tree, TVI_ROOT, text, insert);
}

std::string FormatSeconds(double seconds)
{
    // Tenths, as people write seconds: "0", "2", "2.5", "3600.1".
    if (std::isnan(seconds)) return "0";
    // Values below zero read 0 and huge values stop at 1e12. Rounding to tenths then drops ".0":
    // 2.04 gives "2", 2.46 gives "2.5" and infinity gives "1000000000000".
    const double tenths = std::round(std::clamp(seconds, 0.0, 1e12) * 10) / 10;
    std::string text = fmt::format("{:.1f}", tenths);
    if (text.ends_with(".0")) text.resize(text.size() - 2);
    return text;
}

int DeviceColumnWidthNeeded(HWND tree)
{
    win::HDC dc = win::GetDC(tree);
    if (!dc) return 0;
    const auto font = reinterpret_cast<win::HGDIOBJ>(SendMessage(tree, win::WM_GETFONT, 0, 0));
    const win::HGDIOBJ old = font ? win::SelectObject(dc, font) : nullptr;
    const int indent = static_cast<int>(SendMessage(tree, TVM_GETINDENT, 0, 0));
    int widest = 0;
    // Every row, folded or not (iteratively, parent by parent).
    std::vector<std::pair<HTREEITEM, int>> pending;
    for (HTREEITEM root = Child(tree, TVI_ROOT); root; root = Next(tree, root))
        pending.emplace_back(root, 0);
    while (!pending.empty()) {
        const auto [item, level] = pending.back();
        pending.pop_back();
        win::SIZE size{};
        const std::string text = CellText(tree, item, 0);
        // Empty text adds nothing. Example: with indent 19, a name row at level 2 whose text is 80
        // wide needs 3*19 + 80 + 16 = 153 pixels.
        if (!text.empty() && win::GetTextExtentPoint32(dc, text, &size)) {
            // The level's indent, the root's button, the text's margins and
            // the slack the tree keeps before it calls a text clipped.
            widest = std::max(widest, (level + 1) * indent + static_cast<int>(size.cx) + 16);
        }
        for (HTREEITEM child = Child(tree, item); child; child = Next(tree, child))
            pending.emplace_back(child, level + 1);
    }
    if (old) win::SelectObject(dc, old);
    win::ReleaseDC(tree, dc);
    return widest;
}

int DeviceColumnRoom(HWND tree)
{
    // The other columns keep a little room each, their headers whole, and
    // the Address column its addresses.
    win::RECT client{};
    win::GetClientRect(tree, &client);
    // Starts from the client width and subtracts each other column's share, at least
    // kNarrowestColumn.
    int most = client.right;
    for (int c = 1; c < kColumnCount; ++c)
        most -= std::max(kNarrowestColumn, HeaderTextWidth(tree, kColumnHeaders[c]));
    int addresses = 0;
    ForEachRow(tree, [&](HTREEITEM item, const std::string&) {
        const std::string address = CellText(tree, item, kAddressColumn);
        if (!address.empty()) addresses = std::max(addresses, HeaderTextWidth(tree, address.c_str()));
    });
    // Only what the widest address needs beyond the Address header is taken off: addresses 140
    // wide under a 70-wide header take 70 more. The result can be negative.
    return most - std::max(0, addresses - HeaderTextWidth(tree, kColumnHeaders[kAddressColumn]));
}

void FitDeviceColumn(HWND tree)
{
    const int needed = DeviceColumnWidthNeeded(tree);
    const int current = static_cast<int>(SendMessage(tree, TVM_GETCOLUMNWIDTH, 0, 0));
    // The column only ever grows here; a smaller need leaves it as it is.
    if (needed <= current) return;
    // What still does not fit shows whole in the tip over the cell.
    const int most = DeviceColumnRoom(tree);
    const int width = std::min(needed, most);
    // When there is no room beyond the current width (zero or negative room included), the column
    // is left unchanged.
    if (width <= current) return;
    TreeListColumnInfo column;
    column.mask = TVCF_WIDTH | TVCF_REFIT;  // taken from the other columns, by weight
    column.width = width;
    SendMessage(tree, TVM_SETCOLUMN, 0, reinterpret_cast<LPARAM>(&column));
}

void UpdateDeviceRows(HWND tree, const SeenMap& map, int64_t now, RowUpdateKind kind, DialogServices& services,
                      DeviceChangeNotes* notes)
{
    // Keys have four comma fields (model, id and the two address parts); other keys are skipped.
    for (const auto& [key, lastSeen] : map) {
        const auto fields = SplitKey(key);
        if (fields.size() != 4) continue;
        const std::string& model = fields[0];
        const std::string& id = fields[1];
        const std::string uri = fields[2] + ":" + fields[3];
        std::string name;
        // A device whose name is unknown gets a row with an empty name.
        if (!services.GetDeviceName(model, id, name)) name.clear();
        // Converts nanoseconds since last seen to seconds: now 5,000,000,000 and last seen
        // 2,500,000,000 give 2.5, shown as "2.5".
        const double seconds = static_cast<double>(now - lastSeen) / 1e9;
        UpdateDeviceRow(tree, name, model, id, uri, seconds, kind);
        // Kept devices are not changes and are never told.
        if (kind == RowUpdateKind::Kept) continue;
        const bool appeared = kind == RowUpdateKind::Added;
        // Without notes, each change is told at once with its own tip.
        if (notes)
            notes->Record({model, id, fields[2], fields[3], appeared});
        else
            services.ShowDeviceNotificationTip(model, id, fields[2], fields[3], appeared);
    }
}

void UpdateDeviceRow(HWND tree, const std::string& name, const std::string& model, const std::string& id,
                     const std::string& uri, double seconds, RowUpdateKind kind)
{
    switch (kind) {
    case RowUpdateKind::Added:
        SetDeviceRowOnline(tree, name, model, id, uri, seconds);
        break;
    case RowUpdateKind::Kept: {
        const DeviceRows rows = FindDeviceRows(tree, name, model, id);
        // A kept device whose rows are missing is not recreated; only its time cell changes.
        if (rows.name) SetCellText(tree, rows.name, kTimeoutColumn, FormatSeconds(seconds));
        break;
    }
    case RowUpdateKind::Removed:
        RemoveDeviceRow(tree, name, model, id);
        break;
    }
}

void SetDeviceRowOnline(HWND tree, const std::string& name, const std::string& model, const std::string& id,
                        const std::string& uri, double seconds)
{
    // Missing model, id and name rows are created top down. An existing name row is reused, so its
    // address and time are overwritten.
    HTREEITEM modelRow = FindRootItem(tree, model, true);
    if (!modelRow) return;
    HTREEITEM idRow = FindChildItem(tree, modelRow, id, true);
    if (!idRow) return;
    HTREEITEM nameRow = FindChildItem(tree, idRow, name, true);
    if (!nameRow) return;
    // Item data 1 marks the row as a device name row, which OnTreeBeginEditRequest checks before a
    // rename.
    SendMessage(tree, TVM_SETITEMDATA, 1, static_cast<LPARAM>(nameRow));
    SetCellText(tree, nameRow, kTimeoutColumn, FormatSeconds(seconds));
    SetCellText(tree, nameRow, kAddressColumn, uri);
}

void RemoveDeviceRow(HWND tree, const std::string& name, const std::string& model, const std::string& id)
{
    const DeviceRows rows = FindDeviceRows(tree, name, model, id);
    if (!rows.name) return;
    // Deletes the name row, then its id and model parents once they have no rows left, so no empty
    // branch stays.
    DeleteRow(tree, rows.name);
    if (!Child(tree, rows.id)) DeleteRow(tree, rows.id);
    if (!Child(tree, rows.model)) DeleteRow(tree, rows.model);
}

void RefreshTaskRows(HWND tree, DialogServices& services)
{
    TaskRows added, changed, gone;
    services.UpdateTasks(added, changed, gone);
    UpdateTaskRows(tree, added, RowUpdateKind::Added, services);
    UpdateTaskRows(tree, changed, RowUpdateKind::Kept, services);
    UpdateTaskRows(tree, gone, RowUpdateKind::Removed, services);
}

void UpdateTaskRows(HWND tree, const TaskRows& map, RowUpdateKind kind, DialogServices& services)
{
    for (const auto& [key, row] : map) {
        const auto fields = SplitKey(key);
        // Task keys have five fields: the device's four, then the task name.
        if (fields.size() != 5) continue;
        std::string name;
        if (!services.GetDeviceName(fields[0], fields[1], name)) name.clear();
        UpdateTaskRow(tree, name, fields[0], fields[1], fields[2] + ":" + fields[3], fields[4], row.status, row.pid,
                      row.exe, kind);
    }
}

void UpdateTaskRow(HWND tree, const std::string& name, const std::string& model, const std::string& id,
                   const std::string& uri, const std::string& task, const std::string& status, const std::string& pid,
                   const std::string& exe, RowUpdateKind kind)
{
    const DeviceRows rows = FindDeviceRows(tree, name, model, id);
    // A task whose device has no name row is not shown.
    if (!rows.name) return;
    if (kind == RowUpdateKind::Removed) {
        if (HTREEITEM taskRow = FindChildItem(tree, rows.name, task, false)) DeleteRow(tree, taskRow);
        return;
    }
    // Only Added creates a task row; a changed task without a row is ignored.
    HTREEITEM taskRow = FindChildItem(tree, rows.name, task, kind == RowUpdateKind::Added);
    if (!taskRow) return;
    SetCellText(tree, taskRow, kStatusColumn, status);
    SetCellText(tree, taskRow, kPidColumn, pid);
    SetCellText(tree, taskRow, kExeColumn, exe);
    // Running tasks take kRunningColour and any other status takes kStoppedColour, over every cell
    // of the row.
    const win::COLORREF colour = status == qm_protocol::kTaskRunning ? kRunningColour : kStoppedColour;
    // WPARAM carries the row, with the column in bits 24 and up.
    for (int column = 0; column < kColumnCount; ++column)
        SendMessage(tree, TVM_SETCELLTEXTCOLOR, static_cast<WPARAM>(taskRow) | static_cast<WPARAM>(column) << 24,
                    colour);
}

}  // namespace daemon_ui

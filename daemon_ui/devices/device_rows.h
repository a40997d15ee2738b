#pragma once
// The rows of the device tree: model / machine id / device name / task, found
// by the exact text of column 0 among the children of their parent. The
// routines run on the window thread and reach the tree list only through its
// messages. Texts are UTF-8 throughout (nothing is cut).
#include <cstdint>
#include <set>
#include <string>

#include "daemon_ui/devices/device_changes.h"
#include "daemon_ui/devices/dialog_services.h"
#include "daemon_ui/treelist/tree_list.h"

namespace daemon_ui {

using treelist::HTREEITEM;
using win::HWND;

enum class RowUpdateKind { Added = 0, Kept = 1, Removed = 2 };

// Columns of the tree, in order.
inline constexpr const char* kColumnHeaders[] = {"Device", "Address", "Status", "Timeout", "PID", "EXE"};
constexpr int kColumnCount = 6;
constexpr int kAddressColumn = 1, kStatusColumn = 2, kTimeoutColumn = 3, kPidColumn = 4, kExeColumn = 5;
// Shares of the width: names and addresses wide, numbers narrow.
inline constexpr int kColumnWeights[] = {8, 5, 3, 2, 2, 4};
// What FitDeviceColumn leaves each other column at least.
constexpr int kNarrowestColumn = 24;
constexpr win::DWORD kTreeExStyle = 0x400F0400;
// A green that reads as "running" and a grey that reads as "not running",
// each with a contrast of 4.5:1 or more on every row background, the
// selected rows' included.
constexpr win::COLORREF kRunningColour = 0x006E00;
constexpr win::COLORREF kStoppedColour = 0x5E5E5E;

// The width a column's header shows its text whole in (the header's insets
// and a little slack): the columns' minimum.
int HeaderTextWidth(HWND tree, const char* text);
// The six columns (weighted by kColumnWeights, left aligned) and the extended
// style, on a tree list made by CTreeListCtrl::Create; userPointer goes in
// option 9.
void SetUpDeviceTree(HWND tree, void* userPointer);
// The Device column's width that shows every model, machine id, device name
// and task name whole at its indent, folded rows included.
int DeviceColumnWidthNeeded(HWND tree);
// The widest the Device column may be fitted to: the client less what the
// other columns keep (their headers whole, the Address column its addresses).
int DeviceColumnRoom(HWND tree);
// Widens the Device column to that (never narrows it), taking the width from
// the other columns, which keep kNarrowestColumn each and their headers whole.
void FitDeviceColumn(HWND tree);

// The unfolded branches by their path (model; model and id; model, id and
// name). Rows that go and come back (after Refresh, after a rename) unfold
// again as they were.
using UnfoldedBranches = std::set<std::string>;
// Before a tick's rows change: notes which branches with children are
// unfolded and which folded; the paths of rows that are gone stay noted.
void RememberUnfolded(HWND tree, UnfoldedBranches& unfolded);
// After: unfolds the noted branches that are back and have children.
void RestoreUnfolded(HWND tree, const UnfoldedBranches& unfolded);

HTREEITEM InsertTreeItem(HWND tree, const std::string& text, HTREEITEM parent);
// The row under parent (TVI_ROOT for the roots) whose column-0 text is text;
// a new last row when there is none and insert is set, else 0. A row whose
// text cannot be read never matches.
HTREEITEM FindChildItem(HWND tree, HTREEITEM parent, const std::string& text, bool insert);
HTREEITEM FindRootItem(HWND tree, const std::string& text, bool insert);
// The text of a cell, "" when it has none or cannot be read.
std::string CellText(HWND tree, HTREEITEM item, int column);

// The text of the Timeout column: the seconds to a tenth, without a
// trailing ".0" ("2", "2.5"); never negative.
std::string FormatSeconds(double seconds);

// Added and removed devices are notified through services, or, with notes,
// recorded there to be told once the tick is over.
void UpdateDeviceRows(HWND tree, const SeenMap& map, int64_t now, RowUpdateKind kind, DialogServices& services,
                      DeviceChangeNotes* notes = nullptr);
void UpdateDeviceRow(HWND tree, const std::string& name, const std::string& model, const std::string& id,
                     const std::string& uri, double seconds, RowUpdateKind kind);
void SetDeviceRowOnline(HWND tree, const std::string& name, const std::string& model, const std::string& id,
                        const std::string& uri, double seconds);
void RemoveDeviceRow(HWND tree, const std::string& name, const std::string& model, const std::string& id);

void RefreshTaskRows(HWND tree, DialogServices& services);
void UpdateTaskRows(HWND tree, const TaskRows& map, RowUpdateKind kind, DialogServices& services);
void UpdateTaskRow(HWND tree, const std::string& name, const std::string& model, const std::string& id,
                   const std::string& uri, const std::string& task, const std::string& status, const std::string& pid,
                   const std::string& exe, RowUpdateKind kind);

}  // namespace daemon_ui

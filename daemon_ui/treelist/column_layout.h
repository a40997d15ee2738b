#pragma once
// Column records and the width rules of the tree list: fixed, weighted,
// locked and minimum widths, sharing the client width, display order and
// column positions. No window: the control forwards the results to its header.
#include <array>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "daemon_ui/treelist/tree_list.h"

namespace treelist {

struct TreeListColumn {
    std::vector<std::string> editList;  // own copy of the editor's choices
    int editParam = -1;
    int16_t nominalWidth = 0;
    int16_t width = 0;
    int16_t minWidth = 16;
    int16_t lockedWidth = 0;
    uint8_t minBinding = 0;
    uint8_t weight = 0;
    uint8_t nextDisplayed = 0;
    uint8_t headerIndex = 0;
    uint8_t align = 0;  // 0 left, 1 centre, 2 right
    uint8_t editMode = 0;
    uint8_t editFlags = 0;
    uint8_t editExtra1 = 0;
    uint8_t editExtra2 = 0;
    uint8_t marked = 0;
    uint8_t ownerDraw = 0;
};

// Widths and minimums from outside are clamped to what a record holds.
int16_t ClampWidth(int64_t w);
int16_t MinimumOf(int v);  // the absolute value, clamped

class ColumnLayout {
public:
    // Inserts a column at `position` (at most the count). Answers its index,
    // or -1 for a 33rd column.
    int Insert(int position, const TreeListColumnInfo& info);
    // Column 0 only when it is the last (or when `force`, to undo an insertion).
    // Answers whether it was deleted.
    bool Delete(uint32_t column, bool force = false);
    // A new client width: the difference is shared by the unlocked variable columns.
    void SetClientWidth(int width);
    int ClientWidth() const { return clientWidth_; }
    // Refits the unlocked variable columns to the whole free width.
    void Refit();
    // Sets a column's width from the header (tracking), with the minimum; the
    // total stays: the change is taken from (or given to) the columns to its
    // right. Answers the columns whose widths changed.
    std::vector<uint32_t> Track(uint32_t column, int width);
    // Locks (width kept; 100 when it is 0) or unlocks a column.
    void Lock(uint32_t column, bool lock);
    // Sets a column's width; with `share` a variable column takes the change
    // from the other unlocked variable columns.
    void SetWidth(uint32_t column, int width, bool share = true);
    // 0: refused (not every column exactly once, not starting with 0, wrong count);
    // 1: done or nothing to do.
    int SetOrder(const uint32_t* order, size_t count);
    bool BeginTrackAllowed(uint32_t column) const;

    uint32_t Count() const { return count_; }
    uint32_t VariableCount() const;
    const TreeListColumn& Column(uint32_t c) const { return cols_[c]; }
    TreeListColumn& Column(uint32_t c) { return cols_[c]; }
    const std::array<int32_t, kMaxColumns + 2>& Left() const { return left_; }
    const std::array<uint8_t, kMaxColumns + 1>& Order() const { return order_; }
    int FixedWidth() const;
    int VariableWidth() const;
    UINT exStyle = 0;

    // Recomputes the positions in display order.
    void Positions();

private:
    void Share(int rotation);
    int FreeWidth() const;
    int Spread(int amount, int rotation, const std::vector<uint32_t>& who, int16_t TreeListColumn::*value,
               const std::function<int(uint32_t)>& floor);
    void Links();
    int UnlockedWeights() const;
    bool Unlocked(const TreeListColumn& c) const { return c.weight && !c.lockedWidth; }

    std::array<TreeListColumn, kMaxColumns> cols_{};
    std::array<int32_t, kMaxColumns + 2> left_{};   // [count] right edge, [count + 1] client width + 1
    std::array<uint8_t, kMaxColumns + 1> order_{};  // display position -> column, then the count
    uint32_t count_ = 0;
    int clientWidth_ = 0;
};

}  // namespace treelist

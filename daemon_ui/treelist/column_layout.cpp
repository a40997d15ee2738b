// Column widths, sharing, order and positions.
#include "daemon_ui/treelist/column_layout.h"

#include <algorithm>
#include <climits>
#include <numeric>

namespace treelist {

int16_t ClampWidth(int64_t w)
{
    return static_cast<int16_t>(std::clamp<int64_t>(w, 0, 32767));
}

int16_t MinimumOf(int v)
{
    int64_t a = v < 0 ? -static_cast<int64_t>(v) : v;
    return ClampWidth(a);
}

uint32_t ColumnLayout::VariableCount() const
{
    uint32_t n = 0;
    for (uint32_t c = 0; c < count_; ++c)
        n += cols_[c].weight ? 1 : 0;
    return n;
}

int ColumnLayout::FixedWidth() const
{
    int w = 0;
    for (uint32_t c = 0; c < count_; ++c)
        if (!cols_[c].weight) w += cols_[c].width;
    return w;
}

int ColumnLayout::VariableWidth() const
{
    int w = 0;
    for (uint32_t c = 0; c < count_; ++c)
        if (cols_[c].weight) w += cols_[c].width;
    return w;
}

int ColumnLayout::UnlockedWeights() const
{
    int s = 0;
    for (uint32_t c = 0; c < count_; ++c)
        if (Unlocked(cols_[c])) s += cols_[c].weight;
    return s;
}

// The width the unlocked variable columns fill: the client width less the
// fixed and locked columns.
int ColumnLayout::FreeWidth() const
{
    int others = 0;
    for (uint32_t c = 0; c < count_; ++c)
        if (!Unlocked(cols_[c])) others += cols_[c].width;
    return clientWidth_ - others;
}

// Hands `amount` pixels (taken when negative) to the columns `who` in
// proportion to their weights; the remainder goes one pixel at a time to the
// columns that have the least (or, when taking, the most) width per weight,
// ties taken in turn from the column picked by `rotation`, so equal columns
// stay within a pixel. `value` is the width worked on (nominal or shown) and
// `floor` what a column keeps at least. Answers the pixels that could not be
// placed (every column at its floor).
int ColumnLayout::Spread(int amount, int rotation, const std::vector<uint32_t>& who, int16_t TreeListColumn::*value,
                         const std::function<int(uint32_t)>& floor)
{
    const auto canStep = [&](uint32_t c, int step) {
        const int v = cols_[c].*value;
        return step > 0 ? v < 32767 : v > floor(c);
    };
    while (amount != 0) {
        const int step = amount > 0 ? 1 : -1;
        std::vector<uint32_t> room;
        int sum = 0;
        for (uint32_t c : who)
            if (canStep(c, step)) {
                room.push_back(c);
                sum += cols_[c].weight;
            }
        if (room.empty() || sum == 0) return amount;
        int placed = 0;
        for (uint32_t c : room) {
            auto& col = cols_[c];
            int part = static_cast<int>(static_cast<int64_t>(amount) * col.weight / sum);
            part = step > 0 ? std::min(part, 32767 - col.*value) : std::max(part, floor(c) - col.*value);
            col.*value = static_cast<int16_t>(col.*value + part);
            placed += part;
        }
        amount -= placed;
        // The remainder: one pixel at a time, in turn.
        const size_t n = room.size();
        const size_t start = static_cast<size_t>(((rotation % sum) + sum) % sum) % n;
        std::vector<uint32_t> turn;
        for (size_t i = 0; i < n; ++i)
            turn.push_back(room[(start + i) % n]);
        std::stable_sort(turn.begin(), turn.end(), [&](uint32_t a, uint32_t b) {
            const int64_t wa = int64_t{cols_[a].*value} * cols_[b].weight;
            const int64_t wb = int64_t{cols_[b].*value} * cols_[a].weight;
            return step > 0 ? wa < wb : wa > wb;
        });
        for (size_t i = 0; i < n && amount != 0; ++i)
            if (canStep(turn[i], step)) {
                cols_[turn[i]].*value = static_cast<int16_t>(cols_[turn[i]].*value + step);
                amount -= step;
            }
    }
    return 0;
}

// Shares a width change over the unlocked variable columns by weight. The
// nominal widths take the change; the shown widths then fill the free width
// exactly: a column held at its minimum takes its pixels from the others, and
// only when every column is at its minimum do they overflow the client.
void ColumnLayout::Share(int rotation)
{
    if (UnlockedWeights() == 0) return;  // every variable column locked: nothing to share
    std::vector<uint32_t> who;
    int nominal = 0;
    for (uint32_t c = 0; c < count_; ++c)
        if (Unlocked(cols_[c])) {
            who.push_back(c);
            nominal += cols_[c].nominalWidth;
        }
    const int target = FreeWidth();
    // The nominal widths follow the free width, which also mends a drift
    // left by widths set from outside.
    Spread(target - nominal, rotation, who, &TreeListColumn::nominalWidth, [](uint32_t) { return 0; });
    int shown = 0;
    for (uint32_t c : who) {
        auto& col = cols_[c];
        col.width = std::max(col.nominalWidth, col.minWidth);
        shown += col.width;
    }
    if (shown != target)
        Spread(target - shown, rotation, who, &TreeListColumn::width,
               [this](uint32_t c) { return static_cast<int>(cols_[c].minWidth); });
}

int ColumnLayout::Insert(int position, const TreeListColumnInfo& info)
{
    if (count_ >= kMaxColumns) return -1;
    const uint32_t pos = static_cast<uint32_t>(std::clamp<int>(position, 0, static_cast<int>(count_)));
    TreeListColumn col;
    if (info.mask & TVCF_MINWIDTH) {
        col.minWidth = MinimumOf(info.minWidth);
        col.minBinding = info.minWidth >= 0 ? 1 : 0;
    }
    int align = info.fmt & 3;
    col.align = align == TVCFMT_RIGHT ? 2 : align == TVCFMT_CENTER ? 1 : 0;
    if (info.mask & TVCF_MARK) col.marked = (info.fmt & TVCFMT_MARK) ? 1 : 0;
    if (info.mask & TVCF_OWNERDRAW) col.ownerDraw = (static_cast<uint32_t>(info.fmt) & TVCFMT_OWNERDRAW) ? 1 : 0;

    const int freeWidth = clientWidth_ - FixedWidth() - VariableWidth();
    const int varSum = VariableWidth();
    const int others = UnlockedWeights();
    if (info.mask & TVCF_WIDTH) {
        col.weight = 0;
        col.nominalWidth = col.width = ClampWidth(info.width);
    } else {
        col.weight = static_cast<uint8_t>((info.mask & TVCF_WEIGHT) ? std::clamp(info.width, 1, 255) : 1);
        int w;
        if (VariableCount() == 0)
            w = freeWidth;
        else
            w = static_cast<int>(static_cast<int64_t>(varSum) * col.weight / (col.weight + others));
        col.nominalWidth = ClampWidth(w);
    }
    // Shift the records after the position.
    for (uint32_t c = count_; c > pos; --c)
        cols_[c] = cols_[c - 1];
    for (uint32_t i = 0; i < count_; ++i)
        if (order_[i] >= pos) ++order_[i];
    cols_[pos] = col;
    ++count_;
    // The new column shows at its header position.
    uint32_t dpos = std::min(pos, count_ - 1);
    for (uint32_t i = count_ - 1; i > dpos; --i)
        order_[i] = order_[i - 1];
    order_[dpos] = static_cast<uint8_t>(pos);
    order_[count_] = static_cast<uint8_t>(count_);
    if (col.weight && VariableCount() > 1 && others > 0) {
        // Taken from the other unlocked variable columns.
        auto& nc = cols_[pos];
        uint8_t weight = nc.weight;
        nc.weight = 0;
        nc.width = std::max(nc.nominalWidth, nc.minWidth);
        Share(clientWidth_);
        nc.weight = weight;
    }
    auto& nc = cols_[pos];
    nc.width = nc.weight ? std::max(nc.nominalWidth, nc.minWidth) : nc.nominalWidth;
    // A fixed column takes its width from the columns that fill the rest.
    if (!col.weight && others > 0) Share(clientWidth_);
    Links();
    Positions();
    return static_cast<int>(pos);
}

bool ColumnLayout::Delete(uint32_t column, bool force)
{
    if (column >= count_ || (column == 0 && count_ > 1 && !force)) return false;
    for (uint32_t c = column; c + 1 < count_; ++c)
        cols_[c] = cols_[c + 1];
    cols_[count_ - 1] = TreeListColumn{};
    uint32_t j = 0;
    for (uint32_t i = 0; i < count_; ++i) {
        if (order_[i] == column) continue;
        order_[j++] = static_cast<uint8_t>(order_[i] > column ? order_[i] - 1 : order_[i]);
    }
    --count_;
    order_[count_] = static_cast<uint8_t>(count_);
    if (VariableCount() > 0) Share(clientWidth_);
    Links();
    Positions();
    return true;
}

void ColumnLayout::SetClientWidth(int width)
{
    int diff = width - clientWidth_;
    clientWidth_ = width;
    if (diff != 0) Share(width + (diff < 0 ? -diff : 0));
    Positions();
}

void ColumnLayout::Refit()
{
    for (uint32_t c = 0; c < count_; ++c)
        if (Unlocked(cols_[c])) cols_[c].nominalWidth = 0;
    Share(clientWidth_);
    Positions();
}

void ColumnLayout::Lock(uint32_t column, bool lock)
{
    if (column >= count_) return;
    auto& c = cols_[column];
    if (lock) {
        c.lockedWidth = c.width ? c.width : 100;
        c.width = c.nominalWidth = c.lockedWidth;
    } else {
        c.lockedWidth = 0;
    }
    Positions();
}

void ColumnLayout::SetWidth(uint32_t column, int width, bool share)
{
    if (column >= count_) return;
    auto& c = cols_[column];
    int16_t w = ClampWidth(width);
    int diff = w - c.width;
    c.nominalWidth = c.width = w;
    if (c.lockedWidth) c.lockedWidth = w ? w : c.lockedWidth;
    if (share && c.weight && diff) {
        uint8_t weight = c.weight;
        c.weight = 0;
        Share(clientWidth_);
        c.weight = weight;
    }
    Positions();
}

bool ColumnLayout::BeginTrackAllowed(uint32_t column) const
{
    if (column >= count_) return false;
    if (exStyle & TVS_EX_NOCOLUMNRESIZE) return false;
    const auto& c = cols_[column];
    if (c.lockedWidth && c.width != 0) return false;
    if (exStyle & TVS_EX_CONSTANTWIDTH) {
        bool allLocked = true;
        for (uint32_t n = c.nextDisplayed; n < count_; n = cols_[n].nextDisplayed)
            if (!cols_[n].lockedWidth) allLocked = false;
        if (allLocked) return false;
    }
    return true;
}

std::vector<uint32_t> ColumnLayout::Track(uint32_t column, int width)
{
    std::vector<uint32_t> changed;
    if (column >= count_) return changed;
    auto& c = cols_[column];
    int w = ClampWidth(width);
    if (c.minBinding) w = std::max<int>(w, c.minWidth);
    if (column == 0 && (exStyle & TVS_EX_CONSTANTWIDTH)) w = std::max(w, 1);
    int diff = w - c.width;
    if (diff == 0) return changed;
    if (exStyle & TVS_EX_CONSTANTWIDTH) {
        uint32_t n = c.nextDisplayed;
        while (n < count_ && cols_[n].lockedWidth)
            n = cols_[n].nextDisplayed;
        if (n >= count_) return changed;
        auto& o = cols_[n];
        int floor = o.minBinding ? o.minWidth : 0;
        int ow = std::max(floor, o.width - diff);
        diff = o.width - ow;
        w = c.width + diff;
        if (diff == 0) return changed;
        o.width = o.nominalWidth = static_cast<int16_t>(ow);
        changed.push_back(n);
    } else if (UnlockedWeights() > 0) {
        // Columns that fill the width keep filling it: the divider takes its
        // pixels from the unlocked variable columns to its right, nearest
        // first, none below its minimum, and gives them to the nearest one;
        // with none to its right it stays where it is.
        std::vector<uint32_t> right;
        for (uint32_t n = c.nextDisplayed; n < count_; n = cols_[n].nextDisplayed)
            if (Unlocked(cols_[n])) right.push_back(n);
        if (right.empty()) return changed;
        if (diff < 0) right.resize(1);
        int rest = diff;
        for (uint32_t n : right) {
            auto& o = cols_[n];
            const int ow = diff > 0 ? std::max<int>(std::min(o.width, o.minWidth), o.width - rest)
                                    : std::min(32767, o.width - rest);
            if (ow == o.width) continue;
            rest -= o.width - ow;
            o.width = o.nominalWidth = static_cast<int16_t>(ow);
            changed.push_back(n);
            if (rest == 0) break;
        }
        w -= rest;
        if (w == c.width) return changed;
    }
    c.width = c.nominalWidth = static_cast<int16_t>(w);
    changed.insert(changed.begin(), column);
    Positions();
    return changed;
}

int ColumnLayout::SetOrder(const uint32_t* order, size_t count)
{
    if (!order || count != count_ || count == 0 || order[0] != 0) return 0;
    std::array<bool, kMaxColumns> seen{};
    for (size_t i = 0; i < count; ++i) {
        if (order[i] >= count_ || seen[order[i]]) return 0;
        seen[order[i]] = true;
    }
    bool same = true;
    for (size_t i = 0; i < count; ++i)
        same = same && order_[i] == order[i];
    if (same) return 1;
    for (size_t i = 0; i < count; ++i)
        order_[i] = static_cast<uint8_t>(order[i]);
    Links();
    Positions();
    return 1;
}

void ColumnLayout::Links()
{
    for (uint32_t i = 0; i < count_; ++i)
        cols_[order_[i]].nextDisplayed = static_cast<uint8_t>(i + 1 < count_ ? order_[i + 1] : count_);
    for (uint32_t c = 0; c < count_; ++c)
        cols_[c].headerIndex = static_cast<uint8_t>(c);
}

void ColumnLayout::Positions()
{
    left_.fill(0);
    int x = 0;
    for (uint32_t i = 0; i < count_; ++i) {
        uint32_t c = order_[i];
        left_[c] = x;
        x += cols_[c].width - (i == 0 ? 1 : 0);
    }
    if (count_ && x == clientWidth_ - 1) ++x;  // the last column reaches the right edge
    left_[count_] = std::max(x, 0);
    left_[count_ + 1] = clientWidth_ + 1;
}

}  // namespace treelist

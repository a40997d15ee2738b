// The item model of the tree list.
#include "daemon_ui/treelist/tree_model.h"

#include "daemon_ui/treelist/text_fold.h"

#include <algorithm>
#include <climits>
#include <cstring>
#include <new>

namespace treelist {

namespace {

// The selection, expansion and partial-expansion bits. A deferred insert or set removes them from
// the immediate state and queues them as a SetState op, so they are applied later through
// ApplyState with its usual notifications.
constexpr UINT kHeldStateBits = TVIS_SELECTED | TVIS_EXPANDED | TVIS_EXPANDPARTIAL;
// Size of the stack buffer offered to a TVN_GETDISPINFOW handler. The handler is told one byte
// less, so the last byte can always be forced to a terminator.
constexpr size_t kDispTextMax = 260;
// Bound on strnlen when a display-info handler points pszText at its own storage instead of the
// offered buffer, so an unterminated string is read for at most this many bytes.
constexpr size_t kForeignTextMax = 65535;

// Case-insensitive comparison of UTF-8 texts with the search fold.
int CompareNoCase(std::string_view a, std::string_view b)
{
    // Insert's TVI_SORT search, SortOne's text sort and Find's TVFI_NOCASE matching all go through
    // this, so they order and match texts alike. Only the sign of the result is used.
    return CompareFolded(a, b);
}

// Copies `text` into a caller's buffer of `cap` bytes, cut at a character
// boundary and terminated. Nothing is written without room for a terminator.
void CopyOut(std::string_view text, char* dst, int cap)
{
    // A null buffer or a capacity of zero or less leaves the buffer untouched. A capacity of 1
    // writes only the terminator.
    if (!dst || cap <= 0) return;
    // At most cap-1 bytes are copied, leaving room for the terminator. For example, cap 4 and text
    // "hello" give n = 3.
    size_t n = std::min(text.size(), static_cast<size_t>(cap) - 1);
    // Only when the text is cut does this back off over UTF-8 continuation bytes (10xxxxxx), so a
    // multi-byte character is never split. Example: "aé" is bytes 61 C3 A9 and cap 3 gives n = 2.
    // text[2] = A9 is a continuation byte, so n becomes 1 and the result is "a".
    while (n > 0 && n < text.size() && (static_cast<unsigned char>(text[n]) & 0xC0) == 0x80)
        --n;
    std::memcpy(dst, text.data(), n);
    dst[n] = '\0';
}

// A stable bottom-up merge sort: every index stays inside the array whatever
// the comparison answers.
void MergeSort(std::vector<size_t>& v, const std::function<int(size_t, size_t)>& cmp)
{
    const size_t n = v.size();
    // Scratch array of the same size. Each pass writes every index from 0 to n-1 of it, so
    // swapping it with v afterwards loses nothing.
    std::vector<size_t> tmp(n);
    // Run widths double on each pass, 1, 2, 4 and so on. For n = 5 there are passes at widths 1, 2
    // and 4. With n of 0 or 1 the loop never runs and v is unchanged.
    for (size_t width = 1; width < n; width *= 2) {
        for (size_t lo = 0; lo < n; lo += 2 * width) {
            // mid and hi are clamped to n, so the last run may be short or empty. Example: n = 5,
            // width 2, lo = 4 gives mid = hi = 5, and the element is copied through.
            size_t mid = std::min(lo + width, n), hi = std::min(lo + 2 * width, n);
            size_t i = lo, j = mid, k = lo;
            while (i < mid && j < hi)
                tmp[k++] = cmp(v[j], v[i]) < 0 ? v[j++] : v[i++];
            while (i < mid)
                tmp[k++] = v[i++];
            while (j < hi)
                tmp[k++] = v[j++];
        }
        // After the swap, v holds this pass's merged runs. tmp holds stale data that the next pass
        // overwrites in full.
        v.swap(tmp);
    }
}

}  // namespace

// Slot 0 of the item table and of every cell column is created and never filled. Item number 0
// therefore serves as "no item" in links, rows and references, and real numbers start at 1.
TreeModel::TreeModel(Host& host) : host_(host)
{
    items_.resize(1);
    for (auto& c : cells_)
        c.resize(1);
}

TreeModel::~TreeModel() = default;

// Turns a handle into an item number. It returns 0 for values outside 1..capacity_ and for free
// slots, so every public entry point can reject stale or foreign handles with one test.
uint32_t TreeModel::Valid(HTREEITEM h) const
{
    if (h <= 0 || h > static_cast<HTREEITEM>(capacity_)) return 0;
    return items_[static_cast<size_t>(h)] ? static_cast<uint32_t>(h) : 0;
}

const TreeListItem* TreeModel::ItemAt(uint32_t n) const
{
    // Same lookup as It, which the methods here treat as returning null for number 0 or a freed
    // number.
    return It(n);
}
TreeListItem* TreeModel::ItemAt(uint32_t n)
{
    return It(n);
}

const TreeListCell* TreeModel::CellAt(uint32_t n, uint32_t column) const
{
    // Column 0 has no cell: its text, image and colours live in the item itself. A missing item or
    // a column out of range yields null.
    if (column == 0 || column >= kMaxColumns || !It(n)) return nullptr;
    return cells_[column][n].get();
}

// Creates the cell on first use. The caller must pass a live item and a column in
// 1..kMaxColumns-1, since neither is checked here. Allocation can throw bad_alloc, which every
// caller catches.
TreeListCell* TreeModel::MakeCell(uint32_t n, uint32_t column)
{
    auto& slot = cells_[column][n];
    if (!slot) {
        slot = std::make_unique<TreeListCell>();
        // A new cell takes on the item's focused and bold bits, so it starts out looking like its
        // row.
        slot->state = It(n)->state & (TVIS_FOCUSED | TVIS_BOLD);
    }
    return slot.get();
}

void TreeModel::Grow()
{
    // Capacity grows by half plus 64, for example 0 to 64, 64 to 160, 160 to 304. This keeps
    // growth geometric while still giving a useful first step.
    uint32_t cap = capacity_ + capacity_ / 2 + 64;
    // One slot more than the capacity, because number 0 is never used and numbers run from 1 to
    // capacity_.
    items_.resize(size_t{cap} + 1);
    rows_.reserve(cap);
    for (size_t c = 1; c < kMaxColumns; ++c)
        cells_[c].resize(size_t{cap} + 1);
    // capacity_ is raised only after every resize has succeeded. A bad_alloc part way through
    // leaves numbering within the old bound, and the extra slots are harmless.
    capacity_ = cap;
}

uint32_t TreeModel::NewNumber()
{
    // Growing when the table is full guarantees at least one free slot, so the search below always
    // ends.
    if (itemCount_ >= capacity_) Grow();
    // The search starts just after the last number handed out and wraps from capacity_ to 1. A
    // freed number is therefore reused only after the search has gone round. Example: capacity 64,
    // last 64, slot 1 free gives 1.
    uint32_t n = lastNumber_;
    for (;;) {
        ++n;
        if (n > capacity_) n = 1;
        if (!items_[n]) break;
    }
    return n;
}

bool TreeModel::IsHidden(const TreeListItem& it) const
{
    // The hidden bit counts only while TVS_EX_HOTTRACK is set in exStyle. Without that style every
    // item is treated as visible in the row list.
    return (exStyle & TVS_EX_HOTTRACK) && (it.state & TVIS_HIDDEN);
}

bool TreeModel::IsChecked(const TreeListItem& it) const
{
    // Under TVS_EX_CHECKBIT a single state bit holds the check. Otherwise an item is checked when
    // its state image index is 2.
    if (exStyle & TVS_EX_CHECKBIT) return (it.state & 0x1000) != 0;
    return (it.state & TVIS_STATEIMAGEMASK) == INDEXTOSTATEIMAGEMASK(2);
}

uint32_t TreeModel::FirstShownChild(uint32_t n) const
{
    uint32_t c;
    // Number 0 stands for the invisible root. The root counts as always expanded, so its first
    // shown child is the first non-hidden top-level item.
    if (n == 0) {
        c = firstTop_;
    } else {
        const auto* it = It(n);
        // A collapsed item shows no children, even if it has some.
        if (!(it->state & TVIS_EXPANDED)) return 0;
        c = it->firstChild;
    }
    // Hidden siblings are skipped together with their whole subtrees.
    while (c && IsHidden(*It(c)))
        c = It(c)->next;
    return c;
}

uint32_t TreeModel::NextShown(uint32_t n) const
{
    // Pre-order successor among shown items. It takes the first shown child if n is expanded, else
    // the next non-hidden sibling of n, else that of the nearest ancestor. It returns 0 after the
    // last shown item. It assumes n itself is shown.
    if (uint32_t c = FirstShownChild(n)) return c;
    while (n) {
        const auto* it = It(n);
        for (uint32_t s = it->next; s; s = It(s)->next)
            if (!IsHidden(*It(s))) return s;
        n = it->parent;
    }
    return 0;
}

// Pre-order successor over all items, ignoring expansion and the hidden bit. Given stop, the walk
// returns 0 instead of leaving stop's subtree, so NextInTree(x, root) visits root's descendants
// only. It still descends when n equals stop, which is why callers start with NextInTree(root,
// root).
uint32_t TreeModel::NextInTree(uint32_t n, uint32_t stop) const
{
    const auto* it = It(n);
    if (it->firstChild) return it->firstChild;
    while (n && n != stop) {
        it = It(n);
        if (it->next) return it->next;
        n = it->parent;
        // Climbing back to stop means its last descendant has been passed.
        if (n == stop) return 0;
    }
    return 0;
}

// Finds the shown item just before n in row order, by the same rules that NextShown follows
// forwards. RebuildRows is started from it so that the rows above it are kept.
uint32_t TreeModel::ShownBefore(uint32_t n) const
{
    const auto* it = It(n);
    uint32_t p = it->previous;
    while (p && IsHidden(*It(p)))
        p = It(p)->previous;
    // With no shown earlier sibling, the predecessor is the parent, provided the parent has a row.
    // A top-level first item gets 0, which means rebuilding from the top.
    if (!p) return it->parent && It(it->parent)->row ? it->parent : 0;
    for (;;) {
        const auto* pi = It(p);
        // The predecessor is the deepest last shown descendant of the previous sibling, followed
        // only through expanded items.
        if (!(pi->state & TVIS_EXPANDED)) break;
        uint32_t c = pi->lastChild;
        while (c && IsHidden(*It(c)))
            c = It(c)->previous;
        if (!c) break;
        p = c;
    }
    // A result with no row gives 0, so the caller rebuilds every row.
    return It(p)->row ? p : 0;
}

// Puts n into parent's child list just after `after`, with 0 meaning first. n must be unlinked and
// `after` must be a child of parent. The first and last references of the parent, or the top-level
// ends for parent 0, are kept in step. The fourth argument is ignored.
void TreeModel::Link(uint32_t n, uint32_t parent, uint32_t after, bool /*first*/)
{
    auto* it = It(n);
    uint32_t& first = parent ? It(parent)->firstChild : firstTop_;
    uint32_t& last = parent ? It(parent)->lastChild : lastTop_;
    it->parent = parent;
    it->previous = after;
    it->next = after ? It(after)->next : first;
    if (after)
        It(after)->next = n;
    else
        first = n;
    if (it->next)
        It(it->next)->previous = n;
    else
        last = n;
}

// Takes n out of its sibling list and repairs the first and last ends. The parent field and level
// are left alone, so the caller relinks with Link or frees the item.
void TreeModel::Unlink(uint32_t n)
{
    auto* it = It(n);
    uint32_t& first = it->parent ? It(it->parent)->firstChild : firstTop_;
    uint32_t& last = it->parent ? It(it->parent)->lastChild : lastTop_;
    if (it->previous)
        It(it->previous)->next = it->next;
    else
        first = it->next;
    if (it->next)
        It(it->next)->previous = it->previous;
    else
        last = it->previous;
    // Cleared so that a later Link starts from a clean item.
    it->previous = it->next = 0;
}

// Keeps the button in line with real children for items whose IF_TREECHILDREN flag says the button
// follows them. Items given an explicit child count keep their IF_BUTTON. A parent of 0 (the root)
// is ignored.
void TreeModel::UpdateButtonFlag(uint32_t parent)
{
    auto* p = It(parent);
    if (!p) return;
    if (p->firstChild) {
        if (p->flags & IF_TREECHILDREN) p->flags |= IF_BUTTON;
    } else if (!(p->callbacks & CB_CHILDREN) && (p->flags & IF_TREECHILDREN)) {
        // Losing the last child removes the button, unless the host supplies the child count
        // through a callback.
        p->flags &= static_cast<uint8_t>(~IF_BUTTON);
    }
}

void TreeModel::SetLevels(uint32_t root, uint32_t level)
{
    It(root)->level = level;
    // The pre-order walk reaches each parent before its children, so every item's level is
    // computed from a parent level already updated in this pass.
    for (uint32_t n = It(root)->firstChild ? NextInTree(root, root) : 0; n; n = NextInTree(n, root))
        It(n)->level = It(It(n)->parent)->level + 1;
}

uint32_t TreeModel::SubtreeDepth(uint32_t root) const
{
    // Levels below root are measured relative to root, so a leaf gives 0 and a root with only
    // grandchildren as its deepest items gives 2. Move adds this to the new level and checks the
    // sum against kMaxLevel.
    uint32_t base = It(root)->level, depth = 0;
    for (uint32_t n = It(root)->firstChild ? NextInTree(root, root) : 0; n; n = NextInTree(n, root))
        depth = std::max(depth, It(n)->level - base);
    return depth;
}

bool TreeModel::InSubtree(uint32_t n, uint32_t root) const
{
    // Walks up from n, and n itself counts, so InSubtree(x, x) is true.
    for (; n; n = It(n)->parent)
        if (n == root) return true;
    return false;
}

// Rebuilds the row list from `from` to the end. Rows before from's row cannot change when the
// change lies at or after from, so they are kept. Every item not in rows_ has row 0, and each item
// in rows_ stores its 1-based index.
void TreeModel::RebuildRows(uint32_t from)
{
    const size_t oldCount = rows_.size();
    size_t start = 0;
    uint32_t cur;
    // The shortcut applies only when from's stored row still points back at from. Example: from at
    // row 5 with rows_[4] == from gives start 4, and rows_[0..3] are kept. Anything inconsistent
    // falls back to a full rebuild from the first shown item.
    if (from && It(from) && It(from)->row && It(from)->row <= rows_.size() && rows_[It(from)->row - 1] == from) {
        start = It(from)->row - 1;
        cur = from;
    } else {
        cur = FirstShownChild(0);
    }
    // Row numbers in the dropped tail are cleared first, so an item no longer shown cannot keep a
    // stale row. Entries set to 0 by DeleteLeaf yield null here and are skipped.
    for (size_t i = start; i < rows_.size(); ++i)
        if (auto* p = It(rows_[i])) p->row = 0;
    rows_.resize(start);
    for (; cur; cur = NextShown(cur)) {
        auto* it = It(cur);
        rows_.push_back(cur);
        // Stored 1-based, so 0 can mean "not shown". GetNextItem and RowOfItem subtract 1.
        it->row = static_cast<uint32_t>(rows_.size());
        // IF_SIBLINGFOLLOWS is set when a later sibling is not hidden. It is recomputed for every
        // rebuilt row, because hiding, deleting or moving a sibling changes it.
        bool follows = false;
        for (uint32_t s = it->next; s && !follows; s = It(s)->next)
            follows = !IsHidden(*It(s));
        it->flags = static_cast<uint8_t>(follows ? it->flags | IF_SIBLINGFOLLOWS : it->flags & ~IF_SIBLINGFOLLOWS);
    }
    // Everything from the first rebuilt row to the end is repainted. The vertical scroll range is
    // refreshed only when the row count changed.
    host_.InvalidateRows(static_cast<uint32_t>(start), UINT32_MAX);
    if (rows_.size() != oldCount) host_.UpdateVScroll();
    host_.RowsRebuilt();
}

void TreeModel::RebuildRowsAfterChange(uint32_t n, bool deferred)
{
    if (deferred) {
        // The op keeps n. RunDeferred rebuilds from it if it still exists, and from the top
        // otherwise.
        Queue({DeferredOp::RebuildRows, n});
        return;
    }
    RebuildRows(n);
}

// Returns the stored text, or asks the host through TVN_GETDISPINFOW when the item or cell uses a
// text callback. A missing item or cell gives an empty string.
std::string TreeModel::DisplayText(uint32_t n, uint32_t column)
{
    const auto* it = It(n);
    if (!it) return {};
    bool callback;
    if (column == 0) {
        callback = it->callbacks & CB_TEXT;
        if (!callback) return it->text;
    } else {
        const auto* c = cells_[column][n].get();
        if (!c) return {};
        callback = c->callbacks & CB_TEXT;
        if (!callback) return c->text;
    }
    char buffer[kDispTextMax] = {};
    NMTVDISPINFOW di;
    di.hdr = {hwnd_, id_, TVN_GETDISPINFOW};
    // The item's state and data go with the request. The subitem column travels in cChildren, as
    // in every notification this model sends.
    di.item.mask = TVIF_TEXT | TVIF_STATE | TVIF_HANDLE | TVIF_PARAM | (column ? TVIF_SUBITEM : 0);
    di.item.hItem = n;
    di.item.state = it->state;
    di.item.lParam = static_cast<LPARAM>(it->data);
    di.item.pszText = buffer;
    di.item.cchTextMax = kDispTextMax - 1;
    di.item.cChildren = static_cast<int>(column);
    host_.Notify(di.hdr);
    const char* p = di.item.pszText;
    // A null pointer, or the callback sentinel echoed back, means the handler gave no text.
    if (!p || p == LPSTR_TEXTCALLBACK) return {};
    if (p == buffer) {
        // Forcing the last byte to 0 bounds the read even if the handler wrote the whole buffer
        // without a terminator.
        buffer[kDispTextMax - 1] = '\0';
        return std::string(buffer);
    }
    // The handler pointed at its own storage. Its length is capped by kForeignTextMax.
    return std::string(p, strnlen(p, kForeignTextMax));
}

// Sends an NMTREEVIEWW to the host and returns its result. A nonzero result from a *CHANGING
// notification is treated as a veto by the callers. The columns of the old and new item travel in
// cChildren, and UINT32_MAX stands for the current focus column. itemNew is filled only when
// newItem names a live item.
LRESULT TreeModel::SendItemNotify(UINT code, UINT action, uint32_t oldItem, UINT oldState, uint64_t oldData,
                                  uint32_t newItem, uint32_t oldColumn, uint32_t newColumn)
{
    if (oldColumn == UINT32_MAX) oldColumn = focusColumn_;
    if (newColumn == UINT32_MAX) newColumn = focusColumn_;
    NMTREEVIEWW nm;
    nm.hdr = {hwnd_, id_, code};
    nm.action = action;
    nm.itemOld.mask = TVIF_STATE | TVIF_HANDLE | TVIF_PARAM | TVIF_SUBITEM;
    nm.itemOld.hItem = oldItem;
    nm.itemOld.state = oldState;
    nm.itemOld.lParam = static_cast<LPARAM>(oldData);
    nm.itemOld.cChildren = static_cast<int>(oldColumn);
    if (const auto* it = It(newItem)) {
        nm.itemNew.mask = TVIF_STATE | TVIF_HANDLE | TVIF_PARAM | TVIF_SUBITEM;
        nm.itemNew.hItem = newItem;
        nm.itemNew.state = it->state;
        nm.itemNew.lParam = static_cast<LPARAM>(it->data);
        nm.itemNew.cChildren = static_cast<int>(newColumn);
    }
    return host_.Notify(nm.hdr);
}

void TreeModel::Queue(const DeferredOp& op)
{
    // Ops run in the order they were queued.
    deferred_.push_back(op);
    // Only the first op of a batch posts to the host. RunDeferred clears the flag, so later ops
    // post again.
    if (!deferredPosted_) {
        deferredPosted_ = true;
        host_.PostDeferred();
    }
}

// ---- insertion ---------------------------------------------------------------

HTREEITEM TreeModel::Insert(const TVINSERTSTRUCTW& ins)
{
    // While a sort is running, comparison callbacks run with the host lock released, and the sort
    // holds a snapshot of sibling numbers. An insert at that point is refused with 0.
    if (sorting_) return 0;
    try {
        const TVITEMW& src = ins.item;
        HTREEITEM where = ins.hInsertAfter;
        uint32_t parent;
        // With TVI_AFTER or TVI_BEFORE, hParent names the sibling to place against, and the parent
        // is taken from that sibling.
        if (where == TVI_AFTER || where == TVI_BEFORE) {
            uint32_t sib = Valid(ins.hParent);
            if (!sib) return 0;
            parent = It(sib)->parent;
        } else if (ins.hParent == TVI_ROOT || where == TVI_ROOT) {
            if (ins.hParent != TVI_ROOT && !Valid(ins.hParent)) return 0;
            parent = 0;
        } else {
            parent = Valid(ins.hParent);
            if (!parent) return 0;
        }
        uint32_t level = parent ? It(parent)->level + 1 : 0;
        // Items deeper than kMaxLevel are refused before anything is allocated.
        if (level > kMaxLevel) return 0;

        std::string text;
        bool textCallback = false;
        if (src.mask & TVIF_TEXT) {
            // The text is stored, marked as supplied by callback, or left empty when the pointer
            // is null.
            if (src.pszText == LPSTR_TEXTCALLBACK)
                textCallback = true;
            else if (src.pszText)
                text = src.pszText;
        }
        uint64_t data = 0;
        if (src.mask & TVIF_PARAM) data = static_cast<uint64_t>(src.lParam);
        // When both flags are set, the 64-bit lParamEx wins over lParam.
        if (src.mask & TVIF_PARAMEX) data = ins.lParamEx;

        // The sibling to go after (0: first).
        auto firstOf = [&](uint32_t p) { return p ? It(p)->firstChild : firstTop_; };
        auto lastOf = [&](uint32_t p) { return p ? It(p)->lastChild : lastTop_; };
        uint32_t after = 0;
        if (where == TVI_FIRST) {
            after = 0;
        } else if (where == TVI_LAST || where == TVI_ROOT) {
            after = lastOf(parent);
        } else if (where == TVI_AFTER) {
            after = static_cast<uint32_t>(ins.hParent);
        } else if (where == TVI_BEFORE) {
            // Inserting before a sibling is inserting after that sibling's predecessor, which is 0
            // for the first child.
            after = It(static_cast<uint32_t>(ins.hParent))->previous;
        } else if (where == TVI_SORT || where == TVI_SORTEX) {
            // A binary search for the first sibling that sorts after the new text. Equal texts go
            // after the existing ones, and the siblings are assumed to be in order already.
            // Example: siblings "a", "b", "d" and text "c". mid=1 gives "c"<"b" false, so lo=2.
            // mid=2 gives "c"<"d" true, so hi=2. The result is after "b".
            std::vector<uint32_t> sibs;
            for (uint32_t s = firstOf(parent); s; s = It(s)->next)
                sibs.push_back(s);
            // For TVI_SORTEX the item's hItem field carries the comparison function. For TVI_SORT
            // it is not used.
            auto compareFn = reinterpret_cast<TreeListInsertCompare>(src.hItem);
            if (where == TVI_SORTEX && !compareFn) return 0;
            // Set so that a callback that re-enters the model cannot insert, delete, move or sort
            // under this search.
            sorting_ = true;
            size_t lo = 0, hi = sibs.size();
            while (lo < hi) {
                size_t mid = lo + (hi - lo) / 2;
                bool before;
                // A sibling freed by a callback during the search counts as "not before", which
                // moves the search to the right.
                if (!It(sibs[mid])) {
                    before = false;
                } else if (where == TVI_SORT) {
                    before = CompareNoCase(text, DisplayText(sibs[mid], 0)) < 0;
                } else {
                    std::string st = DisplayText(sibs[mid], 0);
                    const auto* si = It(sibs[mid]);
                    LPARAM sd = si ? static_cast<LPARAM>(si->data) : 0;
                    // The user comparison runs without the host lock and may re-enter. Every item
                    // number is re-checked after it.
                    host_.ReleaseLock();
                    int r = compareFn(hwnd_, sibs[mid], st.c_str(), text.c_str(), sd, static_cast<LPARAM>(data));
                    host_.RetakeLock();
                    before = r < 0;
                }
                if (before)
                    hi = mid;
                else
                    lo = mid + 1;
            }
            sorting_ = false;
            // The parent was deleted during the search.
            if (parent && !It(parent)) return 0;
            after = lo == 0 ? 0 : sibs[lo - 1];
            // If the chosen predecessor was freed or moved elsewhere during the search, the item
            // goes at the end instead.
            if (after && (!It(after) || It(after)->parent != parent)) after = lastOf(parent);
        } else if (uint32_t s = Valid(where)) {
            after = It(s)->parent == parent ? s : lastOf(parent);
        } else if (where > static_cast<HTREEITEM>(capacity_) && where < 0x100000) {
            uint32_t pos = static_cast<uint32_t>(where) & 0xFFFFF;
            after = 0;
            for (uint32_t c = firstOf(parent); c && pos > 0; c = It(c)->next, --pos)
                after = c;
        } else {
            after = lastOf(parent);
        }

        // The number is taken before the record is built. If Grow throws, nothing has been linked
        // yet.
        uint32_t n = NewNumber();
        auto rec = std::make_unique<TreeListItem>();
        // Extra bytes are sized by extraSize_ and start zeroed. SetExtraSize refuses to change
        // that size once items exist, so every item's block has the same size.
        rec->extra.assign(extraSize_, 0);
        auto& it = *rec;
        it.data = data;
        it.text = std::move(text);
        if (textCallback) it.callbacks |= CB_TEXT;
        // Only bits in stateMask are taken. Without a state, a checkbox tree without CHECKBIT
        // gives new items state image 1.
        if (src.mask & TVIF_STATE)
            it.state = src.state & src.stateMask;
        else if ((style & TVS_CHECKBOXES) && !(exStyle & TVS_EX_CHECKBIT))
            it.state = INDEXTOSTATEIMAGEMASK(1);
        UINT held = 0;
        // For a deferred insert, the held bits are left out now and queued below, once the item is
        // linked.
        if ((src.mask & TVIF_DEFERRED) && (src.mask & TVIF_STATE)) {
            held = it.state & kHeldStateBits;
            it.state &= ~held;
        }
        if (src.mask & TVIF_IMAGE) {
            it.image = src.iImage;
            if (src.iImage == I_IMAGECALLBACK) it.callbacks |= CB_IMAGE;
            if (hasImageList && src.iImage != I_IMAGENONE) it.flags |= IF_IMAGE;
        }
        if (src.mask & TVIF_SELECTEDIMAGE) {
            it.selectedImage = src.iSelectedImage;
            if (src.iSelectedImage == I_IMAGECALLBACK) it.callbacks |= CB_SELIMAGE;
        }
        // Without TVIF_CHILDREN the button follows real children through UpdateButtonFlag. A count
        // of 1 forces a button, the callback value makes the host decide, 0 gives none, and other
        // counts also follow real children.
        if (!(src.mask & TVIF_CHILDREN)) {
            it.flags |= IF_TREECHILDREN;
        } else if (src.cChildren == I_CHILDRENCALLBACK) {
            it.callbacks |= CB_CHILDREN;
        } else if (src.cChildren == 1) {
            it.flags |= IF_BUTTON;
        } else if (src.cChildren != 0) {
            it.flags |= IF_TREECHILDREN;
        }
        // A single-expand tree never takes expansion from the inserted state.
        if (style & TVS_SINGLEEXPAND) it.state &= ~TVIS_EXPANDED;
        // The selected bit is removed here and applied by Select after linking. The selection
        // count, the caret and the notifications then go through the usual path.
        UINT selected = it.state & TVIS_SELECTED;
        it.state &= ~TVIS_SELECTED;
        it.level = level;

        items_[n] = std::move(rec);
        lastNumber_ = n;
        ++itemCount_;
        // The new item is linked and counted before any notification can run, so callbacks see a
        // consistent tree.
        Link(n, parent, after, false);
        UpdateButtonFlag(parent);
        // checkedItem_ follows the most recent item found checked on insert or state change.
        if (IsChecked(*It(n))) checkedItem_ = n;

        if (held) Queue({DeferredOp::SetState, n, held, held});
        // Rows are rebuilt only if the new item could be shown: at the top level, or under a
        // parent that has a row and is expanded. Starting from ShownBefore keeps every row above
        // the new one.
        if (!parent || (It(parent)->row && (It(parent)->state & TVIS_EXPANDED))) {
            if (src.mask & TVIF_DEFERRED)
                Queue({DeferredOp::RebuildRows, ShownBefore(n)});
            else
                RebuildRows(ShownBefore(n));
        }
        if (selected) Select(n, true, TVC_UNKNOWN);
        return n;
    } catch (const std::bad_alloc&) {
        sorting_ = false;
        return 0;
    }
}

// ---- set and get -------------------------------------------------------------

void TreeModel::Select(uint32_t n, bool select, UINT action)
{
    auto* it = It(n);
    if (!it) return;
    // In single-select, selecting means moving the caret, and SetCaret deselects the previous
    // item. Deselecting only clears the bit and repaints, with no notification.
    if (!(exStyle & TVS_EX_MULTISELECT)) {
        if (select) {
            SetCaret(n, focusItem_ == n ? focusColumn_ : 0, action);
        } else if (it->state & TVIS_SELECTED) {
            it->state &= ~TVIS_SELECTED;
            --selectedCount_;
            host_.InvalidateRows(it->row ? it->row - 1 : 0, it->row ? it->row - 1 : 0);
        }
        return;
    }
    // In multi-select, a request that matches the current state does nothing, and TVN_SELCHANGINGW
    // can veto. The old-item fields describe the caret item, not n.
    if (((it->state & TVIS_SELECTED) != 0) == select) return;
    if (SendItemNotify(TVN_SELCHANGINGW, action, focusItem_, It(focusItem_) ? It(focusItem_)->state : 0,
                       It(focusItem_) ? It(focusItem_)->data : 0, n))
        return;
    // The handler may have deleted n or changed its state, so both are checked again before
    // toggling.
    it = It(n);
    if (!it || ((it->state & TVIS_SELECTED) != 0) == select) return;
    it->state ^= TVIS_SELECTED;
    select ? ++selectedCount_ : --selectedCount_;
    SendItemNotify(TVN_SELCHANGEDW, action, focusItem_, It(focusItem_) ? It(focusItem_)->state : 0,
                   It(focusItem_) ? It(focusItem_)->data : 0, n);
}

// Moves the caret to n and column, selecting n when single-select or when select is asked. n of 0
// clears the caret. It returns false when the change is vetoed or n disappears during the
// notification.
bool TreeModel::SetCaret(uint32_t n, uint32_t column, UINT action, bool select)
{
    const uint32_t old = focusItem_, oldColumn = focusColumn_;
    const auto* ni = It(n);
    if (n && !ni) return false;
    // Without cell selection, or when clearing the caret, the column is always 0.
    if (!(exStyle & TVS_EX_CELLSELECT) || !n) column = 0;
    const bool multi = exStyle & TVS_EX_MULTISELECT;
    // In single-select the caret item is always selected. In multi-select only an explicit select
    // adds the bit.
    const bool wantSelected = n && (select || !multi);
    // Nothing is sent when the caret stays put and n's selection already matches. In multi-select,
    // a call that does not ask for selection also counts as unchanged.
    if (old == n && oldColumn == column &&
        (!ni || ((ni->state & TVIS_SELECTED) != 0) == wantSelected || (multi && !wantSelected)))
        return true;
    const auto* oi = It(old);
    if (SendItemNotify(TVN_SELCHANGINGW, action, old, oi ? oi->state : 0, oi ? oi->data : 0, n, oldColumn, column))
        return false;
    if (n && !It(n)) return false;
    // Read again after the veto check, since the handler may have moved the caret itself.
    const uint32_t before = focusItem_;
    if (auto* o = It(before)) {
        // Only in single-select does the previous caret item lose its selection.
        if (!multi && before != n && (o->state & TVIS_SELECTED)) {
            o->state &= ~TVIS_SELECTED;
            --selectedCount_;
        }
        if (o->row) host_.InvalidateRows(o->row - 1, o->row - 1);
    }
    focusItem_ = n;
    focusColumn_ = column;
    // The anchor always follows the caret here.
    anchorItem_ = n;
    if (auto* x = It(n)) {
        if (wantSelected && !(x->state & TVIS_SELECTED)) {
            x->state |= TVIS_SELECTED;
            ++selectedCount_;
        }
        if (x->row) host_.InvalidateRows(x->row - 1, x->row - 1);
    }
    oi = It(before);
    // The old item's state is read after the change, so SELCHANGED reports it already deselected
    // in single-select.
    SendItemNotify(TVN_SELCHANGEDW, action, before, oi ? oi->state : 0, oi ? oi->data : 0, n, oldColumn, column);
    return true;
}

// Applies state bits under mask to n. The selected and expanded bits go through Select and
// ExpandOne, so counts, rows and notifications stay consistent. All other bits are copied
// directly. With notify false in multi-select, selection changes silently.
void TreeModel::ApplyState(uint32_t n, UINT state, UINT mask, bool notify)
{
    auto* it = It(n);
    if (!it) return;
    // In a single-expand tree the expanded bit cannot be changed through state.
    if (style & TVS_SINGLEEXPAND) mask &= ~TVIS_EXPANDED;
    UINT plain = mask & ~(TVIS_SELECTED | TVIS_EXPANDED);
    UINT old = it->state;
    it->state = (it->state & ~plain) | (state & plain);
    // A change touching the check bits re-checks whether n is now checked.
    if ((plain & (TVIS_STATEIMAGEMASK | 0x1000)) && IsChecked(*it)) checkedItem_ = n;
    // With hot-track on, toggling the hidden bit changes which items have rows, so every row is
    // rebuilt.
    if ((exStyle & TVS_EX_HOTTRACK) && ((old ^ it->state) & TVIS_HIDDEN)) RebuildRows(0);
    // A change in the upper 16 state bits repaints the item's row.
    if ((old ^ it->state) & 0xFFFF0000) host_.InvalidateRows(it->row ? it->row - 1 : 0, it->row ? it->row - 1 : 0);
    if ((mask & TVIS_SELECTED) && ((state ^ old) & TVIS_SELECTED)) {
        if (notify || (exStyle & TVS_EX_MULTISELECT) == 0) {
            Select(n, (state & TVIS_SELECTED) != 0, TVC_UNKNOWN);
        } else {
            // A quiet multi-select change flips the bit and the count without any notification.
            it->state ^= TVIS_SELECTED;
            (state & TVIS_SELECTED) ? ++selectedCount_ : --selectedCount_;
        }
    }
    // Select may run handlers that delete n, so it is looked up again.
    it = It(n);
    // The expanded bit is compared with the current state. An item without children just flips the
    // bit, since no rows depend on it.
    if (it && (mask & TVIS_EXPANDED) && ((state ^ it->state) & TVIS_EXPANDED)) {
        if (it->firstChild) {
            ExpandOne(n, (state & TVIS_EXPANDED) ? TVE_EXPAND : TVE_COLLAPSE, notify);
        } else {
            it->state ^= TVIS_EXPANDED;
        }
    }
}

// Updates the fields named in src.mask for an item, or for one of its cells when TVIF_SUBITEM is
// set. It returns 1 when the item still exists at the end, and 0 for bad input, allocation failure
// or an item deleted by a handler.
LRESULT TreeModel::SetItem(const TVITEMW& src)
{
    uint32_t n = Valid(src.hItem);
    if (!n) return 0;
    try {
        // The subitem column travels in cChildren.
        uint32_t column = (src.mask & TVIF_SUBITEM) ? static_cast<uint32_t>(src.cChildren) : 0;
        // A cell column must be below both kMaxColumns and the current column count.
        if (column >= kMaxColumns || (column > 0 && column >= columnCount)) return 0;
        UINT state = src.state, mask = src.stateMask;
        UINT held = 0;
        // As in Insert, a deferred state change holds back the selection and expansion bits and
        // queues them below.
        if ((src.mask & TVIF_DEFERRED) && (src.mask & TVIF_STATE)) {
            held = mask & kHeldStateBits;
            mask &= ~held;
        }
        auto* it = It(n);
        // Item data is always set on the item, even when a cell is addressed.
        if (src.mask & TVIF_PARAM) it->data = static_cast<uint64_t>(src.lParam);
        if (column > 0) {
            auto* c = MakeCell(n, column);
            if (src.mask & TVIF_TEXT) {
                if (src.pszText == LPSTR_TEXTCALLBACK) {
                    c->callbacks |= CB_TEXT;
                    c->text.clear();
                    // The text width is zeroed whenever the text changes, including a switch to
                    // callback text.
                    c->textWidth = 0;
                } else {
                    std::string_view t = src.pszText ? src.pszText : "";
                    c->callbacks &= static_cast<uint8_t>(~CB_TEXT);
                    // Setting the same text again keeps the width.
                    if (c->text != t) {
                        c->text = t;
                        c->textWidth = 0;
                    }
                }
            }
            if (src.mask & TVIF_IMAGE) {
                c->image = src.iImage;
                c->callbacks = static_cast<uint8_t>(src.iImage == I_IMAGECALLBACK ? c->callbacks | CB_IMAGE
                                                                                  : c->callbacks & ~CB_IMAGE);
                c->flags = static_cast<uint8_t>(hasImageList && src.iImage != I_IMAGENONE ? c->flags | IF_IMAGE
                                                                                          : c->flags & ~IF_IMAGE);
            }
            if (src.mask & TVIF_STATE) {
                UINT itemBits = 0;
                // Unless TVIF_CELLSTATEASIS is given, the 0xE2 bits of a cell request belong to
                // the item: they are passed to ApplyState for the item, and only the rest is
                // stored in the cell. GetItem merges them back the same way.
                if (!(src.mask & TVIF_CELLSTATEASIS)) {
                    itemBits = mask & 0xE2;
                    mask &= ~0xE2u;
                }
                c->state = (c->state & ~mask) | (state & mask);
                if (itemBits) ApplyState(n, state, itemBits, true);
            }
            // A deferred change repaints the cell later, from the queue.
            if (src.mask & TVIF_DEFERRED)
                Queue({DeferredOp::RepaintCell, n, column});
            else
                host_.InvalidateCell(n, column);
        } else {
            if (src.mask & TVIF_IMAGE) {
                it->image = src.iImage;
                it->callbacks = static_cast<uint8_t>(src.iImage == I_IMAGECALLBACK ? it->callbacks | CB_IMAGE
                                                                                   : it->callbacks & ~CB_IMAGE);
                it->flags = static_cast<uint8_t>(hasImageList && src.iImage != I_IMAGENONE ? it->flags | IF_IMAGE
                                                                                           : it->flags & ~IF_IMAGE);
            }
            if (src.mask & TVIF_SELECTEDIMAGE) {
                it->selectedImage = src.iSelectedImage;
                it->callbacks = static_cast<uint8_t>(
                    src.iSelectedImage == I_IMAGECALLBACK ? it->callbacks | CB_SELIMAGE : it->callbacks & ~CB_SELIMAGE);
            }
            if (src.mask & TVIF_CHILDREN) {
                it->callbacks &= static_cast<uint8_t>(~CB_CHILDREN);
                // A new count replaces the callback and button flags entirely before the rules
                // used in Insert are applied again.
                it->flags &= static_cast<uint8_t>(~(IF_BUTTON | IF_TREECHILDREN));
                if (src.cChildren == I_CHILDRENCALLBACK)
                    it->callbacks |= CB_CHILDREN;
                else if (src.cChildren == 1)
                    it->flags |= IF_BUTTON;
                else if (src.cChildren != 0)
                    it->flags |= IF_TREECHILDREN;
                // Restores IF_BUTTON at once if the item follows real children and already has
                // some.
                UpdateButtonFlag(n);
            }
            if (src.mask & TVIF_TEXT) {
                if (src.pszText == LPSTR_TEXTCALLBACK) {
                    it->callbacks |= CB_TEXT;
                    it->text.clear();
                    it->textWidth = 0;
                } else {
                    std::string_view t = src.pszText ? src.pszText : "";
                    it->callbacks &= static_cast<uint8_t>(~CB_TEXT);
                    if (it->text != t) {
                        it->text = t;
                        it->textWidth = 0;
                    }
                }
            }
            // ApplyState can run notification handlers, so the item is looked up again after it.
            if (src.mask & TVIF_STATE) ApplyState(n, state, mask, true);
            it = It(n);
            if (!it) return 0;
            if (src.mask & TVIF_DEFERRED)
                Queue({DeferredOp::RepaintRow, n});
            else if (it->row)
                host_.InvalidateRows(it->row - 1, it->row - 1);
        }
        // Held bits are queued with their requested values, to be applied later with
        // notifications.
        if (held && It(n)) Queue({DeferredOp::SetState, n, state & held, held});
        return It(n) ? 1 : 0;
    } catch (const std::bad_alloc&) {
        return 0;
    }
}

// Fills dst with the fields named in its mask, for the item or one of its cells. It returns 0 for
// a bad handle or column, and 1 otherwise.
LRESULT TreeModel::GetItem(TVITEMW& dst)
{
    uint32_t n = Valid(dst.hItem);
    if (!n) return 0;
    uint32_t column = (dst.mask & TVIF_SUBITEM) ? static_cast<uint32_t>(dst.cChildren) : 0;
    if (column >= kMaxColumns || (column > 0 && column >= columnCount)) return 0;
    try {
        auto* it = It(n);
        const std::string* text;
        bool callback;
        UINT state;
        int image;
        if (column > 0) {
            // Reading a subitem creates its cell if it is absent, which is why bad_alloc is caught
            // here too.
            auto* c = MakeCell(n, column);
            text = &c->text;
            callback = c->callbacks & CB_TEXT;
            state = c->state;
            // Mirrors SetItem: unless TVIF_CELLSTATEASIS is given, the 0xE2 bits come from the
            // item, not the cell.
            if (!(dst.mask & TVIF_CELLSTATEASIS)) state = (state & ~0xE2u) | (it->state & 0xE2u);
            image = c->image;
        } else {
            text = &it->text;
            callback = it->callbacks & CB_TEXT;
            state = it->state;
            image = it->image;
        }
        if (dst.mask & TVIF_TEXT) {
            if (callback) {
                dst.pszText = LPSTR_TEXTCALLBACK;
            } else if (dst.mask & TVIF_TEXTPTR) {
                // An empty text still gives a valid, terminated pointer.
                dst.pszText = const_cast<char*>(text->c_str());
                // Reports the length including the terminator, capped at INT_MAX.
                dst.cchTextMax = static_cast<int>(std::min<size_t>(text->size() + 1, INT_MAX));
            } else {
                // Copied, cut on a character boundary and terminated within the caller's
                // cchTextMax.
                CopyOut(*text, dst.pszText, dst.cchTextMax);
            }
        }
        if (dst.mask & TVIF_STATE) dst.state = state & dst.stateMask;
        if (dst.mask & TVIF_PARAM) dst.lParam = static_cast<LPARAM>(it->data);
        if (dst.mask & TVIF_IMAGE) dst.iImage = image;
        if (dst.mask & TVIF_SELECTEDIMAGE) dst.iSelectedImage = it->selectedImage;
        // The child count is reported only for the item. It comes from the real children, not from
        // the button flags: the callback value, else 1 or 0.
        if ((dst.mask & TVIF_CHILDREN) && !(dst.mask & TVIF_SUBITEM))
            dst.cChildren = (it->callbacks & CB_CHILDREN) ? I_CHILDRENCALLBACK : (it->firstChild ? 1 : 0);
        return 1;
    } catch (const std::bad_alloc&) {
        return 0;
    }
}

LRESULT TreeModel::SetItemData(HTREEITEM h, uint64_t data)
{
    uint32_t n = Valid(h);
    if (!n) return 0;
    It(n)->data = data;
    return 1;
}

LRESULT TreeModel::GetItemData(HTREEITEM h) const
{
    uint32_t n = Valid(h);
    return n ? static_cast<LRESULT>(It(n)->data) : 0;
}

LRESULT TreeModel::GetItemState(HTREEITEM h) const
{
    uint32_t n = Valid(h);
    return n ? It(n)->state : 0;
}

void* TreeModel::GetItemExtra(HTREEITEM h)
{
    uint32_t n = Valid(h);
    if (!n || extraSize_ == 0) return nullptr;
    return It(n)->extra.data();
}

LRESULT TreeModel::SetExtraSize(LPARAM bytes)
{
    // A negative size or one above kMaxExtraSize gives -1. Once any item exists the size is frozen
    // and 0 is returned, since every item's extra block already has the old size.
    if (bytes < 0 || bytes > static_cast<LPARAM>(kMaxExtraSize)) return -1;
    if (itemCount_ > 0) return 0;
    extraSize_ = static_cast<uint32_t>(bytes);
    return bytes;
}

LRESULT TreeModel::RowOfItem(HTREEITEM h) const
{
    uint32_t n = Valid(h);
    // Returns a 0-based row, or -1 for an invalid or unshown item.
    if (!n || !It(n)->row) return -1;
    return It(n)->row - 1;
}

LRESULT TreeModel::ItemOfRow(LPARAM row) const
{
    if (row < 0 || static_cast<size_t>(row) >= rows_.size()) return 0;
    // Valid turns a row slot left at 0 by a deletion into 0.
    return Valid(rows_[static_cast<size_t>(row)]);
}

LRESULT TreeModel::GetCellColour(HTREEITEM h, UINT column, bool text) const
{
    uint32_t n = Valid(h);
    if (!n || column >= kMaxColumns) return -1;
    // The colour is used only while its flag is set. -1 means no colour is set, for the item or
    // for an absent cell.
    uint8_t flag = text ? IF_TEXTCOLOUR : IF_BACKCOLOUR;
    if (column == 0) {
        const auto* it = It(n);
        return (it->flags & flag) ? static_cast<LRESULT>(text ? it->textColour : it->backColour) : -1;
    }
    const auto* c = cells_[column][n].get();
    if (!c || !(c->flags & flag)) return -1;
    return static_cast<LRESULT>(text ? c->textColour : c->backColour);
}

LRESULT TreeModel::SetCellColour(HTREEITEM h, UINT column, bool text, COLORREF colour)
{
    uint32_t n = Valid(h);
    // The column is checked against the column count as well, unlike GetCellColour.
    if (!n || column >= kMaxColumns || (column > 0 && column >= columnCount)) return -1;
    // The previous colour is read before any change and returned, or -1 if none was set.
    LRESULT old = GetCellColour(h, column, text);
    uint8_t flag = text ? IF_TEXTCOLOUR : IF_BACKCOLOUR;
    try {
        uint8_t* flags;
        COLORREF* slot;
        if (column == 0) {
            auto* it = It(n);
            flags = &it->flags;
            slot = text ? &it->textColour : &it->backColour;
        } else {
            auto* c = MakeCell(n, column);
            flags = &c->flags;
            slot = text ? &c->textColour : &c->backColour;
        }
        // 0xFFFFFFFF clears the flag and leaves the stored value, so the item falls back to its
        // default colour.
        if (colour == 0xFFFFFFFF) {
            *flags &= static_cast<uint8_t>(~flag);
        } else {
            *flags |= flag;
            *slot = colour;
        }
    } catch (const std::bad_alloc&) {
        return -1;
    }
    host_.InvalidateCell(n, column);
    return old;
}

// ---- deletion ----------------------------------------------------------------

void TreeModel::ClearReferences(uint32_t n)
{
    // The host is told first. Then every reference the model holds to n is cleared, so none of
    // them names a number that may later be reused.
    host_.ItemGone(n);
    for (uint32_t* r : {&focusItem_, &anchorItem_, &insertMarkItem_, &checkedItem_, &hotItem, &markItem, &pressedItem,
                        &dragItem, &dropTarget, &dropMarkItem, &tipItem, &editItem})
        if (*r == n) *r = 0;
}

// Deletes a childless item in two phases. The first call marks it as notified and sends the
// notices, and a handler may add children meanwhile, in which case it returns false. DeleteTree
// then descends into the new children and calls again, skipping the notices.
bool TreeModel::DeleteLeaf(uint32_t n, bool queued)
{
    auto* it = It(n);
    if (!it->notified) {
        it->notified = true;
        // The selection is removed before any notice, so handlers see the item unselected and the
        // caret already cleared.
        if (it->state & TVIS_SELECTED) {
            UINT oldState = it->state & ~TVIS_SELECTED;
            uint64_t data = it->data;
            it->state &= ~TVIS_SELECTED;
            --selectedCount_;
            if (focusItem_ == n) focusItem_ = 0;
            // In queued mode the selection notice is queued with the old state and data, because
            // the item will be gone when it runs. TVN_DELETEITEMW is not sent in queued mode at
            // all.
            if (queued)
                Queue({DeferredOp::SelChangedDeleted, n, oldState, 0, data});
            else
                SendItemNotify(TVN_SELCHANGEDW, TVC_UNKNOWN, n, oldState, data, 0);
        }
        it = It(n);  // marked as deleting, so nothing nested freed it
        if (!queued) {
            NMTREEVIEWW nm;
            nm.hdr = {hwnd_, id_, TVN_DELETEITEMW};
            nm.itemOld.mask = TVIF_STATE | TVIF_HANDLE | TVIF_PARAM;
            nm.itemOld.hItem = n;
            nm.itemOld.state = it->state;
            nm.itemOld.lParam = static_cast<LPARAM>(it->data);
            host_.Notify(nm.hdr);
            it = It(n);
        }
        if (it->firstChild) return false;  // children were added meanwhile
    }
    // A handler may have selected the item again, so the count is adjusted once more.
    if (it->state & TVIS_SELECTED) --selectedCount_;
    uint32_t parent = it->parent;
    // The row slot is set to 0 rather than removed, so the other row indexes stay valid until the
    // caller runs RebuildRows.
    if (it->row && it->row <= rows_.size() && rows_[it->row - 1] == n) rows_[it->row - 1] = 0;
    Unlink(n);
    UpdateButtonFlag(parent);
    ClearReferences(n);
    for (size_t c = 1; c < kMaxColumns; ++c)
        cells_[c][n].reset();
    items_[n].reset();
    --itemCount_;
    // Deferred work naming the item is dropped.
    for (auto& op : deferred_)
        if (op.item == n && op.kind != DeferredOp::SelChangedDeleted) op.item = 0, op.kind = DeferredOp::RepaintList;
    return true;
}

// Deletes root and all its descendants leaves first, working from the last child backwards, with
// an explicit walk instead of recursion. Marking items as deleting lets a deletion started from a
// handler skip subtrees that an outer deletion already holds. It returns false if root is absent
// or already being deleted.
bool TreeModel::DeleteTree(uint32_t root, bool queued)
{
    auto* r = It(root);
    if (!r || r->deleting) return false;
    r->deleting = true;
    uint32_t cur = root;
    for (;;) {
        auto* c = It(cur);
        if (!c) return false;
        // Descend to the last child not already being deleted.
        uint32_t child = c->lastChild;
        // Children already marked belong to a deletion in progress and are skipped.
        while (child && It(child)->deleting)
            child = It(child)->previous;
        if (child) {
            It(child)->deleting = true;
            cur = child;
            continue;
        }
        // Only children held by a nested deletion remain. The marks are cleared from here up to
        // root so the surviving items are left unmarked, which CheckInvariants requires.
        if (c->firstChild) {
            // Only children that a nested deletion holds are left: stop here quietly.
            for (uint32_t x = cur; x && x != It(root)->parent; x = It(x)->parent)
                It(x)->deleting = It(x)->notified = false;
            return true;
        }
        uint32_t parent = c->parent;
        // Captured before DeleteLeaf frees cur.
        bool done = cur == root;
        // A false result means handlers added children, so the loop runs on the same item and
        // descends into them.
        if (!DeleteLeaf(cur, queued)) continue;
        if (done) return true;
        cur = parent;
    }
}

// Deletes a subtree, the children of an item, all top-level items (TVI_ROOT) or everything below
// the fixed rows (TVI_BELOWFIXED). The deferred modes queue selection notices and send no delete
// notices. Rows are always rebuilt before returning. It returns 1 if any tree was deleted.
LRESULT TreeModel::Delete(WPARAM mode, HTREEITEM h)
{
    if (sorting_) return 0;
    const bool queued = mode == TVD_DEFERRED || mode == TVD_CHILDRENDEFERRED;
    const bool childrenOnly = mode == TVD_CHILDREN || mode == TVD_CHILDRENDEFERRED;
    std::vector<uint32_t> roots;
    if (h == TVI_ROOT) {
        for (uint32_t s = lastTop_; s; s = It(s)->previous)
            roots.push_back(s);
    } else if (h == TVI_BELOWFIXED) {
        // Walks the rows below the fixed band from the bottom, choosing items whose parent is top
        // level, unshown or in the fixed rows, so each chosen subtree is deleted once. Example:
        // with fixedRows 2 and rows A, B, C, C1, the item C becomes a root, while C1, whose parent
        // C is at index 2, goes with C.
        for (size_t i = rows_.size(); i-- > fixedRows;) {
            uint32_t x = rows_[i];
            const auto* xi = It(x);
            if (!xi) continue;
            if (!xi->parent || It(xi->parent)->row == 0 || It(xi->parent)->row - 1 < fixedRows) roots.push_back(x);
        }
    } else {
        uint32_t n = Valid(h);
        if (!n) return 0;
        if (childrenOnly) {
            for (uint32_t s = It(n)->lastChild; s; s = It(s)->previous)
                roots.push_back(s);
        } else {
            roots.push_back(n);
        }
    }
    if (roots.empty()) return 0;
    // An edit inside the doomed subtrees is cancelled while its item still exists.
    if (It(editItem)) {
        for (uint32_t x : roots)
            if (It(x) && InSubtree(editItem, x)) {
                host_.CancelEdit();
                editItem = 0;
                break;
            }
    }
    // The earliest row among the roots. Rebuilding starts from the row just above it, which
    // survives. Example: firstRow 7 rebuilds from rows_[6]. A root at row 0, or a row slot already
    // set to 0, leads to a full rebuild.
    uint32_t firstRow = UINT32_MAX;
    for (uint32_t x : roots)
        if (It(x) && It(x)->row) firstRow = std::min(firstRow, It(x)->row - 1);
    bool any = false;
    for (uint32_t x : roots)
        if (It(x)) any |= DeleteTree(x, queued);
    // Rows never keep a freed number, whatever the mode; the modes only differ
    // in their notifications.
    uint32_t from = 0;
    if (firstRow != UINT32_MAX && firstRow > 0 && firstRow - 1 < rows_.size()) from = Valid(rows_[firstRow - 1]);
    RebuildRows(from);
    // Deletion can leave the top row past the shortened list.
    PullTopBack();
    return any ? 1 : 0;
}

// ---- expanding -----------------------------------------------------------------

bool TreeModel::ExpandOne(uint32_t n, UINT action, bool notify)
{
    auto* it = It(n);
    if (!it) return false;
    // The low two bits of action select the operation. Toggle is resolved against the current
    // state, and 0 means no operation.
    UINT op = action & 3;
    if (op == TVE_TOGGLE) op = (it->state & TVIS_EXPANDED) ? TVE_COLLAPSE : TVE_EXPAND;
    if (op == 0) return false;
    bool expanded = it->state & TVIS_EXPANDED;
    if (op == TVE_EXPAND) {
        // Expanding an expanded item is refused, except to re-expand it as partial.
        if (expanded && !(action & TVE_EXPANDPARTIAL)) return false;
        // An item with no children, no fixed button and no child-count callback has nothing to
        // expand.
        if (!it->firstChild && !(it->flags & IF_BUTTON) && !(it->callbacks & CB_CHILDREN)) return false;
    } else if (!expanded) {
        // Collapsing an already collapsed item does something only with TVE_COLLAPSERESET: its
        // children are deleted without notifying expansion.
        if ((action & TVE_COLLAPSERESET) && it->firstChild && !sorting_) {
            for (uint32_t c = it->lastChild; c;) {
                uint32_t prev = It(c)->previous;
                DeleteTree(c, false);
                // The next child is the previous sibling if it is still under n, else n's current
                // last child. The loop stops at a child that a nested deletion holds, so it cannot
                // spin on it.
                c = It(prev) && It(prev)->parent == n ? prev : (It(n) ? It(n)->lastChild : 0);
                if (c && It(c)->deleting) break;
            }
            RebuildRows(0);
            return true;
        }
        return false;
    }
    if (notify) {
        // TVN_ITEMEXPANDINGW can veto. The handler may delete n, so it is looked up again.
        if (SendItemNotify(TVN_ITEMEXPANDINGW, op, 0, 0, 0, n)) return false;
        it = It(n);
        if (!it) return false;
    }
    if (op == TVE_EXPAND) {
        // TVIS_EXPANDEDONCE is set on every expansion, partial or not.
        it->state |= TVIS_EXPANDED | TVIS_EXPANDEDONCE;
        if (action & TVE_EXPANDPARTIAL)
            it->state |= TVIS_EXPANDPARTIAL;
        else
            it->state &= ~TVIS_EXPANDPARTIAL;
    } else {
        it->state &= ~(TVIS_EXPANDED | TVIS_EXPANDPARTIAL);
        if ((action & TVE_COLLAPSERESET) && !sorting_) {
            // A collapse with reset deletes the children one by one from the last. It stops when
            // none is left or a deletion stalls.
            for (uint32_t c = it->lastChild; c; c = It(n) ? It(n)->lastChild : 0) {
                if (It(c)->deleting || !DeleteTree(c, false)) break;
            }
        }
    }
    // Rows change only if n is shown or top-level. The rebuild starts at n when it has a row, and
    // from the top otherwise.
    if (It(n)->row || It(n)->parent == 0) RebuildRows(It(n)->row ? n : 0);
    // A caret hidden by the collapse moves to its nearest shown ancestor, or is cleared when none
    // has a row.
    if (op == TVE_COLLAPSE && focusItem_ && It(focusItem_) && !It(focusItem_)->row) {
        uint32_t a = It(focusItem_)->parent;
        while (a && !It(a)->row)
            a = It(a)->parent;
        SetCaret(a, 0, TVC_UNKNOWN);
    }
    if (notify && It(n)) SendItemNotify(TVN_ITEMEXPANDEDW, op, 0, 0, 0, n);
    return true;
}

// Resolves the target of an expand request, then calls ExpandOne for the item, its ancestors, all
// top-level items or whole subtrees, as the action flags ask. It returns 1 if any item changed.
LRESULT TreeModel::Expand(UINT action, HTREEITEM h)
{
    std::vector<uint32_t> targets;
    uint32_t n = 0;
    if (h != TVI_ROOT) {
        n = Valid(h);
        if (!n) return 0;
        // TVE_PARENT acts on the parent, and TVE_FROMTOP then climbs to the top-level ancestor.
        if (action & TVE_PARENT) {
            n = It(n)->parent;
            if (!n) return 0;
        }
        if (action & TVE_FROMTOP)
            while (It(n)->parent)
                n = It(n)->parent;
    }
    if (action & TVE_DEFERRED) {
        // The queued op keeps the resolved item, with 0 meaning the root. The flags already
        // applied in resolving it are removed, so the queued run does not apply them a second
        // time.
        Queue({DeferredOp::Expand, n, action & ~(TVE_DEFERRED | TVE_PARENT | TVE_FROMTOP)});
        return 1;
    }
    const bool notify = !(action & TVE_NONOTIFY);
    if (n == 0) {
        for (uint32_t s = firstTop_; s; s = It(s)->next)
            targets.push_back(s);
    } else if (action & TVE_ANCESTORS) {
        // The chain includes n and is reversed so that expansion runs from the top down, with each
        // ancestor before its child.
        for (uint32_t a = n; a; a = It(a)->parent)
            targets.push_back(a);
        std::reverse(targets.begin(), targets.end());
    } else {
        targets.push_back(n);
    }
    if (action & TVE_ALLDESCENDANTS) {
        std::vector<uint32_t> all;
        for (uint32_t t : targets) {
            all.push_back(t);
            // Each target is followed by its whole subtree in pre-order, whether or not it is
            // expanded.
            for (uint32_t d = It(t)->firstChild ? NextInTree(t, t) : 0; d; d = NextInTree(d, t))
                all.push_back(d);
        }
        targets.swap(all);
    }
    // Only the operation, partial and reset bits reach ExpandOne.
    UINT base = action & (3 | TVE_EXPANDPARTIAL | TVE_COLLAPSERESET);
    bool changed = false;
    for (uint32_t t : targets)
        if (It(t)) changed |= ExpandOne(t, base, notify);
    return changed ? 1 : 0;
}

// ---- deferred queue ------------------------------------------------------------

LRESULT TreeModel::RunDeferred()
{
    // The flag is cleared and the queue is swapped out before running. Ops queued while this batch
    // runs form a new batch and post again.
    deferredPosted_ = false;
    std::vector<DeferredOp> ops;
    ops.swap(deferred_);
    LRESULT count = 0;
    for (const auto& op : ops) {
        // Skipped ops still count in the returned number.
        ++count;
        bool needsItem = op.kind == DeferredOp::SetState || op.kind == DeferredOp::SetStateQuiet ||
                         op.kind == DeferredOp::RepaintCell || op.kind == DeferredOp::RepaintRow;
        // State and repaint ops whose item has since been freed are dropped.
        if (needsItem && !It(op.item)) continue;
        switch (op.kind) {
        case DeferredOp::SetState:
            ApplyState(op.item, op.a, op.b, true);
            break;
        case DeferredOp::SetStateQuiet:
            ApplyState(op.item, op.a, op.b, false);
            break;
        case DeferredOp::Expand:
            // Goes through Expand again, where 0 means the root.
            if (op.item == 0 || It(op.item)) Expand(op.a, op.item ? static_cast<HTREEITEM>(op.item) : TVI_ROOT);
            break;
        case DeferredOp::SelChangedDeleted:
            SendItemNotify(TVN_SELCHANGEDW, TVC_UNKNOWN, op.item, op.a, op.data, 0);
            break;
        case DeferredOp::HScroll:
            host_.ScrollTo(static_cast<int>(op.a));
            break;
        case DeferredOp::VScroll:
            SetTopRow(op.a);
            break;
        case DeferredOp::UpdateHScroll:
            host_.UpdateHScroll();
            break;
        case DeferredOp::UpdateVScroll:
            host_.DeferredVScroll();
            break;
        case DeferredOp::RebuildRows:
            // Rebuilds from the saved item if it still exists, and from the top otherwise.
            RebuildRows(It(op.item) ? op.item : 0);
            break;
        case DeferredOp::RepaintCell:
            host_.InvalidateCell(op.item, op.a);
            break;
        case DeferredOp::RepaintList:
            host_.InvalidateList();
            break;
        case DeferredOp::RepaintRow:
            if (It(op.item)->row) host_.InvalidateRows(It(op.item)->row - 1, It(op.item)->row - 1);
            break;
        }
    }
    return count;
}

// ---- next item -------------------------------------------------------------------

LRESULT TreeModel::GetNextItem(UINT code, HTREEITEM h) const
{
    // Answers a TVGN_* query. Every result is an item number, 0 for none, except the column
    // queries and TVGN_LEVEL.
    const bool root = h == TVI_ROOT;
    uint32_t n = root ? 0 : Valid(h);
    auto rowItem = [&](size_t r) -> LRESULT { return r < rows_.size() ? Valid(rows_[r]) : 0; };
    // The high byte selects the query and the low 24 bits hold a 0-based child index. Example:
    // children A, B, C with index 2 give C, and index 3 gives 0.
    if ((code & 0xFF000000) == TVGN_CHILDAT) {
        if (!root && !n) return 0;
        uint32_t pos = code & 0xFFFFFF;
        uint32_t c = n ? It(n)->firstChild : firstTop_;
        for (; c && pos > 0; --pos)
            c = It(c)->next;
        return c;
    }
    // Counts forward from n itself, not from the first sibling.
    if ((code & 0xFF000000) == TVGN_SIBLINGAT) {
        if (!n) return 0;
        uint32_t pos = code & 0xFFFFFF;
        for (; n && pos > 0; --pos)
            n = It(n)->next;
        return n;
    }
    switch (code) {
    case TVGN_ROOT:
        return firstTop_;
    case TVGN_NEXT:
        return n ? It(n)->next : 0;
    case TVGN_PREVIOUS:
        return n ? It(n)->previous : 0;
    case TVGN_PARENT:
        return n ? It(n)->parent : 0;
    case TVGN_CHILD:
        return root ? firstTop_ : (n ? It(n)->firstChild : 0);
    case TVGN_LASTCHILD:
        return root ? lastTop_ : (n ? It(n)->lastChild : 0);
    case TVGN_FIRSTVISIBLE:
        return rowItem(topRow_);
    case TVGN_FIRSTSCROLLED:
        // The first row below the fixed band at the current scroll position.
        return rowItem(size_t{topRow_} + fixedRows);
    case TVGN_FIXEDROW:
        return rowItem(fixedRows);
    case TVGN_NEXTVISIBLE:
    case TVGN_PREVIOUSVISIBLE: {
        if (!n || !It(n)->row) return 0;
        size_t r = It(n)->row - 1;
        if (code == TVGN_NEXTVISIBLE) return rowItem(r + 1);
        // The first row has no previous row.
        return r ? rowItem(r - 1) : 0;
    }
    case TVGN_DROPHILITE:
        return hotItem;
    case TVGN_CARET:
        return focusItem_;
    case TVGN_LASTVISIBLE:
        return rows_.empty() ? 0 : rowItem(rows_.size() - 1);
    case TVGN_HOTCOLUMN:
        return hotColumn;
    case TVGN_CARETCOLUMN:
        return focusColumn_;
    case TVGN_MARK:
        // In multi-select, the mark item if set, otherwise the caret. In single-select the mark is
        // used only when the selection count is not 1.
        if (exStyle & TVS_EX_MULTISELECT) return markItem ? markItem : focusItem_;
        return selectedCount_ != 1 && markItem ? markItem : focusItem_;
    case TVGN_MARKCOLUMN:
        if (exStyle & TVS_EX_MULTISELECT) return markItem ? markColumn : focusColumn_;
        return selectedCount_ != 1 && markItem ? markColumn : focusColumn_;
    case TVGN_NEXTSELECTED: {
        if (root) {
            // From the root, a single selected caret item is returned directly. Otherwise the
            // whole tree is scanned in pre-order, ignoring expansion.
            if (selectedCount_ == 1 && It(focusItem_) && (It(focusItem_)->state & TVIS_SELECTED)) return focusItem_;
            for (uint32_t x = firstTop_; x; x = NextInTree(x))
                if (It(x)->state & TVIS_SELECTED) return x;
            return 0;
        }
        if (!n) return 0;
        // Searches forward from after n through the whole tree, not just within n's subtree.
        for (uint32_t x = NextInTree(n); x; x = NextInTree(x))
            if (It(x)->state & TVIS_SELECTED) return x;
        return 0;
    }
    case TVGN_NEXTSELECTEDCHILD: {
        if (!n) return 0;
        for (uint32_t x = It(n)->firstChild ? NextInTree(n, n) : 0; x; x = NextInTree(x, n))
            if (It(x)->state & TVIS_SELECTED) return x;
        return 0;
    }
    case TVGN_NEXTITEM:
        if (root) return firstTop_;
        return n ? NextInTree(n) : 0;
    case TVGN_NEXTCHECKED: {
        // From the root the first top-level item is included. From an item the search starts after
        // it.
        uint32_t x = root ? firstTop_ : (n ? NextInTree(n) : 0);
        for (; x; x = NextInTree(x))
            if (IsChecked(*It(x))) return x;
        return 0;
    }
    case TVGN_LEVEL:
        return n ? It(n)->level : 0;
    default:
        return 0;
    }
}

// ---- sorting -------------------------------------------------------------------------

bool TreeModel::SortOne(uint32_t parent, const std::function<int(uint32_t, uint32_t)>& cmp, bool textKeys)
{
    std::vector<uint32_t> kids;
    for (uint32_t c = parent ? It(parent)->firstChild : firstTop_; c; c = It(c)->next)
        kids.push_back(c);
    if (kids.size() < 2) return false;
    std::vector<std::string> keys;
    if (textKeys) {
        // Texts are fetched once, before sorting, with the guard set so display-info handlers
        // cannot change the tree.
        sorting_ = true;
        for (uint32_t k : kids)
            keys.push_back(DisplayText(k, 0));
        sorting_ = false;
    }
    // Indices into kids are sorted, so text keys and item numbers stay paired.
    std::vector<size_t> order(kids.size());
    for (size_t i = 0; i < order.size(); ++i)
        order[i] = i;
    sorting_ = true;
    // Comparisons run without the host lock and may call user code. MergeSort keeps every index in
    // range even for an inconsistent comparator.
    host_.ReleaseLock();
    if (textKeys)
        MergeSort(order, [&](size_t a, size_t b) { return CompareNoCase(keys[a], keys[b]); });
    else
        MergeSort(order, [&](size_t a, size_t b) { return cmp(kids[a], kids[b]); });
    host_.RetakeLock();
    sorting_ = false;
    // The parent was deleted during the comparisons.
    if (parent && !It(parent)) return false;
    // Relink only the children still there under the same parent, then any others.
    std::vector<uint32_t> now;
    // Sorted children that are still live and under the same parent come first. Children added
    // meanwhile follow in their current order, and all are relinked.
    for (size_t i : order)
        if (It(kids[i]) && It(kids[i])->parent == parent) now.push_back(kids[i]);
    for (uint32_t c = parent ? It(parent)->firstChild : firstTop_; c; c = It(c)->next)
        if (std::find(now.begin(), now.end(), c) == now.end()) now.push_back(c);
    for (size_t i = 0; i < now.size(); ++i) {
        auto* it = It(now[i]);
        it->previous = i ? now[i - 1] : 0;
        it->next = i + 1 < now.size() ? now[i + 1] : 0;
    }
    // The ends are reset from the new order.
    uint32_t& first = parent ? It(parent)->firstChild : firstTop_;
    uint32_t& last = parent ? It(parent)->lastChild : lastTop_;
    first = now.empty() ? 0 : now.front();
    last = now.empty() ? 0 : now.back();
    return true;
}

LRESULT TreeModel::SortWith(bool recursive, uint32_t parent, const std::function<int(uint32_t, uint32_t)>& cmp,
                            bool textKeys)
{
    // Refused while another sort runs, since a comparison callback may call back in.
    if (sorting_) return 0;
    std::vector<uint32_t> parents{parent};
    if (recursive) {
        // A recursive sort also sorts every descendant that has children, in pre-order. With
        // parent 0 that is every item in the tree.
        uint32_t x = parent ? (It(parent)->firstChild ? NextInTree(parent, parent) : 0) : firstTop_;
        for (; x; x = NextInTree(x, parent))
            if (It(x)->firstChild) parents.push_back(x);
    }
    try {
        for (uint32_t p : parents)
            if (p == 0 || It(p)) SortOne(p, cmp, textKeys);
    } catch (const std::bad_alloc&) {
        sorting_ = false;
        return 0;
    }
    // Rows are rebuilt when the sorted children can be shown, or after any recursive sort, from
    // the parent's row when it has one.
    if (parent == 0 || (It(parent) && It(parent)->row && (It(parent)->state & TVIS_EXPANDED)) || recursive)
        RebuildRows(parent && It(parent) && It(parent)->row ? parent : 0);
    return 1;
}

LRESULT TreeModel::SortChildren(bool recursive, HTREEITEM h)
{
    uint32_t p = h == TVI_ROOT ? 0 : Valid(h);
    if (h != TVI_ROOT && !p) return 0;
    return SortWith(recursive, p, nullptr, true);
}

LRESULT TreeModel::SortChildrenCB(bool recursive, const TVSORTCB& cb)
{
    uint32_t p = cb.hParent == TVI_ROOT ? 0 : Valid(cb.hParent);
    if ((cb.hParent != TVI_ROOT && !p) || !cb.lpfnCompare) return 0;
    std::vector<LPARAM> none;
    return SortWith(
        recursive, p,
        [&](uint32_t a, uint32_t b) {
            // The comparison sees item data only. An item freed during the sort compares with data
            // 0.
            LPARAM da = It(a) ? static_cast<LPARAM>(It(a)->data) : 0;
            LPARAM db = It(b) ? static_cast<LPARAM>(It(b)->data) : 0;
            return cb.lpfnCompare(da, db, cb.lParam);
        },
        false);
}

LRESULT TreeModel::SortChildrenEx(bool recursive, const TreeListSortEx& ex)
{
    uint32_t p = ex.hParent == TVI_ROOT ? 0 : Valid(ex.hParent);
    if ((ex.hParent != TVI_ROOT && !p) || !ex.compare) return 0;
    return SortWith(
        recursive, p,
        [&](uint32_t a, uint32_t b) {
            LPARAM da = It(a) ? static_cast<LPARAM>(It(a)->data) : 0;
            LPARAM db = It(b) ? static_cast<LPARAM>(It(b)->data) : 0;
            return ex.compare(hwnd_, a, b, da, db, ex.data);
        },
        false);
}

// ---- moving --------------------------------------------------------------------------

LRESULT TreeModel::Move(UINT how, HTREEITEM target, HTREEITEM h)
{
    // Moves n and its subtree relative to target. how 0 places it before target, 1 after target, 2
    // as first child and any other value as last child. With TVI_ROOT, 2 means first and 3 means
    // last top-level item. It returns 2 when moved, 1 when already in place, and 0 when refused.
    if (sorting_) return 0;
    uint32_t n = Valid(h);
    if (!n || It(n)->deleting) return 0;
    uint32_t parent, after;
    // TVI_LAST appends n at the end of the top level, whatever how says.
    if (target == TVI_LAST) {
        parent = 0;
        after = lastTop_;
    } else if (target == TVI_ROOT) {
        if (how == 2) {
            parent = 0;
            after = 0;
        } else if (how == 3) {
            parent = 0;
            after = lastTop_;
        } else {
            return 0;
        }
    } else {
        uint32_t t = Valid(target);
        if (!t || It(t)->deleting) return 0;
        if (t == n) return 1;
        // Moving n into its own subtree would make a cycle, so it is refused.
        if (InSubtree(t, n)) return 0;
        const auto* ti = It(t);
        switch (how) {
        case 0:
            parent = ti->parent;
            after = ti->previous;
            break;
        case 1:
            parent = ti->parent;
            after = t;
            break;
        case 2:
            parent = t;
            after = 0;
            break;
        default:
            parent = t;
            after = ti->lastChild;
            break;
        }
    }
    if (after == n) return 1;
    const auto* it = It(n);
    // Already placed as asked: nothing is relinked and rows are left alone.
    if (it->parent == parent && it->previous == after) return 1;
    uint32_t level = parent ? It(parent)->level + 1 : 0;
    // The deepest item of the moved subtree must stay within kMaxLevel. Example: new level 3 with
    // subtree depth 2 needs kMaxLevel of at least 5.
    if (level + SubtreeDepth(n) > kMaxLevel) return 0;
    uint32_t oldParent = it->parent;
    Unlink(n);
    Link(n, parent, after, false);
    // The levels of the whole subtree follow the new parent.
    SetLevels(n, level);
    UpdateButtonFlag(oldParent);
    UpdateButtonFlag(parent);
    // The old and new places may lie anywhere in the row list, so every row is rebuilt.
    RebuildRows(0);
    PullTopBack();
    return 2;
}

// ---- find, count, related -----------------------------------------------------------

bool TreeModel::Matches(uint32_t n, const TreeListFind& f)
{
    const auto* it = It(n);
    // All requested tests must pass. Text is compared last because DisplayText may call the host.
    if ((f.flags & TVFI_SHOWNONLY) && !it->row) return false;
    if ((f.flags & TVFI_DATA) && it->data != f.data) return false;
    if ((f.flags & TVFI_STATE) && (it->state & f.stateMask) != (f.state & f.stateMask)) return false;
    if (f.flags & TVFI_TEXT) {
        // A column out of range falls back to the item text.
        std::string t = DisplayText(n, f.column < kMaxColumns ? f.column : 0);
        std::string_view want = f.text ? f.text : "";
        if (f.flags & TVFI_NOCASE ? CompareNoCase(t, want) != 0 : t != want) return false;
    }
    return true;
}

// Searches for the first item matching f, either among siblings or in pre-order through a subtree
// with level bounds. It returns the item number, or 0.
LRESULT TreeModel::Find(HTREEITEM start, const TreeListFind& f)
{
    const bool subtree = f.flags & TVFI_SUBTREE;
    uint32_t s = start == TVI_ROOT ? 0 : Valid(start);
    if (start != TVI_ROOT && !s) return 0;
    uint32_t cur;
    // The search starts at the top level, at s's first child (TVFI_FIRSTCHILD), or at s itself.
    if (s == 0 || (f.flags & TVFI_FIRSTCHILD))
        cur = s ? It(s)->firstChild : firstTop_;
    else
        cur = s;
    uint32_t depth = (f.flags >> 8) & 0xFF;
    uint32_t baseLevel = s ? It(s)->level : 0;
    // Bits 8-15 of flags give a depth limit, and bits 16-23, or s's level, give the lowest level
    // the walk may climb back to. Example: s at level 2 with depth 1 gives maxLevel 3, so only s's
    // children. From the root, depth 1 gives maxLevel 0, so top-level items only.
    uint32_t maxLevel = depth ? baseLevel + depth - 1 + (s ? 1 : 0) : UINT32_MAX;
    uint32_t minLevel = (f.flags & TVFI_LEVELFROMSTART) ? baseLevel : (f.flags >> 16) & 0xFF;
    auto next = [&](uint32_t x) -> uint32_t {
        if (!subtree) return It(x)->next;
        const auto* xi = It(x);
        if (xi->firstChild && xi->level + 1 <= maxLevel) return xi->firstChild;
        while (x) {
            xi = It(x);
            // Climbing above minLevel ends the walk instead of moving into unrelated branches.
            if (xi->level < minLevel) return 0;
            if (xi->next) return xi->next;
            x = xi->parent;
        }
        return 0;
    };
    // TVFI_AFTER skips the start item itself.
    if (cur && (f.flags & TVFI_AFTER) && !(f.flags & TVFI_FIRSTCHILD) && s) cur = next(cur);
    // At most itemCount_+1 steps, so a walk cannot run on forever.
    for (size_t guard = 0; cur && guard <= itemCount_; ++guard) {
        // Matches can run host callbacks that delete the item, so the result is checked again.
        if (Matches(cur, f)) return It(cur) ? cur : 0;
        if (!It(cur)) return 0;
        cur = next(cur);
    }
    return 0;
}

// Appends the items related to n by the TVRI_* bits in mask. For the root, siblings or self give
// all top-level items, and descendants give every item that is not top level.
void TreeModel::CollectRelated(uint32_t n, UINT mask, std::vector<uint32_t>& out) const
{
    if (n == 0) {
        if (mask & (TVRI_SIBLINGS | TVRI_SELF))
            for (uint32_t s = firstTop_; s; s = It(s)->next)
                out.push_back(s);
        if (mask & TVRI_DESCENDANTS)
            for (uint32_t x = firstTop_; x; x = NextInTree(x))
                if (It(x)->parent) out.push_back(x);
        return;
    }
    const auto* it = It(n);
    if (mask & TVRI_SELF) out.push_back(n);
    // Siblings exclude n itself, which TVRI_SELF adds.
    if (mask & TVRI_SIBLINGS)
        for (uint32_t s = it->parent ? It(it->parent)->firstChild : firstTop_; s; s = It(s)->next)
            if (s != n) out.push_back(s);
    if (mask & TVRI_ANCESTORS)
        for (uint32_t a = it->parent; a; a = It(a)->parent)
            out.push_back(a);
    if (mask & TVRI_DESCENDANTS)
        for (uint32_t d = it->firstChild ? NextInTree(n, n) : 0; d; d = NextInTree(d, n))
            out.push_back(d);
}

// Counts related items meeting any one requested test. TVRI_ALWAYS counts them all, and otherwise
// the state, data or image match is tested.
LRESULT TreeModel::CountRelated(const TVITEMW& rel)
{
    uint32_t n = rel.hItem == TVI_ROOT ? 0 : Valid(rel.hItem);
    if (rel.hItem != TVI_ROOT && !n) return 0;
    std::vector<uint32_t> set;
    CollectRelated(n, rel.mask, set);
    LRESULT count = 0;
    for (uint32_t x : set) {
        const auto* it = It(x);
        bool match = (rel.mask & TVRI_ALWAYS) ||
                     ((rel.mask & TVIF_STATE) && (it->state & rel.stateMask) == (rel.state & rel.stateMask)) ||
                     ((rel.mask & TVIF_PARAM) && it->data == static_cast<uint64_t>(rel.lParam)) ||
                     ((rel.mask & TVIF_IMAGE) && it->image == rel.iImage);
        if (match) ++count;
    }
    return count;
}

// Applies rel to every related item. Each item's state may first be copied between its 16-bit
// halves, items already matching may be skipped, and the fields go through SetItem. It returns how
// many SetItem calls succeeded.
LRESULT TreeModel::SetRelated(const TVITEMW& rel)
{
    uint32_t n = rel.hItem == TVI_ROOT ? 0 : Valid(rel.hItem);
    if (rel.hItem != TVI_ROOT && !n) return 0;
    std::vector<uint32_t> set;
    CollectRelated(n, rel.mask, set);
    LRESULT changed = 0;
    for (uint32_t x : set) {
        auto* it = It(x);
        if (!it) continue;
        UINT st = it->state;
        // Example: state 0x00000042 with TVRI_COPYLOWUP becomes 0x00420042.
        if (rel.mask & TVRI_COPYLOWUP) st = (st & 0xFFFF) | (st & 0xFFFF) << 16;
        if (rel.mask & TVRI_COPYUPLOW) st = (st & 0xFFFF0000) | st >> 16;
        // With TVRI_UPPERHALF the comparison uses the upper half, shifted down.
        UINT cmp = ((rel.mask & TVRI_UPPERHALF) ? st >> 16 : st) & rel.stateMask;
        if ((rel.mask & TVRI_ONLYDIFFERENT) && cmp == (rel.state & rel.stateMask)) continue;
        // The copied state is stored, but the selected and expanded bits keep their current
        // values. Those change only through SetItem below.
        it->state = (it->state & (TVIS_SELECTED | TVIS_EXPANDED)) | (st & ~(TVIS_SELECTED | TVIS_EXPANDED));
        TVITEMW one = rel;
        // Only item fields pass through. Flags such as TVIF_SUBITEM or TVIF_DEFERRED are dropped.
        one.mask &= TVIF_TEXT | TVIF_IMAGE | TVIF_PARAM | TVIF_STATE | TVIF_SELECTEDIMAGE | TVIF_CHILDREN;
        one.hItem = x;
        if (SetItem(one)) ++changed;
    }
    return changed;
}

// ---- insert mark ------------------------------------------------------------------------

LRESULT TreeModel::SetInsertMark(bool before, HTREEITEM h)
{
    // The insert mark is a real item, so the old one is deleted first. The reference is cleared
    // before deletion so Delete does not see it named.
    if (uint32_t old = insertMarkItem_; It(old)) {
        insertMarkItem_ = 0;
        Delete(0, old);
    }
    insertMarkItem_ = 0;
    uint32_t n = Valid(h);
    if (!n) return 0;
    // The mark goes directly before or after h as a sibling, with no text, image or children.
    TVINSERTSTRUCTW ins;
    ins.hParent = n;
    ins.hInsertAfter = before ? TVI_BEFORE : TVI_AFTER;
    ins.item.mask = TVIF_TEXT | TVIF_IMAGE | TVIF_SELECTEDIMAGE | TVIF_CHILDREN;
    ins.item.pszText = nullptr;
    ins.item.iImage = ins.item.iSelectedImage = I_IMAGENONE;
    ins.item.cChildren = 0;
    auto mark = static_cast<uint32_t>(Insert(ins));
    if (!mark) return 0;
    insertMarkItem_ = mark;
    auto* it = It(mark);
    // The mark is coloured in column 0 and in every existing column. If a cell cannot be
    // allocated, that cell is left uncoloured.
    it->flags |= IF_BACKCOLOUR;
    it->backColour = insertMarkColour;
    try {
        for (uint32_t c = 1; c < columnCount && c < kMaxColumns; ++c) {
            auto* cell = MakeCell(mark, c);
            cell->flags |= IF_BACKCOLOUR;
            cell->backColour = insertMarkColour;
        }
    } catch (const std::bad_alloc&) {
    }
    return mark;
}

// ---- selection, styles, visibility ------------------------------------------------------

LRESULT TreeModel::SelectItem(UINT code, HTREEITEM h)
{
    uint32_t n = Valid(h);
    // A handle of 0 is allowed and clears the caret. Any other invalid handle gives 0.
    if (h && !n) return 0;
    switch (code) {
    case TVGN_CARET:
        SetCaret(n, n == focusItem_ ? focusColumn_ : 0, TVC_UNKNOWN);
        // Returns 1 only if the caret really ended on n, so a vetoed change gives 0.
        return focusItem_ == n ? 1 : 0;
    case TVGN_FIRSTVISIBLE:
        if (!n || !It(n)->row) return 0;
        // Scrolls so that the item is the first row below the fixed band.
        SetTopRow(static_cast<int64_t>(It(n)->row - 1) - static_cast<int64_t>(fixedRows), TVSR_INTOVIEW);
        return 1;
    case TVGN_DROPHILITE:
        // The drop highlight is kept in hotItem, which TVGN_DROPHILITE returns.
        hotItem = n;
        host_.InvalidateList();
        return 1;
    default:
        return 0;
    }
}

LRESULT TreeModel::SetExtendedStyle(UINT mask, UINT value)
{
    // A mask of 0 replaces every bit.
    if (mask == 0) mask = 0xFFFFFFFF;
    UINT old = exStyle;
    exStyle = (exStyle & ~mask) | (value & mask);
    UINT changed = old ^ exStyle;
    // Hot-track decides whether hidden items are left out of the rows.
    if (changed & TVS_EX_HOTTRACK) RebuildRows(0);
    if (changed & (TVS_EX_GRID | TVS_EX_ALTCOLOURS | TVS_EX_KEEPVSCROLL)) {
        RecomputeRowHeight();
        host_.UpdateVScroll();
    }
    // Turning cell selection off moves the caret back to column 0.
    if ((changed & TVS_EX_CELLSELECT) && !(exStyle & TVS_EX_CELLSELECT)) focusColumn_ = 0;
    if (changed & TVS_EX_NOHSCROLL) host_.UpdateHScroll();
    // Other changed bits in 0x40E0002 only need a repaint.
    if (changed & 0x40E0002) host_.InvalidateList();
    return exStyle;
}

// Reports where an item's row lies. It gives 0 when the item is not shown, 4 within the full rows,
// 2 within the page but beyond the full rows, 1 outside the view, and -1 for a bad handle.
LRESULT TreeModel::GetVisibility(UINT /*column*/, HTREEITEM h) const
{
    uint32_t n = Valid(h);
    if (!n) return -1;
    const auto* it = It(n);
    if (!it->row) return 0;
    int64_t r = it->row - 1;
    // Fixed rows never scroll, so their own index is compared with the view.
    if (r < fixedRows) return r < static_cast<int64_t>(fullRows_) ? 4 : (r < static_cast<int64_t>(pageRows_) ? 2 : 1);
    int64_t slot = r - topRow_;
    // A scrolled row whose slot falls inside the fixed band is covered by it. Example: fixedRows
    // 1, topRow 3, fullRows 5, pageRows 6. Row 3 is in slot 0 and gives 1, row 5 is in slot 2 and
    // gives 4, row 8 is in slot 5 and gives 2.
    if (slot < fixedRows) return 1;
    if (slot < static_cast<int64_t>(fullRows_)) return 4;
    if (slot < static_cast<int64_t>(pageRows_)) return 2;
    return 1;
}

// Expands every collapsed ancestor, then scrolls until the row lies within the full rows, keeping
// margin rows of context where it can. It returns 1 when nothing needed expanding and 0 otherwise,
// including when the item is still unshown.
LRESULT TreeModel::EnsureVisible(HTREEITEM h, uint32_t margin, uint32_t reason)
{
    uint32_t n = h == TVI_MARK ? Valid(markItem) : Valid(h);
    if (!n) return 0;
    std::vector<uint32_t> chain;
    // Collapsed ancestors are gathered from the bottom up and expanded from the top down.
    for (uint32_t a = It(n)->parent; a; a = It(a)->parent)
        if (!(It(a)->state & TVIS_EXPANDED)) chain.push_back(a);
    bool expanded = !chain.empty();
    for (size_t i = chain.size(); i-- > 0;)
        if (It(chain[i])) ExpandOne(chain[i], TVE_EXPAND, true);
    const auto* it = It(n);
    if (!it || !it->row) return 0;
    int64_t r = it->row - 1, fixed = fixedRows, full = fullRows_;
    // A row in the fixed band is always visible, so no scrolling is needed.
    if (r < fixed) return expanded ? 0 : 1;
    int64_t span = std::max<int64_t>(1, full - fixed);
    // The margin is capped at (span-1)/2 so it can always be honoured. Example: fixed 1 and full
    // 11 give span 10 and a margin of at most 4. For a row above the view, the new top puts it mg
    // rows below the fixed band. For a row below, it ends mg rows above the last full row.
    int64_t mg = std::min<int64_t>(margin, (span - 1) / 2);
    int64_t first = topRow_ + fixed, last = topRow_ + full - 1;
    if (r < first)
        SetTopRow(r - fixed - mg, reason);
    else if (r > last)
        SetTopRow(r - full + 1 + mg, reason);
    return expanded ? 0 : 1;
}

LRESULT TreeModel::SelectSubtree(WPARAM how, HTREEITEM h)
{
    if (!(exStyle & TVS_EX_MULTISELECT)) return 0;
    // Bit 2 of how selects and clear deselects. Bit 1 includes every descendant, expanded or not.
    const bool want = how & 2, deep = how & 1;
    std::vector<uint32_t> targets;
    if (h == TVI_ROOT) {
        for (uint32_t s = firstTop_; s; s = It(s)->next)
            targets.push_back(s);
    } else if (uint32_t n = Valid(h)) {
        targets.push_back(n);
    } else {
        return 0;
    }
    std::vector<uint32_t> all;
    for (uint32_t t : targets) {
        all.push_back(t);
        if (deep)
            for (uint32_t d = It(t)->firstChild ? NextInTree(t, t) : 0; d; d = NextInTree(d, t))
                all.push_back(d);
    }
    for (uint32_t x : all)
        if (It(x) && ((It(x)->state & TVIS_SELECTED) != 0) != want) Select(x, want, TVC_UNKNOWN);
    return 1;
}

// ---- row height and scrolling ------------------------------------------------------------

int TreeModel::AutoRowHeight() const
{
    // Starts from the tallest image, at least 8 pixels. Example: 16-pixel images without grid or
    // alternate colours give 17. A 13-pixel font needs 16, so the height stays 17, and
    // TVS_CHECKPARTNER then rounds it up to an even 18.
    int h = std::max({8, images_.cellCheck, images_.state, images_.cellState, images_.normal});
    h += (exStyle & (TVS_EX_GRID | TVS_EX_ALTCOLOURS)) ? 2 : 1;
    h = std::max(h, fontHeight_ + 3);
    h = std::max(h, minRowHeight);
    if (exStyle & TVS_EX_GRID) h += 1;
    if ((style & TVS_CHECKPARTNER) && (h & 1)) h += 1;
    return h;
}

void TreeModel::RecomputeRowHeight()
{
    // A height fixed through SetItemHeight is kept until it is reset with -1.
    if (rowHeightFixed) return;
    int h = AutoRowHeight();
    if (h != rowHeight_) {
        rowHeight_ = h;
        // The full and page row counts depend on the row height, so they are recomputed.
        SetListHeight(listHeight_);
        host_.InvalidateList();
    }
}

LRESULT TreeModel::SetItemHeight(int height)
{
    int old = rowHeight_;
    if (height == -1) {
        rowHeightFixed = false;
        int h = AutoRowHeight();
        rowHeight_ = h;
    } else {
        // Odd heights are rounded down unless TVS_EX_EDITARROWS is set, then clamped to 1..256. A
        // height of 1 becomes 0 and is clamped back to 1.
        if ((height & 1) && !(exStyle & TVS_EX_EDITARROWS)) height -= 1;
        height = std::clamp(height, 1, 256);
        rowHeightFixed = true;
        rowHeight_ = height;
    }
    SetListHeight(listHeight_);
    host_.InvalidateList();
    // Returns the previous row height.
    return old;
}

void TreeModel::SetListHeight(int h)
{
    listHeight_ = h;
    // A row height below 1 is treated as 1, so the division is safe.
    int rh = std::max(rowHeight_, 1);
    int full = std::max(h, 0) / rh;
    fullRows_ = static_cast<uint32_t>(full);
    // fullRows_ counts rows that fit entirely, and pageRows_ also counts a partly visible last
    // row. Example: height 100 and row height 18 give 5 and 6. A negative height counts as 0.
    pageRows_ = static_cast<uint32_t>((std::max(h, 0) + rh - 1) / rh);
}

uint32_t TreeModel::MaxTopRow() const
{
    // Example: 20 rows with 5 full rows allow a top row of up to 16. An empty list gives 0.
    int64_t m = static_cast<int64_t>(rows_.size()) - static_cast<int64_t>(fullRows_) + 1;
    return static_cast<uint32_t>(std::max<int64_t>(0, m));
}

bool TreeModel::SetTopRow(int64_t row, uint32_t reason)
{
    // The requested row is clamped first. When TVS_EX_SCROLLREQUEST is set and a reason is given,
    // the host may refuse the clamped value. It returns whether the top row changed.
    int64_t r = std::clamp<int64_t>(row, 0, MaxTopRow());
    if (r == topRow_) return false;
    if (reason && (exStyle & TVS_EX_SCROLLREQUEST) && !host_.AllowVScroll(reason, static_cast<uint32_t>(r)))
        return false;
    topRow_ = static_cast<uint32_t>(r);
    host_.InvalidateList();
    host_.UpdateVScroll();
    return true;
}

void TreeModel::PullTopBack()
{
    // Pulls the top row back to at most the row count minus the full rows, never below 0. Example:
    // 20 rows and 5 full rows cap it at 15.
    int64_t bound = std::max<int64_t>(0, static_cast<int64_t>(rows_.size()) - static_cast<int64_t>(fullRows_));
    if (topRow_ > bound) {
        topRow_ = static_cast<uint32_t>(bound);
        host_.InvalidateList();
        host_.UpdateVScroll();
    }
}

LRESULT TreeModel::VScroll(int code, int trackPos)
{
    // A page is one row less than the full rows, and never less than 1.
    int64_t page = std::max<int64_t>(1, static_cast<int64_t>(fullRows_) - 1);
    int64_t top = topRow_;
    switch (code) {
    case win::SB_LINEUP:
        top -= 1;
        break;
    case win::SB_LINEDOWN:
        top += 1;
        break;
    case win::SB_PAGEUP:
        top -= page;
        break;
    case win::SB_PAGEDOWN:
        top += page;
        break;
    case win::SB_THUMBPOSITION:
    case win::SB_THUMBTRACK:
    // Code 12 is handled like the thumb codes and takes trackPos.
    case 12:
        top = trackPos;
        break;
    case win::SB_TOP:
        top = 0;
        break;
    case win::SB_BOTTOM:
        top = MaxTopRow();
        break;
    default:
        return 0;
    }
    // The reason passed to the host combines TVSR_SCROLLBAR with the scroll code.
    SetTopRow(top, TVSR_SCROLLBAR | static_cast<uint32_t>(code));
    return 0;
}

LRESULT TreeModel::SetIndent(int indent)
{
    int old = indent_;
    // Clamped to 5..64. The previous indent is returned.
    indent_ = std::clamp(indent, 5, 64);
    if (indent_ != old) host_.InvalidateList();
    return old;
}

// ---- columns --------------------------------------------------------------------------------

void TreeModel::InsertColumnCells(uint32_t column)
{
    // Column 0 has no cells, so a new column at 0 is treated as column 1.
    column = std::max<uint32_t>(column, 1);
    if (column >= kMaxColumns) return;
    // The swaps shift the cell columns up by one. The old last column's cells end up at `column`
    // and are discarded by the clear.
    for (uint32_t c = kMaxColumns - 1; c > column; --c)
        cells_[c].swap(cells_[c - 1]);
    cells_[column].clear();
    // The new column has a slot for every possible item number, including 0.
    cells_[column].resize(size_t{capacity_} + 1);
    // An existing insert mark also gets the mark colour in the new column.
    if (It(insertMarkItem_) && column < columnCount + 1) {
        auto cell = std::make_unique<TreeListCell>();
        cell->flags |= IF_BACKCOLOUR;
        cell->backColour = insertMarkColour;
        cells_[column][insertMarkItem_] = std::move(cell);
    }
}

void TreeModel::DeleteColumnCells(uint32_t column)
{
    if (column == 0 || column >= kMaxColumns) return;
    // The removed column's cells rotate to the last slot and are discarded there. Later columns
    // move down by one.
    for (uint32_t c = column; c + 1 < kMaxColumns; ++c)
        cells_[c].swap(cells_[c + 1]);
    cells_[kMaxColumns - 1].clear();
    cells_[kMaxColumns - 1].resize(size_t{capacity_} + 1);
}

void TreeModel::DropColumnReferences(uint32_t column)
{
    // References to the removed column drop to 0, and later ones shift down. Example: with column
    // 2 removed, a focus column of 3 becomes 2.
    for (uint32_t* c : {&focusColumn_, &hotColumn, &markColumn}) {
        if (*c == column)
            *c = 0;
        else if (*c > column)
            --*c;
    }
}

// ---- invariants -----------------------------------------------------------------------------

std::string TreeModel::CheckInvariants() const
{
    uint32_t count = 0, selected = 0;
    for (uint32_t n = 1; n <= capacity_; ++n) {
        const auto* it = It(n);
        if (!it) continue;
        ++count;
        if (it->state & TVIS_SELECTED) ++selected;
        // Every deletion must leave no item with its in-progress marks still set.
        if (it->deleting || it->notified) return "item " + std::to_string(n) + " left marked as deleting";
        if (it->previous && (!It(it->previous) || It(it->previous)->next != n))
            return "previous link of " + std::to_string(n);
        if (it->next && (!It(it->next) || It(it->next)->previous != n)) return "next link of " + std::to_string(n);
        uint32_t first = it->parent ? (It(it->parent) ? It(it->parent)->firstChild : 0) : firstTop_;
        uint32_t last = it->parent ? (It(it->parent) ? It(it->parent)->lastChild : 0) : lastTop_;
        if (it->parent && !It(it->parent)) return "parent of " + std::to_string(n) + " missing";
        if (!it->previous && first != n) return "first child of the parent of " + std::to_string(n);
        if (!it->next && last != n) return "last child of the parent of " + std::to_string(n);
        uint32_t want = it->parent ? It(it->parent)->level + 1 : 0;
        if (it->level != want) return "level of " + std::to_string(n);
        // A stored row must point back to its item in rows_.
        if (it->row && (it->row > rows_.size() || rows_[it->row - 1] != n)) return "row of " + std::to_string(n);
    }
    if (count != itemCount_) return "item count";
    if (selected != selectedCount_) return "selected count";
    // Every child list reaches its end within the item count (no cycles).
    uint32_t reached = 0;
    // The walk is bounded by count+1 steps, so a cycle ends it with a wrong total instead of
    // looping.
    for (uint32_t x = firstTop_; x && reached <= count; x = NextInTree(x))
        ++reached;
    if (reached != count) return "tree walk reaches " + std::to_string(reached) + " of " + std::to_string(count);
    // The rows are exactly the shown items in tree order.
    std::vector<uint32_t> expect;
    for (uint32_t x = FirstShownChild(0); x; x = NextShown(x))
        expect.push_back(x);
    // The row list must equal a fresh walk over the shown items, in the same order.
    if (expect != rows_) return "rows differ from the shown items";
    for (size_t i = 0; i < rows_.size(); ++i)
        if (It(rows_[i])->row != i + 1) return "row number of row " + std::to_string(i);
    // The top row may not exceed MaxTopRow.
    if (topRow_ > MaxTopRow()) return "top row past the end";
    return {};
}

}  // namespace treelist

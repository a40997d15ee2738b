#pragma once
// The tree list's item model: numbers, links, rows, cells, set and get,
// deletion, expansion, the deferred queue, next-item codes, sorting, moving,
// search and counting, the insert mark, row height and scroll arithmetic.
//
// Everything that leaves the model (notifications, repaints, posted work,
// text measuring) goes through Host, so the model runs without a window.
// After every notification the model looks its items up again: the parent may
// have changed or deleted them meanwhile.
#include <array>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "daemon_ui/treelist/tree_list.h"

namespace treelist {

class Host {
public:
    virtual ~Host() = default;
    // Sends the notification to the parent (the control's lock released around it).
    virtual LRESULT Notify(NMHDR& hdr) = 0;
    // Posts TVM_RUNDEFERRED to the control.
    virtual void PostDeferred() = 0;
    // The sort's comparisons run with the lock released.
    virtual void ReleaseLock() {}
    virtual void RetakeLock() {}
    virtual void InvalidateList() {}
    virtual void InvalidateRows(uint32_t /*firstRow*/, uint32_t /*lastRow*/) {}
    virtual void InvalidateCell(uint32_t /*item*/, uint32_t /*column*/) {}
    virtual void UpdateVScroll() {}
    // The queued scroll-bar update (always redrawn).
    virtual void DeferredVScroll() { UpdateVScroll(); }
    virtual void UpdateHScroll() {}
    virtual void ScrollTo(int /*x*/) {}
    // An edit of `item` is running and the item is about to go: cancel it.
    virtual void CancelEdit() {}
    // With the scroll-request style the parent is asked before the list scrolls
    // (`reason` as TreeListScrollRequest gives it); false refuses.
    virtual bool AllowVScroll(uint32_t /*reason*/, uint32_t /*newTop*/) { return true; }
    // The rows were rebuilt (for fitting column 0).
    virtual void RowsRebuilt() {}
    // An item is being freed: references outside the model go.
    virtual void ItemGone(uint32_t /*item*/) {}
    virtual int TextWidth(std::string_view /*text*/, bool /*bold*/) { return 0; }
    virtual uint64_t NowMs() { return 0; }
};

// Item flags.
constexpr uint8_t IF_TREECHILDREN = 0x1, IF_BUTTON = 0x2, IF_IMAGE = 0x4, IF_HOT = 0x8, IF_TEXTCOLOUR = 0x10,
                  IF_BACKCOLOUR = 0x20, IF_MARKED = 0x40, IF_SIBLINGFOLLOWS = 0x80;
// Callback bits.
constexpr uint8_t CB_TEXT = 0x1, CB_IMAGE = 0x2, CB_SELIMAGE = 0x20, CB_CHILDREN = 0x40;

constexpr uint32_t kMaxLevel = 65535;
constexpr uint32_t kMaxExtraSize = 0x1000000;

struct TreeListCell {
    std::string text;
    UINT state = 0;
    int image = I_IMAGENONE;
    int textWidth = 0;
    uint8_t callbacks = 0;
    uint8_t flags = 0;
    COLORREF backColour = 0;
    COLORREF textColour = 0;
};

struct TreeListItem {
    uint64_t data = 0;
    std::string text;
    UINT state = 0;
    int image = 0;
    int selectedImage = 0;
    int textWidth = 0;
    uint32_t firstChild = 0, lastChild = 0, previous = 0, next = 0;
    uint32_t row = 0;  // row + 1 while shown
    uint32_t parent = 0;
    uint32_t level = 0;
    uint8_t callbacks = 0;
    uint8_t flags = 0;
    uint8_t moveMark = 0;
    COLORREF backColour = 0;
    COLORREF textColour = 0;
    std::vector<uint8_t> extra;
    bool deleting = false;  // a deletion of it runs (nested deletions skip it)
    bool notified = false;  // its deletion notifications were sent
};

// One deferred operation.
struct DeferredOp {
    enum Kind : uint8_t {
        SetState = 1,
        SetStateQuiet,
        Expand,
        SelChangedDeleted,
        HScroll,
        VScroll,
        UpdateHScroll,
        UpdateVScroll,
        RebuildRows,
        RepaintCell,
        RepaintList,
        RepaintRow,
    };
    Kind kind;
    uint32_t item = 0;
    uint32_t a = 0;  // state / action / position / column
    uint32_t b = 0;  // mask
    uint64_t data = 0;
};

class TreeModel {
public:
    explicit TreeModel(Host& host);
    ~TreeModel();
    TreeModel(const TreeModel&) = delete;
    TreeModel& operator=(const TreeModel&) = delete;

    void SetWindow(HWND hwnd, UINT_PTR id)
    {
        hwnd_ = hwnd;
        id_ = id;
    }

    // Messages (results as the messages answer them).
    HTREEITEM Insert(const TVINSERTSTRUCTW& ins);
    LRESULT Delete(WPARAM mode, HTREEITEM item);
    LRESULT Expand(UINT action, HTREEITEM item);
    LRESULT SetItem(const TVITEMW& it);
    LRESULT GetItem(TVITEMW& it);
    LRESULT GetNextItem(UINT code, HTREEITEM item) const;
    LRESULT SortChildren(bool recursive, HTREEITEM parent);
    LRESULT SortChildrenCB(bool recursive, const TVSORTCB& cb);
    LRESULT SortChildrenEx(bool recursive, const TreeListSortEx& ex);
    LRESULT Move(UINT how, HTREEITEM target, HTREEITEM item);  // how 0 before, 1 after, 2 first child, 3 last child
    LRESULT Find(HTREEITEM start, const TreeListFind& f);
    LRESULT CountRelated(const TVITEMW& rel);
    LRESULT SetRelated(const TVITEMW& rel);
    LRESULT SetInsertMark(bool before, HTREEITEM item);
    LRESULT SetItemData(HTREEITEM item, uint64_t data);
    LRESULT GetItemData(HTREEITEM item) const;
    LRESULT GetItemState(HTREEITEM item) const;
    void* GetItemExtra(HTREEITEM item);
    LRESULT SetExtraSize(LPARAM bytes);
    uint32_t ExtraSize() const { return extraSize_; }
    LRESULT RowOfItem(HTREEITEM item) const;
    LRESULT ItemOfRow(LPARAM row) const;
    LRESULT GetCellColour(HTREEITEM item, UINT column, bool text) const;
    LRESULT SetCellColour(HTREEITEM item, UINT column, bool text, COLORREF colour);
    LRESULT SelectItem(UINT code, HTREEITEM item);
    LRESULT SetExtendedStyle(UINT mask, UINT style);
    LRESULT GetVisibility(UINT column, HTREEITEM item) const;
    // Expands the ancestors and scrolls the item into view with `margin` rows
    // around it; 1 when nothing had to be expanded.
    LRESULT EnsureVisible(HTREEITEM item, uint32_t margin, uint32_t reason = TVSR_INTOVIEW);
    LRESULT SelectSubtree(WPARAM how, HTREEITEM item);
    // Appends an operation and posts TVM_RUNDEFERRED once.
    void Queue(const DeferredOp& op);
    // Runs the deferred queue; answers the number of operations run.
    LRESULT RunDeferred();

    // Row height and scrolling.
    struct ImageSizes {
        int cellCheck = 0, state = 0, cellState = 0, normal = 0;  // heights
    };
    void SetImageHeights(const ImageSizes& s) { images_ = s; }
    void SetFontHeight(int h) { fontHeight_ = h; }
    int AutoRowHeight() const;
    void RecomputeRowHeight();  // unless fixed by the user
    LRESULT SetItemHeight(int height);
    int RowHeight() const { return rowHeight_; }
    void SetListHeight(int h);
    int ListHeight() const { return listHeight_; }
    uint32_t FullRows() const { return fullRows_; }
    uint32_t PageRows() const { return pageRows_; }
    uint32_t TopRow() const { return topRow_; }
    // Largest valid top row for the scroll bar: max(0, rowCount - fullRows + 1).
    uint32_t MaxTopRow() const;
    // Moves the top row (clamped); answers whether it moved. A non-zero
    // `reason` asks the host first.
    bool SetTopRow(int64_t row, uint32_t reason = 0);
    // Pulls the top row back so that no empty rows remain at the bottom.
    void PullTopBack();
    LRESULT VScroll(int code, int trackPos);
    LRESULT SetIndent(int indent);
    int Indent() const { return indent_; }
    int ButtonCentre() const { return buttonCentre_; }

    // State read by the window and the tests.
    uint32_t Count() const { return itemCount_; }
    uint32_t RowCount() const { return static_cast<uint32_t>(rows_.size()); }
    uint32_t Capacity() const { return capacity_; }
    uint32_t LastNumber() const { return lastNumber_; }
    uint32_t SelectedCount() const { return selectedCount_; }
    uint32_t FirstTopLevel() const { return firstTop_; }
    uint32_t LastTopLevel() const { return lastTop_; }
    uint32_t Caret() const { return focusItem_; }
    uint32_t CaretColumn() const { return focusColumn_; }
    uint32_t Anchor() const { return anchorItem_; }
    uint32_t InsertMarkItem() const { return insertMarkItem_; }
    uint32_t CheckedItem() const { return checkedItem_; }
    bool Sorting() const { return sorting_; }
    size_t DeferredCount() const { return deferred_.size(); }
    const TreeListItem* ItemAt(uint32_t n) const;
    TreeListItem* ItemAt(uint32_t n);
    const TreeListCell* CellAt(uint32_t n, uint32_t column) const;
    const std::vector<uint32_t>& Rows() const { return rows_; }
    // The parent's text of an item or cell (TVN_GETDISPINFOW for a callback).
    std::string DisplayText(uint32_t n, uint32_t column);

    // Selection. The caret moves to (item, column) with TVN_SELCHANGINGW and
    // TVN_SELCHANGEDW; the column stays 0 without cell selection. Without
    // multi-selection the caret is the selected item; with it, `select` says
    // whether the new caret gets selected. False when refused or gone.
    bool SetCaret(uint32_t n, uint32_t column, UINT action, bool select = true);
    // Multi-selection: selects or deselects one item with the notifications.
    void Select(uint32_t n, bool select, UINT action);
    void SetAnchor(uint32_t n) { anchorItem_ = n; }

    // Window state the model needs.
    UINT style = 0;
    UINT exStyle = 0;
    uint32_t columnCount = 0;
    uint32_t fixedRows = 0;
    int minRowHeight = 0;  // option 10
    bool rowHeightFixed = false;
    bool hasImageList = false;
    COLORREF insertMarkColour = 0;
    // References other parts keep; every one is cleared when its item goes.
    uint32_t hotItem = 0, hotColumn = 0, markItem = 0, markColumn = 0, pressedItem = 0, dragItem = 0, dropTarget = 0,
             dropMarkItem = 0, tipItem = 0, editItem = 0;

    // Cell tables follow column insertion and deletion (columns 1-31).
    void InsertColumnCells(uint32_t column);
    void DeleteColumnCells(uint32_t column);
    // References to a deleted column are dropped.
    void DropColumnReferences(uint32_t column);

    // Checks every structural invariant; answers an empty text when all hold.
    std::string CheckInvariants() const;

private:
    friend struct ModelAccess;
    uint32_t Valid(HTREEITEM h) const;  // the number, or 0
    TreeListItem* It(uint32_t n) { return n && n <= capacity_ ? items_[n].get() : nullptr; }
    const TreeListItem* It(uint32_t n) const { return n && n <= capacity_ ? items_[n].get() : nullptr; }
    TreeListCell* MakeCell(uint32_t n, uint32_t column);
    uint32_t NewNumber();
    void Grow();
    bool IsHidden(const TreeListItem& it) const;
    bool IsChecked(const TreeListItem& it) const;
    uint32_t FirstShownChild(uint32_t n) const;
    uint32_t NextShown(uint32_t n) const;
    uint32_t NextInTree(uint32_t n, uint32_t stop = 0) const;
    uint32_t ShownBefore(uint32_t n) const;
    void Link(uint32_t n, uint32_t parent, uint32_t after, bool first);
    void Unlink(uint32_t n);
    void SetLevels(uint32_t n, uint32_t level);
    uint32_t SubtreeDepth(uint32_t n) const;
    bool InSubtree(uint32_t n, uint32_t root) const;
    void RebuildRows(uint32_t from);  // 0: from the top
    void RebuildRowsAfterChange(uint32_t n, bool deferred);
    void UpdateButtonFlag(uint32_t parent);
    LRESULT SendItemNotify(UINT code, UINT action, uint32_t oldItem, UINT oldState, uint64_t oldData, uint32_t newItem,
                           uint32_t oldColumn = UINT32_MAX, uint32_t newColumn = UINT32_MAX);
    bool DeleteTree(uint32_t root, bool queued);
    bool DeleteLeaf(uint32_t n, bool queued);
    void ClearReferences(uint32_t n);
    bool ExpandOne(uint32_t n, UINT action, bool notify);
    LRESULT SortWith(bool recursive, uint32_t parent, const std::function<int(uint32_t, uint32_t)>& cmp, bool textKeys);
    bool SortOne(uint32_t parent, const std::function<int(uint32_t, uint32_t)>& cmp, bool textKeys);
    void ApplyState(uint32_t n, UINT state, UINT mask, bool notify);
    bool Matches(uint32_t n, const TreeListFind& f);
    void CollectRelated(uint32_t n, UINT mask, std::vector<uint32_t>& out) const;

    Host& host_;
    HWND hwnd_;
    UINT_PTR id_ = kControlId;
    std::vector<std::unique_ptr<TreeListItem>> items_;                           // capacity + 1 slots, slot 0 empty
    std::array<std::vector<std::unique_ptr<TreeListCell>>, kMaxColumns> cells_;  // columns 1-31
    std::vector<uint32_t> rows_;
    uint32_t capacity_ = 0, itemCount_ = 0, lastNumber_ = 0, extraSize_ = 0;
    uint32_t firstTop_ = 0, lastTop_ = 0;
    uint32_t selectedCount_ = 0, focusItem_ = 0, focusColumn_ = 0, anchorItem_ = 0;
    uint32_t insertMarkItem_ = 0, checkedItem_ = 0;
    bool sorting_ = false;
    std::vector<DeferredOp> deferred_;
    bool deferredPosted_ = false;
    int rowHeight_ = 16;
    int fontHeight_ = 13;
    ImageSizes images_;
    int listHeight_ = 0;
    uint32_t fullRows_ = 0, pageRows_ = 0, topRow_ = 0;
    int indent_ = 19;
    int buttonCentre_ = 7;
};

}  // namespace treelist

#pragma once
// The control record behind a "TreeList" window, its shared resources and
// colour slots. Reached by the window procedure and by tests.
#include <array>
#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "daemon_ui/treelist/column_layout.h"
#include "daemon_ui/treelist/tree_list.h"
#include "daemon_ui/treelist/tree_model.h"
#include "platform/ui/gdi.h"
#include "platform/ui/image_list.h"

namespace treelist {

// A recursive lock that a notification can release completely and take again.
class ControlLock {
public:
    void lock();
    void unlock();
    int ReleaseAll();
    void Retake(int depth);

private:
    std::mutex m_;
    std::atomic<std::thread::id> owner_{};
    int depth_ = 0;
};

struct ControlData final : Host {
    explicit ControlData(HWND h);
    ~ControlData() override;

    // Host.
    LRESULT Notify(NMHDR& hdr) override;
    void PostDeferred() override;
    void ReleaseLock() override { released_.push_back(lock.ReleaseAll()); }
    void RetakeLock() override;
    void InvalidateList() override;
    void InvalidateRows(uint32_t first, uint32_t last) override;
    void InvalidateCell(uint32_t item, uint32_t column) override;
    void UpdateVScroll() override;
    void DeferredVScroll() override;
    void UpdateHScroll() override;
    int TextWidth(std::string_view text, bool bold) override;
    uint64_t NowMs() override;
    void CancelEdit() override;
    bool AllowVScroll(uint32_t reason, uint32_t newTop) override;
    void RowsRebuilt() override;
    void ItemGone(uint32_t item) override;
    void ScrollTo(int x) override;

    HWND hwnd;
    ControlLock lock;
    std::vector<int> released_;
    TreeModel model;
    ColumnLayout columns;
    std::array<COLORREF, kColourSlots> colours{};
    std::array<uint8_t, kColourSlots> colourSet{};
    std::array<int32_t, kMaxColumns> columnTextColours{};
    win::HFONT font = nullptr, boldFont = nullptr, ownBoldFont = nullptr;
    int fontHeight = 0, textTop = 0, pitchFlag = 0;
    HWND header, tooltip, editor;
    int headerHeight = 0;
    int scrollX = 0;
    int clientWidth = 0, clientHeight = 0;
    win::HIMAGELIST images[6] = {};
    bool ownsImages[6] = {};
    // Options.
    int expandedImageOffset = 1;
    uint32_t dragLockMask = 0, dragOptions = 0, checkLockMask = 0, overflowMask = 0;
    uint32_t fixedSeparator = 0;
    uint32_t editOnClick = 0;
    LPARAM drawCallback = 0, userPointer = 0;
    int scrollMargin = 3, fitExtra = 0, option16 = 0;
    bool enabled = true, hasFocus = false, redrawOff = false, linesAtRoot = false;
    bool focusFrame = false;  // the last paint framed the list (the keyboard here, no caret row shown)
    bool editing = false;
    bool syncingHeader = false;  // header notifications caused by our own updates are ignored
    uint32_t markedColumns = 0;
    int buttonHalf = 0;
    uint32_t lastScrollTick = 0;
    bool vscrollQueued = false;
    bool forceVScroll = false;
    int widestExtent = 0;
    bool fitting = false;  // without columns: the widest row, for the horizontal range
    int ellipsisWidth = 0, boldEllipsisWidth = 0;
    bool defaultStateImages = false;  // the check-box images of kind 2 / 3 were made here
    bool defaultCellCheckImages = false;

    // Mouse and keys.
    struct Input {
        bool downOnItem = false;  // the left button is held since a press on an item
        POINT downPt;
        uint32_t downItem = 0, downColumn = 0;
        bool clickEdit = false;  // armed: edit on the release
        uint32_t clickEditColumn = 0;
        bool deferredSelect = false;  // a press on one of several selected items
        uint32_t deferredItem = 0, deferredColumn = 0;
        uint32_t pressedColumn = 0;  // with model.pressedItem
        bool lastPressValid = false;
        bool lastPressOverTip = false;  // the tooltip was shown at that press
        uint32_t lastPressTime = 0;
        POINT lastPressPt;  // screen
        bool ignoreNextChar = false;
        bool trackingLeave = false;
    } input;

    // The tooltip over clipped texts.
    struct Tip {
        uint32_t column = 0;  // with model.tipItem
        bool shown = false;
        bool timer = false;
        int countdown = 0;  // timer ticks before it shows
        std::string text;
        win::HFONT font = nullptr;
        win::RECT textRect;  // client coordinates of the text it covers
        bool added = false;
    } tip;

    // The control's own drag and drop.
    struct Drag {
        bool active = false;
        bool byMessage = false;
        bool onto = false;  // Ctrl: a full-row mark, the item becomes a child
        uint32_t kind = 0;
        bool allowed = false;
        bool markLast = false;  // the mark sits below the last row
        int markHeight = 0, markOffset = 0;
        int hoverTicks = 0;
        bool hoverTimer = false;
        POINT pt;  // client
        UINT keys = 0;
    } drag;

    struct AutoScroll {
        bool on = false;
        UINT flags = 0;
        int ticks = 0;
    } autoScroll;

    // In-place editing (model.editItem holds the item).
    struct Edit {
        int kind = 0;  // 0 edit box, 1 editable combo box, 2 drop-down list
        uint32_t column = 0;
        bool changed = false;
        bool byChar = false;
        bool callbackText = false;
        bool ending = false;
        bool settingUp = false;
        bool byFocusLoss = false;
        uint32_t startKey = 0;
        std::vector<std::string> list;  // the entries offered, for the image index
    } edit;
};

ControlData* DataOf(HWND hwnd);

// The process-wide drawing resources, shared by the live controls.
struct SharedResources {
    win::HPEN dottedPen = nullptr;
    win::HBRUSH patternBrush = nullptr;
    win::HCURSOR arrow = nullptr, hand = nullptr, no = nullptr;
    // Theme functions: the layer has no theme library, so they stay null.
    void* setWindowTheme = nullptr;
    void* openThemeData = nullptr;
};
// -1 while no control lives; the number of live controls - 1 otherwise.
int SharedResourceCount();
const SharedResources& Resources();
bool TakeResources();
void ReturnResources();

// The default of a colour slot from the system colours.
COLORREF DefaultColour(int slot);
// Recomputes every slot the user did not set.
void ResetDefaultColours(ControlData& d);
// The process-wide default fonts (weight 400 and 700).
win::HFONT DefaultFont(bool bold);
// A font from the process-wide cache.
win::HFONT CachedFont(const win::LOGFONT& lf);

// Painting (WM_PAINT, WM_PRINTCLIENT), item rectangles, drag images and the
// default check-box images.
void PaintControl(ControlData& d, win::HDC dc, const win::RECT& area);
LRESULT GetItemRect(ControlData& d, WPARAM flags, win::RECT* rect);
LRESULT CreateDragImage(ControlData& d, WPARAM column, HTREEITEM item);
win::HIMAGELIST MakeCheckImages();
// The drawn check-box images of column 0 (kind 2) and of check-box columns (kind 3).
void MakeDefaultStateImages(ControlData& d);
void MakeDefaultCellImages(ControlData& d);
bool HasCheckColumn(const ControlData& d);
// Image sizes went to the row height.
void ImageSizesChanged(ControlData& d);
int MeasureItemText(ControlData& d, uint32_t item, uint32_t column);

// Geometry shared by painting and hit testing (client coordinates).
struct ColumnSpan {
    int left = 0, right = 0;
};
ColumnSpan ColumnExtent(const ControlData& d, uint32_t column);
int RowTop(const ControlData& d, uint32_t row);  // INT_MIN when the row is not on screen
struct Column0Layout {
    int left = 0, right = 0;
    int boxes = 0;  // level boxes drawn (indentation = boxes x indent)
    int stateX = 0, stateW = 0;
    int imageX = 0, imageW = 0;
    int textX = 0;
};
Column0Layout LayoutColumn0(const ControlData& d, uint32_t item);
struct CellLayout {
    int left = 0, right = 0;
    int imageX = 0, imageW = 0;
    int textX = 0, textRight = 0;
};
CellLayout LayoutCell(const ControlData& d, uint32_t item, uint32_t column);
win::HIMAGELIST CellImageList(const ControlData& d, uint32_t column);

// Input: hit testing, selection, mouse, keys, search, check boxes.
struct Hit {
    uint32_t item = 0;
    UINT flags = 0;
    uint32_t column = 0;
    int64_t row = -1;
};
Hit HitTest(ControlData& d, POINT client);
LRESULT InputMessage(ControlData& d, UINT msg, WPARAM w, LPARAM l);
bool IsInputMessage(UINT msg);
LRESULT SetMarkCell(ControlData& d, WPARAM column, LPARAM item);
LRESULT SetHotCell(ControlData& d, WPARAM column, LPARAM item);
LRESULT SelectCell(ControlData& d, WPARAM column, LPARAM item);
LRESULT GetSearchString(char* buffer);
// Toggles the check box of column 0 (by click or Space); false when locked.
bool ToggleCheckBox(ControlData& d, uint32_t item, POINT pt);
// Scrolls horizontally with a scroll request; answers whether it moved.
bool ScrollHorizontally(ControlData& d, int x, uint32_t reason);
int MaxScrollX(const ControlData& d);
void EnsureColumnVisible(ControlData& d, uint32_t column, uint32_t reason);
LRESULT SendMouseNotify(ControlData& d, UINT code, const Hit& hit, POINT pt);

// Tracking: hot cells, tooltips, drag and drop, auto scroll, timers.
void TrackMouse(ControlData& d, POINT client, WPARAM keys);
void MouseLeft(ControlData& d);
void SetupTooltip(ControlData& d);
void HideTip(ControlData& d);
LRESULT TooltipNotify(ControlData& d, NMHDR& hdr);
void StartDrag(ControlData& d, uint32_t item, bool byMessage);
void DragMove(ControlData& d, POINT client, WPARAM keys);
void Drop(ControlData& d, POINT client);
void CancelDrag(ControlData& d, bool notify);
LRESULT SetDropMark(ControlData& d, int height, LPARAM item, int offset = 0);
LRESULT SetAutoScroll(ControlData& d, WPARAM flags, LPARAM period);
void OnTimer(ControlData& d, UINT_PTR id);

// In-place editing.
LRESULT EditLabel(ControlData& d, WPARAM flags, LPARAM item);
LRESULT EndEditNow(ControlData& d, bool cancel);
// Starts an edit of the cell by its column's mode or through
// TVN_BEGINEDITREQUEST; answers whether an editor started (or a mode acted).
bool StartEdit(ControlData& d, uint32_t item, uint32_t column, uint32_t startKey, POINT pt);
void EndEdit(ControlData& d, bool cancel, bool byReturn);
LRESULT EditorCommand(ControlData& d, WPARAM w, LPARAM l);
LRESULT ClipboardMessage(ControlData& d, UINT msg);
void DestroyEditor(ControlData& d);

// Column messages and the header's notifications.
LRESULT ColumnMessage(ControlData& d, UINT msg, WPARAM w, LPARAM l);
LRESULT HeaderNotify(ControlData& d, NMHDR& hdr);
void ColumnsAfterResize(ControlData& d, int width);

LRESULT TreeListProc(HWND hwnd, UINT msg, WPARAM wParam, LPARAM lParam);

}  // namespace treelist

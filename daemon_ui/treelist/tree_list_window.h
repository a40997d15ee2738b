#pragma once
// The control record behind a "TreeList" window, its shared resources and
// colour slots. Reached by the window procedure and by tests.
#include <array>
#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <thread>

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
    bool editing = false;
    bool syncingHeader = false;  // header notifications caused by our own updates are ignored
    uint32_t markedColumns = 0;
    int buttonHalf = 0;
    uint32_t lastScrollTick = 0;
    bool vscrollQueued = false;
    bool forceVScroll = false;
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

// Column messages and the header's notifications.
LRESULT ColumnMessage(ControlData& d, UINT msg, WPARAM w, LPARAM l);
LRESULT HeaderNotify(ControlData& d, NMHDR& hdr);
void ColumnsAfterResize(ControlData& d, int width);

LRESULT TreeListProc(HWND hwnd, UINT msg, WPARAM wParam, LPARAM lParam);

}  // namespace treelist

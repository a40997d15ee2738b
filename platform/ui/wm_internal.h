#pragma once
// Inside of the window manager, shared by its source files.
#include <cairo.h>
#include <glib.h>

#include <condition_variable>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "platform/ui/backend.h"
#include "platform/ui/window.h"

namespace win {

struct MenuRecord;

struct ClassRecord {
    std::string name;
    WNDCLASS wc;
};

struct ScrollBarState {
    int min = 0, max = 0, page = 0, pos = 0, track = 0;
    UINT disabled = 0;  // ESB_DISABLE_* bits
    bool autoDisabled = false;  // disabled by SIF_DISABLENOSCROLL, enabled again when needed
};

struct Window {
    HWND hwnd;
    std::shared_ptr<ClassRecord> cls;
    WNDPROC proc = nullptr;
    DWORD style = 0, exStyle = 0;
    HWND parent;  // children
    HWND owner;   // top levels
    std::vector<HWND> children;  // front = top of the z-order
    RECT rect;                   // parent client coordinates, or screen for top levels
    RECT client;                 // window coordinates
    std::string text;
    LONG_PTR id = 0, userData = 0;
    std::vector<uint8_t> extra;
    cairo_surface_t* surface = nullptr;
    cairo_region_t* update = nullptr;  // client coordinates
    bool erase = false;
    bool redraw = true;
    bool iconic = false;
    bool destroying = false;
    bool created = false;
    ScrollBarState bars[2];
    ~Window();
};

struct TimerRecord {
    HWND hwnd;
    UINT_PTR id = 0;
    UINT period = 0;
    uint64_t due = 0;
    TIMERPROC proc = nullptr;
    std::function<void()> internal;  // the layer's own timers (scroll-bar repeat)
    bool pending = false;            // a WM_TIMER is out and not yet handled
};

struct SentRecord {
    MSG msg;
    LRESULT result = 0;
    bool done = false;
};

struct ModalFrame {
    HWND hwnd;
    bool ended = false;
    LRESULT result = 0;
};

struct ScrollTrack {
    bool active = false;
    HWND hwnd;
    int bar = 0;
    int part = 0;  // 1 arrow up, 2 page up, 3 thumb, 4 page down, 5 arrow down
    int grabOffset = 0;
    POINT last;
    UINT_PTR timer = 0;
};

struct State {
    std::unique_ptr<Backend> backend;
    std::thread::id owner;
    GMainContext* context = nullptr;
    std::function<void(const std::string&)> errorSink;

    std::map<std::string, std::shared_ptr<ClassRecord>> classes;  // lower-case names
    std::unordered_map<uint64_t, std::shared_ptr<Window>> windows;
    std::vector<HWND> topLevels;  // front = top of the z-order
    uint64_t nextId = 0x10000;

    // Shared with other threads.
    std::mutex queueMutex;
    std::condition_variable sentDone;
    std::deque<MSG> posted;
    std::deque<std::shared_ptr<SentRecord>> sent;
    std::unordered_set<uint64_t> live;  // ids of windows that exist
    bool quit = false;
    int quitCode = 0;

    std::vector<TimerRecord> timers;
    UINT_PTR nextInternalTimer = 0x7FFF0000;
    std::vector<ModalFrame*> modal;
    MSG current;  // the message being handled, for GetMessageTime

    HWND focus, capture, active;
    HWND trackLeave;
    POINT cursor;
    HCURSOR cursorShape = nullptr;
    uint8_t keys[256] = {};
    struct {
        HWND hwnd;
        UINT message = 0;
        DWORD time = 0;
        POINT pt;
    } lastClick;
    ScrollTrack scroll;

    std::unordered_map<uint64_t, std::shared_ptr<MenuRecord>> systemMenus;  // system-menu extras

    COLORREF colors[COLOR_COUNT] = {};
    GdiObject* colorBrushes[COLOR_COUNT] = {};
    HWND clipboardOwner;
    bool clipboardOpen = false;
};

State& S();
Window* Find(HWND hwnd);
std::shared_ptr<Window> FindShared(HWND hwnd);
bool OnOwnerThread();

// Calls into a window procedure with the exception boundary.
LRESULT CallProc(WNDPROC proc, HWND hwnd, UINT msg, WPARAM wParam, LPARAM lParam);
LRESULT SendNow(HWND hwnd, UINT msg, WPARAM wParam, LPARAM lParam);
void PostInput(HWND hwnd, UINT msg, WPARAM wParam, LPARAM lParam);

// Geometry.
RECT ClientInWindow(const Window& w);
POINT WindowOrigin(const Window& w);  // screen position of the window's top-left
void Relayout(Window& w, bool sendSize);
void InvalidateNonClient(Window& w);
bool IsVisibleChain(const Window& w);
bool IsEnabledChain(const Window& w);

// Non-client parts (nonclient.cpp).
void DrawNonClient(Window& w);
// Scroll-bar geometry of `bar` in window coordinates; false when hidden.
bool ScrollBarRect(const Window& w, int bar, RECT* out);
int ScrollHitPart(const Window& w, int bar, POINT windowPt);
void ScrollTrackStart(Window& w, int bar, POINT windowPt);
void ScrollTrackMove(POINT screen);
void ScrollTrackEnd(POINT screen);

// Timers owned by the layer.
UINT_PTR SetInternalTimer(HWND hwnd, UINT elapseMs, std::function<void()> fn);
void KillInternalTimer(UINT_PTR id);
void KillWindowTimers(HWND hwnd);

// Input state (input.cpp).
void ForgetWindowInput(HWND hwnd);
void InitSystemValues();
void RegisterControlClasses();
void ForgetShellState(HWND hwnd);
void FreeSystemValues();
// Mouse messages of windows with TTF_SUBCLASS tools reach their tooltips.
void RelayMouseToTips(const MSG& msg);

}  // namespace win

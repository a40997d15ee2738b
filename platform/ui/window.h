#pragma once
// The window manager: classes, windows, messages, the loop, timers, focus,
// capture, painting, scroll bars, clipboard and system values.
//
// Everything runs on the thread that called Initialize (the window thread),
// except PostMessage, PostThreadMessage and SendMessage, which any thread may
// call (a send from another thread waits until the window thread handles it).
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "platform/ui/backend.h"
#include "platform/ui/win_types.h"

struct _cairo_surface;  // cairo_surface_t
struct _cairo;          // cairo_t

namespace win {

struct DC;
using HDC = DC*;

// Set up the layer on the calling thread with `backend`; Shutdown destroys
// every window left and drops the back end.
void Initialize(std::unique_ptr<Backend> backend);
void Shutdown();
bool IsInitialized();
Backend& GetBackend();

// Where errors of the layer go (an exception in a window procedure, for one).
// The default writes to stderr.
void SetErrorSink(std::function<void(const std::string&)> sink);
void ReportError(const std::string& text);

// Classes.
ATOM RegisterClass(const WNDCLASS& wc);
bool UnregisterClass(const char* name);
bool GetClassInfo(const char* name, WNDCLASS* out);
std::string GetClassName(HWND hwnd);

// Windows.
HWND CreateWindowEx(DWORD exStyle, const char* className, const char* text, DWORD style, int x, int y, int cx,
                    int cy, HWND parent, UINT_PTR id, void* createParams);
bool DestroyWindow(HWND hwnd);
bool IsWindow(HWND hwnd);
LRESULT DefWindowProc(HWND hwnd, UINT msg, WPARAM wParam, LPARAM lParam);
LRESULT CallWindowProc(WNDPROC proc, HWND hwnd, UINT msg, WPARAM wParam, LPARAM lParam);
LONG_PTR GetWindowLongPtr(HWND hwnd, int index);
LONG_PTR SetWindowLongPtr(HWND hwnd, int index, LONG_PTR value);
HWND GetParent(HWND hwnd);
HWND GetWindow(HWND hwnd, UINT cmd);
HWND GetAncestorTop(HWND hwnd);
HWND GetDlgItem(HWND parent, int id);
int GetDlgCtrlID(HWND hwnd);
bool IsChild(HWND parent, HWND hwnd);

bool ShowWindow(HWND hwnd, int cmd);  // answers whether it was visible before
bool IsWindowVisible(HWND hwnd);
bool IsIconic(HWND hwnd);
bool EnableWindow(HWND hwnd, bool enable);  // answers whether it was disabled before
bool IsWindowEnabled(HWND hwnd);
bool SetWindowText(HWND hwnd, const std::string& text);
std::string GetWindowText(HWND hwnd);
int GetWindowTextLength(HWND hwnd);

bool SetWindowPos(HWND hwnd, HWND insertAfter, int x, int y, int cx, int cy, UINT flags);
bool MoveWindow(HWND hwnd, int x, int y, int cx, int cy, bool repaint);
bool GetClientRect(HWND hwnd, RECT* out);
bool GetWindowRect(HWND hwnd, RECT* out);  // screen coordinates
bool ClientToScreen(HWND hwnd, POINT* pt);
bool ScreenToClient(HWND hwnd, POINT* pt);
int MapWindowPoints(HWND from, HWND to, POINT* pts, UINT count);
HWND WindowFromPoint(POINT screen);
HWND ChildWindowFromPoint(HWND parent, POINT client);

// Messages and the loop.
LRESULT SendMessage(HWND hwnd, UINT msg, WPARAM wParam = 0, LPARAM lParam = 0);
bool PostMessage(HWND hwnd, UINT msg, WPARAM wParam = 0, LPARAM lParam = 0);
void PostQuitMessage(int exitCode);
bool GetMessage(MSG* msg, HWND filter = nullptr, UINT min = 0, UINT max = 0);
bool PeekMessage(MSG* msg, HWND filter, UINT min, UINT max, UINT remove);
bool TranslateMessage(const MSG* msg);
LRESULT DispatchMessage(const MSG* msg);
DWORD GetMessageTime();
POINT GetMessagePos();
// Runs GetMessage / TranslateMessage / DispatchMessage until WM_QUIT; answers its code.
int RunMessageLoop();
// A nested loop that runs until EndModalLoop(hwnd, ...) or until `hwnd` is
// destroyed (answers `whenDestroyed` then). A WM_QUIT seen inside ends it and
// is posted again for the outer loop.
LRESULT RunModalLoop(HWND hwnd, LRESULT whenDestroyed = 0);
bool EndModalLoop(HWND hwnd, LRESULT result);
// Handles every message ready now (posted, paint, timers due) without waiting.
void PumpPending();
// Pumps until `done()` holds or `timeoutMs` of clock time passed; answers done().
bool PumpUntil(const std::function<bool()>& done, uint64_t timeoutMs);

// Timers: a WM_TIMER is made only when nothing else waits, at most one per timer
// at a time; the next is due one period after it was handed out.
UINT_PTR SetTimer(HWND hwnd, UINT_PTR id, UINT elapseMs, TIMERPROC proc = nullptr);
bool KillTimer(HWND hwnd, UINT_PTR id);
DWORD GetTickCount();
uint64_t GetTickCount64();

// Focus, capture, mouse.
HWND SetFocus(HWND hwnd);
HWND GetFocus();
HWND SetCapture(HWND hwnd);
bool ReleaseCapture();
HWND GetCapture();
bool TrackMouseEvent(TRACKMOUSEEVENT* tme);
bool GetCursorPos(POINT* pt);
HCURSOR LoadCursor(int id);
HCURSOR SetCursor(HCURSOR cursor);
int CursorId(HCURSOR cursor);
SHORT GetKeyState(int vk);
SHORT GetAsyncKeyState(int vk);
UINT GetDoubleClickTime();
HWND SetActiveWindow(HWND hwnd);
HWND GetActiveWindow();
bool SetForegroundWindow(HWND hwnd);

// Painting.
struct PAINTSTRUCT {
    HDC hdc = nullptr;
    BOOL fErase = 0;
    RECT rcPaint;
};
bool InvalidateRect(HWND hwnd, const RECT* rect, bool erase);
bool ValidateRect(HWND hwnd, const RECT* rect);
bool GetUpdateRect(HWND hwnd, RECT* out, bool erase);
bool UpdateWindow(HWND hwnd);
bool RedrawWindow(HWND hwnd, const RECT* rect, UINT flags);
HDC BeginPaint(HWND hwnd, PAINTSTRUCT* ps);
bool EndPaint(HWND hwnd, const PAINTSTRUCT* ps);
HDC GetDC(HWND hwnd);
int ReleaseDC(HWND hwnd, HDC hdc);

// Scroll bars of a window (SB_HORZ, SB_VERT).
int SetScrollInfo(HWND hwnd, int bar, const SCROLLINFO* si, bool redraw);
bool GetScrollInfo(HWND hwnd, int bar, SCROLLINFO* si);
int SetScrollPos(HWND hwnd, int bar, int pos, bool redraw);
int GetScrollPos(HWND hwnd, int bar);
bool ShowScrollBar(HWND hwnd, int bar, bool show);
bool EnableScrollBar(HWND hwnd, int bar, UINT arrows);

// Clipboard (UTF-8 text).
bool OpenClipboard(HWND owner);
bool CloseClipboard();
bool EmptyClipboard();
bool IsClipboardFormatAvailable(UINT format);
bool SetClipboardText(const std::string& text);
std::optional<std::string> GetClipboardText();

// System values.
COLORREF GetSysColor(int index);
HBRUSH GetSysColorBrush(int index);
void SetSysColor(int index, COLORREF color);  // sends WM_SYSCOLORCHANGE to top levels
int GetSystemMetrics(int index);
struct LOGFONT;
bool SystemParametersInfo(UINT action, UINT param, void* out, UINT winIni);
struct MONITORINFO {
    DWORD cbSize = sizeof(MONITORINFO);
    RECT rcMonitor;
    RECT rcWork;
    DWORD dwFlags = 0;
};
using HMONITOR = const void*;
HMONITOR MonitorFromPoint(POINT pt, DWORD flags);
bool GetMonitorInfo(HMONITOR monitor, MONITORINFO* out);

// Rectangle helpers.
bool SetRect(RECT* r, int left, int top, int right, int bottom);
bool SetRectEmpty(RECT* r);
bool IsRectEmpty(const RECT* r);
bool PtInRect(const RECT* r, POINT pt);
bool IntersectRect(RECT* out, const RECT* a, const RECT* b);
bool UnionRect(RECT* out, const RECT* a, const RECT* b);
bool OffsetRect(RECT* r, int dx, int dy);
bool InflateRect(RECT* r, int dx, int dy);
bool EqualRect(const RECT* a, const RECT* b);

// For back ends: the pixels of a window (its own surface, window coordinates,
// non-client parts included). Valid until the window is resized or destroyed.
::_cairo_surface* WindowSurface(HWND hwnd);
// Draws `hwnd` with its visible children at the origin of `cr`, as it shows
// on the screen.
void ComposeWindow(HWND hwnd, ::_cairo* cr);
// When the earliest timer is due (clock milliseconds), if any.
std::optional<uint64_t> NextTimerDue();
// Brings the non-client parts of `hwnd` up to date on its surface.
void PaintNonClient(HWND hwnd);

}  // namespace win

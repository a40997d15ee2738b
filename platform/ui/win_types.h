/*
 * Declares the handle, geometry and message types the window layer passes around, the helpers that
 * pack and split the 16-bit halves of message parameters, and the numeric constants the window
 * code compares against. HWND is a small value type wrapping an id. The std::hash specialisation
 * at the end lets it key unordered containers. Colours keep red in the low byte, so RGB and the
 * Get?Value readers must be used together.
 */
#pragma once
// Win32-shaped types and constants of the window layer. Text is UTF-8.
// Values the window code relies on by number follow the classic ones; the
// rest are our own.
#include <cstddef>
#include <cstdint>
#include <functional>

namespace win {

using UINT = uint32_t;
using DWORD = uint32_t;
using WORD = uint16_t;
using BYTE = uint8_t;
using BOOL = int;
using LONG = int32_t;
using ATOM = uint16_t;
using WPARAM = uint64_t;
using LPARAM = int64_t;
using LRESULT = int64_t;
using LONG_PTR = int64_t;
using UINT_PTR = uint64_t;
using COLORREF = uint32_t;  // 0x00BBGGRR
using SHORT = int16_t;

// A window handle: a 64-bit id, never reused within a run; 0 is none.
struct HWND {
    // 0 means no window; the window manager issues ids by counting up.
    uint64_t id = 0;
    constexpr HWND() = default;
    // Implicit from nullptr so `HWND h = nullptr` and nullptr arguments work. The integer
    // constructor is explicit so plain numbers never turn into handles by accident.
    constexpr HWND(std::nullptr_t) {}
    constexpr explicit HWND(uint64_t v) : id(v) {}
    constexpr explicit operator bool() const { return id != 0; }
    friend constexpr bool operator==(HWND a, HWND b) { return a.id == b.id; }
};

// Handles travel in message parameters as their raw id; HwndFrom reverses this, so
// HwndFrom(ToLParam(h)) == h.
inline LPARAM ToLParam(HWND h)
{
    return static_cast<LPARAM>(h.id);
}
inline WPARAM ToWParam(HWND h)
{
    return static_cast<WPARAM>(h.id);
}
inline HWND HwndFrom(int64_t v)
{
    return HWND(static_cast<uint64_t>(v));
}

struct POINT {
    LONG x = 0, y = 0;
    friend bool operator==(const POINT&, const POINT&) = default;
};
struct SIZE {
    LONG cx = 0, cy = 0;
    friend bool operator==(const SIZE&, const SIZE&) = default;
};
// Half open: right and bottom are outside.
struct RECT {
    LONG left = 0, top = 0, right = 0, bottom = 0;
    friend bool operator==(const RECT&, const RECT&) = default;
};

struct MSG {
    HWND hwnd;
    UINT message = 0;
    WPARAM wParam = 0;
    LPARAM lParam = 0;
    DWORD time = 0;
    POINT pt;
};

struct NMHDR {
    HWND hwndFrom;
    UINT_PTR idFrom = 0;
    UINT code = 0;
};
// Handle (8) plus id (8) plus code (4), padded to 8-byte alignment, gives 24; a size change in any
// field stops the build here.
static_assert(sizeof(NMHDR) == 24);

using WNDPROC = LRESULT (*)(HWND, UINT, WPARAM, LPARAM);
using TIMERPROC = void (*)(HWND, UINT, UINT_PTR, DWORD);

struct CursorRecord;
using HCURSOR = const CursorRecord*;
struct GdiObject;
using HBRUSH = GdiObject*;
struct IconRecord;
using HICON = IconRecord*;

struct CREATESTRUCT {
    void* lpCreateParams = nullptr;
    HWND hMenuOrId;  // unused
    UINT_PTR id = 0;
    HWND hwndParent;
    int cy = 0, cx = 0, y = 0, x = 0;
    LONG style = 0;
    const char* lpszName = nullptr;
    const char* lpszClass = nullptr;
    DWORD dwExStyle = 0;
};

struct WNDCLASS {
    UINT style = 0;
    WNDPROC lpfnWndProc = nullptr;
    int cbClsExtra = 0;
    int cbWndExtra = 0;
    HCURSOR hCursor = nullptr;
    HBRUSH hbrBackground = nullptr;
    const char* lpszClassName = nullptr;
};

struct STYLESTRUCT {
    DWORD styleOld = 0;
    DWORD styleNew = 0;
};

struct SCROLLINFO {
    UINT cbSize = sizeof(SCROLLINFO);
    UINT fMask = 0;
    int nMin = 0;
    int nMax = 0;
    UINT nPage = 0;
    int nPos = 0;
    int nTrackPos = 0;
};

struct TRACKMOUSEEVENT {
    DWORD cbSize = sizeof(TRACKMOUSEEVENT);
    DWORD dwFlags = 0;
    HWND hwndTrack;
    DWORD dwHoverTime = 0;
};

// Reads the low 16 bits; HIWORD reads bits 16 to 31. Bits above 31 are ignored by both.
constexpr WORD LOWORD(uint64_t v)
{
    return static_cast<WORD>(v & 0xFFFF);
}
constexpr WORD HIWORD(uint64_t v)
{
    return static_cast<WORD>((v >> 16) & 0xFFFF);
}
// Each half is masked to 16 bits and the result stays a non-negative 32-bit value. For example,
// MAKELPARAM(-1, 2) is 0x0002FFFF, and GET_X_LPARAM reads the low half back as -1.
constexpr LPARAM MAKELPARAM(int lo, int hi)
{
    return static_cast<LPARAM>(
        static_cast<uint32_t>((static_cast<uint32_t>(hi) & 0xFFFF) << 16 | (static_cast<uint32_t>(lo) & 0xFFFF)));
}
constexpr WPARAM MAKEWPARAM(int lo, int hi)
{
    return static_cast<WPARAM>(MAKELPARAM(lo, hi));
}
// Reading the half as SHORT keeps negative coordinates: a low half of 0xFFF6 gives -10, where
// LOWORD alone would give 65526.
constexpr int GET_X_LPARAM(LPARAM l)
{
    return static_cast<SHORT>(LOWORD(static_cast<uint64_t>(l)));
}
constexpr int GET_Y_LPARAM(LPARAM l)
{
    return static_cast<SHORT>(HIWORD(static_cast<uint64_t>(l)));
}
// The high half is read signed, so 0xFF88 gives -120.
constexpr int GET_WHEEL_DELTA_WPARAM(WPARAM w)
{
    return static_cast<SHORT>(HIWORD(w));
}
// Each component is masked to 8 bits, red low and blue in bits 16 to 23; for example,
// RGB(0,120,215) is 0x00D77800, and RGB(256,0,0) has red 0.
constexpr COLORREF RGB(int r, int g, int b)
{
    return static_cast<COLORREF>((r & 0xFF) | (g & 0xFF) << 8 | (b & 0xFF) << 16);
}
constexpr int GetRValue(COLORREF c)
{
    return c & 0xFF;
}
constexpr int GetGValue(COLORREF c)
{
    return (c >> 8) & 0xFF;
}
constexpr int GetBValue(COLORREF c)
{
    return (c >> 16) & 0xFF;
}

// Window messages.
enum : UINT {
    WM_NULL = 0x0000,
    WM_CREATE = 0x0001,
    WM_DESTROY = 0x0002,
    WM_MOVE = 0x0003,
    WM_SIZE = 0x0005,
    WM_SETFOCUS = 0x0007,
    WM_KILLFOCUS = 0x0008,
    WM_ENABLE = 0x000A,
    WM_SETREDRAW = 0x000B,
    WM_SETTEXT = 0x000C,
    WM_GETTEXT = 0x000D,
    WM_GETTEXTLENGTH = 0x000E,
    WM_PAINT = 0x000F,
    WM_CLOSE = 0x0010,
    WM_QUIT = 0x0012,
    WM_ERASEBKGND = 0x0014,
    WM_SYSCOLORCHANGE = 0x0015,
    WM_SHOWWINDOW = 0x0018,
    WM_SETCURSOR = 0x0020,
    WM_ICONERASEBKGND = 0x0027,
    WM_DRAWITEM = 0x002B,
    WM_SETFONT = 0x0030,
    WM_GETFONT = 0x0031,
    WM_QUERYDRAGICON = 0x0037,
    WM_NOTIFY = 0x004E,
    WM_CONTEXTMENU = 0x007B,
    WM_STYLECHANGING = 0x007C,
    WM_STYLECHANGED = 0x007D,
    WM_GETICON = 0x007F,
    WM_SETICON = 0x0080,
    WM_NCCREATE = 0x0081,
    WM_NCDESTROY = 0x0082,
    WM_GETDLGCODE = 0x0087,
    WM_KEYDOWN = 0x0100,
    WM_KEYUP = 0x0101,
    WM_CHAR = 0x0102,
    WM_SYSKEYDOWN = 0x0104,
    WM_SYSKEYUP = 0x0105,
    WM_COMMAND = 0x0111,
    WM_SYSCOMMAND = 0x0112,
    WM_TIMER = 0x0113,
    WM_HSCROLL = 0x0114,
    WM_VSCROLL = 0x0115,
    WM_MOUSEMOVE = 0x0200,
    WM_LBUTTONDOWN = 0x0201,
    WM_LBUTTONUP = 0x0202,
    WM_LBUTTONDBLCLK = 0x0203,
    WM_RBUTTONDOWN = 0x0204,
    WM_RBUTTONUP = 0x0205,
    WM_RBUTTONDBLCLK = 0x0206,
    WM_MBUTTONDOWN = 0x0207,
    WM_MBUTTONUP = 0x0208,
    WM_MBUTTONDBLCLK = 0x0209,
    WM_MOUSEWHEEL = 0x020A,
    WM_CAPTURECHANGED = 0x0215,
    WM_MOUSELEAVE = 0x02A3,
    WM_CUT = 0x0300,
    WM_COPY = 0x0301,
    WM_PASTE = 0x0302,
    WM_CLEAR = 0x0303,
    WM_PRINTCLIENT = 0x0318,
    // Values from WM_USER up are left to a window class's own messages, and from WM_APP up to the
    // application's.
    WM_USER = 0x0400,
    WM_APP = 0x8000,
    CCM_GETUNICODEFORMAT = 0x2006,
};
constexpr LPARAM PRF_CLIENT = 4;
constexpr int SIZE_RESTORED = 0;
constexpr int SIZE_MINIMIZED = 1;
// DefWindowProc masks off the low four bits of wParam before comparing, so 0xF061 also closes.
constexpr int SC_CLOSE = 0xF060;
constexpr WPARAM ICON_SMALL = 0, ICON_BIG = 1;
// A top level with a taskbar button (the opposite of WS_EX_TOOLWINDOW).
constexpr DWORD WS_EX_APPWINDOW = 0x40000;

// Class and window styles.
constexpr UINT CS_VREDRAW = 0x1, CS_HREDRAW = 0x2, CS_DBLCLKS = 0x8;
// In CreateWindowEx, WS_CHILD decides whether the parent argument becomes a parent or an owner.
// ShowWindow and EnableWindow toggle WS_VISIBLE and WS_DISABLED.
constexpr DWORD WS_POPUP = 0x80000000, WS_CHILD = 0x40000000, WS_MINIMIZE = 0x20000000, WS_VISIBLE = 0x10000000,
                WS_DISABLED = 0x08000000, WS_CLIPSIBLINGS = 0x04000000, WS_CLIPCHILDREN = 0x02000000,
                WS_BORDER = 0x00800000, WS_VSCROLL = 0x00200000, WS_HSCROLL = 0x00100000, WS_GROUP = 0x00020000,
                WS_TABSTOP = 0x00010000;
// WS_CAPTION is WS_BORDER | WS_DLGFRAME, so a captioned window also passes Relayout's WS_BORDER
// test and loses one pixel of client on each side.
constexpr DWORD WS_CAPTION = 0x00C00000, WS_DLGFRAME = 0x00400000, WS_SYSMENU = 0x00080000, WS_THICKFRAME = 0x00040000;
// WS_EX_CLIENTEDGE makes Relayout take SM_CXEDGE (2) pixels off each side of the client area.
constexpr DWORD WS_EX_TOPMOST = 0x8, WS_EX_TOOLWINDOW = 0x80, WS_EX_CLIENTEDGE = 0x200;

// Window longs.
constexpr int GWLP_WNDPROC = -4, GWLP_HWNDPARENT = -8, GWLP_ID = -12, GWL_STYLE = -16, GWL_EXSTYLE = -20,
              GWLP_USERDATA = -21;
// GW_HWNDNEXT and GW_HWNDPREV walk the sibling list, whose front is the top of the z-order.
constexpr UINT GW_HWNDNEXT = 2, GW_HWNDPREV = 3, GW_OWNER = 4, GW_CHILD = 5;

// ShowWindow / SetWindowPos.
constexpr int SW_HIDE = 0, SW_SHOWNORMAL = 1, SW_SHOWMINIMIZED = 2, SW_SHOWNOACTIVATE = 4, SW_SHOW = 5, SW_MINIMIZE = 6,
              SW_SHOWNA = 8, SW_RESTORE = 9;
constexpr UINT SWP_NOSIZE = 0x1, SWP_NOMOVE = 0x2, SWP_NOZORDER = 0x4, SWP_NOACTIVATE = 0x10, SWP_FRAMECHANGED = 0x20,
               SWP_SHOWWINDOW = 0x40, SWP_HIDEWINDOW = 0x80;
// A null handle: SetWindowPos puts the window at the front, as for no insertAfter at all.
inline const HWND HWND_TOP{};
// The top bit keeps these apart from the counted-up handles of real windows. SetWindowPos checks
// for them before searching the siblings. HWND_TOPMOST only moves a window to the front, like
// HWND_TOP.
inline const HWND HWND_BOTTOM{1ull << 63 | 1};
inline const HWND HWND_TOPMOST{1ull << 63 | 2};

// Painting.
constexpr UINT RDW_INVALIDATE = 0x1, RDW_ERASE = 0x4, RDW_VALIDATE = 0x8, RDW_ALLCHILDREN = 0x80, RDW_UPDATENOW = 0x100,
               RDW_FRAME = 0x400;

// Messages in the queue.
constexpr UINT PM_NOREMOVE = 0, PM_REMOVE = 1;

// Mouse and keys.
constexpr WPARAM MK_LBUTTON = 1, MK_RBUTTON = 2, MK_SHIFT = 4, MK_CONTROL = 8, MK_MBUTTON = 0x10;
constexpr int WHEEL_DELTA = 120;
constexpr DWORD TME_LEAVE = 2, TME_CANCEL = 0x80000000;
// DefWindowProc sets the class cursor only when the low word of WM_SETCURSOR's lParam equals this.
constexpr int HTCLIENT = 1;
enum : UINT {
    VK_LBUTTON = 1,
    VK_RBUTTON = 2,
    VK_MBUTTON = 4,
    VK_BACK = 0x08,
    VK_TAB = 0x09,
    VK_RETURN = 0x0D,
    VK_SHIFT = 0x10,
    VK_CONTROL = 0x11,
    VK_MENU = 0x12,
    VK_CAPITAL = 0x14,
    VK_ESCAPE = 0x1B,
    VK_SPACE = 0x20,
    VK_PRIOR = 0x21,
    VK_NEXT = 0x22,
    VK_END = 0x23,
    VK_HOME = 0x24,
    VK_LEFT = 0x25,
    VK_UP = 0x26,
    VK_RIGHT = 0x27,
    VK_DOWN = 0x28,
    VK_INSERT = 0x2D,
    VK_DELETE = 0x2E,
    VK_F1 = 0x70,
    VK_F2 = 0x71,
    VK_F4 = 0x73,
    VK_F10 = 0x79,
    VK_APPS = 0x5D,  // the context-menu key
};
constexpr UINT DLGC_WANTARROWS = 1, DLGC_WANTTAB = 2, DLGC_WANTALLKEYS = 4, DLGC_WANTCHARS = 0x80;

// Cursors.
constexpr int IDC_ARROW = 32512, IDC_IBEAM = 32513, IDC_WAIT = 32514, IDC_SIZEWE = 32644, IDC_NO = 32648,
              IDC_HAND = 32649;

// Scroll bars.
constexpr int SB_HORZ = 0, SB_VERT = 1, SB_CTL = 2, SB_BOTH = 3;
// SIF_ALL leaves out SIF_DISABLENOSCROLL.
constexpr UINT SIF_RANGE = 1, SIF_PAGE = 2, SIF_POS = 4, SIF_DISABLENOSCROLL = 8, SIF_TRACKPOS = 0x10,
               SIF_ALL = SIF_RANGE | SIF_PAGE | SIF_POS | SIF_TRACKPOS;
constexpr UINT ESB_ENABLE_BOTH = 0, ESB_DISABLE_LTUP = 1, ESB_DISABLE_RTDN = 2, ESB_DISABLE_BOTH = 3;
enum : int {
    SB_LINEUP = 0,
    SB_LINEDOWN = 1,
    SB_PAGEUP = 2,
    SB_PAGEDOWN = 3,
    SB_THUMBPOSITION = 4,
    SB_THUMBTRACK = 5,
    SB_TOP = 6,
    SB_BOTTOM = 7,
    SB_ENDSCROLL = 8,
};

// System colours.
enum : int {
    COLOR_SCROLLBAR = 0,
    COLOR_BACKGROUND = 1,
    COLOR_MENU = 4,
    COLOR_WINDOW = 5,
    COLOR_WINDOWFRAME = 6,
    COLOR_WINDOWTEXT = 8,
    COLOR_HIGHLIGHT = 13,
    COLOR_HIGHLIGHTTEXT = 14,
    COLOR_BTNFACE = 15,
    COLOR_BTNSHADOW = 16,
    COLOR_GRAYTEXT = 17,
    COLOR_BTNTEXT = 18,
    COLOR_BTNHIGHLIGHT = 20,
    COLOR_3DDKSHADOW = 21,
    COLOR_3DLIGHT = 22,
    COLOR_INFOTEXT = 23,
    COLOR_INFOBK = 24,
    COLOR_HOTLIGHT = 26,
    // Size of the colour and brush tables: indexes 0 to 30 are valid. The gaps in this list are
    // real palette entries that have no name here.
    COLOR_COUNT = 31,
};

// System metrics.
enum : int {
    SM_CXSCREEN = 0,
    SM_CYSCREEN = 1,
    SM_CXVSCROLL = 2,
    SM_CYHSCROLL = 3,
    SM_CYVTHUMB = 9,
    SM_CXHTHUMB = 10,
    SM_CXDOUBLECLK = 36,
    SM_CYDOUBLECLK = 37,
    SM_CXEDGE = 45,
    SM_CYEDGE = 46,
    SM_CXBORDER = 5,
    SM_CYBORDER = 6,
    SM_CXDRAG = 68,
    SM_CYDRAG = 69,
};
constexpr UINT SPI_GETICONTITLELOGFONT = 0x1F, SPI_GETWORKAREA = 0x30;
constexpr DWORD MONITOR_DEFAULTTONULL = 0, MONITOR_DEFAULTTOPRIMARY = 1, MONITOR_DEFAULTTONEAREST = 2;

// Clipboard formats.
constexpr UINT CF_TEXT = 1, CF_UNICODETEXT = 13;

// Dialog answers used by the window code.
constexpr int IDOK = 1, IDCANCEL = 2;

}  // namespace win

// Hashes by id only, matching operator==, so equal handles land in the same bucket.
template <>
struct std::hash<win::HWND> {
    size_t operator()(win::HWND h) const noexcept { return std::hash<uint64_t>()(h.id); }
};

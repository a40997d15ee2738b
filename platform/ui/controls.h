#pragma once
// The layer's own window classes, registered by win::Initialize and drawn
// through the drawing context: "SysHeader32", "tooltips_class32", "Edit",
// "ComboBox", "Button", "Static" and "SysIPAddress32".
//
// Texts are UTF-8. Text positions (selections, carets) count bytes and always
// fall on character boundaries; text limits count characters.
#include "platform/ui/gdi.h"
#include "platform/ui/image_list.h"
#include "platform/ui/win_types.h"

namespace win {

inline constexpr const char* WC_HEADER = "SysHeader32";
inline constexpr const char* TOOLTIPS_CLASS = "tooltips_class32";
inline constexpr const char* WC_EDIT = "Edit";
inline constexpr const char* WC_COMBOBOX = "ComboBox";
inline constexpr const char* WC_BUTTON = "Button";
inline constexpr const char* WC_STATIC = "Static";
inline constexpr const char* WC_IPADDRESS = "SysIPAddress32";

// Common notifications (WM_NOTIFY).
constexpr UINT NM_CLICK = static_cast<UINT>(-2), NM_DBLCLK = static_cast<UINT>(-3),
               NM_RCLICK = static_cast<UINT>(-5), NM_RDBLCLK = static_cast<UINT>(-6);

// Owner drawing.
constexpr UINT ODT_BUTTON = 4, ODT_HEADER = 100;
constexpr UINT ODA_DRAWENTIRE = 1;
constexpr UINT ODS_SELECTED = 1, ODS_DISABLED = 4, ODS_FOCUS = 0x10;
struct DRAWITEMSTRUCT {
    UINT CtlType = 0;
    UINT CtlID = 0;
    UINT itemID = 0;
    UINT itemAction = 0;
    UINT itemState = 0;
    HWND hwndItem;
    HDC hDC = nullptr;
    RECT rcItem;
    UINT_PTR itemData = 0;
};

struct WINDOWPOS {
    HWND hwnd;
    HWND hwndInsertAfter;
    int x = 0, y = 0, cx = 0, cy = 0;
    UINT flags = 0;
};

// ---- header ("SysHeader32") ----
constexpr DWORD HDS_HORZ = 0, HDS_BUTTONS = 0x2, HDS_HOTTRACK = 0x4, HDS_HIDDEN = 0x8, HDS_DRAGDROP = 0x40,
                HDS_FULLDRAG = 0x80;
enum : UINT {
    HDM_FIRST = 0x1200, HDM_GETITEMCOUNT = 0x1200, HDM_DELETEITEM = 0x1202, HDM_LAYOUT = 0x1205,
    HDM_HITTEST = 0x1206, HDM_GETITEMRECT = 0x1207, HDM_SETIMAGELIST = 0x1208, HDM_GETIMAGELIST = 0x1209,
    HDM_INSERTITEMW = 0x120A, HDM_GETITEMW = 0x120B, HDM_SETITEMW = 0x120C, HDM_ORDERTOINDEX = 0x120F,
    HDM_GETORDERARRAY = 0x1211, HDM_SETORDERARRAY = 0x1212,
    HDM_INSERTITEM = HDM_INSERTITEMW, HDM_GETITEM = HDM_GETITEMW, HDM_SETITEM = HDM_SETITEMW,
};
constexpr UINT HDI_WIDTH = 0x1, HDI_HEIGHT = HDI_WIDTH, HDI_TEXT = 0x2, HDI_FORMAT = 0x4, HDI_LPARAM = 0x8,
               HDI_BITMAP = 0x10, HDI_IMAGE = 0x20, HDI_ORDER = 0x80;
constexpr int HDF_LEFT = 0, HDF_RIGHT = 1, HDF_CENTER = 2, HDF_JUSTIFYMASK = 3, HDF_IMAGE = 0x800,
              HDF_BITMAP_ON_RIGHT = 0x1000, HDF_STRING = 0x4000, HDF_OWNERDRAW = 0x8000;
constexpr UINT HHT_NOWHERE = 0x1, HHT_ONHEADER = 0x2, HHT_ONDIVIDER = 0x4, HHT_ONDIVOPEN = 0x8,
               HHT_ABOVE = 0x100, HHT_BELOW = 0x200, HHT_TORIGHT = 0x400, HHT_TOLEFT = 0x800;
constexpr UINT HDN_ITEMCHANGINGW = static_cast<UINT>(-320), HDN_ITEMCHANGEDW = static_cast<UINT>(-321),
               HDN_ITEMCLICKW = static_cast<UINT>(-322), HDN_ITEMDBLCLICKW = static_cast<UINT>(-323),
               HDN_DIVIDERDBLCLICKW = static_cast<UINT>(-325), HDN_BEGINTRACKW = static_cast<UINT>(-326),
               HDN_ENDTRACKW = static_cast<UINT>(-327), HDN_TRACKW = static_cast<UINT>(-328),
               HDN_BEGINDRAG = static_cast<UINT>(-310), HDN_ENDDRAG = static_cast<UINT>(-311);

struct HDITEM {
    UINT mask = 0;
    int cxy = 0;
    char* pszText = nullptr;  // UTF-8; on get, a buffer of cchTextMax bytes
    HBITMAP hbm = nullptr;
    int cchTextMax = 0;
    int fmt = 0;
    LPARAM lParam = 0;
    int iImage = 0;
    int iOrder = 0;
};
struct HDLAYOUT {
    RECT* prc = nullptr;
    WINDOWPOS* pwpos = nullptr;
};
struct HDHITTESTINFO {
    POINT pt;
    UINT flags = 0;
    int iItem = -1;
};
struct NMHEADER {
    NMHDR hdr;
    int iItem = -1;
    int iButton = 0;
    HDITEM* pitem = nullptr;
};

// ---- tooltip ("tooltips_class32") ----
constexpr DWORD TTS_ALWAYSTIP = 0x1, TTS_NOPREFIX = 0x2;
constexpr UINT TTF_IDISHWND = 0x1, TTF_CENTERTIP = 0x2, TTF_SUBCLASS = 0x10, TTF_TRACK = 0x20,
               TTF_ABSOLUTE = 0x80, TTF_TRANSPARENT = 0x100;
enum : UINT {
    TTM_ACTIVATE = 0x401, TTM_SETTIPBKCOLOR = 0x413, TTM_SETTIPTEXTCOLOR = 0x414, TTM_TRACKACTIVATE = 0x411,
    TTM_TRACKPOSITION = 0x412, TTM_GETMAXTIPWIDTH = 0x419, TTM_SETMAXTIPWIDTH = 0x418, TTM_POP = 0x41C,
    TTM_UPDATE = 0x41D, TTM_ADJUSTRECT = 0x41F, TTM_ADDTOOLW = 0x432, TTM_DELTOOLW = 0x433,
    TTM_NEWTOOLRECTW = 0x434, TTM_GETTOOLCOUNT = 0x40D, TTM_UPDATETIPTEXTW = 0x439,
    TTM_ADDTOOL = TTM_ADDTOOLW, TTM_DELTOOL = TTM_DELTOOLW, TTM_RELAYEVENT = 0x407, TTM_SETDELAYTIME = 0x403,
    TTM_GETDELAYTIME = 0x415,
};
// TTM_SETDELAYTIME: which delay (wParam); lParam's low word is the time in
// ms, -1 for the default (500 ms to show, ten times that to pop).
constexpr WPARAM TTDT_AUTOMATIC = 0, TTDT_RESHOW = 1, TTDT_AUTOPOP = 2, TTDT_INITIAL = 3;
// Tools without TTF_TRACK are hover tools: the tip shows when the mouse rests
// on the tool (its rectangle in `hwnd`, or the window `uId` with
// TTF_IDISHWND) and hides when it leaves, on a click, or after the pop time.
// The owner hands mouse messages on with TTM_RELAYEVENT (lParam: MSG*), or
// the tool has TTF_SUBCLASS and the layer does it.
constexpr UINT TTN_GETDISPINFOW = static_cast<UINT>(-530), TTN_NEEDTEXTW = TTN_GETDISPINFOW,
               TTN_SHOW = static_cast<UINT>(-521), TTN_POP = static_cast<UINT>(-522);
// The tool's text is asked for with TTN_GETDISPINFOW each time it is shown.
inline char* const LPSTR_TEXTCALLBACK = reinterpret_cast<char*>(static_cast<intptr_t>(-1));

struct TTTOOLINFO {
    UINT cbSize = sizeof(TTTOOLINFO);
    UINT uFlags = 0;
    HWND hwnd;
    UINT_PTR uId = 0;
    RECT rect;
    void* hinst = nullptr;
    char* lpszText = nullptr;  // UTF-8 or LPSTR_TEXTCALLBACK
    LPARAM lParam = 0;
};
struct NMTTDISPINFO {
    NMHDR hdr;
    char* lpszText = nullptr;  // point at szText, or at a string that outlives the call
    char szText[80] = {};
    void* hinst = nullptr;
    UINT uFlags = 0;
    LPARAM lParam = 0;
};

// ---- edit ("Edit", single line) ----
constexpr DWORD ES_LEFT = 0, ES_CENTER = 1, ES_RIGHT = 2, ES_AUTOHSCROLL = 0x80, ES_NOHIDESEL = 0x100,
                ES_READONLY = 0x800, ES_NUMBER = 0x2000;
enum : UINT {
    EM_GETSEL = 0xB0, EM_SETSEL = 0xB1, EM_REPLACESEL = 0xC2, EM_GETMODIFY = 0xB8, EM_SETMODIFY = 0xB9,
    EM_LIMITTEXT = 0xC5, EM_SETLIMITTEXT = EM_LIMITTEXT, EM_SETREADONLY = 0xCF, EM_GETLIMITTEXT = 0xD5,
    EM_POSFROMCHAR = 0xD6, EM_CHARFROMPOS = 0xD7, EM_SETMARGINS = 0xD3,
};
constexpr WORD EN_SETFOCUS = 0x100, EN_KILLFOCUS = 0x200, EN_CHANGE = 0x300, EN_UPDATE = 0x400,
               EN_MAXTEXT = 0x501;
constexpr UINT EC_LEFTMARGIN = 1, EC_RIGHTMARGIN = 2;

// ---- combo box ("ComboBox") ----
constexpr DWORD CBS_SIMPLE = 1, CBS_DROPDOWN = 2, CBS_DROPDOWNLIST = 3, CBS_AUTOHSCROLL = 0x40, CBS_SORT = 0x100,
                CBS_HASSTRINGS = 0x200;
enum : UINT {
    CB_GETEDITSEL = 0x140, CB_LIMITTEXT = 0x141, CB_SETEDITSEL = 0x142, CB_ADDSTRING = 0x143,
    CB_DELETESTRING = 0x144, CB_GETCOUNT = 0x146, CB_GETCURSEL = 0x147, CB_GETLBTEXT = 0x148,
    CB_GETLBTEXTLEN = 0x149, CB_INSERTSTRING = 0x14A, CB_RESETCONTENT = 0x14B, CB_FINDSTRING = 0x14C,
    CB_SELECTSTRING = 0x14D, CB_SETCURSEL = 0x14E, CB_SHOWDROPDOWN = 0x14F, CB_GETITEMDATA = 0x150,
    CB_SETITEMDATA = 0x151, CB_GETDROPPEDSTATE = 0x157, CB_FINDSTRINGEXACT = 0x158, CB_GETDROPPEDWIDTH = 0x15F,
    CB_SETDROPPEDWIDTH = 0x160,
};
constexpr WORD CBN_SELCHANGE = 1, CBN_DBLCLK = 2, CBN_SETFOCUS = 3, CBN_KILLFOCUS = 4, CBN_EDITCHANGE = 5,
               CBN_EDITUPDATE = 6, CBN_DROPDOWN = 7, CBN_CLOSEUP = 8, CBN_SELENDOK = 9, CBN_SELENDCANCEL = 10;
constexpr LRESULT CB_ERR = -1, CB_ERRSPACE = -2;
constexpr int kComboEditId = 1001;  // the drop-down combo's edit child

// ---- button ("Button") and static ("Static") ----
constexpr DWORD BS_PUSHBUTTON = 0, BS_DEFPUSHBUTTON = 1, BS_CHECKBOX = 2, BS_AUTOCHECKBOX = 3, BS_GROUPBOX = 7,
                BS_OWNERDRAW = 0xB, BS_TYPEMASK = 0xF, BS_ICON = 0x40, BS_BITMAP = 0x80;
enum : UINT {
    BM_GETCHECK = 0xF0, BM_SETCHECK = 0xF1, BM_GETSTATE = 0xF2, BM_SETSTATE = 0xF3, BM_SETSTYLE = 0xF4,
    BM_CLICK = 0xF5, BM_GETIMAGE = 0xF6, BM_SETIMAGE = 0xF7,
};
constexpr WORD BN_CLICKED = 0;
constexpr UINT BST_UNCHECKED = 0, BST_CHECKED = 1, BST_PUSHED = 4, BST_FOCUS = 8;
constexpr WPARAM IMAGE_BITMAP = 0, IMAGE_ICON = 1;

constexpr DWORD SS_LEFT = 0, SS_CENTER = 1, SS_RIGHT = 2, SS_ICON = 3, SS_BLACKRECT = 4, SS_GRAYRECT = 5,
                SS_WHITERECT = 6, SS_BLACKFRAME = 7, SS_GRAYFRAME = 8, SS_WHITEFRAME = 9, SS_SIMPLE = 0xB,
                SS_LEFTNOWORDWRAP = 0xC, SS_TYPEMASK = 0x1F, SS_NOPREFIX = 0x80, SS_NOTIFY = 0x100,
                SS_CENTERIMAGE = 0x200, SS_SUNKEN = 0x1000;
enum : UINT { STM_SETICON = 0x170, STM_GETICON = 0x171, STM_SETIMAGE = 0x172, STM_GETIMAGE = 0x173 };
constexpr WORD STN_CLICKED = 0;

// ---- IP address ("SysIPAddress32") ----
enum : UINT {
    IPM_CLEARADDRESS = WM_USER + 100, IPM_SETADDRESS = WM_USER + 101, IPM_GETADDRESS = WM_USER + 102,
    IPM_SETRANGE = WM_USER + 103, IPM_SETFOCUS = WM_USER + 104, IPM_ISBLANK = WM_USER + 105,
};
constexpr UINT IPN_FIELDCHANGED = static_cast<UINT>(-860);
struct NMIPADDRESS {
    NMHDR hdr;
    int iField = 0;
    int iValue = 0;
};
constexpr DWORD MAKEIPADDRESS(int b1, int b2, int b3, int b4)
{
    return static_cast<DWORD>((b1 & 0xFF) << 24 | (b2 & 0xFF) << 16 | (b3 & 0xFF) << 8 | (b4 & 0xFF));
}
constexpr LPARAM MAKEIPRANGE(int low, int high) { return static_cast<LPARAM>((high & 0xFF) << 8 | (low & 0xFF)); }
constexpr int FIRST_IPADDRESS(DWORD x) { return (x >> 24) & 0xFF; }
constexpr int SECOND_IPADDRESS(DWORD x) { return (x >> 16) & 0xFF; }
constexpr int THIRD_IPADDRESS(DWORD x) { return (x >> 8) & 0xFF; }
constexpr int FOURTH_IPADDRESS(DWORD x) { return x & 0xFF; }

// Dialog codes answered by the controls.
constexpr UINT DLGC_HASSETSEL = 0x8, DLGC_DEFPUSHBUTTON = 0x10, DLGC_UNDEFPUSHBUTTON = 0x20,
               DLGC_RADIOBUTTON = 0x40, DLGC_STATIC = 0x100, DLGC_BUTTON = 0x2000, DLGC_WANTMESSAGE = 0x4;

// Drawn frames shared by the controls (and usable by others).
constexpr UINT EDGE_RAISED = 1, EDGE_SUNKEN = 2, EDGE_ETCHED = 3;
void DrawEdge3d(HDC hdc, RECT r, UINT edge);

}  // namespace win

#pragma once
// The "TreeList" control: a tree view with columns. It is reached only through
// window messages (Tree-View numbers plus its own) and reports to its parent
// with WM_NOTIFY. Texts are UTF-8; lengths count bytes.
#include <cstddef>
#include <cstdint>

#include "platform/ui/win_types.h"

namespace win {
struct DC;
}

namespace treelist {

using win::COLORREF;
using win::HWND;
using win::LPARAM;
using win::LRESULT;
using win::NMHDR;
using win::POINT;
using win::UINT;
using win::UINT_PTR;
using win::WPARAM;

// An item number (0 = none) or one of the special values below. Pointer-sized:
// the sorted insert with a caller's function carries that function in hItem.
using HTREEITEM = int64_t;

constexpr HTREEITEM TVI_ROOT = -0x10000;
constexpr HTREEITEM TVI_FIRST = -0xFFFF;
constexpr HTREEITEM TVI_LAST = -0xFFFE;
constexpr HTREEITEM TVI_SORT = -0xFFFD;
constexpr HTREEITEM TVI_AFTER = -0xFFFB;    // insert as the next sibling of hParent
constexpr HTREEITEM TVI_BEFORE = -0xFFFA;   // insert as the previous sibling of hParent
constexpr HTREEITEM TVI_SORTEX = -0xFFF9;   // sorted with the TreeListInsertCompare in item.hItem
constexpr HTREEITEM TVI_MARK = -0xFFF8;     // the mark item (TVM_ENSUREVISIBLE)
constexpr HTREEITEM TVI_BELOWFIXED = -0xFFF7;  // every item below the fixed rows (TVM_DELETEITEM)

inline char* const LPSTR_TEXTCALLBACK = reinterpret_cast<char*>(-1);
constexpr int I_IMAGECALLBACK = -1;
constexpr int I_IMAGENONE = -2;
constexpr int I_CHILDRENCALLBACK = -1;

// Item mask bits.
constexpr UINT TVIF_TEXT = 0x1, TVIF_IMAGE = 0x2, TVIF_PARAM = 0x4, TVIF_STATE = 0x8, TVIF_HANDLE = 0x10,
               TVIF_SELECTEDIMAGE = 0x20, TVIF_CHILDREN = 0x40;
constexpr UINT TVIF_CELLSTATEASIS = 0x2000;  // cell state bits applied as given
constexpr UINT TVIF_SUBITEM = 0x8000;        // cChildren carries the column
constexpr UINT TVIF_DEFERRED = 0x10000;      // display work through the deferred queue
constexpr UINT TVIF_PARAMEX = 0x10000000;    // insert: user data from TVINSERTSTRUCTW::lParamEx
constexpr UINT TVIF_TEXTPTR = 0x80000000;    // get: the control's own text pointer

// Item state bits.
constexpr UINT TVIS_FOCUSED = 0x1, TVIS_SELECTED = 0x2, TVIS_CUT = 0x4, TVIS_DROPHILITED = 0x8, TVIS_BOLD = 0x10,
               TVIS_EXPANDED = 0x20, TVIS_EXPANDEDONCE = 0x40, TVIS_EXPANDPARTIAL = 0x80,
               TVIS_OVERLAYMASK = 0xF00, TVIS_STATEIMAGEMASK = 0xF000;
constexpr UINT TVIS_HIDDEN = 0x4000;  // with extended style 0x200
constexpr UINT INDEXTOSTATEIMAGEMASK(UINT i) { return i << 12; }

// Window styles of the control.
constexpr UINT TVS_HASBUTTONS = 0x1, TVS_HASLINES = 0x2, TVS_LINESATROOT = 0x4, TVS_EDITLABELS = 0x8,
               TVS_DISABLEDRAGDROP = 0x10, TVS_SHOWSELALWAYS = 0x20, TVS_NOTOOLTIPS = 0x80,
               TVS_CHECKBOXES = 0x100, TVS_TRACKSELECT = 0x200, TVS_SINGLEEXPAND = 0x400, TVS_INFOTIP = 0x800,
               TVS_FULLROWSELECT = 0x1000, TVS_NOSCROLL = 0x2000, TVS_CHECKPARTNER = 0x4000,
               TVS_DRAGENABLE = 0x8000;

// Extended styles (TVM_SETEXTENDEDSTYLE).
enum : UINT {
    TVS_EX_MULTISELECT = 0x2,
    TVS_EX_SCROLLREQUEST = 0x8,
    TVS_EX_NOHSCROLL = 0x20,
    TVS_EX_TABTOPARENT = 0x40,
    TVS_EX_RCLICKKEEPSSEL = 0x100,
    TVS_EX_HOTTRACK = 0x200,
    TVS_EX_KEEPVSCROLL = 0x400,
    TVS_EX_COLUMNNOTIFY = 0x800,
    TVS_EX_COLUMNDRAG = 0x1000,
    TVS_EX_SINGLECHECK = 0x2000,
    TVS_EX_EDITARROWS = 0x4000,
    TVS_EX_CHECKBIT = 0x8000,
    TVS_EX_GRID = 0x10000,
    TVS_EX_ALTCOLOURS = 0x20000,
    TVS_EX_CELLSELECT = 0x40000,
    TVS_EX_FULLROWMARK = 0x80000,
    TVS_EX_TIPFROMPARENT = 0x100000,
    TVS_EX_EXPANDEDIMAGE = 0x200000,
    TVS_EX_NOSEARCH = 0x400000,
    TVS_EX_NOCOLUMNRESIZE = 0x800000,
    TVS_EX_NOHEADER = 0x1000000,
    TVS_EX_DISABLEDLOOK = 0x2000000,
    TVS_EX_COLOURUNDERINDENT = 0x4000000,
    TVS_EX_CONSTANTWIDTH = 0x8000000,
    TVS_EX_CTRLHOMEEND = 0x10000000,
    TVS_EX_KEEPLISTS = 0x20000000,
    TVS_EX_CLICKEDIT = 0x40000000,
};

// Tree-View messages (Unicode forms; the ANSI forms answer 0).
enum : UINT {
    TV_FIRST = 0x1100,
    TVM_INSERTITEMA = 0x1100,
    TVM_DELETEITEM = 0x1101,
    TVM_EXPAND = 0x1102,
    TVM_GETITEMRECT = 0x1104,
    TVM_GETCOUNT = 0x1105,
    TVM_GETINDENT = 0x1106,
    TVM_SETINDENT = 0x1107,
    TVM_GETIMAGELIST = 0x1108,
    TVM_SETIMAGELIST = 0x1109,
    TVM_GETNEXTITEM = 0x110A,
    TVM_SELECTITEM = 0x110B,
    TVM_GETITEMA = 0x110C,
    TVM_SETITEMA = 0x110D,
    TVM_EDITLABELA = 0x110E,
    TVM_GETEDITCONTROL = 0x110F,
    TVM_GETVISIBLECOUNT = 0x1110,
    TVM_HITTEST = 0x1111,
    TVM_CREATEDRAGIMAGE = 0x1112,
    TVM_SORTCHILDREN = 0x1113,
    TVM_ENSUREVISIBLE = 0x1114,
    TVM_SORTCHILDRENCB = 0x1115,
    TVM_ENDEDITLABELNOW = 0x1116,
    TVM_SETTOOLTIPS = 0x1118,
    TVM_GETTOOLTIPS = 0x1119,
    TVM_SETINSERTMARK = 0x111A,
    TVM_SETITEMHEIGHT = 0x111B,
    TVM_GETITEMHEIGHT = 0x111C,
    TVM_SETBKCOLOR = 0x111D,
    TVM_SETTEXTCOLOR = 0x111E,
    TVM_GETBKCOLOR = 0x111F,
    TVM_GETTEXTCOLOR = 0x1120,
    TVM_SETINSERTMARKCOLOR = 0x1125,
    TVM_GETINSERTMARKCOLOR = 0x1126,
    TVM_GETITEMSTATE = 0x1127,
    TVM_SETLINECOLOR = 0x1128,
    TVM_GETLINECOLOR = 0x1129,
    TVM_SETEXTENDEDSTYLE = 0x112C,
    TVM_GETEXTENDEDSTYLE = 0x112D,
    TVM_INSERTITEMW = 0x1132,
    TVM_GETITEMW = 0x113E,
    TVM_SETITEMW = 0x113F,
    TVM_GETISEARCHSTRINGW = 0x1140,  // the buffer must hold 65 bytes (16 characters + terminator)
    TVM_EDITLABELW = 0x1141,
};

// The control's own messages.
enum : UINT {
    TVM_SETCOLUMNCOLOR = 0x114E,
    TVM_SETITEMDATA = 0x114F,
    TVM_GETITEMDATA = 0x1150,
    TVM_COUNTITEMS = 0x1151,
    TVM_BEGINDRAG = 0x1152,
    TVM_SETCELLCOLORS = 0x1153,
    TVM_SETAUTOSCROLL = 0x1154,
    TVM_RUNDEFERRED = 0x1155,
    TVM_SETDROPMARK = 0x1156,
    TVM_SETRELATEDITEMS = 0x1157,
    TVM_MOVEITEMBEFORE = 0x1158,
    TVM_MOVEITEMAFTER = 0x1159,
    TVM_MOVEITEMFIRSTCHILD = 0x115A,
    TVM_MOVEITEMLASTCHILD = 0x115B,
    TVM_SETCOLUMNORDERARRAY = 0x115C,
    TVM_GETCOLUMNORDERARRAY = 0x115D,
    TVM_SETMARKCELL = 0x115E,
    TVM_GETITEMVISIBILITY = 0x115F,
    TVM_SETOPTION = 0x1160,
    TVM_SELECTSUBTREE = 0x1161,
    TVM_FINDITEM = 0x1162,
    TVM_GETCOUNTPERPAGE = 0x1164,
    TVM_SETCOLUMNEDITPARAM = 0x1165,
    TVM_SETCOLUMNEDIT = 0x1166,
    TVM_SORTCHILDRENEX = 0x1168,
    TVM_GETITEMEXTRA = 0x1169,
    TVM_GETEXTRASIZE = 0x116A,
    TVM_SETEXTRASIZE = 0x116B,
    TVM_GETCOLUMNWIDTH = 0x116C,
    TVM_SETCOLUMNWIDTH = 0x116D,
    TVM_GETCOLUMN = 0x116E,
    TVM_SETCOLUMN = 0x1170,
    TVM_GETROWOFITEM = 0x1172,
    TVM_GETROWCOUNT = 0x1173,
    TVM_GETITEMOFROW = 0x1174,
    TVM_GETCELLTEXTCOLOR = 0x1175,
    TVM_SETCELLTEXTCOLOR = 0x1176,
    TVM_GETCELLBKCOLOR = 0x1177,
    TVM_SETCELLBKCOLOR = 0x1178,
    TVM_SETHOTCELL = 0x1179,
    TVM_SELECTCELL = 0x117A,
    TVM_INSERTCOLUMN = 0x117B,
    TVM_DELETECOLUMN = 0x117D,
    TVM_GETCOLUMNCOUNT = 0x117E,
    TVM_GETHEADER = 0x117F,
};

// TVM_DELETEITEM modes (wParam); any other value is mode 0.
constexpr WPARAM TVD_NOREBUILD = 135, TVD_CHILDREN = 136, TVD_DEFERRED = 137, TVD_CHILDRENDEFERRED = 138;

// TVM_EXPAND actions and the control's own bits.
constexpr UINT TVE_COLLAPSE = 0x1, TVE_EXPAND = 0x2, TVE_TOGGLE = 0x3, TVE_EXPANDPARTIAL = 0x4000,
               TVE_COLLAPSERESET = 0x8000;
constexpr UINT TVE_DEFERRED = 0x2000000, TVE_NONOTIFY = 0x4000000, TVE_FROMTOP = 0x8000000,
               TVE_ALLDESCENDANTS = 0x10000000, TVE_PARENT = 0x20000000, TVE_ANCESTORS = 0x80000000;

// TVM_GETNEXTITEM codes.
enum : UINT {
    TVGN_ROOT = 0, TVGN_NEXT = 1, TVGN_PREVIOUS = 2, TVGN_PARENT = 3, TVGN_CHILD = 4, TVGN_FIRSTVISIBLE = 5,
    TVGN_NEXTVISIBLE = 6, TVGN_PREVIOUSVISIBLE = 7, TVGN_DROPHILITE = 8, TVGN_CARET = 9, TVGN_LASTVISIBLE = 10,
    TVGN_NEXTSELECTED = 11, TVGN_HOTCOLUMN = 12, TVGN_CARETCOLUMN = 13, TVGN_FIRSTSCROLLED = 14,
    TVGN_MARK = 15, TVGN_MARKCOLUMN = 16, TVGN_NEXTSELECTEDCHILD = 17, TVGN_LASTCHILD = 18, TVGN_NEXTITEM = 19,
    TVGN_FIXEDROW = 20, TVGN_NEXTCHECKED = 21, TVGN_LEVEL = 22,
};
constexpr UINT TVGN_CHILDAT = 0x6A000000;    // + n: the child at position n
constexpr UINT TVGN_SIBLINGAT = 0x6B000000;  // + n: the sibling n places after

// Selection-change causes.
constexpr UINT TVC_UNKNOWN = 0, TVC_BYMOUSE = 1, TVC_BYKEYBOARD = 2;

// Image-list kinds (TVM_SETIMAGELIST / TVM_GETIMAGELIST).
constexpr WPARAM TVSIL_NORMAL = 0, TVSIL_STATE = 2, TVSIL_CELLCHECK = 3, TVSIL_CELLSTATE = 4, TVSIL_HEADER = 5;
constexpr WPARAM TVSIL_NOTOWNED = 0x40000000;

// Options (TVM_SETOPTION; bit 31 of wParam = set).
enum : UINT {
    TVOP_EXPANDEDIMAGEOFFSET = 1, TVOP_DRAGLOCKMASK = 2, TVOP_DRAGOPTIONS = 3, TVOP_FIXEDROWS = 4,
    TVOP_FIXEDSEPARATOR = 5, TVOP_SELECTEDCOUNT = 6, TVOP_EDITONCLICK = 7, TVOP_DRAWCALLBACK = 8,
    TVOP_USERPOINTER = 9, TVOP_MINROWHEIGHT = 10, TVOP_WINDOWPROC = 11, TVOP_CHECKLOCKMASK = 12,
    TVOP_SCROLLMARGIN = 13, TVOP_OVERFLOWMASK = 14, TVOP_FITEXTRA = 15, TVOP_FIXEDEDITONLY = 16,
};
constexpr WPARAM TVOP_SET = 0x80000000;

// Notification codes.
enum : UINT {
    NM_CLICK = static_cast<UINT>(-2),
    NM_DBLCLK = static_cast<UINT>(-3),
    NM_RETURN = static_cast<UINT>(-4),
    NM_RCLICK = static_cast<UINT>(-5),
    NM_RDBLCLK = static_cast<UINT>(-6),
    NM_SETFOCUS = static_cast<UINT>(-7),
    NM_KILLFOCUS = static_cast<UINT>(-8),
    TVN_KEYDOWN = static_cast<UINT>(-412),
    TVN_GETINFOTIPW = static_cast<UINT>(-414),
    TVN_SINGLEEXPAND = static_cast<UINT>(-415),
    TVN_GETTIPTEXT = static_cast<UINT>(-432),
    TVN_CHECKCHANGED = static_cast<UINT>(-433),
    TVN_CELLVALUECHANGED = static_cast<UINT>(-434),
    TVN_BEGINEDITREQUEST = static_cast<UINT>(-435),
    TVN_LBUTTONUP = static_cast<UINT>(-436),
    TVN_RBUTTONUP = static_cast<UINT>(-437),
    TVN_COLUMNCHANGED = static_cast<UINT>(-438),
    TVN_HEADERRCLICK = static_cast<UINT>(-439),
    TVN_ITEMSDROPPED = static_cast<UINT>(-440),
    TVN_SCROLLREQUEST = static_cast<UINT>(-441),
    TVN_SELCHANGINGW = static_cast<UINT>(-450),
    TVN_SELCHANGEDW = static_cast<UINT>(-451),
    TVN_GETDISPINFOW = static_cast<UINT>(-452),
    TVN_SETDISPINFOW = static_cast<UINT>(-453),
    TVN_ITEMEXPANDINGW = static_cast<UINT>(-454),
    TVN_ITEMEXPANDEDW = static_cast<UINT>(-455),
    TVN_BEGINDRAGW = static_cast<UINT>(-456),
    TVN_DELETEITEMW = static_cast<UINT>(-458),
    TVN_BEGINLABELEDITW = static_cast<UINT>(-459),
    TVN_ENDLABELEDITW = static_cast<UINT>(-460),
};

struct TVITEMW {
    UINT mask = 0;
    HTREEITEM hItem = 0;
    UINT state = 0;
    UINT stateMask = 0;
    char* pszText = nullptr;
    int cchTextMax = 0;
    int iImage = 0;
    int iSelectedImage = 0;
    int cChildren = 0;  // the column with TVIF_SUBITEM
    LPARAM lParam = 0;
};
static_assert(sizeof(TVITEMW) == 56);

struct TVINSERTSTRUCTW {
    HTREEITEM hParent = 0;
    HTREEITEM hInsertAfter = 0;
    TVITEMW item;
    uint64_t lParamEx = 0;  // read with TVIF_PARAMEX
    uint8_t reserved[8] = {};
};
static_assert(offsetof(TVINSERTSTRUCTW, lParamEx) == 72);

struct NMTREEVIEWW {
    NMHDR hdr;
    UINT action = 0;
    TVITEMW itemOld;
    TVITEMW itemNew;
    POINT ptDrag;
};
static_assert(sizeof(NMTREEVIEWW) == 152);

struct NMTVDISPINFOW {
    NMHDR hdr;
    TVITEMW item;
};
static_assert(sizeof(NMTVDISPINFOW) == 80);

// TVM_SORTCHILDRENCB: lpfnCompare(data1, data2, lParam).
using PFNTVCOMPARE = int (*)(LPARAM, LPARAM, LPARAM);
struct TVSORTCB {
    HTREEITEM hParent = 0;
    PFNTVCOMPARE lpfnCompare = nullptr;
    LPARAM lParam = 0;
};
// TVM_SORTCHILDRENEX: compare(control, item1, item2, data1, data2, data).
using TreeListSortCompare = int (*)(HWND, HTREEITEM, HTREEITEM, LPARAM, LPARAM, LPARAM);
struct TreeListSortEx {
    HTREEITEM hParent = 0;
    TreeListSortCompare compare = nullptr;
    LPARAM data = 0;
};
// TVI_SORTEX insertion: compare(control, sibling, sibling text, new text, sibling data, new data);
// negative puts the new item before the sibling.
using TreeListInsertCompare = int (*)(HWND, HTREEITEM, const char*, const char*, LPARAM, LPARAM);

// TVM_COUNTITEMS / TVM_SETRELATEDITEMS: a TVITEMW with these extra mask bits.
constexpr UINT TVRI_SIBLINGS = 0x100000, TVRI_SELF = 0x200000, TVRI_ANCESTORS = 0x400000,
               TVRI_DESCENDANTS = 0x2000000;
constexpr UINT TVRI_ONLYDIFFERENT = 0x10000, TVRI_UPPERHALF = 0x20000, TVRI_COPYLOWUP = 0x40000,
               TVRI_COPYUPLOW = 0x80000, TVRI_ALWAYS = 0x10;

// TVM_FINDITEM.
constexpr UINT TVFI_TEXT = 0x1, TVFI_DATA = 0x4, TVFI_STATE = 0x8, TVFI_SHOWNONLY = 0x1000000,
               TVFI_FIRSTCHILD = 0x2000000, TVFI_AFTER = 0x4000000, TVFI_NOCASE = 0x8000000,
               TVFI_SUBTREE = 0x10000000, TVFI_LEVELFROMSTART = 0x20000000;
struct TreeListFind {
    UINT flags = 0;
    UINT column = 0;
    UINT state = 0;
    UINT stateMask = 0;
    uint64_t data = 0;
    const char* text = nullptr;
};

// TVM_SETCELLCOLORS.
struct TreeListCellColours {
    uint8_t flags = 0;   // bit 0 text colour (else background), bit 1 repaint through the queue
    uint8_t column = 0;  // 255 = every column
    int32_t colour = 0;
};
static_assert(offsetof(TreeListCellColours, colour) == 4);

// Columns.
constexpr UINT TVCF_FMT = 0x1, TVCF_WIDTH = 0x2, TVCF_TEXT = 0x4, TVCF_WEIGHT = 0x8, TVCF_IMAGE = 0x10,
               TVCF_MINWIDTH = 0x20, TVCF_MARK = 0x10000000, TVCF_LOCK = 0x20000000, TVCF_REFIT = 0x40000000,
               TVCF_OWNERDRAW = 0x80000000;
constexpr int TVCFMT_LEFT = 0, TVCFMT_RIGHT = 1, TVCFMT_CENTER = 2;
constexpr int TVCFMT_MARK = 0x10000000, TVCFMT_LOCK = 0x20000000, TVCFMT_REFIT = 0x40000000;
constexpr uint32_t TVCFMT_OWNERDRAW = 0x80000000;
constexpr int TVCW_LOCKEDORCURRENT = 0x44332211;  // TVM_SETCOLUMN width: keep the locked (or current) width
constexpr WPARAM TVCO_FROMHEADER = 0x88776655;    // TVM_SETCOLUMNORDERARRAY with a null array

struct TreeListColumnInfo {
    UINT mask = 0;
    int fmt = 0;
    int width = 0;
    char* text = nullptr;
    int textMax = 0;
    int unused = 0;
    int image = 0;
    int minWidth = 0;
};

struct TreeListColumnChange {
    NMHDR hdr;
    uint32_t column = 0;
    uint32_t position = 0;
    int32_t left = 0;
    int32_t width = 0;
};
static_assert(offsetof(TreeListColumnChange, column) == 24 && offsetof(TreeListColumnChange, width) == 36);

// ---- hit testing ----
constexpr UINT TVHT_NOWHERE = 0x1, TVHT_ONITEMICON = 0x2, TVHT_ONITEMLABEL = 0x4, TVHT_ONITEMINDENT = 0x8,
               TVHT_ONITEMBUTTON = 0x10, TVHT_ONITEMRIGHT = 0x20, TVHT_ONITEMSTATEICON = 0x40,
               TVHT_ABOVE = 0x100, TVHT_BELOW = 0x200, TVHT_TORIGHT = 0x400, TVHT_TOLEFT = 0x800;
constexpr UINT TVHT_ONTEXT = 0x40004;          // on the text itself (column 0)
constexpr UINT TVHT_ONCELL = 0x400000;         // on a cell; its column in bits 24-31
constexpr UINT TVHT_ONCELLIMAGE = 0x600000;    // the cell's image or check box
constexpr UINT TVHT_ONCELLTEXT = 0x480000;     // the cell's text
constexpr UINT TVHT_ONCELLRIGHT = 0x500000;    // beyond the cell's text
constexpr UINT TVHT_RIGHTOFCOLUMNS = 0x800000;
constexpr UINT TVHT_COLUMN(UINT flags) { return flags >> 24; }

struct TVHITTESTINFO {
    POINT pt;
    UINT flags = 0;
    HTREEITEM hItem = 0;
};

// TVM_GETITEMRECT flags (the RECT's first 8 bytes carry the item).
constexpr WPARAM TVIR_TEXTONLY = 0x1, TVIR_CELL = 0x80, TVIR_SCROLLED = 0x100;

// ---- keys, mouse and drag ----
struct NMKEY {
    NMHDR hdr;
    UINT nVKey = 0;
    UINT uFlags = 0;
};
struct NMTVKEYDOWN {
    NMHDR hdr;
    uint16_t wVKey = 0;
    UINT flags = 0;
};

// NM_CLICK and the other mouse notifications mark their item part with this mask bit.
constexpr UINT TVIF_BYMOUSE = 0x4000;

// TVN_CHECKCHANGED actions.
constexpr UINT TVCC_STATEICON = 0x10000, TVCC_CELL = 0x10003;

// TVN_ITEMSDROPPED action bits; the drop kind sits in bits 24-25.
constexpr UINT TVDROP_MOVED = 0x80000000, TVDROP_INPLACE = 0x40000000, TVDROP_OUTSIDE = 0x4000000,
               TVDROP_CANCELLED = 0x5000000;
enum : UINT { TVDK_BEFORE = 0, TVDK_AFTER = 1, TVDK_FIRSTCHILD = 2, TVDK_LASTCHILD = 3 };

// Drag options (TVOP_DRAGOPTIONS).
constexpr UINT TVDO_BETWEENONLY = 0x1, TVDO_KEEPLEVEL = 0x2, TVDO_OWNPARENT = 0x4, TVDO_LEAVESONLY = 0x8,
               TVDO_NOFIXED = 0x10, TVDO_TOPLEVELONLY = 0x20, TVDO_REPORTOUTSIDE = 0x40,
               TVDO_REPORTCANCEL = 0x80, TVDO_NEEDTEXT = 0x100, TVDO_NOTATEND = 0x200;

// TVM_SETAUTOSCROLL flags (wParam).
constexpr WPARAM TVAS_INSIDE = 0x1, TVAS_IMAGECOLUMN = 0x2;

// Timers of the control.
constexpr UINT_PTR kHoverTimer = 14608, kTipTimer = 14610, kAutoScrollTimer = 14611;

// TVN_SCROLLREQUEST: a non-zero answer refuses the scroll.
struct TreeListScrollRequest {
    NMHDR hdr;
    uint16_t axis = 0;    // 0 horizontal, 1 vertical
    uint16_t reason = 0;  // the low 16 bits of the reason below
    int32_t x = 0;        // horizontal: the new position; vertical: the current one
    uint32_t row = 0;     // horizontal: the current top row; vertical: the new one
};
static_assert(offsetof(TreeListScrollRequest, reason) == 26 && offsetof(TreeListScrollRequest, x) == 28 &&
              offsetof(TreeListScrollRequest, row) == 32);
// Reasons: a scroll-bar code | TVSR_SCROLLBAR, the wheel (TVSR_WHEEL | TVSR_SCROLLBAR), into view, keys.
constexpr uint32_t TVSR_SCROLLBAR = 0x10000, TVSR_INTOVIEW = 9, TVSR_KEYS = 10, TVSR_WHEEL = 11;

// TVS_INFOTIP without TVS_EX_TIPFROMPARENT: the parent may change the tip text
// (pszText, a buffer of cchTextMax bytes holding the item's text).
struct NMTVGETINFOTIPW {
    NMHDR hdr;
    char* pszText = nullptr;
    int cchTextMax = 0;
    HTREEITEM hItem = 0;
    LPARAM lParam = 0;
};
constexpr int kInfoTipMax = 1024;

// ---- painting ----
// The cell draw callback (option 8): callback(dc, option 9, info). 0: the
// control draws the text; 1 or negative: the callback drew the whole cell;
// 2 or more: the text is drawn without its background.
struct TreeListDrawInfo {
    HWND window;
    uint64_t item = 0;
    win::RECT* rect = nullptr;  // the text area: text start to the cell's right edge, full row height
    uint64_t data = 0;
    const char* text = nullptr;  // null for an empty cell
    int32_t textLength = 0;
    uint32_t drawFlags = 0;      // state; the flag byte in bits 16-23
    int32_t row = 0;
    uint8_t column = 0;
    uint8_t textOffset = 0;
    uint32_t textColour = 0;
};
constexpr uint32_t TVDF_HOT = 0x80000, TVDF_TEXTCOLOUR = 0x100000, TVDF_BACKCOLOUR = 0x200000,
                   TVDF_MARKED = 0x400000;
using TreeListDrawCallback = int (*)(win::DC* dc, void* user, TreeListDrawInfo* info);

// ---- in-place editing ----
// TVN_BEGINEDITREQUEST record.
struct TreeListEditRequest {
    NMHDR hdr;
    TVITEMW item;                 // mask 0x801C, the text and its length, column in cChildren
    uint32_t startKey = 0;
    uint32_t dropWidth = 0;       // out: the list's width (0 keeps it)
    uint32_t listCount = 0;       // in 255; out: entries of listText or listArray
    char* listText = nullptr;     // out: entries separated by the answer's bits 8-15
    const char* const* listArray = nullptr;  // out: string pointers, null-terminated
    int32_t x = 0, y = 0;         // client coordinates of the start point
};
static_assert(offsetof(TreeListEditRequest, startKey) == 80 && offsetof(TreeListEditRequest, dropWidth) == 84 &&
              offsetof(TreeListEditRequest, listCount) == 88 && offsetof(TreeListEditRequest, listText) == 96 &&
              offsetof(TreeListEditRequest, listArray) == 104 && offsetof(TreeListEditRequest, x) == 112 &&
              offsetof(TreeListEditRequest, y) == 116);

// Start keys.
constexpr uint32_t TVSK_RETURN = 13, TVSK_DBLCLK = 0x10000, TVSK_CLICK = 0x10001, TVSK_CLICKSELECTED = 0x10002,
                   TVSK_PASTE = 0x10004, TVSK_CHAR = 0x1000000;

// The answer to TVN_BEGINEDITREQUEST: 0 no editing; otherwise an edit box, or
// a combo box with TVER_COMBO. With TVER_FREETEXT the control frees listText
// with std::free, so it must come from std::malloc.
constexpr LRESULT TVER_EDIT = 1, TVER_FREETEXT = 0x80, TVER_OPENLIST = 0x10000000, TVER_COMBO = 0x20000000,
                  TVER_LIST = 0x40000000, TVER_ALIGN = 0x80000000;
constexpr int TVER_SEPARATOR(LRESULT answer) { return static_cast<int>((answer >> 8) & 0xFF); }

// TVM_EDITLABELW wParam: TVEL_REQUEST | column asks the parent; otherwise editor flags.
constexpr WPARAM TVEL_REQUEST = 0xF5A5A500, TVEL_COMBO = 0x20000000, TVEL_LIST = 0x40000000,
                 TVEL_ALIGN = 0x80000000;
constexpr WPARAM TVEL_CARETATX(int x) { return 0x04000000 | (static_cast<WPARAM>(x & 0x3FFFF) << 8); }
constexpr WPARAM TVEL_CARETAT(int ch) { return 0x08000000 | (static_cast<WPARAM>(ch & 0x3FFFF) << 8); }
constexpr WPARAM TVEL_SELECT(int from, int to)
{
    return 0x0C000000 | (static_cast<WPARAM>(from & 0x1FF) << 8) | (static_cast<WPARAM>(to & 0x1FF) << 17);
}

// TVN_ENDLABELEDITW mask bits.
constexpr UINT TVIF_EDITCHANGED = 0x20000000, TVIF_EDITRETURN = 0x10000000, TVIF_EDITCANCELLED = 0x01000000;
constexpr int kEditTextMax = 2051;  // characters handed back; the editor takes 2048

// The editor's commands to the control (WM_COMMAND, low word the editor's id 3).
constexpr UINT kEditorId = 3, kTooltipId = 2;
constexpr UINT TVEC_RETURN = 0x1578, TVEC_CANCEL = 0x1579, TVEC_TEXTSET = 0x1000;

// Column edit modes and flags (TVM_SETCOLUMNEDIT).
enum : UINT {
    TVCE_ASK = 0, TVCE_EDIT = 1, TVCE_COMBO = 2, TVCE_LIST = 3, TVCE_NEXT = 4, TVCE_NEXTOREDIT = 5,
    TVCE_CHECK = 6, TVCE_CHECKOREDIT = 7,
};
constexpr UINT TVCEF_RETURNMOVES = 0x1, TVCEF_DBLCLK = 0x2, TVCEF_ALIGN = 0x4, TVCEF_ARRAY = 0x8,
               TVCEF_NOCHARS = 0x10, TVCEF_BIT15 = 0x20, TVCEF_IMAGECLICK = 0x40, TVCEF_OPENLIST = 0x80;
constexpr WPARAM TVCOLUMNEDIT(UINT column, UINT mode, UINT flags, UINT separator = 0, UINT maxEntries = 0)
{
    return (flags & 0xFF) | (mode & 7) << 8 | (column & 0x3F) << 11 | (separator & 0xFF) << 17 |
           static_cast<WPARAM>(maxEntries & 0x7F) << 25;
}

// Colour slots (TVM_SETBKCOLOR / TVM_GETBKCOLOR wParam).
constexpr int kColourSlots = 18;
constexpr int kMaxColumns = 32;
constexpr UINT kControlId = 123;
constexpr const char* kClassName = "TreeList";
constexpr win::DWORD kDefaultStyle = 0x5031100F;

// Registers the class (once per process; a failed registration is retried).
bool RegisterTreeListClass();

// The dialog's wrapper: creates the control with WS_EX_CLIENTEDGE, style
// 0x5031100F, no title and id 123.
class CTreeListCtrl {
public:
    bool Create(const win::RECT& rect, HWND parent);
    HWND GetSafeHwnd() const { return hwnd_; }
    LRESULT Send(UINT msg, WPARAM w = 0, LPARAM l = 0) const;

private:
    HWND hwnd_;
};

}  // namespace treelist

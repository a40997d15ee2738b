#pragma once
// A GDI-shaped drawing context over cairo image surfaces and pango text.
// Integer device coordinates; fills, lines and pattern operations are pixel
// exact; text is UTF-8 and measured with the same fonts it is drawn with.
#include <string_view>

#include "platform/ui/win_types.h"
#include "platform/ui/window.h"

namespace win {

// One handle type for every object (as GDI); the kind is checked at run time.
using HGDIOBJ = GdiObject*;
using HPEN = GdiObject*;
using HFONT = GdiObject*;
using HRGN = GdiObject*;
using HBITMAP = GdiObject*;

struct LOGFONT {
    LONG lfHeight = 0;  // < 0: character height in pixels; > 0: cell height
    LONG lfWidth = 0;
    LONG lfEscapement = 0;
    LONG lfOrientation = 0;
    LONG lfWeight = 400;
    BYTE lfItalic = 0;
    BYTE lfUnderline = 0;
    BYTE lfStrikeOut = 0;
    BYTE lfCharSet = 1;
    BYTE lfOutPrecision = 0;
    BYTE lfClipPrecision = 0;
    BYTE lfQuality = 0;
    BYTE lfPitchAndFamily = 0;
    char lfFaceName[32] = {};
};

struct TEXTMETRIC {
    LONG tmHeight = 0;
    LONG tmAscent = 0;
    LONG tmDescent = 0;
    LONG tmInternalLeading = 0;
    LONG tmExternalLeading = 0;
    LONG tmAveCharWidth = 0;
    LONG tmMaxCharWidth = 0;
    LONG tmWeight = 0;
    BYTE tmItalic = 0;
    BYTE tmUnderlined = 0;
    BYTE tmPitchAndFamily = 0;  // TMPF_FIXED_PITCH set means variable pitch
};

struct LOGBRUSH {
    UINT lbStyle = 0;
    COLORREF lbColor = 0;
    UINT_PTR lbHatch = 0;
};

struct BITMAP {
    LONG bmWidth = 0;
    LONG bmHeight = 0;
    WORD bmBitsPixel = 0;
};

constexpr int PS_SOLID = 0, PS_DASH = 1, PS_DOT = 2, PS_NULL = 5, PS_ALTERNATE = 8, PS_STYLE_MASK = 0xF;
constexpr int PS_COSMETIC = 0, PS_GEOMETRIC = 0x10000;
constexpr UINT BS_SOLID = 0, BS_NULL = 1, BS_PATTERN = 3;
enum : int {
    WHITE_BRUSH = 0,
    LTGRAY_BRUSH = 1,
    GRAY_BRUSH = 2,
    DKGRAY_BRUSH = 3,
    BLACK_BRUSH = 4,
    NULL_BRUSH = 5,
    WHITE_PEN = 6,
    BLACK_PEN = 7,
    NULL_PEN = 8,
    ANSI_VAR_FONT = 12,
    SYSTEM_FONT = 13,
    DEFAULT_GUI_FONT = 17,
};
constexpr BYTE TMPF_FIXED_PITCH = 0x01;
constexpr LONG FW_NORMAL = 400, FW_BOLD = 700;

constexpr int TRANSPARENT = 1, OPAQUE = 2;
constexpr UINT TA_LEFT = 0, TA_TOP = 0, TA_RIGHT = 2, TA_CENTER = 6, TA_BOTTOM = 8, TA_BASELINE = 24;
constexpr UINT ETO_OPAQUE = 2, ETO_CLIPPED = 4;
constexpr UINT DT_LEFT = 0, DT_CENTER = 1, DT_RIGHT = 2, DT_VCENTER = 4, DT_BOTTOM = 8, DT_WORDBREAK = 0x10,
               DT_SINGLELINE = 0x20, DT_NOCLIP = 0x100, DT_CALCRECT = 0x400, DT_NOPREFIX = 0x800;
struct DRAWTEXTPARAMS {
    UINT cbSize = sizeof(DRAWTEXTPARAMS);
    int iTabLength = 0;
    int iLeftMargin = 0;
    int iRightMargin = 0;
    UINT uiLengthDrawn = 0;
};

constexpr DWORD SRCCOPY = 0xCC0020, SRCPAINT = 0xEE0086, SRCAND = 0x8800C6, SRCINVERT = 0x660046, PATCOPY = 0xF00021,
                PATINVERT = 0x5A0049, DSTINVERT = 0x550009, BLACKNESS = 0x42, WHITENESS = 0xFF0062;

constexpr int RGN_AND = 1, RGN_OR = 2, RGN_XOR = 3, RGN_DIFF = 4, RGN_COPY = 5;
constexpr int RGN_ERROR = 0, NULLREGION = 1, SIMPLEREGION = 2, COMPLEXREGION = 3;
constexpr COLORREF CLR_INVALID = 0xFFFFFFFF;

// Objects.
HPEN CreatePen(int style, int width, COLORREF color);
HPEN ExtCreatePen(DWORD style, DWORD width, const LOGBRUSH* brush, DWORD styleCount, const DWORD* styles);
HBRUSH CreateSolidBrush(COLORREF color);
HBRUSH CreatePatternBrush(HBITMAP bitmap);
// `bits`: rows padded to 16 bits (1 bpp, leftmost pixel in the high bit) or
// 32-bit BGRA pixels (straight alpha); may be null.
HBITMAP CreateBitmap(int width, int height, UINT planes, UINT bitsPerPixel, const void* bits);
HBITMAP CreateCompatibleBitmap(HDC hdc, int width, int height);
HFONT CreateFontIndirect(const LOGFONT* lf);
HGDIOBJ GetStockObject(int index);
HGDIOBJ SelectObject(HDC hdc, HGDIOBJ object);
bool DeleteObject(HGDIOBJ object);
int GetObject(HGDIOBJ object, int size, void* out);  // LOGFONT for fonts, BITMAP for bitmaps

// Contexts and state.
HDC CreateCompatibleDC(HDC hdc);
bool DeleteDC(HDC hdc);
int SaveDC(HDC hdc);
bool RestoreDC(HDC hdc, int saved);  // a negative value counts back from the last save
COLORREF SetTextColor(HDC hdc, COLORREF color);
COLORREF GetTextColor(HDC hdc);
COLORREF SetBkColor(HDC hdc, COLORREF color);
COLORREF GetBkColor(HDC hdc);
int SetBkMode(HDC hdc, int mode);
int GetBkMode(HDC hdc);
UINT SetTextAlign(HDC hdc, UINT align);
UINT GetTextAlign(HDC hdc);
HGDIOBJ GetCurrentObject(HDC hdc, int kind);  // kind: 1 pen, 2 brush, 6 font, 7 bitmap
constexpr int OBJ_PEN = 1, OBJ_BRUSH = 2, OBJ_FONT = 6, OBJ_BITMAP = 7;

// Drawing.
bool MoveToEx(HDC hdc, int x, int y, POINT* old);
bool LineTo(HDC hdc, int x, int y);  // the end pixel is not drawn
COLORREF SetPixel(HDC hdc, int x, int y, COLORREF color);
COLORREF GetPixel(HDC hdc, int x, int y);
int FillRect(HDC hdc, const RECT* rect, HBRUSH brush);
int FrameRect(HDC hdc, const RECT* rect, HBRUSH brush);
bool Rectangle(HDC hdc, int left, int top, int right, int bottom);
bool PatBlt(HDC hdc, int x, int y, int w, int h, DWORD rop);
bool BitBlt(HDC dst, int x, int y, int w, int h, HDC src, int sx, int sy, DWORD rop);
bool DrawFocusRect(HDC hdc, const RECT* rect);

// Text.
bool GetTextMetrics(HDC hdc, TEXTMETRIC* tm);
bool GetTextExtentPoint32(HDC hdc, std::string_view text, SIZE* size);
// Fit count and partial extents per byte of `text` (every byte of a character
// carries the extent up to that character's end); `fit` counts whole
// characters' bytes that fit in `maxExtent`.
// How many characters of `text` neither the selected font nor its fallbacks
// can draw (each would show as a box).
int GetMissingGlyphCount(HDC hdc, std::string_view text);
bool GetTextExtentExPoint(HDC hdc, std::string_view text, int maxExtent, int* fit, int* extents, SIZE* size);
bool ExtTextOut(HDC hdc, int x, int y, UINT options, const RECT* rect, std::string_view text);
bool TextOut(HDC hdc, int x, int y, std::string_view text);
int DrawTextEx(HDC hdc, std::string_view text, RECT* rect, UINT format, DRAWTEXTPARAMS* params);
int DrawText(HDC hdc, std::string_view text, RECT* rect, UINT format);

// Regions (unions of rectangles) and clipping.
HRGN CreateRectRgn(int left, int top, int right, int bottom);
HRGN CreateRectRgnIndirect(const RECT* rect);
bool SetRectRgn(HRGN rgn, int left, int top, int right, int bottom);
int CombineRgn(HRGN dst, HRGN a, HRGN b, int mode);
int OffsetRgn(HRGN rgn, int dx, int dy);
int GetRgnBox(HRGN rgn, RECT* out);
bool PtInRegion(HRGN rgn, int x, int y);
bool EqualRgn(HRGN a, HRGN b);
bool FillRgn(HDC hdc, HRGN rgn, HBRUSH brush);
int SelectClipRgn(HDC hdc, HRGN rgn);  // null removes the clip
int ExtSelectClipRgn(HDC hdc, HRGN rgn, int mode);
int IntersectClipRect(HDC hdc, int left, int top, int right, int bottom);
int ExcludeClipRect(HDC hdc, int left, int top, int right, int bottom);
int GetClipBox(HDC hdc, RECT* out);
int GetClipRgn(HDC hdc, HRGN out);                    // 1 with a clip, 0 without
bool InvalidateRgn(HWND hwnd, HRGN rgn, bool erase);  // client coordinates; null = all

}  // namespace win

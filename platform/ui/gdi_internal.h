#pragma once
// Inside of the drawing context: objects, contexts, pixel helpers.
#include <cairo.h>
#include <pango/pango.h>

#include <cstdint>
#include <string>
#include <vector>

#include "platform/ui/gdi.h"

namespace win {

enum class GdiKind { Pen, Brush, Font, Region, Bitmap };

struct GdiObject {
    GdiKind kind;
    bool stock = false;
    int selected = 0;  // contexts holding it
    bool deletePending = false;

    // Pen
    int penStyle = PS_SOLID;
    int penWidth = 1;
    COLORREF color = 0;  // pen and solid brush colour
    // Brush
    bool hollow = false;
    int patW = 0, patH = 0;
    std::vector<uint8_t> patMono;    // 1 = background colour, 0 = text colour
    std::vector<uint32_t> patColor;  // 0x00RRGGBB when not mono
    // Font
    LOGFONT logfont;
    PangoFontDescription* desc = nullptr;
    TEXTMETRIC metrics;
    // Region
    cairo_region_t* region = nullptr;
    // Bitmap
    cairo_surface_t* surface = nullptr;
    int bpp = 0;

    explicit GdiObject(GdiKind k) : kind(k) {}
    ~GdiObject();
    GdiObject(const GdiObject&) = delete;
    GdiObject& operator=(const GdiObject&) = delete;
};

struct DCState {
    GdiObject* pen = nullptr;
    GdiObject* brush = nullptr;
    GdiObject* font = nullptr;
    GdiObject* bitmap = nullptr;
    COLORREF text = 0;
    COLORREF bk = 0xFFFFFF;
    int bkMode = OPAQUE;
    UINT align = 0;
    POINT cur;
    cairo_region_t* clip = nullptr;  // DC coordinates; null = none
};

struct DC {
    bool memory = false;
    HWND hwnd;                       // window contexts
    POINT origin;                    // DC (0,0) in surface pixels
    cairo_region_t* base = nullptr;  // visible part, DC coordinates; null = the whole surface
    DCState s;
    std::vector<DCState> saved;
};

// Window contexts (made by the window manager).
HDC MakeWindowDC(HWND hwnd, POINT origin, const cairo_region_t* visible);
void FreeDC(HDC hdc);
// The surface a context draws on (null when its window is gone).
cairo_surface_t* TargetSurface(HDC hdc);

// Pixel helpers shared with the window manager and image lists.
inline uint32_t ToPixel(COLORREF c)
{
    return 0xFF000000u | static_cast<uint32_t>(GetRValue(c)) << 16 | static_cast<uint32_t>(GetGValue(c)) << 8 |
           static_cast<uint32_t>(GetBValue(c));
}
inline COLORREF FromPixel(uint32_t p)
{
    return RGB((p >> 16) & 0xFF, (p >> 8) & 0xFF, p & 0xFF);
}
uint32_t* PixelRow(cairo_surface_t* s, int y);
// Solid fill of `r` (surface coordinates) without clipping beyond the surface bounds.
void FillSurfaceRect(cairo_surface_t* s, RECT r, COLORREF c);
// The region a context may draw in, in DC coordinates (caller destroys).
cairo_region_t* EffectiveClip(HDC hdc);

// Measuring without a context.
PangoContext* TextContext();
PangoLayout* MakeLayout(GdiObject* font, std::string_view text);
GdiObject* DefaultFont();

}  // namespace win

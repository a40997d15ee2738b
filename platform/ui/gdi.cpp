// Drawing objects, contexts, pixel operations and regions.
#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <utility>
#include <vector>

#include "gdi_internal.h"
#include "wm_internal.h"

namespace win {

namespace {

GdiObject* NewStockBrush(COLORREF c, bool hollow = false)
{
    auto* b = new GdiObject(GdiKind::Brush);
    b->stock = true;
    b->color = c;
    b->hollow = hollow;
    return b;
}

GdiObject* NewStockPen(COLORREF c, int style)
{
    auto* p = new GdiObject(GdiKind::Pen);
    p->stock = true;
    p->color = c;
    p->penStyle = style;
    return p;
}

GdiObject* StockBitmap()
{
    // One shared 1×1 monochrome bitmap, built on first use. Every new memory DC starts with it
    // selected, so TargetSurface always finds a surface there.
    static GdiObject* b = [] {
        auto* o = new GdiObject(GdiKind::Bitmap);
        o->stock = true;
        o->bpp = 1;
        o->surface = cairo_image_surface_create(CAIRO_FORMAT_RGB24, 1, 1);
        return o;
    }();
    return b;
}

int Complexity(const cairo_region_t* r)
{
    const int n = cairo_region_num_rectangles(r);
    // A region with 0 rectangles is NULLREGION, 1 is SIMPLEREGION and more is COMPLEXREGION.
    return n == 0 ? NULLREGION : n == 1 ? SIMPLEREGION : COMPLEXREGION;
}

cairo_rectangle_int_t CR(const RECT& r)
{
    // Widths and heights are clamped at 0, so an inverted rectangle becomes empty instead of
    // negative. Example: {10,5,4,20} gives {10,5,0,15}.
    return {r.left, r.top, std::max(0, r.right - r.left), std::max(0, r.bottom - r.top)};
}

RECT Normalized(RECT r)
{
    // Example: {10,5,4,20} becomes {4,5,10,20}.
    if (r.right < r.left) std::swap(r.left, r.right);
    if (r.bottom < r.top) std::swap(r.top, r.bottom);
    return r;
}

void Ref(DCState& s, int d)
{
    // The selected counts on these objects block DeleteObject and a second selection of one
    // bitmap. The clip is not counted, because each state owns its own copy.
    for (GdiObject* o : {s.pen, s.brush, s.font, s.bitmap})
        if (o) o->selected += d;
}

void FreeState(DCState& s)
{
    Ref(s, -1);
    if (s.clip) cairo_region_destroy(s.clip);
    s.clip = nullptr;
}

// A new state holds the black pen, the white brush and the default GUI font, each counted once.
// The bitmap slot is not touched here.
void InitState(DCState& s)
{
    s.pen = GetStockObject(BLACK_PEN);
    s.brush = GetStockObject(WHITE_BRUSH);
    s.font = DefaultFont();
    Ref(s, +1);
}

// Applies `f(pixel&, x, y)` (DC coordinates) to every pixel of `r` the context may touch.
template <class F>
void EachPixel(HDC hdc, RECT r, F&& f)
{
    // A context without a surface draws nothing.
    cairo_surface_t* s = TargetSurface(hdc);
    if (!s) return;
    r = Normalized(r);
    cairo_region_t* clip = EffectiveClip(hdc);
    auto cr = CR(r);
    // The pixels visited are the surface bounds, the context's base region, its clip and r, all in
    // DC coordinates.
    cairo_region_intersect_rectangle(clip, &cr);
    // The surface is flushed before its memory is touched directly and marked dirty afterwards, so
    // cairo sees the changes.
    cairo_surface_flush(s);
    const int n = cairo_region_num_rectangles(clip);
    for (int i = 0; i < n; ++i) {
        cairo_rectangle_int_t q;
        cairo_region_get_rectangle(clip, i, &q);
        for (int y = q.y; y < q.y + q.height; ++y) {
            // The origin shifts DC coordinates into surface coordinates. Example: with origin
            // {8,30}, DC pixel (0,0) is surface pixel (8,30).
            uint32_t* row = PixelRow(s, y + hdc->origin.y);
            for (int x = q.x; x < q.x + q.width; ++x)
                f(row[x + hdc->origin.x], x, y);
        }
    }
    cairo_surface_mark_dirty(s);
    cairo_region_destroy(clip);
}

// The brush's colour at DC pixel (x, y).
uint32_t BrushPixel(HDC hdc, const GdiObject* b, int x, int y)
{
    if (b->patW > 0 && b->patH > 0) {
        // The position wraps into the pattern, staying non-negative for negative coordinates.
        // Example: patW = 8 and x = -3 give ((-3) + 8) % 8 = 5.
        const int px = ((x % b->patW) + b->patW) % b->patW, py = ((y % b->patH) + b->patH) % b->patH;
        const size_t i = static_cast<size_t>(py * b->patW + px);
        // In a monochrome pattern, set pixels take the background colour and clear ones the text
        // colour. Colour patterns get full alpha added.
        if (!b->patMono.empty()) return ToPixel(b->patMono[i] ? hdc->s.bk : hdc->s.text);
        return 0xFF000000u | b->patColor[i];
    }
    return ToPixel(b->color);
}

bool PenOn(int style, int i)
{
    // `i` counts steps along the line. PS_DOT draws 3 on and 3 off, PS_DASH 18 on and 6 off,
    // PS_ALTERNATE every other step, and any other style is solid.
    switch (style) {
    case PS_DOT:
        return i % 6 < 3;
    case PS_DASH:
        return i % 24 < 18;
    case PS_ALTERNATE:
        return i % 2 == 0;
    default:
        return true;
    }
}

void PlotPen(HDC hdc, cairo_region_t* clip, cairo_surface_t* s, int x, int y, int i)
{
    const GdiObject* p = hdc->s.pen;
    const bool on = PenOn(p->penStyle, i);
    // Gaps are skipped in TRANSPARENT mode and painted in the background colour in OPAQUE mode.
    if (!on && hdc->s.bkMode != OPAQUE) return;
    const uint32_t px = ToPixel(on ? p->color : hdc->s.bk);
    // Only solid pens draw wider than one pixel. They stamp a w×w square, offset -1..1 for w = 3
    // and -1..2 for w = 4, so even widths lean down and right. The clip includes the surface
    // bounds, so every written pixel is inside the surface.
    const int w = p->penStyle == PS_SOLID ? std::max(1, p->penWidth) : 1;
    const int lo = -(w - 1) / 2;
    for (int dy = lo; dy < lo + w; ++dy)
        for (int dx = lo; dx < lo + w; ++dx)
            if (cairo_region_contains_point(clip, x + dx, y + dy))
                PixelRow(s, y + dy + hdc->origin.y)[x + dx + hdc->origin.x] = px;
}

// A line from (x0, y0) up to, not including, (x1, y1).
void DrawLine(HDC hdc, int x0, int y0, int x1, int y1)
{
    const GdiObject* p = hdc->s.pen;
    // A missing pen or a PS_NULL pen draws nothing.
    if (!p || p->penStyle == PS_NULL) return;
    cairo_surface_t* s = TargetSurface(hdc);
    if (!s) return;
    cairo_region_t* clip = EffectiveClip(hdc);
    cairo_surface_flush(s);
    // This is Bresenham's line algorithm with dy kept negative. Example: (0,0) to (3,1) plots
    // (0,0), (1,0) and (2,1), then stops at (3,1). A zero-length line plots nothing.
    const int dx = std::abs(x1 - x0), dy = -std::abs(y1 - y0);
    const int sx = x0 < x1 ? 1 : -1, sy = y0 < y1 ? 1 : -1;
    int err = dx + dy, x = x0, y = y0;
    for (int i = 0; !(x == x1 && y == y1); ++i) {
        PlotPen(hdc, clip, s, x, y, i);
        const int e2 = 2 * err;
        if (e2 >= dy) err += dy, x += sx;
        if (e2 <= dx) err += dx, y += sy;
    }
    cairo_surface_mark_dirty(s);
    cairo_region_destroy(clip);
}

cairo_region_t* Bounds(HDC hdc)
{
    cairo_surface_t* s = TargetSurface(hdc);
    RECT r{};
    // The surface rectangle is expressed in DC coordinates and limited by the base region. Without
    // a surface the result is empty. The caller owns the returned region.
    if (s)
        r = {-hdc->origin.x, -hdc->origin.y, cairo_image_surface_get_width(s) - hdc->origin.x,
             cairo_image_surface_get_height(s) - hdc->origin.y};
    auto cr = CR(r);
    cairo_region_t* reg = cairo_region_create_rectangle(&cr);
    if (hdc->base) cairo_region_intersect(reg, hdc->base);
    return reg;
}

GdiObject* NewRegion(cairo_region_t* r)
{
    // The new object takes ownership of `r`.
    auto* o = new GdiObject(GdiKind::Region);
    o->region = r;
    return o;
}

}  // namespace

GdiObject::~GdiObject()
{
    if (desc) pango_font_description_free(desc);
    if (region) cairo_region_destroy(region);
    if (surface) cairo_surface_destroy(surface);
}

uint32_t* PixelRow(cairo_surface_t* s, int y)
{
    // The stride is in bytes, so the row offset is added before the cast. Callers keep y within
    // the surface height.
    return reinterpret_cast<uint32_t*>(cairo_image_surface_get_data(s) +
                                       static_cast<ptrdiff_t>(y) * cairo_image_surface_get_stride(s));
}

void FillSurfaceRect(cairo_surface_t* s, RECT r, COLORREF c)
{
    const int W = cairo_image_surface_get_width(s), H = cairo_image_surface_get_height(s);
    // The rectangle is clamped to the surface. Taking std::max(left, right) as the end makes an
    // inverted range fill nothing.
    r = {std::max(r.left, 0), std::max(r.top, 0), std::min(r.right, W), std::min(r.bottom, H)};
    const uint32_t px = ToPixel(c);
    for (int y = r.top; y < r.bottom; ++y)
        std::fill(PixelRow(s, y) + r.left, PixelRow(s, y) + std::max(r.left, r.right), px);
}

cairo_surface_t* TargetSurface(HDC hdc)
{
    if (!hdc) return nullptr;
    // A memory DC draws into its selected bitmap and a window DC into the window's surface.
    if (hdc->memory) return hdc->s.bitmap ? hdc->s.bitmap->surface : nullptr;
    return WindowSurface(hdc->hwnd);
}

cairo_region_t* EffectiveClip(HDC hdc)
{
    // The caller owns the result. With no clip selected it equals the bounds.
    cairo_region_t* r = Bounds(hdc);
    if (hdc->s.clip) cairo_region_intersect(r, hdc->s.clip);
    return r;
}

HDC MakeWindowDC(HWND hwnd, POINT origin, const cairo_region_t* visible)
{
    Window* w = Find(hwnd);
    if (!w) return nullptr;
    auto* dc = new DC;
    dc->hwnd = hwnd;
    dc->origin = origin;
    // The base is the client area at (0,0) in DC coordinates, narrowed to `visible` when that is
    // given. An unknown window yields null.
    cairo_rectangle_int_t c{0, 0, w->client.right - w->client.left, w->client.bottom - w->client.top};
    dc->base = cairo_region_create_rectangle(&c);
    if (visible) cairo_region_intersect(dc->base, visible);
    InitState(dc->s);
    return dc;
}

void FreeDC(HDC hdc)
{
    if (!hdc) return;
    // The current state and each saved state are released, so every selection count they hold
    // drops.
    FreeState(hdc->s);
    for (auto& s : hdc->saved)
        FreeState(s);
    if (hdc->base) cairo_region_destroy(hdc->base);
    delete hdc;
}

// ---- objects ----

HPEN CreatePen(int style, int width, COLORREF color)
{
    auto* p = new GdiObject(GdiKind::Pen);
    p->penStyle = style & PS_STYLE_MASK;
    // Widths below 1 become 1, and only the style bits are kept.
    p->penWidth = std::max(1, width);
    p->color = color;
    return p;
}

HPEN ExtCreatePen(DWORD style, DWORD width, const LOGBRUSH* brush, DWORD, const DWORD*)
{
    // Only solid brushes are accepted. The last two parameters are ignored.
    if (!brush || brush->lbStyle != BS_SOLID) return nullptr;
    auto* p = CreatePen(static_cast<int>(style & PS_STYLE_MASK), static_cast<int>(width), brush->lbColor);
    if (!(style & PS_GEOMETRIC)) p->penWidth = 1;  // cosmetic pens are one pixel wide
    return p;
}

HBRUSH CreateSolidBrush(COLORREF color)
{
    auto* b = new GdiObject(GdiKind::Brush);
    b->color = color;
    return b;
}

HBRUSH CreatePatternBrush(HBITMAP bitmap)
{
    if (!bitmap || bitmap->kind != GdiKind::Bitmap || !bitmap->surface) return nullptr;
    cairo_surface_t* s = bitmap->surface;
    // The pixels are copied now, so later drawing on the bitmap leaves the brush unchanged, and
    // the bitmap may be deleted afterwards. Indexing is row-major, which matches BrushPixel.
    cairo_surface_flush(s);
    auto* b = new GdiObject(GdiKind::Brush);
    b->patW = cairo_image_surface_get_width(s);
    b->patH = cairo_image_surface_get_height(s);
    for (int y = 0; y < b->patH; ++y)
        for (int x = 0; x < b->patW; ++x) {
            const uint32_t p = PixelRow(s, y)[x] & 0xFFFFFF;
            if (bitmap->bpp == 1)
                b->patMono.push_back(p ? 1 : 0);
            else
                b->patColor.push_back(p);
        }
    return b;
}

HBITMAP CreateBitmap(int width, int height, UINT planes, UINT bpp, const void* bits)
{
    // Only one plane with 1 or 32 bits per pixel is accepted.
    if (width <= 0 || height <= 0 || planes != 1 || (bpp != 1 && bpp != 32)) return nullptr;
    auto* b = new GdiObject(GdiKind::Bitmap);
    b->bpp = static_cast<int>(bpp);
    b->surface = cairo_image_surface_create(bpp == 1 ? CAIRO_FORMAT_RGB24 : CAIRO_FORMAT_ARGB32, width, height);
    const auto* in = static_cast<const uint8_t*>(bits);
    if (in) {
        if (bpp == 1) {
            // Monochrome rows are padded to 16 bits and the leftmost pixel is the top bit.
            // Example: width 10 uses 2 bytes per row and width 17 uses 4. A set bit is white and a
            // clear bit is black.
            const int stride = (width + 15) / 16 * 2;
            for (int y = 0; y < height; ++y)
                for (int x = 0; x < width; ++x)
                    PixelRow(b->surface, y)[x] = (in[y * stride + x / 8] >> (7 - x % 8)) & 1 ? 0xFFFFFFFF : 0xFF000000;
        } else {
            // Bytes come as B, G, R, A. When every alpha is 0, the image is treated as opaque.
            // Otherwise the colours are premultiplied by alpha. Example: B=200, G=100, R=50, A=128
            // gives 0x80193264.
            bool anyAlpha = false;
            for (int i = 0; i < width * height; ++i)
                anyAlpha |= in[i * 4 + 3] != 0;
            for (int y = 0; y < height; ++y)
                for (int x = 0; x < width; ++x) {
                    const uint8_t* p = in + (static_cast<size_t>(y) * width + x) * 4;
                    const uint32_t a = anyAlpha ? p[3] : 255;
                    PixelRow(b->surface, y)[x] =
                        a << 24 | (p[2] * a / 255) << 16 | (p[1] * a / 255) << 8 | (p[0] * a / 255);
                }
        }
        cairo_surface_mark_dirty(b->surface);
    }
    return b;
}

HBITMAP CreateCompatibleBitmap(HDC, int width, int height)
{
    // The result is always 32 bpp, whatever the DC argument is.
    if (width <= 0 || height <= 0) return nullptr;
    auto* b = new GdiObject(GdiKind::Bitmap);
    b->bpp = 32;
    b->surface = cairo_image_surface_create(CAIRO_FORMAT_RGB24, width, height);
    return b;
}

HGDIOBJ GetStockObject(int index)
{
    // Each index is built once, on first request, and kept. In-range indexes without a case answer
    // null. The three font indexes build separate objects from the icon-title font.
    static GdiObject* table[DEFAULT_GUI_FONT + 1] = {};
    if (index < 0 || index > DEFAULT_GUI_FONT) return nullptr;
    if (!table[index]) {
        switch (index) {
        case WHITE_BRUSH:
            table[index] = NewStockBrush(RGB(255, 255, 255));
            break;
        case LTGRAY_BRUSH:
            table[index] = NewStockBrush(RGB(192, 192, 192));
            break;
        case GRAY_BRUSH:
            table[index] = NewStockBrush(RGB(128, 128, 128));
            break;
        case DKGRAY_BRUSH:
            table[index] = NewStockBrush(RGB(64, 64, 64));
            break;
        case BLACK_BRUSH:
            table[index] = NewStockBrush(RGB(0, 0, 0));
            break;
        case NULL_BRUSH:
            table[index] = NewStockBrush(0, true);
            break;
        case WHITE_PEN:
            table[index] = NewStockPen(RGB(255, 255, 255), PS_SOLID);
            break;
        case BLACK_PEN:
            table[index] = NewStockPen(RGB(0, 0, 0), PS_SOLID);
            break;
        case NULL_PEN:
            table[index] = NewStockPen(0, PS_NULL);
            break;
        case ANSI_VAR_FONT:
        case SYSTEM_FONT:
        case DEFAULT_GUI_FONT: {
            LOGFONT lf;
            SystemParametersInfo(SPI_GETICONTITLELOGFONT, sizeof lf, &lf, 0);
            table[index] = CreateFontIndirect(&lf);
            table[index]->stock = true;
            break;
        }
        default:
            return nullptr;
        }
    }
    return table[index];
}

GdiObject* DefaultFont()
{
    return GetStockObject(DEFAULT_GUI_FONT);
}

HGDIOBJ SelectObject(HDC hdc, HGDIOBJ obj)
{
    if (!hdc || !obj) return nullptr;
    GdiObject** slot = nullptr;
    switch (obj->kind) {
    case GdiKind::Pen:
        slot = &hdc->s.pen;
        break;
    case GdiKind::Brush:
        slot = &hdc->s.brush;
        break;
    case GdiKind::Font:
        slot = &hdc->s.font;
        break;
    case GdiKind::Bitmap:
        // Bitmaps go only into memory DCs, and not while selected elsewhere. Regions become the
        // clip, and their complexity is returned in place of the handle.
        if (!hdc->memory || (obj->selected > 0 && hdc->s.bitmap != obj)) return nullptr;
        slot = &hdc->s.bitmap;
        break;
    case GdiKind::Region:
        return reinterpret_cast<HGDIOBJ>(static_cast<intptr_t>(SelectClipRgn(hdc, obj)));
    }
    GdiObject* old = *slot;
    // Selecting the current object again changes no counts.
    if (old == obj) return old;
    obj->selected++;
    if (old) old->selected--;
    *slot = obj;
    return old;
}

bool DeleteObject(HGDIOBJ obj)
{
    if (!obj) return false;
    // Stock objects report success and are never freed. A selected object is kept and false is
    // returned.
    if (obj->stock) return true;
    if (obj->selected > 0) return false;  // still selected in a context
    delete obj;
    return true;
}

int GetObject(HGDIOBJ obj, int size, void* out)
{
    if (!obj) return 0;
    if (obj->kind == GdiKind::Font) {
        if (out && size >= static_cast<int>(sizeof(LOGFONT))) *static_cast<LOGFONT*>(out) = obj->logfont;
        // The needed size is returned even when `out` is null or too small, and then nothing is
        // copied. Kinds other than fonts and bitmaps answer 0.
        return sizeof(LOGFONT);
    }
    if (obj->kind == GdiKind::Bitmap && obj->surface) {
        BITMAP bm{cairo_image_surface_get_width(obj->surface), cairo_image_surface_get_height(obj->surface),
                  static_cast<WORD>(obj->bpp)};
        if (out && size >= static_cast<int>(sizeof(BITMAP))) *static_cast<BITMAP*>(out) = bm;
        return sizeof(BITMAP);
    }
    return 0;
}

// ---- contexts ----

HDC CreateCompatibleDC(HDC)
{
    auto* dc = new DC;
    dc->memory = true;
    InitState(dc->s);
    // The argument is ignored. Until another bitmap is selected, drawing lands on the shared 1×1
    // stock bitmap.
    dc->s.bitmap = StockBitmap();
    dc->s.bitmap->selected++;
    return dc;
}

bool DeleteDC(HDC hdc)
{
    if (!hdc) return false;
    FreeDC(hdc);
    return true;
}

int SaveDC(HDC hdc)
{
    if (!hdc) return 0;
    DCState copy = hdc->s;
    // A saved state owns its own clip copy and counts its objects again, so they cannot be deleted
    // while it waits. The returned depth is 1 for the first save.
    if (copy.clip) copy.clip = cairo_region_copy(copy.clip);
    Ref(copy, +1);
    hdc->saved.push_back(copy);
    return static_cast<int>(hdc->saved.size());
}

bool RestoreDC(HDC hdc, int saved)
{
    if (!hdc) return false;
    const int n = static_cast<int>(hdc->saved.size());
    // Negative values count back from the newest save. Example: with 3 saves, -1 means 3 and -2
    // means 2. Out-of-range values change nothing.
    const int target = saved < 0 ? n + saved + 1 : saved;
    if (target < 1 || target > n) return false;
    // Deeper states are released, then the target replaces the current state.
    while (static_cast<int>(hdc->saved.size()) > target) {
        FreeState(hdc->saved.back());
        hdc->saved.pop_back();
    }
    FreeState(hdc->s);
    hdc->s = hdc->saved.back();  // its references move with it
    hdc->saved.pop_back();
    return true;
}

COLORREF SetTextColor(HDC hdc, COLORREF c)
{
    // These accessors return the previous value. A null DC gives CLR_INVALID or 0.
    return hdc ? std::exchange(hdc->s.text, c) : CLR_INVALID;
}
COLORREF GetTextColor(HDC hdc)
{
    return hdc ? hdc->s.text : CLR_INVALID;
}
COLORREF SetBkColor(HDC hdc, COLORREF c)
{
    return hdc ? std::exchange(hdc->s.bk, c) : CLR_INVALID;
}
COLORREF GetBkColor(HDC hdc)
{
    return hdc ? hdc->s.bk : CLR_INVALID;
}
int SetBkMode(HDC hdc, int mode)
{
    // Modes other than TRANSPARENT and OPAQUE are rejected with 0 and leave the DC unchanged.
    if (!hdc || (mode != TRANSPARENT && mode != OPAQUE)) return 0;
    return std::exchange(hdc->s.bkMode, mode);
}
int GetBkMode(HDC hdc)
{
    return hdc ? hdc->s.bkMode : 0;
}
UINT SetTextAlign(HDC hdc, UINT align)
{
    return hdc ? std::exchange(hdc->s.align, align) : 0;
}
UINT GetTextAlign(HDC hdc)
{
    return hdc ? hdc->s.align : 0;
}

HGDIOBJ GetCurrentObject(HDC hdc, int kind)
{
    // Returns the object without changing its selection count.
    if (!hdc) return nullptr;
    switch (kind) {
    case OBJ_PEN:
        return hdc->s.pen;
    case OBJ_BRUSH:
        return hdc->s.brush;
    case OBJ_FONT:
        return hdc->s.font;
    case OBJ_BITMAP:
        return hdc->s.bitmap;
    default:
        return nullptr;
    }
}

// ---- drawing ----

bool MoveToEx(HDC hdc, int x, int y, POINT* old)
{
    if (!hdc) return false;
    if (old) *old = hdc->s.cur;
    hdc->s.cur = {x, y};
    return true;
}

bool LineTo(HDC hdc, int x, int y)
{
    if (!hdc) return false;
    // The end point is excluded and becomes the new position, so chained LineTo calls do not plot
    // the joints twice.
    DrawLine(hdc, hdc->s.cur.x, hdc->s.cur.y, x, y);
    hdc->s.cur = {x, y};
    return true;
}

COLORREF SetPixel(HDC hdc, int x, int y, COLORREF c)
{
    bool hit = false;
    EachPixel(hdc, {x, y, x + 1, y + 1}, [&](uint32_t& p, int, int) { p = ToPixel(c), hit = true; });
    // Returns the requested colour when the pixel lies inside the clip, and CLR_INVALID otherwise.
    return hit ? c : CLR_INVALID;
}

COLORREF GetPixel(HDC hdc, int x, int y)
{
    COLORREF r = CLR_INVALID;
    EachPixel(hdc, {x, y, x + 1, y + 1}, [&](uint32_t& p, int, int) { r = FromPixel(p); });
    return r;
}

int FillRect(HDC hdc, const RECT* rect, HBRUSH brush)
{
    if (!hdc || !rect || !brush || brush->kind != GdiKind::Brush) return 0;
    // A hollow brush counts as success without drawing. Right and bottom edges are exclusive.
    if (brush->hollow) return 1;
    EachPixel(hdc, *rect, [&](uint32_t& p, int x, int y) { p = BrushPixel(hdc, brush, x, y); });
    return 1;
}

int FrameRect(HDC hdc, const RECT* rect, HBRUSH brush)
{
    if (!hdc || !rect || IsRectEmpty(rect)) return 0;
    const RECT r = *rect;
    // Four one-pixel strips lie inside the rectangle. Example: {0,0,4,3} frames rows 0 and 2 and
    // columns 0 and 3.
    const RECT sides[4] = {{r.left, r.top, r.right, r.top + 1},
                           {r.left, r.bottom - 1, r.right, r.bottom},
                           {r.left, r.top, r.left + 1, r.bottom},
                           {r.right - 1, r.top, r.right, r.bottom}};
    for (const RECT& s : sides)
        FillRect(hdc, &s, brush);
    return 1;
}

bool Rectangle(HDC hdc, int l, int t, int r, int b)
{
    if (!hdc) return false;
    const RECT n = Normalized({l, t, r, b});
    const bool pen = hdc->s.pen && hdc->s.pen->penStyle != PS_NULL;
    RECT inside = n;
    // When there is an outline, the fill shrinks by one pixel. Example: (0,0,4,3) fills {1,1,3,2}.
    // Each edge stops short of its end and the next edge starts there, so every corner is drawn
    // once.
    if (pen) InflateRect(&inside, -1, -1);
    FillRect(hdc, &inside, hdc->s.brush);
    if (pen && n.right - n.left > 0 && n.bottom - n.top > 0) {
        DrawLine(hdc, n.left, n.top, n.right - 1, n.top);
        DrawLine(hdc, n.right - 1, n.top, n.right - 1, n.bottom - 1);
        DrawLine(hdc, n.right - 1, n.bottom - 1, n.left, n.bottom - 1);
        DrawLine(hdc, n.left, n.bottom - 1, n.left, n.top);
    }
    return true;
}

bool PatBlt(HDC hdc, int x, int y, int w, int h, DWORD rop)
{
    if (!hdc) return false;
    const GdiObject* b = hdc->s.brush;
    const RECT r{x, y, x + w, y + h};
    // DSTINVERT flips the colour bits and keeps alpha. BLACKNESS and WHITENESS write opaque
    // pixels. Unknown codes answer false.
    switch (rop) {
    case PATCOPY:
        if (b && !b->hollow) EachPixel(hdc, r, [&](uint32_t& p, int px, int py) { p = BrushPixel(hdc, b, px, py); });
        return true;
    case PATINVERT:
        if (b && !b->hollow)
            EachPixel(hdc, r, [&](uint32_t& p, int px, int py) { p ^= BrushPixel(hdc, b, px, py) & 0xFFFFFF; });
        return true;
    case DSTINVERT:
        EachPixel(hdc, r, [](uint32_t& p, int, int) { p ^= 0xFFFFFF; });
        return true;
    case BLACKNESS:
        EachPixel(hdc, r, [](uint32_t& p, int, int) { p = 0xFF000000; });
        return true;
    case WHITENESS:
        EachPixel(hdc, r, [](uint32_t& p, int, int) { p = 0xFFFFFFFF; });
        return true;
    default:
        return false;
    }
}

bool BitBlt(HDC dst, int x, int y, int w, int h, HDC src, int sx, int sy, DWORD rop)
{
    // With no source, the call becomes a pattern operation using the same code.
    if (!src) return PatBlt(dst, x, y, w, h, rop);
    cairo_surface_t* ss = TargetSurface(src);
    if (!dst || !ss || w <= 0 || h <= 0) return false;
    cairo_surface_flush(ss);
    // Read the source block first: source and destination may be one surface.
    const int SW = cairo_image_surface_get_width(ss), SH = cairo_image_surface_get_height(ss);
    const bool srcMono = src->memory && src->s.bitmap && src->s.bitmap->bpp == 1;
    const bool dstMono = dst->memory && dst->s.bitmap && dst->s.bitmap->bpp == 1;
    std::vector<uint32_t> block(static_cast<size_t>(w) * h, 0);
    std::vector<uint8_t> valid(block.size(), 0);
    for (int j = 0; j < h; ++j)
        for (int i = 0; i < w; ++i) {
            const int px = sx + i + src->origin.x, py = sy + j + src->origin.y;
            if (px < 0 || py < 0 || px >= SW || py >= SH) continue;
            uint32_t p = PixelRow(ss, py)[px];
            // Monochrome to colour maps white to the destination background and black to its text
            // colour. Colour to monochrome maps pixels equal to the source background to white and
            // all others to black.
            if (srcMono && !dstMono) p = ToPixel((p & 0xFFFFFF) ? dst->s.bk : dst->s.text);
            if (dstMono && !srcMono) p = (p & 0xFFFFFF) == (ToPixel(src->s.bk) & 0xFFFFFF) ? 0xFFFFFFFF : 0xFF000000;
            block[static_cast<size_t>(j) * w + i] = p;
            valid[static_cast<size_t>(j) * w + i] = 1;
        }
    EachPixel(dst, {x, y, x + w, y + h}, [&](uint32_t& p, int px, int py) {
        const size_t k = static_cast<size_t>(py - y) * w + (px - x);
        // Pixels outside the source surface leave the destination unchanged. Unknown codes change
        // nothing but still return true.
        if (!valid[k]) return;
        const uint32_t s = block[k];
        switch (rop) {
        case SRCCOPY:
            p = s;
            break;
        case SRCINVERT:
            p ^= s & 0xFFFFFF;
            break;
        case SRCAND:
            // SRCAND keeps the result opaque.
            p = (p & s) | 0xFF000000;
            break;
        case SRCPAINT:
            p |= s;
            break;
        default:
            break;
        }
    });
    return true;
}

bool DrawFocusRect(HDC hdc, const RECT* rect)
{
    if (!hdc || !rect || IsRectEmpty(rect)) return false;
    const RECT r = *rect;
    EachPixel(hdc, r, [&](uint32_t& p, int x, int y) {
        const bool edge = x == r.left || x == r.right - 1 || y == r.top || y == r.bottom - 1;
        // Only the border pixels with even x+y are inverted, so a second call with the same
        // rectangle erases the rectangle.
        if (edge && ((x + y) & 1) == 0) p ^= 0xFFFFFF;
    });
    return true;
}

// ---- regions ----

HRGN CreateRectRgn(int l, int t, int r, int b)
{
    // The corners are normalised, so their order does not matter.
    auto cr = CR(Normalized({l, t, r, b}));
    return NewRegion(cairo_region_create_rectangle(&cr));
}

HRGN CreateRectRgnIndirect(const RECT* r)
{
    return r ? CreateRectRgn(r->left, r->top, r->right, r->bottom) : nullptr;
}

bool SetRectRgn(HRGN rgn, int l, int t, int r, int b)
{
    if (!rgn || rgn->kind != GdiKind::Region) return false;
    auto cr = CR(Normalized({l, t, r, b}));
    cairo_region_destroy(rgn->region);
    rgn->region = cairo_region_create_rectangle(&cr);
    return true;
}

int CombineRgn(HRGN dst, HRGN a, HRGN b, int mode)
{
    if (!dst || !a || dst->kind != GdiKind::Region || a->kind != GdiKind::Region) return RGN_ERROR;
    // The result is built in a copy of `a` and replaces dst's region only at the end, so dst may
    // also be `a` or `b`. RGN_COPY ignores `b`.
    cairo_region_t* r = cairo_region_copy(a->region);
    if (mode != RGN_COPY) {
        if (!b || b->kind != GdiKind::Region) {
            cairo_region_destroy(r);
            return RGN_ERROR;
        }
        switch (mode) {
        case RGN_AND:
            cairo_region_intersect(r, b->region);
            break;
        case RGN_OR:
            cairo_region_union(r, b->region);
            break;
        case RGN_XOR:
            cairo_region_xor(r, b->region);
            break;
        case RGN_DIFF:
            cairo_region_subtract(r, b->region);
            break;
        default:
            cairo_region_destroy(r);
            return RGN_ERROR;
        }
    }
    cairo_region_destroy(dst->region);
    dst->region = r;
    return Complexity(r);
}

int OffsetRgn(HRGN rgn, int dx, int dy)
{
    if (!rgn || rgn->kind != GdiKind::Region) return RGN_ERROR;
    // The region is moved in place.
    cairo_region_translate(rgn->region, dx, dy);
    return Complexity(rgn->region);
}

int GetRgnBox(HRGN rgn, RECT* out)
{
    if (!rgn || rgn->kind != GdiKind::Region || !out) return RGN_ERROR;
    cairo_rectangle_int_t e;
    cairo_region_get_extents(rgn->region, &e);
    *out = {e.x, e.y, e.x + e.width, e.y + e.height};
    return Complexity(rgn->region);
}

bool PtInRegion(HRGN rgn, int x, int y)
{
    return rgn && rgn->kind == GdiKind::Region && cairo_region_contains_point(rgn->region, x, y);
}

bool EqualRgn(HRGN a, HRGN b)
{
    return a && b && a->kind == GdiKind::Region && b->kind == GdiKind::Region &&
           cairo_region_equal(a->region, b->region);
}

bool FillRgn(HDC hdc, HRGN rgn, HBRUSH brush)
{
    if (!hdc || !rgn || rgn->kind != GdiKind::Region) return false;
    // Each rectangle is filled through FillRect, which checks the brush.
    const int n = cairo_region_num_rectangles(rgn->region);
    for (int i = 0; i < n; ++i) {
        cairo_rectangle_int_t q;
        cairo_region_get_rectangle(rgn->region, i, &q);
        RECT r{q.x, q.y, q.x + q.width, q.y + q.height};
        FillRect(hdc, &r, brush);
    }
    return true;
}

int SelectClipRgn(HDC hdc, HRGN rgn)
{
    return ExtSelectClipRgn(hdc, rgn, RGN_COPY);
}

int ExtSelectClipRgn(HDC hdc, HRGN rgn, int mode)
{
    if (!hdc) return RGN_ERROR;
    // A null region clears the clip, and only with RGN_COPY.
    if (!rgn) {
        if (mode != RGN_COPY) return RGN_ERROR;
        if (hdc->s.clip) cairo_region_destroy(hdc->s.clip);
        hdc->s.clip = nullptr;
    } else {
        if (rgn->kind != GdiKind::Region) return RGN_ERROR;
        // With no clip yet, the whole drawable area is the starting point, so RGN_AND alone yields
        // the region within the bounds. The region is copied, so the caller still owns and may
        // delete it.
        cairo_region_t* cur = hdc->s.clip ? cairo_region_copy(hdc->s.clip) : Bounds(hdc);
        switch (mode) {
        case RGN_COPY:
            cairo_region_destroy(cur);
            cur = cairo_region_copy(rgn->region);
            break;
        case RGN_AND:
            cairo_region_intersect(cur, rgn->region);
            break;
        case RGN_OR:
            cairo_region_union(cur, rgn->region);
            break;
        case RGN_XOR:
            cairo_region_xor(cur, rgn->region);
            break;
        case RGN_DIFF:
            cairo_region_subtract(cur, rgn->region);
            break;
        default:
            cairo_region_destroy(cur);
            return RGN_ERROR;
        }
        if (hdc->s.clip) cairo_region_destroy(hdc->s.clip);
        hdc->s.clip = cur;
    }
    // The complexity reported is that of the effective clip, bounds included.
    cairo_region_t* e = EffectiveClip(hdc);
    const int c = Complexity(e);
    cairo_region_destroy(e);
    return c;
}

int IntersectClipRect(HDC hdc, int l, int t, int r, int b)
{
    // The temporary region is deleted once its copy is taken.
    HRGN rgn = CreateRectRgn(l, t, r, b);
    const int c = ExtSelectClipRgn(hdc, rgn, RGN_AND);
    DeleteObject(rgn);
    return c;
}

int ExcludeClipRect(HDC hdc, int l, int t, int r, int b)
{
    HRGN rgn = CreateRectRgn(l, t, r, b);
    const int c = ExtSelectClipRgn(hdc, rgn, RGN_DIFF);
    DeleteObject(rgn);
    return c;
}

int GetClipBox(HDC hdc, RECT* out)
{
    if (!hdc || !out) return RGN_ERROR;
    // Returns the extents of the effective clip, bounds included.
    cairo_region_t* e = EffectiveClip(hdc);
    cairo_rectangle_int_t q;
    cairo_region_get_extents(e, &q);
    *out = {q.x, q.y, q.x + q.width, q.y + q.height};
    const int c = Complexity(e);
    cairo_region_destroy(e);
    return c;
}

int GetClipRgn(HDC hdc, HRGN out)
{
    if (!hdc || !out || out->kind != GdiKind::Region) return -1;
    // Returns 0 with `out` unchanged when no clip is selected, 1 after copying the clip, and -1 on
    // bad arguments. The copy excludes the bounds.
    if (!hdc->s.clip) return 0;
    cairo_region_destroy(out->region);
    out->region = cairo_region_copy(hdc->s.clip);
    return 1;
}

bool InvalidateRgn(HWND hwnd, HRGN rgn, bool erase)
{
    // A null region invalidates the whole window. Otherwise each rectangle is invalidated on its
    // own.
    if (!rgn) return InvalidateRect(hwnd, nullptr, erase);
    if (rgn->kind != GdiKind::Region || !IsWindow(hwnd)) return false;
    const int n = cairo_region_num_rectangles(rgn->region);
    for (int i = 0; i < n; ++i) {
        cairo_rectangle_int_t q;
        cairo_region_get_rectangle(rgn->region, i, &q);
        RECT r{q.x, q.y, q.x + q.width, q.y + q.height};
        InvalidateRect(hwnd, &r, erase);
    }
    return true;
}

}  // namespace win

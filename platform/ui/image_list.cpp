// Image lists: each image kept as premultiplied ARGB pixels.
#include "platform/ui/image_list.h"

#include <algorithm>
#include <utility>
#include <vector>

#include "gdi_internal.h"

namespace win {

// Every entry of images holds cx * cy pixels. overlays maps an overlay slot to an image index,
// with -1 meaning none; slot 0 is never set because ImageList_SetOverlayImage accepts only 1 to
// 15. bk starts as CLR_NONE, so nothing fills the background until a colour is set.
struct ImageListRecord {
    int cx = 0, cy = 0;
    UINT flags = 0;
    COLORREF bk = CLR_NONE;
    std::vector<std::vector<uint32_t>> images;  // premultiplied ARGB, cx * cy each
    int overlays[16] = {-1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1};
};

namespace {

// Cuts the bitmap into count = W / cx strips from left to right and appends them, answering the
// index of the first. Example: a 50-wide bitmap with cx 16 gives 3 images and drops the last 2
// columns; a bitmap narrower than cx adds nothing and answers -1. Rows below the bitmap's height
// stay zero, which is fully transparent. The predicate gets source coordinates and the pixel, and
// a true answer zeroes that pixel.
template <class Transparent>
int AddImages(HIMAGELIST list, HBITMAP image, Transparent&& transparent)
{
    if (!list || !image || image->kind != GdiKind::Bitmap || !image->surface) return -1;
    cairo_surface_t* s = image->surface;
    // Flushes pending drawing so the raw pixel rows read below are current.
    cairo_surface_flush(s);
    const int W = cairo_image_surface_get_width(s), H = cairo_image_surface_get_height(s);
    const bool alpha = cairo_image_surface_get_format(s) == CAIRO_FORMAT_ARGB32;
    const int count = W / list->cx;
    if (count <= 0) return -1;
    const int first = static_cast<int>(list->images.size());
    for (int n = 0; n < count; ++n) {
        std::vector<uint32_t> px(static_cast<size_t>(list->cx) * list->cy, 0);
        for (int y = 0; y < std::min(H, list->cy); ++y)
            for (int x = 0; x < list->cx; ++x) {
                const int sx = n * list->cx + x;
                uint32_t p = PixelRow(s, y)[sx];
                // An ARGB32 pixel keeps its own premultiplied alpha; pixels of other formats are
                // forced fully opaque before the transparency test.
                if (!alpha) p |= 0xFF000000;
                if (transparent(sx, y, p)) p = 0;
                px[static_cast<size_t>(y) * list->cx + x] = p;
            }
        list->images.push_back(std::move(px));
    }
    return first;
}

// Per colour channel, (a * (256 - weightB) + b * weightB) >> 8, keeping a's alpha. Example:
// weightB 128, channel 200 in a and 0 in b gives 100.
uint32_t Mix(uint32_t a, uint32_t b, int weightB)  // weightB of 256 from b, per channel
{
    uint32_t r = a & 0xFF000000;
    for (int shift = 0; shift < 24; shift += 8) {
        const uint32_t ca = (a >> shift) & 0xFF, cb = (b >> shift) & 0xFF;
        r |= ((ca * static_cast<uint32_t>(256 - weightB) + cb * static_cast<uint32_t>(weightB)) >> 8) << shift;
    }
    return r;
}

// Composites one image at logical (x, y), source-over with a premultiplied source, limited to the
// DC's clip and the image box. Because the clip never leaves the box, img can be indexed by (py -
// y, px - x); hdc->origin turns logical into surface coordinates. Only the base image (base true)
// may fill the background.
void DrawOne(HIMAGELIST list, const std::vector<uint32_t>& img, HDC hdc, int x, int y, UINT style, bool base)
{
    cairo_surface_t* s = TargetSurface(hdc);
    if (!s) return;
    // The region from EffectiveClip is narrowed in place and destroyed at the end of this
    // function.
    cairo_region_t* clip = EffectiveClip(hdc);
    cairo_rectangle_int_t box{x, y, list->cx, list->cy};
    cairo_region_intersect_rectangle(clip, &box);
    // The fill is written before the alpha test, so transparent pixels of the base image show bk
    // rather than what was below.
    const bool fillBk = base && !(style & ILD_TRANSPARENT) && list->bk != CLR_NONE;
    // BLEND50 is tested first, so with both bits set the weight is 128; ILD_SELECTED and ILD_FOCUS
    // share these bits.
    const int blend = (style & ILD_BLEND50) ? 128 : (style & ILD_BLEND25) ? 64 : 0;
    const uint32_t hl = ToPixel(GetSysColor(COLOR_HIGHLIGHT));
    // CLR_DEFAULT stands for the system window colour.
    const uint32_t bk = ToPixel(list->bk == CLR_DEFAULT ? GetSysColor(COLOR_WINDOW) : list->bk);
    cairo_surface_flush(s);
    const int n = cairo_region_num_rectangles(clip);
    for (int i = 0; i < n; ++i) {
        cairo_rectangle_int_t q;
        cairo_region_get_rectangle(clip, i, &q);
        for (int py = q.y; py < q.y + q.height; ++py) {
            uint32_t* row = PixelRow(s, py + hdc->origin.y);
            for (int px = q.x; px < q.x + q.width; ++px) {
                uint32_t& d = row[px + hdc->origin.x];
                if (fillBk) d = bk;
                uint32_t src = img[static_cast<size_t>(py - y) * list->cx + (px - x)];
                const uint32_t a = src >> 24;
                // A fully transparent pixel leaves the destination (or the fill) as it is.
                if (a == 0) continue;
                // The highlight is premultiplied by the pixel's alpha so the mix stays
                // premultiplied. Example: alpha 128 and a red channel of 255 give 128.
                if (blend) {
                    // Blend the ink with the highlight colour (premultiplied).
                    const uint32_t hlp = (a << 24) | (((hl >> 16 & 0xFF) * a / 255) << 16) |
                                         (((hl >> 8 & 0xFF) * a / 255) << 8) | ((hl & 0xFF) * a / 255);
                    src = Mix(src, hlp, blend);
                }
                // The result is always opaque: each channel is cs + cd * (255 - a) / 255, capped
                // at 255. Example: cs 100, a 128, cd 200 gives 100 + 99 = 199.
                uint32_t out = 0xFF000000;
                for (int shift = 0; shift < 24; shift += 8) {
                    const uint32_t cs = (src >> shift) & 0xFF, cd = (d >> shift) & 0xFF;
                    out |= std::min<uint32_t>(255, cs + cd * (255 - a) / 255) << shift;
                }
                d = out;
            }
        }
    }
    // Tells cairo its pixels were changed directly.
    cairo_surface_mark_dirty(s);
    cairo_region_destroy(clip);
}

}  // namespace

// Sizes from 1 to 4096 in each direction are accepted, anything else answers null; the initial and
// grow counts are ignored.
HIMAGELIST ImageList_Create(int cx, int cy, UINT flags, int, int)
{
    if (cx <= 0 || cy <= 0 || cx > 4096 || cy > 4096) return nullptr;
    auto* l = new ImageListRecord;
    l->cx = cx;
    l->cy = cy;
    l->flags = flags;
    return l;
}

bool ImageList_Destroy(HIMAGELIST list)
{
    if (!list) return false;
    delete list;
    return true;
}

// A mask pixel with any non-zero RGB makes the image pixel at the same source coordinates
// transparent; pixels outside a smaller mask, or all pixels when there is no usable mask, keep
// their colour.
int ImageList_Add(HIMAGELIST list, HBITMAP image, HBITMAP mask)
{
    cairo_surface_t* m = mask && mask->kind == GdiKind::Bitmap ? mask->surface : nullptr;
    if (m) cairo_surface_flush(m);
    const int mw = m ? cairo_image_surface_get_width(m) : 0, mh = m ? cairo_image_surface_get_height(m) : 0;
    return AddImages(list, image, [&](int x, int y, uint32_t) {
        return m && x < mw && y < mh && (PixelRow(m, y)[x] & 0xFFFFFF) != 0;
    });
}

// Only fully opaque pixels can match the key, so partly transparent pixels of a 32-bit image keep
// their colour even when their RGB matches.
int ImageList_AddMasked(HIMAGELIST list, HBITMAP image, COLORREF maskColor)
{
    const uint32_t key = ToPixel(maskColor) & 0xFFFFFF;
    return AddImages(list, image, [&](int, int, uint32_t p) { return (p & 0xFFFFFF) == key && (p >> 24) == 0xFF; });
}

// Erasing shifts the indices of later images down by one; overlay slots keep the indices they were
// given.
bool ImageList_Remove(HIMAGELIST list, int index)
{
    if (!list) return false;
    if (index == -1) {
        list->images.clear();
        return true;
    }
    if (index < 0 || index >= static_cast<int>(list->images.size())) return false;
    list->images.erase(list->images.begin() + index);
    return true;
}

int ImageList_GetImageCount(HIMAGELIST list)
{
    return list ? static_cast<int>(list->images.size()) : 0;
}

bool ImageList_GetIconSize(HIMAGELIST list, int* cx, int* cy)
{
    if (!list) return false;
    if (cx) *cx = list->cx;
    if (cy) *cy = list->cy;
    return true;
}

// The image index is not checked here; ImageList_Draw checks it each time it draws the overlay.
bool ImageList_SetOverlayImage(HIMAGELIST list, int image, int overlay)
{
    if (!list || overlay < 1 || overlay > 15) return false;
    list->overlays[overlay] = image;
    return true;
}

// Answers the previous colour.
COLORREF ImageList_SetBkColor(HIMAGELIST list, COLORREF color)
{
    if (!list) return CLR_NONE;
    return std::exchange(list->bk, color);
}

COLORREF ImageList_GetBkColor(HIMAGELIST list)
{
    return list ? list->bk : CLR_NONE;
}

// Draws the base image with the full style, then the overlay whose slot is in bits 8 to 11 of
// style (as INDEXTOOVERLAYMASK builds it), with the same blend but no background fill. An empty
// slot or an index out of range draws no overlay and still answers true.
bool ImageList_Draw(HIMAGELIST list, int index, HDC hdc, int x, int y, UINT style)
{
    if (!list || !hdc || index < 0 || index >= static_cast<int>(list->images.size())) return false;
    DrawOne(list, list->images[static_cast<size_t>(index)], hdc, x, y, style, true);
    const int overlay = static_cast<int>((style & ILD_OVERLAYMASK) >> 8);
    if (overlay > 0) {
        const int o = list->overlays[overlay];
        if (o >= 0 && o < static_cast<int>(list->images.size()))
            DrawOne(list, list->images[static_cast<size_t>(o)], hdc, x, y, style & ~ILD_OVERLAYMASK, false);
    }
    return true;
}

}  // namespace win

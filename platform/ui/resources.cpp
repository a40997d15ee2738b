// Icons over cairo surfaces, and the program's resource tables.
#include "platform/ui/resources.h"

#include <cairo.h>

#include <algorithm>
#include <map>
#include <mutex>
#include <vector>

#include "gdi_internal.h"

namespace win {

// Builds icons as premultiplied ARGB32 cairo image surfaces, each owned by one IconRecord that
// destroys its surface when deleted, and keeps the program's icon PNG bytes and strings in
// mutex-guarded tables keyed by id. PNG data is decoded from memory through a read callback and
// repainted into a new ARGB32 surface; straight-alpha pixels are premultiplied on the way in and
// unpremultiplied again by IconPixel. DrawIconEx paints an icon through a device context's clip
// region and origin, scaled as asked. LoadIcon decodes new icons from stored bytes, so callers own
// them.
struct IconRecord {
    cairo_surface_t* surface = nullptr;  // ARGB32, premultiplied
    ~IconRecord()
    {
        if (surface) cairo_surface_destroy(surface);
    }
};

namespace {

// Cursor over an in-memory PNG, fed to cairo's stream reader by ReadPng.
struct PngReader {
    const unsigned char* data;
    size_t size;
    size_t at = 0;
};

cairo_status_t ReadPng(void* closure, unsigned char* out, unsigned int length)
{
    auto* r = static_cast<PngReader*>(closure);
    // Written as size - at so the check cannot overflow; a short read fails the whole decode
    // instead of returning partial data.
    if (r->size - r->at < length) return CAIRO_STATUS_READ_ERROR;
    std::copy_n(r->data + r->at, length, out);
    r->at += length;
    return CAIRO_STATUS_SUCCESS;
}

// icons holds raw PNG bytes, decoded only in LoadIcon; lock guards both maps.
struct Tables {
    std::mutex lock;
    std::map<int, std::vector<unsigned char>> icons;
    std::map<int, std::string> strings;
};

Tables& T()
{
    // Function-local static, created on first use, with initialization that C++ makes thread-safe.
    static Tables t;
    return t;
}

}  // namespace

HICON CreateIconFromPng(const unsigned char* png, size_t size)
{
    static const unsigned char kMagic[] = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1A, '\n'};
    // Anything not starting with the 8-byte PNG signature gives null before cairo sees it.
    if (!png || size < sizeof kMagic || !std::equal(kMagic, kMagic + sizeof kMagic, png)) return nullptr;
    PngReader r{png, size};
    cairo_surface_t* s = cairo_image_surface_create_from_png_stream(ReadPng, &r);
    // cairo reports failure through an error surface rather than null, and that surface still has
    // to be destroyed.
    if (cairo_surface_status(s) != CAIRO_STATUS_SUCCESS) {
        cairo_surface_destroy(s);
        return nullptr;
    }
    // Always ARGB32, whatever the file held.
    const int w = cairo_image_surface_get_width(s), h = cairo_image_surface_get_height(s);
    auto* icon = new IconRecord;
    icon->surface = cairo_image_surface_create(CAIRO_FORMAT_ARGB32, w, h);
    cairo_t* cr = cairo_create(icon->surface);
    // Painting onto the new, cleared ARGB32 surface converts whatever image format cairo decoded.
    cairo_set_source_surface(cr, s, 0, 0);
    cairo_paint(cr);
    cairo_destroy(cr);
    cairo_surface_destroy(s);
    return icon;
}

HICON CreateIconFromPixels(int width, int height, const uint32_t* argb)
{
    if (width <= 0 || height <= 0 || !argb) return nullptr;
    auto* icon = new IconRecord;
    icon->surface = cairo_image_surface_create(CAIRO_FORMAT_ARGB32, width, height);
    cairo_surface_flush(icon->surface);
    for (int y = 0; y < height; ++y) {
        auto* row = PixelRow(icon->surface, y);
        for (int x = 0; x < width; ++x) {
            const uint32_t p = argb[static_cast<size_t>(y) * width + x];
            const uint32_t a = p >> 24;
            // Premultiplies each channel by alpha with rounding; e.g. red 200 at alpha 128 gives
            // (25600 + 127) / 255 = 100.
            auto pm = [&](int shift) { return (((p >> shift) & 0xFF) * a + 127) / 255 << shift; };
            row[x] = a << 24 | pm(16) | pm(8) | pm(0);
        }
    }
    cairo_surface_mark_dirty(icon->surface);
    return icon;
}

HICON CopyIcon(HICON icon)
{
    if (!icon) return nullptr;
    auto* c = new IconRecord;
    const int w = cairo_image_surface_get_width(icon->surface), h = cairo_image_surface_get_height(icon->surface);
    c->surface = cairo_image_surface_create(CAIRO_FORMAT_ARGB32, w, h);
    cairo_t* cr = cairo_create(c->surface);
    // SOURCE copies the pixels as they are, alpha included, instead of blending them.
    cairo_set_operator(cr, CAIRO_OPERATOR_SOURCE);
    cairo_set_source_surface(cr, icon->surface, 0, 0);
    cairo_paint(cr);
    cairo_destroy(cr);
    return c;
}

bool DestroyIcon(HICON icon)
{
    // delete accepts null; the result tells whether there was an icon.
    delete icon;
    return icon != nullptr;
}

bool GetIconSize(HICON icon, int* cx, int* cy)
{
    if (!icon) return false;
    if (cx) *cx = cairo_image_surface_get_width(icon->surface);
    if (cy) *cy = cairo_image_surface_get_height(icon->surface);
    return true;
}

bool DrawIconEx(HDC hdc, int x, int y, HICON icon, int cx, int cy)
{
    cairo_surface_t* target = hdc ? TargetSurface(hdc) : nullptr;
    if (!icon || !target) return false;
    int w = 0, h = 0;
    GetIconSize(icon, &w, &h);
    // A size of 0 or below keeps that side of the icon's own size.
    if (cx <= 0) cx = w;
    if (cy <= 0) cy = h;
    cairo_region_t* clip = EffectiveClip(hdc);
    cairo_t* cr = cairo_create(target);
    // The clip rectangles and the icon are both placed in the DC's coordinates, shifted by its
    // origin on the target.
    cairo_translate(cr, hdc->origin.x, hdc->origin.y);
    const int n = cairo_region_num_rectangles(clip);
    for (int i = 0; i < n; ++i) {
        cairo_rectangle_int_t q;
        cairo_region_get_rectangle(clip, i, &q);
        cairo_rectangle(cr, q.x, q.y, q.width, q.height);
    }
    cairo_clip(cr);
    cairo_translate(cr, x, y);
    // E.g. a 32x32 icon drawn at 16x16 scales by 0.5, smoothed by the GOOD filter.
    cairo_scale(cr, static_cast<double>(cx) / w, static_cast<double>(cy) / h);
    cairo_set_source_surface(cr, icon->surface, 0, 0);
    cairo_pattern_set_filter(cairo_get_source(cr), CAIRO_FILTER_GOOD);
    cairo_paint(cr);
    cairo_destroy(cr);
    cairo_region_destroy(clip);
    return true;
}

uint32_t IconPixel(HICON icon, int x, int y, int* alpha)
{
    if (!icon || x < 0 || y < 0 || x >= cairo_image_surface_get_width(icon->surface) ||
        y >= cairo_image_surface_get_height(icon->surface))
        return 0;
    cairo_surface_flush(icon->surface);
    const uint32_t p = PixelRow(icon->surface, y)[x];
    const uint32_t a = p >> 24;
    if (alpha) *alpha = static_cast<int>(a);
    // A fully transparent pixel has no colour to recover and reads as 0.
    if (a == 0) return 0;
    // Undoes the premultiply with rounding, capped at 255; e.g. stored 100 at alpha 128 gives
    // (25500 + 64) / 128 = 199.
    auto un = [&](int shift) { return std::min<uint32_t>(255, (((p >> shift) & 0xFF) * 255 + a / 2) / a) << shift; };
    return un(16) | un(8) | un(0);
}

void AddIconResource(int id, const unsigned char* png, size_t size)
{
    std::lock_guard lock(T().lock);
    // Copies the bytes, replacing any earlier ones for the same id.
    T().icons[id].assign(png, png + size);
}

void AddStringResource(int id, std::string text)
{
    std::lock_guard lock(T().lock);
    T().strings[id] = std::move(text);
}

HICON LoadIcon(int id)
{
    std::lock_guard lock(T().lock);
    auto it = T().icons.find(id);
    // Decodes under the lock; each call returns a new icon.
    return it == T().icons.end() ? nullptr : CreateIconFromPng(it->second.data(), it->second.size());
}

std::string LoadString(int id)
{
    std::lock_guard lock(T().lock);
    auto it = T().strings.find(id);
    return it == T().strings.end() ? std::string() : it->second;
}

bool HasStringResource(int id)
{
    std::lock_guard lock(T().lock);
    return T().strings.count(id) != 0;
}

}  // namespace win

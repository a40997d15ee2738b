// Fonts and text: pango layouts measured and drawn with the same context.
#include <pango/pangocairo.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <string>

#include "gdi_internal.h"

namespace win {

namespace {

// Fallbacks after a font's own face (pango takes a comma-separated list).
constexpr char kFallbackFamilies[] = "sans-serif,WenQuanYi Micro Hei,Noto Sans CJK SC";

// Invalid UTF-8 bytes become '?', so byte positions keep their meaning.
std::string Sanitized(std::string_view text)
{
    // Works on a copy and revalidates from just past each invalid byte, replacing it with a single
    // '?'. The length never changes, so byte offsets into the result match offsets into the
    // caller's text, which GetTextExtentExPoint and DrawTextEx rely on.
    std::string s(text);
    const char* end = nullptr;
    size_t from = 0;
    while (!g_utf8_validate(s.data() + from, static_cast<gssize>(s.size() - from), &end)) {
        const size_t bad = static_cast<size_t>(end - s.data());
        // Stops the loop if the reported failure position lies at or past the end, so the write
        // below stays inside the string.
        if (bad >= s.size()) break;
        s[bad] = '?';
        from = bad + 1;
    }
    return s;
}

GdiObject* FontOf(HDC hdc)
{
    // A null context or one with no font selected measures with DefaultFont, so text can be sized
    // without a context.
    return hdc && hdc->s.font ? hdc->s.font : DefaultFont();
}

struct Extents {
    int width = 0, height = 0, baseline = 0;
};

Extents Measure(PangoLayout* layout)
{
    // Logical extents, not ink extents, so the box includes the font's full line height even for
    // text with no descenders.
    PangoRectangle logical;
    pango_layout_get_pixel_extents(layout, nullptr, &logical);
    return {logical.width, logical.height, PANGO_PIXELS(pango_layout_get_baseline(layout))};
}

// Draws `layout` with its top-left at (x, y) in DC coordinates, clipped to the
// context's clip and, when given, to `clip`.
void Show(HDC hdc, PangoLayout* layout, int x, int y, const RECT* clip)
{
    cairo_surface_t* s = TargetSurface(hdc);
    if (!s) return;
    // EffectiveClip hands back a new region in DC coordinates; it is narrowed here and destroyed
    // at the end of this function.
    cairo_region_t* region = EffectiveClip(hdc);
    if (clip) {
        // An inverted rectangle clamps to zero width or height, so the clip becomes empty and
        // nothing is drawn.
        cairo_rectangle_int_t c{clip->left, clip->top, std::max(0, clip->right - clip->left),
                                std::max(0, clip->bottom - clip->top)};
        cairo_region_intersect_rectangle(region, &c);
    }
    if (!cairo_region_is_empty(region)) {
        cairo_t* cr = cairo_create(s);
        // The region and (x, y) are in DC coordinates; translating by the origin maps them onto
        // surface pixels.
        cairo_translate(cr, hdc->origin.x, hdc->origin.y);
        const int n = cairo_region_num_rectangles(region);
        for (int i = 0; i < n; ++i) {
            cairo_rectangle_int_t q;
            cairo_region_get_rectangle(region, i, &q);
            cairo_rectangle(cr, q.x, q.y, q.width, q.height);
        }
        cairo_clip(cr);
        const COLORREF c = hdc->s.text;
        cairo_set_source_rgb(cr, GetRValue(c) / 255.0, GetGValue(c) / 255.0, GetBValue(c) / 255.0);
        cairo_move_to(cr, x, y);
        pango_cairo_show_layout(cr, layout);
        cairo_destroy(cr);
    }
    cairo_region_destroy(region);
}

void FillBk(HDC hdc, RECT r, const RECT* clip)
{
    // Returns without filling when the rectangle misses `clip` entirely. A temporary solid brush
    // in the background colour is made and deleted on each call.
    if (clip && !IntersectRect(&r, &r, clip)) return;
    HBRUSH b = CreateSolidBrush(hdc->s.bk);
    FillRect(hdc, &r, b);
    DeleteObject(b);
}

}  // namespace

PangoContext* TextContext()
{
    // Built once on first use and never freed. Every layout shares it, so measuring and drawing
    // use the same resolution, hinting and rounded glyph positions, and widths come out in whole
    // pixels.
    static PangoContext* ctx = [] {
        PangoContext* c = pango_font_map_create_context(pango_cairo_font_map_get_default());
        cairo_font_options_t* o = cairo_font_options_create();
        cairo_font_options_set_antialias(o, CAIRO_ANTIALIAS_GRAY);
        cairo_font_options_set_hint_style(o, CAIRO_HINT_STYLE_SLIGHT);
        cairo_font_options_set_hint_metrics(o, CAIRO_HINT_METRICS_ON);
        pango_cairo_context_set_font_options(c, o);
        cairo_font_options_destroy(o);
        pango_cairo_context_set_resolution(c, 96);
        pango_context_set_round_glyph_positions(c, TRUE);
        return c;
    }();
    return ctx;
}

PangoLayout* MakeLayout(GdiObject* font, std::string_view text)
{
    // The caller owns the returned layout and must release it with g_object_unref.
    PangoLayout* layout = pango_layout_new(TextContext());
    pango_layout_set_font_description(layout, font->desc);
    const std::string s = Sanitized(text);
    pango_layout_set_text(layout, s.data(), static_cast<int>(s.size()));
    // Underline and strikeout attributes have no range set here, so they cover the whole text.
    // DrawTextEx copies this list before adding its own attribute.
    if (font->logfont.lfUnderline || font->logfont.lfStrikeOut) {
        PangoAttrList* attrs = pango_attr_list_new();
        if (font->logfont.lfUnderline) pango_attr_list_insert(attrs, pango_attr_underline_new(PANGO_UNDERLINE_SINGLE));
        if (font->logfont.lfStrikeOut) pango_attr_list_insert(attrs, pango_attr_strikethrough_new(TRUE));
        pango_layout_set_attributes(layout, attrs);
        pango_attr_list_unref(attrs);
    }
    return layout;
}

HFONT CreateFontIndirect(const LOGFONT* lf)
{
    if (!lf) return nullptr;
    auto* f = new GdiObject(GdiKind::Font);
    f->logfont = *lf;
    // Forces a terminator so a face name filling all 32 bytes is still read as a string.
    f->logfont.lfFaceName[sizeof f->logfont.lfFaceName - 1] = '\0';
    f->desc = pango_font_description_new();
    // The face asked for, then the desktop's sans font, then fonts that hold
    // the CJK characters the sans font may lack (the About texts).
    const std::string face = f->logfont.lfFaceName[0] ? f->logfont.lfFaceName : "DejaVu Sans";
    pango_font_description_set_family(f->desc, (face + "," + kFallbackFamilies).c_str());
    // A weight of zero or less means normal (400). Otherwise it is clamped to 100..1000, so 700
    // maps straight to bold.
    const int weight = lf->lfWeight > 0 ? std::clamp<int>(lf->lfWeight, 100, 1000) : FW_NORMAL;
    pango_font_description_set_weight(f->desc, static_cast<PangoWeight>(weight));
    pango_font_description_set_style(f->desc, lf->lfItalic ? PANGO_STYLE_ITALIC : PANGO_STYLE_NORMAL);
    // A negative height is the character size in pixels. A positive height is used as a first
    // guess and rescaled below. Zero gives 12 px. The result is clamped to 1..2048.
    int px = lf->lfHeight < 0 ? -lf->lfHeight : lf->lfHeight > 0 ? lf->lfHeight : 12;
    px = std::clamp(px, 1, 2048);
    pango_font_description_set_absolute_size(f->desc, px * PANGO_SCALE);

    auto measure = [&](const char* t) {
        PangoLayout* l = MakeLayout(f, t);
        Extents e = Measure(l);
        g_object_unref(l);
        return e;
    };
    Extents e = measure("Ag");
    if (lf->lfHeight > 0 && e.height > 0) {
        // A positive height is the cell height: scale the character size to fit it.
        px = std::max(1, static_cast<int>(std::lround(px * static_cast<double>(lf->lfHeight) / e.height)));
        pango_font_description_set_absolute_size(f->desc, px * PANGO_SCALE);
        e = measure("Ag");
    }
    TEXTMETRIC& tm = f->metrics;
    tm.tmHeight = e.height;
    tm.tmAscent = e.baseline;
    tm.tmDescent = e.height - e.baseline;
    tm.tmWeight = weight;
    tm.tmItalic = lf->lfItalic;
    tm.tmUnderlined = lf->lfUnderline;
    // The width of the 52 letters is divided by 52, rounded to nearest: a total of 390 gives (390
    // + 26) / 52 = 8.
    tm.tmAveCharWidth = (measure("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz").width + 26) / 52;
    tm.tmMaxCharWidth = measure("W").width;
    // The font counts as fixed pitch only when "i" and "W" measure equally wide.
    const bool fixed = measure("i").width == measure("W").width;
    tm.tmPitchAndFamily = fixed ? 0 : TMPF_FIXED_PITCH;  // the bit set means variable pitch
    return f;
}

bool GetTextMetrics(HDC hdc, TEXTMETRIC* tm)
{
    if (!tm) return false;
    *tm = FontOf(hdc)->metrics;
    return true;
}

bool GetTextExtentPoint32(HDC hdc, std::string_view text, SIZE* size)
{
    if (!size) return false;
    GdiObject* f = FontOf(hdc);
    PangoLayout* l = MakeLayout(f, text);
    // Single paragraph mode keeps newlines from starting new lines. The height returned is the
    // font's cell height, not the layout's.
    pango_layout_set_single_paragraph_mode(l, TRUE);
    Extents e = Measure(l);
    g_object_unref(l);
    *size = {e.width, f->metrics.tmHeight};
    return true;
}

int GetMissingGlyphCount(HDC hdc, std::string_view text)
{
    PangoLayout* l = MakeLayout(FontOf(hdc), text);
    // Fallback families are part of the font description, so a character counts only when none of
    // them can draw it.
    const int missing = pango_layout_get_unknown_glyphs_count(l);
    g_object_unref(l);
    return missing;
}

bool GetTextExtentExPoint(HDC hdc, std::string_view text, int maxExtent, int* fit, int* extents, SIZE* size)
{
    GdiObject* f = FontOf(hdc);
    PangoLayout* l = MakeLayout(f, text);
    pango_layout_set_single_paragraph_mode(l, TRUE);
    const int n = static_cast<int>(text.size());
    // One extent per byte of the caller's text. Sanitizing keeps the byte count, so indices line
    // up with the layout.
    std::vector<int> ext(static_cast<size_t>(n), 0);
    // Each cluster's right edge is the extent of every byte in it.
    PangoLayoutIter* it = pango_layout_get_iter(l);
    std::vector<std::pair<int, int>> clusters;  // start byte, right edge
    do {
        PangoRectangle logical;
        pango_layout_iter_get_cluster_extents(it, nullptr, &logical);
        clusters.emplace_back(pango_layout_iter_get_index(it), PANGO_PIXELS(logical.x + logical.width));
    } while (pango_layout_iter_next_cluster(it));
    pango_layout_iter_free(it);
    // Sorting by start byte puts clusters in text order, whatever order the iterator visited them
    // in.
    std::sort(clusters.begin(), clusters.end());
    for (size_t c = 0; c < clusters.size(); ++c) {
        const int from = std::clamp(clusters[c].first, 0, n);
        // Each cluster's right edge is given to every byte up to the next cluster's start; the
        // last cluster runs to the end of the text.
        const int to = c + 1 < clusters.size() ? std::clamp(clusters[c + 1].first, 0, n) : n;
        for (int i = from; i < to; ++i)
            ext[static_cast<size_t>(i)] = clusters[c].second;
    }
    // A running maximum keeps the extents non-decreasing even where a later cluster's right edge
    // lies to the left of an earlier one.
    for (int i = 1; i < n; ++i)
        ext[static_cast<size_t>(i)] = std::max(ext[static_cast<size_t>(i)], ext[static_cast<size_t>(i - 1)]);
    Extents e = Measure(l);
    g_object_unref(l);
    if (fit) {
        int k = 0;
        // Counts leading bytes whose extent fits. Then it steps back over UTF-8 continuation bytes
        // (10xxxxxx), so `fit` always ends at a character boundary.
        while (k < n && ext[static_cast<size_t>(k)] <= maxExtent)
            ++k;
        // Never split a character.
        while (k > 0 && k < n && (static_cast<unsigned char>(text[static_cast<size_t>(k)]) & 0xC0) == 0x80)
            --k;
        *fit = k;
    }
    // `extents` must have room for text.size() ints.
    if (extents) std::copy(ext.begin(), ext.end(), extents);
    if (size) *size = {e.width, f->metrics.tmHeight};
    return true;
}

bool ExtTextOut(HDC hdc, int x, int y, UINT options, const RECT* rect, std::string_view text)
{
    if (!hdc) return false;
    // The opaque rectangle is filled in full, not limited by ETO_CLIPPED, and is filled even when
    // the text is empty.
    if ((options & ETO_OPAQUE) && rect) FillBk(hdc, *rect, nullptr);
    if (text.empty()) return true;
    GdiObject* f = FontOf(hdc);
    PangoLayout* l = MakeLayout(f, text);
    pango_layout_set_single_paragraph_mode(l, TRUE);
    const Extents e = Measure(l);
    const UINT a = hdc->s.align;
    // TA_CENTER (6) contains the TA_RIGHT bit and TA_BASELINE (24) contains TA_BOTTOM, so the full
    // masks are tested first. Example: width 40, x 100, centred gives x 80.
    if ((a & TA_CENTER) == TA_CENTER)
        x -= e.width / 2;
    else if (a & TA_RIGHT)
        x -= e.width;
    if ((a & TA_BASELINE) == TA_BASELINE)
        y -= e.baseline;
    else if (a & TA_BOTTOM)
        y -= e.height;
    const RECT* clip = (options & ETO_CLIPPED) ? rect : nullptr;
    // In OPAQUE mode only the text's own box is filled, and that fill is skipped when ETO_OPAQUE
    // has already painted the rectangle.
    if (hdc->s.bkMode == OPAQUE && !(options & ETO_OPAQUE)) FillBk(hdc, {x, y, x + e.width, y + e.height}, clip);
    Show(hdc, l, x, y, clip);
    g_object_unref(l);
    return true;
}

bool TextOut(HDC hdc, int x, int y, std::string_view text)
{
    return ExtTextOut(hdc, x, y, 0, nullptr, text);
}

int DrawTextEx(HDC hdc, std::string_view text, RECT* rect, UINT format, DRAWTEXTPARAMS* params)
{
    if (!hdc || !rect) return 0;
    // "&x" underlines x, "&&" is one "&", unless DT_NOPREFIX.
    std::string shown;
    int underline = -1;
    if (format & DT_NOPREFIX) {
        shown.assign(text);
    } else {
        for (size_t i = 0; i < text.size(); ++i) {
            // A trailing lone '&' is kept as is. Example: "&File" shows "File" and underlines byte
            // 0; "A&&B" shows "A&B" with no underline. If several single '&' appear, the last one
            // wins.
            if (text[i] == '&' && i + 1 < text.size()) {
                ++i;
                if (text[i] != '&') underline = static_cast<int>(shown.size());
            }
            shown.push_back(text[i]);
        }
    }
    GdiObject* f = FontOf(hdc);
    PangoLayout* l = MakeLayout(f, shown);
    const int lm = params ? params->iLeftMargin : 0, rm = params ? params->iRightMargin : 0;
    // The width left between the margins; wrapping happens only when it is positive.
    const int boxW = rect->right - rect->left - lm - rm;
    if (format & DT_SINGLELINE)
        pango_layout_set_single_paragraph_mode(l, TRUE);
    else if ((format & DT_WORDBREAK) && boxW > 0) {
        pango_layout_set_width(l, boxW * PANGO_SCALE);
        pango_layout_set_wrap(l, PANGO_WRAP_WORD_CHAR);
    }
    if (underline >= 0) {
        // Setting attributes replaces the whole list, so the font's own underline or strikeout
        // list is copied and extended rather than lost.
        PangoAttrList* attrs = pango_layout_get_attributes(l) ? pango_attr_list_copy(pango_layout_get_attributes(l))
                                                              : pango_attr_list_new();
        PangoAttribute* u = pango_attr_underline_new(PANGO_UNDERLINE_SINGLE);
        u->start_index = static_cast<guint>(underline);
        // The underline covers the whole UTF-8 character at the marked byte, not just one byte.
        u->end_index = static_cast<guint>(g_utf8_next_char(shown.c_str() + underline) - shown.c_str());
        pango_attr_list_insert(attrs, u);
        pango_layout_set_attributes(l, attrs);
        pango_attr_list_unref(attrs);
    }
    if (!(format & DT_SINGLELINE))
        pango_layout_set_alignment(l, (format & DT_CENTER)  ? PANGO_ALIGN_CENTER
                                      : (format & DT_RIGHT) ? PANGO_ALIGN_RIGHT
                                                            : PANGO_ALIGN_LEFT);
    const Extents e = Measure(l);
    // Reports the caller's full text length, including any prefix '&' characters that were
    // removed.
    if (params) params->uiLengthDrawn = static_cast<UINT>(text.size());
    if (format & DT_CALCRECT) {
        // DT_CALCRECT only grows or shrinks right and bottom to fit the text, margins included,
        // and draws nothing.
        rect->right = rect->left + lm + e.width + rm;
        rect->bottom = rect->top + e.height;
        g_object_unref(l);
        return e.height;
    }
    int x = rect->left + lm;
    if (format & DT_CENTER)
        x += (boxW - e.width) / 2;
    else if (format & DT_RIGHT)
        x += boxW - e.width;
    // A wrapped layout already aligns each line within its set width, so shifting x as well would
    // apply the offset twice.
    if (!(format & DT_SINGLELINE) && (format & DT_WORDBREAK) && boxW > 0) x = rect->left + lm;  // pango aligns
    int y = rect->top;
    // Vertical centring and bottom alignment apply only to single-line text; other text starts at
    // the top.
    if ((format & DT_SINGLELINE) && (format & DT_VCENTER))
        y += (rect->bottom - rect->top - e.height) / 2;
    else if ((format & DT_SINGLELINE) && (format & DT_BOTTOM))
        y = rect->bottom - e.height;
    // Unless DT_NOCLIP is given, both the background and the glyphs are clipped to the caller's
    // rectangle.
    const RECT* clip = (format & DT_NOCLIP) ? nullptr : rect;
    if (hdc->s.bkMode == OPAQUE) FillBk(hdc, {x, y, x + e.width, y + e.height}, clip);
    Show(hdc, l, x, y, clip);
    g_object_unref(l);
    return e.height;
}

int DrawText(HDC hdc, std::string_view text, RECT* rect, UINT format)
{
    // Same as DrawTextEx with no margins and no length reported back.
    return DrawTextEx(hdc, text, rect, format, nullptr);
}

}  // namespace win

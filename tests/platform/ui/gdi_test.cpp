// The drawing context: pattern inversion, pens, opaque text rectangles, text
// fitting, clipping, bit blits and image lists. Expected geometry comes from
// the layer's own measuring calls; glyph pixels are never hard-coded.
#include <cstdint>
#include <string>

#include "platform/ui/image_list.h"
#include "ui_fixture.h"

namespace uitest {
namespace {

// A memory context over a white bitmap of w x h.
class Canvas {
public:
    // Keeps the bitmap the fresh context held so the destructor can put it back, and starts white,
    // the background Ink assumes.
    Canvas(int w, int h) : w_(w), h_(h)
    {
        dc = CreateCompatibleDC(nullptr);
        bmp_ = CreateCompatibleBitmap(dc, w, h);
        old_ = SelectObject(dc, bmp_);
        Fill({0, 0, w, h}, RGB(255, 255, 255));
    }
    // The bitmap is deselected before it is deleted; the BitBlt test shows DeleteObject fails on a
    // bitmap still selected.
    ~Canvas()
    {
        SelectObject(dc, old_);
        DeleteObject(bmp_);
        DeleteDC(dc);
    }
    void Fill(RECT r, COLORREF c)
    {
        HBRUSH b = CreateSolidBrush(c);
        FillRect(dc, &r, b);
        DeleteObject(b);
    }
    // Row by row, so the pixel at x, y sits at index y * w + x, as the tests index it.
    std::vector<COLORREF> Pixels() const
    {
        std::vector<COLORREF> v;
        for (int y = 0; y < h_; ++y)
            for (int x = 0; x < w_; ++x)
                v.push_back(GetPixel(dc, x, y));
        return v;
    }
    // Bounding box of pixels that are not `bg` (empty when none).
    RECT Ink(COLORREF bg = RGB(255, 255, 255)) const
    {
        // Starts as an inverted box that every pixel differing from bg widens; with none, right
        // stays 0 and an empty RECT comes back. Right and bottom are exclusive.
        RECT r{w_, h_, 0, 0};
        for (int y = 0; y < h_; ++y)
            for (int x = 0; x < w_; ++x)
                if (GetPixel(dc, x, y) != bg)
                    r = {std::min(r.left, x), std::min(r.top, y), std::max(r.right, x + 1), std::max(r.bottom, y + 1)};
        return r.right > r.left ? r : RECT{};
    }
    HDC dc;

private:
    int w_, h_;
    HBITMAP bmp_;
    HGDIOBJ old_;
};

using GdiTest = UiTest;

TEST_F(GdiTest, PatInvertAppliedTwiceRestoresThePixels)
{
    Canvas c(40, 30);
    c.Fill({0, 0, 20, 30}, RGB(12, 200, 77));
    SetTextColor(c.dc, RGB(0, 0, 0));
    SetBkColor(c.dc, RGB(255, 255, 255));
    TextOut(c.dc, 2, 2, "Xy");
    const auto before = c.Pixels();

    const WORD bits[8] = {0x55, 0xAA, 0x55, 0xAA, 0x55, 0xAA, 0x55, 0xAA};
    HBITMAP pat = CreateBitmap(8, 8, 1, 1, bits);
    HBRUSH brush = CreatePatternBrush(pat);
    DeleteObject(pat);  // the brush keeps its own copy
    HGDIOBJ old = SelectObject(c.dc, brush);
    SetTextColor(c.dc, RGB(0, 0, 0));
    SetBkColor(c.dc, RGB(255, 255, 255));
    // PATINVERT XORs the pattern into the destination; the colours set just above decide what a
    // set and a clear pattern bit stand for.
    ASSERT_TRUE(PatBlt(c.dc, 5, 3, 30, 20, PATINVERT));
    // Once: inside, a set bit inverts (background white), a clear bit keeps (text black).
    for (int y = 0; y < 30; ++y)
        for (int x = 0; x < 40; ++x) {
            const COLORREF was = before[static_cast<size_t>(y * 40 + x)];
            const bool inside = x >= 5 && x < 35 && y >= 3 && y < 23;
            // Uses absolute x and y, so the pattern repeats from the context origin, not from the
            // blit corner at 5, 3; bit 7 - x % 8 reads each row from its most significant bit.
            const bool bit = (bits[y % 8] >> (7 - x % 8)) & 1;
            // XOR with white flips every channel, XOR with black keeps the pixel, so both cases
            // reduce to one test.
            const COLORREF want = inside && bit ? (was ^ 0xFFFFFF) : was;
            ASSERT_EQ(GetPixel(c.dc, x, y), want) << x << "," << y;
        }
    // A second XOR with the same pattern cancels the first, restoring every pixel.
    PatBlt(c.dc, 5, 3, 30, 20, PATINVERT);
    EXPECT_EQ(c.Pixels(), before);
    SelectObject(c.dc, old);
    // The brush is deselected first, so deleting it succeeds.
    EXPECT_TRUE(DeleteObject(brush));
}

TEST_F(GdiTest, AlternatePenSetsEveryOtherPixelAndLineToLeavesTheEnd)
{
    Canvas c(30, 30);
    LOGBRUSH lb{BS_SOLID, RGB(255, 0, 0), 0};
    HPEN pen = ExtCreatePen(PS_COSMETIC | PS_ALTERNATE, 1, &lb, 0, nullptr);
    ASSERT_TRUE(pen);
    HGDIOBJ old = SelectObject(c.dc, pen);
    SetBkMode(c.dc, TRANSPARENT);
    MoveToEx(c.dc, 3, 5, nullptr);
    LineTo(c.dc, 14, 5);
    // The line covers x 3 to 13, the end at 14 left out; the alternate pen sets 3, 5 and so on up
    // to 13, and transparent mode leaves the gaps white.
    for (int x = 0; x < 30; ++x)
        EXPECT_EQ(GetPixel(c.dc, x, 5), x >= 3 && x < 14 && (x - 3) % 2 == 0 ? RGB(255, 0, 0) : RGB(255, 255, 255))
            << x;
    MoveToEx(c.dc, 20, 2, nullptr);
    LineTo(c.dc, 20, 12);
    // The vertical line starts at even y 2 and ends before 12, so the set pixels are the even rows
    // 2 to 10.
    for (int y = 0; y < 30; ++y)
        EXPECT_EQ(GetPixel(c.dc, 20, y), y >= 2 && y < 12 && y % 2 == 0 ? RGB(255, 0, 0) : RGB(255, 255, 255)) << y;
    // Opaque background mode fills the gaps with the background colour.
    SetBkMode(c.dc, OPAQUE);
    SetBkColor(c.dc, RGB(0, 0, 255));
    MoveToEx(c.dc, 3, 20, nullptr);
    LineTo(c.dc, 8, 20);
    // In opaque mode the first pixel is red, the gap at 4 is the blue background, and the end
    // point 8 stays untouched.
    EXPECT_EQ(GetPixel(c.dc, 3, 20), RGB(255, 0, 0));
    EXPECT_EQ(GetPixel(c.dc, 4, 20), RGB(0, 0, 255));
    EXPECT_EQ(GetPixel(c.dc, 8, 20), RGB(255, 255, 255));
    SelectObject(c.dc, old);
    DeleteObject(pen);

    // A solid pen: a full line, end excluded; a dotted one: three on, three off.
    HPEN solid = CreatePen(PS_SOLID, 1, RGB(0, 0, 0));
    old = SelectObject(c.dc, solid);
    MoveToEx(c.dc, 0, 25, nullptr);
    LineTo(c.dc, 10, 25);
    // A solid line from 0 to 10 sets pixels 0 to 9; 10 stays white.
    EXPECT_EQ(GetPixel(c.dc, 9, 25), RGB(0, 0, 0));
    EXPECT_EQ(GetPixel(c.dc, 10, 25), RGB(255, 255, 255));
    SelectObject(c.dc, old);
    DeleteObject(solid);
}

TEST_F(GdiTest, OpaqueTextOutFillsExactlyItsRectangle)
{
    Canvas c(60, 40);
    SetBkColor(c.dc, RGB(255, 0, 0));
    const RECT r{7, 5, 31, 22};
    // An empty string with ETO_OPAQUE fills only the rectangle, so the ink box equals r exactly.
    ASSERT_TRUE(ExtTextOut(c.dc, 7, 5, ETO_OPAQUE, &r, ""));
    EXPECT_EQ(c.Ink(), r);
    for (int y = r.top; y < r.bottom; ++y)
        for (int x = r.left; x < r.right; ++x)
            ASSERT_EQ(GetPixel(c.dc, x, y), RGB(255, 0, 0));

    // With text clipped to a small rectangle, no ink or fill leaves it.
    Canvas d(200, 40);
    SetBkColor(d.dc, RGB(0, 255, 0));
    SetTextColor(d.dc, RGB(0, 0, 0));
    const RECT small{10, 8, 40, 20};
    // The text starts at x 4, left of the rectangle, and runs past 40; ETO_CLIPPED keeps fill and
    // glyphs inside small, and the dark count shows some glyph ink did land there.
    ExtTextOut(d.dc, 4, 0, ETO_OPAQUE | ETO_CLIPPED, &small, "Wide text running far");
    EXPECT_EQ(d.Ink(), small);
    int dark = 0;
    for (int y = small.top; y < small.bottom; ++y)
        for (int x = small.left; x < small.right; ++x)
            dark += GetPixel(d.dc, x, y) != RGB(0, 255, 0);
    EXPECT_GT(dark, 0);
}

TEST_F(GdiTest, FitCountOfTheExtentCallMatchesTheDrawnInk)
{
    Canvas c(400, 30);
    const std::string text = "The quick brown fox";
    const int maxExtent = 70;
    int fit = 0;
    std::vector<int> ext(text.size());
    SIZE whole;
    // ext receives cumulative widths per entry; fit must fall strictly inside the string so there
    // is a boundary on both sides of 70.
    ASSERT_TRUE(GetTextExtentExPoint(c.dc, text, maxExtent, &fit, ext.data(), &whole));
    ASSERT_GT(fit, 0);
    ASSERT_LT(fit, static_cast<int>(text.size()));
    // fit is the largest count whose cumulative width is at most 70: ext[fit - 1] <= 70 <
    // ext[fit].
    EXPECT_LE(ext[static_cast<size_t>(fit - 1)], maxExtent);
    EXPECT_GT(ext[static_cast<size_t>(fit)], maxExtent);
    for (size_t i = 1; i < ext.size(); ++i)
        EXPECT_GE(ext[i], ext[i - 1]);
    SIZE full;
    GetTextExtentPoint32(c.dc, text, &full);
    EXPECT_EQ(ext.back(), full.cx);
    EXPECT_EQ(whole.cx, full.cx);
    TEXTMETRIC tm;
    GetTextMetrics(c.dc, &tm);
    EXPECT_EQ(full.cy, tm.tmHeight);
    EXPECT_GT(tm.tmAscent, 0);
    EXPECT_TRUE(tm.tmPitchAndFamily & TMPF_FIXED_PITCH);  // DejaVu Sans: variable pitch

    SetBkMode(c.dc, TRANSPARENT);
    TextOut(c.dc, 0, 0, text.substr(0, static_cast<size_t>(fit)));
    const RECT ink = c.Ink();
    EXPECT_GT(ink.right, 0);
    // Drawing the fitting prefix stays within its measured width plus one pixel, while one more
    // character pushes the ink past it.
    EXPECT_LE(ink.right, ext[static_cast<size_t>(fit - 1)] + 1);  // one pixel of antialiasing at most
    TextOut(c.dc, 0, 0, text.substr(0, static_cast<size_t>(fit + 1)));
    EXPECT_GT(c.Ink().right, ext[static_cast<size_t>(fit - 1)]);

    // A character is never split: "é" is two bytes with one extent.
    const std::string accented = "aéb";
    std::vector<int> ae(accented.size());
    // Counts are in bytes: "aéb" is four bytes and all fit; both bytes of "é" share the width
    // through "é".
    GetTextExtentExPoint(c.dc, accented, 1000, &fit, ae.data(), nullptr);
    EXPECT_EQ(fit, 4);
    EXPECT_EQ(ae[1], ae[2]);
    // One pixel less than the width through "é" leaves room only for "a", so fit is 1, never 2.
    GetTextExtentExPoint(c.dc, accented, ae[2] - 1, &fit, nullptr, nullptr);
    EXPECT_EQ(fit, 1);
    // Bad UTF-8 measures without a crash.
    EXPECT_TRUE(GetTextExtentExPoint(c.dc, std::string("a\xFF\x00z", 4), 1000, &fit, nullptr, nullptr));
    EXPECT_EQ(fit, 4);
}

TEST_F(GdiTest, ClipRegionsAreRespectedAndSavedWithTheContext)
{
    Canvas c(50, 50);
    HRGN a = CreateRectRgn(0, 0, 10, 10);
    HRGN b = CreateRectRgn(30, 30, 40, 45);
    HRGN u = CreateRectRgn(0, 0, 0, 0);
    // Two disjoint rectangles make a complex union; u starts empty and receives the result.
    EXPECT_EQ(CombineRgn(u, a, b, RGN_OR), COMPLEXREGION);
    EXPECT_EQ(SelectClipRgn(c.dc, u), COMPLEXREGION);
    EXPECT_EQ(ExcludeClipRect(c.dc, 2, 2, 4, 4), COMPLEXREGION);
    // The narrower clip set after SaveDC is undone by RestoreDC, so the fill follows the union
    // minus the 2x2 hole, as the loop checks.
    const int saved = SaveDC(c.dc);
    EXPECT_EQ(IntersectClipRect(c.dc, 0, 0, 5, 5), COMPLEXREGION);
    RestoreDC(c.dc, saved);
    c.Fill({0, 0, 50, 50}, RGB(0, 0, 0));
    for (int y = 0; y < 50; ++y)
        for (int x = 0; x < 50; ++x) {
            const bool in = ((x < 10 && y < 10) || (x >= 30 && x < 40 && y >= 30 && y < 45)) &&
                            !(x >= 2 && x < 4 && y >= 2 && y < 4);
            ASSERT_EQ(GetPixel(c.dc, x, y) == RGB(0, 0, 0), in) << x << "," << y;
        }
    RECT box;
    EXPECT_EQ(GetClipBox(c.dc, &box), COMPLEXREGION);
    // The clip box is the bounding box of both rectangles, from 0, 0 to 40, 45.
    EXPECT_EQ(box, (RECT{0, 0, 40, 45}));

    // Text is clipped too.
    SelectClipRgn(c.dc, nullptr);
    c.Fill({0, 0, 50, 50}, RGB(255, 255, 255));
    // Only columns 0 to 5 may receive the glyphs of "WWWW", which would otherwise run wider.
    IntersectClipRect(c.dc, 0, 0, 6, 50);
    SetBkMode(c.dc, TRANSPARENT);
    TextOut(c.dc, 0, 0, "WWWW");
    SelectClipRgn(c.dc, nullptr);  // GetPixel answers only inside the clip
    EXPECT_LE(c.Ink().right, 6);
    EXPECT_GT(c.Ink().right, 0);
    for (HRGN r : {a, b, u})
        EXPECT_TRUE(DeleteObject(r));
}

TEST_F(GdiTest, BitBltCopiesAndMapsMonochromeThroughTheColours)
{
    Canvas src(10, 10), dst(20, 20);
    src.Fill({0, 0, 5, 10}, RGB(10, 20, 30));
    // The 10x10 source lands at 3, 4: its coloured left half appears there, its white x 5 at 8, 4,
    // and column 2 is outside the copy.
    ASSERT_TRUE(BitBlt(dst.dc, 3, 4, 10, 10, src.dc, 0, 0, SRCCOPY));
    EXPECT_EQ(GetPixel(dst.dc, 3, 4), RGB(10, 20, 30));
    EXPECT_EQ(GetPixel(dst.dc, 8, 4), RGB(255, 255, 255));
    EXPECT_EQ(GetPixel(dst.dc, 2, 4), RGB(255, 255, 255));

    const uint8_t bits[4] = {0x80, 0, 0, 0};  // 2x2, rows of 16 bits: the top-left pixel set
    HBITMAP mono = CreateBitmap(2, 2, 1, 1, bits);
    HDC mdc = CreateCompatibleDC(nullptr);
    HGDIOBJ old = SelectObject(mdc, mono);
    SetTextColor(dst.dc, RGB(1, 2, 3));
    SetBkColor(dst.dc, RGB(200, 100, 50));
    BitBlt(dst.dc, 0, 0, 2, 2, mdc, 0, 0, SRCCOPY);
    EXPECT_EQ(GetPixel(dst.dc, 0, 0), RGB(200, 100, 50));  // 1 bits take the background colour
    EXPECT_EQ(GetPixel(dst.dc, 1, 0), RGB(1, 2, 3));       // 0 bits the text colour
    EXPECT_FALSE(DeleteObject(mono));                      // still selected
    SelectObject(mdc, old);
    EXPECT_TRUE(DeleteObject(mono));
    DeleteDC(mdc);
}

TEST_F(GdiTest, ImageListDrawsTransparentBlendedAndWithOverlays)
{
    // Two 4x4 images: 0 is blue with a transparent top-left pixel, 1 is
    // transparent but for a green centre pixel.
    std::vector<uint8_t> bgra(8 * 4 * 4, 0);
    // Writes one pixel of the 8x4 strip as blue, green, red, alpha; x 0 to 3 is image 0, x 4 to 7
    // image 1, and untouched pixels stay all zero.
    auto set = [&](int x, int y, int r, int g, int b, int a) {
        uint8_t* p = &bgra[static_cast<size_t>((y * 8 + x) * 4)];
        p[0] = static_cast<uint8_t>(b), p[1] = static_cast<uint8_t>(g), p[2] = static_cast<uint8_t>(r),
        p[3] = static_cast<uint8_t>(a);
    };
    for (int y = 0; y < 4; ++y)
        for (int x = 0; x < 4; ++x)
            if (x || y) set(x, y, 0, 0, 255, 255);
    set(4 + 2, 2, 0, 255, 0, 255);
    HBITMAP bmp = CreateBitmap(8, 4, 1, 32, bgra.data());
    HIMAGELIST il = ImageList_Create(4, 4, ILC_COLOR32 | ILC_MASK, 2, 2);
    // The 8x4 strip splits into two 4x4 images; Add returns the index of the first, 0.
    EXPECT_EQ(ImageList_Add(il, bmp, nullptr), 0);
    EXPECT_EQ(ImageList_GetImageCount(il), 2);
    EXPECT_TRUE(ImageList_SetOverlayImage(il, 1, 1));

    Canvas c(20, 10);
    c.Fill({0, 0, 20, 10}, RGB(255, 0, 0));
    ImageList_Draw(il, 0, c.dc, 0, 0, ILD_TRANSPARENT);
    EXPECT_EQ(GetPixel(c.dc, 0, 0), RGB(255, 0, 0));  // transparent
    EXPECT_EQ(GetPixel(c.dc, 1, 1), RGB(0, 0, 255));

    // Overlay 1 is image 1, drawn over image 0 at x 5, so its pixel at 2, 2 lands at 7, 2.
    ImageList_Draw(il, 0, c.dc, 5, 0, ILD_TRANSPARENT | INDEXTOOVERLAYMASK(1));
    EXPECT_EQ(GetPixel(c.dc, 7, 2), RGB(0, 255, 0));  // the overlay's pixel on top
    EXPECT_EQ(GetPixel(c.dc, 6, 1), RGB(0, 0, 255));

    // Opaque pixels mix half and half with the highlight colour: the blue image keeps half its
    // blue and gains half of each highlight channel.
    ImageList_Draw(il, 0, c.dc, 10, 0, ILD_BLEND50);
    const COLORREF hl = GetSysColor(COLOR_HIGHLIGHT);
    const COLORREF got = GetPixel(c.dc, 11, 1);
    EXPECT_NEAR(GetRValue(got), GetRValue(hl) / 2, 2);
    EXPECT_NEAR(GetGValue(got), GetGValue(hl) / 2, 2);
    EXPECT_NEAR(GetBValue(got), (255 + GetBValue(hl)) / 2, 2);
    EXPECT_EQ(GetPixel(c.dc, 10, 0), RGB(255, 0, 0));  // still transparent

    // A colour key makes its pixels transparent.
    HIMAGELIST keyed = ImageList_Create(4, 4, ILC_COLOR32 | ILC_MASK, 1, 1);
    Canvas src(4, 4);
    src.Fill({0, 0, 2, 4}, RGB(0x7B, 0x4D, 0x5B));
    // The source image goes into a bitmap that ends up deselected from every context before it is
    // added.
    HBITMAP copy = CreateCompatibleBitmap(src.dc, 4, 4);
    HDC cdc = CreateCompatibleDC(nullptr);
    HGDIOBJ old = SelectObject(cdc, copy);
    BitBlt(cdc, 0, 0, 4, 4, src.dc, 0, 0, SRCCOPY);
    SelectObject(cdc, old);
    DeleteDC(cdc);
    // 0x5B4D7B is the same value as RGB(0x7B, 0x4D, 0x5B), red being the low byte, so the left
    // half matches the key.
    EXPECT_EQ(ImageList_AddMasked(keyed, copy, 0x5B4D7B), 0);
    ImageList_Draw(keyed, 0, c.dc, 15, 5, ILD_NORMAL);
    // At 15, 5 the keyed left half shows the red canvas; the white right half at 17 is drawn.
    EXPECT_EQ(GetPixel(c.dc, 15, 5), RGB(255, 0, 0));
    EXPECT_EQ(GetPixel(c.dc, 17, 5), RGB(255, 255, 255));
    DeleteObject(copy);
    DeleteObject(bmp);
    ImageList_Destroy(il);
    ImageList_Destroy(keyed);
}

TEST_F(GdiTest, DrawTextCentresOnASingleLineAndMeasures)
{
    Canvas c(120, 40);
    RECT calc{0, 0, 0, 0};
    // DT_CALCRECT only measures and returns the height; the "&" marks a prefix and takes no width.
    const int h = DrawTextEx(c.dc, "&Open", &calc, DT_SINGLELINE | DT_CALCRECT, nullptr);
    SIZE sz;
    GetTextExtentPoint32(c.dc, "Open", &sz);
    EXPECT_EQ(calc.right, sz.cx);  // the prefix is not drawn
    EXPECT_EQ(h, calc.bottom);
    EXPECT_EQ(c.Ink(), RECT{});  // measuring draws nothing

    SetBkMode(c.dc, TRANSPARENT);
    RECT box{10, 0, 110, 40};
    DrawTextEx(c.dc, "Open", &box, DT_SINGLELINE | DT_CENTER | DT_VCENTER | DT_NOPREFIX, nullptr);
    const RECT ink = c.Ink();
    // Centred in the 100-wide box starting at 10, and vertically in 40 rows; one pixel of slack is
    // allowed on each horizontal side.
    const int left = 10 + (100 - sz.cx) / 2, top = (40 - h) / 2;
    EXPECT_GE(ink.left, left - 1);
    EXPECT_LE(ink.right, left + sz.cx + 1);
    EXPECT_GE(ink.top, top);
    EXPECT_LE(ink.bottom, top + h);
}

}  // namespace
}  // namespace uitest

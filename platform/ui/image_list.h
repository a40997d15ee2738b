#pragma once
// Image lists: equal-sized images with transparency, drawn plain, transparent,
// blended with the highlight colour, and with an overlay image on top.
#include "platform/ui/gdi.h"

namespace win {

struct ImageListRecord;
using HIMAGELIST = ImageListRecord*;

constexpr UINT ILC_MASK = 0x1, ILC_COLOR32 = 0x20;
constexpr UINT ILD_NORMAL = 0, ILD_TRANSPARENT = 1, ILD_BLEND25 = 2, ILD_FOCUS = 2, ILD_BLEND50 = 4, ILD_SELECTED = 4,
               ILD_OVERLAYMASK = 0xF00;
constexpr UINT INDEXTOOVERLAYMASK(int i)
{
    return static_cast<UINT>(i) << 8;
}
constexpr COLORREF CLR_NONE = 0xFFFFFFFF, CLR_DEFAULT = 0xFF000000;

HIMAGELIST ImageList_Create(int cx, int cy, UINT flags, int initial, int grow);
bool ImageList_Destroy(HIMAGELIST list);
// Adds every cx-wide image of `image`; white pixels of the mono `mask` (if
// any) are transparent, and so are alpha-zero pixels of a 32-bit image.
// Answers the index of the first image added, or -1.
int ImageList_Add(HIMAGELIST list, HBITMAP image, HBITMAP mask);
// Pixels of `maskColor` are transparent.
int ImageList_AddMasked(HIMAGELIST list, HBITMAP image, COLORREF maskColor);
bool ImageList_Remove(HIMAGELIST list, int index);  // -1 removes all
int ImageList_GetImageCount(HIMAGELIST list);
bool ImageList_GetIconSize(HIMAGELIST list, int* cx, int* cy);
bool ImageList_SetOverlayImage(HIMAGELIST list, int image, int overlay);  // overlay 1-15
COLORREF ImageList_SetBkColor(HIMAGELIST list, COLORREF color);
COLORREF ImageList_GetBkColor(HIMAGELIST list);
bool ImageList_Draw(HIMAGELIST list, int index, HDC hdc, int x, int y, UINT style);

}  // namespace win

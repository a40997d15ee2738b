#pragma once
// Icons and strings built into the program: PNG bytes embedded by CMake
// (qm_embed_resources) and a string table, looked up by number.
#include <cstddef>
#include <cstdint>
#include <string>

#include "platform/ui/controls.h"

namespace win {

// Icons: straight-alpha pictures drawn over whatever is below them.
HICON CreateIconFromPng(const unsigned char* png, size_t size);  // null when not a PNG
HICON CreateIconFromPixels(int width, int height, const uint32_t* argb);
HICON CopyIcon(HICON icon);
bool DestroyIcon(HICON icon);
bool GetIconSize(HICON icon, int* cx, int* cy);
// cx/cy 0 draw at the icon's own size; otherwise scaled.
bool DrawIconEx(HDC hdc, int x, int y, HICON icon, int cx, int cy);
// The pixel (0x00RRGGBB) and alpha (0-255) of an icon, for tests.
uint32_t IconPixel(HICON icon, int x, int y, int* alpha);

// Resources of the program, by number.
void AddIconResource(int id, const unsigned char* png, size_t size);
void AddStringResource(int id, std::string text);
HICON LoadIcon(int id);          // a new icon each call (DestroyIcon it); null when unknown
std::string LoadString(int id);  // empty when unknown
bool HasStringResource(int id);

}  // namespace win

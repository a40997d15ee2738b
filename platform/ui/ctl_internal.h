#pragma once
// Shared by the layer's own controls: per-window state, notifications to the
// parent, measuring and small drawing helpers.
#include <string>
#include <string_view>

#include "platform/ui/controls.h"
#include "platform/ui/gdi.h"
#include "platform/ui/window.h"

namespace win::ctl {

// Each control keeps a C++ object in its extra slot 0; it is deleted on
// WM_NCDESTROY. After anything that may run foreign code (a notification),
// fetch it again: the window may be gone.
template <class T>
T* Get(HWND h)
{
    return reinterpret_cast<T*>(GetWindowLongPtr(h, 0));
}
template <class T>
T* Attach(HWND h)
{
    auto* s = new T();
    SetWindowLongPtr(h, 0, reinterpret_cast<LONG_PTR>(s));
    return s;
}
template <class T>
void Detach(HWND h)
{
    delete Get<T>(h);
    SetWindowLongPtr(h, 0, 0);
}

// The window that gets this control's notifications: the parent, or the
// owner of a pop-up.
HWND NotifyTarget(HWND h);
LRESULT Notify(HWND h, NMHDR& hdr, UINT code);
void Command(HWND h, WORD code);

// Fonts: null means the default GUI font.
HFONT FontOr(HFONT f);
SIZE MeasureText(HFONT font, std::string_view text);
int FontHeight(HFONT font);

// Helpers on UTF-8 text.
size_t NextChar(const std::string& s, size_t pos);
size_t PrevChar(const std::string& s, size_t pos);
size_t FloorChar(const std::string& s, size_t pos);
size_t CountChars(std::string_view s);
// Case-insensitive comparison (case-folded, then byte order).
int CompareNoCase(std::string_view a, std::string_view b);
bool StartsWithNoCase(std::string_view text, std::string_view prefix);

void FillColor(HDC hdc, const RECT& r, COLORREF c);
void RegisterOne(const char* name, WNDPROC proc, UINT style, int cursor);

void RegisterHeader();
void RegisterTooltip();
void RegisterEdit();
void RegisterCombo();
void RegisterButtonAndStatic();
void RegisterIpAddress();

}  // namespace win::ctl

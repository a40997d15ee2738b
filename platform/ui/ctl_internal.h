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

// Paints h between BeginPaint and EndPaint: draw(dc, client rectangle).
template <class Draw>
void PaintWith(HWND h, Draw&& draw)
{
    PAINTSTRUCT ps;
    HDC dc = BeginPaint(h, &ps);
    RECT c;
    GetClientRect(h, &c);
    draw(dc, c);
    EndPaint(h, &ps);
}

// How a control is repainted after a change of text, font or enabled state.
enum class Repaint { None, Keep, Erase };  // Keep: the background is not erased

// What a control of state T makes of the messages every control answers
// alike.
template <class T>
struct CommonMessages {
    void (*paint)(HWND, T&, HDC, RECT client) = nullptr;
    // Keeps its text itself (and handles WM_SETTEXT): WM_NCCREATE stores none
    // in the window; creationText, when set, takes the text it was made with.
    bool ownText = false;
    void (*creationText)(T&, const char* text) = nullptr;
    Repaint repaint = Repaint::Keep;
};

// The messages every control answers alike: its state T made on WM_NCCREATE
// and deleted on WM_NCDESTROY, WM_PAINT through how.paint, no background
// erasing (the painting fills it), the window's text, WM_SETFONT and
// WM_GETFONT on T::font, a repaint on WM_ENABLE; all else, and every message
// while there is no state, goes to DefWindowProc. A control's procedure
// handles what it does differently and passes the rest here.
template <class T>
LRESULT CommonProc(HWND h, UINT msg, WPARAM wParam, LPARAM lParam, const CommonMessages<T>& how)
{
    if (msg == WM_NCCREATE) {
        T* s = Attach<T>(h);
        if (!how.ownText) return DefWindowProc(h, msg, wParam, lParam);
        auto* cs = reinterpret_cast<const CREATESTRUCT*>(lParam);
        if (how.creationText && cs && cs->lpszName) how.creationText(*s, cs->lpszName);
        return 1;
    }
    T* s = Get<T>(h);
    if (!s) return DefWindowProc(h, msg, wParam, lParam);
    const auto repaint = [&] {
        if (how.repaint != Repaint::None) InvalidateRect(h, nullptr, how.repaint == Repaint::Erase);
    };
    switch (msg) {
    case WM_NCDESTROY:
        Detach<T>(h);
        return 0;
    case WM_PAINT:
        PaintWith(h, [&](HDC dc, const RECT& c) { how.paint(h, *s, dc, c); });
        return 0;
    case WM_ERASEBKGND:
        return 1;
    case WM_SETTEXT:
        DefWindowProc(h, msg, wParam, lParam);
        repaint();
        return 1;
    case WM_SETFONT:
        s->font = reinterpret_cast<HFONT>(wParam);
        if (lParam) repaint();
        return 0;
    case WM_GETFONT:
        return reinterpret_cast<LRESULT>(s->font);
    case WM_ENABLE:
        repaint();
        return 0;
    default:
        return DefWindowProc(h, msg, wParam, lParam);
    }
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

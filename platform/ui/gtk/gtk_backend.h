#pragma once
// The back end on a GTK 3 display: each top-level window is a GtkWindow
// showing the layer's composed surface, GDK input goes through the layer's
// input router, and the shell pieces are GtkMessageDialog, GtkMenu and
// GtkStatusIcon. Everything runs on the thread that installed it.
#include <cstdint>
#include <string>
#include <vector>

#include "platform/ui/window.h"

namespace win::gtk {

// Opens the display and starts the layer on this thread with the GTK back end;
// false (and the layer untouched) when no display can be opened.
// `programName`, when given, names the program to the desktop (the class of
// its windows, matched with its desktop entry).
bool Install(const std::string& programName = {});

// For tests and diagnostics.
// The X window id of a top level (0 when it has none or is not realised).
unsigned long NativeWindowId(HWND top);
// Whether the desktop gave the top level the keyboard.
bool HasDesktopFocus(HWND top);
// Pumps the loop until every change of `top` presented so far is on the
// screen; false after `timeoutMs`.
bool WaitDrawn(HWND top, uint64_t timeoutMs);
// Where a tray host shows the icon (hwnd, id), in screen coordinates; empty
// when no host embeds it.
RECT TrayIconArea(HWND hwnd, UINT id);
// Where the pop-up menu shown now is on the screen; empty when none is.
RECT ShownMenuArea();
// Screen pixels (0x00RRGGBB, row by row) of a rectangle of the root window.
std::vector<uint32_t> GrabScreen(const RECT& r);
// The display's name, as in DISPLAY.
std::string DisplayName();

}  // namespace win::gtk

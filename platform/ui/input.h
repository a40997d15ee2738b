#pragma once
// The input router: back ends (and the headless simulator) hand raw input
// here. It picks the target (capture, window under the point), keeps the key
// state, makes double clicks for CS_DBLCLKS classes, reports TME_LEAVE, runs
// the scroll bars, and posts the messages.
#include <cstdint>

#include "platform/ui/win_types.h"

namespace win::input {

enum class Button { Left, Right, Middle };

void MouseMove(POINT screen);
// The pointer is at `screen` (a click outside the layer's windows, such as on
// the tray icon): GetCursorPos answers it; no window gets a message.
void PointerAt(POINT screen);
void MouseButton(Button button, bool down, POINT screen);
// The same, at `time` (ms, the desktop's own clock for its input events): a
// double click is the time between the presses, however late they are read.
void MouseButton(Button button, bool down, POINT screen, DWORD time);
void MouseWheel(int delta, POINT screen);
void Key(UINT vk, bool down);
// A key press whose character the desktop's keyboard layout already gave
// (0: it types nothing). TranslateMessage then makes WM_CHAR from `ch`
// instead of from the key code.
void KeyTyped(UINT vk, uint32_t ch);
// The toggle state of a key (Caps Lock) as the desktop reports it.
void SetKeyToggled(UINT vk, bool on);
// Marks a WM_KEYDOWN lParam as carrying its character in bits 32-52.
constexpr LPARAM kKeyCharGiven = LPARAM(1) << 61;
void Char(uint32_t codepoint);
// Sets a key's state without a message (a key held before the window got input).
void SetKeyDown(UINT vk, bool down);

}  // namespace win::input

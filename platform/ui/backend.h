#pragma once
// What the window layer needs from a back end (a display, or none).
#include <cstdint>
#include <optional>
#include <string>

#include "platform/ui/win_types.h"

namespace win {

// Milliseconds on a monotonic scale. A virtual clock moves to a deadline
// instead of waiting for it.
class Clock {
public:
    virtual ~Clock() = default;
    virtual uint64_t NowMs() const = 0;
    // Called when the loop is idle until `deadline`; true when the clock
    // moved there itself (no real wait is needed).
    virtual bool IdleUntil(uint64_t deadline) { return false; }
};

class Backend {
public:
    virtual ~Backend() = default;
    virtual const char* Name() const = 0;
    virtual Clock& GetClock() = 0;

    // Top-level windows (no parent): made, moved or resized, shown or hidden, gone.
    virtual void TopLevelCreated(HWND) {}
    virtual void TopLevelChanged(HWND) {}
    virtual void TopLevelDestroyed(HWND) {}
    // Pixels of a top level changed inside `dirty` (window coordinates).
    virtual void Present(HWND top, const RECT& dirty) {}

    virtual void SetCursor(int cursorId) {}
    virtual std::optional<std::string> ClipboardGet() = 0;
    virtual void ClipboardSet(const std::optional<std::string>& text) = 0;  // nullopt empties it
    virtual RECT Desktop() const = 0;
    virtual RECT WorkArea() const = 0;
};

}  // namespace win

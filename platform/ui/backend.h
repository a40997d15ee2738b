#pragma once
// What the window layer needs from a back end (a display, or none).
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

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

// Shell pieces, as the back end shows them (headless: models tests drive).
struct MessageBoxRequest {
    HWND owner;
    std::string text;  // plain text, never a format or markup
    std::string caption;
    UINT type = 0;  // MB_* flags
};
struct MenuEntry {
    UINT id = 0;
    std::string text;  // "&" marks the mnemonic, "&&" is one "&"
    UINT flags = 0;    // MF_* flags
};
struct MenuRequest {
    HWND owner;
    POINT at;  // screen
    std::vector<MenuEntry> items;
};
struct TrayIconState {
    HWND hwnd;
    UINT id = 0;
    UINT callbackMessage = 0;
    HICON icon = nullptr;  // the layer's copy, valid while the icon exists
    std::string tip;
};
enum class TrayOp { Add, Modify, Delete };

class Backend {
public:
    virtual ~Backend() = default;
    virtual const char* Name() const = 0;
    virtual Clock& GetClock() = 0;

    // Top-level windows (no parent): made, moved or resized, shown or hidden, gone.
    virtual void TopLevelCreated(HWND) {}
    virtual void TopLevelChanged(HWND) {}
    virtual void TopLevelDestroyed(HWND) {}
    // The program brings a visible top level to the front (SetForegroundWindow).
    virtual void TopLevelActivate(HWND) {}
    // Pixels of a top level changed inside `dirty` (window coordinates).
    virtual void Present(HWND top, const RECT& dirty) {}

    virtual void SetCursor(int cursorId) {}
    virtual std::optional<std::string> ClipboardGet() = 0;
    virtual void ClipboardSet(const std::optional<std::string>& text) = 0;  // nullopt empties it
    virtual RECT Desktop() const = 0;
    virtual RECT WorkArea() const = 0;

    // Runs a message box to its end (timers and posts keep running); answers IDOK etc.
    virtual int RunMessageBox(const MessageBoxRequest&) { return 1; }
    // Shows a pop-up menu until a choice; answers the chosen id or 0.
    virtual UINT RunMenu(const MenuRequest&) { return 0; }
    // The notification-area icon; false when the desktop refused it.
    virtual bool Tray(TrayOp, const TrayIconState&) { return false; }
    // Whether a tray host shows the icon now.
    virtual bool TrayEmbedded(const TrayIconState&) { return false; }
    // Whether the desktop runs a tray host now (one that can show icons).
    virtual bool TrayHostPresent() { return false; }
    // Where the display server has the pointer; none when it cannot tell.
    virtual std::optional<POINT> PointerPosition() const { return std::nullopt; }
};

}  // namespace win

#pragma once
// The back end with no display: a virtual desktop and clock, an in-process
// clipboard, an input simulator that goes through the layer's input router,
// and snapshots of windows as images and PNG files.
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "platform/ui/backend.h"
#include "platform/ui/input.h"
#include "platform/ui/window.h"

namespace win::headless {

// Virtual milliseconds. When the loop has nothing to do but wait for a timer,
// the clock jumps to it (auto advance); otherwise it moves only when told.
class VirtualClock : public Clock {
public:
    uint64_t NowMs() const override { return now_; }
    bool IdleUntil(uint64_t deadline) override;
    void Set(uint64_t ms) { now_ = ms; }
    void SetAutoAdvance(bool on) { auto_ = on; }

private:
    uint64_t now_ = 1'000'000;
    bool auto_ = true;
};

class RealClock : public Clock {
public:
    uint64_t NowMs() const override;
};

struct Options {
    bool virtualClock = true;
    RECT desktop{0, 0, 1280, 1024};
};

class HeadlessBackend : public Backend {
public:
    explicit HeadlessBackend(const Options& o);
    const char* Name() const override { return "headless"; }
    Clock& GetClock() override;
    void SetCursor(int id) override { cursor_ = id; }
    void Present(HWND, const RECT&) override { ++presents_; }
    std::optional<std::string> ClipboardGet() override { return clipboard_; }
    void ClipboardSet(const std::optional<std::string>& text) override { clipboard_ = text; }
    RECT Desktop() const override { return desktop_; }
    RECT WorkArea() const override { return desktop_; }
    int RunMessageBox(const MessageBoxRequest& r) override;
    UINT RunMenu(const MenuRequest& r) override;
    bool Tray(TrayOp op, const TrayIconState& s) override;
    bool TrayEmbedded(const TrayIconState& s) override { return trayHost && trayIcons.count({s.hwnd.id, s.id}) != 0; }
    bool TrayHostPresent() override { return trayHost; }

    // Shell models: what was shown, and who answers.
    std::vector<MessageBoxRequest> messageBoxes;
    std::function<int(const MessageBoxRequest&)> messageBoxAnswer;  // default IDOK
    std::vector<MenuRequest> menus;
    std::function<UINT(const MenuRequest&)> menuAnswer;  // default: nothing chosen
    std::map<std::pair<uint64_t, UINT>, TrayIconState> trayIcons;
    bool trayRefuses = false;  // the desktop has no tray
    bool trayHost = true;      // a tray host runs (and shows every icon added)
    // A click on a tray icon as the desktop reports it (on release), at a
    // screen point when given.
    bool ClickTray(HWND hwnd, UINT id, UINT mouseMessage, std::optional<POINT> at = std::nullopt);

    int Cursor() const { return cursor_; }
    int Presents() const { return presents_; }
    VirtualClock* Virtual() { return virtual_ ? &vclock_ : nullptr; }

private:
    bool virtual_;
    VirtualClock vclock_;
    RealClock rclock_;
    RECT desktop_;
    std::optional<std::string> clipboard_;
    int cursor_ = 0;
    int presents_ = 0;
};

// Starts the layer on this thread with a headless back end.
HeadlessBackend& Install(const Options& o = {});
HeadlessBackend& Current();

// Moves virtual time forward by `ms`, firing due timers in time order and
// handling every message on the way.
void Advance(uint64_t ms);

// An RGB picture of a window with its non-client parts and children.
struct Image {
    int width = 0, height = 0;
    std::vector<uint32_t> pixels;  // 0x00RRGGBB
    COLORREF Pixel(int x, int y) const;
    bool WritePng(const std::string& path) const;
};
Image Snapshot(HWND hwnd);

// Input, in screen coordinates or client coordinates of a window; each call
// handles the messages it caused before it returns.
namespace sim {
POINT ToScreen(HWND hwnd, int x, int y);
void Move(POINT screen);
void Down(input::Button b, POINT screen);
void Up(input::Button b, POINT screen);
void Click(HWND hwnd, int x, int y, input::Button b = input::Button::Left);
void DoubleClick(HWND hwnd, int x, int y);
void Wheel(int delta, POINT screen);
void KeyDown(UINT vk);
void KeyUp(UINT vk);
void Press(UINT vk);
void Type(const std::string& utf8);
}  // namespace sim

}  // namespace win::headless

/*
 * A back end with no display: message boxes, menus and tray changes are recorded in public members
 * and answered by optional callbacks, and time comes from the monotonic clock or a virtual one
 * moved by Advance. Snapshot renders a window's composed surface into a cairo image and keeps it
 * as 0x00RRGGBB pixels, which Image can sample or save as PNG. The sim functions push synthetic
 * mouse, key and text input through the input router and pump pending work after each call.
 * Current and Advance assume Install ran, since Current casts the layer's back end to
 * HeadlessBackend.
 */
#include "platform/ui/headless/headless.h"

#include <cairo.h>
#include <glib.h>

#include <algorithm>
#include <memory>

#include "platform/ui/input.h"

namespace win::headless {

// Only in automatic mode does idling jump straight to the deadline; max keeps the clock from going
// back when the deadline has already passed.
bool VirtualClock::IdleUntil(uint64_t deadline)
{
    if (!auto_) return false;
    now_ = std::max(now_, deadline);
    return true;
}

uint64_t RealClock::NowMs() const
{
    // g_get_monotonic_time counts microseconds; dividing by 1000 gives milliseconds.
    return static_cast<uint64_t>(g_get_monotonic_time() / 1000);
}

HeadlessBackend::HeadlessBackend(const Options& o) : virtual_(o.virtualClock), desktop_(o.desktop) {}

Clock& HeadlessBackend::GetClock()
{
    if (virtual_) return vclock_;
    return rclock_;
}

int HeadlessBackend::RunMessageBox(const MessageBoxRequest& r)
{
    messageBoxes.push_back(r);
    // Without an answer callback every message box answers 1.
    return messageBoxAnswer ? messageBoxAnswer(r) : 1;
}

UINT HeadlessBackend::RunMenu(const MenuRequest& r)
{
    menus.push_back(r);
    return menuAnswer ? menuAnswer(r) : 0;
}

bool HeadlessBackend::Tray(TrayOp op, const TrayIconState& s)
{
    const auto key = std::make_pair(s.hwnd.id, s.id);
    // Deletes go through even when trayRefuses is set; only adds and changes are refused.
    if (op == TrayOp::Delete) return trayIcons.erase(key) != 0;
    if (trayRefuses) return false;
    trayIcons[key] = s;
    return true;
}

bool HeadlessBackend::ClickTray(HWND hwnd, UINT id, UINT mouseMessage, std::optional<POINT> at)
{
    auto it = trayIcons.find({hwnd.id, id});
    // Icons without a callback message cannot be clicked; the message then carries the icon id and
    // the mouse message.
    if (it == trayIcons.end() || !it->second.callbackMessage) return false;
    if (at) input::PointerAt(*at);
    SendMessage(hwnd, it->second.callbackMessage, id, mouseMessage);
    return true;
}

HeadlessBackend& Install(const Options& o)
{
    auto b = std::make_unique<HeadlessBackend>(o);
    Initialize(std::move(b));
    return Current();
}

HeadlessBackend& Current()
{
    return static_cast<HeadlessBackend&>(GetBackend());
}

void Advance(uint64_t ms)
{
    VirtualClock* clock = Current().Virtual();
    if (!clock) return;
    const uint64_t target = clock->NowMs() + ms;
    // Each round jumps the clock to the next due timer within the target and pumps, so timers
    // added by callbacks still run if due in time. From 100, advancing 50 with timers due at 120
    // and 200: the clock stops at 120 and pumps, then ends at 150.
    for (;;) {
        PumpPending();
        auto due = NextTimerDue();
        if (!due || *due > target) break;
        clock->Set(std::max(clock->NowMs(), *due));
        PumpPending();
    }
    clock->Set(std::max(clock->NowMs(), target));
    PumpPending();
}

// ---- snapshots ----

COLORREF Image::Pixel(int x, int y) const
{
    // Outside the image answers 0xFFFFFFFF, which no RGB value produces.
    if (x < 0 || y < 0 || x >= width || y >= height) return 0xFFFFFFFF;
    const uint32_t p = pixels[static_cast<size_t>(y) * width + x];
    return RGB((p >> 16) & 0xFF, (p >> 8) & 0xFF, p & 0xFF);
}

bool Image::WritePng(const std::string& path) const
{
    if (width <= 0 || height <= 0) return false;
    cairo_surface_t* s = cairo_image_surface_create(CAIRO_FORMAT_RGB24, width, height);
    cairo_surface_flush(s);
    unsigned char* data = cairo_image_surface_get_data(s);
    const int stride = cairo_image_surface_get_stride(s);
    for (int y = 0; y < height; ++y)
        std::copy_n(pixels.data() + static_cast<size_t>(y) * width, width,
                    reinterpret_cast<uint32_t*>(data + static_cast<ptrdiff_t>(y) * stride));
    cairo_surface_mark_dirty(s);
    const bool ok = cairo_surface_write_to_png(s, path.c_str()) == CAIRO_STATUS_SUCCESS;
    cairo_surface_destroy(s);
    return ok;
}

Image Snapshot(HWND hwnd)
{
    Image img;
    RECT r;
    if (!GetWindowRect(hwnd, &r)) return img;
    img.width = r.right - r.left;
    img.height = r.bottom - r.top;
    if (img.width <= 0 || img.height <= 0) return img;
    cairo_surface_t* s = cairo_image_surface_create(CAIRO_FORMAT_RGB24, img.width, img.height);
    cairo_t* cr = cairo_create(s);
    cairo_set_operator(cr, CAIRO_OPERATOR_SOURCE);
    ComposeWindow(hwnd, cr);
    cairo_destroy(cr);
    cairo_surface_flush(s);
    const unsigned char* data = cairo_image_surface_get_data(s);
    const int stride = cairo_image_surface_get_stride(s);
    img.pixels.resize(static_cast<size_t>(img.width) * img.height);
    for (int y = 0; y < img.height; ++y) {
        const auto* row = reinterpret_cast<const uint32_t*>(data + static_cast<ptrdiff_t>(y) * stride);
        for (int x = 0; x < img.width; ++x)
            img.pixels[static_cast<size_t>(y) * img.width + x] = row[x] & 0xFFFFFF;
    }
    cairo_surface_destroy(s);
    return img;
}

// ---- input ----

namespace sim {

POINT ToScreen(HWND hwnd, int x, int y)
{
    POINT p{x, y};
    ClientToScreen(hwnd, &p);
    return p;
}

void Move(POINT p)
{
    input::MouseMove(p);
    PumpPending();
}

void Down(input::Button b, POINT p)
{
    input::MouseMove(p);
    input::MouseButton(b, true, p);
    PumpPending();
}

void Up(input::Button b, POINT p)
{
    input::MouseMove(p);
    input::MouseButton(b, false, p);
    PumpPending();
}

void Click(HWND hwnd, int x, int y, input::Button b)
{
    const POINT p = ToScreen(hwnd, x, y);
    Down(b, p);
    Up(b, p);
}

void DoubleClick(HWND hwnd, int x, int y)
{
    Click(hwnd, x, y);
    Click(hwnd, x, y);
}

void Wheel(int delta, POINT p)
{
    input::MouseWheel(delta, p);
    PumpPending();
}

void KeyDown(UINT vk)
{
    input::Key(vk, true);
    PumpPending();
}

void KeyUp(UINT vk)
{
    input::Key(vk, false);
    PumpPending();
}

void Press(UINT vk)
{
    KeyDown(vk);
    KeyUp(vk);
}

void Type(const std::string& utf8)
{
    for (const char* p = utf8.c_str(); *p; p = g_utf8_next_char(p)) {
        const gunichar c = g_utf8_get_char_validated(p, -1);
        // Stops at the first invalid or incomplete UTF-8 sequence; characters before it are still
        // sent.
        if (c == static_cast<gunichar>(-1) || c == static_cast<gunichar>(-2)) break;
        input::Char(c);
    }
    PumpPending();
}

}  // namespace sim

}  // namespace win::headless

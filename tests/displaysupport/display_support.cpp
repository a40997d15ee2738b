/*
 * Helpers for display tests under X and GTK. Settle drains both the X connection and the loops.
 * PointAtTrayIcon moves the real pointer with xdotool and checks the result through GDK.
 * PopupMenuOnScreen opens its own Xlib connection and scans the root window's children.
 * ShownWindow searches this program's mapped top levels. Closer acts from a loop timer whose
 * static callback reaches the object through g_closer, so only the most recently constructed
 * Closer is driven, and any Closer's destructor stops that.
 */
#include "tests/displaysupport/display_support.h"

#include <gtk/gtk.h>

#include "platform/ui/gtk/gtk_backend.h"

// Last: the X headers define names such as None.
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <gdk/gdkx.h>

namespace display_test {

void Settle()
{
    // The round trip makes the server process earlier requests and queue their events before the
    // pumping below.
    gdk_display_sync(gdk_display_get_default());
    // Three rounds, because handling one batch can post more work; each inner loop dispatches at
    // most 1000 events without blocking and stops early when nothing is pending.
    for (int round = 0; round < 3; ++round) {
        for (int i = 0; i < 1000 && g_main_context_iteration(nullptr, FALSE); ++i) {
        }
        win::PumpPending();
    }
}

bool PointAtTrayIcon(win::HWND hwnd, win::UINT id, uint64_t limitMs, win::POINT* at)
{
    auto same = [](const win::RECT& a, const win::RECT& b) {
        return a.left == b.left && a.top == b.top && a.right == b.right && a.bottom == b.bottom;
    };
    // One deadline for the whole search; each WaitFor gets only the time that is left.
    const uint64_t end = win::GetTickCount64() + limitMs;
    win::RECT r{};
    while (win::GetTickCount64() < end) {
        if (!WaitFor(
                [&] {
                    r = win::gtk::TrayIconArea(hwnd, id);
                    return r.right > r.left && r.bottom > r.top;
                },
                end - win::GetTickCount64()))
            return false;
        // The centre of the icon area, for example left 100, right 124, top 0, bottom 24 gives
        // (112, 12).
        const win::POINT p{(r.left + r.right) / 2, (r.top + r.bottom) / 2};
        Child move({"xdotool", "mousemove", std::to_string(p.x), std::to_string(p.y)}, true);
        if (!WaitFor([&] { return move.Done(); }, limitMs)) return false;
        Settle();
        GdkDevice* pointer = gdk_seat_get_pointer(gdk_display_get_default_seat(gdk_display_get_default()));
        // GDK returns a window here only when the pointer is over one of this program's windows;
        // an unchanged area shows the host did not lay the icon out again after the move.
        if (gdk_device_get_window_at_position(pointer, nullptr, nullptr) && same(win::gtk::TrayIconArea(hwnd, id), r)) {
            *at = p;
            return true;
        }
        // Pumps for 50 ms and then tries again with a freshly read area.
        WaitFor([] { return false; }, 50);  // laid out meanwhile; looked at again
    }
    return false;
}

bool PopupMenuOnScreen()
{
    Display* d = XOpenDisplay(nullptr);
    if (!d) return false;
    const Atom type = XInternAtom(d, "_NET_WM_WINDOW_TYPE", False);
    const Atom menu = XInternAtom(d, "_NET_WM_WINDOW_TYPE_POPUP_MENU", False);
    bool found = false;
    Window root = 0, parent = 0, *children = nullptr;
    unsigned n = 0;
    // Only direct children of the root are examined, and the scan stops at the first match.
    if (XQueryTree(d, DefaultRootWindow(d), &root, &parent, &children, &n)) {
        for (unsigned i = 0; i < n && !found; ++i) {
            XWindowAttributes a;
            if (!XGetWindowAttributes(d, children[i], &a) || a.map_state != IsViewable) continue;
            Atom got = 0;
            int format = 0;
            unsigned long count = 0, after = 0;
            unsigned char* data = nullptr;
            // Reads up to 16 atoms of the window-type property; any of them equal to the
            // popup-menu type counts as a match.
            if (XGetWindowProperty(d, children[i], type, 0, 16, False, XA_ATOM, &got, &format, &count, &after, &data) ==
                    Success &&
                data) {
                const Atom* types = reinterpret_cast<const Atom*>(data);
                for (unsigned long k = 0; k < count; ++k)
                    found = found || types[k] == menu;
                XFree(data);
            }
        }
        if (children) XFree(children);
    }
    XCloseDisplay(d);
    return found;
}

GtkWindow* ShownWindow(const std::string& title)
{
    GtkWindow* found = nullptr;
    GList* tops = gtk_window_list_toplevels();
    for (GList* l = tops; l; l = l->next) {
        if (!gtk_widget_get_mapped(GTK_WIDGET(l->data))) continue;
        const char* t = gtk_window_get_title(GTK_WINDOW(l->data));
        // Every match overwrites the last, so the last mapped match in the toplevel list is
        // returned; a window without a title never matches a non-empty title.
        if (title.empty() ? GTK_IS_MESSAGE_DIALOG(l->data) : t && title == t) found = GTK_WINDOW(l->data);
    }
    // Frees the list only; the windows remain owned by GTK.
    g_list_free(tops);
    return found;
}

namespace {
Closer* g_closer = nullptr;
}

Closer::Closer(std::string title, std::string how, uint64_t limitMs)
    : title_(std::move(title)), how_(std::move(how)), limitMs_(limitMs)
{
    g_closer = this;
    // A 50 ms timer with no window; the static Tick has no object, hence g_closer.
    timer_ = win::SetTimer(nullptr, 0, 50, &Closer::Tick);
}

Closer::~Closer()
{
    win::KillTimer(nullptr, timer_);
    g_closer = nullptr;
}

void Closer::Tick(win::HWND, win::UINT, win::UINT_PTR, win::DWORD)
{
    if (g_closer) g_closer->Step();
}

void Closer::Step()
{
    GtkWindow* box = ShownWindow(title_);
    if (!box) return;
    // Never left waiting: a window that does not end is answered here.
    if (!seen_) seen_ = win::GetTickCount64();
    // With limitMs 15000 and a window first seen at tick 1000, the first tick after 16000 fails
    // the test and answers it; resetting seen_ spaces any further forced close by another limit.
    if (win::GetTickCount64() - seen_ > limitMs_) {
        ADD_FAILURE() << "\"" << (title_.empty() ? "the message box" : title_) << "\" did not end";
        seen_ = win::GetTickCount64();
        closed_ = true;
        if (GTK_IS_DIALOG(box))
            gtk_dialog_response(GTK_DIALOG(box), GTK_RESPONSE_OK);
        else
            gtk_window_close(box);
        return;
    }
    // After the first close attempt, only the timeout branch above still acts.
    if (closed_) return;
    if (!gtk_window_is_active(box)) {
        // Again until it has it (a window not yet on the screen refuses it).
        if (!focus_ || focus_->Done())
            focus_ = std::make_unique<Child>(
                std::vector<std::string>{
                    "xdotool", "windowfocus",
                    std::to_string(gdk_x11_window_get_xid(gtk_widget_get_window(GTK_WIDGET(box))))},
                true);
        return;
    }
    closed_ = true;
    // Any value other than "close box" is passed to xdotool as a key name; KeyDone reports when
    // that process ends.
    if (how_ == "close box")
        gtk_window_close(box);
    else
        key_ = std::make_unique<Child>(std::vector<std::string>{"xdotool", "key", how_}, true);
}

}  // namespace display_test

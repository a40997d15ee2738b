// GTK 3 back end: top levels, input, clipboard, cursors, work area, and the
// shell pieces (message boxes, pop-up menus, the tray icon).
#include "platform/ui/gtk/gtk_backend.h"

#include <fmt/format.h>
#include <gdk/gdkx.h>
#include <gtk/gtk.h>

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <cmath>
#include <exception>
#include <map>
#include <memory>
#include <string>
#include <unordered_map>
#include <utility>

#include "platform/ui/input.h"
#include "platform/ui/resources.h"
#include "platform/ui/shell.h"

namespace win::gtk {

namespace {

// Every GLib callback goes through here: an exception never reaches GTK.
template <class F, class R>
R Guard(const char* where, R fallback, F&& f)
{
    try {
        return f();
    } catch (const std::exception& e) {
        ReportError(fmt::format("{} failed: {}", where, e.what()));
    } catch (...) {
        ReportError(fmt::format("{} failed: unknown exception", where));
    }
    return fallback;
}

gpointer Key(HWND h)
{
    return reinterpret_cast<gpointer>(static_cast<uintptr_t>(h.id));
}
HWND FromKey(gpointer p)
{
    return HWND(static_cast<uint64_t>(reinterpret_cast<uintptr_t>(p)));
}

class RealClock : public Clock {
public:
    uint64_t NowMs() const override { return static_cast<uint64_t>(g_get_monotonic_time() / 1000); }
};

struct Top {
    HWND hwnd;
    GtkWidget* window = nullptr;
    GtkWidget* area = nullptr;
    bool popup = false;
    // What was last handed to GTK, so unchanged values are not set again.
    RECT placed{-1, -1, -1, -1};
    std::string title;
    bool shown = false;
    bool iconified = false;
    HWND owner;
    int keepAbove = -1, skipTaskbar = -1, decorated = -1, resizable = -1;
    bool syncing = false;  // applying a change the desktop made
    // Mapped again for a changed taskbar hint: due (waiting for the loop),
    // then unmapping (shown again once the server unmapped it).
    enum class Remap { Off, Due, Unmapping } remap = Remap::Off;
    bool remapPresent = false;  // brought to the front when shown again
    uint64_t presented = 0, drawn = 0;
    HWND savedFocus;        // focus inside it when the desktop took the keyboard away
    double scrollRest = 0;  // smooth scrolling not yet handed on
};

using TrayKey = std::pair<uint64_t, UINT>;

struct TrayIcon {
    GtkStatusIcon* icon = nullptr;
    UINT callbackMessage = 0;
    std::unique_ptr<TrayKey> key;  // the click handler's data
    uint64_t generation = 0;       // which GtkStatusIcon of the key this is
    GdkPixbuf* pixbuf = nullptr;   // owned; kept to make the icon anew
    std::string tip;
};

// A tray icon's key and the icon made for it (handlers of an icon since
// replaced find nothing).
struct TrayIconRef {
    TrayKey key;
    uint64_t generation = 0;
    bool windowGone = false;  // made anew even while it counts as embedded
};

UINT VkFromKeyval(guint kv)
{
    if (kv >= GDK_KEY_a && kv <= GDK_KEY_z) return 'A' + (kv - GDK_KEY_a);
    if (kv >= GDK_KEY_A && kv <= GDK_KEY_Z) return kv;
    if (kv >= GDK_KEY_0 && kv <= GDK_KEY_9) return kv;
    if (kv >= GDK_KEY_KP_0 && kv <= GDK_KEY_KP_9) return 0x60 + (kv - GDK_KEY_KP_0);
    if (kv >= GDK_KEY_F1 && kv <= GDK_KEY_F24) return VK_F1 + (kv - GDK_KEY_F1);
    switch (kv) {
    case GDK_KEY_BackSpace:
        return VK_BACK;
    case GDK_KEY_Tab:
    case GDK_KEY_ISO_Left_Tab:
    case GDK_KEY_KP_Tab:
        return VK_TAB;
    case GDK_KEY_Return:
    case GDK_KEY_KP_Enter:
    case GDK_KEY_ISO_Enter:
        return VK_RETURN;
    case GDK_KEY_Escape:
        return VK_ESCAPE;
    case GDK_KEY_space:
    case GDK_KEY_KP_Space:
        return VK_SPACE;
    case GDK_KEY_Page_Up:
    case GDK_KEY_KP_Page_Up:
        return VK_PRIOR;
    case GDK_KEY_Page_Down:
    case GDK_KEY_KP_Page_Down:
        return VK_NEXT;
    case GDK_KEY_End:
    case GDK_KEY_KP_End:
        return VK_END;
    case GDK_KEY_Home:
    case GDK_KEY_KP_Home:
        return VK_HOME;
    case GDK_KEY_Left:
    case GDK_KEY_KP_Left:
        return VK_LEFT;
    case GDK_KEY_Up:
    case GDK_KEY_KP_Up:
        return VK_UP;
    case GDK_KEY_Right:
    case GDK_KEY_KP_Right:
        return VK_RIGHT;
    case GDK_KEY_Down:
    case GDK_KEY_KP_Down:
        return VK_DOWN;
    case GDK_KEY_Insert:
    case GDK_KEY_KP_Insert:
        return VK_INSERT;
    case GDK_KEY_Delete:
    case GDK_KEY_KP_Delete:
        return VK_DELETE;
    case GDK_KEY_Shift_L:
    case GDK_KEY_Shift_R:
        return VK_SHIFT;
    case GDK_KEY_Control_L:
    case GDK_KEY_Control_R:
        return VK_CONTROL;
    case GDK_KEY_Alt_L:
    case GDK_KEY_Alt_R:
    case GDK_KEY_Meta_L:
    case GDK_KEY_Meta_R:
        return VK_MENU;
    case GDK_KEY_Caps_Lock:
        return VK_CAPITAL;
    case GDK_KEY_Pause:
        return 0x13;
    case GDK_KEY_Print:
        return 0x2C;
    case GDK_KEY_Menu:
        return 0x5D;
    case GDK_KEY_KP_Multiply:
        return 0x6A;
    case GDK_KEY_KP_Add:
        return 0x6B;
    case GDK_KEY_KP_Subtract:
        return 0x6D;
    case GDK_KEY_KP_Decimal:
        return 0x6E;
    case GDK_KEY_KP_Divide:
        return 0x6F;
    case GDK_KEY_Num_Lock:
        return 0x90;
    case GDK_KEY_Scroll_Lock:
        return 0x91;
    case GDK_KEY_semicolon:
        return 0xBA;
    case GDK_KEY_equal:
        return 0xBB;
    case GDK_KEY_comma:
        return 0xBC;
    case GDK_KEY_minus:
        return 0xBD;
    case GDK_KEY_period:
        return 0xBE;
    case GDK_KEY_slash:
        return 0xBF;
    case GDK_KEY_grave:
        return 0xC0;
    case GDK_KEY_bracketleft:
        return 0xDB;
    case GDK_KEY_backslash:
        return 0xDC;
    case GDK_KEY_bracketright:
        return 0xDD;
    case GDK_KEY_apostrophe:
        return 0xDE;
    default:
        return 0;
    }
}

bool IsKeypad(guint kv)
{
    return kv >= GDK_KEY_KP_Space && kv <= GDK_KEY_KP_9;
}

// The key code of a key event: printable keys by their unshifted symbol
// (Shift+2 is still the "2" key), the rest by what they are now.
UINT VkOf(const GdkEventKey* e)
{
    const guint32 uc = gdk_keyval_to_unicode(e->keyval);
    if (uc >= 0x20 && !IsKeypad(e->keyval)) {
        guint base = 0;
        GdkKeymap* km = gdk_keymap_get_for_display(gdk_window_get_display(e->window));
        if (gdk_keymap_translate_keyboard_state(km, e->hardware_keycode, static_cast<GdkModifierType>(0), e->group,
                                                &base, nullptr, nullptr, nullptr))
            if (UINT vk = VkFromKeyval(base)) return vk;
    }
    return VkFromKeyval(e->keyval);
}

// The character a key press types, as the classic message loop would give it.
uint32_t CharOf(const GdkEventKey* e, UINT vk)
{
    const bool ctrl = e->state & GDK_CONTROL_MASK;
    const bool alt = e->state & GDK_MOD1_MASK;
    if (alt) return 0;
    if (ctrl) return vk >= 'A' && vk <= 'Z' ? vk - 'A' + 1 : 0;
    switch (e->keyval) {
    case GDK_KEY_BackSpace:
        return 8;
    case GDK_KEY_Tab:
    case GDK_KEY_ISO_Left_Tab:
    case GDK_KEY_KP_Tab:
        return '\t';
    case GDK_KEY_Return:
    case GDK_KEY_KP_Enter:
    case GDK_KEY_ISO_Enter:
        return '\r';
    case GDK_KEY_Escape:
        return 0x1B;
    default:
        break;
    }
    const guint32 uc = gdk_keyval_to_unicode(e->keyval);
    return uc >= 0x20 && uc != 0x7F ? uc : 0;
}

void SyncModifiers(guint state)
{
    input::SetKeyDown(VK_SHIFT, state & GDK_SHIFT_MASK);
    input::SetKeyDown(VK_CONTROL, state & GDK_CONTROL_MASK);
    input::SetKeyDown(VK_MENU, state & GDK_MOD1_MASK);
    input::SetKeyToggled(VK_CAPITAL, state & GDK_LOCK_MASK);
}

void SyncButtons(guint state)
{
    input::SetKeyDown(VK_LBUTTON, state & GDK_BUTTON1_MASK);
    input::SetKeyDown(VK_MBUTTON, state & GDK_BUTTON2_MASK);
    input::SetKeyDown(VK_RBUTTON, state & GDK_BUTTON3_MASK);
}

const char* CursorName(int id)
{
    switch (id) {
    case IDC_IBEAM:
        return "text";
    case IDC_WAIT:
        return "wait";
    case IDC_SIZEWE:
        return "ew-resize";
    case IDC_NO:
        return "not-allowed";
    case IDC_HAND:
        return "pointer";
    default:
        return "default";
    }
}

// "&" marks a mnemonic, "&&" is one "&"; GTK uses "_" and "__".
std::string Mnemonic(const std::string& text)
{
    std::string r;
    for (size_t i = 0; i < text.size(); ++i) {
        const char c = text[i];
        if (c == '&') {
            if (i + 1 < text.size() && text[i + 1] == '&') {
                r += '&';
                ++i;
            } else {
                r += '_';
            }
        } else if (c == '_') {
            r += "__";
        } else {
            r += c;
        }
    }
    return r;
}

GdkPixbuf* PixbufOf(HICON icon)
{
    int cx = 0, cy = 0;
    if (!icon || !GetIconSize(icon, &cx, &cy) || cx <= 0 || cy <= 0) return nullptr;
    GdkPixbuf* pb = gdk_pixbuf_new(GDK_COLORSPACE_RGB, TRUE, 8, cx, cy);
    guchar* px = gdk_pixbuf_get_pixels(pb);
    const int stride = gdk_pixbuf_get_rowstride(pb);
    for (int y = 0; y < cy; ++y)
        for (int x = 0; x < cx; ++x) {
            int a = 0;
            const uint32_t rgb = IconPixel(icon, x, y, &a);
            guchar* p = px + static_cast<ptrdiff_t>(y) * stride + x * 4;
            p[0] = (rgb >> 16) & 0xFF;
            p[1] = (rgb >> 8) & 0xFF;
            p[2] = rgb & 0xFF;
            p[3] = static_cast<guchar>(a);
        }
    return pb;
}

class GtkBackend;
GtkBackend* g_backend = nullptr;

class GtkBackend : public Backend {
public:
    GtkBackend() { g_backend = this; }
    ~GtkBackend() override
    {
        G_GNUC_BEGIN_IGNORE_DEPRECATIONS
        for (auto& [key, t] : tray_)
            ForgetTrayIcon(t);
        G_GNUC_END_IGNORE_DEPRECATIONS
        for (auto& [id, t] : tops_) {
            gtk_widget_destroy(t->window);
            g_object_unref(t->window);
        }
        for (auto& [id, c] : cursors_)
            g_object_unref(c);
        if (g_backend == this) g_backend = nullptr;
    }

    const char* Name() const override { return "gtk"; }
    Clock& GetClock() override { return clock_; }

    void TopLevelCreated(HWND h) override;
    void TopLevelChanged(HWND h) override;
    void TopLevelDestroyed(HWND h) override;
    void TopLevelActivate(HWND h) override;
    void Present(HWND top, const RECT& dirty) override;
    void SetCursor(int id) override;
    std::optional<std::string> ClipboardGet() override;
    void ClipboardSet(const std::optional<std::string>& text) override;
    RECT Desktop() const override;
    RECT WorkArea() const override;
    int RunMessageBox(const MessageBoxRequest& r) override;
    UINT RunMenu(const MenuRequest& r) override;
    bool Tray(TrayOp op, const TrayIconState& s) override;
    bool TrayEmbedded(const TrayIconState& s) override;
    bool TrayHostPresent() override;
    std::optional<POINT> PointerPosition() const override;

    Top* Find(HWND h)
    {
        auto it = tops_.find(h.id);
        return it == tops_.end() ? nullptr : it->second.get();
    }
    Top* FindWidget(gpointer key) { return Find(FromKey(key)); }
    UINT TrayCallback(const TrayKey& key) const;
    RECT TrayArea(const TrayKey& key) const;
    void RenewTrayIcon(const TrayIconRef& ref);

    // Event handlers.
    void OnButton(Top& t, const GdkEventButton* e);
    void OnMotion(Top& t, const GdkEventMotion* e);
    void OnScroll(Top& t, const GdkEventScroll* e);
    void OnLeave(Top& t, const GdkEventCrossing* e);
    bool OnKey(Top& t, const GdkEventKey* e);
    void OnActive(Top& t);
    void OnConfigure(Top& t);
    void OnWindowState(Top& t, const GdkEventWindowState* e);
    void OnDraw(Top& t, cairo_t* cr);
    void OnUnmapped(Top& t);
    void RemapHide(Top& t);
    void RemapShow(Top& t);

private:
    void Apply(Top& t);
    void MakeTrayIcon(TrayIcon& t);
    static void ShowTrayIcon(TrayIcon& t);
    static void DropTrayIcon(TrayIcon& t);    // the GtkStatusIcon
    static void ForgetTrayIcon(TrayIcon& t);  // and its picture
    POINT ScreenPoint(const Top& t, double x, double y) const;
    GdkMonitor* Primary() const;

    RealClock clock_;
    std::unordered_map<uint64_t, std::unique_ptr<Top>> tops_;
    std::map<TrayKey, TrayIcon> tray_;
    std::map<int, GdkCursor*> cursors_;
    int cursorId_ = IDC_ARROW;

public:
    GtkWidget* shownMenu = nullptr;  // the pop-up menu RunMenu shows now
};

// ---- signal trampolines ----

gboolean OnButtonCb(GtkWidget*, GdkEventButton* e, gpointer key)
{
    return Guard("button event", TRUE, [&] {
        if (Top* t = g_backend ? g_backend->FindWidget(key) : nullptr) g_backend->OnButton(*t, e);
        return TRUE;
    });
}

gboolean OnMotionCb(GtkWidget*, GdkEventMotion* e, gpointer key)
{
    return Guard("motion event", TRUE, [&] {
        if (Top* t = g_backend ? g_backend->FindWidget(key) : nullptr) g_backend->OnMotion(*t, e);
        return TRUE;
    });
}

gboolean OnScrollCb(GtkWidget*, GdkEventScroll* e, gpointer key)
{
    return Guard("scroll event", TRUE, [&] {
        if (Top* t = g_backend ? g_backend->FindWidget(key) : nullptr) g_backend->OnScroll(*t, e);
        return TRUE;
    });
}

gboolean OnLeaveCb(GtkWidget*, GdkEventCrossing* e, gpointer key)
{
    return Guard("leave event", FALSE, [&] {
        if (Top* t = g_backend ? g_backend->FindWidget(key) : nullptr) g_backend->OnLeave(*t, e);
        return FALSE;
    });
}

gboolean OnKeyCb(GtkWidget*, GdkEventKey* e, gpointer key)
{
    return Guard("key event", TRUE, [&] {
        Top* t = g_backend ? g_backend->FindWidget(key) : nullptr;
        return t ? static_cast<gboolean>(g_backend->OnKey(*t, e)) : FALSE;
    });
}

gboolean OnDrawCb(GtkWidget*, cairo_t* cr, gpointer key)
{
    return Guard("draw", TRUE, [&] {
        if (Top* t = g_backend ? g_backend->FindWidget(key) : nullptr) g_backend->OnDraw(*t, cr);
        return TRUE;
    });
}

gboolean OnDeleteCb(GtkWidget*, GdkEvent*, gpointer key)
{
    // The close box: the window decides; GTK never destroys it by itself.
    return Guard("close", TRUE, [&] {
        const HWND h = FromKey(key);
        if (IsWindow(h)) SendMessage(h, WM_SYSCOMMAND, SC_CLOSE, 0);
        return TRUE;
    });
}

gboolean OnConfigureCb(GtkWidget*, GdkEventConfigure*, gpointer key)
{
    return Guard("configure", FALSE, [&] {
        if (Top* t = g_backend ? g_backend->FindWidget(key) : nullptr) g_backend->OnConfigure(*t);
        return FALSE;
    });
}

// The size a window manager (or anything else) gave the window is known once
// GTK allocated it.
void OnAllocateCb(GtkWidget*, GdkRectangle*, gpointer key)
{
    Guard("size allocation", 0, [&] {
        if (Top* t = g_backend ? g_backend->FindWidget(key) : nullptr) g_backend->OnConfigure(*t);
        return 0;
    });
}

gboolean OnUnmapCb(GtkWidget*, GdkEvent*, gpointer key)
{
    return Guard("unmap", FALSE, [&] {
        if (Top* t = g_backend ? g_backend->FindWidget(key) : nullptr) g_backend->OnUnmapped(*t);
        return FALSE;
    });
}

gboolean RemapHideIdle(gpointer key)
{
    Guard("taskbar hint", 0, [&] {
        if (Top* t = g_backend ? g_backend->FindWidget(key) : nullptr) g_backend->RemapHide(*t);
        return 0;
    });
    return G_SOURCE_REMOVE;
}

gboolean RemapShowIdle(gpointer key)
{
    Guard("taskbar hint", 0, [&] {
        if (Top* t = g_backend ? g_backend->FindWidget(key) : nullptr) g_backend->RemapShow(*t);
        return 0;
    });
    return G_SOURCE_REMOVE;
}

gboolean OnWindowStateCb(GtkWidget*, GdkEventWindowState* e, gpointer key)
{
    return Guard("window state", FALSE, [&] {
        if (Top* t = g_backend ? g_backend->FindWidget(key) : nullptr) g_backend->OnWindowState(*t, e);
        return FALSE;
    });
}

void OnActiveCb(GObject*, GParamSpec*, gpointer key)
{
    Guard("activation", 0, [&] {
        if (Top* t = g_backend ? g_backend->FindWidget(key) : nullptr) g_backend->OnActive(*t);
        return 0;
    });
}

// ---- top levels ----

void GtkBackend::TopLevelCreated(HWND h)
{
    auto t = std::make_unique<Top>();
    t->hwnd = h;
    const auto style = static_cast<DWORD>(GetWindowLongPtr(h, GWL_STYLE));
    const auto ex = static_cast<DWORD>(GetWindowLongPtr(h, GWL_EXSTYLE));
    // Tool tips and list pop-ups: no frame, no keyboard, placed exactly.
    t->popup = (style & WS_POPUP) && (style & WS_CAPTION) != WS_CAPTION && (ex & WS_EX_TOPMOST);
    t->window = gtk_window_new(t->popup ? GTK_WINDOW_POPUP : GTK_WINDOW_TOPLEVEL);
    g_object_ref_sink(t->window);
    gtk_window_set_gravity(GTK_WINDOW(t->window), GDK_GRAVITY_STATIC);
    gtk_window_set_position(GTK_WINDOW(t->window), GTK_WIN_POS_NONE);
    t->area = gtk_drawing_area_new();
    gtk_widget_add_events(t->area, GDK_BUTTON_PRESS_MASK | GDK_BUTTON_RELEASE_MASK | GDK_POINTER_MOTION_MASK |
                                       GDK_SCROLL_MASK | GDK_SMOOTH_SCROLL_MASK | GDK_LEAVE_NOTIFY_MASK |
                                       GDK_ENTER_NOTIFY_MASK);
    gtk_widget_add_events(t->window,
                          GDK_KEY_PRESS_MASK | GDK_KEY_RELEASE_MASK | GDK_FOCUS_CHANGE_MASK | GDK_STRUCTURE_MASK);
    gtk_container_add(GTK_CONTAINER(t->window), t->area);
    gtk_widget_show(t->area);
    const gpointer key = Key(h);
    g_signal_connect(t->area, "draw", G_CALLBACK(OnDrawCb), key);
    g_signal_connect(t->area, "button-press-event", G_CALLBACK(OnButtonCb), key);
    g_signal_connect(t->area, "button-release-event", G_CALLBACK(OnButtonCb), key);
    g_signal_connect(t->area, "motion-notify-event", G_CALLBACK(OnMotionCb), key);
    g_signal_connect(t->area, "scroll-event", G_CALLBACK(OnScrollCb), key);
    g_signal_connect(t->area, "leave-notify-event", G_CALLBACK(OnLeaveCb), key);
    g_signal_connect(t->window, "key-press-event", G_CALLBACK(OnKeyCb), key);
    g_signal_connect(t->window, "key-release-event", G_CALLBACK(OnKeyCb), key);
    g_signal_connect(t->window, "delete-event", G_CALLBACK(OnDeleteCb), key);
    g_signal_connect(t->window, "configure-event", G_CALLBACK(OnConfigureCb), key);
    g_signal_connect(t->area, "size-allocate", G_CALLBACK(OnAllocateCb), key);
    g_signal_connect(t->window, "window-state-event", G_CALLBACK(OnWindowStateCb), key);
    g_signal_connect(t->window, "unmap-event", G_CALLBACK(OnUnmapCb), key);
    g_signal_connect(t->window, "notify::is-active", G_CALLBACK(OnActiveCb), key);
    Top& ref = *t;
    tops_[h.id] = std::move(t);
    Apply(ref);
}

void GtkBackend::TopLevelChanged(HWND h)
{
    if (Top* t = Find(h)) Apply(*t);
}

void GtkBackend::TopLevelDestroyed(HWND h)
{
    auto it = tops_.find(h.id);
    if (it == tops_.end()) return;
    auto t = std::move(it->second);
    tops_.erase(it);  // handlers find nothing from here on
    gtk_widget_destroy(t->window);
    g_object_unref(t->window);
}

void GtkBackend::TopLevelActivate(HWND h)
{
    Top* t = Find(h);
    if (!t || !t->shown || t->popup) return;
    if (t->remap != Top::Remap::Off) t->remapPresent = true;  // when mapped again
    if (t->remap == Top::Remap::Unmapping) return;
    // Asked for by the program now (a dialog or message box ended, a second
    // start): stamped with the server's time, not that of the last key or
    // click, which may be older than the focus the desktop last gave.
    GdkWindow* gw = gtk_widget_get_window(t->window);
    if (gw && GDK_IS_X11_WINDOW(gw))
        gtk_window_present_with_time(GTK_WINDOW(t->window), gdk_x11_get_server_time(gw));
    else
        gtk_window_present(GTK_WINDOW(t->window));
}

void GtkBackend::Apply(Top& t)
{
    if (t.syncing) return;
    const HWND h = t.hwnd;
    RECT r;
    if (!GetWindowRect(h, &r)) return;
    GtkWindow* win = GTK_WINDOW(t.window);
    const auto style = static_cast<DWORD>(GetWindowLongPtr(h, GWL_STYLE));
    const auto ex = static_cast<DWORD>(GetWindowLongPtr(h, GWL_EXSTYLE));
    const int cx = std::max<int>(1, r.right - r.left), cy = std::max<int>(1, r.bottom - r.top);
    if (r.right - r.left != t.placed.right - t.placed.left || r.bottom - r.top != t.placed.bottom - t.placed.top) {
        gtk_widget_set_size_request(t.area, cx, cy);
        gtk_window_resize(win, cx, cy);
    }
    if (r.left != t.placed.left || r.top != t.placed.top) gtk_window_move(win, r.left, r.top);
    t.placed = r;

    std::string title = GetWindowText(h);
    if (title != t.title) {
        gtk_window_set_title(win, title.c_str());
        t.title = std::move(title);
    }
    if (!t.popup) {
        const int decorated = (style & WS_CAPTION) == WS_CAPTION;
        if (decorated != t.decorated) gtk_window_set_decorated(win, t.decorated = decorated);
        const int resizable = (style & WS_THICKFRAME) != 0;
        if (resizable != t.resizable) gtk_window_set_resizable(win, t.resizable = resizable);
        const int above = (ex & WS_EX_TOPMOST) != 0;
        if (above != t.keepAbove) gtk_window_set_keep_above(win, t.keepAbove = above);
        const int skip = (ex & WS_EX_TOOLWINDOW) != 0;
        if (skip != t.skipTaskbar) {
            gtk_window_set_skip_taskbar_hint(win, skip);
            gtk_window_set_skip_pager_hint(win, skip);
            // Some taskbars (tint2) read the hint only when a window is
            // mapped: a shown window is mapped again to tell them, from the
            // loop (unmapped and mapped in one go, GDK loses count of its
            // frame updates).
            if (t.skipTaskbar != -1 && t.shown && t.remap == Top::Remap::Off) {
                t.remap = Top::Remap::Due;
                g_idle_add(RemapHideIdle, Key(h));
            }
            t.skipTaskbar = skip;
        }
    }
    const HWND owner = GetWindow(h, GW_OWNER);
    if (owner != t.owner) {
        Top* o = Find(GetAncestorTop(owner));
        gtk_window_set_transient_for(win, o ? GTK_WINDOW(o->window) : nullptr);
        t.owner = owner;
    }

    const bool visible = style & WS_VISIBLE;
    const bool iconic = IsIconic(h);
    if (!visible) {
        t.shown = false;  // first: the state changes hiding brings are not the user's
        gtk_widget_hide(t.window);
        return;
    }
    // A hidden window is mapped again in the layer's state, whatever hiding
    // did to GTK's.
    if (iconic != t.iconified || !t.shown) {
        if (iconic)
            gtk_window_iconify(win);
        else if (t.iconified)
            gtk_window_deiconify(win);
        t.iconified = iconic;
    }
    if (!t.shown) {
        t.shown = true;
        if (t.remap == Top::Remap::Unmapping) {
            // Shown again once the server unmapped it.
            t.remapPresent = t.remapPresent || !iconic;
            return;
        }
        gtk_widget_show(t.window);
        if (!t.popup && !iconic) gtk_window_present(win);
        if (GdkWindow* gw = gtk_widget_get_window(t.area))
            if (GdkCursor* c = cursors_.count(cursorId_) ? cursors_[cursorId_] : nullptr) gdk_window_set_cursor(gw, c);
    }
}

void GtkBackend::Present(HWND top, const RECT& d)
{
    Top* t = Find(top);
    if (!t) return;
    ++t->presented;
    if (d.right > d.left && d.bottom > d.top)
        gtk_widget_queue_draw_area(t->area, d.left, d.top, d.right - d.left, d.bottom - d.top);
}

void GtkBackend::OnDraw(Top& t, cairo_t* cr)
{
    cairo_save(cr);
    cairo_set_operator(cr, CAIRO_OPERATOR_SOURCE);
    ComposeWindow(t.hwnd, cr);
    cairo_restore(cr);
    t.drawn = t.presented;
}

POINT GtkBackend::ScreenPoint(const Top& t, double x, double y) const
{
    RECT r{};
    GetWindowRect(t.hwnd, &r);
    return {r.left + static_cast<LONG>(std::floor(x)), r.top + static_cast<LONG>(std::floor(y))};
}

void GtkBackend::OnButton(Top& t, const GdkEventButton* e)
{
    // Double clicks are the layer's own (CS_DBLCLKS); GTK's are dropped.
    if (e->type != GDK_BUTTON_PRESS && e->type != GDK_BUTTON_RELEASE) return;
    input::Button b;
    switch (e->button) {
    case 1:
        b = input::Button::Left;
        break;
    case 2:
        b = input::Button::Middle;
        break;
    case 3:
        b = input::Button::Right;
        break;
    default:
        return;
    }
    SyncModifiers(e->state);
    const POINT p = ScreenPoint(t, e->x, e->y);
    input::MouseMove(p);
    input::MouseButton(b, e->type == GDK_BUTTON_PRESS, p, e->time);
}

void GtkBackend::OnMotion(Top& t, const GdkEventMotion* e)
{
    SyncModifiers(e->state);
    SyncButtons(e->state);
    input::MouseMove(ScreenPoint(t, e->x, e->y));
}

void GtkBackend::OnScroll(Top& t, const GdkEventScroll* e)
{
    SyncModifiers(e->state);
    const POINT p = ScreenPoint(t, e->x, e->y);
    int delta = 0;
    switch (e->direction) {
    case GDK_SCROLL_UP:
        delta = WHEEL_DELTA;
        break;
    case GDK_SCROLL_DOWN:
        delta = -WHEEL_DELTA;
        break;
    case GDK_SCROLL_SMOOTH: {
        t.scrollRest -= e->delta_y * WHEEL_DELTA;
        delta = static_cast<int>(t.scrollRest);
        t.scrollRest -= delta;
        break;
    }
    default:
        return;
    }
    if (delta) input::MouseWheel(delta, p);
}

void GtkBackend::OnLeave(Top& t, const GdkEventCrossing* e)
{
    if (e->mode != GDK_CROSSING_NORMAL || e->detail == GDK_NOTIFY_INFERIOR) return;
    input::MouseMove({static_cast<LONG>(std::floor(e->x_root)), static_cast<LONG>(std::floor(e->y_root))});
}

bool GtkBackend::OnKey(Top& t, const GdkEventKey* e)
{
    const UINT vk = VkOf(e);
    if (e->type == GDK_KEY_PRESS) {
        SyncModifiers(e->state);
        const uint32_t ch = CharOf(e, vk);
        if (vk)
            input::KeyTyped(vk, ch);
        else if (ch)
            input::Char(ch);
        return true;
    }
    if (vk) input::Key(vk, false);
    return true;
}

void GtkBackend::OnActive(Top& t)
{
    const HWND h = t.hwnd;
    const HWND focus = GetFocus();
    const bool inside = focus && (focus == h || IsChild(h, focus));
    if (gtk_window_is_active(GTK_WINDOW(t.window))) {
        const HWND saved = t.savedFocus;
        t.savedFocus = nullptr;
        if (saved && (saved == h || IsChild(h, saved)) && !inside)
            SetFocus(saved);
        else if (!inside)
            SetActiveWindow(h);
    } else if (inside) {
        t.savedFocus = focus;
        SetFocus(nullptr);  // the control sees the keyboard go (WM_KILLFOCUS)
    }
}

void GtkBackend::OnConfigure(Top& t)
{
    GdkWindow* gw = gtk_widget_get_window(t.area);
    if (!gw || !gtk_widget_get_mapped(t.window)) return;
    int x = 0, y = 0;
    gdk_window_get_origin(gw, &x, &y);
    RECT r{};
    GetWindowRect(t.hwnd, &r);
    const int cx = gtk_widget_get_allocated_width(t.area), cy = gtk_widget_get_allocated_height(t.area);
    const bool moved = x != r.left || y != r.top;
    const bool sized = t.resizable == 1 && cx > 1 && cy > 1 && (cx != r.right - r.left || cy != r.bottom - r.top);
    if (!moved && !sized) return;
    // The desktop moved (or resized) it: the layer follows.
    t.syncing = true;
    UINT flags = SWP_NOZORDER | SWP_NOACTIVATE;
    if (!sized) flags |= SWP_NOSIZE;
    SetWindowPos(t.hwnd, nullptr, x, y, cx, cy, flags);
    if (Top* still = Find(t.hwnd)) {
        still->syncing = false;
        GetWindowRect(still->hwnd, &still->placed);
    }
}

void GtkBackend::RemapHide(Top& t)
{
    if (t.remap != Top::Remap::Due) return;
    if (!t.shown || !gtk_widget_get_visible(t.window)) {
        t.remap = Top::Remap::Off;  // hidden meanwhile: mapped with the hint when shown
        return;
    }
    t.remap = Top::Remap::Unmapping;
    t.remapPresent = t.remapPresent || gtk_window_is_active(GTK_WINDOW(t.window));
    // Unmapped on the server (a window manager may keep an iconified window
    // unmapped): shown again once hidden; else once the unmap arrived.
    bool onServer = true;
    GdkWindow* gw = gtk_widget_get_window(t.window);
    if (gw && GDK_IS_X11_WINDOW(gw)) {
        XWindowAttributes a{};
        onServer = XGetWindowAttributes(GDK_WINDOW_XDISPLAY(gw), GDK_WINDOW_XID(gw), &a) && a.map_state != IsUnmapped;
    }
    gtk_widget_hide(t.window);
    if (!onServer) g_idle_add(RemapShowIdle, Key(t.hwnd));
}

void GtkBackend::OnUnmapped(Top& t)
{
    if (t.remap == Top::Remap::Unmapping) g_idle_add(RemapShowIdle, Key(t.hwnd));
}

void GtkBackend::RemapShow(Top& t)
{
    if (t.remap != Top::Remap::Unmapping) return;
    t.remap = Top::Remap::Off;
    const bool present = std::exchange(t.remapPresent, false);
    if (!t.shown) return;  // hidden meanwhile by the program
    GtkWindow* win = GTK_WINDOW(t.window);
    gtk_window_move(win, t.placed.left, t.placed.top);  // where it was, not placed anew
    if (t.iconified) gtk_window_iconify(win);
    gtk_widget_show(t.window);
    // Brought to the front only if it had the keyboard or was asked to be.
    if (present && !t.iconified) gtk_window_present(win);
}

void GtkBackend::OnWindowState(Top& t, const GdkEventWindowState* e)
{
    // A window the layer hid keeps the layer's state, also while it is
    // mapped again for its taskbar hint.
    if (!(e->changed_mask & GDK_WINDOW_STATE_ICONIFIED) || !t.shown || t.remap == Top::Remap::Unmapping) return;
    const bool iconic = e->new_window_state & GDK_WINDOW_STATE_ICONIFIED;
    t.iconified = iconic;
    if (iconic == IsIconic(t.hwnd)) return;
    t.syncing = true;
    const HWND h = t.hwnd;
    ShowWindow(h, iconic ? SW_MINIMIZE : SW_RESTORE);
    if (Top* still = Find(h)) still->syncing = false;
}

// ---- desktop values ----

void GtkBackend::SetCursor(int id)
{
    cursorId_ = id;
    GdkCursor*& c = cursors_[id];
    if (!c) c = gdk_cursor_new_from_name(gdk_display_get_default(), CursorName(id));
    if (!c) c = gdk_cursor_new_for_display(gdk_display_get_default(), GDK_LEFT_PTR);
    for (auto& [key, t] : tops_)
        if (GdkWindow* gw = gtk_widget_get_window(t->area)) gdk_window_set_cursor(gw, c);
}

std::optional<std::string> GtkBackend::ClipboardGet()
{
    GtkClipboard* cb = gtk_clipboard_get(GDK_SELECTION_CLIPBOARD);
    gchar* text = gtk_clipboard_wait_for_text(cb);
    if (!text) return std::nullopt;
    std::string r(text);
    g_free(text);
    return r;
}

void GtkBackend::ClipboardSet(const std::optional<std::string>& text)
{
    GtkClipboard* cb = gtk_clipboard_get(GDK_SELECTION_CLIPBOARD);
    if (text)
        gtk_clipboard_set_text(cb, text->data(), static_cast<gint>(text->size()));
    else
        gtk_clipboard_clear(cb);
}

GdkMonitor* GtkBackend::Primary() const
{
    GdkDisplay* d = gdk_display_get_default();
    GdkMonitor* m = gdk_display_get_primary_monitor(d);
    if (!m && gdk_display_get_n_monitors(d) > 0) m = gdk_display_get_monitor(d, 0);
    return m;
}

RECT GtkBackend::Desktop() const
{
    GdkDisplay* d = gdk_display_get_default();
    RECT u{};
    bool any = false;
    for (int i = 0; i < gdk_display_get_n_monitors(d); ++i) {
        GdkRectangle g;
        gdk_monitor_get_geometry(gdk_display_get_monitor(d, i), &g);
        const RECT r{g.x, g.y, g.x + g.width, g.y + g.height};
        if (!any)
            u = r;
        else
            UnionRect(&u, &u, &r);
        any = true;
    }
    return any ? u : RECT{0, 0, 1024, 768};
}

std::optional<POINT> GtkBackend::PointerPosition() const
{
    GdkDisplay* display = gdk_display_get_default();
    GdkSeat* seat = display ? gdk_display_get_default_seat(display) : nullptr;
    GdkDevice* pointer = seat ? gdk_seat_get_pointer(seat) : nullptr;
    if (!pointer) return std::nullopt;
    int x = 0, y = 0;
    gdk_device_get_position(pointer, nullptr, &x, &y);
    return POINT{x, y};
}

RECT GtkBackend::WorkArea() const
{
    GdkMonitor* m = Primary();
    if (!m) return Desktop();
    GdkRectangle g;
    gdk_monitor_get_workarea(m, &g);
    return {g.x, g.y, g.x + g.width, g.y + g.height};
}

// ---- shell pieces ----

struct Run {
    bool done = false;
    int response = 0;
    UINT chosen = 0;
};

GtkWindow* ParentOf(HWND owner)
{
    Top* t = g_backend ? g_backend->Find(GetAncestorTop(owner)) : nullptr;
    return t && !t->popup ? GTK_WINDOW(t->window) : nullptr;
}

// Runs the layer's loop (posts and timers keep going) until `run` is done
// or a quit message arrives.
void RunUntil(Run& run)
{
    while (!run.done)
        if (!PumpUntil([&] { return run.done; }, uint64_t(1) << 40) && !run.done) {
            MSG m;
            if (PeekMessage(&m, nullptr, WM_QUIT, WM_QUIT, PM_NOREMOVE)) return;  // left for the outer loop
        }
}

int GtkBackend::RunMessageBox(const MessageBoxRequest& r)
{
    GtkMessageType kind = GTK_MESSAGE_OTHER;
    const char* iconName = nullptr;
    switch (r.type & 0xF0) {
    case MB_ICONERROR:
        kind = GTK_MESSAGE_ERROR;
        iconName = "dialog-error";
        break;
    case MB_ICONQUESTION:
        kind = GTK_MESSAGE_QUESTION;
        iconName = "dialog-question";
        break;
    case MB_ICONWARNING:
        kind = GTK_MESSAGE_WARNING;
        iconName = "dialog-warning";
        break;
    case MB_ICONINFORMATION:
        kind = GTK_MESSAGE_INFO;
        iconName = "dialog-information";
        break;
    default:
        break;
    }
    const UINT buttons = r.type & 0xF;
    GtkButtonsType gb = buttons == MB_OKCANCEL ? GTK_BUTTONS_OK_CANCEL
                        : buttons == MB_YESNO  ? GTK_BUTTONS_YES_NO
                                               : GTK_BUTTONS_OK;
    // The text is an argument of "%s": never a format, never markup.
    GtkWidget* dlg = gtk_message_dialog_new(ParentOf(r.owner), GTK_DIALOG_MODAL, kind, gb, "%s", r.text.c_str());
    // Ours until it is destroyed below, however it is closed: Esc and the
    // close box only answer "response" (GTK would destroy it on its own).
    g_object_ref_sink(dlg);
    g_signal_connect(dlg, "delete-event", G_CALLBACK(gtk_true), nullptr);
    gtk_window_set_title(GTK_WINDOW(dlg), r.caption.c_str());
    // GTK 3 shows no picture for the message type by itself.
    if (iconName) {
        GtkWidget* image = gtk_image_new_from_icon_name(iconName, GTK_ICON_SIZE_DIALOG);
        G_GNUC_BEGIN_IGNORE_DEPRECATIONS
        gtk_message_dialog_set_image(GTK_MESSAGE_DIALOG(dlg), image);
        G_GNUC_END_IGNORE_DEPRECATIONS
        gtk_widget_show(image);
    }
    Run run;
    g_signal_connect(dlg, "response", G_CALLBACK(+[](GtkDialog*, gint response, gpointer p) {
                         auto* rr = static_cast<Run*>(p);
                         rr->response = response;
                         rr->done = true;
                     }),
                     &run);
    gtk_window_present(GTK_WINDOW(dlg));
    RunUntil(run);
    g_signal_handlers_disconnect_by_data(dlg, &run);
    gtk_widget_destroy(dlg);
    g_object_unref(dlg);
    switch (run.response) {
    case GTK_RESPONSE_OK:
        return IDOK;
    case GTK_RESPONSE_YES:
        return IDYES;
    case GTK_RESPONSE_NO:
        return IDNO;
    case GTK_RESPONSE_CANCEL:
        return IDCANCEL;
    default:  // closed without a button
        return buttons == MB_OKCANCEL ? IDCANCEL : buttons == MB_YESNO ? IDNO : IDOK;
    }
}

using RunRef = std::shared_ptr<Run>;

void DeleteRunRef(gpointer p)
{
    delete static_cast<RunRef*>(p);
}

gboolean MenuDoneIdle(gpointer p)
{
    (*static_cast<RunRef*>(p))->done = true;
    return G_SOURCE_REMOVE;
}

void OnMenuDeactivateCb(GtkMenuShell*, gpointer p)
{
    // An item's "activate" comes right after the menu's "deactivate": the run
    // ends once both are through. The idle call keeps the run alive itself.
    g_idle_add_full(G_PRIORITY_DEFAULT_IDLE, MenuDoneIdle, new RunRef(*static_cast<RunRef*>(p)), DeleteRunRef);
}

void OnMenuItemCb(GtkMenuItem* it, gpointer p)
{
    (*static_cast<RunRef*>(p))->chosen = GPOINTER_TO_UINT(g_object_get_data(G_OBJECT(it), "qm-id"));
}

// What opens a pop-up menu: the event being handled (the click), else a
// release of the right button made up at the point, so that the menu has a
// pointer to grab.
GdkEvent* MenuTrigger(GdkWindow* anchor, const GdkRectangle& local, POINT screen)
{
    if (GdkEvent* current = gtk_get_current_event()) return current;
    GdkEvent* e = gdk_event_new(GDK_BUTTON_RELEASE);
    e->button.window = GDK_WINDOW(g_object_ref(anchor));
    e->button.send_event = TRUE;
    e->button.time = GDK_CURRENT_TIME;
    e->button.button = 3;
    e->button.x = local.x;
    e->button.y = local.y;
    e->button.x_root = screen.x;
    e->button.y_root = screen.y;
    GdkSeat* seat = gdk_display_get_default_seat(gdk_window_get_display(anchor));
    if (GdkDevice* pointer = seat ? gdk_seat_get_pointer(seat) : nullptr) gdk_event_set_device(e, pointer);
    return e;
}

UINT GtkBackend::RunMenu(const MenuRequest& r)
{
    auto run = std::make_shared<Run>();
    GtkWidget* menu = gtk_menu_new();
    g_object_ref_sink(menu);
    for (const auto& item : r.items) {
        GtkWidget* w;
        if (item.flags & MF_SEPARATOR) {
            w = gtk_separator_menu_item_new();
        } else if (item.flags & MF_CHECKED) {
            w = gtk_check_menu_item_new_with_mnemonic(Mnemonic(item.text).c_str());
            gtk_check_menu_item_set_active(GTK_CHECK_MENU_ITEM(w), TRUE);
        } else {
            w = gtk_menu_item_new_with_mnemonic(Mnemonic(item.text).c_str());
        }
        if (item.flags & (MF_GRAYED | MF_DISABLED)) gtk_widget_set_sensitive(w, FALSE);
        g_object_set_data(G_OBJECT(w), "qm-id", GUINT_TO_POINTER(item.id));
        g_signal_connect_data(
            w, "activate", G_CALLBACK(OnMenuItemCb), new RunRef(run), [](gpointer p, GClosure*) { DeleteRunRef(p); },
            static_cast<GConnectFlags>(0));
        gtk_menu_shell_append(GTK_MENU_SHELL(menu), w);
        gtk_widget_show(w);
    }
    g_signal_connect_data(
        menu, "deactivate", G_CALLBACK(OnMenuDeactivateCb), new RunRef(run),
        [](gpointer p, GClosure*) { DeleteRunRef(p); }, static_cast<GConnectFlags>(0));
    GdkRectangle at{r.at.x, r.at.y, 1, 1};
    GdkWindow* anchor = gdk_get_default_root_window();
    // Relative to the owner only while it is on the screen (a hidden window's
    // place is not where the point is); else on the root window.
    if (Top* t = Find(GetAncestorTop(r.owner));
        t && gtk_widget_get_window(t->area) && gdk_window_is_viewable(gtk_widget_get_window(t->area))) {
        RECT wr{};
        GetWindowRect(t->hwnd, &wr);
        anchor = gtk_widget_get_window(t->area);
        at.x -= wr.left;
        at.y -= wr.top;
    }
    GdkEvent* trigger = MenuTrigger(anchor, at, r.at);
    gtk_menu_popup_at_rect(GTK_MENU(menu), anchor, &at, GDK_GRAVITY_NORTH_WEST, GDK_GRAVITY_NORTH_WEST, trigger);
    gdk_event_free(trigger);
    if (!gtk_widget_get_visible(menu)) run->done = true;  // it could not show (no pointer grab)
    GtkWidget* const outer = shownMenu;
    shownMenu = menu;
    RunUntil(*run);
    shownMenu = outer;
    const UINT chosen = run->done ? run->chosen : 0;  // a quit message ends it unchosen
    gtk_widget_destroy(menu);
    g_object_unref(menu);
    return chosen;
}

gboolean OnTrayReleaseCb(GtkStatusIcon*, GdkEventButton* e, gpointer p)
{
    // Released, like the classic tray: "activate" and "popup-menu" come on the press.
    return Guard("tray click", TRUE, [&] {
        const auto* key = static_cast<const TrayKey*>(p);
        const HWND h(key->first);
        UINT msg = 0;
        if (e->button == 1) msg = WM_LBUTTONUP;
        if (e->button == 3) msg = WM_RBUTTONUP;
        const UINT cb = g_backend && msg ? g_backend->TrayCallback(*key) : 0;
        // The pointer is where the user clicked the icon (the tray menu opens there).
        if (cb) input::PointerAt({static_cast<LONG>(std::floor(e->x_root)), static_cast<LONG>(std::floor(e->y_root))});
        if (cb && IsWindow(h)) SendMessage(h, cb, key->second, msg);
        return TRUE;
    });
}

UINT GtkBackend::TrayCallback(const TrayKey& key) const
{
    auto it = tray_.find(key);
    return it == tray_.end() ? 0 : it->second.callbackMessage;
}

G_GNUC_BEGIN_IGNORE_DEPRECATIONS

void FreeTrayIconRef(gpointer p, GClosure*)
{
    delete static_cast<TrayIconRef*>(p);
}

gboolean RenewTrayIconCb(gpointer p)
{
    Guard("tray icon", 0, [&] {
        if (g_backend) g_backend->RenewTrayIcon(*static_cast<const TrayIconRef*>(p));
        return 0;
    });
    return G_SOURCE_REMOVE;
}

void RenewTrayIconSoon(const TrayIconRef& ref, bool windowGone)
{
    // Before the next X events: a new tray host must not take the old icon.
    g_idle_add_full(G_PRIORITY_HIGH, RenewTrayIconCb, new TrayIconRef{ref.key, ref.generation, windowGone},
                    [](gpointer p) { delete static_cast<TrayIconRef*>(p); });
}

// The tray host left: GTK's icon window of that host is made anew by GTK
// with a count of pending size changes that belonged to the old one (the
// next host showing it makes GDK thaw updates it never froze).
void OnTrayEmbeddedCb(GtkStatusIcon* icon, GParamSpec*, gpointer p)
{
    if (!gtk_status_icon_is_embedded(icon)) RenewTrayIconSoon(*static_cast<const TrayIconRef*>(p), false);
}

// The tray host ended before it kept the icon's window (it took the window
// with it): GTK would destroy the icon's widget under its status icon.
gboolean OnTrayWindowDestroyedCb(GtkWidget*, GdkEvent*, gpointer p)
{
    RenewTrayIconSoon(*static_cast<const TrayIconRef*>(p), true);
    return TRUE;  // kept until its status icon goes
}

// The widget that shows a status icon in the tray.
GtkWidget* TrayWidgetOf(GtkStatusIcon* icon)
{
    GdkDisplay* display = gdk_display_get_default();
    if (!display || !GDK_IS_X11_DISPLAY(display)) return nullptr;
    const guint32 xid = gtk_status_icon_get_x11_window_id(icon);
    GdkWindow* w = xid ? gdk_x11_window_lookup_for_display(GDK_X11_DISPLAY(display), xid) : nullptr;
    gpointer widget = nullptr;
    if (w) gdk_window_get_user_data(w, &widget);
    return widget && GTK_IS_WIDGET(widget) ? GTK_WIDGET(widget) : nullptr;
}

void GtkBackend::MakeTrayIcon(TrayIcon& t)
{
    static uint64_t generations = 0;
    t.generation = ++generations;
    t.icon = gtk_status_icon_new();
    g_signal_connect(t.icon, "button-release-event", G_CALLBACK(OnTrayReleaseCb), t.key.get());
    const TrayIconRef ref{*t.key, t.generation};
    g_signal_connect_data(t.icon, "notify::embedded", G_CALLBACK(OnTrayEmbeddedCb), new TrayIconRef(ref),
                          FreeTrayIconRef, GConnectFlags{});
    if (GtkWidget* w = TrayWidgetOf(t.icon))
        g_signal_connect_data(w, "destroy-event", G_CALLBACK(OnTrayWindowDestroyedCb), new TrayIconRef(ref),
                              FreeTrayIconRef, GConnectFlags{});
}

void GtkBackend::ShowTrayIcon(TrayIcon& t)
{
    if (t.pixbuf) gtk_status_icon_set_from_pixbuf(t.icon, t.pixbuf);
    // Plain text: the tooltip is never markup.
    gtk_status_icon_set_tooltip_text(t.icon, t.tip.c_str());
    gtk_status_icon_set_title(t.icon, t.tip.c_str());
    gtk_status_icon_set_visible(t.icon, TRUE);
}

void GtkBackend::DropTrayIcon(TrayIcon& t)
{
    if (t.icon) {
        // Its handlers still called find an icon made since (or none).
        g_signal_handlers_disconnect_by_data(t.icon, t.key.get());
        // Its window may be gone with the tray host that held it: GTK still
        // tells it it is hidden.
        GdkDisplay* display = gdk_display_get_default();
        const bool x11 = display && GDK_IS_X11_DISPLAY(display);
        if (x11) gdk_x11_display_error_trap_push(display);
        gtk_status_icon_set_visible(t.icon, FALSE);
        g_object_unref(t.icon);
        if (x11) gdk_x11_display_error_trap_pop_ignored(display);
        t.icon = nullptr;
    }
}

void GtkBackend::ForgetTrayIcon(TrayIcon& t)
{
    DropTrayIcon(t);
    if (t.pixbuf) g_object_unref(std::exchange(t.pixbuf, nullptr));
}

void GtkBackend::RenewTrayIcon(const TrayIconRef& ref)
{
    auto it = tray_.find(ref.key);
    if (it == tray_.end() || it->second.generation != ref.generation) return;
    TrayIcon& t = it->second;
    if (!ref.windowGone && gtk_status_icon_is_embedded(t.icon)) return;  // a host took it again meanwhile
    DropTrayIcon(t);
    MakeTrayIcon(t);
    ShowTrayIcon(t);
}

bool GtkBackend::Tray(TrayOp op, const TrayIconState& s)
{
    const TrayKey key{s.hwnd.id, s.id};
    auto it = tray_.find(key);
    if (op == TrayOp::Delete) {
        if (it == tray_.end()) return false;
        ForgetTrayIcon(it->second);
        tray_.erase(it);
        return true;
    }
    if (op == TrayOp::Add && it == tray_.end()) {
        TrayIcon t;
        t.key = std::make_unique<TrayKey>(key);
        MakeTrayIcon(t);
        it = tray_.emplace(key, std::move(t)).first;
    }
    if (it == tray_.end()) return false;
    TrayIcon& t = it->second;
    t.callbackMessage = s.callbackMessage;
    if (GdkPixbuf* pb = PixbufOf(s.icon)) {
        if (t.pixbuf) g_object_unref(t.pixbuf);
        t.pixbuf = pb;
    }
    t.tip = s.tip;
    ShowTrayIcon(t);
    return true;
}

RECT GtkBackend::TrayArea(const TrayKey& key) const
{
    auto it = tray_.find(key);
    GdkRectangle area{};
    if (it == tray_.end() || !gtk_status_icon_is_embedded(it->second.icon) ||
        !gtk_status_icon_get_geometry(it->second.icon, nullptr, &area, nullptr))
        return {};
    return {area.x, area.y, area.x + area.width, area.y + area.height};
}

bool GtkBackend::TrayEmbedded(const TrayIconState& s)
{
    auto it = tray_.find({s.hwnd.id, s.id});
    return it != tray_.end() && gtk_status_icon_is_embedded(it->second.icon);
}

G_GNUC_END_IGNORE_DEPRECATIONS

bool GtkBackend::TrayHostPresent()
{
    // A tray host owns the screen's system-tray selection.
    GdkDisplay* display = gdk_display_get_default();
    GdkScreen* screen = gdk_screen_get_default();
    if (!display || !screen || !GDK_IS_X11_DISPLAY(display)) return false;
    const std::string name = fmt::format("_NET_SYSTEM_TRAY_S{}", gdk_x11_screen_get_screen_number(screen));
    return XGetSelectionOwner(GDK_DISPLAY_XDISPLAY(display),
                              gdk_x11_get_xatom_by_name_for_display(display, name.c_str())) != None;
}

bool NamesDark(const char* theme)
{
    if (!theme) return false;
    std::string lower(theme);
    for (char& c : lower)
        c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return lower.find("dark") != std::string::npos;
}

// The windows paint the layer's own light palette; the pieces GTK draws
// (message boxes, menus, the tray's) take a light theme too, so that no
// window mixes a light inside with dark boxes and menus.
void KeepALightTheme()
{
    GtkSettings* settings = gtk_settings_get_default();
    if (!settings) return;
    g_object_set(settings, "gtk-application-prefer-dark-theme", FALSE, nullptr);
    gchar* name = nullptr;
    g_object_get(settings, "gtk-theme-name", &name, nullptr);
    if (NamesDark(name)) g_object_set(settings, "gtk-theme-name", "Adwaita", nullptr);
    g_free(name);
}

}  // namespace

bool Install(const std::string& programName)
{
    if (!programName.empty() && !g_get_prgname()) g_set_prgname(programName.c_str());
    // X11 only: pop-ups need absolute positions (XWayland on a Wayland desktop).
    gdk_set_allowed_backends("x11");
    // A dark variant asked for through the environment wins over every
    // setting: it is dropped before GTK reads it (see KeepALightTheme).
    if (NamesDark(std::getenv("GTK_THEME"))) unsetenv("GTK_THEME");
    if (!gtk_init_check(nullptr, nullptr)) return false;
    KeepALightTheme();
    Initialize(std::make_unique<GtkBackend>());
    return true;
}

unsigned long NativeWindowId(HWND top)
{
    Top* t = g_backend ? g_backend->Find(top) : nullptr;
    GdkWindow* gw = t ? gtk_widget_get_window(t->window) : nullptr;
    return gw && GDK_IS_X11_WINDOW(gw) ? gdk_x11_window_get_xid(gw) : 0;
}

bool HasDesktopFocus(HWND top)
{
    Top* t = g_backend ? g_backend->Find(top) : nullptr;
    return t && gtk_window_is_active(GTK_WINDOW(t->window));
}

bool WaitDrawn(HWND top, uint64_t timeoutMs)
{
    Top* t = g_backend ? g_backend->Find(top) : nullptr;
    if (!t) return false;
    PumpPending();  // paints still waiting reach the surface first
    t = g_backend->Find(top);
    if (!t) return false;
    const uint64_t target = t->presented;
    const bool ok = PumpUntil(
        [&] {
            Top* n = g_backend ? g_backend->Find(top) : nullptr;
            // Not while mapped again for its taskbar hint.
            return n && n->remap == Top::Remap::Off && gtk_widget_get_mapped(n->area) && n->drawn >= target;
        },
        timeoutMs);
    gdk_display_sync(gdk_display_get_default());
    return ok;
}

RECT ShownMenuArea()
{
    GtkWidget* menu = g_backend ? g_backend->shownMenu : nullptr;
    GtkWidget* top = menu ? gtk_widget_get_toplevel(menu) : nullptr;
    GdkWindow* w = top ? gtk_widget_get_window(top) : nullptr;
    if (!w || !gdk_window_is_visible(w)) return {};
    GdkRectangle r{};
    gdk_window_get_frame_extents(w, &r);
    return {r.x, r.y, r.x + r.width, r.y + r.height};
}

RECT TrayIconArea(HWND hwnd, UINT id)
{
    return g_backend ? g_backend->TrayArea({hwnd.id, id}) : RECT{};
}

std::vector<uint32_t> GrabScreen(const RECT& r)
{
    std::vector<uint32_t> out;
    const int cx = r.right - r.left, cy = r.bottom - r.top;
    if (cx <= 0 || cy <= 0) return out;
    GdkPixbuf* pb = gdk_pixbuf_get_from_window(gdk_get_default_root_window(), r.left, r.top, cx, cy);
    if (!pb) return out;
    const int stride = gdk_pixbuf_get_rowstride(pb), n = gdk_pixbuf_get_n_channels(pb);
    const guchar* px = gdk_pixbuf_get_pixels(pb);
    out.resize(static_cast<size_t>(cx) * cy);
    for (int y = 0; y < cy; ++y)
        for (int x = 0; x < cx; ++x) {
            const guchar* p = px + static_cast<ptrdiff_t>(y) * stride + x * n;
            out[static_cast<size_t>(y) * cx + x] = (uint32_t(p[0]) << 16) | (uint32_t(p[1]) << 8) | p[2];
        }
    g_object_unref(pb);
    return out;
}

std::string DisplayName()
{
    GdkDisplay* d = gdk_display_get_default();
    return d ? gdk_display_get_name(d) : "";
}

}  // namespace win::gtk

// The GTK back end on a real (private, virtual) X display: key events typed
// by the X server reach an Edit, the screen shows exactly the composed
// surface, message boxes show their text as it is and end once however
// closed, the keyboard goes back to the owner of a box or modal dialog, and
// menus answer. No test may make GTK or GLib warn.
#include <gtest/gtest.h>
#include <gtk/gtk.h>
#include <sys/wait.h>

#include <cairo.h>

#include <cstdlib>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "platform/ui/dialog.h"
#include "platform/ui/gtk/gtk_backend.h"
#include "tests/displaysupport/display_support.h"
#include "platform/ui/gtk/start.h"
#include "platform/ui/headless/headless.h"
#include "platform/ui/resources.h"
#include "platform/ui/shell.h"

// Last: the X headers define names such as None.
#include <gdk/gdkx.h>

namespace {

using namespace win;

constexpr int kEdit = 10;
constexpr uint64_t kWaitMs = 15000;

using display_test::Child;
using display_test::WaitFor;

std::string SnapshotPath(const std::string& name)
{
    std::filesystem::create_directories(QM_UI_SNAPSHOT_DIR);
    return std::string(QM_UI_SNAPSHOT_DIR) + "/" + name + ".png";
}

class DisplayTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        // Warnings and criticals of GTK and GLib are faults of ours too.
        g_warnings = &glibWarnings;
        static const bool writer = [] {
            g_log_set_writer_func(RecordWarnings, nullptr, nullptr);
            return true;
        }();
        (void)writer;
        setenv("FONTCONFIG_FILE", QM_UI_FONTS_CONF, 1);
        ASSERT_NE(std::getenv("DISPLAY"), nullptr) << "run through tests/platform/ui/with_display.sh";
        std::string line;
        ASSERT_EQ(StartWindowLayer([&](const std::string& l) { line = l; }, "QmDaqAssistant"), "gtk");
        EXPECT_NE(line.find("GTK 3"), std::string::npos) << line;
        SetErrorSink([this](const std::string& t) { errors.push_back(t); });
    }
    void TearDown() override
    {
        Shutdown();
        g_warnings = nullptr;
        EXPECT_TRUE(errors.empty()) << errors.front();
        EXPECT_TRUE(glibWarnings.empty()) << glibWarnings.front();
    }
    std::vector<std::string> errors;
    std::vector<std::string> glibWarnings;

private:
    static inline std::vector<std::string>* g_warnings = nullptr;
    static GLogWriterOutput RecordWarnings(GLogLevelFlags level, const GLogField* fields, gsize n, gpointer data)
    {
        if (g_warnings && (level & (G_LOG_LEVEL_WARNING | G_LOG_LEVEL_CRITICAL))) {
            std::string domain, text;
            for (gsize i = 0; i < n; ++i) {
                const std::string key = fields[i].key;
                if (fields[i].length >= 0) continue;  // text fields end with a zero
                if (key == "GLIB_DOMAIN") domain = static_cast<const char*>(fields[i].value);
                if (key == "MESSAGE") text = static_cast<const char*>(fields[i].value);
            }
            g_warnings->push_back(domain + ": " + text);
        }
        return g_log_writer_default(level, fields, n, data);
    }
};

// ---- real key events ----

DialogTemplate KeysTemplate()
{
    DialogTemplate t;
    t.caption = "Keys";
    t.x = 20, t.y = 20, t.cx = 180, t.cy = 60;
    t.style = WS_POPUP | WS_CAPTION | WS_SYSMENU | WS_VISIBLE;
    t.items = {
        {kEdit, "Edit", "", 8, 8, 160, 14, WS_VISIBLE | WS_TABSTOP | WS_BORDER},
        {IDOK, "Button", "OK", 60, 36, 50, 14, WS_VISIBLE | WS_TABSTOP | BS_DEFPUSHBUTTON},
        {IDCANCEL, "Button", "Cancel", 118, 36, 50, 14, WS_VISIBLE | WS_TABSTOP},
    };
    return t;
}

class TypingDialog : public Dialog {
public:
    TypingDialog() : Dialog(KeysTemplate()) {}
    std::string typed;
    int changes = 0;
    int step = 0;
    std::unique_ptr<Child> tool;
    uint64_t started = 0;

protected:
    bool OnInitDialog() override
    {
        started = GetTickCount64();
        SetTimer(Handle(), 1, 30);
        return true;
    }
    bool OnCommand(int id, int code, HWND) override
    {
        if (id == kEdit && code == EN_CHANGE) ++changes;
        return false;
    }
    void OnOK() override
    {
        typed = GetDlgItemText(Handle(), kEdit);
        EndDialog(IDOK);
    }
    bool OnMessage(UINT msg, WPARAM, LPARAM, LRESULT* result) override
    {
        if (msg != WM_TIMER) return false;
        *result = 0;
        if (GetTickCount64() - started > kWaitMs) {
            ADD_FAILURE() << "no keys arrived (step " << step << ")";
            EndDialog(-2);
            return true;
        }
        const unsigned long xid = gtk::NativeWindowId(Handle());
        switch (step) {
        case 0:  // mapped: give it the keyboard the way a window manager would
            if (!xid || !IsWindowVisible(Handle())) break;
            tool = std::make_unique<Child>(
                std::vector<std::string>{"xdotool", "windowfocus", "--sync", std::to_string(xid)});
            step = 1;
            break;
        case 1:
            if (!gtk::HasDesktopFocus(Handle())) break;
            SetFocus(Item(kEdit));
            // Typed by the X server (XTEST): shifted characters, punctuation, a
            // correction, then Enter for the default button.
            tool = std::make_unique<Child>(std::vector<std::string>{
                "sh", "-c", "xdotool type --delay 30 'Hi, 42!x' && xdotool key --delay 30 BackSpace Return"});
            step = 2;
            break;
        default:
            break;
        }
        return true;
    }
};

TEST_F(DisplayTest, DialogEditReceivesRealKeyEvents)
{
    TypingDialog dlg;
    EXPECT_EQ(dlg.DoModal(), IDOK);
    EXPECT_EQ(dlg.typed, "Hi, 42!");
    EXPECT_GE(dlg.changes, 9);  // eight characters and the correction
    if (dlg.tool) {
        EXPECT_TRUE(WaitFor([&] { return dlg.tool->Done(); }, kWaitMs));
        EXPECT_EQ(dlg.tool->ExitCode(), 0);
    }
}

class ClickDialog : public Dialog {
public:
    ClickDialog() : Dialog(KeysTemplate()) {}
    std::vector<int> commands;

protected:
    bool OnCommand(int id, int code, HWND) override
    {
        if (code == BN_CLICKED) commands.push_back(id);
        return id == IDOK || id == IDCANCEL;  // kept open
    }
};

TEST_F(DisplayTest, MouseClicksReachTheControlUnderThePointer)
{
    ClickDialog dlg;
    ASSERT_TRUE(dlg.Create());
    ASSERT_TRUE(gtk::WaitDrawn(dlg.Handle(), kWaitMs));
    auto clickOn = [&](HWND ctl, int button) {
        RECT r;
        GetWindowRect(ctl, &r);
        Child c({"xdotool", "mousemove", std::to_string((r.left + r.right) / 2), std::to_string((r.top + r.bottom) / 2),
                 "click", std::to_string(button)});
        EXPECT_TRUE(WaitFor([&] { return c.Done(); }, kWaitMs));
    };
    clickOn(dlg.Item(IDCANCEL), 1);
    EXPECT_TRUE(WaitFor([&] { return dlg.commands.size() == 1; }, kWaitMs));
    clickOn(dlg.Item(IDOK), 1);
    EXPECT_TRUE(WaitFor([&] { return dlg.commands.size() == 2; }, kWaitMs));
    clickOn(dlg.Item(IDOK), 3);  // the right button presses nothing
    // A click in the Edit gives it the keyboard; by then the right click
    // has been handled too.
    clickOn(dlg.Item(kEdit), 1);
    EXPECT_TRUE(WaitFor([&] { return GetFocus() == dlg.Item(kEdit); }, kWaitMs));
    display_test::Settle();
    EXPECT_EQ(dlg.commands, (std::vector<int>{IDCANCEL, IDOK}));
    DestroyWindow(dlg.Handle());
}

GtkWindow* GtkWindowTitled(const std::string& title)
{
    GtkWindow* found = nullptr;
    GList* tops = gtk_window_list_toplevels();
    for (GList* l = tops; l; l = l->next)
        if (const char* t = gtk_window_get_title(GTK_WINDOW(l->data)); t && title == t) found = GTK_WINDOW(l->data);
    g_list_free(tops);
    return found;
}

class Closable : public Dialog {
public:
    Closable() : Dialog(KeysTemplate()) {}
    int closes = 0;

protected:
    bool OnMessage(UINT msg, WPARAM wParam, LPARAM, LRESULT* result) override
    {
        if (msg != WM_SYSCOMMAND || (wParam & 0xFFF0) != SC_CLOSE) return false;
        ++closes;
        ShowWindow(Handle(), SW_HIDE);  // hides, like the daemon's window
        *result = 0;
        return true;
    }
};

TEST_F(DisplayTest, TopLevelsFollowTheWindowsTitleStylesAndCloseBox)
{
    Closable dlg;
    ASSERT_TRUE(dlg.Create());
    const HWND h = dlg.Handle();
    ASSERT_TRUE(gtk::WaitDrawn(h, kWaitMs));
    SetWindowText(h, "QmDaqAssistant");
    GtkWindow* win = GtkWindowTitled("QmDaqAssistant");
    ASSERT_TRUE(win);
    EXPECT_STREQ(g_get_prgname(), "QmDaqAssistant");
    EXPECT_TRUE(gtk_window_get_decorated(win));
    EXPECT_FALSE(gtk_window_get_resizable(win));
    EXPECT_FALSE(gtk_window_get_skip_taskbar_hint(win));
    SetWindowLongPtr(h, GWL_EXSTYLE, GetWindowLongPtr(h, GWL_EXSTYLE) | WS_EX_TOOLWINDOW);
    EXPECT_TRUE(gtk_window_get_skip_taskbar_hint(win));
    SetWindowLongPtr(h, GWL_EXSTYLE, GetWindowLongPtr(h, GWL_EXSTYLE) & ~WS_EX_TOOLWINDOW);
    EXPECT_FALSE(gtk_window_get_skip_taskbar_hint(win));
    // The close box asks the window (WM_SYSCOMMAND SC_CLOSE); GTK destroys nothing.
    gtk_window_close(win);
    EXPECT_TRUE(WaitFor([&] { return dlg.closes == 1; }, kWaitMs));
    EXPECT_TRUE(IsWindow(h));
    EXPECT_FALSE(IsWindowVisible(h));
    EXPECT_EQ(GtkWindowTitled("QmDaqAssistant"), win);
    EXPECT_FALSE(gtk_widget_get_visible(GTK_WIDGET(win)));
    ShowWindow(h, SW_SHOWNORMAL);
    EXPECT_TRUE(gtk_widget_get_visible(GTK_WIDGET(win)));
    ASSERT_TRUE(gtk::WaitDrawn(h, kWaitMs));
    // Brought to the front by the program: the desktop gives it the keyboard.
    Child away({"xdotool", "windowfocus", "--sync", "root"});
    ASSERT_TRUE(WaitFor([&] { return away.Done() && !gtk::HasDesktopFocus(h); }, kWaitMs));
    SetForegroundWindow(h);
    EXPECT_TRUE(WaitFor([&] { return gtk::HasDesktopFocus(h); }, kWaitMs));
    // Moved by the layer: the X window follows.
    SetWindowPos(h, nullptr, 300, 200, 0, 0, SWP_NOSIZE | SWP_NOZORDER);
    EXPECT_TRUE(WaitFor(
        [&] {
            int x = 0, y = 0;
            gdk_window_get_origin(gtk_widget_get_window(GTK_WIDGET(win)), &x, &y);
            return x == 300 && y == 200;
        },
        kWaitMs));
    DestroyWindow(h);
    EXPECT_EQ(GtkWindowTitled("QmDaqAssistant"), nullptr);
}

// ---- pixels ----

class Shown : public Dialog {
public:
    Shown() : Dialog(Template()) {}
    static DialogTemplate Template()
    {
        DialogTemplate t;
        t.caption = "Pixels";
        t.x = 30, t.y = 40, t.cx = 200, t.cy = 90;
        t.style = WS_POPUP | WS_BORDER | WS_VISIBLE;
        t.items = {
            {20, "Static", "Device name:", 8, 8, 60, 10, WS_VISIBLE},
            {kEdit, "Edit", "usb:1.4.5", 70, 6, 120, 14, WS_VISIBLE | WS_TABSTOP | WS_BORDER},
            {21, "Button", "Group", 4, 26, 192, 40, WS_VISIBLE | BS_GROUPBOX},
            {IDOK, "Button", "OK", 40, 70, 50, 14, WS_VISIBLE | WS_TABSTOP | BS_DEFPUSHBUTTON},
            {IDCANCEL, "Button", "Cancel", 110, 70, 50, 14, WS_VISIBLE | WS_TABSTOP},
        };
        return t;
    }
};

int Differences(HWND h, std::vector<uint32_t>* screen)
{
    RECT r;
    GetWindowRect(h, &r);
    *screen = gtk::GrabScreen(r);
    const headless::Image composed = headless::Snapshot(h);
    if (screen->size() != composed.pixels.size()) return -1;
    int diff = 0;
    for (size_t i = 0; i < screen->size(); ++i)
        diff += (*screen)[i] != composed.pixels[i];
    return diff;
}

TEST_F(DisplayTest, ScreenPixelsEqualTheComposedSurfaceAndASnapshotIsWritten)
{
    Shown dlg;
    ASSERT_TRUE(dlg.Create());
    const HWND h = dlg.Handle();
    ASSERT_TRUE(gtk::WaitDrawn(h, kWaitMs));
    std::vector<uint32_t> screen;
    EXPECT_EQ(Differences(h, &screen), 0);

    // A change reaches the screen through the same path.
    SetDlgItemText(h, kEdit, "ip:127.0.0.1");
    SetFocus(dlg.Item(IDCANCEL));
    ASSERT_TRUE(gtk::WaitDrawn(h, kWaitMs));
    EXPECT_EQ(Differences(h, &screen), 0);

    RECT r;
    GetWindowRect(h, &r);
    headless::Image img;
    img.width = r.right - r.left;
    img.height = r.bottom - r.top;
    img.pixels = screen;
    const std::string path = SnapshotPath("DisplayTest.ScreenPixels");
    std::filesystem::remove(path);
    ASSERT_TRUE(img.WritePng(path));
    std::cout << "snapshot: " << path << "\n";
    RecordProperty("snapshot", path);
    cairo_surface_t* back = cairo_image_surface_create_from_png(path.c_str());
    ASSERT_EQ(cairo_surface_status(back), CAIRO_STATUS_SUCCESS);
    EXPECT_EQ(cairo_image_surface_get_width(back), img.width);
    EXPECT_EQ(cairo_image_surface_get_height(back), img.height);
    cairo_surface_destroy(back);
    DestroyWindow(h);
}

// On a desktop of scale 2 every pixel of the composed window is a 2 x 2
// block on the screen: nothing smoothed, so no faint frame around a label
// that has no border of its own, nor any blur of its text.
class ScaledDisplayTest : public DisplayTest {
protected:
    void SetUp() override
    {
        setenv("GDK_SCALE", "2", 1);
        DisplayTest::SetUp();
    }
};

TEST_F(ScaledDisplayTest, AtScaleTwoEveryComposedPixelIsATwoByTwoBlockOnTheScreen)
{
    Shown dlg;
    ASSERT_TRUE(dlg.Create());
    const HWND h = dlg.Handle();
    ASSERT_TRUE(gtk::WaitDrawn(h, kWaitMs));
    ASSERT_EQ(gdk_window_get_scale_factor(gdk_get_default_root_window()), 2);
    RECT r;
    GetWindowRect(h, &r);
    const int cx = r.right - r.left, cy = r.bottom - r.top;
    GdkPixbuf* pb = gdk_pixbuf_get_from_window(gdk_get_default_root_window(), r.left, r.top, cx, cy);
    ASSERT_TRUE(pb);
    ASSERT_EQ(gdk_pixbuf_get_width(pb), 2 * cx);
    ASSERT_EQ(gdk_pixbuf_get_height(pb), 2 * cy);
    const headless::Image composed = headless::Snapshot(h);
    ASSERT_EQ(composed.pixels.size(), static_cast<size_t>(cx) * cy);
    const int stride = gdk_pixbuf_get_rowstride(pb), n = gdk_pixbuf_get_n_channels(pb);
    const guchar* px = gdk_pixbuf_get_pixels(pb);
    int differing = 0;
    for (int y = 0; y < 2 * cy; ++y)
        for (int x = 0; x < 2 * cx; ++x) {
            const guchar* p = px + static_cast<ptrdiff_t>(y) * stride + x * n;
            const uint32_t shown = (uint32_t(p[0]) << 16) | (uint32_t(p[1]) << 8) | p[2];
            differing += shown != composed.pixels[static_cast<size_t>(y / 2) * cx + x / 2];
        }
    g_object_unref(pb);
    EXPECT_EQ(differing, 0);
    DestroyWindow(h);
}

TEST_F(DisplayTest, ClipboardIsTheDesktopsClipboard)
{
    Shown dlg;
    ASSERT_TRUE(dlg.Create());
    const HWND edit = dlg.Item(kEdit);
    GtkClipboard* cb = gtk_clipboard_get(GDK_SELECTION_CLIPBOARD);
    // Copied from an Edit: on the desktop's clipboard as UTF-8.
    SetWindowText(edit, "Gerät 7");
    SendMessage(edit, EM_SETSEL, 0, -1);
    SendMessage(edit, WM_COPY);
    gchar* text = gtk_clipboard_wait_for_text(cb);
    ASSERT_TRUE(text);
    EXPECT_STREQ(text, "Gerät 7");
    g_free(text);
    // Put there by the desktop: pasted into an Edit.
    gtk_clipboard_set_text(cb, "ip:127.0.0.1", -1);
    SetWindowText(edit, "");
    SendMessage(edit, WM_PASTE);
    EXPECT_EQ(GetWindowText(edit), "ip:127.0.0.1");
    ASSERT_TRUE(OpenClipboard(dlg.Handle()));
    EXPECT_TRUE(IsClipboardFormatAvailable(CF_TEXT));
    EXPECT_EQ(GetClipboardText(), "ip:127.0.0.1");
    CloseClipboard();
    DestroyWindow(dlg.Handle());
}

// ---- shell pieces ----

struct BoxWatch {
    int ticks = 0;
    std::string text, title;
    bool markup = true;
    bool answered = false;
};
BoxWatch* g_box = nullptr;

void WatchBox(HWND, UINT, UINT_PTR, DWORD)
{
    if (!g_box) return;
    ++g_box->ticks;
    if (g_box->answered) return;
    GList* tops = gtk_window_list_toplevels();
    for (GList* l = tops; l; l = l->next) {
        if (!GTK_IS_MESSAGE_DIALOG(l->data) || !gtk_widget_get_visible(GTK_WIDGET(l->data))) continue;
        gchar* text = nullptr;
        gboolean markup = TRUE;
        g_object_get(l->data, "text", &text, "use-markup", &markup, nullptr);
        g_box->text = text ? text : "";
        g_free(text);
        g_box->markup = markup;
        g_box->title = gtk_window_get_title(GTK_WINDOW(l->data));
        g_box->answered = true;
        gtk_dialog_response(GTK_DIALOG(l->data), GTK_RESPONSE_OK);
        break;
    }
    g_list_free(tops);
}

TEST_F(DisplayTest, MessageBoxShowsItsTextAsItIsWhileTimersRun)
{
    // Texts from devices may hold anything: never a format, never markup.
    const std::string text = "Failed: 100% %s %n <b>bold</b> & \"quoted\"";
    BoxWatch watch;
    g_box = &watch;
    SetTimer(nullptr, 0, 50, WatchBox);
    EXPECT_EQ(MessageBox(nullptr, text, "Network Setting Result", MB_OK | MB_ICONWARNING), IDOK);
    g_box = nullptr;
    EXPECT_TRUE(watch.answered);
    EXPECT_EQ(watch.text, text);
    EXPECT_FALSE(watch.markup);
    EXPECT_EQ(watch.title, "Network Setting Result");
    EXPECT_GE(watch.ticks, 1);
}

// Runs a program beside the loop to its end.
void RunBeside(std::vector<std::string> argv)
{
    Child c(std::move(argv));
    EXPECT_TRUE(WaitFor([&] { return c.Done(); }, kWaitMs));
    EXPECT_EQ(c.ExitCode(), 0);
}

std::string XidText(HWND top)
{
    return std::to_string(gtk::NativeWindowId(top));
}

// The keyboard given to a top level the way a window manager would, with the
// pointer away from every window (so that only the focus counts).
void FocusOn(HWND top)
{
    RunBeside({"xdotool", "mousemove", "1270", "1010"});
    RunBeside({"xdotool", "windowfocus", "--sync", XidText(top)});
    ASSERT_TRUE(WaitFor([&] { return gtk::HasDesktopFocus(top); }, kWaitMs));
}

// However a message box is closed (Esc, the close box, its button) it ends
// once, with GLib's criticals fatal as under G_DEBUG=fatal-criticals, and
// the keyboard goes back to the window that owns it.
TEST_F(DisplayTest, AMessageBoxEndsOnceHoweverClosedAndItsOwnerGetsTheKeyboardBack)
{
    const GLogLevelFlags fatal =
        g_log_set_always_fatal(static_cast<GLogLevelFlags>(G_LOG_FATAL_MASK | G_LOG_LEVEL_CRITICAL));
    Shown owner;
    ASSERT_TRUE(owner.Create());
    const HWND h = owner.Handle();
    ASSERT_TRUE(gtk::WaitDrawn(h, kWaitMs));
    for (const std::string how : {"Escape", "close box", "Return"}) {
        SCOPED_TRACE(how);
        FocusOn(h);
        display_test::Closer closer("", how, kWaitMs);
        EXPECT_EQ(MessageBox(h, "Closed by " + how, "Box", MB_OK | MB_ICONWARNING), IDOK);
        EXPECT_TRUE(closer.Closed());
        EXPECT_EQ(display_test::ShownWindow(""), nullptr);
        EXPECT_TRUE(WaitFor([&] { return gtk::HasDesktopFocus(h); }, kWaitMs));
        EXPECT_TRUE(WaitFor([&] { return closer.KeyDone(); }, kWaitMs));
    }
    g_log_set_always_fatal(fatal);
    DestroyWindow(h);
}

// A modal dialog ended by Esc: its owner is enabled and has the keyboard,
// in the control that had it before.
class EscEnded : public Dialog {
public:
    EscEnded() : Dialog(KeysTemplate()) {}
    std::unique_ptr<Child> focus, key;

protected:
    uint64_t started = 0;
    bool OnInitDialog() override
    {
        started = GetTickCount64();
        SetTimer(Handle(), 1, 50);
        return true;
    }
    bool OnMessage(UINT msg, WPARAM, LPARAM, LRESULT* result) override
    {
        if (msg != WM_TIMER) return false;
        *result = 0;
        if (GetTickCount64() - started > kWaitMs) {
            ADD_FAILURE() << "the dialog never got the keyboard";
            EndDialog(-2);
            return true;
        }
        const unsigned long xid = gtk::NativeWindowId(Handle());
        if (key || !xid || !IsWindowVisible(Handle())) return true;
        if (gtk::HasDesktopFocus(Handle()))
            key = std::make_unique<Child>(std::vector<std::string>{"xdotool", "key", "Escape"});
        else if (!focus || focus->Done())  // again until it has it
            focus = std::make_unique<Child>(std::vector<std::string>{"xdotool", "windowfocus", std::to_string(xid)});
        return true;
    }
};

TEST_F(DisplayTest, AModalDialogGivesTheKeyboardBackToItsOwner)
{
    Shown owner;
    ASSERT_TRUE(owner.Create());
    const HWND h = owner.Handle();
    ASSERT_TRUE(gtk::WaitDrawn(h, kWaitMs));
    FocusOn(h);
    SetFocus(owner.Item(kEdit));
    EscEnded modal;
    EXPECT_EQ(modal.DoModal(h), IDCANCEL);
    EXPECT_TRUE(IsWindowEnabled(h));
    EXPECT_TRUE(WaitFor([&] { return gtk::HasDesktopFocus(h); }, kWaitMs));
    EXPECT_EQ(GetFocus(), owner.Item(kEdit));  // where it was
    if (modal.key) {
        EXPECT_TRUE(WaitFor([&] { return modal.key->Done(); }, kWaitMs));
    }
    DestroyWindow(h);
}

std::unique_ptr<Child> g_menuKey;

// Has the X server press the mnemonic once the menu is on the screen with
// its grab (the round trip makes sure the server has both).
void PressMnemonic(HWND, UINT, UINT_PTR, DWORD)
{
    const RECT shown = gtk::ShownMenuArea();
    if (g_menuKey || IsRectEmpty(&shown)) return;
    gdk_display_sync(gdk_display_get_default());
    g_menuKey = std::make_unique<Child>(std::vector<std::string>{"xdotool", "key", "s"});
}

TEST_F(DisplayTest, PopupMenuAnswersTheItemChosenByItsMnemonic)
{
    Shown dlg;
    ASSERT_TRUE(dlg.Create());
    ASSERT_TRUE(gtk::WaitDrawn(dlg.Handle(), kWaitMs));
    HMENU menu = CreatePopupMenu();
    AppendMenu(menu, MF_STRING, 101, "&First");
    AppendMenu(menu, MF_SEPARATOR, 0, "");
    AppendMenu(menu, MF_STRING, 102, "&Second_item");
    // While the menu runs, a thread timer has the X server press the mnemonic.
    g_menuKey.reset();
    const UINT_PTR timer = SetTimer(nullptr, 0, 50, PressMnemonic);
    RECT r;
    GetWindowRect(dlg.Handle(), &r);
    EXPECT_EQ(TrackPopupMenu(menu, TPM_RETURNCMD, r.left + 20, r.top + 20, dlg.Handle()), 102u);
    KillTimer(nullptr, timer);
    DestroyMenu(menu);
    if (g_menuKey) {
        EXPECT_TRUE(WaitFor([&] { return g_menuKey->Done(); }, kWaitMs));
    }
    g_menuKey.reset();
    DestroyWindow(dlg.Handle());
}

// Adds a 16x16 tray icon of id 1001 for owner, whose clicks come as
// WM_USER + 1; nid describes it.
bool AddTrayIcon(HWND owner, const std::string& tip, NOTIFYICONDATA& nid)
{
    std::vector<uint32_t> px(16 * 16, 0xFF2080C0);
    HICON icon = CreateIconFromPixels(16, 16, px.data());
    nid = NOTIFYICONDATA{};
    nid.hWnd = owner;
    nid.uID = 1001;
    nid.uFlags = NIF_MESSAGE | NIF_ICON | NIF_TIP;
    nid.uCallbackMessage = WM_USER + 1;
    nid.hIcon = icon;
    nid.szTip = tip;
    const bool added = Shell_NotifyIcon(NIM_ADD, &nid);
    DestroyIcon(icon);
    return added;
}

TEST_F(DisplayTest, TrayIconWithoutATrayHostIsAddedButNotEmbedded)
{
    Shown dlg;
    ASSERT_TRUE(dlg.Create());
    NOTIFYICONDATA nid;
    EXPECT_TRUE(AddTrayIcon(dlg.Handle(), "QmDaq <b>Assistant</b> 100%s", nid));
    display_test::Settle();
    EXPECT_FALSE(TrayIconEmbedded(dlg.Handle(), 1001));  // no tray host on this display
    nid.uFlags = NIF_TIP;
    nid.szTip = "changed";
    EXPECT_TRUE(Shell_NotifyIcon(NIM_MODIFY, &nid));
    EXPECT_TRUE(Shell_NotifyIcon(NIM_DELETE, &nid));
    DestroyWindow(dlg.Handle());
}

class TrayOwner : public Shown {
public:
    std::vector<std::pair<WPARAM, LPARAM>> clicks;

protected:
    bool OnMessage(UINT msg, WPARAM wParam, LPARAM lParam, LRESULT* result) override
    {
        if (msg != WM_USER + 1) return false;
        clicks.emplace_back(wParam, lParam);
        *result = 0;
        return true;
    }
};

TEST_F(DisplayTest, TrayIconClicksArriveOnTheButtonsRelease)
{
    // A small XEmbed tray host on this display.
    Child host({"trayer", "--edge", "bottom", "--align", "left", "--widthtype", "request", "--height", "32",
                "--SetDockType", "false", "--expand", "false"});
    TrayOwner owner;
    ASSERT_TRUE(owner.Create());
    NOTIFYICONDATA nid;
    ASSERT_TRUE(AddTrayIcon(owner.Handle(), "QmDaqAssistant", nid));
    POINT at{};
    ASSERT_TRUE(display_test::PointAtTrayIcon(owner.Handle(), 1001, kWaitMs, &at));
    auto xdo = [&](std::vector<std::string> args) {
        args.insert(args.begin(), "xdotool");
        Child c(std::move(args));
        EXPECT_TRUE(WaitFor([&] { return c.Done(); }, kWaitMs));
    };
    using Click = std::pair<WPARAM, LPARAM>;
    xdo({"mousedown", "1"});
    display_test::Settle();             // the press has been handled
    EXPECT_TRUE(owner.clicks.empty());  // nothing on the press
    xdo({"mouseup", "1"});
    ASSERT_TRUE(WaitFor([&] { return !owner.clicks.empty(); }, kWaitMs));
    EXPECT_EQ(owner.clicks, (std::vector<Click>{{1001, WM_LBUTTONUP}}));  // and nothing before
    xdo({"click", "3"});
    ASSERT_TRUE(WaitFor([&] { return owner.clicks.size() >= 2; }, kWaitMs));
    display_test::Settle();
    EXPECT_EQ(owner.clicks, (std::vector<Click>{{1001, WM_LBUTTONUP}, {1001, WM_RBUTTONUP}}));
    EXPECT_TRUE(Shell_NotifyIcon(NIM_DELETE, &nid));
    DestroyWindow(owner.Handle());
}

// Tray hosts that end while they take the icon: one killed as soon as it
// holds the icon (its window goes with the host), one that ends once the
// icon is shown and sized (the icon's window goes back to the screen).
// Every next host shows the icon again, the program keeps running, and GTK
// never thaws updates it did not freeze. Only the messages GTK gives for a
// window that another program destroyed are expected here.
TEST_F(DisplayTest, TrayIconComesBackAfterEveryHostThatEndedWhileTakingIt)
{
    TrayOwner owner;
    ASSERT_TRUE(owner.Create());
    NOTIFYICONDATA nid;
    ASSERT_TRUE(AddTrayIcon(owner.Handle(), "QmDaqAssistant", nid));
    const auto host = [](int round) {
        const std::string height = round % 4 < 2 ? "24" : "32";  // sized anew by every other pair
        return std::make_unique<Child>(
            std::vector<std::string>{"trayer", "--edge", "bottom", "--align", "left", "--widthtype", "request",
                                     "--height", height, "--SetDockType", "false", "--expand", "false"},
            true);
    };
    const auto embedded = [&] { return TrayIconEmbedded(owner.Handle(), 1001); };
    for (int round = 0; round < 8; ++round) {
        SCOPED_TRACE(round);
        auto tray = host(round);
        ASSERT_TRUE(WaitFor(embedded, kWaitMs));
        if (round % 2) display_test::Settle();
        tray.reset();  // killed
        ASSERT_TRUE(WaitFor([&] { return !embedded(); }, kWaitMs));
    }
    auto tray = host(0);
    EXPECT_TRUE(WaitFor(embedded, kWaitMs));
    display_test::Settle();
    EXPECT_TRUE(Shell_NotifyIcon(NIM_DELETE, &nid));
    DestroyWindow(owner.Handle());
    std::erase_if(glibWarnings, [](const std::string& w) {
        for (const char* gone :
             {"unexpectedly destroyed", "invalid (NULL) pointer instance", "g_signal_handler_disconnect: assertion",
              "gdk_frame_clock_end_updating: assertion", "has no handler with id"})
            if (w.find(gone) != std::string::npos) return true;
        return false;
    });
}

}  // namespace

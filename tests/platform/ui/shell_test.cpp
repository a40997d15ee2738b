// Shell pieces through the headless models: message boxes, menus,
// system-menu extras on a dialog's background, the tray icon.
#include <functional>

#include "platform/ui/dialog.h"
#include "platform/ui/resources.h"
#include "platform/ui/shell.h"
#include "ui_fixture.h"

namespace uitest {
namespace {

using ShellTest = UiTest;

TEST_F(ShellTest, MessageBoxIsShownAsPlainTextAndAnswered)
{
    HWND owner = Top();
    // The text holds printf and markup characters, and the request keeps them unchanged. With no
    // answer set, the box answers IDOK.
    EXPECT_EQ(MessageBox(owner, "50% of %s <b>", "Warning", MB_OK | MB_ICONWARNING), IDOK);
    ASSERT_EQ(backend->messageBoxes.size(), 1u);
    EXPECT_EQ(backend->messageBoxes[0].text, "50% of %s <b>");
    EXPECT_EQ(backend->messageBoxes[0].caption, "Warning");
    EXPECT_EQ(backend->messageBoxes[0].type, MB_OK | MB_ICONWARNING);
    EXPECT_EQ(backend->messageBoxes[0].owner, owner);
    // From now on the callback picks the button that MessageBox returns.
    backend->messageBoxAnswer = [](const MessageBoxRequest&) { return IDCANCEL; };
    EXPECT_EQ(MessageBox(owner, "x", "y", MB_OKCANCEL), IDCANCEL);
}

// A desktop gives the box the keyboard: once it ends, the control that had
// the keyboard has it again, or the nearest of its parents still there when
// it went meanwhile; a control that took the keyboard meanwhile keeps it.
TEST_F(ShellTest, AfterAMessageBoxTheControlThatHadTheKeyboardHasItAgain)
{
    const HWND owner = Top(100, 100, 200, 150, 0, WS_VISIBLE);
    const HWND panel = Child(owner, 0, 0, 150, 100, 1);
    const HWND inner = Child(panel, 0, 0, 50, 20, 2);
    const HWND other = Child(owner, 160, 0, 30, 20, 3);
    // Each meanwhile runs inside the answer callback, so while the box is still open.
    const struct {
        const char* what;
        std::function<void()> meanwhile;
        HWND expected;
    } cases[] = {
        {"the box took the keyboard", [] { SetFocus(nullptr); }, inner},
        {"another control took it", [&] { SetFocus(other); }, other},
        {"the keyboard stayed", [] {}, inner},
        {"the control went",
         [&] {
             // The case that destroys inner must stay last, because every case starts with
             // SetFocus(inner).
             SetFocus(nullptr);
             DestroyWindow(inner);
         },
         panel},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        SetFocus(inner);
        ASSERT_EQ(GetFocus(), inner);
        backend->messageBoxAnswer = [&](const MessageBoxRequest&) {
            c.meanwhile();
            return IDOK;
        };
        // The box's owner is the focused control itself.
        EXPECT_EQ(MessageBox(inner, "text", "caption", MB_OK), IDOK);
        EXPECT_EQ(GetFocus(), c.expected);
    }
}

TEST_F(ShellTest, PopupMenuReturnsOrPostsTheChoice)
{
    HWND owner = Top();
    HMENU m = CreatePopupMenu();
    AppendMenu(m, MF_STRING, 32781, "Exit");
    AppendMenu(m, MF_SEPARATOR, 0, "");
    AppendMenu(m, MF_GRAYED, 5, "Off");
    // The callback gets the request and returns an item id; items[0] is "Exit".
    backend->menuAnswer = [](const MenuRequest& r) { return r.items[0].id; };
    EXPECT_EQ(TrackPopupMenu(m, TPM_RETURNCMD, 10, 20, owner), 32781u);
    EXPECT_EQ(backend->menus.back().at, (POINT{10, 20}));
    g_seen.clear();
    // Without TPM_RETURNCMD the call returns nonzero and the choice is posted to the owner as
    // WM_COMMAND. That is why the queue is pumped before looking.
    EXPECT_EQ(TrackPopupMenu(m, 0, 10, 20, owner), 1u);
    PumpPending();
    ASSERT_EQ(Of(WM_COMMAND).size(), 1u);
    EXPECT_EQ(LOWORD(Of(WM_COMMAND)[0].wParam), 32781);
    backend->menuAnswer = [](const MenuRequest&) { return 5u; };  // a greyed item is no choice
    // 0 means no choice was made.
    EXPECT_EQ(TrackPopupMenu(m, TPM_RETURNCMD, 0, 0, owner), 0u);
    // A menu the test created can be destroyed, unlike the system menu below.
    EXPECT_TRUE(DestroyMenu(m));
}

TEST_F(ShellTest, SystemMenuExtrasShowOnADialogBackgroundRightClick)
{
    DialogTemplate t;
    t.cx = 100;
    t.cy = 50;
    t.style = WS_POPUP | WS_VISIBLE;
    std::vector<WPARAM> sys;
    g_hook = nullptr;
    // OnMessage returns true to mark WM_SYSCOMMAND as handled, and records its wParam.
    struct D : Dialog {
        using Dialog::Dialog;
        std::vector<WPARAM>* out = nullptr;
        bool OnMessage(UINT msg, WPARAM w, LPARAM, LRESULT*) override
        {
            if (msg == WM_SYSCOMMAND) {
                out->push_back(w);
                return true;
            }
            return false;
        }
    } dlg(t);
    // Set before Create, so the pointer is valid before any WM_SYSCOMMAND can arrive.
    dlg.out = &sys;
    ASSERT_TRUE(dlg.Create());
    HMENU m = GetSystemMenu(dlg.Handle(), false);
    // The separator and the new item become entries 0 and 1 of the menu that the right click
    // shows, as the checks after the click expect.
    AppendMenu(m, MF_SEPARATOR, 0, "");
    AppendMenu(m, MF_STRING, 16, "About...");
    EXPECT_FALSE(DestroyMenu(m));  // belongs to the window
    backend->menuAnswer = [](const MenuRequest& r) { return r.items[1].id; };
    // A right click on the dialog's background shows that menu. The answer picks id 16, which
    // comes back as WM_SYSCOMMAND with wParam 16.
    headless::sim::Click(dlg.Handle(), 20, 20, input::Button::Right);
    ASSERT_EQ(backend->menus.size(), 1u);
    EXPECT_EQ(backend->menus[0].items[1].text, "About...");
    EXPECT_EQ(sys, (std::vector<WPARAM>{16}));
}

TEST_F(ShellTest, TrayIconAddModifyClickDelete)
{
    HWND w = Top();
    std::vector<uint32_t> px(16 * 16, 0xFF00FF00);
    HICON icon = CreateIconFromPixels(16, 16, px.data());
    NOTIFYICONDATA nid;
    nid.hWnd = w;
    nid.uID = 1;
    nid.uFlags = NIF_MESSAGE | NIF_ICON | NIF_TIP;
    nid.uCallbackMessage = WM_USER + 1;
    nid.hIcon = icon;
    nid.szTip = "QmDaqAssistant";
    // While trayRefuses is set the back end rejects the add, and Shell_NotifyIcon reports false.
    backend->trayRefuses = true;
    EXPECT_FALSE(Shell_NotifyIcon(NIM_ADD, &nid));
    backend->trayRefuses = false;
    ASSERT_TRUE(Shell_NotifyIcon(NIM_ADD, &nid));
    EXPECT_TRUE(TrayIconEmbedded(w, 1));
    EXPECT_FALSE(TrayIconEmbedded(w, 2));
    DestroyIcon(icon);                              // the layer keeps its own copy
    EXPECT_FALSE(Shell_NotifyIcon(NIM_ADD, &nid));  // already there
    // Icons are keyed by the window's id and the uID.
    auto& st = backend->trayIcons.at({w.id, 1u});
    EXPECT_EQ(st.tip, "QmDaqAssistant");
    // The pixel reads back as the fill value without its top byte.
    EXPECT_EQ(IconPixel(st.icon, 3, 3, nullptr), 0x00FF00u);
    // With only NIF_TIP set, NIM_MODIFY changes only the tip.
    nid.uFlags = NIF_TIP;
    nid.szTip = "changed";
    EXPECT_TRUE(Shell_NotifyIcon(NIM_MODIFY, &nid));
    EXPECT_EQ(backend->trayIcons.at({w.id, 1u}).tip, "changed");
    g_seen.clear();
    // The click reaches the window as uCallbackMessage, with the uID in wParam and the mouse
    // message in lParam.
    EXPECT_TRUE(backend->ClickTray(w, 1, WM_LBUTTONUP));
    ASSERT_EQ(Of(WM_USER + 1).size(), 1u);
    EXPECT_EQ(Of(WM_USER + 1)[0].wParam, 1u);
    EXPECT_EQ(Of(WM_USER + 1)[0].lParam, WM_LBUTTONUP);
    EXPECT_TRUE(Shell_NotifyIcon(NIM_DELETE, &nid));
    EXPECT_TRUE(backend->trayIcons.empty());
    EXPECT_FALSE(TrayIconEmbedded(w, 1));
    EXPECT_FALSE(Shell_NotifyIcon(NIM_DELETE, &nid));
    // An icon left behind goes with its window.
    nid.uFlags = NIF_MESSAGE;
    ASSERT_TRUE(Shell_NotifyIcon(NIM_ADD, &nid));
    DestroyWindow(w);
    EXPECT_TRUE(backend->trayIcons.empty());
}

}  // namespace
}  // namespace uitest

/*
 * Builds the daemon's window resources in code rather than loading them from a resource file.
 * RegisterDaemonResources puts two icons and two strings into the window layer's tables, so it
 * should run before any dialog that uses those ids is shown. The two template functions return
 * fresh dialog layouts in dialog units on each call. LoadTrayMenu builds a new pop-up menu each
 * time, and the caller owns that handle.
 */
#include "daemon_ui/daemon_resources.h"

#include "platform/ui/resources.h"

// Icons 128 and 135, compiled in from resources/ (qm_embed_resources).
void RegisterDaemonIcons();

namespace daemon_ui {

using namespace win;

void RegisterDaemonResources()
{
    // Icons go in first, so the icon with id 128 is already in the table when a template refers to
    // it.
    RegisterDaemonIcons();
    AddStringResource(IDS_ABOUTBOX, "关于 QmDaqDaemon(&A)...");
    AddStringResource(IDP_SOCKETS_INIT_FAILED, "Windows 套接字初始化失败。");
}

DialogTemplate MainDialogTemplate()
{
    DialogTemplate t;
    t.caption = "QmDaqAssistant";
    t.cx = 320;
    t.cy = 200;
    t.fontFace = "MS Shell Dlg";  // fontconfig gives the desktop's sans font
    t.pointSize = 9;
    // WS_THICKFRAME makes the main dialog resizable and DS_CENTER centres it; DS_SETFONT is what
    // makes fontFace and pointSize take effect.
    t.style = WS_POPUP | WS_VISIBLE | WS_CAPTION | WS_SYSMENU | WS_THICKFRAME | DS_CENTER | DS_SETFONT;
    // WS_EX_TOPMOST keeps the window above other windows, and WS_EX_APPWINDOW gives it its own
    // taskbar entry.
    t.exStyle = WS_EX_APPWINDOW | WS_EX_TOPMOST;
    const DWORD tab = WS_VISIBLE | WS_TABSTOP;
    // Each item lists id, class, text, then x, y, width and height in dialog units. Refresh is the
    // default push button, so Enter triggers it. The combo box's height of 30 sets the size of its
    // dropped-down list.
    t.items = {
        {IDC_TREE_FRAME, WC_STATIC, "", 7, 7, 306, 134, WS_VISIBLE | SS_BLACKFRAME},
        {IDC_BUTTON_ADD, WC_BUTTON, "Add", 209, 179, 50, 14, tab | BS_PUSHBUTTON},
        {IDC_BUTTON_REFRESH, WC_BUTTON, "Refresh", 263, 179, 50, 14, tab | BS_DEFPUSHBUTTON},
        {IDC_IPADDRESS, WC_IPADDRESS, "", 100, 179, 100, 15, tab},
        // Ends where the template's label ends (54 + 43), right-aligned in a
        // wider box, so a font wider than the template's never wraps it.
        {IDC_STATIC, WC_STATIC, "IP Addresses:", 7, 182, 90, 8, WS_VISIBLE | SS_RIGHT},
        {IDC_STATIC, WC_BUTTON, "USB Driver Manager", 7, 144, 306, 29, WS_VISIBLE | BS_GROUPBOX},
        {IDC_COMBO_USB_DRIVER, WC_COMBOBOX, "", 13, 154, 246, 30, tab | CBS_DROPDOWNLIST | CBS_SORT | WS_VSCROLL},
        {IDC_BUTTON_INSTALL, WC_BUTTON, "Reinstall", 263, 153, 50, 14, tab | BS_PUSHBUTTON},
    };
    return t;
}

DialogTemplate AboutDialogTemplate()
{
    DialogTemplate t;
    t.caption = "关于 QmDaqDaemon";
    t.cx = 170;
    t.cy = 62;
    t.fontFace = "MS Shell Dlg";
    t.pointSize = 8;
    // Unlike the main dialog, the About box leaves out WS_VISIBLE and uses a modal, non-resizable
    // frame.
    t.style = WS_POPUP | WS_CAPTION | WS_SYSMENU | DS_MODALFRAME | DS_CENTER | DS_SETFONT;
    t.items = {
        {IDR_MAINFRAME, WC_STATIC, "", 14, 14, 21, 20, WS_VISIBLE | SS_ICON},
        {IDC_STATIC, WC_STATIC, "QmDaqDaemon，版本 1.0", 42, 14, 114, 8, WS_VISIBLE | SS_LEFT | SS_NOPREFIX},
        {IDC_STATIC, WC_STATIC, "QmDaq data-acquisition daemon", 42, 26, 114, 8, WS_VISIBLE | SS_LEFT | SS_NOPREFIX},
        {IDOK, WC_BUTTON, "OK", 113, 41, 50, 14, WS_VISIBLE | WS_TABSTOP | WS_GROUP | BS_DEFPUSHBUTTON},
    };
    return t;
}

HMENU LoadTrayMenu()
{
    // Menu 132 holds the pop-up "NotifyIcon"; the tray shows that pop-up.
    HMENU popup = CreatePopupMenu();
    // The one item sends ID_TRAY_EXIT, which is the same command the window's stop watch posts.
    AppendMenu(popup, MF_STRING, ID_TRAY_EXIT, "Exit");
    return popup;
}

}  // namespace daemon_ui

#pragma once
// Resources of the daemon's window: icons, strings, the main dialog's and
// the About box's templates, and the tray icon's menu.
#include "platform/ui/dialog.h"
#include "platform/ui/shell.h"

namespace daemon_ui {

// Icons.
constexpr int IDR_MAINFRAME = 128;  // the application icon
constexpr int IDI_INSTALL = 135;    // the driver button's icon, used at 16 x 16
// Strings.
constexpr int IDS_ABOUTBOX = 101;             // "关于 QmDaqDaemon(&A)..."
constexpr int IDP_SOCKETS_INIT_FAILED = 103;  // "Windows 套接字初始化失败。"
// Templates and the menu.
constexpr int IDD_ABOUTBOX = 100;
constexpr int IDD_QMDAQDAEMON_DIALOG = 102;
constexpr int IDR_TRAY_MENU = 132;
// Controls of the main dialog.
constexpr int IDC_BUTTON_REFRESH = 1006;
constexpr int IDC_BUTTON_ADD = 1007;
constexpr int IDC_IPADDRESS = 1009;
constexpr int IDC_COMBO_USB_DRIVER = 1012;
constexpr int IDC_TREE_FRAME = 1014;
constexpr int IDC_BUTTON_INSTALL = 1015;
constexpr int IDC_STATIC = -1;
// Commands.
constexpr int IDM_ABOUTBOX = 16;
constexpr int IDM_EXIT = 32;  // the window's own "Exit" while no tray shows the icon
constexpr int ID_TRAY_EXIT = 32781;

// Adds the icons and strings to the window layer's tables (once is enough;
// again does no harm).
void RegisterDaemonResources();

win::DialogTemplate MainDialogTemplate();   // 102
win::DialogTemplate AboutDialogTemplate();  // 100
// The pop-up "NotifyIcon" of menu 132: the one item "Exit". DestroyMenu it.
win::HMENU LoadTrayMenu();

}  // namespace daemon_ui

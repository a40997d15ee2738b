#pragma once
// Shell pieces: message boxes, pop-up menus, system-menu extras and the
// notification-area icon. The back end shows them; the headless back end
// keeps models that tests inspect and answer.
#include <string>

#include "platform/ui/backend.h"
#include "platform/ui/window.h"

namespace win {

constexpr UINT MB_OK = 0x0, MB_OKCANCEL = 0x1, MB_YESNO = 0x4, MB_ICONERROR = 0x10, MB_ICONQUESTION = 0x20,
               MB_ICONWARNING = 0x30, MB_ICONINFORMATION = 0x40;
constexpr int IDYES = 6, IDNO = 7;
// Shows `text` as it is (no format, no markup) and answers the button.
int MessageBox(HWND owner, const std::string& text, const std::string& caption, UINT type);

struct MenuRecord;
using HMENU = MenuRecord*;
constexpr UINT MF_STRING = 0x0, MF_GRAYED = 0x1, MF_DISABLED = 0x2, MF_CHECKED = 0x8, MF_SEPARATOR = 0x800;
constexpr UINT TPM_LEFTALIGN = 0x0, TPM_RIGHTBUTTON = 0x2, TPM_NONOTIFY = 0x80, TPM_RETURNCMD = 0x100;
HMENU CreatePopupMenu();
bool DestroyMenu(HMENU menu);
bool AppendMenu(HMENU menu, UINT flags, UINT_PTR id, const std::string& text);
int GetMenuItemCount(HMENU menu);
// Removes the items with command `id`; false when there was none.
bool DeleteMenu(HMENU menu, UINT id);
// Shows the menu at a screen point. With TPM_RETURNCMD answers the chosen
// id (0 for none); otherwise posts WM_COMMAND to `owner` and answers nonzero
// when something was chosen.
UINT TrackPopupMenu(HMENU menu, UINT flags, int x, int y, HWND owner);
// Extra items for a window's system menu: the layer shows them as a context
// menu on the window's background and sends WM_SYSCOMMAND with the item's id.
HMENU GetSystemMenu(HWND hwnd, bool revert);
// Shows the system-menu extras of `hwnd` at a screen point; true when shown.
bool ShowSystemMenuExtras(HWND hwnd, POINT at);

constexpr DWORD NIM_ADD = 0, NIM_MODIFY = 1, NIM_DELETE = 2;
constexpr UINT NIF_MESSAGE = 0x1, NIF_ICON = 0x2, NIF_TIP = 0x4;
struct NOTIFYICONDATA {
    DWORD cbSize = sizeof(NOTIFYICONDATA);
    HWND hWnd;
    UINT uID = 0;
    UINT uFlags = 0;
    UINT uCallbackMessage = 0;
    HICON hIcon = nullptr;  // copied
    std::string szTip;
};
// Clicks arrive as SendMessage(hWnd, uCallbackMessage, uID, WM_LBUTTONUP or WM_RBUTTONUP).
bool Shell_NotifyIcon(DWORD op, const NOTIFYICONDATA* data);
// Whether a tray host shows the icon (hWnd, uID) now; an icon added while no
// host runs stays unseen until one starts.
bool TrayIconEmbedded(HWND hwnd, UINT id);
// Whether the desktop runs a tray host now; an icon added while none runs
// stays unseen.
bool TrayHostPresent();

}  // namespace win

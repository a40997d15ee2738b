// Message boxes, menus, system-menu extras and the tray icon, handed to the back end.
#include "platform/ui/shell.h"

#include <map>
#include <memory>
#include <vector>

#include "platform/ui/resources.h"
#include "wm_internal.h"

namespace win {

// Provides message boxes, popup and system menus, and tray icons on top of the back end from
// GetBackend, keeping only the state the back end needs. A menu is a list of MenuEntry values:
// popup menus belong to the caller, while system menus live in S().systemMenus under their
// window's id. Tray icons sit in a map keyed by window id and icon id, each record holding its own
// icon copy. ForgetShellState drops both kinds of state for a window that goes away.
struct MenuRecord {
    std::vector<MenuEntry> items;
};

namespace {

struct TrayRecord {
    TrayIconState state;
    // Owns the icon copy in state and destroys it with the record.
    ~TrayRecord() { DestroyIcon(state.icon); }
};

std::map<std::pair<uint64_t, UINT>, std::unique_ptr<TrayRecord>>& Tray()
{
    static std::map<std::pair<uint64_t, UINT>, std::unique_ptr<TrayRecord>> icons;
    return icons;
}

}  // namespace

int MessageBox(HWND owner, const std::string& text, const std::string& caption, UINT type)
{
    const HWND top = GetAncestorTop(owner);
    // The control with the keyboard and its parents up to the window: the
    // keyboard goes back to the first of them still there once the box ends.
    std::vector<HWND> had;
    // Records the focused control and each parent up to but not including top, innermost first,
    // only while focus lies inside top.
    for (HWND w = GetFocus(); top && w && w != top && IsChild(top, w); w = GetParent(w))
        had.push_back(w);
    const int answer = GetBackend().RunMessageBox({owner, text, caption, type});
    // The keyboard goes back to the owner's window, as after a modal dialog.
    if (top && IsWindowVisible(top) && !IsIconic(top)) {
        const HWND now = GetFocus();
        // Focus is restored only if the box left it nowhere or on the top window, to the first
        // recorded control still existing, visible and enabled.
        if (!now || now == top) {
            for (const HWND w : had)
                if (IsWindow(w) && IsWindowVisible(w) && IsWindowEnabled(w)) {
                    SetFocus(w);
                    break;
                }
        }
        SetForegroundWindow(top);
    }
    return answer;
}

HMENU CreatePopupMenu()
{
    return new MenuRecord;
}

bool DestroyMenu(HMENU menu)
{
    if (!menu) return false;
    auto& sys = S().systemMenus;
    for (auto& [id, m] : sys)
        if (m.get() == menu) return false;  // owned by its window
    delete menu;
    return true;
}

bool AppendMenu(HMENU menu, UINT flags, UINT_PTR id, const std::string& text)
{
    if (!menu) return false;
    // Separators keep no text.
    menu->items.push_back({static_cast<UINT>(id), (flags & MF_SEPARATOR) ? std::string() : text, flags});
    return true;
}

bool DeleteMenu(HMENU menu, UINT id)
{
    if (!menu) return false;
    const auto before = menu->items.size();
    // Removes every non-separator entry with this id, duplicates included; returns whether any
    // went.
    std::erase_if(menu->items, [id](const MenuEntry& e) { return e.id == id && !(e.flags & MF_SEPARATOR); });
    return menu->items.size() != before;
}

int GetMenuItemCount(HMENU menu)
{
    return menu ? static_cast<int>(menu->items.size()) : -1;
}

UINT TrackPopupMenu(HMENU menu, UINT flags, int x, int y, HWND owner)
{
    if (!menu || menu->items.empty()) return 0;
    const UINT id = GetBackend().RunMenu({owner, {x, y}, menu->items});
    bool valid = false;
    for (const auto& it : menu->items)
        if (it.id == id && !(it.flags & (MF_SEPARATOR | MF_GRAYED | MF_DISABLED))) valid = id != 0;
    if (!valid) return 0;
    if (flags & TPM_RETURNCMD) return id;
    // Without TPM_RETURNCMD the command is posted to the owner and 1 is returned.
    if (owner) PostMessage(owner, WM_COMMAND, MAKEWPARAM(static_cast<int>(id), 0), 0);
    return 1;
}

HMENU GetSystemMenu(HWND hwnd, bool revert)
{
    if (!IsWindow(hwnd)) return nullptr;
    auto& sys = S().systemMenus;
    if (revert) {
        sys.erase(hwnd.id);
        return nullptr;
    }
    auto& m = sys[hwnd.id];
    // Created on first request and shared, so ShowSystemMenuExtras can keep it alive while it is
    // open.
    if (!m) m = std::make_shared<MenuRecord>();
    return m.get();
}

bool ShowSystemMenuExtras(HWND hwnd, POINT at)
{
    auto& sys = S().systemMenus;
    auto it = sys.find(hwnd.id);
    if (it == sys.end() || it->second->items.empty()) return false;
    // A second shared_ptr keeps the menu alive even if a handler reverts it or the window's state
    // is forgotten during tracking.
    const auto keep = it->second;
    const UINT id = TrackPopupMenu(keep.get(), TPM_RETURNCMD, at.x, at.y, hwnd);
    // Sent only if the window still exists, with the click point packed into lParam.
    if (id && IsWindow(hwnd)) SendMessage(hwnd, WM_SYSCOMMAND, id, MAKELPARAM(at.x, at.y));
    return true;
}

bool Shell_NotifyIcon(DWORD op, const NOTIFYICONDATA* data)
{
    if (!data || !IsWindow(data->hWnd)) return false;
    auto& icons = Tray();
    // At most one tray icon per window and uID pair.
    const auto key = std::make_pair(data->hWnd.id, data->uID);
    auto it = icons.find(key);
    switch (op) {
    case NIM_ADD: {
        if (it != icons.end()) return false;
        auto rec = std::make_unique<TrayRecord>();
        rec->state.hwnd = data->hWnd;
        rec->state.id = data->uID;
        if (data->uFlags & NIF_MESSAGE) rec->state.callbackMessage = data->uCallbackMessage;
        // The caller's icon is copied, so the caller may destroy its own afterwards.
        if (data->uFlags & NIF_ICON) rec->state.icon = CopyIcon(data->hIcon);
        if (data->uFlags & NIF_TIP) rec->state.tip = data->szTip;
        // Kept only if the back end accepts it; otherwise the record and its icon copy are
        // destroyed here.
        if (!GetBackend().Tray(TrayOp::Add, rec->state)) return false;
        icons[key] = std::move(rec);
        return true;
    }
    case NIM_MODIFY: {
        if (it == icons.end()) return false;
        auto& st = it->second->state;
        if (data->uFlags & NIF_MESSAGE) st.callbackMessage = data->uCallbackMessage;
        if (data->uFlags & NIF_ICON) {
            DestroyIcon(st.icon);
            // The old copy goes first; a null hIcon leaves the entry with no icon.
            st.icon = CopyIcon(data->hIcon);
        }
        if (data->uFlags & NIF_TIP) st.tip = data->szTip;
        return GetBackend().Tray(TrayOp::Modify, st);
    }
    case NIM_DELETE: {
        if (it == icons.end()) return false;
        // The back end's result is not checked; the record is removed either way.
        GetBackend().Tray(TrayOp::Delete, it->second->state);
        icons.erase(it);
        return true;
    }
    default:
        return false;
    }
}

bool TrayIconEmbedded(HWND hwnd, UINT id)
{
    auto& icons = Tray();
    auto it = icons.find({hwnd.id, id});
    return it != icons.end() && GetBackend().TrayEmbedded(it->second->state);
}

bool TrayHostPresent()
{
    return GetBackend().TrayHostPresent();
}

void ForgetShellState(HWND hwnd)
{
    S().systemMenus.erase(hwnd.id);
    // A window that goes away takes its tray icons with it.
    auto& icons = Tray();
    // Erases while walking, advancing only past entries that stay.
    for (auto it = icons.begin(); it != icons.end();) {
        if (it->first.first == hwnd.id) {
            GetBackend().Tray(TrayOp::Delete, it->second->state);
            it = icons.erase(it);
        } else {
            ++it;
        }
    }
}

}  // namespace win

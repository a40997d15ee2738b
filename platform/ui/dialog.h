#pragma once
// Dialogs from templates: controls placed in dialog units (from the dialog
// font's metrics), a default push button, Enter / Esc / Tab routing,
// WM_COMMAND and WM_NOTIFY dispatch, modal runs and EndDialog.
#include <string>
#include <vector>

#include "platform/ui/controls.h"
#include "platform/ui/window.h"

namespace win {

struct DialogItem {
    int id = 0;
    std::string className;  // "Button", "Edit", "Static", "ComboBox", "SysIPAddress32", or a registered class
    std::string text;
    int x = 0, y = 0, cx = 0, cy = 0;  // dialog units
    DWORD style = WS_VISIBLE;          // WS_CHILD is added
    DWORD exStyle = 0;
};

struct DialogTemplate {
    std::string caption;
    int x = 0, y = 0, cx = 0, cy = 0;  // dialog units; cx/cy is the client size
    DWORD style = WS_POPUP;
    DWORD exStyle = 0;
    std::string fontFace = "DejaVu Sans";
    int pointSize = 9;
    std::vector<DialogItem> items;
};

constexpr UINT WM_INITDIALOG = 0x0110;
constexpr DWORD DS_MODALFRAME = 0x80, DS_SETFONT = 0x40, DS_CENTER = 0x800, DS_CENTERMOUSE = 0x1000;
// Extra slots of a dialog window.
constexpr int DWLP_MSGRESULT = 0, DWLP_DLGPROC = 8, DWLP_USER = 16;
inline constexpr const char* WC_DIALOG = "#32770";

// Answers nonzero when it handled the message; a WM_NOTIFY answer goes in
// DWLP_MSGRESULT.
using DLGPROC = LRESULT (*)(HWND, UINT, WPARAM, LPARAM);

HWND CreateDialogIndirectParam(const DialogTemplate& t, HWND owner, DLGPROC proc, LPARAM param);
// Runs the dialog modally (the owner is disabled meanwhile); answers what
// EndDialog was given, or -1 when the dialog could not be made.
LRESULT DialogBoxIndirectParam(const DialogTemplate& t, HWND owner, DLGPROC proc, LPARAM param);
bool EndDialog(HWND dlg, LRESULT result);
// Keyboard navigation for a dialog; true when `msg` was used up.
bool IsDialogMessage(HWND dlg, MSG* msg);
bool MapDialogRect(HWND dlg, RECT* r);
// Base units of a font: average width of the Latin letters and the height.
SIZE DialogBaseUnits(HFONT font);
int GetDefaultButtonId(HWND dlg);
void SetDefaultButtonId(HWND dlg, int id);
HWND GetNextDlgTabItem(HWND dlg, HWND ctl, bool previous);
bool SetDlgItemText(HWND dlg, int id, const std::string& text);
std::string GetDlgItemText(HWND dlg, int id);
LRESULT SendDlgItemMessage(HWND dlg, int id, UINT msg, WPARAM wParam = 0, LPARAM lParam = 0);

// A dialog object: override the handlers; the window lives between Create
// (or DoModal) and its destruction.
class Dialog {
public:
    explicit Dialog(DialogTemplate t) : template_(std::move(t)) {}
    virtual ~Dialog();
    Dialog(const Dialog&) = delete;
    Dialog& operator=(const Dialog&) = delete;

    LRESULT DoModal(HWND owner = nullptr);
    bool Create(HWND owner = nullptr);
    void EndDialog(LRESULT result);
    HWND Handle() const { return hwnd_; }
    HWND Item(int id) const { return GetDlgItem(hwnd_, id); }
    const DialogTemplate& Template() const { return template_; }

protected:
    virtual bool OnInitDialog() { return true; }  // true: focus the first tab stop
    virtual bool OnCommand(int id, int code, HWND ctl) { return false; }
    virtual bool OnNotify(NMHDR* hdr, LRESULT* result) { return false; }
    // Any other message; true when handled, with its answer in `result`.
    virtual bool OnMessage(UINT msg, WPARAM wParam, LPARAM lParam, LRESULT* result) { return false; }
    virtual void OnOK() { EndDialog(IDOK); }
    virtual void OnCancel() { EndDialog(IDCANCEL); }
    virtual void OnDestroy() {}

private:
    static LRESULT Proc(HWND h, UINT msg, WPARAM wParam, LPARAM lParam);
    DialogTemplate template_;
    HWND hwnd_;
};

}  // namespace win

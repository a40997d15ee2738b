// The device tree of the main dialog, its tick routines and its buttons.
// The control sits in the frame's place; its columns and rows are not built
// yet: a tick shows the device toasts and keeps the task list current.
#include <string>

#include "common/string_util.h"
#include "daemon_ui/daemon_dlg.h"
#include "daemon_ui/daemon_resources.h"
#include "daemon_ui/device_notifier.h"
#include "platform/ui/controls.h"

using namespace win;
using namespace daemon_ui;

void InitDeviceTree(CQmDaqDaemonDlg& dlg)
{
    const HWND frame = dlg.Item(IDC_TREE_FRAME);
    RECT r;
    if (!frame || !GetWindowRect(frame, &r)) return;
    POINT corners[2] = {{r.left, r.top}, {r.right, r.bottom}};
    MapWindowPoints(nullptr, dlg.Handle(), corners, 2);
    dlg.TreeList()->Create({corners[0].x, corners[0].y, corners[1].x, corners[1].y}, dlg.Handle());
}

void UpdateDeviceRows(CQmDaqDaemonDlg& dlg, const DaemonServices::SeenMap& map, int64_t, RowUpdateKind kind)
{
    for (const auto& entry : map) {
        const std::vector<std::string> fields = Split(entry.first, ",");
        if (fields.size() != 4) continue;
        if (kind == RowUpdateKind::Added)
            dlg.Notifier().ShowDeviceNotificationTip(fields[0], fields[1], fields[2], fields[3], true);
        else if (kind == RowUpdateKind::Removed)
            dlg.Notifier().ShowDeviceNotificationTip(fields[0], fields[1], fields[2], fields[3], false);
    }
}

void RefreshTaskRows(CQmDaqDaemonDlg& dlg)
{
    DaemonServices::TaskRows fresh, changed, gone;
    dlg.Services().UpdateTasks(fresh, changed, gone);
}

void CQmDaqDaemonDlg::OnBnClickedRefresh()
{
    services_.ResetLastSeen();
}

void CQmDaqDaemonDlg::OnBnClickedAdd()
{
    EnableWindow(Item(IDC_BUTTON_ADD), false);
    EnableWindow(Item(IDC_IPADDRESS), false);
    DWORD address = 0;
    SendDlgItemMessage(Handle(), IDC_IPADDRESS, IPM_GETADDRESS, 0, reinterpret_cast<LPARAM>(&address));
    services_.AddRemoteDeviceAsync(fmt::format("{}.{}.{}.{}", FIRST_IPADDRESS(address), SECOND_IPADDRESS(address),
                                               THIRD_IPADDRESS(address), FOURTH_IPADDRESS(address)),
                                   true);
}

// No row offers an edit or a network setting yet; a double click never
// expands or collapses.
LRESULT CQmDaqDaemonDlg::OnTreeBeginEditRequest(NMHDR*)
{
    return 0;
}
LRESULT CQmDaqDaemonDlg::OnTreeBeginLabelEdit(NMHDR*)
{
    return 0;
}
LRESULT CQmDaqDaemonDlg::OnTreeEndLabelEdit(NMHDR*)
{
    return 1;
}
LRESULT CQmDaqDaemonDlg::OnTreeDblClk(NMHDR*)
{
    return 1;
}

#include "daemon_ui/devices/network_setting.h"

#include "common/contexts.h"
#include "common/endpoints.h"
#include "common/string_util.h"
#include "common/zmq_requestor.h"

namespace daemon_ui {

using namespace win;

namespace {

invoke_result DeviceConfigRequest(const std::string& name, const std::string& request)
{
    // A name that cannot be part of an endpoint belongs to no open device.
    const auto endpoint = MakeCheckedEndpoint(DeviceConfigInprocEndpoint, name);
    if (!endpoint) return make_invoke_result(ErrorCode::InvalidArgument);
    const ZmqRequestor requestor(*endpoint, kNetworkRequestorName, DeviceRequestContext, kDefaultRequestTimeoutMs);
    return requestor.DoRequestAndGetReplyMsg(request);
}

}  // namespace

invoke_result GetDeviceNetwork(const std::string& name)
{
    return DeviceConfigRequest(name, BuildCommand("QmDaqGetDeviceAttribute", "Network"));
}

invoke_result SetDeviceNetwork(const std::string& name, const std::string& value)
{
    return DeviceConfigRequest(name, BuildCommand("QmDaqSetDeviceAttribute", "Network", value));
}

DialogTemplate NetworkSettingTemplate()
{
    DialogTemplate t;
    t.caption = "Network Setting Dialog";
    t.cx = 312;
    t.cy = 148;
    // A caption, so that a window manager gives it a title bar and a close box.
    t.style = WS_POPUP | WS_CAPTION | WS_SYSMENU | DS_MODALFRAME | DS_CENTER;
    t.pointSize = 8;
    const DWORD label = WS_VISIBLE | SS_LEFT;
    const DWORD edit = WS_VISIBLE | WS_TABSTOP | ES_AUTOHSCROLL;
    t.items = {
        {-1, WC_STATIC, "Device : ", 14, 20, 62, 8, label},
        {kDeviceEditId, WC_EDIT, "", 80, 18, 218, 14, edit | ES_READONLY, WS_EX_CLIENTEDGE},
        {-1, WC_STATIC, "Old Network : ", 14, 46, 62, 8, label},
        {kOldNetworkEditId, WC_EDIT, "", 80, 44, 218, 14, edit | ES_READONLY, WS_EX_CLIENTEDGE},
        {-1, WC_STATIC, "New Network : ", 14, 72, 62, 8, label},
        {kNewNetworkEditId, WC_EDIT, "", 80, 70, 218, 14, edit, WS_EX_CLIENTEDGE},
        {IDOK, WC_BUTTON, "OK", 192, 120, 50, 14, WS_VISIBLE | WS_TABSTOP | BS_DEFPUSHBUTTON},
        {IDCANCEL, WC_BUTTON, "Cancel", 248, 120, 50, 14, WS_VISIBLE | WS_TABSTOP | BS_PUSHBUTTON},
    };
    return t;
}

CNetworkSettingDlg::CNetworkSettingDlg() : Dialog(NetworkSettingTemplate()) {}

bool CNetworkSettingDlg::OnInitDialog()
{
    SetDlgItemText(Handle(), kDeviceEditId, m_strDevice);
    SetDlgItemText(Handle(), kOldNetworkEditId, m_strOldNetwork);
    SetDlgItemText(Handle(), kNewNetworkEditId, m_strNewNetwork);
    // The first field a user edits, its text selected.
    const HWND edit = GetDlgItem(Handle(), kNewNetworkEditId);
    SetFocus(edit);
    SendMessage(edit, EM_SETSEL, 0, -1);
    return false;
}

void CNetworkSettingDlg::OnOK()
{
    m_strNewNetwork = GetDlgItemText(Handle(), kNewNetworkEditId);
    EndDialog(IDOK);
}

}  // namespace daemon_ui

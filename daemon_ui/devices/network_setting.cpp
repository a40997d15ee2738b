/*
 * Checks a typed "address,mask" text and turns it into the value a device takes, or into a reason
 * shown to the user. It also sends the device's "Network" attribute get and set requests over an
 * inproc endpoint named after the device, and lays out the dialog. The dialog's OK runs the same
 * parse, so only text that passes every check reaches m_strNewNetwork and leaves with IDOK.
 */
#include "daemon_ui/devices/network_setting.h"

#include <cstdint>
#include <optional>

#include "common/endpoints.h"
#include "common/protocol.h"
#include "common/string_util.h"
#include "common/zmq_requestor.h"

namespace daemon_ui {

using namespace win;

namespace {

// Each request builds its own requestor with the default timeout. A name the endpoint cannot be
// built from gives InvalidArgument, and nothing is sent.
invoke_result DeviceConfigRequest(const std::shared_ptr<zmq::context_t>& context, const std::string& name,
                                  const std::string& request)
{
    // A name that cannot be part of an endpoint belongs to no open device.
    const auto endpoint = MakeCheckedEndpoint(DeviceConfigInprocEndpoint, name);
    if (!endpoint) return make_invoke_result(ErrorCode::InvalidArgument);
    const ZmqRequestor requestor(*endpoint, kNetworkRequestorName, context, kDefaultRequestTimeoutMs);
    return requestor.DoRequestAndGetReplyMsg(request);
}

// Appended, through the hint, to every refusal, so each reason also shows the expected form.
constexpr char kExample[] = "192.168.1.10,255.255.255.0";

std::string Trimmed(const std::string& text)
{
    const auto first = text.find_first_not_of(" \t");
    if (first == std::string::npos) return {};
    return text.substr(first, text.find_last_not_of(" \t") - first + 1);
}

// Four decimal numbers 0-255 joined by "."; no sign, no leading zero.
std::optional<uint32_t> ParseDottedQuad(const std::string& text)
{
    uint32_t value = 0;
    size_t at = 0;
    for (int part = 0; part < 4; ++part) {
        if (part > 0) {
            if (at >= text.size() || text[at] != '.') return std::nullopt;
            ++at;
        }
        const size_t start = at;
        unsigned number = 0;
        while (at < text.size() && at - start < 4 && text[at] >= '0' && text[at] <= '9')
            number = number * 10 + static_cast<unsigned>(text[at++] - '0');
        const size_t digits = at - start;
        if (digits == 0 || digits > 3 || number > 255 || (digits > 1 && text[start] == '0')) return std::nullopt;
        value = value << 8 | number;
    }
    if (at != text.size()) return std::nullopt;
    return value;
}

// The number of leading one bits of a mask that has no one after a zero.
std::optional<int> PrefixLength(uint32_t mask)
{
    int ones = 0;
    while (ones < 32 && (mask & (0x80000000u >> ones)))
        ++ones;
    if (ones < 32 && (mask << ones) != 0) return std::nullopt;
    return ones;
}

}  // namespace

// The checks run in order and the first failure returns its reason with value left empty. The
// order is: empty, comma count, address form, mask form and prefix, first octet, host part.
NetworkSetting ParseNetworkSetting(const std::string& text)
{
    const std::string form = std::string(" Type the device's IPv4 address and mask as in ") + kExample + ".";
    const std::string whole = Trimmed(text);
    if (whole.empty()) return {{}, "The new network is empty." + form};
    // Exactly one comma. "a,b,c" is refused here before either part is parsed.
    const auto comma = whole.find(',');
    if (comma == std::string::npos || whole.find(',', comma + 1) != std::string::npos)
        return {{}, "\"" + whole + "\" is not an address and a mask joined by one comma." + form};
    const std::string address = Trimmed(whole.substr(0, comma)), mask = Trimmed(whole.substr(comma + 1));
    const auto host = ParseDottedQuad(address);
    if (!host) return {{}, "\"" + address + "\" is not an IPv4 address (four numbers 0-255 joined by dots)." + form};
    const auto bits = ParseDottedQuad(mask);
    // A mask that does not parse leaves prefix empty and is refused with the same message as one
    // outside 1 to 30 ones.
    const auto prefix = bits ? PrefixLength(*bits) : std::nullopt;
    if (!prefix || *prefix < 1 || *prefix > 30)
        return {{},
                "\"" + mask + "\" is not a network mask the device can take (255.0.0.0 to 255.255.255.252)." + form};
    const uint32_t first = *host >> 24;
    if (first == 0 || first == 127 || first >= 224)
        return {{},
                "\"" + address + "\" cannot be the device's own address (0.x, 127.x and 224 or more are not)." + form};
    const uint32_t hostBits = *host & ~*bits;
    if (hostBits == 0 || hostBits == ~*bits)
        return {{}, "\"" + address + "\" is the network's own or broadcast address for the mask " + mask + "." + form};
    return {address + "," + mask, {}};
}

invoke_result GetDeviceNetwork(const std::shared_ptr<zmq::context_t>& context, const std::string& name)
{
    return DeviceConfigRequest(context, name, qm_protocol::kGetDeviceAttribute.Text("Network"));
}

invoke_result SetDeviceNetwork(const std::shared_ptr<zmq::context_t>& context, const std::string& name,
                               const std::string& value)
{
    return DeviceConfigRequest(context, name, qm_protocol::kSetDeviceAttribute.Text("Network", value));
}

// Sizes and positions are in dialog units. The problem line starts empty and has SS_NOPREFIX, so
// an "&" in echoed user text shows as typed.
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
        {kNetworkProblemId, WC_STATIC, "", 14, 90, 284, 26, WS_VISIBLE | SS_LEFT | SS_NOPREFIX},
        {IDOK, WC_BUTTON, "OK", 192, 120, 50, 14, WS_VISIBLE | WS_TABSTOP | BS_DEFPUSHBUTTON},
        {IDCANCEL, WC_BUTTON, "Cancel", 248, 120, 50, 14, WS_VISIBLE | WS_TABSTOP | BS_PUSHBUTTON},
    };
    return t;
}

CNetworkSettingDlg::CNetworkSettingDlg() : Dialog(NetworkSettingTemplate()) {}

// The three fields are filled from the members, which must be set before the dialog is shown. The
// focus is placed by hand on the new network with its text selected, and false is returned for
// that reason.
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
    // On refusal the dialog stays open with the reason shown. On success m_strNewNetwork holds the
    // normalized value for the caller to read after IDOK.
    const NetworkSetting setting = ParseNetworkSetting(GetDlgItemText(Handle(), kNewNetworkEditId));
    if (!setting.reason.empty()) {
        // Refused here: nothing is sent, the user corrects the text.
        SetDlgItemText(Handle(), kNetworkProblemId, setting.reason);
        const HWND edit = GetDlgItem(Handle(), kNewNetworkEditId);
        SetFocus(edit);
        SendMessage(edit, EM_SETSEL, 0, -1);
        return;
    }
    m_strNewNetwork = setting.value;
    EndDialog(IDOK);
}

}  // namespace daemon_ui

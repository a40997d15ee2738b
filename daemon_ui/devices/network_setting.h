#pragma once
// The network setting of a device connected by USB: its "Network" attribute
// read and written through the device's configuration endpoint, and the
// "Network Setting Dialog" that shows and edits it.
#include <zmq.hpp>

#include <memory>
#include <string>

#include "common/invoke_result.h"
#include "platform/ui/dialog.h"

namespace daemon_ui {

inline constexpr char kNetworkRequestorName[] = "Qmdaqdamon Request";

// "QmDaqGetDeviceAttribute,Network" to "inproc://device_config,<name>" in
// context.
invoke_result GetDeviceNetwork(const std::shared_ptr<zmq::context_t>& context, const std::string& name);
// "QmDaqSetDeviceAttribute,Network,<value>" (a value with commas arrives as
// several arguments; the device joins them again).
invoke_result SetDeviceNetwork(const std::shared_ptr<zmq::context_t>& context, const std::string& name,
                               const std::string& value);

constexpr int kDeviceEditId = 1016, kOldNetworkEditId = 1017, kNewNetworkEditId = 1018;
// The line under the new network that says why a value was refused.
constexpr int kNetworkProblemId = 1019;

// A network setting the device can take: its IPv4 address and mask as it
// keeps them, "192.168.1.10,255.255.255.0". The address is a host of that
// network (not its own address, not its broadcast, not 0.x, 127.x or
// multicast), the mask has 1 to 30 leading one bits.
struct NetworkSetting {
    std::string value;   // the setting as sent, spaces around the parts left out
    std::string reason;  // empty when the text is a setting; else why not, for the user
};
NetworkSetting ParseNetworkSetting(const std::string& text);

win::DialogTemplate NetworkSettingTemplate();

// Template 136: the device (read-only), the old network (read-only) and the
// new one (editable, preset to the old); OK and Cancel. OK takes only a
// setting the device can take; anything else is refused on the line under
// the field and the dialog stays open.
class CNetworkSettingDlg : public win::Dialog {
public:
    CNetworkSettingDlg();

    std::string m_strDevice;
    std::string m_strOldNetwork;
    std::string m_strNewNetwork;

protected:
    bool OnInitDialog() override;
    void OnOK() override;
};

}  // namespace daemon_ui

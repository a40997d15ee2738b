#pragma once
// The network setting of a device connected by USB: its "Network" attribute
// read and written through the device's configuration endpoint, and the
// "Network Setting Dialog" that shows and edits it.
#include <string>

#include "common/invoke_result.h"
#include "platform/ui/dialog.h"

namespace daemon_ui {

inline constexpr char kNetworkRequestorName[] = "Qmdaqdamon Request";

// "QmDaqGetDeviceAttribute,Network" to "inproc://device_config,<name>".
invoke_result GetDeviceNetwork(const std::string& name);
// "QmDaqSetDeviceAttribute,Network,<value>" (a value with commas arrives as
// several arguments; the device joins them again).
invoke_result SetDeviceNetwork(const std::string& name, const std::string& value);

constexpr int kDeviceEditId = 1016, kOldNetworkEditId = 1017, kNewNetworkEditId = 1018;

win::DialogTemplate NetworkSettingTemplate();

// Template 136: the device (read-only), the old network (read-only) and the
// new one (editable, preset to the old); OK and Cancel.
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

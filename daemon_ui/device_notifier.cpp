#include "daemon_ui/device_notifier.h"

#include <memory>

#include "common/log.h"
#include "daemon_ui/toast.h"

namespace {

// The daemon asks nothing of a toast once it is shown.
class CustomIWinToastHandler : public WinToastLib::IWinToastHandler {
public:
    void toastActivated(int) const override {}
    void toastActivated() const override {}
    void toastDismissed(WinToastDismissalReason) const override {}
    void toastFailed() const override {}
};

}  // namespace

DeviceNotifier& DeviceNotifier::Instance()
{
    static DeviceNotifier notifier;
    return notifier;
}

DeviceNotifier::DeviceNotifier(WinToastLib::WinToast* toast)
    : toast_(toast), compatible_(WinToastLib::WinToast::isCompatible())
{
    // No notification service is an expected condition, not an error.
    if (!compatible_) LogInfo("no desktop notification service: devices that come and go are not notified.");
}

WinToastLib::WinToast* DeviceNotifier::Toast() const
{
    return toast_ ? toast_ : WinToastLib::WinToast::getInstance();
}

void DeviceNotifier::Init(const std::string& title)
{
    if (!compatible_) return;
    WinToastLib::WinToast* toast = Toast();
    toast->setAppName(title);
    toast->setAppUserModelId(title);
    WinToastLib::WinToast::WinToastError error = WinToastLib::WinToast::NoError;
    if (!toast->initialize(&error))
        LogError("WinToast init failed, msg = \"{}\"", WinToastLib::WinToast::strerror(error));
}

void DeviceNotifier::ShowDeviceNotificationTip(const std::string& model, const std::string& id, const std::string& kind,
                                               const std::string& address, bool appeared)
{
    static const std::string kDiscover = "Discover devices on";
    static const std::string kMissing = "Missing devices on";
    if (!compatible_ || !enabled.load()) return;
    WinToastLib::WinToastTemplate templ(WinToastLib::WinToastTemplate::Text04);
    templ.setTextField(appeared ? kDiscover : kMissing, WinToastLib::WinToastTemplate::FirstLine);
    templ.setTextField(kind + ":" + address, WinToastLib::WinToastTemplate::SecondLine);
    templ.setTextField(model + "-" + id, WinToastLib::WinToastTemplate::ThirdLine);
    WinToastLib::WinToast::WinToastError error = WinToastLib::WinToast::NoError;
    const int64_t shown = Toast()->showToast(templ, std::make_shared<CustomIWinToastHandler>(), &error);
    if (shown < 0 || error != WinToastLib::WinToast::NoError)
        LogError("ShowDeviceNotificationTip, error = \"{}\"", WinToastLib::WinToast::strerror(error));
}

/*
 * Shows desktop toasts for devices that arrive or leave, through the WinToastLib interface. The
 * constructor checks once whether the desktop can show toasts. Init registers the title as both
 * the app name and the app id. The two Tip methods turn device data into three text lines and pass
 * them to Show, which builds a three-line template and logs any failure. Both Tip methods check
 * compatible_ and the atomic enabled flag first, so clearing enabled from another thread silences
 * later toasts without a lock.
 */
#include "daemon_ui/device_notifier.h"

#include <memory>

#include "common/log.h"
#include "daemon_ui/toast.h"

namespace {

// The daemon asks nothing of a toast once it is shown.
class CustomIWinToastHandler : public WinToastLib::IWinToastHandler {
public:
    // Every callback ignores its event, and each toast gets its own new handler object.
    void toastActivated(int) const override {}
    void toastActivated() const override {}
    void toastDismissed(WinToastDismissalReason) const override {}
    void toastFailed() const override {}
};

}  // namespace

DeviceNotifier::DeviceNotifier(WinToastLib::WinToast* toast)
    : toast_(toast), compatible_(WinToastLib::WinToast::isCompatible())
{
    // No notification service is an expected condition, not an error.
    if (!compatible_) LogInfo("no desktop notification service: devices that come and go are not notified.");
}

WinToastLib::WinToast* DeviceNotifier::Toast() const
{
    // A null instance given at construction falls back to the library's getInstance.
    return toast_ ? toast_ : WinToastLib::WinToast::getInstance();
}

void DeviceNotifier::Init(const std::string& title)
{
    if (!compatible_) return;
    WinToastLib::WinToast* toast = Toast();
    toast->setAppName(title);
    toast->setAppUserModelId(title);
    WinToastLib::WinToast::WinToastError error = WinToastLib::WinToast::NoError;
    // A failed initialize is only logged; later shows still go on to call showToast.
    if (!toast->initialize(&error))
        LogError("WinToast init failed, msg = \"{}\"", WinToastLib::WinToast::strerror(error));
}

namespace {

const std::string kDiscover = "Discover devices on";
const std::string kMissing = "Missing devices on";

}  // namespace

void DeviceNotifier::ShowDeviceNotificationTip(const std::string& model, const std::string& id, const std::string& kind,
                                               const std::string& address, bool appeared)
{
    if (!compatible_ || !enabled.load()) return;
    Show(appeared ? kDiscover : kMissing, kind + ":" + address, model + "-" + id);
}

void DeviceNotifier::ShowDeviceSummaryTip(size_t appeared, size_t missing, const std::vector<std::string>& uris)
{
    if (!compatible_ || !enabled.load() || appeared + missing == 0) return;
    // For example, appeared 2 and missing 1 give "Devices changed" and "2 discovered, 1 missing".
    // Appeared 3 and missing 0 give "Discover devices on" and "3 devices".
    const std::string first = missing == 0 ? kDiscover : appeared == 0 ? kMissing : "Devices changed";
    const std::string counts = missing == 0 || appeared == 0
                                   ? std::to_string(appeared + missing) + " devices"
                                   : std::to_string(appeared) + " discovered, " + std::to_string(missing) + " missing";
    constexpr size_t kNamed = 4;
    std::string named;
    // At most four addresses are named. With six, the line lists the first four followed by " and
    // 2 more".
    for (size_t i = 0; i < uris.size() && i < kNamed; ++i)
        named += (i ? ", " : "") + uris[i];
    if (uris.size() > kNamed) named += " and " + std::to_string(uris.size() - kNamed) + " more";
    Show(first, counts, named);
}

void DeviceNotifier::Show(const std::string& first, const std::string& second, const std::string& third)
{
    WinToastLib::WinToastTemplate templ(WinToastLib::WinToastTemplate::Text04);
    templ.setTextField(first, WinToastLib::WinToastTemplate::FirstLine);
    templ.setTextField(second, WinToastLib::WinToastTemplate::SecondLine);
    templ.setTextField(third, WinToastLib::WinToastTemplate::ThirdLine);
    WinToastLib::WinToast::WinToastError error = WinToastLib::WinToast::NoError;
    const int64_t shown = Toast()->showToast(templ, std::make_shared<CustomIWinToastHandler>(), &error);
    // A negative toast id or any error code set counts as a failure.
    if (shown < 0 || error != WinToastLib::WinToast::NoError)
        LogError("ShowDeviceNotificationTip, error = \"{}\"", WinToastLib::WinToast::strerror(error));
}

// The dialog's services over the daemon's application object.
#include "TaskManager/device/DeviceNameManager.h"
#include "common/log.h"
#include "daemon/daemon_app.h"
#include "daemon_ui/daemon_services.h"

namespace {

// Adapts QmDaqDaemonApp to DaemonServices by forwarding each call to the part the app holds at
// that moment. Each method reads the pointer again, so once Exit has reset or released a part, the
// call does nothing or gives false, empty or nullopt.
class AppServices : public DaemonServices {
public:
    explicit AppServices(QmDaqDaemonApp& app) : app_(app) {}

    void UpdateOnlineDevices(SeenMap& added, SeenMap& kept, SeenMap& removed) override
    {
        if (QmDaqDeviceManager* manager = app_.device_manager()) manager->UpdateOnlineDevices(added, kept, removed);
    }
    void UpdateTasks(TaskRows& added, TaskRows& changed, TaskRows& gone) override
    {
        if (QmDaqDeviceManager* manager = app_.device_manager()) manager->UpdateTasks(added, changed, gone);
    }
    bool IsProbePending(const std::string& address) override
    {
        IioScanner* scanner = app_.scanner();
        return scanner && scanner->IsProbePending(address);
    }
    std::optional<std::string> LastProbeResult(const std::string& address) override
    {
        IioScanner* scanner = app_.scanner();
        return scanner ? scanner->LastUserProbeResult(address) : std::nullopt;
    }
    void ForgetAddedAddress(const std::string& address) override
    {
        IioScanner* scanner = app_.scanner();
        // Logged only when the scanner says it actually dropped the address.
        if (scanner && scanner->ForgetAddedAddress(address))
            LogInfo("QmDaqAssistant, no device at {}: the address is not probed again", address);
    }
    void ResetLastSeen() override
    {
        if (IioScanner* scanner = app_.scanner()) scanner->ResetLastSeen();
    }
    void AddRemoteDeviceAsync(const std::string& address, bool user) override
    {
        if (IioScanner* scanner = app_.scanner()) scanner->AddRemoteDeviceAsync(address, user);
    }
    std::string GetDeviceName(const std::string& model, const std::string& id) override
    {
        DeviceNameManager* names = app_.device_names();
        std::string name;
        // An unknown name or missing table gives an empty string, clearing anything GetDeviceName
        // may have written.
        if (!names || !names->GetDeviceName(model, id, name)) name.clear();
        return name;
    }
    bool GetDeviceModelAndId(const std::string& name, std::string& model, std::string& id) override
    {
        DeviceNameManager* names = app_.device_names();
        return names && names->GetDeviceModelAndId(name, model, id);
    }
    bool RenameDevice(const std::string& oldName, const std::string& newName, bool force, std::string& reason) override
    {
        DeviceNameManager* names = app_.device_names();
        if (!names) {
            // Missing names get a reason text, in the same way RenameDevice's own failures do.
            reason = "The device names are not available.";
            return false;
        }
        return names->RenameDevice(oldName, newName, force, reason);
    }
    std::optional<std::string> OnlineUri(const std::string& name) override
    {
        QmDaqDeviceManager* manager = app_.device_manager();
        if (!manager) return std::nullopt;
        // table is a copy (auto, not a reference), so the lookup works on a snapshot of the
        // manager's names.
        const auto table = manager->NameToUri();
        const auto it = table.find(name);
        if (it == table.end()) return std::nullopt;
        return it->second;
    }
    void SetDropOnceKey(const std::string& modelAndId) override
    {
        if (QmDaqDeviceManager* manager = app_.device_manager()) manager->SetDropOnceKey(modelAndId);
    }
    // Shares ownership of the device-request context, which keeps it alive for the caller for as
    // long as the caller holds it.
    std::shared_ptr<zmq::context_t> DeviceRequests() override { return app_.contexts().device_requests; }
    // An empty handler makes the app serve the display request with OnRequestMsg.
    bool StartDisplayReplier(RequestHandler handler) override { return app_.StartDisplayReplier(std::move(handler)); }
    void StopDisplayReplier() override { app_.StopDisplayReplier(); }

private:
    QmDaqDaemonApp& app_;
};

}  // namespace

std::unique_ptr<DaemonServices> MakeAppServices(QmDaqDaemonApp& app)
{
    return std::make_unique<AppServices>(app);
}

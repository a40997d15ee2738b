#pragma once
// What the device rows and their handlers need from the daemon's parts: the
// scanner, the device manager, the device-name table and the notifier. The
// daemon uses DaemonDialogServices over its own objects; tests script a fake.
#include <cstdint>
#include <functional>
#include <optional>
#include <string>

#include "TaskManager/device/QmDaqDeviceManager.h"

class DeviceNameManager;
class IioScanner;

namespace daemon_ui {

using SeenMap = QmDaqDeviceManager::SeenMap;
using TaskRows = QmDaqDeviceManager::TaskRows;

class DialogServices {
public:
    virtual ~DialogServices() = default;

    // Scanner.
    virtual void ResetLastSeen() = 0;
    virtual void AddRemoteDeviceAsync(const std::string& address, bool user) = 0;
    virtual bool IsProbePending(const std::string& address) = 0;
    // The record of the address's last probe: a device key, or "" or "-" and
    // an error number when it found none; nothing when it never ran.
    virtual std::optional<std::string> LastProbeResult(const std::string& address) { return std::nullopt; }

    // Device manager.
    virtual void UpdateOnlineDevices(SeenMap& added, SeenMap& kept, SeenMap& removed) = 0;
    virtual void UpdateTasks(TaskRows& added, TaskRows& changed, TaskRows& gone) = 0;
    // The URI of the online device of that name, if any.
    virtual std::optional<std::string> OnlineUri(const std::string& name) = 0;
    virtual void SetDropOnceKey(const std::string& modelAndId) = 0;

    // Device-name table.
    virtual bool GetDeviceName(const std::string& model, const std::string& id, std::string& name) = 0;
    virtual bool GetDeviceModelAndId(const std::string& name, std::string& model, std::string& id) = 0;
    virtual bool RenameDevice(const std::string& oldName, const std::string& newName, bool force,
                              std::string& reason) = 0;

    // The "Discover devices on" / "Missing devices on" notification.
    virtual void ShowDeviceNotificationTip(const std::string& model, const std::string& id, const std::string& kind,
                                           const std::string& address, bool online) = 0;
};

// Over the daemon's scanner, device manager and name table; the notification
// goes to `notify` (none: no notification).
class DaemonDialogServices : public DialogServices {
public:
    using Notify = std::function<void(const std::string& model, const std::string& id, const std::string& kind,
                                      const std::string& address, bool online)>;

    DaemonDialogServices(IioScanner& scanner, QmDaqDeviceManager& devices, DeviceNameManager& names,
                         Notify notify = {});

    void ResetLastSeen() override;
    void AddRemoteDeviceAsync(const std::string& address, bool user) override;
    bool IsProbePending(const std::string& address) override;
    std::optional<std::string> LastProbeResult(const std::string& address) override;
    void UpdateOnlineDevices(SeenMap& added, SeenMap& kept, SeenMap& removed) override;
    void UpdateTasks(TaskRows& added, TaskRows& changed, TaskRows& gone) override;
    std::optional<std::string> OnlineUri(const std::string& name) override;
    void SetDropOnceKey(const std::string& modelAndId) override;
    bool GetDeviceName(const std::string& model, const std::string& id, std::string& name) override;
    bool GetDeviceModelAndId(const std::string& name, std::string& model, std::string& id) override;
    bool RenameDevice(const std::string& oldName, const std::string& newName, bool force, std::string& reason) override;
    void ShowDeviceNotificationTip(const std::string& model, const std::string& id, const std::string& kind,
                                   const std::string& address, bool online) override;

private:
    IioScanner& scanner_;
    QmDaqDeviceManager& devices_;
    DeviceNameManager& names_;
    Notify notify_;
};

}  // namespace daemon_ui

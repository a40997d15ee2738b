#pragma once
// What the device rows and their handlers need from the daemon's parts: the
// scanner, the device manager, the device-name table and the notifier. The
// daemon's dialog serves them through its DaemonServices; tests script a fake.
#include <cstdint>
#include <optional>
#include <string>

#include "TaskManager/device/QmDaqDeviceManager.h"
#include "common/contexts.h"
#include "daemon_ui/devices/device_changes.h"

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
    // An address only Add asked for, at which its probe found no device, is
    // probed no more.
    virtual void ForgetAddedAddress(const std::string& address) {}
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

    // The context of the devices' config servers (the network setting).
    virtual std::shared_ptr<zmq::context_t> DeviceRequests() = 0;

    // The "Discover devices on" / "Missing devices on" notification.
    virtual void ShowDeviceNotificationTip(const std::string& model, const std::string& id, const std::string& kind,
                                           const std::string& address, bool online) = 0;
    // One notification for several device changes.
    virtual void ShowDeviceChangesTip(const std::vector<DeviceChange>& changes) = 0;
};

}  // namespace daemon_ui

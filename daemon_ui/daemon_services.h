#pragma once
// What the main dialog uses of the daemon's parts, so that the dialog runs
// over the application object in the program and over fakes in tests.
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "TaskManager/device/QmDaqDeviceManager.h"
#include "common/zmq_replier.h"

class QmDaqDaemonApp;

class DaemonServices {
public:
    using SeenMap = QmDaqDeviceManager::SeenMap;
    using TaskRows = QmDaqDeviceManager::TaskRows;

    virtual ~DaemonServices() = default;

    // The device manager's refresh and its task rows.
    virtual void UpdateOnlineDevices(SeenMap& added, SeenMap& kept, SeenMap& removed) = 0;
    virtual void UpdateTasks(TaskRows& added, TaskRows& changed, TaskRows& gone) = 0;
    // The scanner.
    virtual bool IsProbePending(const std::string& address) = 0;
    // The record of the address's last probe (a key, "" or "-" and a number).
    virtual std::optional<std::string> LastProbeResult(const std::string& address) { return std::nullopt; }
    virtual void ResetLastSeen() = 0;
    virtual void AddRemoteDeviceAsync(const std::string& address, bool user) = 0;
    // An address only Add asked for, at which its probe found no device, is
    // probed no more.
    virtual void ForgetAddedAddress(const std::string& address) {}
    // The device-name table: the name of (model, id), empty when unknown;
    // the model and id of a name; a rename (force: take the name over from
    // another entry; reason: why it was refused).
    virtual std::string GetDeviceName(const std::string& model, const std::string& id) = 0;
    virtual bool GetDeviceModelAndId(const std::string& name, std::string& model, std::string& id) = 0;
    virtual bool RenameDevice(const std::string& oldName, const std::string& newName, bool force,
                              std::string& reason) = 0;
    // The device manager's URI of an online device name (none when offline),
    // and its drop-once key (a renamed device is closed and opened again).
    virtual std::optional<std::string> OnlineUri(const std::string& name) { return std::nullopt; }
    virtual void SetDropOnceKey(const std::string& modelAndId) {}
    // The context of the devices' config servers.
    virtual std::shared_ptr<zmq::context_t> DeviceRequests() = 0;
    // The display request's server on "QmDaqDaemonShow"; false when it
    // cannot serve. Stop returns within about a second.
    virtual bool StartDisplayReplier(RequestHandler handler) = 0;
    virtual void StopDisplayReplier() = 0;
};

// The services of the running daemon.
std::unique_ptr<DaemonServices> MakeAppServices(QmDaqDaemonApp& app);

/*
 * Passes each DialogServices call unchanged to one of three parts held by reference: the scanner
 * (last-seen reset, remote add, probe state), the device manager (online devices, tasks, URIs,
 * drop-once key) and the device-name table (lookups and renames). The notification tip goes to the
 * stored callback. No state of its own is kept besides these references and the callback.
 */
#include "daemon_ui/devices/dialog_services.h"

#include "TaskManager/device/DeviceNameManager.h"
#include "scanner/iio_scanner.h"

namespace daemon_ui {

// Only references are stored, so the scanner, the device manager and the name table must outlive
// this object. The callback is moved in and may be empty.
DaemonDialogServices::DaemonDialogServices(IioScanner& scanner, QmDaqDeviceManager& devices, DeviceNameManager& names,
                                           Notify notify)
    : scanner_(scanner), devices_(devices), names_(names), notify_(std::move(notify))
{
}

void DaemonDialogServices::ResetLastSeen()
{
    scanner_.ResetLastSeen();
}

void DaemonDialogServices::AddRemoteDeviceAsync(const std::string& address, bool user)
{
    scanner_.AddRemoteDeviceAsync(address, user);
}

bool DaemonDialogServices::IsProbePending(const std::string& address)
{
    return scanner_.IsProbePending(address);
}

std::optional<std::string> DaemonDialogServices::LastProbeResult(const std::string& address)
{
    // Reads the scanner's record of user-asked probes, so an address probed only by discovery
    // gives nothing.
    return scanner_.LastUserProbeResult(address);
}

void DaemonDialogServices::UpdateOnlineDevices(SeenMap& added, SeenMap& kept, SeenMap& removed)
{
    devices_.UpdateOnlineDevices(added, kept, removed);
}

void DaemonDialogServices::UpdateTasks(TaskRows& added, TaskRows& changed, TaskRows& gone)
{
    devices_.UpdateTasks(added, changed, gone);
}

std::optional<std::string> DaemonDialogServices::OnlineUri(const std::string& name)
{
    // auto deduces a non-reference type, so the lookup runs on a local copy of the name-to-URI
    // table. An unknown name gives nullopt rather than an empty URI.
    const auto table = devices_.NameToUri();
    auto it = table.find(name);
    if (it == table.end()) return std::nullopt;
    return it->second;
}

void DaemonDialogServices::SetDropOnceKey(const std::string& modelAndId)
{
    devices_.SetDropOnceKey(modelAndId);
}

bool DaemonDialogServices::GetDeviceName(const std::string& model, const std::string& id, std::string& name)
{
    return names_.GetDeviceName(model, id, name);
}

bool DaemonDialogServices::GetDeviceModelAndId(const std::string& name, std::string& model, std::string& id)
{
    return names_.GetDeviceModelAndId(name, model, id);
}

bool DaemonDialogServices::RenameDevice(const std::string& oldName, const std::string& newName, bool force,
                                        std::string& reason)
{
    return names_.RenameDevice(oldName, newName, force, reason);
}

void DaemonDialogServices::ShowDeviceNotificationTip(const std::string& model, const std::string& id,
                                                     const std::string& kind, const std::string& address, bool online)
{
    // With no callback set, the tip is dropped silently.
    if (notify_) notify_(model, id, kind, address, online);
}

}  // namespace daemon_ui

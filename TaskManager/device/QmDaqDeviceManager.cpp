/*
 * Keeps the set of open devices in step with the scanner's table. Each UpdateOnlineDevices call
 * takes a snapshot from GetScannedDevices and compares it with previous_. It closes the vanished
 * keys through RemoveDevice and opens the new ones through AddDevice, skipping a second key whose
 * model and id are already open. Every opening and closing republishes the online name list, which
 * InvokeQmDaqGetDevices also answers from. devices_mutex_ guards the device map, lock_ guards the
 * published list, and drop_mutex_ guards the drop-once key, which each device's reopen callback
 * sets from its capture thread. UpdateTasks compares the open devices' task records with those of
 * its previous call.
 */
#include "TaskManager/device/QmDaqDeviceManager.h"

#include <fmt/format.h>

#include <exception>
#include <stdexcept>
#include <system_error>
#include <thread>

#include "TaskManager/device/DeviceNameManager.h"
#include "common/endpoints.h"
#include "common/protocol.h"
#include "common/request_table.h"
#include "iio/iiopp_error.h"
#include "common/invoke_result.h"
#include "common/log.h"
#include "common/string_util.h"
#include "common/thread_round.h"
#include "common/zmq_publisher.h"
#include "common/zmq_replier.h"
#include "scanner/last_seen_table.h"

namespace {

// "model,id" of a key: its first two fields, compared whole; nothing for a
// key with fewer fields.
std::optional<std::string> ModelAndId(const std::string& key)
{
    // Example: "m,7,usb,1" gives "m,7"; a key without a comma gives nothing.
    const auto fields = Split(key, ",");
    if (fields.size() < 2) return std::nullopt;
    return fields[0] + "," + fields[1];
}

bool SameDevice(const std::string& key, const std::string& model_and_id)
{
    const auto mi = ModelAndId(key);
    // Compared whole, so "m,70,ip,A" does not match "m,7".
    return mi && *mi == model_and_id;
}

// Two network keys of one model and id at different addresses: two devices
// that share a machine id (USB and network keys of one device are one device).
bool IdConflict(const std::string& key, const std::string& other)
{
    const auto a = Split(key, ",");
    const auto b = Split(other, ",");
    // Example: "m,7,ip,A" and "m,7,ip,B" conflict; "m,7,ip,A" and "m,7,usb,C" do not, nor do two
    // keys at the same address.
    return a.size() == 4 && b.size() == 4 && a[2] == "ip" && b[2] == "ip" && a[3] != b[3];
}

}  // namespace

QmDaqDeviceManager::QmDaqDeviceManager(Config config) : config_(std::move(config))
{
    // Checked before anything is bound, so a bad Config throws without leaving servers behind.
    if (!config_.names) throw std::invalid_argument("the device manager needs the device-name table");
    if (!config_.events) throw std::invalid_argument("the device manager needs the task-event reporter");
    if (!config_.table) throw std::invalid_argument("the device manager needs the scanner's table");
    if (!config_.opener) {
        if (!config_.bus) throw std::invalid_argument("the device manager needs the channel bus");
        if (!config_.contexts) throw std::invalid_argument("the device manager needs the daemon's contexts");
        // The services are copied into the lambda, so each device made later refers to the same
        // name table, reporter, bus and contexts. If Open throws, the exception leaves the lambda
        // and the new object is released with it.
        config_.opener = [services =
                              QmDaqDeviceServices{*config_.names, *config_.events, *config_.bus, *config_.contexts}](
                             const std::string& key, QmDaqDevice::ReopenRequest reopen) {
            auto device = std::make_shared<QmDaqDevice>(key, services, std::move(reopen));
            device->Open();
            return device;
        };
    }

    // One ZeroMQ context is shared by the replier and the publisher.
    context_ = std::make_shared<zmq::context_t>();
    replier_ = std::make_unique<ZmqReplier>(
        QmDaqDeviceManagerEndpoint, "device manager",
        [this](const std::string& operation, const std::vector<std::string>& args) {
            return OnRequestMsg(operation, args);
        },
        context_);
    publisher_ = std::make_unique<ZmqPublisher>(QmDaqDeviceUpdateEndpoint, "device manager", context_);
    // Started last, once the publisher exists, because a request it serves can read the online
    // list.
    replier_->Start();
}

QmDaqDeviceManager::~QmDaqDeviceManager()
{
    // Devices close while the servers still exist; the publisher then goes before the replier.
    Shutdown();
    publisher_.reset();
    replier_.reset();
}

bool QmDaqDeviceManager::IsServing() const
{
    return replier_ && replier_->IsServing();
}

void QmDaqDeviceManager::Shutdown()
{
    // Runs once; the destructor calls it again after an explicit Shutdown.
    if (shut_down_) return;
    shut_down_ = true;
    // The replier notices its stop only after a receive time-out: the
    // devices close meanwhile.
    std::thread replier_stop;
    if (replier_) {
        try {
            // Stopping on its own thread lets the replier's receive time-out run while the devices
            // close. If no thread can be made, the stop runs inline before the closing.
            replier_stop = std::thread([this] { replier_->Stop(); });
        } catch (const std::system_error&) {
            replier_->Stop();
        }
    }
    // Keys are copied under the lock because RemoveDevice takes the same lock and closes each
    // device outside it.
    std::vector<std::string> keys;
    {
        std::lock_guard lock(devices_mutex_);
        for (const auto& entry : devices_)
            keys.push_back(entry.first);
    }
    for (const auto& key : keys)
        RemoveDevice(key);
    // Together with shut_down_, this leaves nothing to compare on any later refresh.
    previous_.clear();
    previous_model_ids_.clear();
    if (replier_stop.joinable()) replier_stop.join();
}

// ---- the online list ----

QmDaqDeviceManager::SeenMap QmDaqDeviceManager::GetScannedDevices()
{
    SeenMap snapshot;
    std::set<std::string> held;
    for (const auto& [key, seen] : config_.table()) {
        // Entries not marked as dropped pass with their own time.
        if (seen != kDroppedMark) {
            snapshot.emplace(key, seen);
            continue;
        }
        // A refresh drops every entry, but a device that has tasks stays open
        // (closing it would end its clients' measurements) until it is seen
        // again, its entry leaves the table, or its connection is lost.
        const auto before = previous_.find(key);
        // A dropped entry is held only when it was in the previous snapshot and its open device
        // still has task records; it keeps the previous time.
        if (before == previous_.end() || !HasTasks(key)) continue;
        snapshot.emplace(key, before->second);
        held.insert(key);
        // held_ holds last refresh's held keys, so the message is logged only when a hold begins.
        if (!held_.count(key)) LogInfo("device \"{}\" has tasks: it stays open until it is seen again", key);
    }
    held_ = std::move(held);

    std::lock_guard lock(drop_mutex_);
    if (drop_once_key_.empty()) return snapshot;
    // Every key of that device goes, so that the one it is open through is
    // closed whichever way it is also seen; the key waits for the device to
    // be in the table.
    bool dropped = false;
    // Example: a drop key "m,7" removes both "m,7,ip,A" and "m,7,usb,C". UpdateOnlineDevices then
    // treats them as removed and closes the device; the next refresh sees them as added and opens
    // it again.
    for (auto it = snapshot.begin(); it != snapshot.end();) {
        if (SameDevice(it->first, drop_once_key_)) {
            it = snapshot.erase(it);
            dropped = true;
        } else {
            ++it;
        }
    }
    // If no key of that device is in the snapshot, the drop key stays for a later refresh.
    if (dropped) drop_once_key_.clear();
    return snapshot;
}

bool QmDaqDeviceManager::HasTasks(const std::string& key) const
{
    const std::shared_ptr<QmDaqDevice> device = Device(key);
    return device && !device->GetTaskRecords().empty();
}

void QmDaqDeviceManager::UpdateOnlineDevices(SeenMap& added, SeenMap& kept, SeenMap& removed)
{
    added.clear();
    kept.clear();
    removed.clear();
    // After Shutdown all three maps stay empty.
    if (shut_down_) return;

    SeenMap snapshot = GetScannedDevices();
    added = snapshot;
    kept = previous_;
    removed = previous_;
    // Example: previous {A,B} and snapshot {B,C} give added {C}, kept {B} with B's previous time,
    // and removed {A}.
    for (const auto& entry : previous_) {
        if (snapshot.count(entry.first)) {
            added.erase(entry.first);
            removed.erase(entry.first);
        } else {
            kept.erase(entry.first);
        }
    }

    // Closings run before openings, so a vanished key's device object is gone before another key
    // of the same model and id is opened.
    for (const auto& entry : removed)
        RemoveDevice(entry.first);

    std::map<std::string, std::string> opened_now;  // model and id -> the key opened
    std::vector<std::string> skipped;
    std::set<std::string> conflicts;
    for (const auto& entry : added) {
        const std::string& key = entry.first;
        const auto fields = Split(key, ",");
        if (fields.size() != 4) continue;
        // A key whose name cannot be registered is skipped. That keeps it out of previous_, so the
        // next refresh offers it as added again.
        if (RunLoggedRound("while RegisterDevice", [&] { config_.names->RegisterDevice(fields[0], fields[1]); }).kind !=
            RoundOutcome::Done) {
            // Tried again with the key on the next refresh.
            skipped.push_back(key);
            continue;
        }
        const std::string mi = fields[0] + "," + fields[1];
        std::string open_as;
        // The open key of this model and id comes from this refresh's openings or, failing that,
        // from the kept keys. previous_model_ids_ spares the scan of kept when no kept key has
        // this model and id.
        if (auto it = opened_now.find(mi); it != opened_now.end()) {
            open_as = it->second;
        } else if (previous_model_ids_.count(mi)) {
            for (const auto& k : kept)
                if (open_as.empty() && SameDevice(k.first, mi)) open_as = k.first;
        }
        // added iterates in key order, so when "m,7,ip,A" and "m,7,usb,C" appear together, the
        // "ip" key sorts first and is the one opened. The other is skipped and offered again on
        // each refresh.
        if (!open_as.empty()) {
            skipped.push_back(key);
            // Only two network keys at different addresses count as a conflict; a network and USB
            // pair is one device.
            if (IdConflict(key, open_as)) {
                conflicts.insert(key);
                // Logged once while it lasts, not at every refresh.
                if (!conflicts_.count(key))
                    LogError(
                        "device \"{}\" is not opened: \"{}\" has the same model and machine id and is open; "
                        "two devices must not share a machine id",
                        key, open_as);
            }
            continue;
        }
        if (AddDevice(key))
            opened_now.emplace(mi, key);
        else
            skipped.push_back(key);
    }
    // Replaced each refresh, so a conflict that ends and starts again is logged again.
    conflicts_ = std::move(conflicts);
    // Skipped keys leave the snapshot, so they are not in previous_ and are tried again next time.
    for (const auto& key : skipped) {
        added.erase(key);
        snapshot.erase(key);
    }

    previous_ = std::move(snapshot);
    // Rebuilt from the new snapshot for the next refresh's same-device test.
    previous_model_ids_.clear();
    for (const auto& entry : previous_)
        if (auto mi = ModelAndId(entry.first)) previous_model_ids_.insert(*mi);
}

bool QmDaqDeviceManager::AddDevice(const std::string& key)
{
    bool added = false;
    (void)RunLoggedRound<iiopp::error>("while AddDevice", [&] {
        // The reopen callback only records the drop key; the closing happens on a later refresh on
        // the tick thread. An exception from the opener is logged by RunLoggedRound and leaves
        // added false.
        auto device = config_.opener(key, [this](const std::string& model_and_id) { SetDropOnceKey(model_and_id); });
        if (!device) throw std::runtime_error("no device object made");
        std::shared_ptr<QmDaqDevice> replaced;
        {
            std::lock_guard lock(devices_mutex_);
            auto& slot = devices_[key];
            // A device already in the slot is moved out under the lock and released after it, so
            // its closing does not block Device() callers.
            replaced = std::move(slot);
            slot = std::move(device);
        }
        replaced.reset();
        PublishOnlineDevices();
        added = true;
    });
    return added;
}

void QmDaqDeviceManager::RemoveDevice(const std::string& key)
{
    (void)RunLoggedRound<iiopp::error>("while RemoveDevice", [&] {
        std::shared_ptr<QmDaqDevice> device;
        {
            std::lock_guard lock(devices_mutex_);
            auto it = devices_.find(key);
            if (it != devices_.end()) {
                // A key with no device leaves device null, and the list is still published.
                device = std::move(it->second);
                devices_.erase(it);
            }
        }
        // The last owner closes the device here (its servers stop first).
        device.reset();
        PublishOnlineDevices();
    });
}

void QmDaqDeviceManager::PublishOnlineDevices()
{
    std::vector<std::string> keys;
    {
        std::lock_guard lock(devices_mutex_);
        for (const auto& entry : devices_)
            keys.push_back(entry.first);
    }
    std::string names;
    std::map<std::string, std::string> uris;
    for (const auto& key : keys) {
        const auto fields = Split(key, ",");
        if (fields.size() != 4) continue;
        std::string name;
        // Keys whose name is not found are left out of both the list and the URI map.
        if (!config_.names->GetDeviceName(fields[0], fields[1], name)) continue;
        names += name + ",";
        // The URI is "kind:address", e.g. "ip:A" for "m,7,ip,A".
        uris[name] = fields[2] + ":" + fields[3];
    }
    // Drops the trailing comma: "X,Y," becomes "X,Y". An empty list is still published.
    if (!names.empty()) names.pop_back();
    if (publisher_) publisher_->Publish(names.data(), names.size(), false);
    LogDebug("online devices list changed, new list : \"{}\"", names);
    // Exclusive lock for the writer; OnlineNames and NameToUri read under a shared lock.
    std::unique_lock lock(lock_);
    online_names_ = std::move(names);
    name_to_uri_ = std::move(uris);
}

// ---- the task list ----

QmDaqDeviceManager::TaskRows QmDaqDeviceManager::GetTasks() const
{
    TaskRows rows;
    // Rows come from the keys of the last snapshot, including held keys, that have an open device.
    for (const auto& entry : previous_) {
        const auto device = Device(entry.first);
        if (!device) continue;
        for (const auto& record : device->GetTaskRecords())
            rows[entry.first + "," + record.name] = TaskRow{
                record.exe, record.pid, record.adc_status != 0 ? qm_protocol::kTaskStopped : qm_protocol::kTaskRunning};
    }
    return rows;
}

void QmDaqDeviceManager::UpdateTasks(TaskRows& added, TaskRows& changed, TaskRows& gone)
{
    added.clear();
    changed.clear();
    gone.clear();
    TaskRows current = GetTasks();
    for (const auto& [key, row] : current)
        if (!task_list_.count(key)) added.emplace(key, row);
    // A changed row keeps its earlier exe and pid and takes the new status only; a change of exe
    // or pid alone is not reported.
    for (const auto& [key, row] : task_list_) {
        auto it = current.find(key);
        if (it == current.end()) {
            gone.emplace(key, row);
        } else if (it->second.status != row.status) {
            TaskRow now = row;
            now.status = it->second.status;
            changed.emplace(key, std::move(now));
        }
    }
    task_list_ = std::move(current);
}

// ---- requests and shared state ----

std::string QmDaqDeviceManager::OnRequestMsg(const std::string& operation, const std::vector<std::string>& args)
{
    static constexpr RequestEntry<QmDaqDeviceManager> kRequests[] = {
        Serve(qm_protocol::kGetDevices, &QmDaqDeviceManager::InvokeQmDaqGetDevices),
    };
    return DispatchRequestReply(kRequests, *this, operation, args);
}

invoke_result QmDaqDeviceManager::InvokeQmDaqGetDevices(const std::vector<std::string>& /*args*/)
{
    const std::string names = OnlineNames();
    // The result code is the text's length, e.g. 5 for "X,Y,Z".
    return {static_cast<std::int32_t>(names.size()), names};
}

void QmDaqDeviceManager::SetDropOnceKey(const std::string& model_and_id)
{
    std::lock_guard lock(drop_mutex_);
    // Overwrites any earlier key, so only the latest request waits.
    drop_once_key_ = model_and_id;
}

std::string QmDaqDeviceManager::DropOnceKey() const
{
    std::lock_guard lock(drop_mutex_);
    return drop_once_key_;
}

std::string QmDaqDeviceManager::OnlineNames() const
{
    std::shared_lock lock(lock_);
    return online_names_;
}

std::map<std::string, std::string> QmDaqDeviceManager::NameToUri() const
{
    std::shared_lock lock(lock_);
    return name_to_uri_;
}

std::shared_ptr<QmDaqDevice> QmDaqDeviceManager::Device(const std::string& key) const
{
    std::lock_guard lock(devices_mutex_);
    auto it = devices_.find(key);
    return it == devices_.end() ? nullptr : it->second;
}

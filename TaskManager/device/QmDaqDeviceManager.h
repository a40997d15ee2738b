// The daemon's owner of open devices. Each tick the caller runs
// UpdateOnlineDevices: the scanner's last-seen table is compared with the
// snapshot of the previous tick, vanished devices are closed and new ones
// opened (one object per physical device, through its network key when it is
// seen on USB and on the network at once). After every opening and closing
// the names of the open devices are published on "QmDaqDeviceUpdate"; the
// same list answers "QmDaqGetDevices" on "QmDaqDeviceManager".
//
// Threads: UpdateOnlineDevices, UpdateTasks and Shutdown on the one tick
// thread; the replier reads the online list under the lock; SetDropOnceKey
// from any thread (capture threads, the window's rename).
#pragma once

#include <zmq.hpp>

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <shared_mutex>
#include <string>
#include <utility>
#include <vector>

#include "TaskManager/device/QmDaqDevice.h"
#include "common/invoke_result.h"

namespace qm_capture {
class ChannelDataBus;
}

class DeviceNameManager;
class GlobalTaskEventReporter;
class ZmqPublisher;
class ZmqReplier;

class QmDaqDeviceManager {
public:
    // Device key -> last-seen time (steady-clock ns).
    using SeenMap = std::map<std::string, int64_t>;

    struct TaskRow {
        std::string exe;
        std::string pid;
        std::string status;  // qm_protocol::kTaskRunning or kTaskStopped
        bool operator==(const TaskRow&) const = default;
    };
    // Row key "device key,task name" -> row.
    using TaskRows = std::map<std::string, TaskRow>;

    // The scanner's entries in key order, the dropped ones left out or not.
    using TableSource = std::function<std::vector<std::pair<std::string, int64_t>>()>;
    // Makes and opens the device of a key; throws what QmDaqDevice::Open throws.
    using DeviceOpener =
        std::function<std::shared_ptr<QmDaqDevice>(const std::string& key, QmDaqDevice::ReopenRequest reopen)>;

    // names, events and table are required; names and events outlive the
    // manager.
    struct Config {
        DeviceNameManager* names = nullptr;
        GlobalTaskEventReporter* events = nullptr;
        TableSource table;                          // the scanner's last-seen table
        qm_capture::ChannelDataBus* bus = nullptr;  // the devices' captures publish here
        const DaemonContexts* contexts = nullptr;   // the devices' requests and their captures' sync
        DeviceOpener opener;                        // unset: QmDaqDevice(key, {names, events, bus, contexts}).Open()
    };

    // Binds the publisher and starts the replier; throws zmq::error_t when
    // the publisher cannot bind (see IsServing for the replier), and
    // std::invalid_argument without names, events or table (or bus or
    // contexts, when the default opener is used).
    explicit QmDaqDeviceManager(Config config);
    // Shutdown, then the servers go.
    ~QmDaqDeviceManager();
    QmDaqDeviceManager(const QmDaqDeviceManager&) = delete;
    QmDaqDeviceManager& operator=(const QmDaqDeviceManager&) = delete;

    // The replier has bound its endpoint.
    bool IsServing() const;

    // One refresh: fills the three maps (previous contents replaced). Kept
    // entries carry the times of the previous snapshot.
    void UpdateOnlineDevices(SeenMap& added, SeenMap& kept, SeenMap& removed);
    // The task rows that appeared, changed status and went since the last call.
    void UpdateTasks(TaskRows& added, TaskRows& changed, TaskRows& gone);

    // The scanner's table without dropped entries and without the keys of
    // the device named by the drop key (which is then cleared). A dropped
    // entry of an open device that has tasks is kept with its previous time.
    SeenMap GetScannedDevices();
    bool AddDevice(const std::string& key);
    void RemoveDevice(const std::string& key);
    void PublishOnlineDevices();
    TaskRows GetTasks() const;

    std::string OnRequestMsg(const std::string& operation, const std::vector<std::string>& args);
    invoke_result InvokeQmDaqGetDevices(const std::vector<std::string>& args);

    // "<model>,<id>" of a device to close once and open again on a later
    // refresh. Safe from any thread.
    void SetDropOnceKey(const std::string& model_and_id);
    std::string DropOnceKey() const;

    // Copies taken under the lock.
    std::string OnlineNames() const;
    std::map<std::string, std::string> NameToUri() const;
    // The open device of a key, or nullptr.
    std::shared_ptr<QmDaqDevice> Device(const std::string& key) const;

    // Stops the replier and closes every open device, in key order; later
    // refreshes do nothing. Run it while the task server still exists, so
    // that each closing device's DeviceRemoveEvent reaches it.
    void Shutdown();

private:
    Config config_;
    std::shared_ptr<zmq::context_t> context_;

    mutable std::mutex devices_mutex_;  // the map only; devices close outside it
    std::map<std::string, std::shared_ptr<QmDaqDevice>> devices_;

    mutable std::shared_mutex lock_;  // online_names_, name_to_uri_
    std::string online_names_;
    std::map<std::string, std::string> name_to_uri_;

    SeenMap previous_;
    std::set<std::string> previous_model_ids_;
    TaskRows task_list_;
    // Dropped keys kept open for their tasks on the last refresh.
    std::set<std::string> held_;
    // Network keys not opened on the last refresh because another address
    // with their model and id is open (logged when it began).
    std::set<std::string> conflicts_;

    mutable std::mutex drop_mutex_;
    std::string drop_once_key_;

    bool shut_down_ = false;

    bool HasTasks(const std::string& key) const;

    std::unique_ptr<ZmqReplier> replier_;
    std::unique_ptr<ZmqPublisher> publisher_;
};

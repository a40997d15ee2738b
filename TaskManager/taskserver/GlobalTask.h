// The daemon's task server: the task table, the "QmDaqGlobalTask" replier
// with every task request, the device-task requests it sends, and the event
// server that keeps the online view current and removes the tasks of vanished
// devices and ended clients.
#pragma once

#include "TaskManager/taskdata/TaskInfo.h"
#include "TaskManager/taskserver/GlobalTaskEventServer.h"
#include "common/contexts.h"
#include "common/global_task_event.h"
#include "common/invoke_result.h"
#include "common/request_timeouts.h"
#include "common/task_settings.h"
#include "common/zmq_replier.h"

#include <atomic>
#include <chrono>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

class PidMonitor;
class QmDaqOnlineDeviceInfoManager;

namespace qm_capture {
class ChannelDataBus;
class SampleRoadBudget;
}  // namespace qm_capture

namespace qm_protocol {
class task_data_collector;
}

// The daemon's parts the task server uses; they outlive it.
struct GlobalTaskServices {
    QmDaqOnlineDeviceInfoManager& view;    // the online devices as their events tell
    PidMonitor& pids;                      // the watch of the tasks' client processes
    qm_capture::ChannelDataBus& bus;       // where the collectors take the captures' blocks
    qm_capture::SampleRoadBudget& budget;  // the collectors' memory, shared by the running tasks
    const DaemonContexts& contexts;        // device requests, the data path's sync, task events
};

// Why a task ended, as "QmDaqGetTaskState" tells its creator.
invoke_result ClearedElsewhere(const std::string& task);
// A clear that named the creator's process: its own, or another program's
// in its name; only the latter ever asks.
invoke_result ClearedInCreatorsName(const std::string& task);
invoke_result DeviceLeft(const std::string& task, const std::string& device);
// A task of a creator whose record of the end made room for later ones.
invoke_result CauseNoLongerKnown(const std::string& task);

class GlobalTask {
public:
    using Arguments = std::vector<std::string>;

    static constexpr int kStatusRunning = 0;
    static constexpr int kStatusStopped = 1;
    // A device-task request never waits longer than this (outside a client
    // request, as long as any request).
    static constexpr int kDeviceRequestTimeoutMs = kDefaultRequestTimeoutMs;
    // What one client request may spend waiting on devices, less than the
    // client waits for its answer.
    static constexpr int kRequestBudgetMs = kTaskRequestBudgetMs;
    static constexpr int kMinDeviceRequestTimeoutMs = 250;
    // How many ended tasks the server remembers for their creators; a
    // creator whose records made room for later ones is remembered by its
    // pid text until it ends, up to kForgottenCreatorsKept of them.
    static constexpr std::size_t kEndedTasksKept = 1024;
    static constexpr std::size_t kForgottenCreatorsKept = 4096;

    explicit GlobalTask(const GlobalTaskServices& services);
    ~GlobalTask();
    GlobalTask(const GlobalTask&) = delete;
    GlobalTask& operator=(const GlobalTask&) = delete;

    // The "QmDaqGlobalTask" replier has bound its endpoint.
    bool IsServing() const { return replier_.IsServing(); }
    // Stops the "QmDaqGlobalTask" replier ahead of the destruction, so that
    // a stopping daemon can wait for it alongside its other servers; the
    // event server runs on until the destruction. From then on no request to
    // a device waits for its answer: the devices close with the daemon, their
    // records go with them, and one whose server has stopped never answers.
    void StopRequests()
    {
        stopping_ = true;
        replier_.Stop();
    }

    std::string OnRequestMsg(const std::string& operation, const Arguments& arguments);
    void OnEventMsg(const std::string& text);

    // Splits "device/channel" items into runs of one device and kind (input
    // or output, IsOutputChannel). False for an item without a device
    // or channel.
    static bool SplitChannelsByDevice(const Arguments& items, std::vector<TaskDeviceChannels>& adc,
                                      std::vector<TaskDeviceChannels>& dac);

    // The answer to a request for a task the table does not hold, logged
    // once for every request: "task : "<task>", <action> failed, there is no such task".
    static invoke_result NoSuchTask(const std::string& task, std::string_view action);
    // request: a text built from its declaration (common/protocol.h).
    invoke_result DoDeviceTaskRequest(const std::string& device, const std::string& request);
    // Checks that the entries' channels exist and no other task than `task`
    // holds them, that their devices agree on model and frequency. A
    // sampling setting the device gives as no number fails the check on a
    // start; before it (tolerate_unset) the frequency is left out, as the
    // task's timing is still to be written.
    bool CheckAdcChannels(const std::vector<TaskDeviceChannels>& adc, const std::string& task = std::string(),
                          bool tolerate_unset = false);
    // The channels that tasks other than `except` hold, per device.
    std::map<std::string, std::set<std::string>> HeldChannels(const std::string& except) const;
    // The output entries' channels exist and no other task holds them.
    bool AreOutputChannelsFree(const std::vector<TaskDeviceChannels>& dac, const std::string& task) const;

    // The devices of entries, each once, in order of first appearance.
    static std::vector<std::string> DistinctDevices(const std::vector<TaskDeviceChannels>& entries);

private:
    using TaskTable = std::map<std::string, TaskInfo>;

    // The requests, reached through OnRequestMsg's table, which has checked
    // the argument count.
    invoke_result InvokeQmDaqGetTasks(const Arguments& arguments);
    invoke_result InvokeQmDaqCreateTask(const Arguments& arguments);
    invoke_result InvokeQmDaqClearTask(const Arguments& arguments);
    invoke_result InvokeQmDaqGetTaskAttributes(const Arguments& arguments);
    invoke_result InvokeQmDaqGetTaskState(const Arguments& arguments);
    invoke_result InvokeQmDaqSetTaskAttributes(const Arguments& arguments);
    invoke_result InvokeTerminateTask(const Arguments& arguments);
    // Task start and stop with their collector steps (GlobalTaskStartStop.cpp).
    invoke_result InvokeQmDaqStartTask(const Arguments& arguments);
    invoke_result InvokeQmDaqStopTask(const Arguments& arguments);

    invoke_result RequestSetTaskAttribute(const TaskInfo& task, const TaskDeviceChannels& entry, bool input);

    // A request that names its caller's pid (the argument at `at`) on a task
    // another process created: refused with TaskNotOwned, logged. Requests
    // without the argument are not checked.
    std::optional<invoke_result> RefuseOtherCaller(const std::string& request, const Arguments& arguments,
                                                   std::size_t at, const TaskInfo& info) const;
    std::optional<invoke_result> RefuseOtherCaller(const std::string& request, const std::string* caller,
                                                   const TaskInfo& info) const;
    // Remembers why a task ended, for its creator's "QmDaqGetTaskState".
    void NoteEnded(const TaskInfo& info, invoke_result cause);
    void ForgetEnded(const std::string& task, const std::string& pid);
    // The creator's process ended: nobody is left to ask about its tasks.
    void ForgetCreator(const std::string& pid);
    // Where "QmDaqSetTaskAttributes" names its caller's pid: after the
    // channel items; arguments.size() when it names none.
    static std::size_t SetterCallerAt(const Arguments& arguments);

    void OnDeviceRemoveEvent(const DeviceRemoveEvent& event);
    void OnTaskPidTerminateEvent(const TaskPidTerminateEvent& event);
    TaskTable::iterator FindTaskByDevice(TaskTable::iterator from, TaskTable::iterator to, const std::string& device);

    // Takes the task's collector out of its slot, stops and joins it; its
    // data endpoints close.
    void StopCollector(const std::string& task);
    // Stops and joins the task's collector but keeps it, its data endpoints
    // bound, until the task is cleared or started again: a client that is
    // behind reads on what was sent before the stop.
    void EndCollection(const std::string& task);
    // A device stop that ran out of time marks the task's stop as pending
    // (logged); other failures change nothing.
    void NoteLateStop(TaskInfo& info, const std::string& task, const std::string& device, const invoke_result& result);
    // The steps of a start. The device parts started so far, with their
    // start replies.
    struct StartedParts {
        struct Part {
            std::vector<std::string> devices;
            std::vector<std::string> replies;
        };
        Part adc;
        Part dac;
    };
    // Every check, before any device is told anything; info is the task's
    // record once it is found.
    // A device value that is no number is left to the start when the task's
    // settings write the device's sampling anew.
    invoke_result CheckStart(const std::string& task, TaskInfo*& info, const TaskSettings& settings);
    // Output parts first, then input parts; stops at the first failure.
    // settings: the task's own, carried by its start; each input device gets
    // its items with its start.
    invoke_result StartDevices(const std::string& task, const TaskInfo& info, const TaskSettings& settings,
                               StartedParts& started);
    // Makes the start reply from the devices' replies and, for an input
    // task, starts its collector with the capture's block size.
    // The trigger, pretrigger and sample count of the reply are the task's
    // settings where it carried them.
    invoke_result StartCollector(const std::string& task, const TaskInfo& info, const TaskSettings& settings,
                                 const StartedParts& started);
    // Stops the device parts a failed start had already started; failures
    // are logged only.
    void RollBackStart(const std::string& task, const StartedParts& started);
    // "StopAdcTask" (input) or "StopDacTask" to one device; a failure other
    // than "already stopped" is logged.
    invoke_result StopDevicePart(const std::string& task, const std::string& device, bool input);
    // "TerminateTask" to each distinct device of the task, input devices
    // first, except `skip`; failures are logged only.
    void TerminateOnDevices(const TaskInfo& task, const std::string& skip = std::string());

    int DeviceRequestTimeoutMs() const;
    // Marks the budget spent when a device wait of timeout_ms timed out.
    invoke_result NoteTimeOut(invoke_result result, int timeout_ms);
    int AttributeRequestTimeoutMs() const;

    // Held by every request and event handler for its whole run.
    std::mutex table_lock_;
    TaskTable tasks_;
    // Only ever touched under table_lock_.
    std::map<std::string, std::shared_ptr<qm_protocol::task_data_collector>> collectors_;
    // Tasks that ended otherwise than by their creator's clear, by name and
    // creator's pid text, with the cause; oldest first in ended_order_.
    std::map<std::pair<std::string, std::string>, invoke_result> ended_;
    std::deque<std::pair<std::string, std::string>> ended_order_;
    // Creators' pid texts whose records made room for later ones, oldest
    // first in forgotten_order_; a creator leaves when its process ends.
    std::set<std::string> forgotten_;
    std::deque<std::string> forgotten_order_;
    // Deadline of the client request being handled; empty for event work.
    std::optional<std::chrono::steady_clock::time_point> request_deadline_;
    // A device wait bounded by the rest of the request's budget timed out.
    bool budget_spent_ = false;
    // Set by StopRequests: device requests give up their waits.
    std::atomic<bool> stopping_{false};

    QmDaqOnlineDeviceInfoManager& view_;
    qm_capture::ChannelDataBus& bus_;
    qm_capture::SampleRoadBudget& budget_;
    const DaemonContexts contexts_;
    ZmqReplier replier_;
    GlobalTaskEventServer event_server_;
    PidMonitor& pid_monitor_;
};

/*
 * Serves the task manager's requests over a table of tasks keyed by name, each holding its
 * creator's pid, executable, channel text and per-device input and output entries. Requests run
 * one at a time under table_lock_, each with a deadline from which the device request waits take
 * their timeouts. Channel changes are checked against every other task's holdings and the devices'
 * information before any device is told, and the table changes only after the devices accept. A
 * task that ends leaves a cause keyed by name and pid in a bounded record, so its creator's state
 * query can learn why it is gone. When that record overflows, the creator's pid is kept in a
 * second bounded set, and the creator is told the cause is no longer known.
 */
#include "TaskManager/taskserver/GlobalTask.h"

#include "TaskManager/taskserver/PidMonitor.h"
#include "TaskManager/taskserver/QmDaqOnlineDeviceInfoManager.h"
#include "TaskManager/taskserver/TaskNumberText.h"
#include "common/attribute_names.h"
#include "common/channel_kind.h"
#include "common/coded_error.h"
#include "common/endpoints.h"
#include "common/log.h"
#include "common/protocol.h"
#include "common/request_table.h"
#include "common/invoke_result.h"
#include "common/string_util.h"
#include "common/task_name.h"
#include "common/zmq_requestor.h"

#include <fmt/format.h>

#include <algorithm>
#include <cstddef>
#include <functional>
#include <set>

namespace {

// The names get-task-attributes answers to, comma-joined, returned as the answer for the
// kAttributes name itself.
const std::string kTaskAttributes =
    fmt::format("{},{},{},{},{},{},{}", qm_attr::kAttributes, qm_attr::kTaskName, qm_attr::kTaskPid, qm_attr::kTaskExe,
                qm_attr::kChannels, qm_attr::kChannelsAvailable, qm_attr::kTaskStatus);

// A success whose code is the text's length in bytes: "a,b" gives code 3. Callers treat only a
// negative code as failure, so an empty text still succeeds.
invoke_result TextResult(const std::string& text)
{
    return invoke_result{static_cast<int>(text.size()), text};
}

// Sends a request text to the device's task request server; the wait for
// the answer ends early once go_on turns false.
invoke_result RequestDeviceTask(const std::shared_ptr<zmq::context_t>& context, const std::string& device,
                                const std::string& command, int timeout_ms, const std::function<bool()>& go_on)
{
    // A requestor is built for each call, on the endpoint formatted with the device name, and is
    // discarded once the reply or the timeout comes.
    const ZmqRequestor requestor(FormatEndpoint(DeviceTaskRequestInprocEndpoint, device),
                                 fmt::format("device<{}> task request", device), context, timeout_ms);
    return requestor.DoRequestAndGetReplyMsg(command, go_on);
}

}  // namespace

// Causes that NoteEnded stores and get-task-state hands back: a clear without a caller pid, or a
// terminate, is recorded as cleared elsewhere.
invoke_result ClearedElsewhere(const std::string& task)
{
    return {Code(ErrorCode::TaskNotFound), qm_protocol::TaskGoneText(task, qm_protocol::task_gone::kClearedElsewhere)};
}

// A clear that named a caller pid. It got past RefuseOtherCaller, so that pid is the creator's.
invoke_result ClearedInCreatorsName(const std::string& task)
{
    return {Code(ErrorCode::TaskNotFound),
            qm_protocol::TaskGoneText(task, qm_protocol::task_gone::kClearedInCreatorsName)};
}

// Carries the DeviceOffline code rather than TaskNotFound, with the leaving device named in the
// text.
invoke_result DeviceLeft(const std::string& task, const std::string& device)
{
    return {Code(ErrorCode::DeviceOffline),
            qm_protocol::TaskGoneText(task, qm_protocol::task_gone::DeviceLeft(device))};
}

// Returned when the (name, pid) cause was dropped from ended_ but the pid is still in forgotten_.
invoke_result CauseNoLongerKnown(const std::string& task)
{
    return {Code(ErrorCode::TaskNotFound),
            qm_protocol::TaskGoneText(task, qm_protocol::task_gone::kCauseNoLongerKnown)};
}

namespace {

bool HasDevice(const std::vector<TaskDeviceChannels>& entries, const std::string& device)
{
    return std::any_of(entries.begin(), entries.end(), [&](const auto& e) { return e.device == device; });
}

}  // namespace

// Device names in order of first appearance, without repeats. One device can have several entries,
// so entries for A, B, A give {A, B}, and each device gets a single request.
std::vector<std::string> GlobalTask::DistinctDevices(const std::vector<TaskDeviceChannels>& entries)
{
    std::vector<std::string> devices;
    for (const auto& entry : entries) {
        if (std::find(devices.begin(), devices.end(), entry.device) == devices.end()) {
            devices.push_back(entry.device);
        }
    }
    return devices;
}

// The replier and event server are started in the body, after every member is built, because their
// callbacks call into this object.
GlobalTask::GlobalTask(const GlobalTaskServices& services)
    : view_(services.view),
      bus_(services.bus),
      budget_(services.budget),
      contexts_(services.contexts),
      replier_(QmDaqGlobalTaskEndpoint, "task manager",
               [this](const std::string& operation, const Arguments& arguments) {
                   return OnRequestMsg(operation, arguments);
               }),
      event_server_(GlobalTaskEventServerEndpoint, "global_task_event_server", contexts_.task_events,
                    [this](const std::string& text) { OnEventMsg(text); }),
      pid_monitor_(services.pids)
{
    replier_.Start();
    event_server_.start();
}

// Both servers are stopped before any member is destroyed, so that no callback runs against a
// half-destroyed object.
GlobalTask::~GlobalTask()
{
    replier_.Stop();
    event_server_.stop();
}

// The lock is held for the whole request, device waits included, so reservations and the table
// never change between a check and its use.
std::string GlobalTask::OnRequestMsg(const std::string& operation, const Arguments& arguments)
{
    std::lock_guard lock(table_lock_);
    const auto start = std::chrono::steady_clock::now();
    request_deadline_ = start + std::chrono::milliseconds(kRequestBudgetMs);
    // Clears the deadline on every exit, exceptions included, so that timeouts asked for outside a
    // request fall back to their full values.
    struct DeadlineReset {
        std::optional<std::chrono::steady_clock::time_point>& deadline;
        ~DeadlineReset() { deadline.reset(); }
    } reset{request_deadline_};
    // Set by NoteTimeOut when a wait that was cut to the remaining budget runs out.
    budget_spent_ = false;

    static constexpr RequestEntry<GlobalTask> kRequests[] = {
        Serve(qm_protocol::kGetTasks, &GlobalTask::InvokeQmDaqGetTasks),
        Serve(qm_protocol::kCreateTask, &GlobalTask::InvokeQmDaqCreateTask),
        Serve(qm_protocol::kClearTask, &GlobalTask::InvokeQmDaqClearTask),
        Serve(qm_protocol::kStartTask, &GlobalTask::InvokeQmDaqStartTask),
        Serve(qm_protocol::kStopTask, &GlobalTask::InvokeQmDaqStopTask),
        Serve(qm_protocol::kGetTaskAttributes, &GlobalTask::InvokeQmDaqGetTaskAttributes),
        Serve(qm_protocol::kGetTaskState, &GlobalTask::InvokeQmDaqGetTaskState),
        Serve(qm_protocol::kSetTaskAttributes, &GlobalTask::InvokeQmDaqSetTaskAttributes),
        Serve(qm_protocol::kTerminateTask, &GlobalTask::InvokeTerminateTask),
    };
    const invoke_result result = DispatchRequest(kRequests, *this, operation, arguments);

    const auto elapsed =
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start).count();
    // Logged when the request ran past its budget or a wait used up what was left, even if the
    // clock reads just under.
    if (elapsed >= kRequestBudgetMs || budget_spent_) {
        LogError(fmt::format("request \"{}\" took {} ms and spent its budget of {} ms", operation, elapsed,
                             kRequestBudgetMs));
    }
    return to_json_format_string(result);
}

// Items are "device/channel". Adjacent items of the same device and direction join one entry, and
// any change closes it. For A/ai0, A/ai1, B/ai0, A/ai2, all inputs, the result is three input
// entries: A with two channels, B, and A again. Fields after the second are ignored. A bad item
// returns false at once, with adc and dac possibly holding partial entries, which the caller
// drops. An empty list succeeds with both vectors empty.
bool GlobalTask::SplitChannelsByDevice(const Arguments& items, std::vector<TaskDeviceChannels>& adc,
                                       std::vector<TaskDeviceChannels>& dac)
{
    std::optional<TaskDeviceChannels> current;
    bool current_output = false;
    // Moves the open entry to the vector for its direction, if there is one.
    auto close_current = [&] {
        if (current) {
            (current_output ? dac : adc).push_back(std::move(*current));
            current.reset();
        }
    };
    for (const auto& item : items) {
        const auto fields = Split(item, "/");
        if (fields.size() < 2 || fields[0].empty() || fields[1].empty()) {
            return false;
        }
        const std::string& device = fields[0];
        const std::string& channel = fields[1];
        const bool output = IsOutputChannel(channel);
        if (current && current->device == device && current_output == output) {
            current->channels.push_back(channel);
            continue;
        }
        close_current();
        current = TaskDeviceChannels{{channel}, device};
        current_output = output;
    }
    close_current();
    return true;
}

// The remaining budget, rounded up and clamped. With 2.3 ms left the wait is 3 ms. With the
// deadline already past it is the minimum, so a late wait can still outlast the deadline by that
// much.
int GlobalTask::DeviceRequestTimeoutMs() const
{
    if (!request_deadline_) {
        return kDeviceRequestTimeoutMs;
    }
    // Rounded up: the wait must not end before the deadline.
    const auto remaining =
        std::chrono::ceil<std::chrono::milliseconds>(*request_deadline_ - std::chrono::steady_clock::now()).count();
    return static_cast<int>(std::clamp<long long>(remaining, kMinDeviceRequestTimeoutMs, kDeviceRequestTimeoutMs));
}

// A quarter of what is left, truncated, between 100 ms and the attribute maximum. With 2000 ms
// left it is 500 ms, if the maximum allows, leaving room for further waits in the same request.
int GlobalTask::AttributeRequestTimeoutMs() const
{
    constexpr int kMax = QmDaqOnlineDeviceInfoManager::kAttributeRequestTimeoutMs;
    if (!request_deadline_) {
        return kMax;
    }
    const auto remaining =
        std::chrono::duration_cast<std::chrono::milliseconds>(*request_deadline_ - std::chrono::steady_clock::now())
            .count();
    return static_cast<int>(std::clamp<long long>(remaining / 4, 100, kMax));
}

// A timeout below the full device timeout shows the wait was given only the rest of the budget.
invoke_result GlobalTask::NoteTimeOut(invoke_result result, int timeout_ms)
{
    // A wait that was given what was left of the budget and ran out spent
    // the budget, even when ZeroMQ's millisecond clock ended it a little early.
    if (result.code == Code(ErrorCode::RequestTimeout) && request_deadline_ && timeout_ms < kDeviceRequestTimeoutMs) {
        budget_spent_ = true;
    }
    return result;
}

// When stopping_ turns true, go_on ends the wait early, and this comes back as RequestTimeout.
invoke_result GlobalTask::DoDeviceTaskRequest(const std::string& device, const std::string& request)
{
    const int timeout = DeviceRequestTimeoutMs();
    invoke_result result =
        RequestDeviceTask(contexts_.device_requests, device, request, timeout, [this] { return !stopping_.load(); });
    if (result.code == Code(ErrorCode::RequestTimeout) && stopping_) {
        // Not marked as a spent budget: the wait was cut by the stop, not by the deadline.
        result.message = "the daemon is stopping: the device's answer was not awaited.";
        return result;
    }
    return NoteTimeOut(std::move(result), timeout);
}

// For each device, the union of the input and output channels held by every task except the one
// named, so a task never conflicts with its own channels.
std::map<std::string, std::set<std::string>> GlobalTask::HeldChannels(const std::string& except) const
{
    std::map<std::string, std::set<std::string>> held;
    for (const auto& [name, info] : tasks_) {
        if (name == except) continue;
        for (const auto* part : {&info.adc, &info.dac})
            for (const auto& entry : *part)
                held[entry.device].insert(entry.channels.begin(), entry.channels.end());
    }
    return held;
}

// Each output entry is checked with the channels other tasks hold on its device, or an empty set
// when they hold none there. The first refusal ends the check.
bool GlobalTask::AreOutputChannelsFree(const std::vector<TaskDeviceChannels>& dac, const std::string& task) const
{
    static const std::set<std::string> kNone;
    const auto held = HeldChannels(task);
    for (const auto& entry : dac) {
        const auto found = held.find(entry.device);
        if (!view_.AreChannelsFree(entry.device, entry.channels, false, found == held.end() ? kNone : found->second)) {
            LogError("the request channels are not all available.");
            return false;
        }
    }
    return true;
}

// Each entry's channels must be free. Each device's information is refreshed once, then a set of
// frequencies and models is built, and more than one of either is refused. With tolerate_unset, an
// InvalidArgument from the refresh is logged and that device's frequency is left out, but its
// model still counts. Any other error propagates out of the request.
bool GlobalTask::CheckAdcChannels(const std::vector<TaskDeviceChannels>& adc, const std::string& task,
                                  bool tolerate_unset)
{
    static const std::set<std::string> kNone;
    const auto held = HeldChannels(task);
    std::set<std::uint64_t> frequencies;
    std::set<std::string> models;
    std::set<std::string> updated;
    std::set<std::string> unset;
    // Only two devices can disagree on a frequency; a single device's is
    // read by its capture alone.
    const bool compare_frequencies = DistinctDevices(adc).size() > 1;
    for (const auto& entry : adc) {
        const auto found = held.find(entry.device);
        if (!view_.AreChannelsFree(entry.device, entry.channels, true, found == held.end() ? kNone : found->second)) {
            LogError("the request channels are not all available.");
            return false;
        }
        // The insert succeeds only the first time a device appears, since SplitChannelsByDevice
        // can give one device several entries.
        if (updated.insert(entry.device).second) {
            try {
                view_.UpdateAdcDeviceInfo(entry.device, AttributeRequestTimeoutMs(), compare_frequencies);
            } catch (const coded_error& e) {
                if (!tolerate_unset || e.code() != ErrorCode::InvalidArgument) throw;
                LogError(fmt::format("task : \"{}\", {}; checked again when the task starts", task, e.what()));
                unset.insert(entry.device);
            }
        }
        const auto info = view_.GetDeviceInfo(entry.device);
        if (info) {
            if (info->adc && unset.count(entry.device) == 0) {
                frequencies.insert(info->adc->sampling_frequency);
            }
            models.insert(info->device_model);
        }
    }
    if (frequencies.size() >= 2) {
        LogError("the request channels have different frequency.");
        return false;
    }
    if (models.size() >= 2) {
        LogError("the request channels have different model.");
        return false;
    }
    return true;
}

// Names in the table's iteration order, joined into one text. An empty table gives an empty,
// successful text.
invoke_result GlobalTask::InvokeQmDaqGetTasks(const Arguments&)
{
    std::vector<std::string> names;
    names.reserve(tasks_.size());
    for (const auto& [name, info] : tasks_) {
        names.push_back(name);
    }
    return TextResult(Join(names));
}

invoke_result GlobalTask::InvokeQmDaqCreateTask(const Arguments& arguments)
{
    const std::string& task = arguments[0];
    if (!IsCreatableTaskName(task)) {
        LogError(fmt::format("task : \"{}\", task create failed, the task name is invalid.", task));
        return make_invoke_result(ErrorCode::InvalidTaskName);
    }
    if (tasks_.count(task) != 0) {
        LogError(fmt::format("task : \"{}\", task create failed, the task already exist.", task));
        return make_invoke_result(ErrorCode::TaskExists);
    }
    // Checked before anything is stored, so that a refused create leaves no
    // task that nothing would ever remove.
    const auto pid = qm_taskserver::ParseClientPid(arguments[1]);
    if (!pid || !qm_taskserver::IsOwnLiveProcess(*pid)) {
        LogError(fmt::format("task : \"{}\", task create failed, invalid pid : \"{}\"", task, arguments[1]));
        return make_invoke_result(ErrorCode::InvalidArgument);
    }
    TaskInfo info;
    info.Name = task;
    info.PID = arguments[1];
    info.EXE = arguments[2];
    info.status = kStatusStopped;
    // A cause left by an earlier task of the same name and pid would otherwise answer
    // get-task-state before the new task.
    ForgetEnded(task, info.PID);
    tasks_.emplace(task, std::move(info));
    pid_monitor_.AddPid(*pid);
    return make_invoke_result(0);
}

// The caller is the argument at position at. When there is none, the request is not checked.
std::optional<invoke_result> GlobalTask::RefuseOtherCaller(const std::string& request, const Arguments& arguments,
                                                           std::size_t at, const TaskInfo& info) const
{
    return RefuseOtherCaller(request, arguments.size() > at ? &arguments[at] : nullptr, info);
}

std::optional<invoke_result> GlobalTask::RefuseOtherCaller(const std::string& request, const std::string* caller,
                                                           const TaskInfo& info) const
{
    // A missing caller or the creator's own pid is let through. Any other pid gets TaskNotOwned.
    if (caller == nullptr || *caller == info.PID) {
        return std::nullopt;
    }
    LogError(fmt::format("task : \"{}\", {} refused, pid \"{}\" did not create it (pid \"{}\" did)", info.Name, request,
                         *caller, info.PID));
    return make_invoke_result(ErrorCode::TaskNotOwned);
}

// insert_or_assign replaces a repeated key's cause without adding a second order entry. Past
// kEndedTasksKept, the oldest cause is dropped, oldest first, and its pid is marked in forgotten_,
// which drops its own oldest pid past kForgottenCreatorsKept.
void GlobalTask::NoteEnded(const TaskInfo& info, invoke_result cause)
{
    const auto key = std::make_pair(info.Name, info.PID);
    if (ended_.insert_or_assign(key, std::move(cause)).second) {
        ended_order_.push_back(key);
    }
    while (ended_order_.size() > kEndedTasksKept) {
        // The creator may still ask: it learns that the cause is gone, not
        // that the daemon ended.
        const std::string& pid = ended_order_.front().second;
        if (forgotten_.insert(pid).second) {
            forgotten_order_.push_back(pid);
            if (forgotten_order_.size() > kForgottenCreatorsKept) {
                LogError(fmt::format("pid \"{}\", no longer told that its ended tasks' causes are gone",
                                     forgotten_order_.front()));
                forgotten_.erase(forgotten_order_.front());
                forgotten_order_.pop_front();
            }
        }
        ended_.erase(ended_order_.front());
        ended_order_.pop_front();
    }
}

// Removes every ended cause of the pid and its forgotten mark, so later queries from that pid get
// TaskNotOwned.
void GlobalTask::ForgetCreator(const std::string& pid)
{
    for (auto it = ended_order_.begin(); it != ended_order_.end();) {
        if (it->second == pid) {
            ended_.erase(*it);
            it = ended_order_.erase(it);
        } else {
            ++it;
        }
    }
    if (forgotten_.erase(pid) != 0) {
        forgotten_order_.erase(std::find(forgotten_order_.begin(), forgotten_order_.end(), pid));
    }
}

// ended_ and ended_order_ hold the same keys, so a key erased from the map is always found in the
// list.
void GlobalTask::ForgetEnded(const std::string& task, const std::string& pid)
{
    const auto key = std::make_pair(task, pid);
    if (ended_.erase(key) != 0) {
        ended_order_.erase(std::find(ended_order_.begin(), ended_order_.end(), key));
    }
}

invoke_result GlobalTask::NoSuchTask(const std::string& task, std::string_view action)
{
    // A caller's mistake (or a second clear), not the daemon's error.
    LogInfo(fmt::format("task : \"{}\", {} failed, there is no such task", task, action));
    return make_invoke_result(ErrorCode::TaskNotFound);
}

// Order: owner check, a retry of a stop left pending, a refusal while running, destroy on the
// input devices and then on the output devices, the collector stopped, the cause recorded, and the
// entry erased. Any device failure returns with the task still in the table.
invoke_result GlobalTask::InvokeQmDaqClearTask(const Arguments& arguments)
{
    const std::string& task = arguments[0];
    const auto it = tasks_.find(task);
    if (it == tasks_.end()) return NoSuchTask(task, "task destroy");
    if (auto refused = RefuseOtherCaller("task destroy", arguments, 1, it->second)) {
        return *refused;
    }
    if (it->second.status == kStatusRunning && it->second.stop_pending) {
        // An earlier stop gave up waiting for a device that went on stopping:
        // finish the stop first.
        LogInfo(fmt::format("task : \"{}\", an earlier stop did not finish in time, stopping again", task));
        // Takes the same arguments, so the stop passes the same owner check. If it fails, the
        // status stays running and the check below refuses.
        const invoke_result stopped = InvokeQmDaqStopTask(arguments);
        if (stopped.code < 0) {
            LogError(fmt::format("task : \"{}\", task destroy failed, the task could not be stopped, result : \"{}\"",
                                 task, stopped.message));
        }
    }
    if (it->second.status == kStatusRunning) {
        LogError(fmt::format("task : \"{}\", task destroy failed, task is running", task));
        return make_invoke_result(ErrorCode::TaskRunningCannotDestroy);
    }
    // A device that no longer holds the task (TaskNotFound) dropped its part in an
    // earlier partial clear: the clear goes on, so that a retry can finish it.
    for (const auto& device : DistinctDevices(it->second.adc)) {
        invoke_result result = DoDeviceTaskRequest(device, qm_protocol::kDestroyAdcTask.Text(task));
        if (result.code < 0 && result.code != Code(ErrorCode::TaskNotFound)) {
            LogError(fmt::format("task : \"{}\", device : \"{}\", adc task destroy failed, result : \"{}\"", task,
                                 device, result.message));
            return result;
        }
    }
    for (const auto& device : DistinctDevices(it->second.dac)) {
        invoke_result result = DoDeviceTaskRequest(device, qm_protocol::kDestroyDacTask.Text(task));
        if (result.code < 0 && result.code != Code(ErrorCode::TaskNotFound)) {
            LogError(fmt::format("task : \"{}\", device : \"{}\", dac task destroy failed, result : \"{}\"", task,
                                 device, result.message));
            return result;
        }
    }
    // Stopped only once every device has dropped the task, so a failed clear leaves the collector
    // running for the task that is still there.
    StopCollector(task);
    // Recorded whoever sent it: a request can name the creator's pid without
    // coming from its program, and the creator may then ask why.
    NoteEnded(it->second, arguments.size() < 2 ? ClearedElsewhere(task) : ClearedInCreatorsName(task));
    tasks_.erase(it);
    LogInfo(fmt::format("task : \"{}\", task destroyed successfully.", task));
    return make_invoke_result(0);
}

// No owner check is made: any caller may read any task's attributes.
invoke_result GlobalTask::InvokeQmDaqGetTaskAttributes(const Arguments& arguments)
{
    const std::string& task = arguments[0];
    const std::string& attribute = arguments[1];
    const auto it = tasks_.find(task);
    if (it == tasks_.end()) return NoSuchTask(task, "get task attributes");
    const TaskInfo& info = it->second;
    if (attribute == qm_attr::kAttributes) {
        return TextResult(kTaskAttributes);
    }
    if (attribute == qm_attr::kTaskPid) {
        return TextResult(info.PID);
    }
    if (attribute == qm_attr::kTaskExe) {
        return TextResult(info.EXE);
    }
    if (attribute == qm_attr::kTaskName) {
        return TextResult(info.Name);
    }
    if (attribute == qm_attr::kChannels) {
        return TextResult(info.Channels);
    }
    if (attribute == qm_attr::kChannelsAvailable) {
        // What no task holds, read under the table lock like every
        // reservation, so that it is exact between requests.
        return TextResult(view_.GetChannelsFree(HeldChannels(std::string())));
    }
    if (attribute == qm_attr::kTaskStatus) {
        return TextResult(info.status == kStatusRunning ? qm_protocol::kTaskRunning : qm_protocol::kTaskStopped);
    }
    LogError(fmt::format("task : \"{}\", attr : \"{}\", invalid task attribute name", task, attribute));
    return make_invoke_result(ErrorCode::NoSuchTaskAttribute);
}

// The ended cause is checked first, keyed by name and pid, so another pid's new task of the same
// name does not hide it. Then comes the live task with that pid, then the forgotten mark, and
// TaskNotOwned last.
invoke_result GlobalTask::InvokeQmDaqGetTaskState(const Arguments& arguments)
{
    const std::string& task = arguments[0];
    const std::string& pid = arguments[1];
    if (const auto ended = ended_.find({task, pid}); ended != ended_.end()) {
        return ended->second;
    }
    const auto it = tasks_.find(task);
    if (it == tasks_.end() || it->second.PID != pid) {
        // Ended here, its record made room for later ones.
        if (forgotten_.count(pid) != 0) return CauseNoLongerKnown(task);
        // This server never ran that process's task of the name.
        return make_invoke_result(ErrorCode::TaskNotOwned);
    }
    return TextResult(it->second.status == kStatusRunning ? qm_protocol::kTaskRunning : qm_protocol::kTaskStopped);
}

// One request per device entry, carrying the task's name, pid and executable and the entry's
// channels joined.
invoke_result GlobalTask::RequestSetTaskAttribute(const TaskInfo& task, const TaskDeviceChannels& entry, bool input)
{
    const auto& request = input ? qm_protocol::kSetTaskAdcAttribute : qm_protocol::kSetTaskDacAttribute;
    return DoDeviceTaskRequest(entry.device, request.Text(task.Name, task.PID, task.EXE, Join(entry.channels)));
}

// Arguments are task, attribute, items, and then an optional caller. {t, Channels, A/ai0, 1234}
// gives 3. {t, Channels, A/ai0} gives its size, 3, meaning there is no caller. In both cases the
// items run from 2 up to the returned index.
std::size_t GlobalTask::SetterCallerAt(const Arguments& arguments)
{
    // Every channel item holds a "/": a last argument without one, after at
    // least one item, names the caller.
    if (arguments.size() < 4) return arguments.size();
    const std::string& last = arguments.back();
    if (last.empty() || last.find('/') != std::string::npos) return arguments.size();
    return arguments.size() - 1;
}

invoke_result GlobalTask::InvokeQmDaqSetTaskAttributes(const Arguments& arguments)
{
    const std::string& task = arguments[0];
    const auto it = tasks_.find(task);
    if (it == tasks_.end()) return NoSuchTask(task, "set task attributes");
    const std::size_t caller_at = SetterCallerAt(arguments);
    if (auto refused = RefuseOtherCaller("set task attributes", arguments, caller_at, it->second)) {
        return *refused;
    }
    if (it->second.status == kStatusRunning) {
        LogError(fmt::format("task : \"{}\", task is running, can not set attributes", task));
        return make_invoke_result(ErrorCode::TaskRunningAttributeLocked);
    }
    if (arguments[1] != qm_attr::kChannels) {
        LogError(fmt::format("task : \"{}\", attr_name : \"{}\", cannot set this attribute.", task, arguments[1]));
        return make_invoke_result(ErrorCode::TaskAttributeNotSettable);
    }
    // Excludes the caller, so the stored Channels text and the split see only the channel items.
    const Arguments items(arguments.begin() + 2, arguments.begin() + static_cast<std::ptrdiff_t>(caller_at));
    std::vector<TaskDeviceChannels> adc;
    std::vector<TaskDeviceChannels> dac;
    if (!SplitChannelsByDevice(items, adc, dac)) {
        LogError(fmt::format("task : \"{}\", invalid channel list : \"{}\"", task, Join(items)));
        return make_invoke_result(ErrorCode::InvalidChannelFormat);
    }

    // Every entry is checked before any device is told anything. The
    // channels become the task's when the request succeeds: requests run one
    // at a time, so two tasks never both get a channel.
    if (!adc.empty() && !CheckAdcChannels(adc, task, true)) {
        return make_invoke_result(ErrorCode::ChannelsUnavailable);
    }
    if (!AreOutputChannelsFree(dac, task)) {
        return make_invoke_result(ErrorCode::ChannelsUnavailable);
    }

    TaskInfo& info = it->second;
    // Input entries go first. A failure returns with the devices already told holding the new
    // channels, while the table keeps the old ones.
    for (const auto* part : {&adc, &dac}) {
        const bool input = part == &adc;
        for (const auto& entry : *part) {
            invoke_result result = RequestSetTaskAttribute(info, entry, input);
            if (result.code < 0) {
                LogError(fmt::format("task : \"{}\", device : \"{}\", set task device failed, result : \"{}\"", task,
                                     entry.device, result.message));
                return result;
            }
        }
    }

    // Devices (or parts of them) that are no longer in the task drop it.
    for (const auto& device : DistinctDevices(info.adc)) {
        if (!HasDevice(adc, device)) {
            const invoke_result result = DoDeviceTaskRequest(device, qm_protocol::kDestroyAdcTask.Text(task));
            if (result.code < 0) {
                LogError(fmt::format("task : \"{}\", device : \"{}\", adc task destroy failed, result : \"{}\"", task,
                                     device, result.message));
            }
        }
    }
    for (const auto& device : DistinctDevices(info.dac)) {
        if (!HasDevice(dac, device)) {
            const invoke_result result = DoDeviceTaskRequest(device, qm_protocol::kDestroyDacTask.Text(task));
            if (result.code < 0) {
                LogError(fmt::format("task : \"{}\", device : \"{}\", dac task destroy failed, result : \"{}\"", task,
                                     device, result.message));
            }
        }
    }

    // Channels text is stored as given, so get-task-attributes returns the list the setter sent.
    info.adc = std::move(adc);
    info.dac = std::move(dac);
    info.Channels = Join(items);
    LogInfo(fmt::format("task : \"{}\", set task attribute successfully.", task));
    return make_invoke_result(0);
}

// An unknown task counts as success, so a repeated terminate does nothing. No owner check is made.
invoke_result GlobalTask::InvokeTerminateTask(const Arguments& arguments)
{
    const std::string& task = arguments[0];
    const auto it = tasks_.find(task);
    if (it == tasks_.end()) {
        return make_invoke_result(0);
    }
    // A copy, because the entry is erased before NoteEnded uses it.
    const TaskInfo info = it->second;
    StopCollector(task);
    TerminateOnDevices(info);
    // The devices no longer hold the task, so neither does the table.
    tasks_.erase(task);
    NoteEnded(info, ClearedElsewhere(task));
    LogInfo(fmt::format("task : \"{}\", task terminated.", task));
    return make_invoke_result(0);
}

// Input devices, then output devices not already listed, each sent one terminate and skipping the
// device named by skip. Failures are logged, and the remaining devices are still asked.
void GlobalTask::TerminateOnDevices(const TaskInfo& task, const std::string& skip)
{
    auto devices = DistinctDevices(task.adc);
    for (const auto& device : DistinctDevices(task.dac)) {
        if (std::find(devices.begin(), devices.end(), device) == devices.end()) {
            devices.push_back(device);
        }
    }
    for (const auto& device : devices) {
        if (device == skip) {
            continue;
        }
        const invoke_result result = DoDeviceTaskRequest(device, qm_protocol::kTerminateTask.Text(task.Name));
        if (result.code < 0) {
            LogError(fmt::format("device : \"{}\", request : \"{}\", result : \"{}\"", device,
                                 qm_protocol::kTerminateTask.name, result.message));
        }
    }
}

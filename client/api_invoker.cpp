// The task requests of the invoker: create, clear, start, stop and the task
// attributes, and per task the maps of its queue and its output channels.
#include "client/api_invoker.h"

#include <unistd.h>

#include <exception>
#include <memory>
#include <mutex>
#include <string>
#include <utility>

#include "client/daemon_launcher.h"
#include "client/last_result.h"
#include "client/library_state.h"
#include "client/online_device_manager.h"
#include "client/start_reply.h"
#include "common/attribute_names.h"
#include "common/error_codes.h"
#include "common/message_limits.h"
#include "common/protocol.h"
#include "common/string_util.h"
#include "common/task_name.h"

namespace {

// Both maps start with eight buckets, so with the load factor of four set in the constructor
// neither map rehashes until it holds more than 32 tasks.
constexpr int kMapBuckets = 8;
constexpr float kMapMaxLoadFactor = 4.0f;

// readlink writes no terminating NUL, so exactly n bytes are used; at most 4095 bytes are read, so
// a longer path comes back cut short, and a failed or empty read gives an empty string.
std::string OwnExecutablePath()
{
    char path[4096] = {};
    const ssize_t n = ::readlink("/proc/self/exe", path, sizeof path - 1);
    return n > 0 ? std::string(path, static_cast<std::size_t>(n)) : std::string();
}

}  // namespace

// Both requestors share the one ZeroMQ context; of_data_folder decides whether daemon watching and
// timeout explanations are installed.
ApiInvoker::ApiInvoker(std::string task_endpoint, std::string display_endpoint, bool of_data_folder,
                       std::shared_ptr<zmq::context_t> context)
    : context_(std::move(context)),
      task_requestor_(std::move(task_endpoint), "task request", context_),
      display_requestor_(std::move(display_endpoint), "daemon display request", context_),
      of_data_folder_(of_data_folder),
      task_data_queues_(kMapBuckets),
      task_output_channels_(kMapBuckets)
{
    // The load factor is set after construction because the constructor used here takes only the
    // bucket count.
    task_data_queues_.max_load_factor(kMapMaxLoadFactor);
    task_output_channels_.max_load_factor(kMapMaxLoadFactor);
    if (of_data_folder_) {
        // A daemon that cannot be started, or ends, is told at once.
        task_requestor_.SetWatch(qm_launcher::WatchDaemonRequest);
        display_requestor_.SetWatch(qm_launcher::WatchDaemonRequest);
        task_requestor_.SetTimeoutExplainer(qm_launcher::ExplainTimeout);
        display_requestor_.SetTimeoutExplainer(qm_launcher::ExplainTimeout);
    }
}

// Every task request in these methods goes through task_requestor_; display_requestor_ is only
// configured here, in the constructor.
invoke_result ApiInvoker::Request(const std::string& text) const
{
    // Waiting in slices lets a signal in the host cut no request short.
    return task_requestor_.DoRequestAndGetReplyMsg(text, [] { return true; });
}

// The maps lock is released inside EraseData before the watch lock is taken, so the two mutexes
// are never held together on this path.
void ApiInvoker::Erase(const std::string& task)
{
    EraseData(task);
    std::lock_guard lock(watch_mutex_);
    watches_.erase(task);
}

// A copy of the slot is kept so its queue outlives the map entry, and Stop runs outside
// maps_mutex_; exchange(nullptr) lets only one caller obtain and stop a given queue.
void ApiInvoker::EraseData(const std::string& task)
{
    // The slots leave the maps under the lock; their queues stop after it.
    std::shared_ptr<Slot<TaskDataQueue>> queue;
    {
        std::unique_lock lock(maps_mutex_);
        if (auto it = task_data_queues_.find(task); it != task_data_queues_.end()) queue = it->second;
        task_data_queues_.erase(task);
        task_output_channels_.erase(task);
    }
    if (queue)
        if (auto q = queue->handle.exchange(nullptr)) q->Stop();
}

// Returns null both when the task has no slot and when its slot is empty, as it is after a create
// until a start with input channels.
std::shared_ptr<TaskDataQueue> ApiInvoker::QueueOf(const std::string& task)
{
    auto slot = Find(task_data_queues_, task);
    return slot ? slot->handle.load() : nullptr;
}

std::shared_ptr<TaskOutputChannels> ApiInvoker::OutputsOf(const std::string& task)
{
    auto slot = Find(task_output_channels_, task);
    return slot ? slot->handle.load() : nullptr;
}

// Only the slot's presence counts, so a task created here but never started is already known.
bool ApiInvoker::HasTask(const std::string& task)
{
    return Find(task_data_queues_, task) != nullptr;
}

// The name is checked before any request; the request carries this process's id and executable
// path, and local state is set up only when the daemon reports success.
int ApiInvoker::InvokeQmDaqCreateTask(const std::string& task)
{
    if (!IsValidTaskName(task)) return StoreLastResult(ErrorCode::InvalidTaskName);
    const invoke_result reply = Request(qm_protocol::kCreateTask.Text(task, ::getpid(), OwnExecutablePath()));
    if (reply.code >= 0) NoteTaskCreated(task);
    return StoreLastResult(reply);
}

// Ensure makes the slots if they are missing; a queue left by an earlier task of the same name is
// stopped, and any earlier output channels are dropped.
void ApiInvoker::NoteTaskCreated(const std::string& task)
{
    if (auto old = Ensure(task_data_queues_, task)->handle.exchange(nullptr)) old->Stop();
    Ensure(task_output_channels_, task)->handle.store(nullptr);
    // A new task of the name: whatever became of an earlier one is past.
    TaskWatch watch;
    // The daemon is noted as locked only when a data folder is in use and the daemon is running at
    // creation.
    watch.daemon_locked = of_data_folder_ && qm_launcher::DaemonRunning();
    std::lock_guard lock(watch_mutex_);
    watches_[task] = std::move(watch);
}

// With a verdict no request is sent; only the data is dropped, not the watch, so the verdict still
// answers later calls.
int ApiInvoker::InvokeQmDaqClearTask(const std::string& task)
{
    if (!IsValidTaskName(task)) return StoreLastResult(ErrorCode::InvalidTaskName);
    if (auto verdict = Verdict(task)) {
        EraseData(task);
        return StoreLastResult(*verdict);
    }
    // The call time is taken before the request so ExplainFailure can judge the failure against
    // when the call began.
    const CallTime time = CallTime::After(kDefaultRequestTimeoutMs);
    const invoke_result reply = Request(qm_protocol::kClearTask.Text(task, ::getpid()));
    if (reply.code >= 0) {
        Erase(task);
        return StoreLastResult(reply);
    }
    // On failure, a verdict reached meanwhile keeps its watch; otherwise all local state goes only
    // when the daemon reports the task unknown.
    const invoke_result result = ExplainFailure(task, reply, time);
    // A task the daemon does not hold leaves nothing here either; a verdict
    // stays for the later calls.
    if (Verdict(task))
        EraseData(task);
    else if (reply.code == Code(ErrorCode::TaskNotFound))
        Erase(task);
    return StoreLastResult(result);
}

// No process id and no verdict check, so the daemon ends the task even if another program made it.
int ApiInvoker::InvokeTerminateTask(const std::string& task)
{
    if (!IsValidTaskName(task)) return StoreLastResult(ErrorCode::InvalidTaskName);
    // Ends the daemon's task of the name, whoever made it.
    const invoke_result reply = Request(qm_protocol::kTerminateTask.Text(task));
    if (reply.code >= 0) {
        // A verdict here was about this program's earlier task of the name.
        if (Verdict(task))
            EraseData(task);
        else
            Erase(task);
    }
    return StoreLastResult(reply);
}

// A reply that cannot be parsed returns an error although the daemon's task keeps running, and
// local state stays as it was.
int ApiInvoker::StartReception(const std::string& task, const invoke_result& reply, const std::string& sampling_mode)
{
    StartTaskInfo info;
    try {
        ParseStartTaskResultJson(reply.message, info);
    } catch (const std::exception& e) {
        // The task runs in the daemon, but its data cannot be received here.
        return StoreLastResult(
            make_exception_result(ErrorCode::StdException, std::string("start reply unreadable, ") + e.what()));
    }
    // What the caller configured holds: the device's sizes may not tell.
    if (!sampling_mode.empty()) info.sampling_mode = sampling_mode;
    // The queue is built, started and running before it is placed in the map, so a reader never
    // finds a queue that is not yet started, and a throw leaves the map untouched.
    if (!info.adc_entries.empty()) {
        std::shared_ptr<TaskDataQueue> queue;
        try {
            // The daemon's word on what the task may hold here: half in the
            // queue, half in the sockets.
            queue = std::make_shared<TaskDataQueue>(
                task,
                info.sample_memory != 0 ? ClientQueueBytes(info.sample_memory) : TaskDataQueue::kDefaultByteBudget,
                info.block_values);
            queue->Start(info.adc_entries, info.sampling_mode, info.trigger_mode, info.pretrigger);
            queue->Run();
        } catch (const zmq::error_t& e) {
            return StoreLastResult(make_exception_result(ErrorCode::ZmqError, e.what()));
        } catch (const std::exception& e) {
            return StoreLastResult(make_exception_result(ErrorCode::StdException, e.what()));
        }
        // The watch is registered before the queue is published; the replaced queue, if any, is
        // stopped only after the exchange.
        WatchTask(task, false, queue.get());
        if (auto old = Ensure(task_data_queues_, task)->handle.exchange(queue)) old->Stop();
    } else if (auto old = Ensure(task_data_queues_, task)->handle.exchange(nullptr)) {
        // What an earlier start left goes with this one.
        old->Stop();
    }
    // Output channels are replaced only when the reply lists some; otherwise whatever an earlier
    // start stored stays.
    if (!info.dac_entries.empty()) {
        auto outputs = std::make_shared<TaskOutputChannels>();
        outputs->entries = std::move(info.dac_entries);
        outputs->keys = std::move(info.dac_keys);
        WatchTask(task, true, outputs.get());
        Ensure(task_output_channels_, task)->handle.store(std::move(outputs));
    }
    return StoreLastResult(reply);
}

// Settings are appended to the start request only when non-empty.
int ApiInvoker::InvokeQmDaqStartTask(const std::string& task, const std::string& sampling_mode,
                                     const std::string& settings)
{
    if (!IsValidTaskName(task)) return StoreLastResult(ErrorCode::InvalidTaskName);
    if (auto verdict = Verdict(task)) return StoreLastResult(*verdict);
    const CallTime time = CallTime::After(kDefaultRequestTimeoutMs);
    const invoke_result reply = Request(settings.empty() ? qm_protocol::kStartTask.Text(task, ::getpid())
                                                         : qm_protocol::kStartTask.Text(task, ::getpid(), settings));
    if (reply.code < 0) return StoreLastResult(ExplainFailure(task, reply, time));
    return StartReception(task, reply, sampling_mode);
}

// A task without a queue, for example one with no input channels, needs nothing more here after
// the daemon's stop.
int ApiInvoker::InvokeQmDaqStopTask(const std::string& task)
{
    if (!IsValidTaskName(task)) return StoreLastResult(ErrorCode::InvalidTaskName);
    if (auto verdict = Verdict(task)) return StoreLastResult(*verdict);
    const CallTime time = CallTime::After(kDefaultRequestTimeoutMs);
    const invoke_result reply = Request(qm_protocol::kStopTask.Text(task, ::getpid()));
    if (reply.code < 0) return StoreLastResult(ExplainFailure(task, reply, time));
    // What the daemon delivered before its stop stays readable until the
    // next start or the clear; its end of data tells the reads that nothing
    // more comes.
    if (auto queue = QueueOf(task)) {
        // The queue's watch is removed before the stop is noted, so a daemon failure after this
        // point no longer reaches that queue.
        Unwatch(task, false, queue.get());
        queue->NoteStopped();
    }
    return StoreLastResult(reply);
}

// No verdict is checked here; the daemon's reply text is copied into the caller's buffer of the
// given size.
int ApiInvoker::InvokeQmDaqGetTaskAttribute(const std::string& task, const std::string& attribute, char* buffer,
                                            int size)
{
    if (!IsValidTaskName(task)) return StoreLastResult(ErrorCode::InvalidTaskName);
    const invoke_result reply = Request(qm_protocol::kGetTaskAttributes.Text(task, attribute));
    if (reply.code < 0) return StoreLastResult(reply);
    return CopyResultMessage(reply.message, buffer, size);
}

// Checks run in this order: name, settable attribute, channel format, verdict, and only then the
// request; only the channels attribute is accepted.
int ApiInvoker::InvokeQmDaqSetTaskAttribute(const std::string& task, const std::string& attribute,
                                            const std::string& value)
{
    if (!IsValidTaskName(task)) return StoreLastResult(ErrorCode::InvalidTaskName);
    if (attribute != qm_attr::kChannels) return StoreLastResult(ErrorCode::TaskAttributeNotSettable);
    // The normalised spec, not the caller's text, is what is validated and sent.
    const auto normalised = NormalizeChannelSpec(value);
    if (!normalised || !CheckTaskChannels(*normalised)) return StoreLastResult(ErrorCode::InvalidChannelFormat);
    // The daemon's task of that name, if any, is not this program's.
    if (auto verdict = Verdict(task)) return StoreLastResult(*verdict);
    const CallTime time = CallTime::After(kDefaultRequestTimeoutMs);
    const invoke_result reply =
        Request(qm_protocol::kSetTaskAttributes.Text(task, qm_attr::kChannels, *normalised, ::getpid()));
    if (reply.code < 0) return StoreLastResult(ExplainFailure(task, reply, time));
    return StoreLastResult(reply);
}

// Answered by the library's device manager without a task request, with the channel name
// uppercased first.
int ApiInvoker::InvokeQmDaqGetDeviceChannelAttribute(const std::string& device, const std::string& channel,
                                                     const std::string& attribute, char* buffer, int size)
{
    const invoke_result reply =
        Library().Devices().get_device_channel_attribute(device, AsciiUpper(channel), attribute);
    if (reply.code < 0) return StoreLastResult(reply);
    return CopyResultMessage(reply.message, buffer, size);
}

// Builds the result without storing it; callers decide whether it becomes the last result.
invoke_result ApiInvoker::ChannelMismatch(const std::string& task)
{
    return {Code(ErrorCode::InvalidArgument),
            "the channels of task \"" + task + "\" in the daemon are not those created for it here."};
}

// Returns 0 when all arguments pass; otherwise the stored error's result.
int ApiInvoker::CheckDataArguments(const std::string& task, const void* data, int samples_per_channel, int fill_mode,
                                   double timeout_seconds, int& ms)
{
    if (!IsValidTaskName(task)) return StoreLastResult(ErrorCode::InvalidTaskName);
    if (fill_mode != 0 && fill_mode != 1) return StoreLastResult(ErrorCode::InvalidFillMode);
    // ms is assigned before the argument check, so the caller sees it even when InvalidArgument is
    // returned.
    ms = TimeoutMilliseconds(timeout_seconds);
    // Zero samples per channel allows a null buffer; a negative converted timeout is rejected
    // along with negative counts.
    if (samples_per_channel < 0 || (samples_per_channel > 0 && data == nullptr) || ms < 0)
        return StoreLastResult(ErrorCode::InvalidArgument);
    return 0;
}

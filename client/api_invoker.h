#pragma once
// The library's requests to the daemon's task server, and per task the data
// queue of a started acquisition and the output channels of a started output.
// The task requests are in api_invoker.cpp, the reads in read_bridge.cpp, the
// output writes in output_writer.cpp and the lost-task watch in
// lost_task_watch.cpp.
#include <atomic>
#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <unordered_map>
#include <vector>

#include "client/call_time.h"
#include "client/task_data_queue.h"
#include "common/zmq_requestor.h"

// The output channels of a started task, with the lock that keeps two writes
// to the task from mixing.
struct TaskOutputChannels {
    std::vector<TaskChannelEntry> entries;
    // Device -> the key of its output's endpoints ("" for none).
    std::map<std::string, std::string> keys;
    std::mutex write_mutex;

    std::string KeyOf(const std::string& device) const
    {
        const auto it = keys.find(device);
        return it == keys.end() ? std::string() : it->second;
    }
};

// Tells whether a started task's channels (in the daemon's order) are those
// the caller laid its array out for.
using TaskChannelCheck = std::function<bool(const std::vector<TaskChannelEntry>&)>;
// Converts count values of one channel (by its index) in place, stride
// doubles apart.
using TaskChannelConvert =
    std::function<void(std::size_t channel, double* values, std::size_t count, std::size_t stride)>;

class ApiInvoker {
public:
    // The library's invoker is the library state's, on the data folder's
    // endpoints (of_data_folder); tests may build their own. Its requests and
    // output writes use context; without one the requests make their own and
    // the writes use the library's, since a write leaves its bytes in the
    // background and the context they use is never terminated.
    ApiInvoker(std::string task_endpoint, std::string display_endpoint, bool of_data_folder = false,
               std::shared_ptr<zmq::context_t> context = {});
    ApiInvoker(const ApiInvoker&) = delete;
    ApiInvoker& operator=(const ApiInvoker&) = delete;

    int InvokeQmDaqCreateTask(const std::string& task);
    int InvokeQmDaqClearTask(const std::string& task);
    int InvokeTerminateTask(const std::string& task);
    // sampling_mode: "Continuous" or "Finite" as the caller configured the
    // task; empty: the start reply tells.
    // settings: the task's own (common/task_settings.h), "" for none.
    int InvokeQmDaqStartTask(const std::string& task, const std::string& sampling_mode = {},
                             const std::string& settings = {});
    int InvokeQmDaqStopTask(const std::string& task);
    int InvokeQmDaqGetTaskAttribute(const std::string& task, const std::string& attribute, char* buffer, int size);
    int InvokeQmDaqSetTaskAttribute(const std::string& task, const std::string& attribute, const std::string& value);
    // With a check: channels of the started task that fail it give
    // InvalidArgument before anything is read or sent. A read converts each
    // channel's values with convert before it lays them out.
    int InvokeQmDaqGetTaskData(const std::string& task, double* data, int samples_per_channel, int fill_mode,
                               double timeout_seconds, const TaskChannelCheck* check = nullptr,
                               const TaskChannelConvert* convert = nullptr);
    // time: the bounds of the caller's write when it began before this step.
    int InvokeQmDaqSetTaskData(const std::string& task, const double* data, int samples_per_channel, int fill_mode,
                               double timeout_seconds, const TaskChannelCheck* check = nullptr,
                               const CallTime* time = nullptr);
    // Makes the task's (empty) entries as a successful creation does, for a
    // task the daemon made for this process without the reply arriving.
    void NoteTaskCreated(const std::string& task);
    // Reads a channel attribute through the device list cache (channel
    // upper-cased) and copies the text into buffer.
    int InvokeQmDaqGetDeviceChannelAttribute(const std::string& device, const std::string& channel,
                                             const std::string& attribute, char* buffer, int size);
    // Stops and drops the queues and output lists that use device.
    void OnDeviceOffline(const std::string& device);
    // The next quiet check of the task's side asks the daemon at once.
    void CheckSoon(const std::string& task, bool output, std::chrono::steady_clock::time_point now);

    const ZmqRequestor& TaskRequestor() const { return task_requestor_; }
    const ZmqRequestor& DisplayRequestor() const { return display_requestor_; }

    // What became of a task of this library that went quiet or was refused.
    // Once found gone, the task's name has a verdict until it is created
    // again: stop, clear, start, channel and data calls answer it at once and
    // send nothing (a read first hands out what it still holds). The
    // verdicts: TaskNotFound "the daemon ended" or "cleared by another
    // program", DeviceOffline "device ... left". A task stopped elsewhere
    // gives TaskNotStarted to the reads and writes of that start.
    //
    // The daemon is asked at most once per kTaskCheckInterval for a side
    // (reads or writes) of a started task that got nothing for that long,
    // and at once after a refused or unanswered request, or a write whose
    // blocks no reader took.
    static constexpr auto kTaskCheckInterval = std::chrono::seconds(1);
    static constexpr int kTaskCheckTimeoutMs = 1000;
    std::optional<invoke_result> Verdict(const std::string& task);
    // The verdict, or failure, of a call on the task that failed. A task
    // request that was refused (no such task, not created by this process)
    // asks the daemon why; one that got no answer looks whether the daemon
    // still runs. A device request of the task's (device) that failed for
    // want of the device or an answer asks why until the call's time-out.
    invoke_result ExplainFailure(const std::string& task, const invoke_result& failure, const CallTime& time,
                                 bool device = false);

    // For tests: the task's queue (empty when none) and output list.
    // For tests: the task's queue (empty when none) and output list.
    std::shared_ptr<TaskDataQueue> QueueOf(const std::string& task);
    std::shared_ptr<TaskOutputChannels> OutputsOf(const std::string& task);
    bool HasTask(const std::string& task);

private:
    template <class T>
    struct Slot {
        std::atomic<std::shared_ptr<T>> handle;
    };
    // Looked up and replaced under the shared lock, inserted into and erased
    // from under the exclusive one.
    template <class T>
    using TaskMap = std::unordered_map<std::string, std::shared_ptr<Slot<T>>>;

    invoke_result Request(const std::string& text) const;
    static invoke_result ChannelMismatch(const std::string& task);
    // The checks a read and a write share: 0 with the call's time-out in ms,
    // or the failure, stored as the thread's last result.
    static int CheckDataArguments(const std::string& task, const void* data, int samples_per_channel, int fill_mode,
                                  double timeout_seconds, int& ms);
    template <class T>
    std::shared_ptr<Slot<T>> Find(TaskMap<T>& map, const std::string& task);
    template <class T>
    std::shared_ptr<Slot<T>> Ensure(TaskMap<T>& map, const std::string& task);
    void Erase(const std::string& task);
    int StartReception(const std::string& task, const invoke_result& reply, const std::string& sampling_mode);

    enum class CheckCause { Quiet, Refused, NoAnswer };
    // The check itself. Quiet: a side of a started instance got nothing
    // since `since`; asks only when due. Gives the verdict (or the stopped
    // result of the instance) once found; answered: the daemon said the task runs.
    std::optional<invoke_result> CheckTaskGone(const std::string& task, CheckCause cause, const CallTime& time,
                                               bool output = false, const void* instance = nullptr,
                                               std::chrono::steady_clock::time_point since = {},
                                               bool* answered = nullptr);
    // Notes that a side got nothing since `since`; the verdict or stopped result, if known.
    std::optional<invoke_result> NoteQuiet(const std::string& task, bool output, const void* instance,
                                           std::chrono::steady_clock::time_point since);
    // When a quiet check of the side is due (time_point::max(): none).
    std::chrono::steady_clock::time_point CheckDue(const std::string& task, bool output, const void* instance,
                                                   std::chrono::steady_clock::time_point since);
    // A started queue (output false) or output list: watched from its start.
    void WatchTask(const std::string& task, bool output, const void* instance);
    // The instance's side is watched no more (this program stopped it).
    void Unwatch(const std::string& task, bool output, const void* instance);
    // The verdict, or the instance's stopped result; data (true) ends the side's quiet time.
    std::optional<invoke_result> KnownLoss(const std::string& task, bool output, const void* instance,
                                           bool data = false);
    // Keeps the verdict and stops the task's reception.
    void SetVerdict(const std::string& task, const invoke_result& verdict);
    // The task's queue and output list go; its watch stays.
    void EraseData(const std::string& task);

    std::shared_ptr<zmq::context_t> context_;  // of the requests as given
    ZmqRequestor task_requestor_;
    ZmqRequestor display_requestor_;
    std::atomic<std::uint64_t> last_write_{0};  // the number of the last output write
    struct TaskWatch {
        bool daemon_locked = false;  // a daemon held the data folder's lock at the creation or start
        struct Side {
            const void* instance = nullptr;
            std::optional<std::chrono::steady_clock::time_point> quiet_since;
            std::optional<invoke_result> stopped;
        };
        Side sides[2];  // reads, writes
        std::chrono::steady_clock::time_point next_check{};
        std::optional<invoke_result> verdict;
    };
    std::mutex watch_mutex_;
    // Under watch_mutex_: the instance's side of the task; null when the task
    // is not watched, decided (its verdict then in `verdict`) or another instance's.
    TaskWatch::Side* OwnSide(const std::string& task, bool output, const void* instance,
                             std::optional<invoke_result>& verdict);
    std::map<std::string, TaskWatch> watches_;        // the tasks created through this invoker
    std::unique_ptr<ZmqRequestor> status_requestor_;  // made on first use, under watch_mutex_
    bool of_data_folder_;                             // its daemon holds the data folder's lock
    std::shared_mutex maps_mutex_;                    // shared: lookup, handle replacement; exclusive: insert, erase
    TaskMap<TaskDataQueue> task_data_queues_;
    TaskMap<TaskOutputChannels> task_output_channels_;
};

template <class T>
std::shared_ptr<ApiInvoker::Slot<T>> ApiInvoker::Find(TaskMap<T>& map, const std::string& task)
{
    std::shared_lock lock(maps_mutex_);
    const auto it = map.find(task);
    return it == map.end() ? nullptr : it->second;
}

template <class T>
std::shared_ptr<ApiInvoker::Slot<T>> ApiInvoker::Ensure(TaskMap<T>& map, const std::string& task)
{
    if (auto slot = Find(map, task)) return slot;
    std::unique_lock lock(maps_mutex_);
    return map.emplace(task, std::make_shared<Slot<T>>()).first->second;
}

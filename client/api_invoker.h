#pragma once
// The library's requests to the daemon's task server, and per task the data
// queue of a started acquisition and the output channels of a started output.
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

#include "client/task_data_queue.h"
#include "common/zmq_requestor.h"

// The output channels of a started task, with the lock that keeps two writes
// to the task from mixing.
struct TaskOutputChannels {
    std::vector<TaskChannelEntry> entries;
    std::mutex write_mutex;
};

// Tells whether a started task's channels (in the daemon's order) are those
// the caller laid its array out for.
using TaskChannelCheck = std::function<bool(const std::vector<TaskChannelEntry>&)>;
// Converts count values of one channel (by its index) in place, stride
// doubles apart.
using TaskChannelConvert =
    std::function<void(std::size_t channel, double* values, std::size_t count, std::size_t stride)>;

// What an exported call does first: the first call after load waits once for
// the daemon launcher (the daemon started, the device list fetched).
void WaitForDaemonStart();

class ApiInvoker {
public:
    // The library's invoker. GetInstance is what exported functions call: the
    // first call after load waits once for the daemon launcher. Instance
    // never waits (for the library's own threads).
    static ApiInvoker& GetInstance();
    static ApiInvoker& Instance();

    // Endpoints are those of the data folder; tests may build their own invoker.
    ApiInvoker(std::string task_endpoint, std::string display_endpoint, bool of_data_folder = false);
    ApiInvoker(const ApiInvoker&) = delete;
    ApiInvoker& operator=(const ApiInvoker&) = delete;

    int InvokeQmDaqCreateTask(const std::string& api, const std::string& task);
    int InvokeQmDaqClearTask(const std::string& api, const std::string& task);
    int InvokeTerminateTask(const std::string& api, const std::string& task);
    // sampling_mode: "Continuous" or "Finite" as the caller configured the
    // task; empty: the start reply tells.
    int InvokeQmDaqStartTask(const std::string& api, const std::string& task, const std::string& sampling_mode = {});
    int InvokeQmDaqStopTask(const std::string& api, const std::string& task);
    int InvokeQmDaqGetTaskAttribute(const std::string& api, const std::string& task, const std::string& attribute,
                                    char* buffer, int size);
    int InvokeQmDaqSetTaskAttribute(const std::string& api, const std::string& task, const std::string& attribute,
                                    const std::string& value);
    // With a check: channels of the started task that fail it give
    // InvalidArgument before anything is read or sent. A read converts each
    // channel's values with convert before it lays them out.
    int InvokeQmDaqGetTaskData(const std::string& api, const std::string& task, double* data, int samples_per_channel,
                               int fill_mode, double timeout_seconds, const TaskChannelCheck* check = nullptr,
                               const TaskChannelConvert* convert = nullptr);
    int InvokeQmDaqSetTaskData(const std::string& api, const std::string& task, const double* data,
                               int samples_per_channel, int fill_mode, double timeout_seconds,
                               const TaskChannelCheck* check = nullptr);
    // Makes the task's (empty) entries as a successful creation does, for a
    // task the daemon made for this process without the reply arriving.
    void NoteTaskCreated(const std::string& task);
    // Reads a channel attribute through the device list cache (channel
    // upper-cased) and copies the text into buffer.
    int InvokeQmDaqGetDeviceChannelAttribute(const std::string& device, const std::string& channel,
                                             const std::string& attribute, char* buffer, int size);
    // The device has left: the queues that use it stop receiving (what they
    // hold stays readable, then reads get TaskNotStarted naming the device);
    // the output lists that use it are dropped.
    void OnDeviceOffline(const std::string& device);

    const ZmqRequestor& TaskRequestor() const { return task_requestor_; }
    const ZmqRequestor& DisplayRequestor() const { return display_requestor_; }

    // What became of a started task whose reads got nothing (or whose write
    // timed out) for kTaskCheckInterval, counted from quiet_since (the start
    // of the first such read or write); asked at most once per interval per
    // started queue or output list (instance). Nothing while the daemon runs
    // the task for this process; else TaskNotFound (the daemon has ended, or
    // holds no such task of this process) or TaskNotStarted (stopped there),
    // with a text saying which. Kept once found: later calls get it at once.
    static constexpr auto kTaskCheckInterval = std::chrono::seconds(1);
    static constexpr int kTaskCheckTimeoutMs = 1000;
    std::optional<invoke_result> CheckTaskGone(const std::string& task, bool output, const void* instance,
                                               std::chrono::steady_clock::time_point quiet_since);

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
    template <class T>
    std::shared_ptr<Slot<T>> Find(TaskMap<T>& map, const std::string& task);
    template <class T>
    std::shared_ptr<Slot<T>> Ensure(TaskMap<T>& map, const std::string& task);
    void Erase(const std::string& task);
    int StartReception(const std::string& task, const invoke_result& reply, const std::string& sampling_mode);

    std::optional<invoke_result> AskTaskState(const std::string& task, bool lock_check);
    // A started queue (output false) or output list: watched from its start.
    void WatchTask(const std::string& task, bool output, const void* instance);
    // The verdict found for the instance, if any; data (true) ends its quiet time.
    std::optional<invoke_result> KnownVerdict(const std::string& task, bool output, const void* instance,
                                              bool data = false);

    ZmqRequestor task_requestor_;
    ZmqRequestor display_requestor_;
    struct TaskWatch {
        const void* instance = nullptr;
        bool daemon_locked = false;  // a daemon held the data folder's lock at the start
        std::optional<std::chrono::steady_clock::time_point> quiet_since;
        std::chrono::steady_clock::time_point next_check{};
        std::optional<invoke_result> verdict;
    };
    std::mutex watch_mutex_;
    std::map<std::pair<std::string, bool>, TaskWatch> watches_;
    std::unique_ptr<ZmqRequestor> status_requestor_;  // made on first use, under watch_mutex_
    bool of_data_folder_;                             // its daemon holds the data folder's lock
    std::shared_mutex maps_mutex_;                    // shared: lookup, handle replacement; exclusive: insert, erase
    TaskMap<TaskDataQueue> task_data_queues_;
    TaskMap<TaskOutputChannels> task_output_channels_;
};

// Milliseconds of a time-out in seconds, truncated; NaN and negative times
// give -1, times beyond an int give INT_MAX.
int TimeoutMilliseconds(double seconds);

#include "client/api_invoker.h"

#include <tbb/blocked_range.h>
#include <tbb/parallel_for.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <climits>
#include <condition_variable>
#include <cmath>
#include <cstring>
#include <limits>
#include <map>
#include <optional>
#include <thread>
#include <vector>

#include "client/daemon_launcher.h"
#include "client/last_result.h"
#include "common/attribute_names.h"
#include "common/task_name.h"
#include "client/online_device_manager.h"
#include "client/output_values.h"
#include "client/start_reply.h"
#include "common/endpoints.h"
#include "common/error_codes.h"
#include "common/output_write.h"
#include "common/protocol.h"
#include "common/happens_before.h"
#include "common/message_limits.h"
#include "common/string_util.h"

namespace {

using Clock = std::chrono::steady_clock;

constexpr int kMapBuckets = 8;
constexpr float kMapMaxLoadFactor = 4.0f;

std::string OwnExecutablePath()
{
    char path[4096] = {};
    const ssize_t n = ::readlink("/proc/self/exe", path, sizeof path - 1);
    return n > 0 ? std::string(path, static_cast<std::size_t>(n)) : std::string();
}

// An interleaved read's samples straight into the caller's array (sample i
// of channel c at i * channels + c), converted as they arrive.
class InterleavedSampleSink : public SampleSink {
public:
    InterleavedSampleSink(double* data, const TaskChannelConvert* convert) : data_(data), convert_(convert) {}
    void Begin(std::size_t channels, std::size_t) override
    {
        if (channels_ == 0) channels_ = channels;
    }
    void Padding(std::size_t count) override
    {
        std::fill_n(At(written_), count * channels_, std::numeric_limits<double>::quiet_NaN());
        Convert(written_, count);
        written_ += count;
    }
    void Samples(const std::vector<SampleBlock>& blocks, std::size_t first, std::size_t count) override
    {
        if (blocks.size() < channels_) return;  // never: every block has all channels
        // In pieces that stay in the cache between the copy and the conversion.
        constexpr std::size_t kPiece = 512;
        for (std::size_t done = 0; done < count; done += kPiece) {
            const std::size_t piece = std::min(kPiece, count - done);
            double* to = At(written_ + done);
            from_.resize(channels_);
            for (std::size_t c = 0; c < channels_; ++c)
                from_[c] = blocks[c].raw() + (first + done) * sizeof(double);
            // Written in order: sample by sample, every channel's value.
            for (std::size_t i = 0; i < piece; ++i, to += channels_)
                for (std::size_t c = 0; c < channels_; ++c)
                    std::memcpy(to + c, from_[c] + i * sizeof(double), sizeof(double));
            Convert(written_ + done, piece);
        }
        written_ += count;
    }
    void Discard() override
    {
        channels_ = 0;
        written_ = 0;
    }
    // Samples per channel read.
    std::size_t Count() const { return channels_ == 0 ? 0 : written_; }

private:
    double* At(std::size_t i) const { return data_ + i * channels_; }
    void Convert(std::size_t from, std::size_t count) const
    {
        if (convert_ && count > 0)
            for (std::size_t c = 0; c < channels_; ++c)
                (*convert_)(c, At(from) + c, count, channels_);
    }

    double* data_;
    const TaskChannelConvert* convert_;
    std::size_t channels_ = 0;
    std::size_t written_ = 0;
    std::vector<const char*> from_;
};

int MillisecondsLeft(Clock::time_point deadline)
{
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now()).count();
    return static_cast<int>(std::clamp<long long>(left, 0, INT_MAX));
}

Clock::time_point DeadlineAfter(int ms)
{
    const auto now = Clock::now();
    // INT_MAX ms is about 25 days: no overflow of the clock.
    return now + std::chrono::milliseconds(ms);
}

// Waits until every socket has a connected reader with room for a message;
// false when one has none at the deadline. A signal interrupting the wait
// only shortens it to what is left.
bool AllWritableUntil(std::vector<zmq::socket_t>& sockets, Clock::time_point deadline)
{
    std::vector<bool> ready(sockets.size(), false);
    for (;;) {
        std::vector<zmq::pollitem_t> items;
        std::vector<std::size_t> which;
        for (std::size_t i = 0; i < sockets.size(); ++i)
            if (!ready[i]) {
                items.push_back({sockets[i].handle(), 0, ZMQ_POLLOUT, 0});
                which.push_back(i);
            }
        if (items.empty()) return true;
        const int left = MillisecondsLeft(deadline);
        try {
            zmq::poll(items, std::chrono::milliseconds(left));
        } catch (const zmq::error_t& e) {
            if (e.num() != EINTR) throw;
            continue;
        }
        bool all = true;
        for (std::size_t k = 0; k < items.size(); ++k) {
            if (items[k].revents & ZMQ_POLLOUT)
                ready[which[k]] = true;
            else
                all = false;
        }
        if (all) return true;
        if (left == 0) return false;
    }
}

bool ReceiveUntil(zmq::socket_t& socket, zmq::message_t& message, Clock::time_point deadline)
{
    for (;;) {
        socket.set(zmq::sockopt::rcvtimeo, MillisecondsLeft(deadline));
        try {
            return socket.recv(message, zmq::recv_flags::none).has_value();
        } catch (const zmq::error_t& e) {
            if (e.num() != EINTR) throw;
        }
    }
}

// The result of write `number` on a device's result socket. A result of an
// earlier write whose wait timed out is skipped; one without a number is
// taken.
std::optional<invoke_result> ReceiveResultOf(zmq::socket_t& socket, std::uint64_t number, Clock::time_point deadline)
{
    for (;;) {
        zmq::message_t text;
        if (!ReceiveUntil(socket, text, deadline)) return std::nullopt;
        std::optional<std::uint64_t> tag;
        for (bool more = text.more(); more;) {
            // The rest of a message is there with its first part.
            zmq::message_t part;
            if (!socket.recv(part, zmq::recv_flags::dontwait)) break;
            more = part.more();
            tag = qm_protocol::DecodeWriteNumber(part.data(), part.size());
        }
        if (!tag || *tag == number) return from_json_format_string(text.to_string());
    }
}

// Numbers the output writes of this library: they only grow.
std::uint64_t NextWriteNumber()
{
    static std::atomic<std::uint64_t> last{0};
    return ++last;
}

// The context of the output writes: made once, never terminated.
zmq::context_t& OutputWriteContext()
{
    static zmq::context_t* const context = [] {
        auto* c = new zmq::context_t(1);
        c->set(zmq::ctxopt::max_sockets, 1023);
        return c;
    }();
    return *context;
}

invoke_result ChannelMismatch(const std::string& task)
{
    return {Code(ErrorCode::InvalidArgument),
            "the channels of task \"" + task + "\" in the daemon are not those created for it here."};
}

bool NamesDevice(const std::vector<TaskChannelEntry>& entries, const std::string& device)
{
    return std::any_of(entries.begin(), entries.end(), [&](const auto& e) { return e.device == device; });
}

}  // namespace

int TimeoutMilliseconds(double seconds)
{
    if (std::isnan(seconds) || seconds < 0) return -1;
    const double ms = std::trunc(seconds * 1000.0);
    return ms >= static_cast<double>(INT_MAX) ? INT_MAX : static_cast<int>(ms);
}

namespace {

// The launcher thread is started once and waited for once. It is detached:
// nothing joins it, at exit or ever; the first call waits for its end through
// done. Never destroyed.
struct LauncherState {
    std::once_flag launch_once;
    bool started = false;
    std::mutex mutex;
    std::condition_variable ended;
    bool done = false;  // under mutex
    std::atomic<bool> load_call{true};
    std::atomic_flag joined = ATOMIC_FLAG_INIT;
};

LauncherState& Launcher()
{
    static LauncherState* const state = new LauncherState;
    return *state;
}

thread_local bool t_on_launcher_thread = false;

}  // namespace

ApiInvoker& ApiInvoker::AfterDaemonStart()
{
    ApiInvoker& invoker = WithoutWaiting();
    LauncherState& launcher = Launcher();
    std::call_once(launcher.launch_once, [&] {
        try {
            std::thread([&launcher] {
                t_on_launcher_thread = true;
                qm_launcher::DaemonLauncherThread();
                std::lock_guard lock(launcher.mutex);
                launcher.done = true;
                launcher.ended.notify_all();
            }).detach();
            launcher.started = true;
        } catch (...) {
            // No launcher: the calls go on without a started daemon.
        }
    });
    // The call made at load never waits: the loader is held meanwhile.
    if (launcher.load_call.exchange(false)) return invoker;
    // The launcher itself never waits for itself, nor starts a daemon again.
    if (t_on_launcher_thread) return invoker;
    // The first later caller waits until the daemon is started and the device
    // list fetched, within its call's time; everyone else goes straight on.
    if (launcher.started && !launcher.joined.test_and_set()) {
        const auto deadline =
            CallDeadline::Current().value_or(Clock::now() + std::chrono::milliseconds(kDefaultRequestTimeoutMs));
        std::unique_lock lock(launcher.mutex);
        launcher.ended.wait_until(lock, deadline, [&] { return launcher.done; });
    }
    // A daemon that has ended since is started again (see the function).
    qm_launcher::RestartDaemonIfEnded();
    return invoker;
}

void WaitForDaemonStart()
{
    (void)ApiInvoker::AfterDaemonStart();
}

ApiInvoker& ApiInvoker::WithoutWaiting()
{
    // Never destroyed: the library does not end with its host's static objects.
    static ApiInvoker* const instance = new ApiInvoker(QmDaqGlobalTaskEndpoint, QmDaqDaemonShowEndpoint, true);
    return *instance;
}

ApiInvoker::ApiInvoker(std::string task_endpoint, std::string display_endpoint, bool of_data_folder)
    : task_requestor_(std::move(task_endpoint), "task request"),
      display_requestor_(std::move(display_endpoint), "daemon display request"),
      of_data_folder_(of_data_folder),
      task_data_queues_(kMapBuckets),
      task_output_channels_(kMapBuckets)
{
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

invoke_result ApiInvoker::Request(const std::string& text) const
{
    // Waiting in slices lets a signal in the host cut no request short.
    return task_requestor_.DoRequestAndGetReplyMsg(text, [] { return true; });
}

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

void ApiInvoker::Erase(const std::string& task)
{
    EraseData(task);
    std::lock_guard lock(watch_mutex_);
    watches_.erase(task);
}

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

bool ApiInvoker::HasTask(const std::string& task)
{
    return Find(task_data_queues_, task) != nullptr;
}

int ApiInvoker::InvokeQmDaqCreateTask(const std::string& task)
{
    if (!IsValidTaskName(task)) return StoreLastResult(ErrorCode::InvalidTaskName);
    const invoke_result reply = Request(qm_protocol::kCreateTask.Text(task, ::getpid(), OwnExecutablePath()));
    if (reply.code >= 0) NoteTaskCreated(task);
    return StoreLastResult(reply);
}

void ApiInvoker::NoteTaskCreated(const std::string& task)
{
    if (auto old = Ensure(task_data_queues_, task)->handle.exchange(nullptr)) old->Stop();
    Ensure(task_output_channels_, task)->handle.store(nullptr);
    // A new task of the name: whatever became of an earlier one is past.
    TaskWatch watch;
    watch.daemon_locked = of_data_folder_ && qm_launcher::DaemonRunning();
    std::lock_guard lock(watch_mutex_);
    watches_[task] = std::move(watch);
}

int ApiInvoker::InvokeQmDaqClearTask(const std::string& task)
{
    if (!IsValidTaskName(task)) return StoreLastResult(ErrorCode::InvalidTaskName);
    if (auto verdict = Verdict(task)) {
        EraseData(task);
        return StoreLastResult(*verdict);
    }
    const CallTime time = CallTime::After(kDefaultRequestTimeoutMs);
    const invoke_result reply = Request(qm_protocol::kClearTask.Text(task, ::getpid()));
    if (reply.code >= 0) {
        Erase(task);
        return StoreLastResult(reply);
    }
    const invoke_result result = ExplainFailure(task, reply, time);
    // A task the daemon does not hold leaves nothing here either; a verdict
    // stays for the later calls.
    if (Verdict(task))
        EraseData(task);
    else if (reply.code == Code(ErrorCode::TaskNotFound))
        Erase(task);
    return StoreLastResult(result);
}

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
        WatchTask(task, false, queue.get());
        if (auto old = Ensure(task_data_queues_, task)->handle.exchange(queue)) old->Stop();
    } else if (auto old = Ensure(task_data_queues_, task)->handle.exchange(nullptr)) {
        // What an earlier start left goes with this one.
        old->Stop();
    }
    if (!info.dac_entries.empty()) {
        auto outputs = std::make_shared<TaskOutputChannels>();
        outputs->entries = std::move(info.dac_entries);
        outputs->keys = std::move(info.dac_keys);
        WatchTask(task, true, outputs.get());
        Ensure(task_output_channels_, task)->handle.store(std::move(outputs));
    }
    return StoreLastResult(reply);
}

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
        Unwatch(task, false, queue.get());
        queue->NoteStopped();
    }
    return StoreLastResult(reply);
}

int ApiInvoker::InvokeQmDaqGetTaskAttribute(const std::string& task, const std::string& attribute, char* buffer,
                                            int size)
{
    if (!IsValidTaskName(task)) return StoreLastResult(ErrorCode::InvalidTaskName);
    const invoke_result reply = Request(qm_protocol::kGetTaskAttributes.Text(task, attribute));
    if (reply.code < 0) return StoreLastResult(reply);
    return CopyResultMessage(reply.message, buffer, size);
}

int ApiInvoker::InvokeQmDaqSetTaskAttribute(const std::string& task, const std::string& attribute,
                                            const std::string& value)
{
    if (!IsValidTaskName(task)) return StoreLastResult(ErrorCode::InvalidTaskName);
    if (attribute != qm_attr::kChannels) return StoreLastResult(ErrorCode::TaskAttributeNotSettable);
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

int ApiInvoker::InvokeQmDaqGetTaskData(const std::string& task, double* data, int samples_per_channel, int fill_mode,
                                       double timeout_seconds, const TaskChannelCheck* check,
                                       const TaskChannelConvert* convert)
{
    if (!IsValidTaskName(task)) return StoreLastResult(ErrorCode::InvalidTaskName);
    if (fill_mode != 0 && fill_mode != 1) return StoreLastResult(ErrorCode::InvalidFillMode);
    const int ms = TimeoutMilliseconds(timeout_seconds);
    if (samples_per_channel < 0 || (samples_per_channel > 0 && data == nullptr) || ms < 0)
        return StoreLastResult(ErrorCode::InvalidArgument);
    const auto slot = Find(task_data_queues_, task);
    const auto queue = slot ? slot->handle.load() : nullptr;
    if (!queue) {
        if (auto verdict = Verdict(task)) return StoreLastResult(*verdict);
        return StoreLastResult(slot ? ErrorCode::TaskNotStarted : ErrorCode::TaskNotFound);
    }
    if (check && !(*check)(queue->Entries())) return StoreLastResult(ChannelMismatch(task));
    // A task found gone stays gone once its last samples are read.
    if (auto loss = KnownLoss(task, false, queue.get()); loss && !queue->HasUnreadData()) return StoreLastResult(*loss);
    const auto read_start = Clock::now();
    const CallTime time = CallTime::After(ms);

    std::lock_guard lock(queue->ReadMutex());
    // While the read waits for nothing, the daemon is asked whether the task
    // still runs there; a verdict ends the wait.
    const TaskDataQueue::IdleCheck idle{
        [&] { return CheckDue(task, false, queue.get(), read_start); },
        [&] { (void)CheckTaskGone(task, CheckCause::Quiet, time, false, queue.get(), read_start); }};
    queue->SetIdleCheck(&idle);
    struct IdleCheckReset {
        TaskDataQueue& queue;
        ~IdleCheckReset() { queue.SetIdleCheck(nullptr); }
    } reset{*queue};
    const auto n = static_cast<std::size_t>(samples_per_channel);
    std::size_t k = 0;
    if (fill_mode == 0) {
        InterleavedSampleSink sink(data, convert);
        if (queue->Getter().Fill(n, sink, ms) == TaskDataGetter::Status::SamplesLost)
            return StoreLastResult(ErrorCode::SamplesLost);
        k = sink.Count();
    } else {
        // By channel the stride is the count read, known only at the end:
        // the values wait in the read buffer.
        auto& out = queue->ReadBuffer();
        // Emptied, capacity kept; a very large earlier read gives its memory back.
        constexpr std::size_t kKeptValues = std::size_t{1} << 20;
        for (auto& c : out) {
            c.clear();
            if (c.capacity() > kKeptValues) c.shrink_to_fit();
        }
        if (queue->Getter().GetData(n, out, ms) == TaskDataGetter::Status::SamplesLost)
            return StoreLastResult(ErrorCode::SamplesLost);
        if (!out.empty() && std::none_of(out.begin(), out.end(), [](const auto& c) { return c.empty(); })) {
            k = out[0].size();
            for (const auto& c : out)
                k = std::min(k, c.size());
            for (std::size_t c = 0; c < out.size(); ++c) {
                if (convert) (*convert)(c, out[c].data(), k, 1);
                std::memcpy(data + c * k, out[c].data(), k * sizeof(double));
            }
        }
    }
    if (k == 0) {
        // Nothing came: the next read asks, when this one did not.
        if (auto loss = NoteQuiet(task, false, queue.get(), read_start)) return StoreLastResult(*loss);
        return StoreLastResult(ErrorCode::Success);
    }
    (void)KnownLoss(task, false, queue.get(), true);
    return StoreLastResult({static_cast<int>(k), "success"});
}

int ApiInvoker::InvokeQmDaqSetTaskData(const std::string& task, const double* data, int samples_per_channel,
                                       int fill_mode, double timeout_seconds, const TaskChannelCheck* check,
                                       const CallTime* call_time)
{
    if (!IsValidTaskName(task)) return StoreLastResult(ErrorCode::InvalidTaskName);
    if (fill_mode != 0 && fill_mode != 1) return StoreLastResult(ErrorCode::InvalidFillMode);
    const int ms = TimeoutMilliseconds(timeout_seconds);
    if (samples_per_channel < 0 || (samples_per_channel > 0 && data == nullptr) || ms < 0)
        return StoreLastResult(ErrorCode::InvalidArgument);
    const CallTime time = call_time ? *call_time : CallTime::After(ms);
    const auto write_start = Clock::now();
    if (auto verdict = Verdict(task)) return StoreLastResult(*verdict);
    const auto outputs = OutputsOf(task);
    if (!outputs || outputs->entries.empty()) return StoreLastResult(ErrorCode::TaskNotStarted);
    if (check && !(*check)(outputs->entries)) return StoreLastResult(ChannelMismatch(task));
    if (auto loss = KnownLoss(task, true, outputs.get())) return StoreLastResult(*loss);
    // The daemon answers no empty write.
    if (samples_per_channel == 0) return StoreLastResult(ErrorCode::Success);
    if (const auto refused = qm_module::RefuseNonFiniteOutput(
            data, static_cast<std::size_t>(samples_per_channel), outputs->entries.size(), fill_mode,
            [&](std::size_t c) { return outputs->entries[c].device + "/" + outputs->entries[c].channel; }))
        return StoreLastResult(*refused);

    std::lock_guard write_lock(outputs->write_mutex);
    const auto& entries = outputs->entries;
    const std::size_t channels = entries.size();
    const std::size_t n = static_cast<std::size_t>(samples_per_channel);
    zmq::context_t& context = OutputWriteContext();

    std::map<std::string, invoke_result> results;
    for (const auto& e : entries)
        results.emplace(e.device, make_invoke_result(ErrorCode::Uncaught));

    std::atomic<bool> timed_out{false};
    std::mutex failure_mutex;
    std::optional<invoke_result> failure;
    const auto fail = [&](invoke_result r) {
        std::lock_guard lock(failure_mutex);
        if (!failure) failure = std::move(r);
    };
    const auto guarded = [&](auto&& body) {
        try {
            body();
        } catch (const zmq::error_t& e) {
            fail(make_exception_result(ErrorCode::ZmqError, e.what()));
        } catch (const std::exception& e) {
            fail(make_exception_result(ErrorCode::StdException, e.what()));
        } catch (...) {
            fail(make_exception_result(ErrorCode::UnknownException, "unknown exception"));
        }
    };

    // Every channel's block or none: the blocks go only once every channel
    // has a reader, and they carry the write's number, so the daemon writes
    // a block only together with the same write's blocks of the other
    // channels and drops a write that did not reach them all.
    const std::uint64_t number = NextWriteNumber();
    std::vector<zmq::message_t> messages(channels);
    std::vector<zmq::socket_t> sockets(channels);
    // In to the tasks and back out, as oneTBB orders it.
    QM_HAPPENS_BEFORE(&results);
    tbb::parallel_for(tbb::blocked_range<std::size_t>(0, channels, 1), [&](const auto& range) {
        QM_HAPPENS_AFTER(&results);
        for (std::size_t c = range.begin(); c != range.end(); ++c) {
            guarded([&] {
                const auto endpoint = qm_protocol::OutputDataEndpoint(task, entries[c].device, entries[c].channel,
                                                                      outputs->KeyOf(entries[c].device));
                if (!endpoint)
                    throw std::invalid_argument("no output endpoint can be named after device<" + entries[c].device +
                                                ">, channel<" + entries[c].channel + ">");
                zmq::message_t message(n * sizeof(double));
                auto* out = static_cast<char*>(message.data());
                if (fill_mode == 1)
                    std::memcpy(out, data + c * n, n * sizeof(double));
                else
                    for (std::size_t j = 0; j < n; ++j)
                        std::memcpy(out + j * sizeof(double), &data[c + j * channels], sizeof(double));
                messages[c] = std::move(message);
                zmq::socket_t socket(context, zmq::socket_type::push);
                socket.bind(*endpoint);
                sockets[c] = std::move(socket);
            });
        }
        QM_HAPPENS_BEFORE(&failure);
    });
    QM_HAPPENS_AFTER(&failure);
    if (failure) return StoreLastResult(*failure);
    guarded([&] {
        if (!AllWritableUntil(sockets, time.end)) {
            timed_out = true;
            return;
        }
        for (std::size_t c = 0; c < channels; ++c) {
            const auto head = qm_protocol::EncodeWriteNumber(number);
            if (!sockets[c].send(zmq::buffer(head), zmq::send_flags::sndmore | zmq::send_flags::dontwait) ||
                !sockets[c].send(messages[c], zmq::send_flags::dontwait))
                timed_out = true;
        }
    });
    // Pending bytes leave in the background; the context is never terminated.
    sockets.clear();
    if (failure) return StoreLastResult(*failure);
    if (timed_out) {
        // No reader took the samples: the task may have ended there, or the
        // daemon (a daemon started since reads no key of an earlier one).
        CheckSoon(task, true, Clock::now());
        if (auto loss = CheckTaskGone(task, CheckCause::Quiet, time, true, outputs.get(), write_start))
            return StoreLastResult(*loss);
        return StoreLastResult(ErrorCode::OperationTimeout);
    }

    std::vector<std::pair<const std::string, invoke_result>*> devices;
    for (auto& r : results)
        devices.push_back(&r);
    // One time-out for the whole write: the results come within what is left.
    const auto receive_deadline = time.end;
    QM_HAPPENS_BEFORE(&results);
    tbb::parallel_for(tbb::blocked_range<std::size_t>(0, devices.size(), 1), [&](const auto& range) {
        QM_HAPPENS_AFTER(&results);
        for (std::size_t d = range.begin(); d != range.end(); ++d) {
            bool received = false;
            guarded([&] {
                const auto endpoint =
                    qm_protocol::OutputResultEndpoint(task, devices[d]->first, outputs->KeyOf(devices[d]->first));
                if (!endpoint)
                    throw std::invalid_argument("no result endpoint can be named after device<" + devices[d]->first +
                                                ">");
                zmq::socket_t socket(context, zmq::socket_type::pull);
                socket.set(zmq::sockopt::linger, 0);
                socket.connect(*endpoint);
                if (auto result = ReceiveResultOf(socket, number, receive_deadline)) {
                    devices[d]->second = std::move(*result);
                    received = true;
                }
            });
            if (!received) break;
        }
        QM_HAPPENS_BEFORE(&failure);
    });
    QM_HAPPENS_AFTER(&failure);
    if (failure) return StoreLastResult(*failure);
    for (const auto& [device, result] : results) {
        if (result.code == Code(ErrorCode::Uncaught)) {
            if (auto loss = CheckTaskGone(task, CheckCause::Quiet, time, true, outputs.get(), write_start))
                return StoreLastResult(*loss);
            return StoreLastResult(ErrorCode::OperationTimeout);
        }
        if (result.code < 0) return StoreLastResult(result);
    }
    (void)KnownLoss(task, true, outputs.get(), true);
    return StoreLastResult(ErrorCode::Success);
}

int ApiInvoker::InvokeQmDaqGetDeviceChannelAttribute(const std::string& device, const std::string& channel,
                                                     const std::string& attribute, char* buffer, int size)
{
    const invoke_result reply = qm_module::online_device_manager::instance().get_device_channel_attribute(
        device, AsciiUpper(channel), attribute);
    if (reply.code < 0) return StoreLastResult(reply);
    return CopyResultMessage(reply.message, buffer, size);
}

void ApiInvoker::OnDeviceOffline(const std::string& device)
{
    // The list alone does not tell why (a daemon that ends drops its devices
    // too): the tasks that use the device ask the daemon at their next wait.
    std::vector<std::pair<std::string, bool>> sides;
    {
        std::shared_lock lock(maps_mutex_);
        for (auto& [task, slot] : task_data_queues_)
            if (auto queue = slot->handle.load(); queue && NamesDevice(queue->Entries(), device))
                sides.emplace_back(task, false);
        for (auto& [task, slot] : task_output_channels_)
            if (auto outputs = slot->handle.load(); outputs && NamesDevice(outputs->entries, device))
                sides.emplace_back(task, true);
    }
    const auto now = Clock::now();
    for (const auto& [task, output] : sides)
        CheckSoon(task, output, now);
}

void ApiInvoker::CheckSoon(const std::string& task, bool output, Clock::time_point now)
{
    std::lock_guard lock(watch_mutex_);
    const auto it = watches_.find(task);
    if (it == watches_.end()) return;
    auto& quiet = it->second.sides[output ? 1 : 0].quiet_since;
    if (!quiet || *quiet > now - kTaskCheckInterval) quiet = now - kTaskCheckInterval;
    it->second.next_check = {};
}

CallTime CallTime::After(int ms)
{
    const auto end = DeadlineAfter(ms);
    return {end, end + std::chrono::milliseconds(kCallMarginMs)};
}

int CallTime::RequestMs(int cap) const
{
    // Whole milliseconds only: a request may not end past the bound.
    const auto to_hard = std::chrono::floor<std::chrono::milliseconds>(hard - Clock::now()).count() - kCallFinishMs;
    const int within = static_cast<int>(std::clamp<long long>(to_hard, 0, INT_MAX));
    return std::min({cap, std::max(MillisecondsLeft(end), kMinRequestMs), within});
}

void ApiInvoker::WatchTask(const std::string& task, bool output, const void* instance)
{
    const bool locked = of_data_folder_ && qm_launcher::DaemonRunning();
    std::lock_guard lock(watch_mutex_);
    TaskWatch& watch = watches_[task];
    watch.daemon_locked = locked;
    watch.sides[output ? 1 : 0] = TaskWatch::Side{instance, std::nullopt, std::nullopt};
    watch.next_check = {};
}

void ApiInvoker::Unwatch(const std::string& task, bool output, const void* instance)
{
    std::lock_guard lock(watch_mutex_);
    const auto it = watches_.find(task);
    if (it == watches_.end()) return;
    auto& side = it->second.sides[output ? 1 : 0];
    if (side.instance == instance) side = TaskWatch::Side{};
}

std::optional<invoke_result> ApiInvoker::Verdict(const std::string& task)
{
    std::lock_guard lock(watch_mutex_);
    const auto it = watches_.find(task);
    return it == watches_.end() ? std::nullopt : it->second.verdict;
}

ApiInvoker::TaskWatch::Side* ApiInvoker::OwnSide(const std::string& task, bool output, const void* instance,
                                                 std::optional<invoke_result>& verdict)
{
    const auto it = watches_.find(task);
    if (it == watches_.end()) return nullptr;
    verdict = it->second.verdict;
    if (verdict) return nullptr;
    auto& side = it->second.sides[output ? 1 : 0];
    return side.instance == instance ? &side : nullptr;
}

std::optional<invoke_result> ApiInvoker::KnownLoss(const std::string& task, bool output, const void* instance,
                                                   bool data)
{
    std::lock_guard lock(watch_mutex_);
    std::optional<invoke_result> verdict;
    auto* side = OwnSide(task, output, instance, verdict);
    if (!side) return verdict;
    if (data) side->quiet_since.reset();
    return side->stopped;
}

std::optional<invoke_result> ApiInvoker::NoteQuiet(const std::string& task, bool output, const void* instance,
                                                   Clock::time_point since)
{
    std::lock_guard lock(watch_mutex_);
    std::optional<invoke_result> verdict;
    auto* side = OwnSide(task, output, instance, verdict);
    if (!side) return verdict;
    if (!side->quiet_since) side->quiet_since = since;
    return side->stopped;
}

Clock::time_point ApiInvoker::CheckDue(const std::string& task, bool output, const void* instance,
                                       Clock::time_point since)
{
    std::lock_guard lock(watch_mutex_);
    const auto it = watches_.find(task);
    if (it == watches_.end() || it->second.verdict) return Clock::time_point::max();
    const auto& side = it->second.sides[output ? 1 : 0];
    if (side.instance != instance || side.stopped) return Clock::time_point::max();
    return std::max(side.quiet_since.value_or(since) + kTaskCheckInterval, it->second.next_check);
}

invoke_result ApiInvoker::ExplainFailure(const std::string& task, const invoke_result& failure, const CallTime& time,
                                         bool device)
{
    std::optional<CheckCause> cause;
    switch (static_cast<ErrorCode>(failure.code)) {
    case ErrorCode::TaskNotFound:
    case ErrorCode::TaskNotOwned:
    case ErrorCode::DeviceOffline:
        cause = CheckCause::Refused;
        break;
    case ErrorCode::RequestTimeout:
    case ErrorCode::ZmqError:
        // The task server may answer where the device did not.
        cause = device ? CheckCause::Refused : CheckCause::NoAnswer;
        break;
    case ErrorCode::DaemonEnded:
    case ErrorCode::DaemonNotStarted:
        // The daemon that ran the task is gone; whether one ran it says why.
        cause = CheckCause::NoAnswer;
        break;
    default:
        break;
    }
    if (!cause) return failure;
    for (;;) {
        bool answered = false;
        if (auto verdict = CheckTaskGone(task, *cause, time, false, nullptr, {}, &answered)) return *verdict;
        // A daemon that runs the task may not have ended it yet: the call's
        // time is there to learn why.
        if (!device || !answered || time.Over()) return failure;
        std::this_thread::sleep_for(std::min<Clock::duration>(time.end - Clock::now(), std::chrono::milliseconds(100)));
    }
}

void ApiInvoker::SetVerdict(const std::string& task, const invoke_result& verdict)
{
    {
        std::lock_guard lock(watch_mutex_);
        const auto it = watches_.find(task);
        if (it == watches_.end() || it->second.verdict) return;
        it->second.verdict = verdict;
    }
    // Nothing more is received for the task; what came before stays readable.
    if (auto queue = QueueOf(task)) queue->Close();
}

namespace {

invoke_result DaemonEnded(const std::string& task)
{
    return {Code(ErrorCode::TaskNotFound), qm_protocol::TaskGoneText(task, qm_protocol::task_gone::kDaemonEnded)};
}

}  // namespace

std::optional<invoke_result> ApiInvoker::CheckTaskGone(const std::string& task, CheckCause cause, const CallTime& time,
                                                       bool output, const void* instance, Clock::time_point since,
                                                       bool* answered)
{
    bool lock_check = false;
    {
        std::lock_guard lock(watch_mutex_);
        const auto it = watches_.find(task);
        // Only a task this invoker created has a watch.
        if (it == watches_.end()) return std::nullopt;
        TaskWatch& watch = it->second;
        if (watch.verdict) return watch.verdict;
        if (cause == CheckCause::Quiet) {
            auto& side = watch.sides[output ? 1 : 0];
            if (side.instance != instance) return std::nullopt;
            if (side.stopped) return side.stopped;
            if (!side.quiet_since) side.quiet_since = since;
            const auto now = Clock::now();
            if (now - *side.quiet_since < kTaskCheckInterval || now < watch.next_check) return std::nullopt;
            watch.next_check = now + kTaskCheckInterval;
        }
        lock_check = watch.daemon_locked;
        if (!status_requestor_)
            status_requestor_ = std::make_unique<ZmqRequestor>(task_requestor_.Endpoint(), "task state request",
                                                               nullptr, kTaskCheckTimeoutMs);
    }
    std::optional<invoke_result> verdict;
    // A daemon holds the data folder's lock while it runs.
    if (lock_check && !qm_launcher::DaemonRunning()) {
        verdict = DaemonEnded(task);
    } else if (cause != CheckCause::NoAnswer) {
        const invoke_result state = status_requestor_->DoRequestWithin(
            qm_protocol::kGetTaskState.Text(task, ::getpid()), time.RequestMs(kTaskCheckTimeoutMs));
        if (answered) *answered = state.code >= 0;
        if (state.code >= 0) {
            if (cause == CheckCause::Quiet && state.message == qm_protocol::kTaskStopped) {
                const invoke_result stopped{
                    Code(ErrorCode::TaskNotStarted),
                    "task \"" + task + "\" is not running in the daemon any more: it was stopped there."};
                std::lock_guard lock(watch_mutex_);
                if (const auto it = watches_.find(task); it != watches_.end()) {
                    auto& side = it->second.sides[output ? 1 : 0];
                    if (side.instance == instance) side.stopped = stopped;
                }
                return stopped;
            }
        } else if (state.code == Code(ErrorCode::TaskNotOwned)) {
            // This daemon never ran the task: the one that did has ended.
            verdict = DaemonEnded(task);
        } else if (state.code == Code(ErrorCode::TaskNotFound) || state.code == Code(ErrorCode::DeviceOffline)) {
            // The daemon's word on why it ended the task.
            verdict = state;
        }
        // No answer says nothing: the next check asks again.
    }
    if (!verdict) return std::nullopt;
    SetVerdict(task, *verdict);
    return Verdict(task);
}

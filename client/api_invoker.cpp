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
#include "common/task_name.h"
#include "client/online_device_manager.h"
#include "client/start_reply.h"
#include "common/endpoints.h"
#include "common/error_codes.h"
#include "common/output_write.h"
#include "common/happens_before.h"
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

ApiInvoker& ApiInvoker::GetInstance()
{
    ApiInvoker& invoker = Instance();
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
    // list fetched; everyone else goes straight on.
    if (launcher.started && !launcher.joined.test_and_set()) {
        std::unique_lock lock(launcher.mutex);
        launcher.ended.wait(lock, [&] { return launcher.done; });
    }
    // A daemon that has ended since is started again (see the function).
    qm_launcher::RestartDaemonIfEnded();
    return invoker;
}

void WaitForDaemonStart()
{
    (void)ApiInvoker::GetInstance();
}

ApiInvoker& ApiInvoker::Instance()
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
    // The slots leave the maps under the lock; their queues stop after it.
    std::shared_ptr<Slot<TaskDataQueue>> queue;
    std::shared_ptr<Slot<TaskOutputChannels>> outputs;
    {
        std::unique_lock lock(maps_mutex_);
        if (auto it = task_data_queues_.find(task); it != task_data_queues_.end()) queue = it->second;
        if (auto it = task_output_channels_.find(task); it != task_output_channels_.end()) outputs = it->second;
        task_data_queues_.erase(task);
        task_output_channels_.erase(task);
    }
    {
        std::lock_guard lock(watch_mutex_);
        watches_.erase({task, false});
        watches_.erase({task, true});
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

int ApiInvoker::InvokeQmDaqCreateTask(const std::string& api, const std::string& task)
{
    if (!IsValidTaskName(task)) return StoreLastResult(ErrorCode::InvalidTaskName);
    const invoke_result reply = Request(BuildCommand(api, task, ::getpid(), OwnExecutablePath()));
    if (reply.code >= 0) NoteTaskCreated(task);
    return StoreLastResult(reply);
}

void ApiInvoker::NoteTaskCreated(const std::string& task)
{
    if (auto old = Ensure(task_data_queues_, task)->handle.exchange(nullptr)) old->Stop();
    Ensure(task_output_channels_, task)->handle.store(nullptr);
}

int ApiInvoker::InvokeQmDaqClearTask(const std::string& api, const std::string& task)
{
    if (!IsValidTaskName(task)) return StoreLastResult(ErrorCode::InvalidTaskName);
    const invoke_result reply = Request(BuildCommand(api, task));
    // A task the daemon does not hold (it ended with its daemon, or another
    // program cleared it) leaves nothing here either.
    if (reply.code >= 0 || reply.code == Code(ErrorCode::TaskNotFound)) Erase(task);
    return StoreLastResult(reply);
}

int ApiInvoker::InvokeTerminateTask(const std::string& api, const std::string& task)
{
    return InvokeQmDaqClearTask(api, task);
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
                task, info.sample_memory != 0 ? info.sample_memory / 2 : TaskDataQueue::kDefaultByteBudget,
                info.block_size);
            queue->Start(info.adc_entries, info.sampling_mode, info.trigger_mode, info.pretrigger);
            queue->Run();
        } catch (const zmq::error_t& e) {
            return StoreLastResult(make_exception_result(ErrorCode::ZmqError, e.what()));
        } catch (const std::exception& e) {
            return StoreLastResult(make_exception_result(ErrorCode::StdException, e.what()));
        }
        WatchTask(task, false, queue.get());
        if (auto old = Ensure(task_data_queues_, task)->handle.exchange(queue)) old->Stop();
    }
    if (!info.dac_entries.empty()) {
        auto outputs = std::make_shared<TaskOutputChannels>();
        outputs->entries = std::move(info.dac_entries);
        WatchTask(task, true, outputs.get());
        Ensure(task_output_channels_, task)->handle.store(std::move(outputs));
    }
    return StoreLastResult(reply);
}

int ApiInvoker::InvokeQmDaqStartTask(const std::string& api, const std::string& task, const std::string& sampling_mode)
{
    if (!IsValidTaskName(task)) return StoreLastResult(ErrorCode::InvalidTaskName);
    const invoke_result reply = Request(BuildCommand(api, task));
    if (reply.code < 0) return StoreLastResult(reply);
    return StartReception(task, reply, sampling_mode);
}

int ApiInvoker::InvokeQmDaqStopTask(const std::string& api, const std::string& task)
{
    if (!IsValidTaskName(task)) return StoreLastResult(ErrorCode::InvalidTaskName);
    const invoke_result reply = Request(BuildCommand(api, task));
    if (reply.code >= 0) {
        // Readers find no queue from here on; the old one stops after that.
        if (auto old = Ensure(task_data_queues_, task)->handle.exchange(nullptr)) old->Stop();
    }
    return StoreLastResult(reply);
}

int ApiInvoker::InvokeQmDaqGetTaskAttribute(const std::string& api, const std::string& task,
                                            const std::string& attribute, char* buffer, int size)
{
    if (!IsValidTaskName(task)) return StoreLastResult(ErrorCode::InvalidTaskName);
    const invoke_result reply = Request(BuildCommand(api, task, attribute));
    if (reply.code < 0) return StoreLastResult(reply);
    return CopyResultMessage(reply.message, buffer, size);
}

int ApiInvoker::InvokeQmDaqSetTaskAttribute(const std::string& api, const std::string& task,
                                            const std::string& attribute, const std::string& value)
{
    if (!IsValidTaskName(task)) return StoreLastResult(ErrorCode::InvalidTaskName);
    if (attribute != "Channels") return StoreLastResult(ErrorCode::TaskAttributeNotSettable);
    const auto normalised = NormalizeChannelSpec(value);
    if (!normalised || !CheckTaskChannels(*normalised)) return StoreLastResult(ErrorCode::InvalidChannelFormat);
    return StoreLastResult(Request(BuildCommand(api, task, "Channels", *normalised)));
}

int ApiInvoker::InvokeQmDaqGetTaskData(const std::string& api, const std::string& task, double* data,
                                       int samples_per_channel, int fill_mode, double timeout_seconds,
                                       const TaskChannelCheck* check, const TaskChannelConvert* convert)
{
    if (!IsValidTaskName(task)) return StoreLastResult(ErrorCode::InvalidTaskName);
    if (fill_mode != 0 && fill_mode != 1) return StoreLastResult(ErrorCode::InvalidFillMode);
    const int ms = TimeoutMilliseconds(timeout_seconds);
    if (samples_per_channel < 0 || (samples_per_channel > 0 && data == nullptr) || ms < 0)
        return StoreLastResult(ErrorCode::InvalidArgument);
    const auto slot = Find(task_data_queues_, task);
    if (!slot) return StoreLastResult(ErrorCode::TaskNotFound);
    const auto queue = slot->handle.load();
    if (!queue) return StoreLastResult(ErrorCode::TaskNotStarted);
    if (check && !(*check)(queue->Entries())) return StoreLastResult(ChannelMismatch(task));
    // A task found gone stays gone once its last samples are read.
    if (auto verdict = KnownVerdict(task, false, queue.get()); verdict && !queue->HasUnreadData())
        return StoreLastResult(*verdict);
    const auto read_start = Clock::now();

    std::lock_guard lock(queue->ReadMutex());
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
        // Nothing came: the task may have ended in the daemon, or the daemon.
        if (auto verdict = CheckTaskGone(task, false, queue.get(), read_start)) return StoreLastResult(*verdict);
        return StoreLastResult(ErrorCode::Success);
    }
    (void)KnownVerdict(task, false, queue.get(), true);
    return StoreLastResult({static_cast<int>(k), "success"});
}

int ApiInvoker::InvokeQmDaqSetTaskData(const std::string& api, const std::string& task, const double* data,
                                       int samples_per_channel, int fill_mode, double timeout_seconds,
                                       const TaskChannelCheck* check)
{
    if (!IsValidTaskName(task)) return StoreLastResult(ErrorCode::InvalidTaskName);
    if (fill_mode != 0 && fill_mode != 1) return StoreLastResult(ErrorCode::InvalidFillMode);
    const int ms = TimeoutMilliseconds(timeout_seconds);
    if (samples_per_channel < 0 || (samples_per_channel > 0 && data == nullptr) || ms < 0)
        return StoreLastResult(ErrorCode::InvalidArgument);
    const auto outputs = OutputsOf(task);
    if (!outputs || outputs->entries.empty()) return StoreLastResult(ErrorCode::TaskNotStarted);
    if (check && !(*check)(outputs->entries)) return StoreLastResult(ChannelMismatch(task));
    if (auto verdict = KnownVerdict(task, true, outputs.get())) return StoreLastResult(*verdict);
    const auto write_start = Clock::now();
    // The daemon answers no empty write.
    if (samples_per_channel == 0) return StoreLastResult(ErrorCode::Success);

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
                const auto endpoint =
                    MakeCheckedEndpoint(QmDaqTaskDacEndpoint, task, entries[c].device, entries[c].channel);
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
        if (!AllWritableUntil(sockets, DeadlineAfter(ms))) {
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
        // No reader took the samples: the task may have ended there, or the daemon.
        if (auto verdict = CheckTaskGone(task, true, outputs.get(), write_start)) return StoreLastResult(*verdict);
        return StoreLastResult(ErrorCode::OperationTimeout);
    }

    std::vector<std::pair<const std::string, invoke_result>*> devices;
    for (auto& r : results)
        devices.push_back(&r);
    const auto receive_deadline = DeadlineAfter(ms);
    QM_HAPPENS_BEFORE(&results);
    tbb::parallel_for(tbb::blocked_range<std::size_t>(0, devices.size(), 1), [&](const auto& range) {
        QM_HAPPENS_AFTER(&results);
        for (std::size_t d = range.begin(); d != range.end(); ++d) {
            bool received = false;
            guarded([&] {
                const auto endpoint = MakeCheckedEndpoint(QmDaqTaskResultDacEndpoint, task, devices[d]->first);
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
            if (auto verdict = CheckTaskGone(task, true, outputs.get(), write_start)) return StoreLastResult(*verdict);
            return StoreLastResult(ErrorCode::OperationTimeout);
        }
        if (result.code < 0) return StoreLastResult(result);
    }
    (void)KnownVerdict(task, true, outputs.get(), true);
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
    // A started task of the device has ended in the daemon: its queue stops
    // receiving, but the samples that reached it are read first; then its
    // reads get the code, the device named.
    std::vector<std::pair<std::string, std::shared_ptr<TaskDataQueue>>> ended;
    {
        std::shared_lock lock(maps_mutex_);
        for (auto& [task, slot] : task_data_queues_) {
            auto queue = slot->handle.load();
            if (queue && NamesDevice(queue->Entries(), device)) ended.emplace_back(task, std::move(queue));
        }
        for (auto& [task, slot] : task_output_channels_) {
            auto outputs = slot->handle.load();
            if (outputs && NamesDevice(outputs->entries, device))
                slot->handle.compare_exchange_strong(outputs, nullptr);
        }
    }
    for (const auto& [task, queue] : ended) {
        queue->Stop(true);
        std::lock_guard lock(watch_mutex_);
        TaskWatch& watch = watches_[{task, false}];
        if (watch.instance != queue.get()) watch = TaskWatch{queue.get(), false, std::nullopt, {}, std::nullopt};
        if (!watch.verdict)
            watch.verdict = invoke_result{Code(ErrorCode::TaskNotStarted),
                                          "task \"" + task + "\" has stopped: its device " + device + " went offline."};
    }
}

void ApiInvoker::WatchTask(const std::string& task, bool output, const void* instance)
{
    TaskWatch watch;
    watch.instance = instance;
    watch.daemon_locked = of_data_folder_ && qm_launcher::DaemonRunning();
    std::lock_guard lock(watch_mutex_);
    watches_[{task, output}] = std::move(watch);
}

std::optional<invoke_result> ApiInvoker::KnownVerdict(const std::string& task, bool output, const void* instance,
                                                      bool data)
{
    std::lock_guard lock(watch_mutex_);
    const auto it = watches_.find({task, output});
    if (it == watches_.end() || it->second.instance != instance) return std::nullopt;
    if (data) it->second.quiet_since.reset();
    return it->second.verdict;
}

std::optional<invoke_result> ApiInvoker::CheckTaskGone(const std::string& task, bool output, const void* instance,
                                                       Clock::time_point quiet_since)
{
    bool lock_check = false;
    {
        std::lock_guard lock(watch_mutex_);
        TaskWatch& watch = watches_[{task, output}];
        if (watch.instance != instance) watch = TaskWatch{instance, false, std::nullopt, {}, std::nullopt};
        if (watch.verdict) return watch.verdict;
        if (!watch.quiet_since) watch.quiet_since = quiet_since;
        const auto now = Clock::now();
        if (now - *watch.quiet_since < kTaskCheckInterval || now < watch.next_check) return std::nullopt;
        watch.next_check = now + kTaskCheckInterval;
        lock_check = watch.daemon_locked;
        if (!status_requestor_)
            status_requestor_ = std::make_unique<ZmqRequestor>(task_requestor_.Endpoint(), "task state request",
                                                               nullptr, kTaskCheckTimeoutMs);
    }
    auto verdict = AskTaskState(task, lock_check);
    if (verdict) {
        std::lock_guard lock(watch_mutex_);
        if (const auto it = watches_.find({task, output}); it != watches_.end() && it->second.instance == instance)
            it->second.verdict = verdict;
    }
    return verdict;
}

std::optional<invoke_result> ApiInvoker::AskTaskState(const std::string& task, bool lock_check)
{
    const int not_found = Code(ErrorCode::TaskNotFound);
    // A daemon holds the data folder's lock while it runs.
    if (lock_check && !qm_launcher::DaemonRunning())
        return invoke_result{not_found, "task \"" + task + "\" is gone: the daemon that ran it has ended."};
    const invoke_result status =
        status_requestor_->DoRequestAndGetReplyMsg(BuildCommand("QmDaqGetTaskAttributes", task, "Status"));
    if (status.code == not_found)
        return invoke_result{not_found, "task \"" + task +
                                            "\" is gone: the daemon holds no such task (it was cleared or "
                                            "terminated, or the daemon was started anew)."};
    // No answer says nothing: the next check asks again.
    if (status.code < 0) return std::nullopt;
    const invoke_result pid =
        status_requestor_->DoRequestAndGetReplyMsg(BuildCommand("QmDaqGetTaskAttributes", task, "PID"));
    if (pid.code >= 0 && pid.message != std::to_string(::getpid()))
        return invoke_result{
            not_found, "task \"" + task + "\" is gone: the daemon's task of that name belongs to another program."};
    if (status.message != "Running")
        return invoke_result{Code(ErrorCode::TaskNotStarted),
                             "task \"" + task + "\" is not running in the daemon any more: it was stopped there."};
    return std::nullopt;
}

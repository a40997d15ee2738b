#include "TaskManager/taskdata/TaskDataCollector.h"

#include <fmt/format.h>
#include <oneapi/tbb/parallel_for_each.h>

#include <algorithm>
#include <bit>
#include <cerrno>
#include <cstring>
#include <exception>
#include <filesystem>
#include <poll.h>
#include <stdexcept>
#include <system_error>

#include "TaskManager/taskdata/TaskInfo.h"
#include "common/channel_kind.h"
#include "common/coded_error.h"
#include "common/message_limits.h"
#include "common/endpoints.h"
#include "common/happens_before.h"
#include "common/task_data_message.h"
#include "common/thread_round.h"
#include "common/invoke_result.h"
#include "common/log.h"
#include "common/zmq_requestor.h"
#include "common/thread_name.h"

static_assert(std::endian::native == std::endian::little, "samples travel as little-endian doubles");

namespace qm_protocol {

namespace {

constexpr std::size_t kTriggerRecordSize = sizeof(qm_capture::TriggerInfo);

// The input part grouped by device, in order of first appearance; a channel
// named twice for one device is kept once (its endpoint exists once).
struct DeviceChannels {
    std::string device;
    std::vector<std::string> channels;
};

std::vector<DeviceChannels> GroupByDevice(const TaskInfo& task)
{
    std::vector<DeviceChannels> out;
    for (const auto& entry : task.adc) {
        auto it = std::find_if(out.begin(), out.end(), [&](const auto& d) { return d.device == entry.device; });
        if (it == out.end()) {
            out.push_back({entry.device, {}});
            it = std::prev(out.end());
        }
        for (const auto& channel : entry.channels) {
            if (std::find(it->channels.begin(), it->channels.end(), channel) == it->channels.end()) {
                it->channels.push_back(channel);
            }
        }
    }
    return out;
}

std::string IpcPath(const std::string& endpoint)
{
    constexpr std::string_view kIpc = "ipc://";
    return endpoint.rfind(kIpc, 0) == 0 ? endpoint.substr(kIpc.size()) : std::string();
}

// Values below this size go out as a copy: sharing costs more.
constexpr std::size_t kShareMinBytes = 1024;

void ReleaseShared(void*, void* hint)
{
    // Often on ZeroMQ's own thread, after the message was sent.
    QM_HAPPENS_AFTER(hint);
    delete static_cast<std::shared_ptr<const void>*>(hint);
}

}  // namespace

sample_values::sample_values(const qm_capture::SharedChannelBlock& block)
{
    const zmq::message_t& part = block->values;
    const std::size_t count = part.size() / sizeof(double);
    if (count == 0) {
        return;
    }
    if (reinterpret_cast<std::uintptr_t>(part.data()) % alignof(double) != 0) {
        std::vector<double> copy(count);
        std::memcpy(copy.data(), part.data(), count * sizeof(double));
        *this = sample_values(std::move(copy));
        return;
    }
    data_ = static_cast<const double*>(part.data());
    size_ = count;
    keeper_ = block;
}

sample_values::sample_values(std::vector<double> values)
{
    auto held = std::make_shared<std::vector<double>>(std::move(values));
    data_ = held->data();
    size_ = held->size();
    keeper_ = std::move(held);
}

void sample_values::resize(std::size_t n, double fill)
{
    if (n <= size_) {
        size_ = n;
        return;
    }
    std::vector<double> grown(n, fill);
    if (size_ != 0) {
        std::memcpy(grown.data(), data_, size_ * sizeof(double));
    }
    *this = sample_values(std::move(grown));
}

zmq::message_t sample_values::part(std::size_t first, std::size_t n) const
{
    const std::size_t bytes = n * sizeof(double);
    if (bytes < kShareMinBytes) {
        return zmq::message_t(data_ + first, bytes);
    }
    auto* hint = new std::shared_ptr<const void>(keeper_);
    QM_HAPPENS_BEFORE(hint);
    try {
        return zmq::message_t(const_cast<double*>(data_ + first), bytes, &ReleaseShared, hint);
    } catch (...) {
        delete hint;
        throw;
    }
}

task_data_collector::task_data_collector(qm_capture::ChannelDataBus& bus, qm_capture::SampleRoadBudget& budget,
                                         std::shared_ptr<zmq::context_t> context, std::string task_name)
    : bus_(bus), context_(std::move(context)), task_name_(std::move(task_name)), share_(budget)
{
}

task_data_collector::~task_data_collector()
{
    try {
        stop();
    } catch (...) {
        std::terminate();
    }
    close_channels();
}

bool task_data_collector::start()
{
    if (running_.exchange(true)) {
        return false;
    }
    if (thread_.joinable()) {
        // A thread of an earlier start that has been told to end.
        thread_.join();
    }
    wake_.clear();
    try {
        thread_ = std::thread([this] { run(); });
    } catch (...) {
        running_ = false;
        throw;
    }
    return true;
}

void task_data_collector::stop()
{
    drain_until_ns_ = std::chrono::duration_cast<std::chrono::nanoseconds>(
                          (std::chrono::steady_clock::now() + kDrainTimeout).time_since_epoch())
                          .count();
    running_ = false;
    wake_.notify();
    if (thread_.joinable()) {
        thread_.join();
    }
}

void task_data_collector::end_subscriptions()
{
    stop();
    for (auto& entry : channels_) {
        entry.sub.reset();
    }
    if (!data_ended_) {
        data_ended_ = true;
        send_end_of_data();
    }
}

void task_data_collector::send_end_of_data()
{
    // Behind everything the stop handed out, within what is left of the
    // stop's drain time: the client knows that nothing more comes.
    std::size_t unsent = 0;
    for (auto& entry : channels_) {
        if (!entry.push) {
            continue;
        }
        try {
            zmq::message_t header = MakeTaskDataHeaderPart(TaskDataEndHeader(segment_counter_));
            zmq::message_t values;
            if (send_part(*entry.push, header, true, true) != SendOutcome::Sent ||
                send_part(*entry.push, values, false, true) != SendOutcome::Sent) {
                ++unsent;
            }
        } catch (const zmq::error_t& e) {
            ++unsent;
            LogError("task<\"{}\">, device<\"{}\">, channel<\"{}\">, end of data not sent, code = \"{}\", msg = \"{}\"",
                     task_name_, entry.device, entry.channel, e.num(), e.what());
        }
    }
    if (unsent != 0) {
        LogError("task<\"{}\">, stopped, the end of its data could not be sent on {} channels", task_name_, unsent);
    }
}

int task_data_collector::HighWaterMark(std::uint64_t block_values, std::size_t sockets) const
{
    return HighWaterMarkForBytes(share_.budget().HopBytes(), block_values, sockets);
}

std::uint64_t task_data_collector::queue_limit() const
{
    return max_queued_bytes_ * channels_.size();
}

void task_data_collector::set_limits(std::size_t entries, std::size_t pushes)
{
    share_generation_ = share_.budget().Generation();
    sub_hwm_ = HighWaterMark(block_values_, entries);
    push_hwm_ = HighWaterMark(block_values_, pushes);
    max_queued_bytes_ = QueueBytesPerEntry(entries);
}

void task_data_collector::apply_share()
{
    // Only the queue bound follows: the sockets keep the marks they were made
    // with. ZeroMQ passes a new mark on to every pipe of a socket, also to one
    // whose peer is going away (a capture that stops, a client that left),
    // and then reads the peer's freed memory; and a push whose mark changed
    // under a full pipe can wait for room that is never announced.
    share_generation_ = share_.budget().Generation();
    max_queued_bytes_ = QueueBytesPerEntry(channels_.size());
}

std::uint64_t task_data_collector::QueueBytesPerEntry(std::size_t entries) const
{
    return share_.budget().HopBytes() / std::max<std::size_t>(entries, 1);
}

std::uint64_t task_data_collector::lost_samples() const
{
    std::uint64_t lost = 0;
    for (const auto& device : devices_) {
        lost += device.lost_samples;
    }
    return lost;
}

void task_data_collector::skip_segment_number()
{
    ++segment_counter_;
}

void task_data_collector::setup_channels(const TaskInfo& task, std::uint64_t block_values)
{
    const auto parts = GroupByDevice(task);
    std::size_t entries = 0;
    std::size_t pushes = 0;
    for (const auto& part : parts) {
        entries += part.channels.size();
        pushes += part.channels.size();
        if (std::find(part.channels.begin(), part.channels.end(), kTriggerChannel) == part.channels.end()) {
            ++entries;
        }
    }
    // Limits before the sockets connect: a queue starts within them.
    block_values_ = block_values;
    set_limits(entries, pushes);
    std::uint64_t k = 0;
    for (const auto& part : parts) {
        device_entry device;
        device.start = k;
        bool has_din1 = false;
        for (const auto& channel : part.channels) {
            if (channel == kTriggerChannel) {
                device.din1_index = k;
                has_din1 = true;
            }
            create_channel(part.device, channel, true);
            ++k;
        }
        if (!has_din1) {
            create_channel(part.device, kTriggerChannel, false);
            device.din1_index = k;
            ++k;
        }
        device.end = k;
        devices_.push_back(device);
    }
}

void task_data_collector::create_channel(const std::string& device, const std::string& channel, bool send)
{
    channel_entry entry;
    entry.channel = channel;
    entry.device = device;
    std::string push_endpoint;
    if (send) {
        // Every name becomes part of a socket path: check before anything is made.
        const auto checked = MakeCheckedEndpoint(QmDaqTaskAdcEndpoint, task_name_, device, channel);
        if (!checked) {
            throw std::invalid_argument(fmt::format(
                "task<\"{}\">, device<\"{}\">, channel<\"{}\">, the names do not make a valid data endpoint",
                task_name_, device, channel));
        }
        push_endpoint = *checked;
    }

    entry.sub = bus_.subscribe(FormatEndpoint(ChannelDataInprocEndpoint, device, channel),
                               static_cast<std::size_t>(sub_hwm_), data_wake_.fd());

    if (send) {
        entry.push = std::make_shared<zmq::socket_t>(*context_, zmq::socket_type::push);
        entry.push->set(zmq::sockopt::sndhwm, push_hwm_);
        entry.push->set(zmq::sockopt::sndtimeo, static_cast<int>(kSendTimeout.count()));
        entry.push->set(zmq::sockopt::linger, kPushLingerMs);
        // It only sends: a client's frames are never read.
        entry.push->set(zmq::sockopt::maxmsgsize, kSendOnlyInboundBytes);
        // Pushed into channels_ first, so that a failing bind still closes it.
        channels_.push_back(std::move(entry));
        channels_.back().push->bind(push_endpoint);
        channels_.back().push_endpoint = push_endpoint;
        return;
    }
    channels_.push_back(std::move(entry));
}

void task_data_collector::close_channels() noexcept
{
    std::vector<std::string> paths;
    for (auto& entry : channels_) {
        try {
            if (entry.push && !entry.push_endpoint.empty()) {
                entry.push->unbind(entry.push_endpoint);
                paths.push_back(IpcPath(entry.push_endpoint));
            }
        } catch (...) {
        }
        entry.push.reset();
        entry.sub.reset();
    }
    channels_.clear();
    // ZeroMQ leaves the socket files behind; a client must not find a stale
    // endpoint of a stopped task.
    for (const auto& path : paths) {
        std::error_code ec;
        if (!path.empty() && std::filesystem::is_socket(path, ec)) {
            std::filesystem::remove(path, ec);
        }
    }
}

void task_data_collector::on_prepare_collect()
{
    std::vector<std::string> devices;
    for (const auto& device : devices_) {
        if (device.start < channels_.size()) {
            devices.push_back(channels_[device.start].device);
        }
    }
    const auto sync = [this](const std::string& device) {
        QM_HAPPENS_AFTER(&device);
        const ZmqRequestor requestor(FormatEndpoint(ChannelDataSyncInprocEndpoint, device),
                                     fmt::format("task<\"{}\"> request sync device<\"{}\">", task_name_, device),
                                     context_, kSyncTimeoutMs);
        // A stop ends the wait: the capture may have gone with the task's stop.
        const invoke_result result = requestor.DoRequestAndGetReplyMsg(std::string(qm_capture::kChannelDataSyncRequest),
                                                                       [this] { return running_.load(); });
        LogInfo("task<\"{}\">, device<\"{}\">, sync result : \"{}\"", task_name_, device,
                to_json_format_string(result));
        QM_HAPPENS_BEFORE(&device);
    };
    // In to the tasks and back out, as oneTBB orders it (its tasks read the
    // body where it is).
    for (const auto& device : devices)
        QM_HAPPENS_BEFORE(&device);
    tbb::parallel_for_each(devices.begin(), devices.end(), sync);
    for (const auto& device : devices)
        QM_HAPPENS_AFTER(&device);
}

template <class Step>
RoundOutcome task_data_collector::run_logged(Step&& step)
{
    return RunLoggedRound([this] { return fmt::format("collect data exception, task = \"{}\"", task_name_); },
                          std::forward<Step>(step));
}

void task_data_collector::run()
{
    NameThisThread("qm-collect");
    run_logged([this] { on_prepare_collect(); });

    std::vector<std::size_t> watched;
    watched.reserve(channels_.size());
    // Set when a subscription may hold blocks left when a wake-up took its
    // most.
    bool left_over = false;

    while (running_.load()) {
        const RoundOutcome outcome = run_logged([&] {
            // The watched subscriptions are armed and looked at once more; only
            // when all are empty does the thread sleep, on the capture's
            // wake-up and the stop's.
            watched_entries(watched);
            bool ready = left_over;
            for (const std::size_t i : watched) {
                ready = (channels_[i].sub && channels_[i].sub->arm()) || ready;
            }
            if (!ready) {
                pollfd fds[] = {{data_wake_.fd(), POLLIN, 0}, {wake_.fd(), POLLIN, 0}};
                const int woken = ::poll(fds, 2, static_cast<int>(kPollPeriod.count()));
                if (woken < 0 && errno != EINTR) {
                    throw std::system_error(errno, std::generic_category(), "poll");
                }
                if (woken > 0 && (fds[0].revents & POLLIN) != 0) {
                    data_wake_.clear();
                }
                ready = woken > 0;
            }
            // Not waiting any more: a block that comes now needs no wake-up.
            for (const std::size_t i : watched) {
                if (channels_[i].sub) {
                    channels_[i].sub->disarm();
                }
            }
            if (share_generation_ != share_.budget().Generation()) {
                // A task started or ended: this one's share changed.
                apply_share();
            }
            if (!ready || !running_.load()) {
                return;
            }
            left_over = false;
            for (auto& entry : channels_) {
                std::size_t k = 0;
                while (k < kMaxBlocksPerWakeUp && receive_block(entry)) {
                    ++k;
                }
                left_over = left_over || k == kMaxBlocksPerWakeUp;
            }
            handle_blocks();
        });
        if (outcome.kind == RoundOutcome::ContextEnded) {
            break;
        }
    }
    deliver_rest();
}

void task_data_collector::deliver_rest()
{
    draining_ = true;
    run_logged([this] {
        for (auto& entry : channels_) {
            // At most what is queued now: a capture that runs on does not
            // hold up the stop.
            for (std::size_t n = entry.sub ? entry.sub->queued() : 0; n > 0 && receive_block(entry); --n) {
            }
        }
        handle_blocks();
    });
    draining_ = false;
    for (const auto& device : devices_) {
        if (device.start >= device.end || device.end > channels_.size()) {
            continue;
        }
        std::size_t left = 0;
        for (std::uint64_t i = device.start; i < device.end; ++i) {
            left += channels_[i].blocks.size();
        }
        const std::string& name = channels_[device.start].device;
        LogInfo(
            "task<\"{}\">, device<\"{}\">, stopped, segments sent = \"{}\" per channel, not sent = \"{}\", values "
            "in them = \"{}\" per channel",
            task_name_, name, sent_segments_, unsent_segments_, sent_values_);
        if (unsent_segments_ != 0 || left != 0) {
            LogError(
                "task<\"{}\">, device<\"{}\">, stopped with data not delivered, segments not sent = \"{}\", "
                "blocks of incomplete cycles = \"{}\"",
                task_name_, name, unsent_segments_, left);
        }
    }
}

void task_data_collector::watched_entries(std::vector<std::size_t>& out) const
{
    // The capture publishes a device's "DIN1" last in every cycle: once the
    // devices are aligned, a wake-up on it finds the cycle's other channels
    // there too. Before that, and when blocks are missing elsewhere, every
    // entry without a block is watched, so that nothing waits on an order.
    out.clear();
    if (all_synced_) {
        for (const auto& device : devices_) {
            if (device.din1_index < channels_.size() && channels_[device.din1_index].blocks.empty()) {
                out.push_back(device.din1_index);
            }
        }
        if (!out.empty()) {
            return;
        }
    }
    for (std::size_t i = 0; i < channels_.size(); ++i) {
        if (channels_[i].blocks.empty() || !all_synced_) {
            out.push_back(i);
        }
    }
    if (out.empty()) {
        for (std::size_t i = 0; i < channels_.size(); ++i) {
            out.push_back(i);
        }
    }
}

bool task_data_collector::receive_block(channel_entry& entry)
{
    qm_capture::SharedChannelBlock received;
    if (!entry.sub || !entry.sub->pop(received)) {
        return false;
    }
    // What the subscription could not take shows as a jump in the sampling
    // index when the channels are next delivered.
    const std::uint64_t lost = entry.sub->dropped();
    if (lost != entry.sub_dropped) {
        constexpr std::uint64_t kLogEvery = 100;  // dropped blocks between log lines
        if (entry.sub_dropped == 0 || lost / kLogEvery != entry.sub_dropped / kLogEvery) {
            LogError("task<\"{}\">, device<\"{}\">, channel<\"{}\">, subscription queue full, dropped blocks = \"{}\"",
                     task_name_, entry.device, entry.channel, lost);
        }
        entry.sub_dropped = lost;
    }
    // A block whose values do not match its header is dropped whole.
    if (received->values.size() % sizeof(double) != 0 ||
        received->values.size() / sizeof(double) != received->sample_count()) {
        LogError("task<\"{}\">, device<\"{}\">, channel<\"{}\">, malformed channel data dropped", task_name_,
                 entry.device, entry.channel);
        return true;
    }
    data_block block;
    block.header = received->header;
    block.samples = sample_values(received);
    if (entry.channel == kTriggerChannel && received->with_records) {
        block.triggers = received->records;
    }

    block.bytes =
        block.samples.size() * sizeof(double) + block.triggers.size() * kTriggerRecordSize + kQueuedMessageOverhead;
    entry.push_block(std::move(block));
    // What is dropped here shows as a jump in the sampling index when the
    // channels are next delivered.
    while (entry.blocks.size() > 1 &&
           (entry.blocks.size() > kMaxQueuedBlocks || entry.queued_bytes > max_queued_bytes_)) {
        const std::uint64_t index = entry.blocks.front().sampling_index();
        entry.drop_oldest();
        if (entry.dropped++ % 100 == 0) {
            LogError(
                "task<\"{}\">, device<\"{}\">, channel<\"{}\">, block queue full, dropped sampling index = "
                "\"{}\", dropped blocks = \"{}\"",
                task_name_, entry.device, entry.channel, index, entry.dropped);
        }
    }
    return true;
}

bool task_data_collector::align_sampling_index(std::uint64_t start, std::uint64_t end)
{
    if (start >= end || end > channels_.size()) {
        return false;
    }
    for (std::uint64_t i = start; i < end; ++i) {
        if (channels_[i].blocks.empty()) {
            return false;
        }
    }
    std::uint64_t min = channels_[start].blocks.front().sampling_index();
    std::uint64_t max = min;
    for (std::uint64_t i = start; i < end; ++i) {
        const std::uint64_t index = channels_[i].blocks.front().sampling_index();
        min = std::min(min, index);
        max = std::max(max, index);
    }
    const std::string& device = channels_[start].device;
    if (min == max) {
        if (min != 0) {
            LogError("task<\"{}\">, device<\"{}\">, start sampling index = \"{}\", lost data count = \"{}\"",
                     task_name_, device, min, min);
        }
        return true;
    }
    LogError(
        "task<\"{}\">, device<\"{}\">, min sampling index = \"{}\", max sampling index = \"{}\", lost data "
        "count = \"{}\"",
        task_name_, device, min, max, max);
    bool filled = true;
    for (std::uint64_t i = start; i < end; ++i) {
        auto& blocks = channels_[i].blocks;
        while (!blocks.empty() && blocks.front().sampling_index() < max) {
            channels_[i].drop_oldest();
        }
        filled = filled && !blocks.empty();
    }
    return filled;
}

std::size_t task_data_collector::queued_blocks() const
{
    std::size_t n = 0;
    for (const auto& entry : channels_) {
        n += entry.blocks.size();
    }
    return n;
}

bool task_data_collector::oldest_blocks_aligned(const device_entry& device) const
{
    const std::uint64_t index = channels_[device.start].blocks.front().sampling_index();
    for (std::uint64_t i = device.start + 1; i < device.end; ++i) {
        if (channels_[i].blocks.front().sampling_index() != index) {
            return false;
        }
    }
    return true;
}

void task_data_collector::handle_blocks()
{
    if (!all_synced_) {
        bool all = true;
        for (auto& device : devices_) {
            if (!device.synced) {
                device.synced = align_sampling_index(device.start, device.end);
                if (device.synced) {
                    // The task's data starts here; what came before is not lost to it.
                    device.next_index = channels_[device.start].blocks.front().sampling_index();
                }
            }
            all = all && device.synced;
        }
        if (!all) {
            return;
        }
        on_sync_completed();
        all_synced_ = true;
    }
    auto every_entry_has_a_block = [this] {
        return std::all_of(channels_.begin(), channels_.end(), [](const auto& e) { return !e.blocks.empty(); });
    };
    // A block lost on one channel only must not shift the channels against
    // each other: the oldest blocks are compared before every step.
    while ((running_.load() || draining_) && !channels_.empty() && every_entry_has_a_block()) {
        bool aligned = true;
        for (const auto& device : devices_) {
            if (!oldest_blocks_aligned(device)) {
                align_sampling_index(device.start, device.end);
                aligned = false;
            }
        }
        if (aligned) {
            const std::vector<std::uint64_t> next = check_continuity();
            const std::size_t before = queued_blocks();
            on_data_ready();
            if (queued_blocks() >= before) {
                break;  // a step that consumes nothing must not spin
            }
            for (std::size_t d = 0; d < devices_.size(); ++d) {
                devices_[d].next_index = next[d];
            }
        }
    }
}

std::vector<std::uint64_t> task_data_collector::check_continuity()
{
    std::vector<std::uint64_t> next;
    next.reserve(devices_.size());
    bool lost = false;
    for (auto& device : devices_) {
        const data_block& head = channels_[device.din1_index].blocks.front();
        const std::uint64_t index = head.sampling_index();
        next.push_back(index + head.sample_count());
        if (index == device.next_index) {
            continue;
        }
        lost = true;
        const std::string& name = channels_[device.start].device;
        if (index > device.next_index) {
            const std::uint64_t samples = index - device.next_index;
            device.lost_samples += samples;
            LogError(
                "task<\"{}\">, device<\"{}\">, samples lost, expected sampling index = \"{}\", sampling index = "
                "\"{}\", lost samples = \"{}\" per channel, \"{}\" since the start",
                task_name_, name, device.next_index, index, samples, device.lost_samples);
        } else {
            LogError(
                "task<\"{}\">, device<\"{}\">, sampling index went back, expected sampling index = \"{}\", "
                "sampling index = \"{}\", the data do not follow on",
                task_name_, name, device.next_index, index);
        }
    }
    if (lost) {
        // The client sees the gap as a skip in the segment numbers.
        skip_segment_number();
    }
    return next;
}

task_data_collector::SendOutcome task_data_collector::send_part(zmq::socket_t& socket, zmq::message_t& part, bool more,
                                                                bool wait)
{
    const auto flags = more ? zmq::send_flags::sndmore | zmq::send_flags::dontwait : zmq::send_flags::dontwait;
    const auto deadline = std::chrono::steady_clock::now() + kSendTimeout;
    for (;;) {
        try {
            if (socket.send(part, flags)) {
                return SendOutcome::Sent;
            }
        } catch (const zmq::error_t& e) {
            if (e.num() != EINTR) {
                throw;
            }
            continue;
        }
        if (!wait) {
            return SendOutcome::WouldBlock;
        }
        const auto now = std::chrono::steady_clock::now();
        // Stopped: what was captured before the stop goes while the client
        // takes it, for a short while.
        const bool stopping = !running_.load();
        const std::chrono::steady_clock::time_point drain_until{std::chrono::nanoseconds(drain_until_ns_.load())};
        if (stopping && now >= drain_until) {
            return SendOutcome::Stopped;
        }
        if (now >= deadline) {
            return SendOutcome::TimedOut;
        }
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - now);
        if (stopping) {
            left = std::min(left, std::chrono::duration_cast<std::chrono::milliseconds>(drain_until - now));
        }
        // The stop's wake-up stays set: a stopping send waits on the socket alone.
        zmq::pollitem_t items[] = {{socket.handle(), 0, ZMQ_POLLOUT, 0}, {nullptr, wake_.fd(), ZMQ_POLLIN, 0}};
        try {
            zmq::poll(items, stopping ? 1 : 2, std::max(std::chrono::milliseconds(1), std::min(kSendSlice, left)));
        } catch (const zmq::error_t& e) {
            if (e.num() != EINTR) {
                throw;
            }
        }
    }
}

// ---------------------------------------------------------------------------

single_device_task_data_collector::single_device_task_data_collector(qm_capture::ChannelDataBus& bus,
                                                                     qm_capture::SampleRoadBudget& budget,
                                                                     std::shared_ptr<zmq::context_t> context,
                                                                     const TaskInfo& task, std::uint64_t block_values,
                                                                     trigger_settings trigger)
    : task_data_collector(bus, budget, std::move(context), task.Name), trigger_(trigger)
{
    setup_channels(task, block_values);
    const std::uint64_t keep = trigger_.triggered ? trigger_.pretrigger : 0;
    // A segment led by its pretrigger values must fit the task's share on
    // every hop: a shorter history would give rows without their samples,
    // and a segment the client's queue cannot hold would be lost.
    const auto sending = static_cast<std::size_t>(
        std::count_if(channels_.begin(), channels_.end(), [](const channel_entry& e) { return e.push != nullptr; }));
    const std::uint64_t most = MostPretrigger(share_.budget().HopBytes(), sending, block_values);
    if (keep > most) {
        throw coded_error(ErrorCode::InvalidArgument,
                          fmt::format("pretrigger sample count {} is more than the sample memory budget lets the task "
                                      "hold: at most {} with {} channels, its share being {} of {} bytes "
                                      "(QmDaqAssistant --sample-memory)",
                                      keep, most, sending, share_.budget().TaskBytes(), share_.budget().ByteBudget()));
    }
    history_.reserve(channels_.size());
    for (const auto& entry : channels_) {
        history_.emplace_back(entry.push ? static_cast<std::size_t>(keep) : 0);
    }
}

single_device_task_data_collector::~single_device_task_data_collector()
{
    // The thread calls into this class: it must end before the class goes.
    try {
        stop();
    } catch (...) {
        std::terminate();
    }
}

std::uint64_t MostPretrigger(std::uint64_t hop_bytes, std::size_t sending, std::uint64_t block_values)
{
    const std::uint64_t values =
        ClientQueueBytes(hop_bytes) / std::max<std::size_t>(sending, 1) / static_cast<std::uint64_t>(sizeof(double));
    return values > block_values ? values - block_values : 0;
}

std::shared_ptr<task_data_collector> create_task_data_collector(qm_capture::ChannelDataBus& bus,
                                                                qm_capture::SampleRoadBudget& budget,
                                                                std::shared_ptr<zmq::context_t> context,
                                                                const TaskInfo& task, std::uint64_t block_values,
                                                                trigger_settings trigger)
{
    const std::size_t devices = GroupByDevice(task).size();
    if (devices != 1)
        throw std::runtime_error(
            fmt::format("the input part of task \"{}\" is on {} devices, not one", task.Name, devices));
    return std::make_shared<single_device_task_data_collector>(bus, budget, std::move(context), task, block_values,
                                                               trigger);
}

}  // namespace qm_protocol

/*
 * Receives a started task's sample blocks and hands them to one reader. Start connects one PULL
 * socket per channel plus an inproc wake pair and makes the getter. Run starts a thread whose Loop
 * polls those sockets; Receive takes two-part messages (header, values), Accept either records an
 * end marker or Append queues the block for its channel, and Merge joins one block per channel of
 * the same segment into a TaskData that Enqueue puts on sample_queue_. The reader's Take waits
 * through WaitForData under sample_mutex_ and moves the next TaskData into current_. queued_bytes_
 * counts both per-channel and merged bytes against byte_budget_; blocks past it are dropped oldest
 * first and show as segment gaps.
 */
#include "client/task_data_queue.h"

#include <algorithm>
#include <bit>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <limits>
#include <stdexcept>

#include "common/endpoints.h"
#include "common/message_limits.h"

static_assert(std::endian::native == std::endian::little, "samples are read in place as little-endian doubles");
static_assert(sizeof(double) == 8);

SampleBlock::SampleBlock(const std::vector<double>& values) : message_(values.data(), values.size() * sizeof(double)) {}

void SampleBlock::AppendTo(std::vector<double>& out, std::size_t first, std::size_t count) const
{
    if (count == 0) return;
    const char* from = raw() + first * sizeof(double);
    // ZeroMQ message data need not be aligned for double, so the pointer is only dereferenced as
    // double when aligned; otherwise the bytes are copied into the grown vector.
    if (reinterpret_cast<std::uintptr_t>(from) % alignof(double) == 0) {
        // Inserted as a range: no zero fill before the copy.
        const auto* values = reinterpret_cast<const double*>(from);
        out.insert(out.end(), values, values + count);
        return;
    }
    const std::size_t at = out.size();
    out.resize(at + count);
    std::memcpy(out.data() + at, from, count * sizeof(double));
}

void VectorSampleSink::Begin(std::size_t channels, std::size_t n)
{
    // Fill calls Begin for every block it reads from, so only the first call of a read sizes out_;
    // later blocks append to the same vectors.
    if (!out_.empty()) return;
    // Room for n, bounded: a large n asks no huge allocation before any
    // sample is there.
    out_.resize(channels);
    for (auto& c : out_)
        c.reserve(std::min<std::size_t>(n, std::size_t{1} << 20));
}

void VectorSampleSink::Padding(std::size_t count)
{
    for (auto& c : out_)
        c.insert(c.end(), count, std::numeric_limits<double>::quiet_NaN());
}

void VectorSampleSink::Samples(const std::vector<SampleBlock>& blocks, std::size_t first, std::size_t count)
{
    // Only channels present in both out_ and blocks are filled, so a count mismatch never indexes
    // past either vector.
    for (std::size_t c = 0; c < out_.size() && c < blocks.size(); ++c)
        blocks[c].AppendTo(out_[c], first, count);
}

double SampleBlock::at(std::size_t i) const
{
    double v;
    // Copied byte by byte for the same alignment reason as AppendTo.
    std::memcpy(&v, static_cast<const char*>(message_.data()) + i * sizeof(double), sizeof v);
    return v;
}

std::size_t TaskDataQueue::TaskData::bytes() const
{
    std::size_t total = 0;
    for (const auto& c : channels)
        total += c.bytes();
    return total;
}

TaskDataQueue::TaskDataQueue(std::string task, std::size_t byte_budget, std::uint64_t block_values)
    : task_(std::move(task)),
      byte_budget_(std::max<std::size_t>(byte_budget, 1)),
      block_values_(block_values),
      context_(1)
{
}

int TaskDataQueue::SocketHighWaterMark(std::size_t byte_budget, std::uint64_t block_values, std::size_t channels)
{
    return HighWaterMarkForBytes(byte_budget, block_values, channels);
}

TaskDataQueue::~TaskDataQueue()
{
    Stop();
}

void TaskDataQueue::Start(const std::vector<TaskChannelEntry>& entries, const std::string& mode,
                          const std::string& trigger_mode, std::uint32_t pretrigger)
{
    for (const auto& entry : entries) {
        const auto endpoint = MakeCheckedEndpoint(QmDaqTaskAdcEndpoint, task_, entry.device, entry.channel);
        // Names that cannot form an endpoint throw before any socket is made for that entry;
        // sockets already connected stay in sockets_.
        if (!endpoint)
            throw std::invalid_argument("task<" + task_ + ">, device<" + entry.device + ">, channel<" + entry.channel +
                                        ">: no data endpoint can be named after them");
        zmq::socket_t socket(context_, zmq::socket_type::pull);
        socket.set(zmq::sockopt::linger, 0);
        // The endpoints are bound before the start reply and stay until the
        // task's clear: a socket that lost its peer (the task cleared, the
        // daemon ended) never connects to a later task's endpoint of the
        // same name and takes its blocks.
        socket.set(zmq::sockopt::reconnect_ivl, -1);
        // The per-socket message limit is derived from the whole byte budget shared by all
        // entries, so the sockets together buffer at most about one budget.
        socket.set(zmq::sockopt::rcvhwm, SocketHighWaterMark(byte_budget_, block_values_, entries.size()));
        socket.connect(*endpoint);
        sockets_.push_back(std::move(socket));
    }
    wake_recv_ = zmq::socket_t(context_, zmq::socket_type::pair);
    wake_send_ = zmq::socket_t(context_, zmq::socket_type::pair);
    wake_send_.set(zmq::sockopt::linger, 0);
    // The inproc name is fixed but resolves within this queue's own context_, so queues do not
    // share it; Stop writes to it so Loop's poll returns at once instead of after kPollMs.
    wake_recv_.bind("inproc://task_data_queue_wake");
    wake_send_.connect("inproc://task_data_queue_wake");
    entries_ = entries;
    blocks_.clear();
    // Merge needs exactly one deque per channel, in entry order, with byte counts and end flags of
    // the same size.
    blocks_.resize(entries.size());
    block_bytes_.assign(entries.size(), 0);
    channel_ended_.assign(entries.size(), false);
    mode_ = mode;
    trigger_mode_ = trigger_mode;
    // Made last, once mode and entries are set.
    getter_ = CreateTaskDataGetter(*this, mode, trigger_mode, pretrigger);
}

void TaskDataQueue::Run()
{
    std::lock_guard lock(stop_mutex_);
    // Nothing starts when already running or when Start connected no sockets.
    if (running_ || sockets_.empty()) return;
    running_ = true;
    thread_ = std::thread([this] { Loop(); });
}

void TaskDataQueue::Stop()
{
    std::lock_guard lock(stop_mutex_);
    running_ = false;
    if (thread_.joinable()) {
        try {
            (void)wake_send_.send(zmq::str_buffer("stop"), zmq::send_flags::dontwait);
        } catch (const zmq::error_t&) {
            // The thread still sees running cleared at its next poll.
        }
        // Stop called on the receive thread itself cannot join it, because joining itself throws;
        // the thread is detached and sees running_ cleared on return.
        if (thread_.get_id() == std::this_thread::get_id())
            thread_.detach();
        else
            thread_.join();
    }
    // Only per-channel blocks and sockets go; sample_queue_ and current_ stay, so merged data
    // remains readable.
    blocks_.clear();
    block_bytes_.clear();
    sockets_.clear();
    wake_send_.close();
    wake_recv_.close();
}

void TaskDataQueue::Close()
{
    Stop();
    {
        std::lock_guard lock(sample_mutex_);
        closed_ = true;
    }
    sample_ready_.notify_all();
}

void TaskDataQueue::NoteStopped()
{
    {
        std::lock_guard lock(sample_mutex_);
        stopped_ = true;
        // closed_ needs both this program's stop and the end of data on every channel; whichever
        // of NoteStopped or EndIfEveryChannelEnded comes second sets it.
        closed_ = closed_ || data_ended_;
    }
    sample_ready_.notify_all();
}

bool TaskDataQueue::DataEnded() const
{
    std::lock_guard lock(sample_mutex_);
    return data_ended_;
}

bool TaskDataQueue::EndIfEveryChannelEnded()
{
    // No channels, meaning Start was not called or had no entries, never counts as ended.
    if (channel_ended_.empty() ||
        std::find(channel_ended_.begin(), channel_ended_.end(), false) != channel_ended_.end())
        return false;
    {
        std::lock_guard lock(sample_mutex_);
        data_ended_ = true;
        closed_ = closed_ || stopped_;
    }
    sample_ready_.notify_all();
    return true;
}

void TaskDataQueue::Loop()
{
    std::vector<zmq::pollitem_t> items;
    for (auto& socket : sockets_)
        items.push_back({socket.handle(), 0, ZMQ_POLLIN, 0});
    items.push_back({wake_recv_.handle(), 0, ZMQ_POLLIN, 0});
    while (running_) {
        try {
            // A zero return is the kPollMs timeout, after which running_ is checked again.
            if (zmq::poll(items, std::chrono::milliseconds(kPollMs)) == 0) continue;
        } catch (const zmq::error_t& e) {
            // ETERM means the context is terminating, so the thread leaves.
            if (e.num() == ETERM) return;
            // EINTR and anything passing: try again after a moment.
            if (e.num() != EINTR) std::this_thread::sleep_for(std::chrono::milliseconds(10));
            continue;
        }
        if (!running_) return;
        // Only the channel items are read; the wake socket's message is never taken, and its only
        // job is to end the poll.
        for (std::size_t c = 0; c < sockets_.size(); ++c)
            if (items[c].revents & ZMQ_POLLIN) Receive(c);
        Merge();
        // Nothing more comes.
        if (EndIfEveryChannelEnded()) return;
    }
}

void TaskDataQueue::Receive(std::size_t channel)
{
    // Takes only what is there, so that a channel whose next block never
    // comes cannot hold the thread; a bounded batch keeps merges going.
    constexpr int kBatch = 1024;
    zmq::socket_t& socket = sockets_[channel];
    for (int i = 0; i < kBatch; ++i) {
        try {
            zmq::message_t head;
            // A false return means the socket is drained for now.
            if (!socket.recv(head, zmq::recv_flags::dontwait)) return;
            // A block is exactly two parts: header, then values.
            if (!head.more()) {
                // A values part whose header never came.
                ++malformed_;
                continue;
            }
            zmq::message_t values;
            if (!socket.recv(values, zmq::recv_flags::dontwait)) {
                ++malformed_;
                return;
            }
            qm_protocol::TaskDataHeader header;
            const bool header_ok = qm_protocol::ParseTaskDataHeader(head.data(), head.size(), header);
            // Any extra parts are drained and the whole message is dropped, even if its header
            // parsed.
            if (values.more()) {
                zmq::message_t rest;
                do {
                    if (!socket.recv(rest, zmq::recv_flags::dontwait)) break;
                } while (rest.more());
                ++malformed_;
                continue;
            }
            if (!header_ok) {
                ++malformed_;
                continue;
            }
            Accept(channel, header, SampleBlock(std::move(values)));
        } catch (const zmq::error_t& e) {
            if (e.num() == EINTR) continue;
            ++malformed_;
            return;
        }
    }
}

void TaskDataQueue::Accept(std::size_t channel, const qm_protocol::TaskDataHeader& header, SampleBlock samples)
{
    // An end marker carries no samples and only flags its channel; Loop ends once every channel is
    // flagged.
    if (header.trigger_offset == qm_protocol::kTaskDataEnd) {
        if (channel < channel_ended_.size()) channel_ended_[channel] = true;
        return;
    }
    Append(channel, Block{header.segment, header.trigger_offset, std::move(samples)});
}

void TaskDataQueue::Append(std::size_t channel, Block block)
{
    auto& queue = blocks_[channel];
    // For example, 256 MiB over 4 channels gives each a 64 MiB share. A block that would push its
    // channel past that evicts that channel's oldest blocks first, but an empty deque always takes
    // the block, even one larger than the share.
    const std::size_t share = std::max<std::size_t>(byte_budget_ / std::max<std::size_t>(blocks_.size(), 1), 1);
    const std::size_t bytes = block.samples.bytes();
    while (!queue.empty() && (queue.size() >= kMaxBlocksPerChannel || block_bytes_[channel] + bytes > share)) {
        block_bytes_[channel] -= queue.front().samples.bytes();
        // queued_bytes_ is atomic because the thread changes it here without sample_mutex_, while
        // Take changes it under that lock.
        queued_bytes_ -= queue.front().samples.bytes();
        queue.pop_front();
        ++dropped_;
    }
    block_bytes_[channel] += bytes;
    queued_bytes_ += bytes;
    queue.push_back(std::move(block));
}

void TaskDataQueue::Merge()
{
    for (;;) {
        std::uint64_t newest = 0;
        for (const auto& queue : blocks_) {
            // Any channel without a block stops merging until one comes.
            if (queue.empty()) return;
            newest = std::max(newest, queue.front().segment);
        }
        // Blocks that have no partner in every channel go; the reader learns
        // of the gap from the segment numbers.
        bool dropped = false;
        for (std::size_t c = 0; c < blocks_.size(); ++c) {
            auto& queue = blocks_[c];
            // For example, fronts with segments 5, 7 and 7: channel 0 drops 5, then 6 if present,
            // and the scan restarts, since its new front may now be empty or newer than 7.
            while (!queue.empty() && queue.front().segment < newest) {
                block_bytes_[c] -= queue.front().samples.bytes();
                queued_bytes_ -= queue.front().samples.bytes();
                queue.pop_front();
                ++dropped_;
                dropped = true;
            }
        }
        if (dropped) continue;
        TaskData data;
        // Offset and segment start are taken from channel 0; the other channels' offsets are not
        // compared.
        data.offset = blocks_[0].front().offset;
        data.begins = data.offset != qm_protocol::kSegmentContinues;
        data.segment = newest;
        data.count = blocks_[0].front().samples.size();
        data.channels.reserve(blocks_.size());
        for (std::size_t c = 0; c < blocks_.size(); ++c) {
            Block& front = blocks_[c].front();
            // A channel shorter than the first would be read past its end.
            data.count = std::min<std::uint64_t>(data.count, front.samples.size());
            block_bytes_[c] -= front.samples.bytes();
            // These bytes leave the per-channel count here and return in Enqueue as part of
            // data.bytes().
            queued_bytes_ -= front.samples.bytes();
            data.channels.push_back(std::move(front.samples));
            blocks_[c].pop_front();
        }
        Enqueue(std::move(data));
    }
}

void TaskDataQueue::Enqueue(TaskData data)
{
    {
        std::lock_guard lock(sample_mutex_);
        queued_bytes_ += data.bytes();
        sample_queue_.push_back(std::move(data));
        // Past the budget the oldest blocks go; the reader sees the gap.
        while (queued_bytes_ > byte_budget_ && sample_queue_.size() > 1) {
            queued_bytes_ -= sample_queue_.front().bytes();
            sample_queue_.pop_front();
            ++dropped_;
        }
    }
    // One reader waits, so one wake is enough.
    sample_ready_.notify_one();
}

std::size_t TaskDataQueue::ApproxQueuedBlocks() const
{
    std::lock_guard lock(sample_mutex_);
    return sample_queue_.size();
}

bool TaskDataQueue::HasUnreadData()
{
    if (ApproxQueuedBlocks() != 0) return true;
    // A reader holding ReadMutex counts as unread data, so this check never blocks behind a read
    // that is under way.
    std::unique_lock lock(read_mutex_, std::try_to_lock);
    if (!lock.owns_lock()) return true;
    return !current_.empty();
}

void TaskDataQueue::PushBlockForTest(std::size_t channel, const qm_protocol::TaskDataHeader& header,
                                     SampleBlock samples)
{
    Accept(channel, header, std::move(samples));
    Merge();
    (void)EndIfEveryChannelEnded();
}

bool TaskDataQueue::WaitForData(std::unique_lock<std::mutex>& lock, std::chrono::steady_clock::time_point deadline)
{
    using Clock = std::chrono::steady_clock;
    const auto ready = [&] { return !sample_queue_.empty() || closed_; };
    auto last_run = Clock::time_point::min();
    for (;;) {
        auto until = deadline;
        // A check that is not put off by its run is not run again in this wait.
        const auto due = idle_check_ ? idle_check_->due() : Clock::time_point::max();
        // When a check's due time has not moved past its last run, it is not run again in this
        // wait; only the deadline bounds the wait.
        if (due > last_run) until = std::min(until, due);
        // The predicate also ends the wait when closed_ is set, and then the return is false if
        // nothing is queued.
        if (sample_ready_.wait_until(lock, until, ready)) return !sample_queue_.empty();
        // Otherwise the wait ended at the idle check's due time, which is earlier than the
        // deadline, so idle_check_ is set here.
        if (until == deadline || Clock::now() >= deadline) return false;
        // The lock is released around run so that the receive thread can enqueue meanwhile.
        lock.unlock();
        last_run = Clock::now();
        idle_check_->run();
        lock.lock();
    }
}

bool TaskDataQueue::Take(std::chrono::steady_clock::time_point deadline)
{
    if (!current_.empty()) return true;
    bool lost = false;
    std::unique_lock lock(sample_mutex_);
    for (;;) {
        if (!WaitForData(lock, deadline)) return false;
        TaskData data = std::move(sample_queue_.front());
        sample_queue_.pop_front();
        queued_bytes_ -= data.bytes();
        // For example, next_segment_ 3 and a block of segment 5 marks a loss, and 6 becomes the
        // expected number.
        if (data.segment != next_segment_) lost = true;
        next_segment_ = data.segment + 1;
        // lost stays set across skipped empty blocks, so the gap is reported on the next block
        // that has values.
        if (data.count == 0) continue;  // a segment without values has nothing to hand out
        data.lost_before = lost;
        current_ = std::move(data);
        return true;
    }
}

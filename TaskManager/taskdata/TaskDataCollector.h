// Per-task collector of an acquisition task: subscribes to the channel blocks
// the device's capture publishes on the channel bus under
// "inproc://channel_data,{},{}", starts the
// capture through "inproc://channel_data_sync,{}", lines the channels up by
// sampling index and, each time every channel holds a block, hands one block
// per channel to the data-ready step (the trigger split and the push to the
// client on the task's "QmDaqTaskAdc" endpoints).
#pragma once

#include <zmq.hpp>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <deque>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "common/wake_signal.h"
#include "TaskManager/capture/ChannelDataBus.h"
#include "TaskManager/capture/ChannelDataMessage.h"
#include "TaskManager/capture/SampleRoadBudget.h"
#include "TaskManager/taskdata/SampleHistory.h"

struct RoundOutcome;
struct TaskInfo;

namespace qm_protocol {

// The values of a block, kept in the block they arrived in: a segment goes
// out sharing that buffer instead of a copy.
class sample_values {
public:
    sample_values() = default;
    explicit sample_values(std::vector<double> values);
    // The values of a block on the channel bus (size / 8 whole doubles), held
    // with the block.
    explicit sample_values(const qm_capture::SharedChannelBlock& block);

    std::size_t size() const { return size_; }
    bool empty() const { return size_ == 0; }
    const double* data() const { return data_; }
    double operator[](std::size_t i) const { return data_[i]; }
    // Cuts the tail, or appends fill values (then the values are copied).
    void resize(std::size_t n, double fill = 0.0);
    // A message holding values [first, first + n); n must fit.
    zmq::message_t part(std::size_t first, std::size_t n) const;

private:
    std::shared_ptr<const void> keeper_;  // owns what data_ points into
    const double* data_ = nullptr;
    std::size_t size_ = 0;
};

// One received channel-data message.
struct data_block {
    std::vector<qm_capture::TriggerInfo> triggers;  // "DIN1" only
    sample_values samples;
    qm_capture::ChannelDataHeader header{};

    std::uint64_t sampling_index() const
    {
        return qm_capture::LoadLe64(header.data() + qm_capture::kHeaderSamplingIndexOffset);
    }
    // Values the capture sent (the values part may be cut later).
    std::uint64_t sample_count() const
    {
        return qm_capture::LoadLe64(header.data() + qm_capture::kHeaderSampleCountOffset);
    }
    std::uint64_t bytes = 0;  // held while queued
};

// One channel of one device.
struct channel_entry {
    std::deque<data_block> blocks;        // oldest first, bounded by kMaxQueuedBlocks and the share
    std::uint64_t queued_bytes = 0;       // of blocks
    std::shared_ptr<zmq::socket_t> push;  // empty for the receive-only "DIN1" entry
    std::shared_ptr<qm_capture::ChannelDataBus::Subscription> sub;
    std::uint64_t sub_dropped = 0;  // of sub's drops, those logged
    std::string channel;
    std::string device;
    std::string push_endpoint;  // where push is bound
    std::uint64_t dropped = 0;  // blocks dropped from a full queue

    void push_block(data_block&& block)
    {
        queued_bytes += block.bytes;
        blocks.push_back(std::move(block));
    }
    data_block take_oldest()
    {
        data_block block = std::move(blocks.front());
        blocks.pop_front();
        queued_bytes -= block.bytes;
        return block;
    }
    void drop_oldest()
    {
        queued_bytes -= blocks.front().bytes;
        blocks.pop_front();
    }
};

// The entries [start, end) of one device; din1_index is its "DIN1" entry.
struct device_entry {
    bool synced = false;
    std::uint64_t end = 0;
    std::uint64_t din1_index = 0;
    std::uint64_t start = 0;
    // Sampling index the device's next block must carry: the last delivered
    // block's index plus its sample count. Anything else means samples were
    // lost on the way (or dropped here).
    std::uint64_t next_index = 0;
    std::uint64_t lost_samples = 0;  // per channel, since the start
};

class task_data_collector {
public:
    // Longest wait for blocks between two looks at the run flag; a stop
    // wakes the wait at once.
    static constexpr std::chrono::milliseconds kPollPeriod{500};
    static constexpr std::chrono::milliseconds kSendTimeout{2000};
    // Slice of a waiting send between two looks at the run flag.
    static constexpr std::chrono::milliseconds kSendSlice{100};
    // After a stop, sends wait at most this long from the stop for a client
    // that reads slowly to take what was captured before it.
    static constexpr std::chrono::milliseconds kDrainTimeout{1000};
    static constexpr int kSyncTimeoutMs = 5000;
    // Blocks one entry may queue while waiting for the other channels; the
    // entries together hold at most their hop of the task's share.
    static constexpr std::size_t kMaxQueuedBlocks = 1000;
    static constexpr int kPushLingerMs = 2000;
    // Blocks taken from one channel per wake-up before the step runs.
    static constexpr std::size_t kMaxBlocksPerWakeUp = 64;

    virtual ~task_data_collector();
    task_data_collector(const task_data_collector&) = delete;
    task_data_collector& operator=(const task_data_collector&) = delete;

    // Sets the run flag and starts the collector thread unless it runs
    // already; false then. Throws std::system_error when no thread starts.
    bool start();
    // Clears the run flag, wakes the thread and joins it. From the collector
    // thread itself std::system_error (resource deadlock would occur).
    void stop();
    bool running() const { return running_.load(); }
    // After a stop: the capture's blocks no longer come to this collector,
    // its push sockets stay, and each sends the end of the task's data
    // behind what the stop handed out (once). A later start delivers nothing.
    void end_subscriptions();

    const std::string& task_name() const { return task_name_; }
    // The entry layout; read only while the thread does not run.
    const std::vector<channel_entry>& channels() const { return channels_; }
    const std::vector<device_entry>& devices() const { return devices_; }

    // High-water mark (messages) of each of `sockets` sockets of one hop of a
    // task, for blocks of block_values values (0: unknown): the hop's part
    // of the task's share of the sample road's budget.
    int HighWaterMark(std::uint64_t block_values, std::size_t sockets) const;
    // Bytes the block queues of all entries may hold together; read only
    // while the thread does not run.
    std::uint64_t queue_limit() const;
    // Samples lost per channel since the start; read only while the thread
    // does not run.
    std::uint64_t lost_samples() const;

protected:
    // context: the captures' sync servers' (the data path's).
    task_data_collector(qm_capture::ChannelDataBus& bus, qm_capture::SampleRoadBudget& budget,
                        std::shared_ptr<zmq::context_t> context, std::string task_name);

    virtual void on_prepare_collect();
    virtual void on_sync_completed() {}
    virtual void on_data_ready() = 0;

    void setup_channels(const TaskInfo& task, std::uint64_t block_values);
    void create_channel(const std::string& device, const std::string& channel, bool send);
    // A block that cannot be delivered was consumed: the segment numbers skip.
    void skip_segment_number();
    bool align_sampling_index(std::uint64_t start, std::uint64_t end);

    enum class SendOutcome { Sent, WouldBlock, TimedOut, Stopped };
    // One part on a push socket. Without wait a single try (WouldBlock when
    // there is no room); with wait it waits for room in slices of kSendSlice,
    // at most kSendTimeout, and once running clears no longer than
    // kDrainTimeout from the stop. Errors other than "try again" throw
    // zmq::error_t.
    SendOutcome send_part(zmq::socket_t& socket, zmq::message_t& part, bool more, bool wait);

    // Runs a step of the thread; what it throws is logged.
    template <class Step>
    RoundOutcome run_logged(Step&& step);

    // Where the captures publish the channels' blocks.
    qm_capture::ChannelDataBus& bus_;
    std::shared_ptr<zmq::context_t> context_;
    std::string task_name_;
    // Held from the start to the end of the task: the other tasks' shares
    // shrink meanwhile.
    qm_capture::SampleRoadShare share_;
    // Written by the capture when a block comes to an armed subscription;
    // made before the subscriptions and closed after them.
    WakeSignal data_wake_;
    std::vector<channel_entry> channels_;
    std::vector<device_entry> devices_;
    std::uint64_t segment_counter_ = 0;
    std::atomic<bool> running_{false};
    // Steady-clock nanoseconds up to which sends may wait after the stop.
    std::atomic<std::int64_t> drain_until_ns_{0};
    // Stands in every wait of the thread: a stop ends the wait at once.
    WakeSignal wake_;
    std::thread thread_;
    bool all_synced_ = false;
    // Set by the collector thread while it hands out what the stop found
    // queued: the steps go on with sends that do not wait.
    bool draining_ = false;
    // Segments each sending channel was given since the start, and those of
    // them that did not go out (a send that timed out, failed or was stopped).
    std::uint64_t sent_segments_ = 0;
    std::uint64_t unsent_segments_ = 0;
    std::uint64_t sent_values_ = 0;  // in the segments given, per channel

private:
    void run();
    // After the stop: the blocks the capture published before it go to the
    // client as far as the sockets take them at once; logs what went and
    // what did not.
    void deliver_rest();
    // The last message of every sending channel; not from the thread.
    void send_end_of_data();
    bool data_ended_ = false;
    // Receives one block when one is there; false when none was.
    bool receive_block(channel_entry& entry);
    // Entries whose blocks wake the thread.
    void watched_entries(std::vector<std::size_t>& out) const;
    void handle_blocks();
    bool oldest_blocks_aligned(const device_entry& device) const;
    // Compares each device's oldest blocks with the index it expects; on a
    // jump logs the loss and makes the segment numbers skip. Returns the
    // index each device expects after these blocks.
    std::vector<std::uint64_t> check_continuity();
    std::size_t queued_blocks() const;
    // The socket and queue limits of the task's share as it is now, for
    // `entries` subscriptions of which `pushes` send.
    void set_limits(std::size_t entries, std::size_t pushes);
    // The queue bound of the share as it is now (by the collector thread once
    // it runs); the sockets keep the marks they were made with.
    void apply_share();
    // The queue's hop of the share, per entry.
    std::uint64_t QueueBytesPerEntry(std::size_t entries) const;
    std::uint64_t block_values_ = 0;
    std::uint64_t share_generation_ = 0;  // of the limits applied
    int sub_hwm_ = 1;
    int push_hwm_ = 1;
    std::uint64_t max_queued_bytes_ = 0;  // per entry
    void close_channels() noexcept;
};

// How a task's blocks are cut. Without a trigger (the device's trigger mode
// qm_attr::kTriggerModeDefault) every value of every block goes to the client, each block one
// piece with trigger offset 0. With one only the trigger segments go: a
// segment begins with a piece led by up to `pretrigger` values that came
// before its rising edge and were not sent, and goes on in pieces marked
// kSegmentContinues, one per block, up to DIN1's falling edge.
struct trigger_settings {
    bool triggered = true;
    std::uint64_t pretrigger = 0;
};

// One message of every sending channel: values [start, end) of the block as
// the step left it, with its header's trigger offset.
struct segment_piece {
    std::uint64_t start = 0;
    std::uint64_t end = 0;
    std::uint64_t offset = 0;
};

// Collector of a task whose input part is exactly one device.
class single_device_task_data_collector : public task_data_collector {
public:
    // Throws coded_error (InvalidArgument) when the task's share of the
    // sample road cannot hold its pretrigger values.
    single_device_task_data_collector(qm_capture::ChannelDataBus& bus, qm_capture::SampleRoadBudget& budget,
                                      std::shared_ptr<zmq::context_t> context, const TaskInfo& task,
                                      std::uint64_t block_values, trigger_settings trigger = {});
    ~single_device_task_data_collector() override;

protected:
    void on_data_ready() override;

private:
    // How far the pieces of one entry's block have gone out.
    struct send_progress {
        data_block block;
        std::size_t record = 0;    // next piece to send
        bool header_sent = false;  // the header of `record` is out, its values not yet
        bool done = false;
        std::size_t unsent = 0;  // segments that did not go out
        std::string error;       // set when a send failed
    };

    // The pieces of a triggered task's block, from its records; false when
    // the records do not cut the block into segments in order.
    bool cut_at_triggers(const std::vector<qm_capture::TriggerInfo>& records, std::uint64_t n,
                         std::vector<segment_piece>& pieces);
    // Every sending channel's block becomes [history, block values [0, length)),
    // the pieces move along.
    void put_history_in_front(std::vector<segment_piece>& pieces, std::uint64_t length);
    // Sends the pieces of every entry's oldest block and takes the blocks.
    void dispatch(const std::vector<segment_piece>& pieces);
    // Sends the pieces of entry index's block, the first numbered
    // first_segment: without wait only what goes at once, with wait all of
    // them. Never throws.
    void send_entry(std::size_t index, send_progress& progress, const std::vector<segment_piece>& pieces,
                    std::uint64_t first_segment, bool wait);
    void drop_oldest_blocks();

    trigger_settings trigger_;
    // Per entry (empty capacity for the receive-only "DIN1"): the values not
    // sent since the last trigger segment, all of the same length.
    std::vector<sample_history> history_;
    // Sampling index the history runs up to: a block starting elsewhere does
    // not follow on from it.
    std::uint64_t history_end_ = 0;
    // A segment whose trigger was sent runs on into the next block (DIN1 was
    // high at the end of the last one).
    bool open_ = false;
};

// The most pretrigger values per channel a task of `sending` channels and
// blocks of block_values values may ask for when its share's hop holds
// hop_bytes: a segment led by them and a block must fit the client's queue.
std::uint64_t MostPretrigger(std::uint64_t hop_bytes, std::size_t sending, std::uint64_t block_values);

// The collector of a task's input part: one device gives a single-device
// collector with its sockets connected and bound; any other number throws
// std::runtime_error (the start refuses such a task before). context: the
// captures' sync servers' (the data path's). The collector holds a share of
// budget from its creation to its end; budget outlives it.
// block_values (values per capture block, 0 when unknown) sizes the
// sockets' high-water marks; trigger says how the blocks are cut. Socket
// failures throw zmq::error_t; a name that cannot be part of an endpoint
// throws std::invalid_argument.
std::shared_ptr<task_data_collector> create_task_data_collector(qm_capture::ChannelDataBus& bus,
                                                                qm_capture::SampleRoadBudget& budget,
                                                                std::shared_ptr<zmq::context_t> context,
                                                                const TaskInfo& task, std::uint64_t block_values = 0,
                                                                trigger_settings trigger = {});

}  // namespace qm_protocol

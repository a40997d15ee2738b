#pragma once
// Reception of a started task's sample blocks: one PULL socket per channel on
// the task's "QmDaqTaskAdc" endpoints, per-channel block queues, merge of one
// block per channel into a TaskData, and the sample queue the getter reads.
#include <zmq.hpp>

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "common/task_data_header.h"

struct TaskChannelEntry {
    std::string channel;
    std::string device;
    friend bool operator==(const TaskChannelEntry&, const TaskChannelEntry&) = default;
};

// One channel's samples of a block: the received message, read as
// little-endian doubles in place.
class SampleBlock {
public:
    SampleBlock() = default;
    explicit SampleBlock(zmq::message_t message) : message_(std::move(message)) {}
    explicit SampleBlock(const std::vector<double>& values);

    std::size_t size() const { return message_.size() / sizeof(double); }
    std::size_t bytes() const { return message_.size(); }
    // The values' bytes, not necessarily aligned for double.
    const char* raw() const { return static_cast<const char*>(message_.data()); }
    // Appends count values from index first to out.
    void AppendTo(std::vector<double>& out, std::size_t first, std::size_t count) const;
    double at(std::size_t i) const;

private:
    zmq::message_t message_;
};

class TaskDataQueue;
class RowHistory;

// Where a read puts its samples: every call gives each channel the same
// number of values, appended after what the read put before.
class SampleSink {
public:
    virtual ~SampleSink() = default;
    // Before any values, again after Discard: the channel count.
    virtual void Begin(std::size_t channels, std::size_t n) = 0;
    // count rows with no sample: NaN on every channel.
    virtual void Padding(std::size_t count) = 0;
    // Values [first, first + count) of each channel's block.
    virtual void Samples(const std::vector<SampleBlock>& blocks, std::size_t first, std::size_t count) = 0;
    // Forgets everything this read put.
    virtual void Discard() = 0;
};

// A sink of one vector per channel.
class VectorSampleSink : public SampleSink {
public:
    explicit VectorSampleSink(std::vector<std::vector<double>>& out) : out_(out) {}
    void Begin(std::size_t channels, std::size_t n) override;
    void Padding(std::size_t count) override;
    void Samples(const std::vector<SampleBlock>& blocks, std::size_t first, std::size_t count) override;
    void Discard() override { out_.clear(); }

private:
    std::vector<std::vector<double>>& out_;
};

class TaskDataGetter;

class TaskDataQueue {
public:
    struct TaskData {
        std::uint64_t reserved = 0;
        std::uint64_t offset = 0;   // trigger position from the read position
        std::uint64_t count = 0;    // samples per channel in the block
        std::uint64_t segment = 0;  // the daemon's message number
        std::uint64_t start = 0;    // samples of the block already read or skipped
        std::uint64_t pad = 0;      // padding rows still to hand out before the lead
        bool lost_before = false;   // samples were lost before this block
        // Begins a trigger segment (its offset is not kSegmentContinues) whose
        // trigger a triggered read has not placed yet.
        bool begins = false;
        // Rows of earlier blocks still to hand out before sample start, after
        // the padding: lead_count of each channel's lead block from lead_start.
        std::vector<SampleBlock> lead;
        std::uint64_t lead_start = 0;
        std::uint64_t lead_count = 0;
        std::vector<SampleBlock> channels;

        bool empty() const { return channels.empty(); }
        std::uint64_t available() const { return pad + (lead_count - lead_start) + count - start; }
        std::size_t bytes() const;
    };

    // Per queue: blocks received but not yet read, all channels together;
    // the PULL sockets hold as much again at most (in blocks of block_values
    // values; 0: not known, 4096 assumed). Past it the oldest blocks go and
    // the reader learns of the gap.
    static constexpr std::size_t kDefaultByteBudget = std::size_t{256} << 20;
    static constexpr std::size_t kMaxBlocksPerChannel = 1000000;
    static constexpr int kPollMs = 500;

    explicit TaskDataQueue(std::string task, std::size_t byte_budget = kDefaultByteBudget,
                           std::uint64_t block_values = 0);
    ~TaskDataQueue();
    TaskDataQueue(const TaskDataQueue&) = delete;
    TaskDataQueue& operator=(const TaskDataQueue&) = delete;

    // Connects one PULL socket per entry and makes the getter; throws
    // zmq::error_t or std::invalid_argument (a name that cannot form an endpoint).
    // The endpoints are bound already (the daemon binds them before its start
    // reply): a socket never connects again once its peer has gone.
    void Start(const std::vector<TaskChannelEntry>& entries, const std::string& mode, const std::string& trigger_mode,
               std::uint32_t pretrigger);
    // Sets running and starts the receive thread.
    void Run();
    // Ends the thread (within a poll period) and closes the sockets; what is
    // queued stays readable.
    void Stop();
    // Stop for good: once what is queued is read, a reader waiting for more
    // returns at once.
    void Close();
    // The task was stopped by this program: once the daemon's end of data
    // has come on every channel (the thread then ends by itself) and what is
    // queued is read, a reader waiting for more returns at once.
    void NoteStopped();
    // The end of data came on every channel.
    bool DataEnded() const;

    // What a read does while it waits with nothing to hand out: at due() it
    // calls run(), then waits on. Set by the reader for its read, under
    // ReadMutex.
    struct IdleCheck {
        std::function<std::chrono::steady_clock::time_point()> due;
        std::function<void()> run;
    };
    void SetIdleCheck(const IdleCheck* check) { idle_check_ = check; }

    const std::string& TaskName() const { return task_; }
    const std::vector<TaskChannelEntry>& Entries() const { return entries_; }
    std::size_t ChannelCount() const { return entries_.size(); }
    TaskDataGetter& Getter() { return *getter_; }
    std::mutex& ReadMutex() { return read_mutex_; }
    // The reader's per-channel output, kept between reads so that a read
    // allocates nothing once warm (under ReadMutex).
    std::vector<std::vector<double>>& ReadBuffer() { return read_buffer_; }
    bool Running() const { return running_; }

    // Messages each PULL socket holds at most: the byte budget shared by
    // `channels` sockets, in blocks of block_values values; at least 1.
    static int SocketHighWaterMark(std::size_t byte_budget, std::uint64_t block_values, std::size_t channels);
    int SocketHighWaterMark() const { return SocketHighWaterMark(byte_budget_, block_values_, entries_.size()); }
    std::size_t ByteBudget() const { return byte_budget_; }

    // Counters for tests and diagnostics.
    std::uint64_t MalformedBlocks() const { return malformed_; }
    std::uint64_t DroppedBlocks() const { return dropped_; }
    std::size_t QueuedBytes() const { return queued_bytes_; }
    std::size_t ApproxQueuedBlocks() const;
    // Samples wait to be read: merged blocks not yet taken, a partly read
    // current block, or a read under way.
    bool HasUnreadData();

    // Reader side, used by the getters.
    TaskData& Current() { return current_; }
    // Moves the next TaskData into current when current is empty, waiting
    // until deadline; marks a gap in the segment numbers. False: none came.
    bool Take(std::chrono::steady_clock::time_point deadline);

    // For tests: merges blocks as the thread does, without sockets.
    void PushBlockForTest(std::size_t channel, const qm_protocol::TaskDataHeader& header, SampleBlock samples);

private:
    struct Block {
        std::uint64_t segment = 0;
        std::uint64_t offset = 0;
        SampleBlock samples;
    };

    void Loop();
    void Receive(std::size_t channel);
    // A received message of channel: a block, or the end of its data.
    void Accept(std::size_t channel, const qm_protocol::TaskDataHeader& header, SampleBlock samples);
    // Once every channel's data has ended: notes it; true then.
    bool EndIfEveryChannelEnded();
    void Append(std::size_t channel, Block block);
    void Merge();
    void Enqueue(TaskData data);
    // Waits (under lock) until a merged block is there: false at the
    // deadline or when closed with nothing left. Runs the idle check when due.
    bool WaitForData(std::unique_lock<std::mutex>& lock, std::chrono::steady_clock::time_point deadline);

    std::string task_;
    std::string mode_;
    std::string trigger_mode_;
    std::size_t byte_budget_;
    std::uint64_t block_values_;
    zmq::context_t context_;
    std::vector<zmq::socket_t> sockets_;
    zmq::socket_t wake_recv_;
    zmq::socket_t wake_send_;
    std::string wake_endpoint_;
    std::vector<std::deque<Block>> blocks_;
    std::vector<std::size_t> block_bytes_;
    std::thread thread_;
    std::atomic<bool> running_{false};
    std::mutex stop_mutex_;
    std::unique_ptr<TaskDataGetter> getter_;
    // The merged blocks: the thread appends, the reader takes; the reader
    // sleeps on the condition while it is empty.
    mutable std::mutex sample_mutex_;
    std::condition_variable sample_ready_;
    std::deque<TaskData> sample_queue_;
    bool closed_ = false;                    // under sample_mutex_
    bool stopped_ = false;                   // under sample_mutex_: by this program
    bool data_ended_ = false;                // under sample_mutex_: on every channel
    std::vector<bool> channel_ended_;        // the thread's
    const IdleCheck* idle_check_ = nullptr;  // reader side
    std::atomic<std::size_t> queued_bytes_{0};
    TaskData current_;
    std::vector<TaskChannelEntry> entries_;
    std::mutex read_mutex_;
    std::vector<std::vector<double>> read_buffer_;
    // Reader side: the number the next block must carry. The daemon numbers
    // a task's messages from 0, so a drop before the first merge shows too.
    std::uint64_t next_segment_ = 0;
    std::atomic<std::uint64_t> malformed_{0};
    std::atomic<std::uint64_t> dropped_{0};
};

// Hands a queue's samples out to the reader. One loop for every kind of
// read; the kinds differ in where a read ends, how a block is entered and
// what a gap does.
class TaskDataGetter {
public:
    enum class Status { Ok, SamplesLost };

    virtual ~TaskDataGetter() = default;

    // Puts up to n samples per channel into out, waiting at most timeout_ms.
    // Begin comes with the first data; without it no data came in time.
    // SamplesLost: a gap lies before the samples this read would return.
    Status Fill(std::size_t n, SampleSink& out, int timeout_ms);

    // Fill into one vector per channel: on the first data out is sized to
    // the channel count; an out without channels means no data came in time.
    Status GetData(std::size_t n, std::vector<std::vector<double>>& out, int timeout_ms)
    {
        VectorSampleSink sink(out);
        return Fill(n, sink, timeout_ms);
    }

protected:
    // What a gap does to a read that has samples already.
    enum class Gap {
        EndsRead,   // the read ends before it; the next read reports it
        FailsRead,  // the read fails and forgets its samples
    };
    enum class Entry { Read, EndRead, PassOver };

    TaskDataGetter(TaskDataQueue& queue, Gap gap) : queue_(queue), gap_(gap) {}

    // Before the gap check, for any block but the read's first: the block
    // ends the read before it.
    virtual bool EndsBefore(const TaskDataQueue::TaskData&) const { return false; }
    // After a gap was reported.
    virtual void Lost() {}
    // A block about to be read from: how the read goes on with it.
    virtual Entry Enter(TaskDataQueue::TaskData&, bool first, std::uint64_t got) = 0;
    // Where the rows handed out are kept, if anywhere.
    virtual RowHistory* Seen() { return nullptr; }

    TaskDataQueue& queue_;

private:
    Gap gap_;
};

// The sampling modes a task's data are read in.
inline constexpr char kSamplingFinite[] = "Finite";
inline constexpr char kSamplingContinuous[] = "Continuous";

// kSamplingFinite + a trigger mode other than the default (no trigger):
// FinitTriggerTaskDataGetter; kSamplingFinite without a trigger:
// FinitNonTriggerTaskDataGetter; anything else:
// ContinuousNonTriggerTaskDataGetter.
std::unique_ptr<TaskDataGetter> CreateTaskDataGetter(TaskDataQueue& queue, const std::string& mode,
                                                     const std::string& trigger_mode, std::uint32_t pretrigger);

// Runs across segments; a gap ends the read before it and is reported once by
// the next read, which then goes on after it.
class ContinuousNonTriggerTaskDataGetter : public TaskDataGetter {
public:
    explicit ContinuousNonTriggerTaskDataGetter(TaskDataQueue& queue) : TaskDataGetter(queue, Gap::EndsRead) {}

protected:
    Entry Enter(TaskDataQueue::TaskData&, bool, std::uint64_t) override { return Entry::Read; }
};

// Reads one segment from its trigger; a block opening the next segment ends
// the read. A gap inside the read fails it.
class FinitNonTriggerTaskDataGetter : public TaskDataGetter {
public:
    explicit FinitNonTriggerTaskDataGetter(TaskDataQueue& queue) : TaskDataGetter(queue, Gap::FailsRead) {}

protected:
    bool EndsBefore(const TaskDataQueue::TaskData& current) const override;
    Entry Enter(TaskDataQueue::TaskData& current, bool first, std::uint64_t got) override;
};

// Reads one segment: its first block placed, then the blocks that go on
// with it, across calls of any size; a block that begins the next segment
// ends the read. A gap fails the read; the reads after it start at the next
// segment's beginning.
class FinitTriggerTaskDataGetter : public TaskDataGetter {
public:
    FinitTriggerTaskDataGetter(TaskDataQueue& queue, std::uint32_t pretrigger);
    ~FinitTriggerTaskDataGetter() override;

protected:
    void Lost() override;
    Entry Enter(TaskDataQueue::TaskData& current, bool first, std::uint64_t got) override;
    RowHistory* Seen() override { return seen_.get(); }

private:
    // Puts the trigger of current, a segment's first block, at the
    // pretrigger position.
    void Place(TaskDataQueue::TaskData& current);

    std::uint32_t pretrigger_;
    // A segment's first block was placed: the blocks that go on with it are
    // read; others (after a loss) are passed over.
    bool in_segment_ = false;
    // The rows handed through since the last loss, for pretriggers that
    // reach back past their segment's first block.
    std::unique_ptr<RowHistory> seen_;
};

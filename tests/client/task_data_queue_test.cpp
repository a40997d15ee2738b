// The task data queue and its three getters: merge and alignment of the
// channels, the layouts of finite, continuous and triggered reads, lost
// samples, and hostile blocks on the data endpoints.
#include <gtest/gtest.h>

#include <zmq.hpp>

#include <chrono>
#include <cmath>
#include <cstring>
#include <limits>
#include <memory>
#include <numeric>
#include <thread>

#include "client/task_data_queue.h"
#include "common/endpoints.h"

namespace {

using namespace std::chrono_literals;
using Status = TaskDataGetter::Status;
using Out = std::vector<std::vector<double>>;

constexpr std::uint64_t kNoTrigger = ~std::uint64_t{0};
constexpr std::uint64_t kGoesOn = qm_protocol::kSegmentContinues;

// Values of channel c in segment s: s * 10000 + c * 1000 + i.
std::vector<double> Values(std::uint64_t segment, std::size_t channel, std::size_t count)
{
    std::vector<double> v(count);
    for (std::size_t i = 0; i < count; ++i)
        v[i] = static_cast<double>(segment * 10000 + channel * 1000 + i);
    return v;
}

// Rows that carry no sample.
std::vector<double> Padding(std::size_t n)
{
    return std::vector<double>(n, std::numeric_limits<double>::quiet_NaN());
}

// Equal values, NaN matching NaN.
::testing::AssertionResult Same(const std::vector<double>& got, const std::vector<double>& want)
{
    if (got.size() != want.size())
        return ::testing::AssertionFailure() << got.size() << " values, " << want.size() << " expected";
    for (std::size_t i = 0; i < got.size(); ++i)
        if (!(got[i] == want[i] || (std::isnan(got[i]) && std::isnan(want[i]))))
            return ::testing::AssertionFailure() << "value " << i << ": " << got[i] << ", " << want[i] << " expected";
    return ::testing::AssertionSuccess();
}

std::vector<double> Range(std::uint64_t segment, std::size_t channel, std::size_t from, std::size_t to)
{
    auto v = Values(segment, channel, to);
    return std::vector<double>(v.begin() + static_cast<long>(from), v.end());
}

std::vector<double> Cat(std::vector<double> a, const std::vector<double>& b)
{
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

class ClientQueue : public ::testing::Test {
protected:
    void Make(std::size_t channels, const std::string& mode, const std::string& trigger = "Default",
              std::uint32_t pretrigger = 0, std::size_t budget = TaskDataQueue::kDefaultByteBudget)
    {
        queue_ = std::make_unique<TaskDataQueue>("t", budget);
        std::vector<TaskChannelEntry> entries;
        for (std::size_t c = 0; c < channels; ++c)
            entries.push_back({"AIN" + std::to_string(c), "dev0"});
        queue_->Start(entries, mode, trigger, pretrigger);
        channels_ = channels;
    }

    // One block of segment s on every channel.
    void Segment(std::uint64_t s, std::uint64_t offset, std::size_t count)
    {
        for (std::size_t c = 0; c < channels_; ++c)
            queue_->PushBlockForTest(c, {s, offset}, SampleBlock(Values(s, c, count)));
    }

    Status Read(std::size_t n, Out& out, int timeout_ms = 0)
    {
        out.clear();
        return queue_->Getter().GetData(n, out, timeout_ms);
    }

    std::unique_ptr<TaskDataQueue> queue_;
    std::size_t channels_ = 0;
};

TEST_F(ClientQueue, GetterFollowsModeAndTriggerMode)
{
    struct Case {
        const char* mode;
        const char* trigger;
        const char* kind;
    };
    const Case cases[] = {{"Finite", "Posedge", "trigger"},  {"Finite", "Default", "finite"},
                          {"Continuous", "Default", "cont"}, {"Continuous", "Posedge", "cont"},
                          {"finite", "Default", "cont"},     {"Other", "Posedge", "cont"}};
    for (const auto& c : cases) {
        Make(1, c.mode, c.trigger);
        TaskDataGetter& g = queue_->Getter();
        const std::string kind = dynamic_cast<FinitTriggerTaskDataGetter*>(&g)           ? "trigger"
                                 : dynamic_cast<FinitNonTriggerTaskDataGetter*>(&g)      ? "finite"
                                 : dynamic_cast<ContinuousNonTriggerTaskDataGetter*>(&g) ? "cont"
                                                                                         : "?";
        EXPECT_EQ(kind, c.kind) << c.mode << " " << c.trigger;
    }
}

// The daemon numbers a task's messages from 0: blocks without a partner on
// every channel, also before the first merge, are a loss the reader is told of.
TEST_F(ClientQueue, ChannelsAreAlignedByBlockNumber)
{
    Make(2, "Continuous");
    for (std::uint64_t s : {5, 6, 7, 8})
        queue_->PushBlockForTest(0, {s, 0}, SampleBlock(Values(s, 0, 4)));
    for (std::uint64_t s : {7, 8})
        queue_->PushBlockForTest(1, {s, 0}, SampleBlock(Values(s, 1, 4)));
    Out out;
    EXPECT_EQ(Read(8, out), Status::SamplesLost);
    ASSERT_EQ(Read(8, out), Status::Ok);
    ASSERT_EQ(out.size(), 2u);
    EXPECT_EQ(out[0], Cat(Values(7, 0, 4), Values(8, 0, 4)));
    EXPECT_EQ(out[1], Cat(Values(7, 1, 4), Values(8, 1, 4)));
}

TEST_F(ClientQueue, ContinuousReadRunsAcrossBlocksAndKeepsTheRest)
{
    Make(2, "Continuous");
    for (std::uint64_t s = 0; s < 4; ++s)
        Segment(s, s == 2 ? 17 : 0, 400);
    Out out;
    ASSERT_EQ(Read(1000, out), Status::Ok);
    ASSERT_EQ(out.size(), 2u);
    for (std::size_t c = 0; c < 2; ++c)
        EXPECT_EQ(out[c], Cat(Cat(Values(0, c, 400), Values(1, c, 400)), Range(2, c, 0, 200)));
    ASSERT_EQ(Read(300, out), Status::Ok);
    EXPECT_EQ(out[1], Cat(Range(2, 1, 200, 400), Range(3, 1, 0, 100)));
}

TEST_F(ClientQueue, FiniteReadStopsAtTheNextSegmentAndStartsThereFromItsTrigger)
{
    Make(1, "Finite");
    Segment(0, 10, 400);
    Segment(1, 30, 400);
    Out out;
    ASSERT_EQ(Read(1000, out), Status::Ok);
    EXPECT_EQ(out[0], Range(0, 0, 10, 400));
    ASSERT_EQ(Read(100, out), Status::Ok);
    EXPECT_EQ(out[0], Range(1, 0, 30, 130));
    // The rest of a partly read block follows without skipping.
    ASSERT_EQ(Read(1000, out), Status::Ok);
    EXPECT_EQ(out[0], Range(1, 0, 130, 400));
}

TEST_F(ClientQueue, TriggeredReadPadsOrSkipsToThePretriggerPosition)
{
    Make(2, "Finite", "Posedge", 100);
    Segment(0, 30, 400);
    Out out;
    ASSERT_EQ(Read(500, out), Status::Ok);
    for (std::size_t c = 0; c < 2; ++c)
        EXPECT_TRUE(Same(out[c], Cat(Padding(70), Values(0, c, 400))));

    Segment(1, 250, 400);
    ASSERT_EQ(Read(100, out), Status::Ok);
    EXPECT_EQ(out[1], Range(1, 1, 150, 250));
    // The rest of the block is read from where the last read stopped.
    ASSERT_EQ(Read(1000, out), Status::Ok);
    EXPECT_EQ(out[1], Range(1, 1, 250, 400));
}

TEST_F(ClientQueue, TriggeredReadEndsBeforeTheNextSegmentWhichPlacesItsOwnTrigger)
{
    Make(1, "Finite", "Posedge", 5);
    Segment(0, 5, 400);
    Segment(1, 20, 400);
    Out out;
    ASSERT_EQ(Read(1000, out), Status::Ok);
    EXPECT_EQ(out[0], Values(0, 0, 400));
    // The next read begins the next segment: its trigger goes to row 5 too.
    ASSERT_EQ(Read(1000, out), Status::Ok);
    EXPECT_EQ(out[0], Range(1, 0, 15, 400));
    EXPECT_EQ(Read(0, out), Status::Ok);
    EXPECT_TRUE(out.empty());
}

TEST_F(ClientQueue, HugePretriggerIsPaddedAsItIsRead)
{
    Make(1, "Finite", "Posedge", 4294967295u);
    Segment(0, 0, 16);
    Out out;
    ASSERT_EQ(Read(1000, out), Status::Ok);
    EXPECT_TRUE(Same(out[0], Padding(1000)));
    ASSERT_EQ(Read(10, out), Status::Ok);
    EXPECT_TRUE(Same(out[0], Padding(10)));
}

TEST_F(ClientQueue, OffsetsBeyondTheBlockAndEmptyBlocksAreSafe)
{
    Make(1, "Finite");
    Segment(0, kNoTrigger, 0);  // the daemon's empty segment
    Segment(1, 0, 8);
    Segment(2, 1000, 8);  // trigger past the end
    Out out;
    ASSERT_EQ(Read(100, out), Status::Ok);
    EXPECT_EQ(out[0], Values(1, 0, 8));
    ASSERT_EQ(Read(100, out), Status::Ok);
    EXPECT_TRUE(out.empty() || out[0].empty());

    // A block that goes on with a segment the reader never began is passed
    // over; a trigger past the end counts as at the end.
    Make(1, "Finite", "Posedge", 3);
    Segment(0, qm_protocol::kSegmentContinues, 4);
    Segment(1, 1000, 8);
    ASSERT_EQ(Read(100, out), Status::Ok);
    EXPECT_EQ(out[0], Range(1, 0, 5, 8));

    // Channels of one segment with different lengths: the shorter one counts.
    Make(2, "Continuous");
    queue_->PushBlockForTest(0, {0, 0}, SampleBlock(Values(0, 0, 10)));
    queue_->PushBlockForTest(1, {0, 0}, SampleBlock(Values(0, 1, 4)));
    ASSERT_EQ(Read(100, out), Status::Ok);
    EXPECT_EQ(out[0], Values(0, 0, 4));
    EXPECT_EQ(out[1], Values(0, 1, 4));
}

TEST_F(ClientQueue, ReadWithoutDataWaitsItsTimeOutAndGivesNoChannels)
{
    Make(1, "Continuous");
    Out out;
    const auto t0 = std::chrono::steady_clock::now();
    ASSERT_EQ(Read(10, out, 50), Status::Ok);
    EXPECT_GE(std::chrono::steady_clock::now() - t0, 50ms);
    EXPECT_TRUE(out.empty());
}

// The end of data on every channel and this program's stop, in either order:
// what is queued is read out, then a read that finds nothing returns at once.
// The end alone (a stop elsewhere) or the stop alone (the end still on its
// way) lets a read wait its time-out; the end on one channel is not enough.
TEST_F(ClientQueue, AfterTheStopAndTheEndOfDataAReadReturnsAtOnce)
{
    for (const bool stop_first : {true, false}) {
        SCOPED_TRACE(stop_first ? "stop first" : "end of data first");
        Make(2, "Continuous");
        Segment(0, 0, 4);
        Segment(1, 0, 4);
        const auto end = [&](std::size_t channel) {
            queue_->PushBlockForTest(channel, {2, qm_protocol::kTaskDataEnd}, SampleBlock());
        };
        Out out;
        if (stop_first) {
            queue_->NoteStopped();
            end(0);
        } else {
            end(0);
            end(1);
        }
        ASSERT_EQ(Read(6, out, 10000), Status::Ok);
        EXPECT_EQ(out[0], Cat(Values(0, 0, 4), Values(1, 0, 2)));
        // One of them is missing: the read waits for more.
        ASSERT_EQ(Read(6, out, 50), Status::Ok);
        const auto rest = Values(1, 1, 4);
        EXPECT_EQ(out[1], std::vector<double>(rest.begin() + 2, rest.end()));
        auto t0 = std::chrono::steady_clock::now();
        ASSERT_EQ(Read(6, out, 50), Status::Ok);
        EXPECT_TRUE(out.empty());
        EXPECT_GE(std::chrono::steady_clock::now() - t0, 50ms);
        EXPECT_EQ(queue_->DataEnded(), !stop_first);
        if (stop_first)
            end(1);
        else
            queue_->NoteStopped();
        EXPECT_TRUE(queue_->DataEnded());
        t0 = std::chrono::steady_clock::now();
        ASSERT_EQ(Read(6, out, 60000), Status::Ok);
        EXPECT_TRUE(out.empty());
        EXPECT_LT(std::chrono::steady_clock::now() - t0, 30s);
    }
}

TEST_F(ClientQueue, ContinuousReadReportsAGapOnceThenGoesOn)
{
    Make(2, "Continuous");
    Segment(0, 0, 4);
    Segment(1, 0, 4);
    Segment(3, 0, 4);
    Segment(4, 0, 4);
    Out out;
    ASSERT_EQ(Read(100, out), Status::Ok);
    EXPECT_EQ(out[0], Cat(Values(0, 0, 4), Values(1, 0, 4)));
    EXPECT_EQ(Read(100, out), Status::SamplesLost);
    ASSERT_EQ(Read(100, out), Status::Ok);
    EXPECT_EQ(out[1], Cat(Values(3, 1, 4), Values(4, 1, 4)));
}

TEST_F(ClientQueue, FiniteReadWithAGapFails)
{
    Make(1, "Finite");
    Segment(0, 2, 4);
    Segment(1, 0, 4);
    Segment(3, 0, 4);
    Out out;
    EXPECT_EQ(Read(100, out), Status::SamplesLost);
    ASSERT_EQ(Read(100, out), Status::Ok);
    EXPECT_EQ(out[0], Values(3, 0, 4));
}

TEST_F(ClientQueue, ABlockMissingOnOneChannelIsALossNotAShift)
{
    Make(2, "Continuous");
    Segment(0, 0, 4);
    queue_->PushBlockForTest(0, {1, 0}, SampleBlock(Values(1, 0, 4)));  // channel 1 never gets segment 1
    Segment(2, 0, 4);
    Out out;
    ASSERT_EQ(Read(100, out), Status::Ok);
    EXPECT_EQ(out[1], Values(0, 1, 4));
    EXPECT_EQ(Read(100, out), Status::SamplesLost);
    ASSERT_EQ(Read(100, out), Status::Ok);
    EXPECT_EQ(out[0], Values(2, 0, 4));
    EXPECT_EQ(out[1], Values(2, 1, 4));
}

TEST_F(ClientQueue, AReaderThatFallsBehindLosesTheOldestBlocksAndIsTold)
{
    const std::size_t block_bytes = 2 * 100 * sizeof(double);
    Make(2, "Continuous", "Default", 0, 10 * block_bytes);
    for (std::uint64_t s = 0; s < 50; ++s)
        Segment(s, 0, 100);
    EXPECT_LE(queue_->QueuedBytes(), 10 * block_bytes);
    EXPECT_GT(queue_->DroppedBlocks(), 0u);
    Out out;
    EXPECT_EQ(Read(100, out), Status::SamplesLost);
    ASSERT_EQ(Read(100, out), Status::Ok);
    ASSERT_EQ(out[0].size(), 100u);
    EXPECT_GT(out[0][0], 10000.0);  // not segment 0
    // From there on the newest blocks follow without a gap.
    while (Read(100, out) == Status::Ok && !out.empty()) {
    }
    EXPECT_EQ(queue_->QueuedBytes(), 0u);
}

// One triggered segment as the daemon sends it (P = 100, the trigger 105
// values into its first block, then blocks that go on with it), read in
// calls of any size: the same rows as one read of all of them, the trigger
// at row 100, the pretrigger placed once.
TEST_F(ClientQueue, ASegmentReadInCallsOfAnySizeGivesTheSameRows)
{
    constexpr std::size_t kRows = 105 + 11 * 10;
    Out want(2);
    for (std::size_t c = 0; c < 2; ++c) {
        want[c] = Range(0, c, 5, 110);
        for (std::uint64_t s = 1; s < 12; ++s)
            want[c] = Cat(want[c], Values(s, c, 10));
    }
    for (const std::size_t call : {1000u, 1u, 10u, 105u, 7u}) {
        SCOPED_TRACE(call);
        Make(2, "Finite", "Posedge", 100);
        Segment(0, 105, 110);
        for (std::uint64_t s = 1; s < 12; ++s)
            Segment(s, kGoesOn, 10);
        Segment(12, 3, 10);  // the next segment
        Out got(2);
        Out out;
        // A call that reaches the segment's end returns fewer rows.
        while (got[0].size() < kRows) {
            ASSERT_EQ(Read(call, out), Status::Ok);
            ASSERT_FALSE(out.empty());
            ASSERT_EQ(out[0].size(), std::min(call, kRows - got[0].size()));
            for (std::size_t c = 0; c < 2; ++c)
                got[c].insert(got[c].end(), out[c].begin(), out[c].end());
        }
        EXPECT_EQ(got, want);
        // The next segment is the next read's, its trigger at row 100 too,
        // the rows before it those read last.
        ASSERT_EQ(Read(1000, out), Status::Ok);
        for (std::size_t c = 0; c < 2; ++c)
            EXPECT_EQ(out[c], Cat(std::vector<double>(want[c].end() - 97, want[c].end()), Values(12, c, 10)));
    }
}

// With a pretrigger of 0 a segment's first block may carry its trigger at
// offset 0: it still begins a new segment, and no read glues two together.
TEST_F(ClientQueue, EachReadIsOneSegmentAlsoWithoutPretrigger)
{
    Make(1, "Finite", "Posedge", 0);
    Segment(0, 0, 10);
    Segment(1, kGoesOn, 10);
    Segment(2, 0, 10);
    Segment(3, kGoesOn, 4);
    Out out;
    ASSERT_EQ(Read(200, out), Status::Ok);
    EXPECT_EQ(out[0], Cat(Values(0, 0, 10), Values(1, 0, 10)));
    ASSERT_EQ(Read(200, out), Status::Ok);
    EXPECT_EQ(out[0], Cat(Values(2, 0, 10), Values(3, 0, 4)));
}

// A pretrigger longer than what the daemon led the segment with reaches
// back into the blocks read before; NaN only where no block came before.
TEST_F(ClientQueue, APretriggerReachesBackIntoBlocksReadBefore)
{
    Make(2, "Finite", "Posedge", 100);
    Segment(0, 10, 40);
    Segment(1, kGoesOn, 30);
    Segment(2, 50, 60);
    Out out;
    ASSERT_EQ(Read(1000, out), Status::Ok);
    for (std::size_t c = 0; c < 2; ++c)
        EXPECT_TRUE(Same(out[c], Cat(Cat(Padding(90), Values(0, c, 40)), Values(1, c, 30))));
    ASSERT_EQ(Read(1000, out), Status::Ok);
    for (std::size_t c = 0; c < 2; ++c)
        EXPECT_EQ(out[c], Cat(Cat(Range(0, c, 20, 40), Values(1, c, 30)), Values(2, c, 60)));
}

// After a loss the rest of the segment is not read: the next read begins
// the next segment, its pretrigger rows the samples since the gap.
TEST_F(ClientQueue, AfterALossTheNextReadBeginsTheNextSegment)
{
    Make(1, "Finite", "Posedge", 10);
    Segment(0, 10, 20);
    Segment(1, kGoesOn, 20);
    Segment(3, kGoesOn, 20);
    Segment(4, 4, 20);
    Out out;
    ASSERT_EQ(Read(30, out), Status::Ok);
    EXPECT_EQ(out[0], Cat(Values(0, 0, 20), Range(1, 0, 0, 10)));
    EXPECT_EQ(Read(30, out), Status::SamplesLost);
    ASSERT_EQ(Read(30, out), Status::Ok);
    EXPECT_EQ(out[0], Cat(Range(3, 0, 14, 20), Values(4, 0, 20)));
}

// A first segment larger than the reader's queue can hold is dropped before
// any block was merged: the reader is told, not handed the next block as if
// nothing had been.
TEST_F(ClientQueue, ADropBeforeTheFirstMergeIsALoss)
{
    const std::size_t block_bytes = 100 * sizeof(double);
    Make(2, "Finite", "Posedge", 0, 4 * block_bytes);
    queue_->PushBlockForTest(0, {0, 0}, SampleBlock(Values(0, 0, 300)));
    queue_->PushBlockForTest(0, {1, kGoesOn}, SampleBlock(Values(1, 0, 100)));
    queue_->PushBlockForTest(1, {0, 0}, SampleBlock(Values(0, 1, 300)));
    queue_->PushBlockForTest(1, {1, kGoesOn}, SampleBlock(Values(1, 1, 100)));
    EXPECT_GT(queue_->DroppedBlocks(), 0u);
    Out out;
    EXPECT_EQ(Read(1000, out), Status::SamplesLost);
    ASSERT_EQ(Read(1000, out, 0), Status::Ok);
    EXPECT_TRUE(out.empty());  // what goes on with the lost segment is not read
}

// The PULL sockets hold as much as the queue at most, shared by the
// channels, in messages of one block; never less than one message each.
TEST(ClientQueueBudget, SocketsHoldTheirShareInBlocks)
{
    struct Case {
        std::size_t bytes;
        std::uint64_t values;
        std::size_t channels;
        int hwm;
    };
    const Case cases[] = {
        {64u << 20, 0, 1, 2032},     // not told: blocks of 4096 values
        {64u << 20, 1000, 2, 4064},  // 32 MiB / (8000 + 256)
        {64u << 20, 1, 1, 254200},   // small blocks
        {1u << 30, 1, 1, 1000000},   // capped
        {1u << 20, 1000000, 8, 1},   // blocks larger than the share: one each
        {0, 10, 1, 1},
    };
    for (const auto& c : cases)
        EXPECT_EQ(TaskDataQueue::SocketHighWaterMark(c.bytes, c.values, c.channels), c.hwm)
            << c.bytes << " " << c.values << " " << c.channels;
    TaskDataQueue queue("t", 64u << 20, 1000);
    queue.Start({{"AIN0", "dev0"}, {"AIN1", "dev0"}}, "Continuous", "Default", 0);
    EXPECT_EQ(queue.SocketHighWaterMark(), 4064);
    EXPECT_EQ(queue.ByteBudget(), 64u << 20);
}

// Over real sockets: hostile frames are dropped, good ones read, and a stop
// does not wait for a channel that never sends.
class ClientQueueSocket : public ::testing::Test {
protected:
    void SendParts(zmq::socket_t& s, const std::vector<std::string>& parts)
    {
        for (std::size_t i = 0; i < parts.size(); ++i)
            s.send(zmq::buffer(parts[i]), i + 1 < parts.size() ? zmq::send_flags::sndmore : zmq::send_flags::none);
    }
    static std::string Header(std::uint64_t segment, std::uint64_t offset)
    {
        std::string h(16, '\0');
        qm_protocol::StoreTaskDataHeader(reinterpret_cast<std::uint8_t*>(h.data()), {segment, offset});
        return h;
    }
    static std::string Doubles(const std::vector<double>& v)
    {
        return std::string(reinterpret_cast<const char*>(v.data()), v.size() * sizeof(double));
    }

    zmq::context_t context_;
};

TEST_F(ClientQueueSocket, MalformedBlocksAreDroppedAndGoodOnesRead)
{
    // The daemon binds before the queue connects (a queue never reconnects).
    zmq::socket_t push(context_, zmq::socket_type::push);
    push.set(zmq::sockopt::linger, 0);
    push.bind(FormatEndpoint(QmDaqTaskAdcEndpoint, "t", "dev0", "AIN0"));
    TaskDataQueue queue("t");
    queue.Start({{"AIN0", "dev0"}}, "Continuous", "Default", 0);
    queue.Run();

    SendParts(push, {Doubles({1, 2, 3})});                          // values without header
    SendParts(push, {Header(0, 0).substr(0, 8), Doubles({1, 2})});  // short header
    SendParts(push, {Header(0, 0) + "x", Doubles({1, 2})});         // long header
    SendParts(push, {Header(0, 0), Doubles({1, 2}), "extra"});      // three parts
    SendParts(push, {Header(0, 0), Doubles({7, 8}) + "abc"});       // a ragged tail is cut
    SendParts(push, {Header(1, 0), Doubles({9})});

    std::vector<double> got;
    const auto deadline = std::chrono::steady_clock::now() + 10s;
    while (got.size() < 3 && std::chrono::steady_clock::now() < deadline) {
        Out out;
        ASSERT_EQ(queue.Getter().GetData(3 - got.size(), out, 200), Status::Ok);
        if (!out.empty()) got.insert(got.end(), out[0].begin(), out[0].end());
    }
    EXPECT_EQ(got, (std::vector<double>{7, 8, 9}));
    EXPECT_EQ(queue.MalformedBlocks(), 4u);
}

TEST_F(ClientQueueSocket, BurstsOnSeveralChannelsAllArriveInOrder)
{
    // More blocks per channel than the thread takes from a socket at once,
    // sent in bursts that leave sockets with messages between wake-ups.
    constexpr std::size_t kChannels = 3;
    constexpr std::uint64_t kBlocks = 2600;
    std::vector<TaskChannelEntry> entries;
    for (std::size_t c = 0; c < kChannels; ++c)
        entries.push_back({"AIN" + std::to_string(c), "dev0"});
    std::vector<zmq::socket_t> pushes;
    for (std::size_t c = 0; c < kChannels; ++c) {
        pushes.emplace_back(context_, zmq::socket_type::push);
        pushes.back().set(zmq::sockopt::linger, 0);
        pushes.back().set(zmq::sockopt::sndhwm, 0);
        pushes.back().bind(FormatEndpoint(QmDaqTaskAdcEndpoint, "t", "dev0", entries[c].channel));
    }
    TaskDataQueue queue("t");
    queue.Start(entries, "Continuous", "Default", 0);
    queue.Run();
    std::thread sender([&] {
        for (std::uint64_t s = 0; s < kBlocks; s += 100)
            for (std::size_t c = 0; c < kChannels; ++c)
                for (std::uint64_t k = s; k < std::min(s + 100, kBlocks); ++k)
                    SendParts(pushes[c], {Header(k, 0), Doubles(Values(k, c, 2))});
    });
    std::vector<std::vector<double>> got(kChannels);
    // A wake-up missed per block would take minutes at the poll period.
    const auto deadline = std::chrono::steady_clock::now() + 60s;
    while (got[0].size() < 2 * kBlocks && std::chrono::steady_clock::now() < deadline) {
        Out out;
        ASSERT_EQ(queue.Getter().GetData(2 * kBlocks - got[0].size(), out, 200), Status::Ok);
        for (std::size_t c = 0; c < out.size(); ++c)
            got[c].insert(got[c].end(), out[c].begin(), out[c].end());
    }
    sender.join();
    for (std::size_t c = 0; c < kChannels; ++c) {
        std::vector<double> want;
        for (std::uint64_t k = 0; k < kBlocks; ++k)
            want = Cat(std::move(want), Values(k, c, 2));
        EXPECT_EQ(got[c], want) << "channel " << c;
    }
    EXPECT_EQ(queue.DroppedBlocks(), 0u);
    EXPECT_EQ(queue.MalformedBlocks(), 0u);
}

// A socket whose peer went (the task cleared, the daemon ended) never
// connects to a later bind of the same endpoint: a later task of the name
// keeps its blocks.
TEST_F(ClientQueueSocket, ASocketThatLostItsPeerNeverTakesALaterTasksBlocks)
{
    const std::string endpoint = FormatEndpoint(QmDaqTaskAdcEndpoint, "t", "dev0", "AIN0");
    auto first = std::make_unique<zmq::socket_t>(context_, zmq::socket_type::push);
    first->set(zmq::sockopt::linger, 0);
    first->bind(endpoint);
    TaskDataQueue queue("t");
    queue.Start({{"AIN0", "dev0"}}, "Continuous", "Default", 0);
    queue.Run();
    SendParts(*first, {Header(0, 0), Doubles({1})});
    Out out;
    ASSERT_EQ(queue.Getter().GetData(1, out, 10000), Status::Ok);
    ASSERT_EQ(out.size(), 1u);
    first.reset();

    zmq::socket_t later(context_, zmq::socket_type::push);
    later.set(zmq::sockopt::linger, 0);
    later.set(zmq::sockopt::sndtimeo, 1000);
    later.bind(endpoint);
    EXPECT_FALSE(later.send(zmq::buffer(Header(0, 0)), zmq::send_flags::none));
}

// The reader's idle check runs while it waits for nothing; a close ends the
// wait once what was queued is read.
TEST_F(ClientQueueSocket, AnIdleCheckRunsWhileAReadWaitsAndACloseEndsIt)
{
    zmq::socket_t push(context_, zmq::socket_type::push);
    push.set(zmq::sockopt::linger, 0);
    push.bind(FormatEndpoint(QmDaqTaskAdcEndpoint, "t", "dev0", "AIN0"));
    TaskDataQueue queue("t");
    queue.Start({{"AIN0", "dev0"}}, "Continuous", "Default", 0);
    queue.Run();
    SendParts(push, {Header(0, 0), Doubles({1, 2})});
    int runs = 0;
    const auto start = std::chrono::steady_clock::now();
    const TaskDataQueue::IdleCheck check{[&] { return start + 200ms; },
                                         [&] {
                                             ++runs;
                                             queue.Close();
                                         }};
    queue.SetIdleCheck(&check);
    Out out;
    // Both samples, then nothing: the check closes the queue and the read
    // ends long before its time-out.
    ASSERT_EQ(queue.Getter().GetData(3, out, 60000), Status::Ok);
    EXPECT_LT(std::chrono::steady_clock::now() - start, 30s);
    ASSERT_EQ(out.size(), 1u);
    EXPECT_EQ(out[0], (std::vector<double>{1, 2}));
    EXPECT_EQ(runs, 1);
    out.clear();
    EXPECT_EQ(queue.Getter().GetData(1, out, 60000), Status::Ok);
    EXPECT_TRUE(out.empty());
    EXPECT_EQ(runs, 1);
    queue.SetIdleCheck(nullptr);
}

TEST_F(ClientQueueSocket, StopReturnsWhileAChannelNeverSends)
{
    zmq::socket_t push(context_, zmq::socket_type::push);
    push.set(zmq::sockopt::linger, 0);
    push.bind(FormatEndpoint(QmDaqTaskAdcEndpoint, "t", "dev0", "AIN0"));
    auto queue = std::make_unique<TaskDataQueue>("t");
    queue->Start({{"AIN0", "dev0"}, {"AIN1", "dev0"}}, "Continuous", "Default", 0);
    queue->Run();
    for (std::uint64_t s = 0; s < 5; ++s)
        SendParts(push, {Header(s, 0), Doubles({1, 2})});
    // The thread holds AIN0's blocks and waits for AIN1's.
    for (const auto guard = std::chrono::steady_clock::now() + 60s;
         queue->QueuedBytes() == 0 && std::chrono::steady_clock::now() < guard;)
        std::this_thread::sleep_for(1ms);
    ASSERT_GT(queue->QueuedBytes(), 0u);
    const auto t0 = std::chrono::steady_clock::now();
    queue->Stop();
    EXPECT_LT(std::chrono::steady_clock::now() - t0, 10s);
    EXPECT_FALSE(queue->Running());
    queue.reset();
}

}  // namespace

// The data-ready step: blocks cut at the "DIN1" trigger records into pieces
// numbered across the task, a segment's first piece carrying its trigger
// offset and the pieces that go on with it marked so, what lies outside the
// segments dropped, and a header that times out never followed by a lone
// values part.
#include <gtest/gtest.h>

#include <zmq.hpp>

#include <chrono>
#include <memory>
#include <string>
#include <tuple>
#include <vector>

#include "tests/fixtures/test_contexts.h"
#include "TaskManager/capture/ChannelDataMessage.h"
#include "TaskManager/taskserver/GlobalTask.h"
#include "TaskManager/taskdata/TaskDataCollector.h"
#include "tests/TaskManager/taskdata/fake_capture.h"
#include "tests/TaskManager/taskdata/task_data_reader.h"
#include "tests/fixtures/test_env.h"

using namespace std::chrono_literals;
using namespace qm_test;

namespace {

constexpr std::uint64_t kGoesOn = qm_protocol::kSegmentContinues;

TaskInfo MakeTask(const std::string& name, std::vector<std::string> channels)
{
    TaskInfo task;
    task.Name = name;
    task.PID = "1";
    task.adc = {{std::move(channels), "dev0"}};
    return task;
}

// A segment as every channel receives it: number, trigger offset, and the
// block's values [first, end).
struct Segment {
    std::uint64_t segment;
    std::uint64_t offset;
    std::size_t first;
    std::size_t end;
};

struct Cycle {
    std::vector<int> edges;  // DIN1 edge bit per value
    std::vector<Segment> expected;
};

std::vector<int> Bits(const std::string& text)
{
    std::vector<int> out;
    for (char c : text) {
        if (c == '0' || c == '1') out.push_back(c - '0');
    }
    return out;
}

}  // namespace

// Channels AIN1, AIN2 and, listed by the task, DIN1: every channel gets the
// same segments, DIN1 its raw values with the edge bit.
TEST(TriggerSplit, BlocksAreCutAtTheTriggerRecords)
{
    qm_capture::ChannelDataBus bus;
    qm_capture::SampleRoadBudget budget;
    std::vector<Cycle> cycles;
    // DIN1 rises at the first value (it was low before) and stays high: one
    // segment, its first piece with offset 0, the other nine going on with it.
    for (int i = 0; i < 10; ++i) {
        cycles.push_back({Bits("1111"), {{static_cast<std::uint64_t>(i), i == 0 ? 0 : kGoesOn, 0, 4}}});
    }
    // The worked example, after a high block: DIN1 falls at the block's
    // start, then records {0, 2, 4} and {4, 7, 8}.
    cycles.push_back({Bits("0011 0001"), {{10, 2, 0, 4}, {11, 3, 4, 8}}});
    // Records {0, 1, 3} and {3, none, 8}: the tail goes, the block is cut to 3.
    cycles.push_back({Bits("0110 0000"), {{12, 1, 0, 3}}});
    // Low throughout: nothing, and the counter stays.
    cycles.push_back({Bits("0000 0000"), {}});
    // Trigger five values into the segment.
    cycles.push_back({Bits("0000 0110"), {{13, 5, 0, 7}}});
    // Three segments, the last without trigger.
    cycles.push_back({Bits("0110 1100"), {{14, 1, 0, 3}, {15, 1, 3, 6}}});
    // A block with no values: nothing, and the counter stays.
    cycles.push_back({{}, {}});
    cycles.push_back({Bits("1"), {{16, 0, 0, 1}}});

    FakeCapture capture(bus, "dev0", {"AIN1", "AIN2", "DIN1"});
    auto collector = qm_protocol::create_task_data_collector(bus, budget, qm_test::TestContexts().channel_data,
                                                             MakeTask("split", {"AIN1", "AIN2", "DIN1"}));
    zmq::context_t context;
    std::vector<std::unique_ptr<TaskDataReader>> readers;
    for (const auto* channel : {"AIN1", "AIN2", "DIN1"}) {
        readers.push_back(std::make_unique<TaskDataReader>(context, "split", "dev0", channel));
    }
    ASSERT_TRUE(collector->start());
    ASSERT_TRUE(capture.WaitForSync(30s));
    // Sampling index of each block: the samples before it.
    std::vector<std::uint64_t> position(cycles.size(), 0);
    for (std::size_t k = 1; k < cycles.size(); ++k)
        position[k] = position[k - 1] + cycles[k - 1].edges.size();
    for (std::size_t index = 0; index < cycles.size(); ++index) {
        capture.PublishCycle(position[index], cycles[index].edges);
    }

    for (std::size_t c = 0; c < readers.size(); ++c) {
        SCOPED_TRACE(c);
        for (std::size_t index = 0; index < cycles.size(); ++index) {
            for (const auto& want : cycles[index].expected) {
                SCOPED_TRACE(want.segment);
                auto got = readers[c]->Next(30s);
                ASSERT_TRUE(got);
                EXPECT_EQ(got->header.segment, want.segment);
                EXPECT_EQ(got->header.trigger_offset, want.offset);
                ASSERT_EQ(got->values.size(), want.end - want.first);
                for (std::size_t j = want.first; j < want.end; ++j) {
                    const double value = c == 2 ? static_cast<double>((cycles[index].edges[j] ? 0x80 : 0) | j)
                                                : FakeCapture::Value(c, position[index], j);
                    EXPECT_EQ(got->values[j - want.first], value) << "value " << j;
                }
            }
        }
        EXPECT_FALSE(readers[c]->Next(200ms)) << "more messages than segments";
        EXPECT_EQ(readers[c]->bad(), 0);
    }
}

// With a receive-only "DIN1" each segment goes to the task's channels only.
TEST(TriggerSplit, AReceiveOnlyDin1SendsNothing)
{
    qm_capture::ChannelDataBus bus;
    qm_capture::SampleRoadBudget budget;
    FakeCapture capture(bus, "dev0", {"AIN1", "AIN2", "DIN1"});
    auto collector = qm_protocol::create_task_data_collector(bus, budget, qm_test::TestContexts().channel_data,
                                                             MakeTask("t2", {"AIN2"}));
    zmq::context_t context;
    TaskDataReader ain2(context, "t2", "dev0", "AIN2");
    TaskDataReader din1(context, "t2", "dev0", "DIN1");
    ASSERT_TRUE(collector->start());
    ASSERT_TRUE(capture.WaitForSync(30s));
    capture.PublishCycle(0, Bits("0011 0001"));
    auto first = ain2.Next(30s);
    auto second = ain2.Next(30s);
    ASSERT_TRUE(first && second);
    EXPECT_EQ(first->header, (qm_protocol::TaskDataHeader{0, 2}));
    EXPECT_EQ(second->header, (qm_protocol::TaskDataHeader{1, 3}));
    EXPECT_EQ(second->values.front(), FakeCapture::Value(1, 0, 4));
    EXPECT_FALSE(din1.Next(300ms));
}

// No client: the header times out and its values part is not sent alone;
// a client that comes later reads well-framed messages, numbered on.
TEST(TriggerSplit, AHeaderTimeOutSkipsItsValues)
{
    qm_capture::ChannelDataBus bus;
    qm_capture::SampleRoadBudget budget;
    FakeCapture capture(bus, "dev0", {"AIN1", "DIN1"});
    auto collector = qm_protocol::create_task_data_collector(bus, budget, qm_test::TestContexts().channel_data,
                                                             MakeTask("t3", {"AIN1"}));
    ASSERT_TRUE(collector->start());
    ASSERT_TRUE(capture.WaitForSync(30s));
    capture.PublishCycle(0, Bits("1111 1111"));
    ASSERT_TRUE(WaitForLogLine("dispatch info time out, lost 8 points"));

    zmq::context_t context;
    TaskDataReader reader(context, "t3", "dev0", "AIN1");
    capture.PublishCycle(8, Bits("1111"));
    auto message = reader.Next(30s);
    ASSERT_TRUE(message);
    EXPECT_EQ(message->header, (qm_protocol::TaskDataHeader{1, kGoesOn}));
    EXPECT_EQ(message->values.size(), 4u);
    EXPECT_EQ(message->values[0], FakeCapture::Value(0, 8, 0));
    EXPECT_EQ(reader.bad(), 0);
    collector->stop();
    EXPECT_EQ(ReadDaemonLog().find("dispatch msg time out"), std::string::npos);
}

namespace {

// A block of a test road: where it starts and the edge bits of its values.
struct Block {
    std::uint64_t position;
    std::string bits;
};

// What a sending channel receives: the segment number, the trigger offset
// and its values as (block, first, end) pieces in order.
struct Delivered {
    std::uint64_t segment;
    std::uint64_t offset;
    std::vector<std::tuple<std::size_t, std::size_t, std::size_t>> pieces;
};

// Publishes blocks on AIN1 and DIN1 for a collector of both, and checks what
// each channel receives against want.
void CheckRoad(const std::string& task, qm_protocol::trigger_settings trigger, const std::vector<Block>& blocks,
               const std::vector<Delivered>& want, bool high_before = false)
{
    qm_capture::ChannelDataBus bus;
    qm_capture::SampleRoadBudget budget;
    FakeCapture capture(bus, "dev0", {"AIN1", "DIN1"});
    if (high_before) capture.Din1HighBefore();
    auto collector = qm_protocol::create_task_data_collector(bus, budget, qm_test::TestContexts().channel_data,
                                                             MakeTask(task, {"AIN1", "DIN1"}), 0, trigger);
    zmq::context_t context;
    TaskDataReader ain1(context, task, "dev0", "AIN1");
    TaskDataReader din1(context, task, "dev0", "DIN1");
    ASSERT_TRUE(collector->start());
    ASSERT_TRUE(capture.WaitForSync(3s));
    std::vector<std::vector<int>> edges;
    for (const auto& block : blocks) {
        edges.push_back(Bits(block.bits));
        capture.PublishCycle(block.position, edges.back());
    }
    auto value = [&](bool is_din1, std::size_t k, std::size_t j) {
        return is_din1 ? static_cast<double>((edges[k][j] ? 0x80 : 0) | j)
                       : FakeCapture::Value(0, blocks[k].position, j);
    };
    for (auto* reader : {&ain1, &din1}) {
        const bool is_din1 = reader == &din1;
        SCOPED_TRACE(is_din1 ? "DIN1" : "AIN1");
        for (const auto& segment : want) {
            SCOPED_TRACE(segment.segment);
            const auto got = reader->Next(3s);
            ASSERT_TRUE(got);
            EXPECT_EQ(got->header.segment, segment.segment);
            EXPECT_EQ(got->header.trigger_offset, segment.offset);
            std::vector<double> values;
            for (const auto& [k, first, end] : segment.pieces)
                for (std::size_t j = first; j < end; ++j)
                    values.push_back(value(is_din1, k, j));
            EXPECT_EQ(got->values, values);
        }
        EXPECT_FALSE(reader->Next(200ms)) << "more messages than segments";
        EXPECT_EQ(reader->bad(), 0);
    }
}

}  // namespace

// With a pretrigger count the values not sent before a trigger segment lead
// it, at most that many, the offset moved along; a gap in the sampling index
// or a sent trigger starts the history anew.
TEST(TriggerSplit, ValuesBeforeATriggerSegmentLeadIt)
{
    const std::vector<Block> blocks = {
        {0, "0000 0000"},   // 0: nothing sent; the last 6 values kept
        {8, "0011 0000"},   // 1: led by 6 values of block 0; its tail kept
        {16, "1100 0000"},  // 2: led by block 1's tail
        {40, "0001 0000"},  // 3: after a gap nothing leads it; the number skips
        {48, "1111 1111"},  // 4: led by block 3's tail
        {56, "1111 0000"},  // 5: goes on with block 4's segment up to its fall
        {64, ""},           // 6: no values: nothing, the history stays
        {64, "0000 0001"},  // 7: led by block 5's tail
    };
    const std::vector<Delivered> want = {
        {0, 8, {{0, 2, 8}, {1, 0, 4}}}, {1, 4, {{1, 4, 8}, {2, 0, 2}}}, {3, 3, {{3, 0, 4}}},
        {4, 4, {{3, 4, 8}, {4, 0, 8}}}, {5, kGoesOn, {{5, 0, 4}}},      {6, 11, {{5, 4, 8}, {7, 0, 8}}},
    };
    CheckRoad("lead", {true, 6}, blocks, want);
}

// A trigger is a rising edge of DIN1, wherever the blocks begin: a line high
// when the task starts fires nothing until it has fallen and risen (what lay
// before leads the segment), a block that starts high after a high one goes
// on with its segment, and after a gap the rest of a segment is not sent, as
// its beginning is not the reader's.
TEST(TriggerSplit, OnlyARisingEdgeBeginsASegment)
{
    const std::vector<Block> blocks = {
        {0, "1111 1111"},   // high from the start: nothing; the last 3 values kept
        {8, "1100 0110"},   // falls at 2, rises at 5: led by block 0's last 3
        {16, "1111 1111"},  // rises at 0: led by block 1's last value
        {24, "1111 1111"},  // goes on
        {40, "1111 0011"},  // after a gap: the high part is passed over, rises at 6
    };
    const std::vector<Delivered> want = {
        {0, 8, {{0, 5, 8}, {1, 0, 7}}},
        {1, 1, {{1, 7, 8}, {2, 0, 8}}},
        {2, kGoesOn, {{3, 0, 8}}},
        {4, 6, {{4, 0, 8}}},
    };
    CheckRoad("edge", {true, 3}, blocks, want, true);
    // High from the start: the first segment is the one of the first rise,
    // after a fall right at a block's start.
    CheckRoad("high", {true, 3}, {{0, "1111 1111"}, {8, "1111"}, {12, "0011 1111"}}, {{0, 5, {{1, 1, 4}, {2, 0, 8}}}},
              true);
}

// The history is no longer than the values there were: a task that started
// shortly before the trigger leads it with what it has. Without a pretrigger
// count nothing leads.
TEST(TriggerSplit, TheHistoryHoldsWhatTheTaskHad)
{
    CheckRoad("short", {true, 100}, {{0, "0000"}, {4, "0000 0000"}, {12, "0001"}},
              {{0, 15, {{0, 0, 4}, {1, 0, 8}, {2, 0, 4}}}});
    CheckRoad("none", {true, 0}, {{0, "0000"}, {4, "0001"}}, {{0, 3, {{1, 0, 4}}}});
}

// Without a trigger every value of every block goes, whatever DIN1 does:
// one segment per block with offset 0; a gap still shows as a skip.
TEST(TriggerSplit, AnUntriggeredTaskGetsEveryValue)
{
    CheckRoad("all", {false, 100},
              {{0, "0000 0000"}, {8, "0011 0000"}, {16, "1111"}, {20, "0110 1100"}, {36, "0000"}, {40, ""}},
              {{0, 0, {{0, 0, 8}}},
               {1, 0, {{1, 0, 8}}},
               {2, 0, {{2, 0, 4}}},
               {3, 0, {{3, 0, 8}}},
               {5, 0, {{4, 0, 4}}},
               {6, 0, {}}});
}

// The task collector against a fake capture: entry layout, synchronisation,
// alignment by sampling index (also after a block lost on one channel), the
// queue bound, and a stop that does not wait for a client that never reads.
#include <gtest/gtest.h>

#include <zmq.hpp>

#include <chrono>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "TaskManager/capture/CapturePeriod.h"
#include "tests/fixtures/test_contexts.h"
#include "TaskManager/taskserver/GlobalTask.h"
#include "TaskManager/capture/SampleRoadBudget.h"
#include "TaskManager/taskdata/TaskDataCollector.h"
#include "tests/TaskManager/taskdata/fake_capture.h"
#include "tests/TaskManager/taskdata/task_data_reader.h"
#include "tests/fixtures/test_env.h"
#include "tests/common/zmtp_peer.h"
#include "common/coded_error.h"
#include "common/endpoints.h"

using namespace std::chrono_literals;
using namespace qm_test;
using qm_protocol::create_task_data_collector;

namespace {

// The blocks go whole, whatever DIN1 does: the tests below are about the
// road, not the trigger split.
constexpr qm_protocol::trigger_settings kEveryBlock{false, 0};

TaskInfo MakeTask(const std::string& name, std::vector<TaskDeviceChannels> adc)
{
    TaskInfo task;
    task.Name = name;
    task.PID = "1";
    task.adc = std::move(adc);
    return task;
}

// Channel numbers of the fake capture below: AIN1 0, AIN2 1, DIN1 2.
const std::vector<std::string> kCaptured = {"AIN1", "AIN2", "DIN1"};

// Readers of the task's AIN1 and AIN2 on dev0, in that order.
std::vector<std::unique_ptr<TaskDataReader>> ReadAin1AndAin2(zmq::context_t& context, const std::string& task)
{
    std::vector<std::unique_ptr<TaskDataReader>> readers;
    for (const char* channel : {"AIN1", "AIN2"})
        readers.push_back(std::make_unique<TaskDataReader>(context, task, "dev0", channel));
    return readers;
}

// Expects one message per reader for cycle index with segment number
// `segment` and the whole block of n values, offset 0 (a task without trigger).
void ExpectCycle(std::vector<std::unique_ptr<TaskDataReader>>& readers, const std::vector<std::size_t>& numbers,
                 std::uint64_t segment, std::uint64_t index, std::size_t n)
{
    for (std::size_t r = 0; r < readers.size(); ++r) {
        auto message = readers[r]->Next(30s);
        ASSERT_TRUE(message) << "reader " << r << " segment " << segment;
        EXPECT_EQ(message->header.segment, segment);
        EXPECT_EQ(message->header.trigger_offset, 0u);
        ASSERT_EQ(message->values.size(), n);
        for (std::size_t j = 0; j < n; ++j) {
            ASSERT_EQ(message->values[j], FakeCapture::Value(numbers[r], index, j))
                << "reader " << r << " segment " << segment << " value " << j;
        }
    }
}

// Task t1 on dev0's AIN1 and AIN2.
TaskInfo Ain1AndAin2(const std::string& name = "t1")
{
    return MakeTask(name, {{{"AIN1", "AIN2"}, "dev0"}});
}

// A fake capture of dev0 and a collector of a task on it, with readers of
// the task's AIN1 and AIN2, on a sample-road budget of the test's own.
class Collector : public ::testing::Test {
protected:
    void SetBudget(std::uint64_t bytes) { budget_.SetByteBudget(bytes); }
    // The capture, its channels published in this order.
    FakeCapture& MakeCapture(const std::vector<std::string>& channels = kCaptured)
    {
        capture_ = std::make_unique<FakeCapture>(bus_, "dev0", channels);
        return *capture_;
    }
    enum class Readers { None, Ain1AndAin2 };
    // Makes the capture (unless made), the collector and, with readers, the
    // readers; starts the collector and waits until it synchronised.
    void Start(const TaskInfo& task = Ain1AndAin2(), Readers read = Readers::Ain1AndAin2,
               std::uint64_t block_values = 0, qm_protocol::trigger_settings trigger = kEveryBlock)
    {
        if (!capture_) MakeCapture();
        collector_ = create_task_data_collector(bus_, budget_, qm_test::TestContexts().channel_data, task, block_values,
                                                trigger);
        if (read == Readers::Ain1AndAin2) readers_ = ReadAin1AndAin2(context_, task.Name);
        ASSERT_TRUE(collector_->start());
        ASSERT_TRUE(capture_->WaitForSync(30s));
    }
    FakeCapture& capture() { return *capture_; }

    qm_capture::ChannelDataBus bus_;
    qm_capture::SampleRoadBudget budget_;
    std::unique_ptr<FakeCapture> capture_;
    std::shared_ptr<qm_protocol::task_data_collector> collector_;
    zmq::context_t context_;
    std::vector<std::unique_ptr<TaskDataReader>> readers_;
};

}  // namespace

TEST_F(Collector, EntryLayoutPerDevice)
{
    struct Case {
        std::vector<TaskDeviceChannels> adc;
        std::vector<std::string> channels;  // entries in order
        std::vector<bool> push;
        std::uint64_t din1_index;
    };
    const std::vector<Case> cases = {
        {{{{"AIN1", "AIN2"}, "dev0"}}, {"AIN1", "AIN2", "DIN1"}, {true, true, false}, 2},
        {{{{"AIN1", "DIN1", "AIN2"}, "dev0"}}, {"AIN1", "DIN1", "AIN2"}, {true, true, true}, 1},
        {{{{"DIN1"}, "dev0"}}, {"DIN1"}, {true}, 0},
        // Two runs of one device (an output channel between them), AIN1 twice.
        {{{{"AIN1"}, "dev0"}, {{"AIN2", "AIN1"}, "dev0"}}, {"AIN1", "AIN2", "DIN1"}, {true, true, false}, 2},
    };
    int n = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(n);
        auto collector = create_task_data_collector(bus_, budget_, qm_test::TestContexts().channel_data,
                                                    MakeTask("layout" + std::to_string(n++), c.adc));
        ASSERT_TRUE(collector);
        const auto& entries = collector->channels();
        ASSERT_EQ(entries.size(), c.channels.size());
        for (std::size_t i = 0; i < entries.size(); ++i) {
            EXPECT_EQ(entries[i].channel, c.channels[i]);
            EXPECT_EQ(entries[i].device, "dev0");
            EXPECT_EQ(static_cast<bool>(entries[i].push), c.push[i]) << entries[i].channel;
            EXPECT_TRUE(entries[i].sub);
        }
        ASSERT_EQ(collector->devices().size(), 1u);
        const auto& device = collector->devices()[0];
        EXPECT_EQ(device.start, 0u);
        EXPECT_EQ(device.end, c.channels.size());
        EXPECT_EQ(device.din1_index, c.din1_index);
        EXPECT_FALSE(device.synced);
        EXPECT_FALSE(collector->running());
    }
}

// A socket's share of a hop in blocks: between 1 (0 would mean no limit)
// and 1000000 messages.
TEST_F(Collector, HighWaterMarkFollowsTheByteBudget)
{
    struct Case {
        std::uint64_t bytes;
        std::uint64_t values;
        std::uint64_t sockets;
        int hwm;
    };
    const std::vector<Case> cases = {
        {64ull << 20, 0, 1, 2032},                      // unknown: blocks of 4096 values (32768 + 256 bytes)
        {64ull << 20, 1, 1, 254200},                    // 8 + 256 bytes a block
        {256ull << 20, 1, 1, 1000000},                  // capped
        {64ull << 20, ValuesPerCycle(48000), 3, 5461},  // a period at 48 kHz: 64 MiB / 3 / (3840 + 256)
        {512ull << 20, 8192, 9, 906},                   // 8 channels and "DIN1" of 64 KiB blocks
        {1ull << 20, 10000000, 1, 1},                   // a block larger than the share: one
        {0, 100, 4, 1},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(HighWaterMarkForBytes(c.bytes, c.values, c.sockets), c.hwm)
            << c.bytes << " " << c.values << " " << c.sockets;
    }
}

// The budget is shared by the running tasks: each collector holds a share
// from its creation to its end, and a running collector bounds its queue by
// its new share when another task starts or ends. Its subscriptions and
// sockets keep the bounds they were made with: a mark changed on a socket
// whose peer goes away at the same time crashed the daemon.
TEST_F(Collector, TasksShareTheBudgetAndGiveItBackAtTheirEnd)
{
    constexpr std::uint64_t kBudget = 64ull << 20;
    constexpr std::uint64_t kBlock = 1000;
    SetBudget(kBudget);
    ASSERT_EQ(budget_.Tasks(), 0u);
    EXPECT_EQ(budget_.TaskBytes(), kBudget);

    // AIN1, AIN2 and the receive-only DIN1: three subscriptions, two pushes.
    const auto expect_limits = [&](const qm_protocol::task_data_collector& c, std::uint64_t tasks) {
        const std::uint64_t hop = kBudget / tasks / qm_capture::kSampleRoadHops;
        EXPECT_EQ(c.queue_limit(), hop / 3 * 3) << tasks << " tasks";
        // Made while it ran alone.
        const std::uint64_t made = kBudget / qm_capture::kSampleRoadHops;
        for (const auto& entry : c.channels()) {
            EXPECT_EQ(entry.sub->bound(), static_cast<std::size_t>(HighWaterMarkForBytes(made, kBlock, 3)))
                << entry.channel << ", " << tasks << " tasks";
            if (entry.push) {
                EXPECT_EQ(entry.push->get(zmq::sockopt::sndhwm), HighWaterMarkForBytes(made, kBlock, 2))
                    << entry.channel << ", " << tasks << " tasks";
            }
        }
    };
    FakeCapture& capture = MakeCapture();
    auto first = create_task_data_collector(bus_, budget_, qm_test::TestContexts().channel_data, Ain1AndAin2("first"),
                                            kBlock, kEveryBlock);
    EXPECT_EQ(budget_.TaskBytes(), kBudget);
    expect_limits(*first, 1);
    zmq::context_t context;
    auto readers = ReadAin1AndAin2(context, "first");
    std::uint64_t index = 0;
    std::uint64_t segment = 0;
    // One cycle through the running collector: it has looked at its share.
    const auto run_one_cycle = [&] {
        ASSERT_TRUE(first->start());
        capture.PublishCycle(index, 4);
        ExpectCycle(readers, {0, 1}, segment, index, 4);
        first->stop();
        index += 4;
        ++segment;
    };
    ASSERT_TRUE(first->start());
    ASSERT_TRUE(capture.WaitForSync(30s));
    first->stop();

    {
        auto second = create_task_data_collector(bus_, budget_, qm_test::TestContexts().channel_data,
                                                 MakeTask("second", {{{"AIN1"}, "dev1"}}), kBlock, kEveryBlock);
        EXPECT_EQ(budget_.Tasks(), 2u);
        EXPECT_EQ(budget_.TaskBytes(), kBudget / 2);
        ASSERT_NO_FATAL_FAILURE(run_one_cycle());
        expect_limits(*first, 2);
    }
    EXPECT_EQ(budget_.Tasks(), 1u);
    ASSERT_NO_FATAL_FAILURE(run_one_cycle());
    expect_limits(*first, 1);

    // A smaller budget shrinks the queue bound too.
    SetBudget(kBudget / 8);
    ASSERT_NO_FATAL_FAILURE(run_one_cycle());
    EXPECT_EQ(first->queue_limit(), kBudget / 8 / qm_capture::kSampleRoadHops / 3 * 3);
    first.reset();
    EXPECT_EQ(budget_.Tasks(), 0u);
}

TEST_F(Collector, FactoryRefusesAnyOtherNumberOfDevicesAndBadNames)
{
    for (const auto& adc : std::vector<std::vector<TaskDeviceChannels>>{{}, {{{"AIN1"}, "dev0"}, {{"AIN1"}, "dev1"}}}) {
        try {
            create_task_data_collector(bus_, budget_, qm_test::TestContexts().channel_data, MakeTask("t", adc));
            ADD_FAILURE() << "no exception for " << adc.size() << " entries";
        } catch (const std::runtime_error& e) {
            EXPECT_EQ(e.what(), fmt::format("the input part of task \"t\" is on {} devices, not one", adc.size()));
        }
    }
    // A name that would leave the data folder or overflow a socket path.
    EXPECT_THROW(create_task_data_collector(bus_, budget_, qm_test::TestContexts().channel_data,
                                            MakeTask("t", {{{"../x"}, "dev0"}})),
                 std::invalid_argument);
    EXPECT_THROW(create_task_data_collector(bus_, budget_, qm_test::TestContexts().channel_data,
                                            MakeTask("t", {{{std::string(120, 'A')}, "dev0"}})),
                 std::invalid_argument);
}

// A pretrigger is kept only where the task's share holds it: a segment led
// by it and a block must fit the library's queue part of each sending
// channel. One more is refused at once, the text naming count and budget.
TEST_F(Collector, APretriggerTheShareCannotHoldIsRefused)
{
    SetBudget(1 << 20);
    // A hop of 256 KiB, the library's queue half of it, two sending channels:
    // 8192 values each, a block of 1000 among them.
    constexpr std::uint64_t kMost = 7192;
    EXPECT_EQ(qm_protocol::MostPretrigger(1 << 18, 2, 1000), kMost);
    EXPECT_EQ(qm_protocol::MostPretrigger(1 << 18, 2, 9000), 0u);
    const auto task = MakeTask("pre", {{{"AIN1", "DIN1"}, "dev0"}});
    EXPECT_NO_THROW(
        create_task_data_collector(bus_, budget_, qm_test::TestContexts().channel_data, task, 1000, {true, kMost}));
    try {
        create_task_data_collector(bus_, budget_, qm_test::TestContexts().channel_data, task, 1000, {true, kMost + 1});
        ADD_FAILURE() << "no exception";
    } catch (const coded_error& e) {
        EXPECT_EQ(e.code(), ErrorCode::InvalidArgument);
        EXPECT_NE(std::string(e.what()).find("pretrigger sample count 7193"), std::string::npos) << e.what();
        EXPECT_NE(std::string(e.what()).find("at most 7192"), std::string::npos) << e.what();
        EXPECT_NE(std::string(e.what()).find("of 1048576 bytes"), std::string::npos) << e.what();
    }
    // Without a trigger nothing is kept before one.
    EXPECT_NO_THROW(create_task_data_collector(bus_, budget_, qm_test::TestContexts().channel_data, task, 1000,
                                               {false, kMost + 1}));
}

TEST_F(Collector, SyncsThenDeliversFromTheFirstCycle)
{
    ASSERT_NO_FATAL_FAILURE(Start());
    EXPECT_FALSE(collector_->start());  // already running
    ASSERT_TRUE(
        WaitForLogLine("task<\"t1\">, device<\"dev0\">, sync result : \"{\\n    \"result_code\": \"0\",\\n"
                       "    \"result_msg\": \"channel_data_sync_response_ok\"\\n}\\n\""));

    for (std::uint64_t k = 0; k < 3; ++k) {
        capture().PublishCycle(k * 16, 16);
    }
    for (std::uint64_t k = 0; k < 3; ++k) {
        ExpectCycle(readers_, {0, 1}, k, k * 16, 16);
    }
    collector_->stop();
    EXPECT_FALSE(collector_->running());
    // Index 0 on every entry needs no alignment line.
    EXPECT_EQ(ReadDaemonLog().find("sampling index"), std::string::npos);
    for (auto& reader : readers_)
        EXPECT_EQ(reader->bad(), 0);
}

// The collector waits on "DIN1", which the capture sends last; a capture
// that sends it first must still have every cycle delivered on its own,
// the last one included.
TEST_F(Collector, EveryCycleIsDeliveredWhateverTheChannelOrder)
{
    MakeCapture({"DIN1", "AIN2", "AIN1"});
    ASSERT_NO_FATAL_FAILURE(Start());
    for (std::uint64_t k = 0; k < 3; ++k) {
        capture().PublishCycle(k * 16, 16);
        ExpectCycle(readers_, {2, 1}, k, k * 16, 16);
    }
    // "DIN1" of the next cycle alone delivers nothing until its other channels come.
    capture().PublishCycle(48, 16, {"AIN1", "AIN2"});
    capture().PublishCycle(48, 16, {"DIN1"});
    ExpectCycle(readers_, {2, 1}, 3, 48, 16);
}

TEST_F(Collector, ALateCollectorStartsAtTheNextCycle)
{
    ASSERT_NO_FATAL_FAILURE(Start(MakeTask("early", {{{"AIN1"}, "dev0"}}), Readers::None));
    for (std::uint64_t k = 0; k < 42; ++k) {
        capture().PublishCycle(k * 4, 4);
    }

    auto late = create_task_data_collector(bus_, budget_, qm_test::TestContexts().channel_data, Ain1AndAin2("late"), 0,
                                           kEveryBlock);
    auto readers = ReadAin1AndAin2(context_, "late");
    ASSERT_TRUE(late->start());
    ASSERT_TRUE(WaitForLogLine("task<\"late\">, device<\"dev0\">, sync result"));
    EXPECT_TRUE(WaitForLogLine("channel_data_sync_response_already"));
    capture().PublishCycle(168, 4);
    capture().PublishCycle(172, 4);
    ExpectCycle(readers, {0, 1}, 0, 168, 4);
    ExpectCycle(readers, {0, 1}, 1, 172, 4);
    EXPECT_TRUE(
        WaitForLogLine("task<\"late\">, device<\"dev0\">, start sampling index = \"168\", lost data count = \"168\""));
    // Where a late task starts is no loss to it.
    EXPECT_EQ(ReadDaemonLog().find("samples lost"), std::string::npos);
}

// First blocks 41, 42, 42: the 41 block goes and the channels start at 42.
TEST_F(Collector, FirstBlocksAreAlignedOnTheHighestIndex)
{
    ASSERT_NO_FATAL_FAILURE(Start());
    capture().PublishCycle(41, 4, {"AIN2", "DIN1"});
    capture().PublishCycle(42, 4);
    ExpectCycle(readers_, {0, 1}, 0, 42, 4);
    EXPECT_TRUE(
        WaitForLogLine("task<\"t1\">, device<\"dev0\">, min sampling index = \"41\", max sampling index = "
                       "\"42\", lost data count = \"42\""));
}

// A block lost on one channel in the middle of the run: the channels stay
// paired by sampling index (and "DIN1" cuts its own cycle's samples), and
// the segment numbers skip where samples are missing.
TEST_F(Collector, ABlockLostOnOneChannelIsRealigned)
{
    ASSERT_NO_FATAL_FAILURE(Start());

    capture().PublishCycle(0, 8);
    capture().PublishCycle(8, 8, {"AIN2"});
    capture().PublishCycle(16, 8, {"DIN1"});
    capture().PublishCycle(24, 8);
    capture().PublishCycle(32, 8);
    ExpectCycle(readers_, {0, 1}, 0, 0, 8);
    ExpectCycle(readers_, {0, 1}, 2, 24, 8);
    ExpectCycle(readers_, {0, 1}, 3, 32, 8);
    EXPECT_TRUE(WaitForLogLine("min sampling index = \"8\", max sampling index = \"16\""));
    EXPECT_TRUE(WaitForLogLine("min sampling index = \"16\", max sampling index = \"24\""));
    EXPECT_TRUE(
        WaitForLogLine("task<\"t1\">, device<\"dev0\">, samples lost, expected sampling index = \"8\", "
                       "sampling index = \"24\", lost samples = \"16\" per channel"));
}

// Blocks dropped unevenly at the subscriptions, as a full queue drops them:
// several in a row on one channel, others on "DIN1" alone. The road goes on
// with whole cycles only, each channel's values its own, and tells the gap.
TEST_F(Collector, BlocksDroppedUnevenlyStillLineUp)
{
    ASSERT_NO_FATAL_FAILURE(Start());

    capture().PublishCycle(0, 8);
    capture().PublishCycle(8, 8, {"AIN2"});
    capture().PublishCycle(16, 8, {"AIN2"});
    capture().PublishCycle(24, 8, {"AIN1", "AIN2"});
    capture().PublishCycle(32, 8, {"DIN1"});
    capture().PublishCycle(40, 8);
    capture().PublishCycle(48, 8);
    ExpectCycle(readers_, {0, 1}, 0, 0, 8);
    ExpectCycle(readers_, {0, 1}, 2, 40, 8);
    ExpectCycle(readers_, {0, 1}, 3, 48, 8);
    EXPECT_TRUE(
        WaitForLogLine("task<\"t1\">, device<\"dev0\">, samples lost, expected sampling index = \"8\", "
                       "sampling index = \"40\", lost samples = \"32\" per channel"));
    collector_->stop();
    EXPECT_EQ(collector_->lost_samples(), 32u);
}

// A subscription that is full when the capture publishes drops the block for
// its task alone: the task's readers see the segment numbers skip and the
// loss is logged, while another subscription with room gets every block.
TEST_F(Collector, AFullSubscriptionDropsForItsTaskAloneAndTheLossIsReported)
{
    SetBudget(1);  // one block per subscription
    qm_capture::ChannelBlockReader other(bus_, FormatEndpoint(ChannelDataInprocEndpoint, "dev0", "AIN1"), 100);
    ASSERT_NO_FATAL_FAILURE(Start(Ain1AndAin2(), Readers::Ain1AndAin2, 8));
    for (const auto& entry : collector_->channels())
        ASSERT_EQ(entry.sub->bound(), 1u) << entry.channel;
    capture().PublishCycle(0, 8);
    ExpectCycle(readers_, {0, 1}, 0, 0, 8);

    // Nobody takes the blocks now: the second and third cycles find the
    // subscriptions full.
    collector_->stop();
    for (const std::uint64_t index : {8, 16, 24})
        capture().PublishCycle(index, 8);
    for (const auto& entry : collector_->channels())
        EXPECT_EQ(entry.sub->dropped(), 2u) << entry.channel;

    ASSERT_TRUE(collector_->start());
    ExpectCycle(readers_, {0, 1}, 1, 8, 8);
    capture().PublishCycle(32, 8);  // taken: the subscriptions were emptied
    ExpectCycle(readers_, {0, 1}, 3, 32, 8);
    EXPECT_TRUE(WaitForLogLine("channel<\"AIN1\">, subscription queue full, dropped blocks = \"2\""));
    EXPECT_TRUE(
        WaitForLogLine("task<\"t1\">, device<\"dev0\">, samples lost, expected sampling index = \"16\", "
                       "sampling index = \"32\", lost samples = \"16\" per channel"));
    collector_->stop();
    EXPECT_EQ(collector_->lost_samples(), 16u);
    for (const std::uint64_t index : {0, 8, 16, 24, 32}) {
        const auto block = other.next(0ms);
        ASSERT_TRUE(block) << index;
        EXPECT_EQ(block->sampling_index(), index);
    }
    EXPECT_EQ(other.subscription().dropped(), 0u);
}

TEST_F(Collector, MalformedBlocksAreDroppedWhole)
{
    TaskDataReader reader(context_, "t1", "dev0", "AIN1");
    ASSERT_NO_FATAL_FAILURE(Start(MakeTask("t1", {{{"AIN1"}, "dev0"}}), Readers::None, 0, {}));
    // Values that do not match the header's count, and values cut inside a double.
    capture().PublishRaw("AIN1", 4, 2 * sizeof(double));
    capture().PublishRaw("AIN1", 1, 0);
    capture().PublishRaw("AIN1", 2, 2 * sizeof(double) + 3);
    // Trigger records that point past the block.
    const std::vector<qm_capture::TriggerInfo> wild = {{0, 0, 1ull << 40}};
    capture().PublishBlock("AIN1", 0, {1, 2}, nullptr);
    capture().PublishBlock("DIN1", 0, {1, 2}, &wild);
    capture().PublishCycle(2, 4);
    auto message = reader.Next(30s);
    ASSERT_TRUE(message);
    // The skipped block's samples are missing: the numbers skip one.
    EXPECT_EQ(message->header.segment, 1u);
    EXPECT_EQ(message->values.size(), 4u);
    EXPECT_EQ(message->values[0], FakeCapture::Value(0, 2, 0));
    EXPECT_TRUE(WaitForLogLine("malformed channel data dropped"));
    EXPECT_TRUE(WaitForLogLine("trigger records do not fit the block, block skipped"));
}

// A channel that never delivers must not let the others' queues grow for ever.
TEST_F(Collector, QueuesAreBounded)
{
    ASSERT_NO_FATAL_FAILURE(Start(MakeTask("t1", {{{"AIN1"}, "dev0"}}), Readers::None, 0, {}));
    const std::size_t total = qm_protocol::task_data_collector::kMaxQueuedBlocks + 200;
    // Each block is offered again until the collector's subscription has
    // room for it: every one reaches the collector's queue.
    for (std::uint64_t index = 0; index < total; ++index) {
        const std::vector<double> values = {FakeCapture::Value(0, index, 0)};
        ASSERT_TRUE(WaitUntil([&] { return capture().PublishBlock("AIN1", index, values, nullptr) == 1; }));
    }
    ASSERT_TRUE(WaitForLogLine("channel<\"AIN1\">, block queue full"));
    collector_->stop();
    for (const auto& entry : collector_->channels()) {
        EXPECT_LE(entry.blocks.size(), qm_protocol::task_data_collector::kMaxQueuedBlocks) << entry.channel;
    }
}

// A client that falls behind gets every block the capture sent before the
// stop, on a later task of the device as on the first: what the collector
// still queues goes out at the stop, and what waits in the sockets stays
// for a client that reads on after the stop, however late.
TEST_F(Collector, AClientThatFellBehindGetsEveryBlockAfterTheStop)
{
    FakeCapture& capture = MakeCapture();
    constexpr std::size_t kValues = 512;
    constexpr std::uint64_t kCycles = 400;  // far more than the socket buffers hold
    std::uint64_t index = 0;
    for (const char* task : {"first", "second"}) {
        SCOPED_TRACE(task);
        auto collector = create_task_data_collector(bus_, budget_, qm_test::TestContexts().channel_data,
                                                    Ain1AndAin2(task), kValues, kEveryBlock);
        zmq::context_t context;
        std::vector<std::unique_ptr<TaskDataReader>> readers;
        for (const char* channel : {"AIN1", "AIN2"})
            readers.push_back(std::make_unique<TaskDataReader>(context, task, "dev0", channel, 2));
        ASSERT_TRUE(collector->start());
        ASSERT_TRUE(WaitForLogLine(fmt::format("task<\"{}\">, device<\"dev0\">, sync result", task)));
        const std::uint64_t first = index;
        for (std::uint64_t k = 0; k < kCycles; ++k, index += kValues)
            capture.PublishCycle(index, kValues);
        for (std::uint64_t k = 0; k < 200; ++k)
            ASSERT_NO_FATAL_FAILURE(ExpectCycle(readers, {0, 1}, k, first + k * kValues, kValues));
        // The task stops as the daemon stops it; the client reads on only
        // after a while.
        collector->stop();
        collector->end_subscriptions();
        // Later than the stop's drain and a socket's linger.
        std::this_thread::sleep_for(qm_protocol::task_data_collector::kDrainTimeout +
                                    std::chrono::milliseconds(qm_protocol::task_data_collector::kPushLingerMs));
        for (std::uint64_t k = 200; k < kCycles; ++k)
            ASSERT_NO_FATAL_FAILURE(ExpectCycle(readers, {0, 1}, k, first + k * kValues, kValues));
        EXPECT_TRUE(WaitForLogLine(
            fmt::format("task<\"{}\">, device<\"dev0\">, stopped, segments sent = \"{}\" per channel, not sent = \"0\"",
                        task, kCycles)));
        collector.reset();
    }
    EXPECT_EQ(ReadDaemonLog().find("samples lost"), std::string::npos);
    EXPECT_EQ(ReadDaemonLog().find("not delivered"), std::string::npos);
}

// Nobody reads: every send would wait its full time-out, ten segments per
// channel; the stop must not wait for them.
TEST_F(Collector, StopDoesNotWaitForAClientThatDoesNotRead)
{
    ASSERT_NO_FATAL_FAILURE(Start(Ain1AndAin2(), Readers::None, 0, {}));
    std::vector<int> edges;
    for (int i = 0; i < 10; ++i)
        edges.insert(edges.end(), {1, 0});
    capture().PublishCycle(0, edges);
    // The first segment's send has timed out: the step sends on, nine
    // segments per channel to go.
    ASSERT_TRUE(WaitForLogLine("dispatch info time out"));
    const auto begin = std::chrono::steady_clock::now();
    collector_->stop();
    const auto took = std::chrono::steady_clock::now() - begin;
    // Waiting for the sends would take eighteen more time-outs; a loaded
    // machine may take a few seconds without waiting for any.
    EXPECT_LT(took, 5 * qm_protocol::task_data_collector::kSendTimeout);
}

// A local peer on a task's data endpoint that announces a frame of
// 0x554c4c0000000000 bytes is dropped; nothing of that size is allocated and
// the client's reader still gets its data.
TEST_F(Collector, APeerAnnouncingAHugeFrameIsDropped)
{
    ASSERT_NO_FATAL_FAILURE(Start());
    qmtest::ZmtpPeer peer(FormatEndpoint(QmDaqTaskAdcEndpoint, "t1", "dev0", "AIN1"));
    ASSERT_TRUE(peer.connected());
    ASSERT_TRUE(peer.AnnounceFrame("PULL", 0x554c4c0000000000ull, 64 * 1024));
    EXPECT_TRUE(peer.ClosedByPeer(30000));
    capture().PublishCycle(0, 16);
    ExpectCycle(readers_, {0, 1}, 0, 0, 16);
    collector_->stop();
}

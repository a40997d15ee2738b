// Samples lost between the capture and a client that falls behind: the
// segment numbers skip where data are missing, and never carry values of
// another position. A client that keeps up loses nothing.
//
// The road: a simulated device, the daemon's capture, the collector of a task
// without trigger (one message per block) and the client's PULL sockets.
// The task reads "MIN1" (the sample index itself) and "AIN0" (the ramp).
#include <gtest/gtest.h>

#include <zmq.hpp>

#include <chrono>
#include <cmath>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "TaskManager/capture/CapturePeriod.h"
#include "tests/fixtures/test_contexts.h"
#include "TaskManager/capture/ChannelDataMessage.h"
#include "TaskManager/capture/CollectData.h"
#include "TaskManager/capture/SampleRoadBudget.h"
#include "TaskManager/taskdata/TaskDataCollector.h"
#include "TaskManager/taskdata/TaskInfo.h"
#include "tests/TaskManager/taskdata/task_data_reader.h"
#include "tests/fixtures/test_env.h"
#include "tools/simdev/simdev.h"
#include "tools/testsupport/sim_fixture.h"

using namespace std::chrono_literals;

namespace {

constexpr std::uint64_t kRampMask = 0xFFFFFF;  // AIN0 is 24 bits wide

// Position (mod 2^24) of an AIN0 value: the ramp times 10 / 2^23.
std::uint64_t Ain0Position(double value)
{
    const auto raw = static_cast<std::int64_t>(std::llround(value * 8388608.0 / 10.0));
    return static_cast<std::uint64_t>(raw) & kRampMask;
}

// What one channel's reader saw.
struct ChannelLog {
    std::optional<std::uint64_t> last_segment;
    std::uint64_t next_position = 0;  // after the last message
    std::uint64_t messages = 0;
    std::uint64_t skips = 0;
    std::map<std::uint64_t, std::uint64_t> first_position;  // by segment (mod 2^24 for AIN0)
};

class SampleLoss : public ::testing::Test {
protected:
    void Start(simdev::Pacing pacing, const std::string& frequency)
    {
        auto config = simdev::MakeConfig();
        config.pacing = pacing;
        config.din1 = simdev::Din1Pattern::HeldHigh;
        sim_ = std::make_unique<SimFixture>(config);
        ASSERT_TRUE(sim_->dev.SetAttr(sim_->adc_name, "SamplingFrequency", frequency));
        block_ = ValuesPerCycle(std::stoull(frequency));
        capture_ = std::make_unique<CollectData>(bus_, qm_test::TestContexts().channel_data, "dev0", sim_->uri,
                                                 "AIN0,MIN1,DIN1", sim_->context, sim_->adc_index);
        capture_->enable_channels();
        capture_->start();
        TaskInfo task;
        task.Name = "loss";
        task.PID = "1";
        task.adc = {{{"AIN0", "MIN1"}, "dev0"}};
        collector_ = qm_protocol::create_task_data_collector(bus_, budget_, qm_test::TestContexts().channel_data, task,
                                                             block_, {false, 0});
        ain0_ = std::make_unique<qm_test::TaskDataReader>(context_, "loss", "dev0", "AIN0");
        min1_ = std::make_unique<qm_test::TaskDataReader>(context_, "loss", "dev0", "MIN1");
        ASSERT_TRUE(collector_->start());
    }

    void TearDown() override
    {
        if (collector_) collector_->stop();
        if (capture_) capture_->stop();
        collector_.reset();
        capture_.reset();
        ain0_.reset();
        min1_.reset();
        sim_.reset();
    }

    // Reads one message of a channel and checks it against the ones before:
    // the next segment number carries the next samples, a skipped number
    // samples further on. False when nothing came.
    bool ReadOne(qm_test::TaskDataReader& reader, ChannelLog& log, bool is_min1)
    {
        auto message = reader.Next(60s);
        if (!message) return false;
        EXPECT_FALSE(message->values.empty());
        if (message->values.empty()) return true;
        EXPECT_EQ(message->header.trigger_offset, 0u);
        // The values of one message follow on from each other.
        const std::uint64_t first =
            is_min1 ? static_cast<std::uint64_t>(message->values.front()) : Ain0Position(message->values.front());
        const std::uint64_t last =
            is_min1 ? static_cast<std::uint64_t>(message->values.back()) : Ain0Position(message->values.back());
        const std::uint64_t span = message->values.size() - 1;
        EXPECT_EQ(is_min1 ? last - first : (last - first) & kRampMask, span & (is_min1 ? ~0ull : kRampMask));
        const std::uint64_t segment = message->header.segment;
        if (log.last_segment) {
            EXPECT_GT(segment, *log.last_segment);
            const std::uint64_t expected = is_min1 ? log.next_position : log.next_position & kRampMask;
            if (segment == *log.last_segment + 1) {
                EXPECT_EQ(first, expected) << "segment " << segment << " does not follow on";
            } else {
                ++log.skips;
                EXPECT_NE(first, expected) << "segment " << segment << " skipped a number without a gap";
            }
        }
        log.last_segment = segment;
        log.next_position = first + message->values.size();
        log.first_position[segment] = first;
        ++log.messages;
        return true;
    }

    // Segments both channels received carry the same samples.
    void ExpectChannelsAligned()
    {
        std::uint64_t common = 0;
        for (const auto& [segment, position] : min1_log_.first_position) {
            const auto it = ain0_log_.first_position.find(segment);
            if (it == ain0_log_.first_position.end()) continue;
            ++common;
            EXPECT_EQ(it->second, position & kRampMask) << "segment " << segment;
        }
        EXPECT_GT(common, 0u);
    }

    std::unique_ptr<SimFixture> sim_;
    qm_capture::ChannelDataBus bus_;
    qm_capture::SampleRoadBudget budget_;
    std::unique_ptr<CollectData> capture_;
    std::shared_ptr<qm_protocol::task_data_collector> collector_;
    zmq::context_t context_;
    std::unique_ptr<qm_test::TaskDataReader> ain0_;
    std::unique_ptr<qm_test::TaskDataReader> min1_;
    ChannelLog ain0_log_;
    ChannelLog min1_log_;
    std::uint64_t block_ = 0;
};

}  // namespace

// The reader stops reading while the device runs free: the queues of every
// hop fill (a small budget gets there quickly), blocks are dropped, and the
// reader sees it as a skip in the segment numbers, never as values under a
// wrong number. It reads again only once the daemon has logged the loss, so
// the loss happens however fast the device or the reader is.
TEST_F(SampleLoss, ASleepingReaderSeesASkipAndNoWrongValues)
{
    budget_.SetByteBudget(2u << 20);
    Start(simdev::Pacing::FreeRun, "48000");
    // A reader slower than the free-running device may see skips already.
    for (int k = 0; k < 20; ++k) {
        ASSERT_TRUE(ReadOne(*ain0_, ain0_log_, false));
        ASSERT_TRUE(ReadOne(*min1_, min1_log_, true));
    }
    // Sends to the stopped reader time out (their segments are lost), and
    // the capture's blocks pile up behind the collector until its
    // subscriptions drop some; either is logged.
    const auto lost_logged = [] {
        const std::string log = qm_test::ReadDaemonLog();
        return log.find("task<\"loss\">, device<\"dev0\">, samples lost, expected sampling index") !=
                   std::string::npos ||
               log.find("dispatch info time out, lost") != std::string::npos;
    };
    // Only a guard against a road that never moves: the loss needs no more
    // than the queues to fill and one send time-out.
    const auto guard = std::chrono::steady_clock::now() + 5min;
    while (!lost_logged() && std::chrono::steady_clock::now() < guard)
        std::this_thread::sleep_for(50ms);
    ASSERT_TRUE(lost_logged());
    // The reader reaches the gap after the blocks still queued in front of it
    // (a few MiB); the device goes on running free, so more gaps follow.
    const auto seen_everywhere = [&] { return ain0_log_.skips > 0 && min1_log_.skips > 0; };
    for (int k = 0; !seen_everywhere() && k < 1000000; ++k) {
        ASSERT_TRUE(ReadOne(*ain0_, ain0_log_, false));
        ASSERT_TRUE(ReadOne(*min1_, min1_log_, true));
        if (::testing::Test::HasFailure()) return;
    }
    EXPECT_GT(ain0_log_.skips, 0u);
    EXPECT_GT(min1_log_.skips, 0u);
    // A little further on, still consistent.
    for (int k = 0; k < 50; ++k) {
        ASSERT_TRUE(ReadOne(*ain0_, ain0_log_, false));
        ASSERT_TRUE(ReadOne(*min1_, min1_log_, true));
    }
    ExpectChannelsAligned();
}

// A reader that keeps up: a long run without a single skip.
TEST_F(SampleLoss, AReaderThatKeepsUpLosesNothing)
{
    Start(simdev::Pacing::RealTime, "1000000");
    const std::uint64_t blocks = 500;  // five seconds
    for (std::uint64_t k = 0; k < blocks; ++k) {
        ASSERT_TRUE(ReadOne(*ain0_, ain0_log_, false)) << "block " << k;
        ASSERT_TRUE(ReadOne(*min1_, min1_log_, true)) << "block " << k;
    }
    EXPECT_EQ(ain0_log_.skips, 0u);
    EXPECT_EQ(min1_log_.skips, 0u);
    EXPECT_EQ(*min1_log_.last_segment, blocks - 1);
    EXPECT_EQ(min1_log_.next_position, blocks * block_);
    ExpectChannelsAligned();
    collector_->stop();
    EXPECT_EQ(collector_->lost_samples(), 0u);
    EXPECT_EQ(qm_test::ReadDaemonLog().find("samples lost"), std::string::npos);
}

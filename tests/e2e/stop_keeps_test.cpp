// A stop keeps what was delivered: a program that is behind stops its task
// and reads on. Every row is checked against the device: the task reads AIN0
// and DIN1 raw (mask -1), whose low 31 bits count the device's samples. The
// daemon logs, at the stop, how many values per channel it sent; the reads
// after the stop return exactly those not read before, in order, then 0.
#include <gtest/gtest.h>

#include <cstdint>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "road.h"
#include "tests/common/test_util.h"

namespace {

using e2e::Ain0AndDin1Task;
using e2e::Append;
using e2e::ClientRun;
using e2e::DeviceOptions;
using e2e::Road;
using namespace std::chrono_literals;

constexpr char kReadTimeout[] = "60";
// A read that finds nothing more returns at once; far below its time-out.
constexpr long kPromptMs = 30000;

class StopKeepsWhatWasDelivered : public Road {
protected:
    static std::uint64_t SampleOf(const std::vector<double>& v, std::size_t row)
    {
        return static_cast<std::uint64_t>(v[2 * row + 1]) & 0x7FFFFFFFu;
    }

    // The values per channel the daemon sent for the task, from its stop's
    // log line; the line also says that no segment was left unsent.
    std::uint64_t ValuesSent(const std::string& task) const
    {
        const std::regex line("task<\"" + task +
                              "\">, device<\"dev1\">, stopped, segments sent = \"[0-9]+\" per channel, not sent = "
                              "\"([0-9]+)\", values in them = \"([0-9]+)\" per channel");
        std::smatch match;
        std::string log;
        // Logged before the stop's reply; the wait is only a guard.
        for (const auto deadline = e2e::Clock::now() + 30s; e2e::Clock::now() < deadline;) {
            log = qmtest::AllLogText(DataFolder());
            if (std::regex_search(log, match, line)) break;
            std::this_thread::sleep_for(50ms);
        }
        if (match.empty()) {
            ADD_FAILURE() << "no stop line for task " << task;
            return 0;
        }
        EXPECT_EQ(match[1].str(), "0") << "segments not sent";
        return std::stoull(match[2].str());
    }

    // The read steps of run: each but the last returns rows, the last 0
    // at once.
    static std::vector<const e2e::Step*> Reads(const ClientRun& run)
    {
        std::vector<const e2e::Step*> reads;
        for (const auto& step : run.steps)
            if (step.name == "read") reads.push_back(&step);
        EXPECT_FALSE(reads.empty()) << run.output;
        for (std::size_t i = 0; i < reads.size(); ++i) {
            const bool last = i + 1 == reads.size();
            if (last) {
                EXPECT_EQ(reads[i]->rc, 0) << reads[i]->message;
                EXPECT_TRUE(reads[i]->values.empty());
                if (reads[i]->fields.count("ms")) {
                    EXPECT_LT(std::stol(reads[i]->fields.at("ms")), kPromptMs);
                }
            } else {
                EXPECT_GT(reads[i]->rc, 0) << "read " << i << ": " << reads[i]->message;
                EXPECT_EQ(reads[i]->values.size(), 2u * static_cast<std::size_t>(std::max(reads[i]->rc, 0)));
            }
        }
        return reads;
    }
};

// A continuous task reads 100 rows, falls behind for a second, stops and
// reads the rest in calls of odd sizes: every sample the daemon sent comes
// once, in order, from the task's first on, then a read returns 0 without
// waiting for its time-out.
TEST_F(StopKeepsWhatWasDelivered, AContinuousReadGetsEverySampleAfterTheStopThenNothing)
{
    DeviceOptions o;
    o.din1 = "square";
    ASSERT_NO_FATAL_FAILURE(StartRoad(o));
    ASSERT_NO_FATAL_FAILURE(ReadScale());
    const struct {
        int rate;
        const char* sizes;
    } cases[] = {{1000, "7,333,1"}, {10000, "7,333,1000,64,1"}, {10000, "4999"}};
    int n = 0;
    for (const auto& c : cases) {
        const std::string task = "t" + std::to_string(n++);
        SCOPED_TRACE(std::to_string(c.rate) + " Hz, calls of " + c.sizes);
        std::vector<std::string> steps = Ain0AndDin1Task(task);
        Append(steps, {"timing", task, "0", std::to_string(c.rate), "0", "0", "1000", "start", task});
        Append(steps, {"read", task, "100", "2", "0", kReadTimeout, "sleep", "1000", "stop", task});
        Append(steps, {"readtoend", task, c.sizes, "2", kReadTimeout, "clear", task});
        const ClientRun run = RunClient(steps);
        ASSERT_EQ(run.status, 0) << run.output;
        for (const char* step : {"create", "aivoltage", "di", "timing", "start", "stop", "clear"})
            ASSERT_EQ(run[step].rc, 0) << step << ": " << run[step].message;
        const auto reads = Reads(run);
        ASSERT_GE(reads.size(), 2u);
        EXPECT_EQ(reads[0]->rc, 100);
        std::uint64_t next = 0;
        for (std::size_t i = 0; i < reads.size(); ++i)
            for (std::size_t row = 0; row < static_cast<std::size_t>(std::max(reads[i]->rc, 0)); ++row, ++next)
                ASSERT_TRUE(RowIs(reads[i]->values, row, next)) << "read " << i;
        EXPECT_EQ(next, ValuesSent(task));
    }
}

// A finite triggered task (DIN1 rising every 100 samples, high for 50, a
// pretrigger of 20) stopped with segments unread: each read after the stop
// returns one segment, 20 rows before its edge and the rows up to DIN1's
// fall (the last one perhaps cut by the stop), never rows of two; the
// segments follow on without one missing, then a read returns 0.
TEST_F(StopKeepsWhatWasDelivered, AFiniteTriggeredReadAfterTheStopGetsOneSegmentPerRead)
{
    DeviceOptions o;
    o.din1 = "square";
    o.din1_first = 30;
    o.din1_period = 100;
    o.din1_high = 50;
    ASSERT_NO_FATAL_FAILURE(StartRoad(o));
    ASSERT_NO_FATAL_FAILURE(ReadScale());
    constexpr int kPretrigger = 20;
    constexpr int kSegment = kPretrigger + 50;
    std::vector<std::string> steps = Ain0AndDin1Task("t");
    Append(steps, {"timing", "t", "0", "1000", "0", "1", "200"});
    Append(steps, {"digtrigger", "t", "dev1/DIN1.0", "1", std::to_string(kPretrigger), "start", "t"});
    Append(steps, {"read", "t", "200", "2", "0", kReadTimeout, "sleep", "1000", "stop", "t"});
    Append(steps, {"readtoend", "t", "200", "2", kReadTimeout, "clear", "t"});
    const ClientRun run = RunClient(steps);
    ASSERT_EQ(run.status, 0) << run.output;
    for (const char* step : {"create", "aivoltage", "di", "timing", "digtrigger", "start", "stop", "clear"})
        ASSERT_EQ(run[step].rc, 0) << step << ": " << run[step].message;
    const auto reads = Reads(run);
    ASSERT_GE(reads.size(), 2u);
    std::uint64_t rows = 0;
    for (std::size_t i = 0; i + 1 < reads.size(); ++i) {
        const auto& read = *reads[i];
        const bool last_segment = i + 2 == reads.size();
        if (last_segment)
            ASSERT_LE(read.rc, kSegment) << "read " << i;
        else
            ASSERT_EQ(read.rc, kSegment) << "read " << i;
        const std::uint64_t first = o.din1_first - kPretrigger + i * o.din1_period;
        EXPECT_EQ(SampleOf(read.values, 0), first) << "read " << i;
        for (std::size_t row = 0; row < static_cast<std::size_t>(read.rc); ++row)
            ASSERT_TRUE(RowIs(read.values, row, first + row)) << "read " << i;
        rows += static_cast<std::uint64_t>(read.rc);
    }
    // A segment's first piece may lead with more values than the pretrigger
    // takes.
    EXPECT_GE(ValuesSent("t"), rows);
}

}  // namespace

// What a read returns, checked row by row against the device: the task reads
// AIN0 and DIN1 raw (a digital channel with mask -1), and the simulated
// device counts its samples in DIN1's low bits, so every row tells which
// device sample it came from. The device is paced in real time; every read
// asks for a fixed count with a generous time-out.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "road.h"
#include "tests/common/test_util.h"

namespace {

using e2e::Ain0AndDin1Task;
using e2e::Append;
using e2e::ClientRun;
using e2e::DeviceOptions;
using e2e::OneEdgeAt;
using e2e::Road;

constexpr char kReadTimeout[] = "60";

class EveryRowIsASample : public Road {
protected:
    // The device sample a row came from: DIN1's low bits.
    static std::uint64_t SampleOf(const std::vector<double>& v, std::size_t row)
    {
        return static_cast<std::uint64_t>(v[2 * row + 1]) & 0x7FFFFFFFu;
    }

    // A finite read of P + 50 rows around the first rising edge of DIN1 (at
    // device sample edge) at rate: row r is sample edge - P + r, NaN on both
    // channels where that lies before the task's first sample.
    void CheckPretrigger(std::uint64_t edge, int rate, int pretrigger)
    {
        SCOPED_TRACE("rate " + std::to_string(rate) + ", pretrigger " + std::to_string(pretrigger));
        const int n = pretrigger + 50;
        std::vector<std::string> steps = Ain0AndDin1Task("t");
        Append(steps, {"timing", "t", "0", std::to_string(rate), "0", "1", std::to_string(n)});
        Append(steps, {"digtrigger", "t", "dev1/DIN1.0", "1", std::to_string(pretrigger), "start", "t"});
        Append(steps, {"read", "t", std::to_string(n), "2", "0", kReadTimeout, "stop", "t", "clear", "t"});
        const ClientRun run = RunClient(steps);
        ASSERT_EQ(run.status, 0) << run.output;
        for (const char* step : {"create", "aivoltage", "di", "timing", "digtrigger", "start", "stop", "clear"})
            ASSERT_EQ(run[step].rc, 0) << step << ": " << run[step].message;
        ASSERT_NO_FATAL_FAILURE(CheckRowsAroundEdge(run["read"], n, edge, pretrigger));
    }

    // The finite read of P + 900 rows around the first rising edge at 1 kHz
    // in calls of `call` rows, each waiting up to timeout seconds ("0":
    // polling): every row as CheckPretrigger says.
    void CheckSplitRead(std::uint64_t edge, int pretrigger, int call, const char* timeout)
    {
        SCOPED_TRACE("calls of " + std::to_string(call) + " rows, time-out " + timeout);
        const int n = pretrigger + 900;
        std::vector<std::string> steps = Ain0AndDin1Task("t");
        Append(steps, {"timing", "t", "0", "1000", "0", "1", std::to_string(n)});
        Append(steps, {"digtrigger", "t", "dev1/DIN1.0", "1", std::to_string(pretrigger), "start", "t"});
        Append(steps, {"readsplit", "t", std::to_string(call), "2", timeout, std::to_string(n)});
        Append(steps, {"stop", "t", "clear", "t"});
        const ClientRun run = RunClient(steps);
        ASSERT_EQ(run.status, 0) << run.output;
        for (const char* step : {"create", "aivoltage", "di", "timing", "digtrigger", "start", "stop", "clear"})
            ASSERT_EQ(run[step].rc, 0) << step << ": " << run[step].message;
        ASSERT_NO_FATAL_FAILURE(CheckRowsAroundEdge(run["readsplit"], n, edge, pretrigger));
        if (call < n) {
            EXPECT_GT(std::stoi(run["readsplit"].fields.at("calls")), 1);
        }
    }

    // DIN1 a square (rising at first, high `high` of every `period`
    // samples) at 1 kHz, a finite read with pretrigger 0: each of four reads
    // returns one segment, its rising edge's sample and those up to the fall.
    void CheckOneSegmentPerRead(std::uint64_t first, std::uint64_t period, std::uint64_t high)
    {
        DeviceOptions o;
        o.din1 = "square";
        o.din1_first = first;
        o.din1_period = period;
        o.din1_high = high;
        ASSERT_NO_FATAL_FAILURE(StartRoad(o));
        ASSERT_NO_FATAL_FAILURE(ReadScale());
        constexpr int kReads = 4;
        std::vector<std::string> steps = Ain0AndDin1Task("t");
        Append(steps, {"timing", "t", "0", "1000", "0", "1", "200", "digtrigger", "t", "dev1/DIN1.0", "1", "0"});
        Append(steps, {"start", "t"});
        for (int i = 0; i < kReads; ++i)
            Append(steps, {"read", "t", "200", "2", "0", kReadTimeout});
        Append(steps, {"stop", "t", "clear", "t"});
        const ClientRun run = RunClient(steps);
        ASSERT_EQ(run.status, 0) << run.output;
        for (const char* step : {"create", "aivoltage", "di", "timing", "digtrigger", "start", "stop", "clear"})
            ASSERT_EQ(run[step].rc, 0) << step << ": " << run[step].message;
        std::uint64_t edge = first;
        int reads = 0;
        for (const auto& read : run.steps) {
            if (read.name != "read") continue;
            ++reads;
            ASSERT_EQ(read.rc, static_cast<int>(high)) << "read " << reads << ": " << read.message;
            for (std::size_t row = 0; row < high; ++row)
                ASSERT_TRUE(RowIs(read.values, row, edge + row)) << "read " << reads;
            edge += period;
        }
        EXPECT_EQ(reads, kReads);
    }

    // n rows read: row r is device sample edge - P + r, NaN on both channels
    // where that lies before the task's first sample; the trigger row has
    // DIN1's edge bit set, the row before it not.
    void CheckRowsAroundEdge(const e2e::Step& read, int n, std::uint64_t edge, int pretrigger) const
    {
        ASSERT_EQ(read.rc, n) << read.message;
        ASSERT_EQ(read.values.size(), 2u * static_cast<std::size_t>(n));
        int missing = 0;
        for (int row = 0; row < n; ++row) {
            const std::int64_t index = static_cast<std::int64_t>(edge) - pretrigger + row;
            if (index < 0) {
                ++missing;
                ASSERT_TRUE(std::isnan(read.values[2 * row]) && std::isnan(read.values[2 * row + 1])) << "row " << row;
            } else {
                ASSERT_TRUE(RowIs(read.values, static_cast<std::size_t>(row), static_cast<std::uint64_t>(index)));
            }
        }
        EXPECT_EQ(missing, std::max<std::int64_t>(0, pretrigger - static_cast<std::int64_t>(edge)));
        // The trigger sample has DIN1's edge bit set, the row before it not.
        EXPECT_GE(read.values[2 * pretrigger + 1], 2147483648.0);
        if (edge > 0 && pretrigger > 0) {
            EXPECT_LT(read.values[2 * pretrigger - 1], 2147483648.0);
        }
    }

    // The reads named step of run, each count rows: every row the next
    // device sample from the task's first on, each once and in order.
    void CheckEverySample(const ClientRun& run, const std::string& step, int reads, int count) const
    {
        std::uint64_t next = 0;
        int seen = 0;
        for (const auto& read : run.steps) {
            if (read.name != step) continue;
            ++seen;
            ASSERT_EQ(read.rc, count) << read.message;
            ASSERT_EQ(read.values.size(), 2u * static_cast<std::size_t>(count));
            for (std::size_t row = 0; row < static_cast<std::size_t>(count); ++row, ++next)
                ASSERT_TRUE(RowIs(read.values, row, next)) << "read " << seen;
        }
        EXPECT_EQ(seen, reads);
    }

    // A continuous task of AIN0 and DIN1 at 10 kHz on a device started with o,
    // read in four calls: every sample once and in order.
    void CheckContinuousRead(const DeviceOptions& o);
};

// A reader that falls behind a daemon started with a small memory budget:
// what the budget cannot hold is dropped, the next read answers -10033, and
// the reads after it return later device samples, every row right. A second
// task on the device, read as it comes, shows that the device delivered far
// more than the slow task's share could hold before that task reads at all.
TEST_F(EveryRowIsASample, AReaderBehindASmallMemoryBudgetIsToldAndReadsOnRight)
{
    daemon_options_ = {"--sample-memory", "4M"};
    ASSERT_NO_FATAL_FAILURE(StartRoad());
    ASSERT_NO_FATAL_FAILURE(ReadScale());
    // Two running tasks: 2 MiB each, all hops and the library's queue
    // together, where a row of the slow task takes 16 bytes. With the
    // kernel's socket buffers (outside the budget) it holds well below the
    // million rows the device delivers meanwhile.
    const std::string rate = "100000";
    std::vector<std::string> steps = Ain0AndDin1Task("t");
    Append(steps, {"create", "pace", "aivoltage", "pace", "dev1/ain1", "", "0", "-10", "10", "0"});
    Append(steps, {"timing", "t", "0", rate, "0", "0", "1000", "timing", "pace", "0", rate, "0", "0", "1000"});
    Append(steps, {"start", "t", "start", "pace", "readsamples", "pace", "10000", "1", kReadTimeout, "1000000"});
    Append(steps, {"readuntilfail", "t", "10000", "2", "0", kReadTimeout});
    constexpr int kReads = 4;
    for (int i = 0; i < kReads; ++i)
        Append(steps, {"read", "t", "2000", "2", "0", kReadTimeout});
    Append(steps, {"stop", "pace", "clear", "pace", "stop", "t", "clear", "t"});
    const ClientRun run = RunClient(steps, 150000);
    ASSERT_EQ(run.status, 0) << run.output;
    for (const char* step : {"create", "aivoltage", "di", "timing", "start", "stop", "clear"})
        ASSERT_EQ(run[step].rc, 0) << step << ": " << run[step].message;
    ASSERT_EQ(run["readsamples"].rc, 1000000) << run.output;
    EXPECT_EQ(run["readuntilfail"].rc, -10033) << run["readuntilfail"].message;
    EXPECT_EQ(run["readuntilfail"].message, "samples were lost: the reader fell behind.");

    // After the loss: each read either tells of a further gap or returns
    // rows that follow on from each other, and from the read before.
    std::optional<std::uint64_t> next;
    int with_rows = 0;
    for (const auto& read : run.steps) {
        if (read.name != "read") continue;
        if (read.rc == -10033) {
            next.reset();
            continue;
        }
        ASSERT_GT(read.rc, 0) << read.message;
        ASSERT_EQ(read.values.size(), 2u * static_cast<std::size_t>(read.rc));
        ++with_rows;
        const std::uint64_t first = SampleOf(read.values, 0);
        if (next) {
            EXPECT_EQ(first, *next);
        }
        for (std::size_t row = 0; row < static_cast<std::size_t>(read.rc); ++row) {
            ASSERT_TRUE(RowIs(read.values, row, first + row)) << "read " << with_rows;
        }
        next = first + static_cast<std::uint64_t>(read.rc);
    }
    EXPECT_GT(with_rows, 0);
    EXPECT_NE(qmtest::AllLogText(DataFolder()).find("sample memory budget = \"4194304\" bytes"), std::string::npos);
}

TEST_F(EveryRowIsASample, PretriggerRowsAreTheSamplesBeforeAnEdgeAt305)
{
    ASSERT_NO_FATAL_FAILURE(StartRoad(OneEdgeAt(305)));
    ASSERT_NO_FATAL_FAILURE(ReadScale());
    for (const int rate : {1000, 10000, 100000})
        ASSERT_NO_FATAL_FAILURE(CheckPretrigger(305, rate, 100));
    // More pretrigger rows than samples before the edge: the first 1695 are NaN.
    ASSERT_NO_FATAL_FAILURE(CheckPretrigger(305, 100000, 2000));
}

TEST_F(EveryRowIsASample, PretriggerRowsAreTheSamplesBeforeAnEdgeAt1234)
{
    ASSERT_NO_FATAL_FAILURE(StartRoad(OneEdgeAt(1234)));
    ASSERT_NO_FATAL_FAILURE(ReadScale());
    for (const int rate : {1000, 10000, 100000})
        ASSERT_NO_FATAL_FAILURE(CheckPretrigger(1234, rate, 100));
    ASSERT_NO_FATAL_FAILURE(CheckPretrigger(1234, 100000, 2000));
}

// A finite read split over calls of 1, 10 and 105 rows, and one read by
// polling with a time-out of 0: whatever the calls, the trigger is placed
// once, at row 100, and every row is the device's sample.
TEST_F(EveryRowIsASample, AReadSplitOverCallsGetsTheSameRows)
{
    ASSERT_NO_FATAL_FAILURE(StartRoad(OneEdgeAt(305)));
    ASSERT_NO_FATAL_FAILURE(ReadScale());
    const struct {
        int call;
        const char* timeout;
    } cases[] = {{1, kReadTimeout}, {10, kReadTimeout}, {105, kReadTimeout}, {1000, "0"}};
    for (const auto& c : cases)
        ASSERT_NO_FATAL_FAILURE(CheckSplitRead(305, 100, c.call, c.timeout));
}

// An edge 30 samples after the task's start: 70 rows before its first sample.
TEST_F(EveryRowIsASample, RowsBeforeTheTasksFirstSampleAreNaN)
{
    ASSERT_NO_FATAL_FAILURE(StartRoad(OneEdgeAt(30)));
    ASSERT_NO_FATAL_FAILURE(ReadScale());
    ASSERT_NO_FATAL_FAILURE(CheckPretrigger(30, 1000, 100));
}

// A pretrigger of 0: each read returns one trigger segment, from its rising
// edge to DIN1's fall, never two glued together: DIN1's default square at
// 1 kHz (rising at 10, high 50 of every 100 samples).
TEST_F(EveryRowIsASample, WithoutPretriggerEachReadIsOneSegment)
{
    ASSERT_NO_FATAL_FAILURE(CheckOneSegmentPerRead(10, 100, 50));
}

// The same with pulses of 2 samples every 5: two segments in each block.
TEST_F(EveryRowIsASample, WithoutPretriggerEachReadIsOneSegmentAlsoWhenABlockHoldsSeveral)
{
    ASSERT_NO_FATAL_FAILURE(CheckOneSegmentPerRead(3, 5, 2));
}

// DIN1 high from the task's first sample on never rose: no trigger fires,
// and a triggered read gets nothing within its time-out.
TEST_F(EveryRowIsASample, ALineHighFromTheStartFiresNoTrigger)
{
    DeviceOptions o;
    o.din1 = "high";
    ASSERT_NO_FATAL_FAILURE(StartRoad(o));
    std::vector<std::string> steps = Ain0AndDin1Task("t");
    Append(steps, {"timing", "t", "0", "1000", "0", "1", "500", "digtrigger", "t", "dev1/DIN1.0", "1", "100"});
    Append(steps, {"start", "t", "read", "t", "500", "2", "0", "3", "stop", "t", "clear", "t"});
    const ClientRun run = RunClient(steps);
    ASSERT_EQ(run.status, 0) << run.output;
    for (const char* step : {"create", "aivoltage", "di", "timing", "digtrigger", "start", "stop", "clear"})
        ASSERT_EQ(run[step].rc, 0) << step << ": " << run[step].message;
    EXPECT_EQ(run["read"].rc, 0) << run["read"].message;
    EXPECT_TRUE(run["read"].values.empty());
}

// A pretrigger that the task's share of a small memory budget cannot hold is
// refused at the start, the text naming the count and the budget; one that
// it can hold gives every row right, none NaN where a sample existed. (At
// 1 kHz the budget holds some seconds of blocks besides, so that the reader
// need not keep up within a few milliseconds.)
TEST_F(EveryRowIsASample, APretriggerTheBudgetCannotHoldIsRefusedAndOneItCanIsRight)
{
    daemon_options_ = {"--sample-memory", "1M"};
    ASSERT_NO_FATAL_FAILURE(StartRoad(OneEdgeAt(6000)));
    ASSERT_NO_FATAL_FAILURE(ReadScale());
    std::vector<std::string> steps = Ain0AndDin1Task("t");
    Append(steps, {"timing", "t", "0", "1000", "0", "1", "60000", "digtrigger", "t", "dev1/DIN1.0", "1", "50000"});
    Append(steps, {"start", "t", "digtrigger", "t", "dev1/DIN1.0", "1", "5000", "start", "t"});
    Append(steps, {"read", "t", "6000", "2", "0", kReadTimeout, "stop", "t", "clear", "t"});
    const ClientRun run = RunClient(steps);
    ASSERT_EQ(run.status, 0) << run.output;
    std::vector<const e2e::Step*> starts;
    for (const auto& step : run.steps)
        if (step.name == "start") starts.push_back(&step);
    ASSERT_EQ(starts.size(), 2u);
    EXPECT_EQ(starts[0]->rc, -10004);
    EXPECT_NE(starts[0]->message.find("pretrigger sample count 50000"), std::string::npos) << starts[0]->message;
    EXPECT_NE(starts[0]->message.find("1048576 bytes"), std::string::npos) << starts[0]->message;
    ASSERT_EQ(starts[1]->rc, 0) << starts[1]->message;
    for (const char* step : {"stop", "clear"})
        ASSERT_EQ(run[step].rc, 0) << step << ": " << run[step].message;
    ASSERT_NO_FATAL_FAILURE(CheckRowsAroundEdge(run["read"], 6000, 6000, 5000));
}

// A continuous task without a trigger delivers every sample, whatever DIN1's
// edge bit does (the default square: high 50 of every 100 samples).
TEST_F(EveryRowIsASample, AContinuousReadWithoutTriggerGetsEverySampleOnce)
{
    DeviceOptions o;
    o.din1 = "square";
    CheckContinuousRead(o);
}

// The same from a device that answers a buffer read in two writes and leaves
// Nagle's algorithm on: its samples wait for the daemon's acknowledgement of
// the length line.
TEST_F(EveryRowIsASample, AContinuousReadFromADeviceThatAnswersInTwoWritesGetsEverySampleOnce)
{
    DeviceOptions o;
    o.din1 = "square";
    o.split_answers = true;
    CheckContinuousRead(o);
}

void EveryRowIsASample::CheckContinuousRead(const DeviceOptions& o)
{
    ASSERT_NO_FATAL_FAILURE(StartRoad(o));
    ASSERT_NO_FATAL_FAILURE(ReadScale());
    constexpr int kReads = 4;
    constexpr int kCount = 5000;
    std::vector<std::string> steps = Ain0AndDin1Task("t");
    Append(steps, {"timing", "t", "0", "10000", "0", "0", "1000", "start", "t"});
    for (int i = 0; i < kReads; ++i)
        Append(steps, {"read", "t", std::to_string(kCount), "2", "0", kReadTimeout});
    Append(steps, {"stop", "t", "clear", "t"});
    const ClientRun run = RunClient(steps);
    ASSERT_EQ(run.status, 0) << run.output;
    for (const char* step : {"create", "aivoltage", "di", "timing", "start", "stop", "clear"})
        ASSERT_EQ(run[step].rc, 0) << step << ": " << run[step].message;
    CheckEverySample(run, "read", kReads, kCount);
}

// A device that keeps "SamplingSize" as written (4294967295 for continuous
// sampling) still gets the continuous reader: through the timing the
// library configured, and through the start reply when the task is made
// with the lower layer.
TEST_F(EveryRowIsASample, ADeviceThatKeepsTheContinuousSizeStillGetsTheContinuousReader)
{
    DeviceOptions o;
    o.din1 = "square";
    o.keep_sampling_size = true;
    ASSERT_NO_FATAL_FAILURE(StartRoad(o));
    ASSERT_NO_FATAL_FAILURE(ReadScale());
    constexpr int kReads = 3;
    constexpr int kCount = 2000;
    std::vector<std::string> steps = Ain0AndDin1Task("t");
    // The task's clock reaches the device with its start.
    Append(steps, {"timing", "t", "0", "10000", "0", "0", "1000", "start", "t", "getattr", "dev1", "SamplingSize"});
    for (int i = 0; i < kReads; ++i)
        Append(steps, {"read", "t", std::to_string(kCount), "2", "0", kReadTimeout});
    Append(steps, {"stop", "t", "clear", "t"});
    const ClientRun upper = RunClient(steps);
    ASSERT_EQ(upper.status, 0) << upper.output;
    for (const char* step : {"create", "aivoltage", "di", "timing", "start", "stop", "clear"})
        ASSERT_EQ(upper[step].rc, 0) << step << ": " << upper[step].message;
    EXPECT_EQ(upper["getattr"].fields.at("value"), "4294967295");
    CheckEverySample(upper, "read", kReads, kCount);

    // The lower layer with a trigger mode: the reply's sizes alone tell that
    // the task is continuous, so a read runs across the trigger segments
    // (a finite one would end at the first of them, after 50 rows). Only
    // what lies outside the segments is left out.
    std::vector<std::string> lower = {"l1create", "k", "l1set", "k", "Channels", "dev1/AIN0,dev1/DIN1"};
    Append(lower, {"setattr", "dev1", "SamplingSize", "4294967295", "setattr", "dev1", "TriggerMode", "Posedge"});
    Append(lower, {"setattr", "dev1", "PretriggerSampleSize", "0", "l1start", "k"});
    for (int i = 0; i < kReads; ++i)
        Append(lower, {"l1read", "k", std::to_string(kCount), "2", "0", kReadTimeout});
    Append(lower, {"l1stop", "k", "l1clear", "k", "setattr", "dev1", "TriggerMode", "Default"});
    const ClientRun run = RunClient(lower);
    ASSERT_EQ(run.status, 0) << run.output;
    for (const auto& step : run.steps)
        ASSERT_GE(step.rc, 0) << step.name << ": " << step.message;
    // The device's own scaling reaches the lower layer: only DIN1 is checked
    // there, each row a later device sample than the row before.
    std::int64_t previous = -1;
    int reads = 0;
    for (const auto& read : run.steps) {
        if (read.name != "l1read") continue;
        ++reads;
        ASSERT_EQ(read.rc, kCount) << read.message;
        for (std::size_t row = 0; row < static_cast<std::size_t>(kCount); ++row) {
            const auto sample = static_cast<std::int64_t>(SampleOf(read.values, row));
            ASSERT_GT(sample, previous) << "read " << reads << ", row " << row;
            ASSERT_EQ(read.values[2 * row + 1],
                      static_cast<double>(model_->ExpectedRaw("DIN1", static_cast<std::uint64_t>(sample))))
                << "read " << reads << ", row " << row;
            previous = sample;
        }
    }
    EXPECT_EQ(reads, kReads);
}

}  // namespace

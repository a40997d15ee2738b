// End to end: tasks of one or two programs on one device. Each task measures
// with its own timing, trigger and channel settings, whatever the other task
// configured before its start, in either order; a start that asks a running
// capture for other settings, and an attribute write that would change what
// a running task measures, are refused naming the running task, and the
// running task reads on, every row the device sample it should be. Every row
// is checked against DIN1 read raw (mask -1), whose low 31 bits count the
// device's samples.
#include <gtest/gtest.h>

#include <signal.h>

#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "common/error_codes.h"
#include "road.h"

namespace {

using e2e::ClientRun;
using e2e::DeviceOptions;
using e2e::NextStep;
using e2e::OneEdgeAt;
using e2e::Road;
using e2e::Step;

constexpr char kReadTimeout[] = "60";

void Append(std::vector<std::string>& to, const std::vector<std::string>& steps)
{
    to.insert(to.end(), steps.begin(), steps.end());
}

class SharedDevice : public Road {
protected:
    void TearDown() override
    {
        for (auto& program : programs_) {
            ::kill(program->Pid(), SIGTERM);
            program->Wait(15000);
        }
        programs_.clear();
        Road::TearDown();
    }

    // A program that runs steps in the background.
    qmtest::Child& Launch(const std::vector<std::string>& steps)
    {
        programs_.push_back(std::make_unique<qmtest::Child>(QM_E2E_CLIENT, steps, std::vector<std::string>{}));
        return *programs_.back();
    }

    // A file the test creates when a program waiting for it may go on.
    std::string Gate(const std::string& name) const
    {
        std::filesystem::create_directories(TestDir() + "/gates");
        return TestDir() + "/gates/" + name;
    }
    static void Open(const std::string& gate) { std::ofstream(gate).put('\n'); }

    // The device sample of row `row` of a read whose rows have `width`
    // values, DIN1 the last of them.
    static std::uint64_t SampleOf(const Step& read, std::size_t row, std::size_t width)
    {
        return static_cast<std::uint64_t>(read.values[row * width + width - 1]) & 0x7FFFFFFFu;
    }

    // The read returned `rows` rows, row r being device sample first + r: its
    // DIN1 exactly what the device sent then and, with two values a row,
    // AIN0 that sample scaled as the device's AIN0 scale says.
    ::testing::AssertionResult RowsFrom(const Step& read, int rows, std::uint64_t first, std::size_t width = 1) const
    {
        if (read.rc != rows) return ::testing::AssertionFailure() << "rc " << read.rc << ": " << read.message;
        if (read.values.size() != static_cast<std::size_t>(rows) * width)
            return ::testing::AssertionFailure() << read.values.size() << " values";
        for (std::size_t row = 0; row < static_cast<std::size_t>(rows); ++row) {
            const std::uint64_t sample = first + row;
            const double din1 = static_cast<double>(model_->ExpectedRaw("DIN1", sample) & 0xFFFFFFFFu);
            if (read.values[row * width + width - 1] != din1)
                return ::testing::AssertionFailure()
                       << "row " << row << " is sample " << SampleOf(read, row, width) << ", not " << sample;
            const double ain0 = static_cast<double>(Value("AIN0", sample)) * multiplier_ / divisor_;
            if (width == 2 && read.values[row * width] != ain0)
                return ::testing::AssertionFailure() << "row " << row << ": AIN0 " << read.values[row * width]
                                                     << ", sample " << sample << " scaled gives " << ain0;
        }
        return ::testing::AssertionSuccess();
    }

    std::vector<std::unique_ptr<qmtest::Child>> programs_;
};

// Task `di`: DIN1 raw, 1 kHz, finite 1000, rising edge of DIN1.0, pretrigger
// 100. Task `ai`: a voltage channel on the same device, never started. In
// one program and across two, whichever is configured first, the read puts
// the edge (device sample 305) at row 100.
TEST_F(SharedDevice, AnotherTasksChannelLeavesATaskItsTrigger)
{
    ASSERT_NO_FATAL_FAILURE(StartRoad(OneEdgeAt(305)));
    constexpr int kRows = 1000;
    int round = 0;
    const auto triggered = [](const std::string& di) {
        return e2e::Steps({{"create", di, "di", di, "dev1/din1", "", "-1"},
                           e2e::Timing(di, "1000", "1", "1000"),
                           {"digtrigger", di, "dev1/DIN1.0", "1", "100"}});
    };
    // Each round's other task has a channel of its own: a program that held
    // one before may not have been noticed gone yet.
    const auto other = [&round](const std::string& ai) { return e2e::AinTask(ai, "dev1/ain" + std::to_string(round)); };
    const auto run_and_read = [](const std::string& di) {
        return std::vector<std::string>{"start", di,           "read", di, "1000",  "1",
                                        "0",     kReadTimeout, "stop", di, "clear", di};
    };
    for (const bool two_programs : {false, true}) {
        for (const bool trigger_first : {true, false}) {
            SCOPED_TRACE(std::string(two_programs ? "two programs" : "one program") +
                         (trigger_first ? ", the triggered task configured first" : ", the other task first"));
            const std::string di = "di" + std::to_string(round);
            const std::string ai = "ai" + std::to_string(round);
            Step read;
            if (!two_programs) {
                std::vector<std::string> steps;
                Append(steps, trigger_first ? triggered(di) : other(ai));
                Append(steps, trigger_first ? other(ai) : triggered(di));
                Append(steps, run_and_read(di));
                Append(steps, {"clear", ai});
                const ClientRun run = RunClient(steps);
                ASSERT_EQ(run.status, 0) << run.output;
                for (const auto& step : run.steps) {
                    if (step.name != "read") {
                        ASSERT_GE(step.rc, 0) << step.name << ": " << step.message;
                    }
                }
                read = run["read"];
            } else {
                // The triggered program waits at the gate until the other
                // program has made its task.
                const std::string gate = Gate(di);
                std::vector<std::string> mine = triggered(di);
                Append(mine, {"waitfile", gate});
                Append(mine, run_and_read(di));
                std::vector<std::string> theirs = other(ai);
                Append(theirs, {"hold"});
                if (trigger_first) {
                    qmtest::Child& a = Launch(mine);
                    ASSERT_EQ(NextStep(a, "digtrigger").rc, 0);
                    ASSERT_EQ(NextStep(Launch(theirs), "aivoltage").rc, 0);
                    Open(gate);
                    read = NextStep(a, "read");
                } else {
                    ASSERT_EQ(NextStep(Launch(theirs), "aivoltage").rc, 0);
                    qmtest::Child& a = Launch(mine);
                    ASSERT_EQ(NextStep(a, "digtrigger").rc, 0);
                    Open(gate);
                    read = NextStep(a, "read");
                }
            }
            ASSERT_TRUE(RowsFrom(read, kRows, 305 - 100));
            ++round;
        }
    }
}

// Task a: DIN1 raw, untriggered, continuous at 1 kHz, DIN1 a square with an
// edge every 100 samples. Task b on the same device: continuous at 1 kHz with
// a reference trigger. Whichever is configured first, in one program or
// two, a's reads get every sample once and in order; b's start while a runs
// is refused naming a and the trigger, and a reads on without a hole.
TEST_F(SharedDevice, AnotherTasksTriggerLeavesAnUntriggeredTaskWhole)
{
    DeviceOptions o;
    o.din1 = "square";
    ASSERT_NO_FATAL_FAILURE(StartRoad(o));
    constexpr int kRows = 1000;
    int round = 0;
    const auto untriggered = [](const std::string& a) {
        return e2e::Steps({{"create", a, "di", a, "dev1/din1", "", "-1"}, e2e::Timing(a, "1000", "0", "1000")});
    };
    const auto triggered = [&round](const std::string& b) {
        return e2e::Steps({e2e::AinTask(b, "dev1/ain" + std::to_string(round)),
                           e2e::Timing(b, "1000", "0", "1000"),
                           {"digtrigger", b, "dev1/DIN1.0", "1", "100"}});
    };
    const auto read = [](const std::string& a) {
        return std::vector<std::string>{"read", a, std::to_string(kRows), "1", "0", kReadTimeout};
    };
    for (const bool two_programs : {false, true}) {
        for (const bool untriggered_first : {true, false}) {
            SCOPED_TRACE(std::string(two_programs ? "two programs" : "one program") +
                         (untriggered_first ? ", the untriggered task configured first" : ", the triggered first"));
            const std::string a = "a" + std::to_string(round);
            const std::string b = "b" + std::to_string(round);
            Step first;
            Step refused;
            Step second;
            if (!two_programs) {
                std::vector<std::string> steps;
                Append(steps, untriggered_first ? untriggered(a) : triggered(b));
                Append(steps, untriggered_first ? triggered(b) : untriggered(a));
                Append(steps, {"start", a});
                Append(steps, read(a));
                Append(steps, {"start", b});
                Append(steps, read(a));
                Append(steps, {"stop", a, "clear", a, "clear", b});
                const ClientRun run = RunClient(steps);
                ASSERT_EQ(run.status, 0) << run.output;
                std::vector<Step> reads;
                for (const auto& step : run.steps) {
                    if (step.name == "read") {
                        reads.push_back(step);
                    } else if (step.name == "start" && step.rc < 0) {
                        refused = step;
                    } else {
                        ASSERT_GE(step.rc, 0) << step.name << ": " << step.message;
                    }
                }
                ASSERT_EQ(reads.size(), 2u) << run.output;
                first = reads[0];
                second = reads[1];
            } else {
                const std::string go_a = Gate(a);
                const std::string go_b = Gate(b);
                const std::string on = Gate(a + "on");
                std::vector<std::string> mine = untriggered(a);
                Append(mine, {"waitfile", go_a, "start", a});
                Append(mine, read(a));
                Append(mine, {"waitfile", on});
                Append(mine, read(a));
                Append(mine, {"stop", a, "clear", a});
                std::vector<std::string> theirs = triggered(b);
                Append(theirs, {"waitfile", go_b, "start", b, "hold"});
                qmtest::Child* program_a = nullptr;
                qmtest::Child* program_b = nullptr;
                if (untriggered_first) {
                    program_a = &Launch(mine);
                    ASSERT_EQ(NextStep(*program_a, "timing").rc, 0);
                    program_b = &Launch(theirs);
                    ASSERT_EQ(NextStep(*program_b, "digtrigger").rc, 0);
                } else {
                    program_b = &Launch(theirs);
                    ASSERT_EQ(NextStep(*program_b, "digtrigger").rc, 0);
                    program_a = &Launch(mine);
                    ASSERT_EQ(NextStep(*program_a, "timing").rc, 0);
                }
                Open(go_a);
                ASSERT_EQ(NextStep(*program_a, "start").rc, 0);
                first = NextStep(*program_a, "read");
                Open(go_b);
                refused = NextStep(*program_b, "start");
                Open(on);
                second = NextStep(*program_a, "read");
                EXPECT_EQ(NextStep(*program_a, "stop").rc, 0);
            }
            ASSERT_TRUE(RowsFrom(first, kRows, 0));
            ASSERT_TRUE(RowsFrom(second, kRows, kRows));
            EXPECT_EQ(refused.rc, Code(ErrorCode::ChannelsUnavailable)) << refused.message;
            EXPECT_NE(refused.message.find("task \"" + a + "\" runs there with \"TriggerMode\" = \"Default\""),
                      std::string::npos)
                << refused.message;
            ++round;
        }
    }
}

// Program A runs a 1 kHz task of AIN0 and DIN1. Program B writes the
// device's rate (100 Hz, 2000 Hz) and AIN0's scale: each write is refused
// naming A's task; writes that change nothing A uses go through; B's own
// task at another rate configures but its start is refused naming A's task
// and the rate. A reads on, every row the next device sample with the scale
// it started with, and no loss is reported.
TEST_F(SharedDevice, AnotherProgramNeitherChangesNorEndsARunningTask)
{
    ASSERT_NO_FATAL_FAILURE(StartRoad());
    ASSERT_NO_FATAL_FAILURE(ReadScale());
    const std::string go_on = Gate("on");
    qmtest::Child& a = Launch(e2e::Steps(
        {e2e::Ain0AndDin1Task("t"),
         e2e::Timing("t", "1000", "0", "1000"),
         {"start", "t",     "read", "t", "500", "2",          "0",       kReadTimeout, "waitfile",          go_on,
          "read",  "t",     "2000", "2", "0",   kReadTimeout, "getattr", "dev1",       "SamplingFrequency", "stop",
          "t",     "clear", "t"}}));
    ASSERT_EQ(NextStep(a, "start").rc, 0);
    const Step first = NextStep(a, "read");
    ASSERT_TRUE(RowsFrom(first, 500, 0, 2));

    const ClientRun b = RunClient(e2e::Steps(
        {{"setattr",   "dev1",      "SamplingFrequency", "100", "setattr", "dev1", "SamplingFrequency", "2000",
          "setchattr", "dev1/AIN0", "ScaleMultiplier",   "1",   "setattr", "dev1", "SamplingFrequency", "1000.000000",
          "setchattr", "dev1/AIN5", "ScaleMultiplier",   "1"},
         e2e::AinTask("u", "dev1/ain1"),
         e2e::Timing("u", "100", "0", "1000"),
         {"start", "u"},
         e2e::Timing("u", "2000", "0", "1000"),
         {"start", "u", "clear", "u"}}));
    ASSERT_EQ(b.status, 0) << b.output;
    ASSERT_EQ(b.steps.size(), 12u) << b.output;
    for (const std::size_t k : {0u, 1u, 2u}) {
        EXPECT_EQ(b.steps[k].rc, Code(ErrorCode::TaskRunningAttributeLocked)) << b.steps[k].message;
        EXPECT_NE(b.steps[k].message.find("task \"t\""), std::string::npos) << b.steps[k].message;
    }
    EXPECT_NE(b.steps[0].message.find("\"SamplingFrequency\" = \"1000.000000\""), std::string::npos)
        << b.steps[0].message;
    EXPECT_NE(b.steps[2].message.find("AIN0 \"ScaleMultiplier\""), std::string::npos) << b.steps[2].message;
    // The same rate, and a channel outside the capture, change nothing A uses.
    EXPECT_GE(b.steps[3].rc, 0) << b.steps[3].message;
    EXPECT_GE(b.steps[4].rc, 0) << b.steps[4].message;
    // B's own task configures at its rate; its starts are refused.
    for (const std::size_t k : {5u, 6u, 7u, 9u, 11u})
        EXPECT_GE(b.steps[k].rc, 0) << b.steps[k].name << ": " << b.steps[k].message;
    for (const std::size_t k : {8u, 10u}) {
        EXPECT_EQ(b.steps[k].name, "start");
        EXPECT_EQ(b.steps[k].rc, Code(ErrorCode::ChannelsUnavailable)) << b.steps[k].message;
        EXPECT_NE(b.steps[k].message.find("task \"t\" runs there with \"SamplingFrequency\" = \"1000.000000\""),
                  std::string::npos)
            << b.steps[k].message;
    }

    Open(go_on);
    const Step second = NextStep(a, "read");
    ASSERT_TRUE(RowsFrom(second, 2000, 500, 2));
    const Step rate = NextStep(a, "getattr");
    EXPECT_EQ(rate.fields.count("value") ? rate.fields.at("value") : "", "1000.000000");
    EXPECT_EQ(NextStep(a, "stop").rc, 0);
    EXPECT_EQ(NextStep(a, "clear").rc, 0);
}

// What a continuous read with a reference trigger returns: DIN1 rising at
// 10 and every 100 samples after, high for 50; at 1 kHz a capture cycle holds
// 10 samples. Each segment runs from its edge to the fall; before each edge
// come the samples since the previous fall (or the task's start), of which
// those before the edge's cycle only the last P: between P and P + 9 rows
// here, fewer when the line was low for less.
TEST_F(SharedDevice, AContinuousReadWithATriggerGivesEachSegmentWithItsLead)
{
    DeviceOptions o;
    o.din1 = "square";
    ASSERT_NO_FATAL_FAILURE(StartRoad(o));
    constexpr std::uint64_t kFirst = 10, kPeriod = 100, kHigh = 50, kPretrigger = 20, kCycle = 10;
    constexpr int kRows = 600;
    const ClientRun run =
        RunClient(e2e::Steps({{"create", "t", "di", "t", "dev1/din1", "", "-1"},
                              e2e::Timing("t", "1000", "0", "1000"),
                              {"digtrigger", "t", "dev1/DIN1.0", "1", std::to_string(kPretrigger), "start", "t", "read",
                               "t", std::to_string(kRows), "1", "0", kReadTimeout, "stop", "t", "clear", "t"}}));
    ASSERT_EQ(run.status, 0) << run.output;
    for (const auto& step : run.steps) {
        if (step.name != "read") {
            ASSERT_GE(step.rc, 0) << step.name << ": " << step.message;
        }
    }
    const Step& read = run["read"];
    ASSERT_EQ(read.rc, kRows) << read.message;
    // The rows as runs of consecutive device samples, one per segment.
    std::size_t row = 0;
    for (std::uint64_t k = 0; row < static_cast<std::size_t>(kRows); ++k) {
        SCOPED_TRACE("segment " + std::to_string(k) + ", row " + std::to_string(row));
        const std::uint64_t edge = kFirst + k * kPeriod;
        const std::uint64_t fall = edge + kHigh;
        const std::uint64_t since = k == 0 ? 0 : fall - kPeriod;  // the previous fall
        const std::uint64_t first = SampleOf(read, row, 1);
        ASSERT_LE(first, edge);
        ASSERT_GE(first, since);
        const std::uint64_t lead = edge - first;
        EXPECT_GE(lead, std::min(kPretrigger, edge - since));
        EXPECT_LE(lead, std::min(kPretrigger + kCycle - 1, edge - since));
        const int rows = static_cast<int>(std::min<std::uint64_t>(fall - first, kRows - row));
        Step part = read;
        part.rc = rows;
        part.values.assign(read.values.begin() + static_cast<long>(row),
                           read.values.begin() + static_cast<long>(row) + rows);
        ASSERT_TRUE(RowsFrom(part, rows, first));
        row += static_cast<std::size_t>(rows);
    }
}

}  // namespace

// End to end: programs that share one device. Channels go to the task that
// asks first, whatever else runs at the same time, and one program's bad
// attribute write cannot stop the others.
#include <gtest/gtest.h>

#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "common/error_codes.h"
#include "road.h"

namespace {

using e2e::ClientRun;
using e2e::DeviceOptions;
using e2e::Road;

class Sharing : public Road {
protected:
    // The rc of the next "= <step>" line of child; a failed test when none comes.
    static int NextResult(qmtest::Child& child, const std::string& step, std::string& text)
    {
        bool found = false;
        std::string out;
        // Reads the child's output until a line that starts with "= <step> " arrives, allowing up
        // to 60000 for it; out then holds everything read so far, so the last step ParseClient
        // finds in it is the one that line reported.
        found = qmtest::ReadUntil(child, "= " + step + " ", 60000, out, qmtest::Match::AtStart);
        EXPECT_TRUE(found) << out;
        // On a miss, -99999 is returned so that any caller comparing against 0 or an error code
        // also fails.
        if (!found) return -99999;
        const ClientRun run = e2e::ParseClient(out);
        // If nothing could be parsed, the raw output becomes the text, so failure messages still
        // show what the child printed.
        text = run.steps.empty() ? out : run.steps.back().message;
        return run.steps.empty() ? -99999 : run.steps.back().rc;
    }

    std::string ChannelsAvailable() const
    {
        // Reads the attribute through the task "probe", so that task must be created before any
        // call; a negative code is a failure.
        const invoke_result r = Request("QmDaqGlobalTask", "QmDaqGetTaskAttributes,probe,ChannelsAvailable");
        EXPECT_GE(r.code, 0) << r.message;
        // The message is the comma-separated channel list that Without filters.
        return r.message;
    }

    // items of all without those in held, in order.
    static std::string Without(const std::string& all, const std::set<std::string>& held)
    {
        // Keeps the order of all and drops exact matches only: all "dev1/AIN0,dev1/AIN1,dev1/AIN2"
        // with held {"dev1/AIN1"} gives "dev1/AIN0,dev1/AIN2".
        std::string out;
        std::istringstream in(all);
        for (std::string item; std::getline(in, item, ',');)
            if (held.count(item) == 0) out += (out.empty() ? "" : ",") + item;
        return out;
    }
};

// Eight programs at once, each on its own channel of one device, round after
// round: every creation succeeds and "ChannelsAvailable" leaves out exactly the
// held channels. Then pairs of programs ask for the same channel at once:
// exactly one of each pair gets it.
TEST_F(Sharing, ConcurrentCreationsGetFreeChannelsAndNeverShareOne)
{
    ASSERT_NO_FATAL_FAILURE(StartRoad());
    // The probe task exists only so ChannelsAvailable has a task to query; it holds no channel.
    const invoke_result probe =
        Request("QmDaqGlobalTask", "QmDaqCreateTask,probe," + std::to_string(::getpid()) + ",e2e");
    ASSERT_EQ(probe.code, 0) << probe.message;
    const std::string all = ChannelsAvailable();
    // Programs use ain0 to ain7, so the device must list at least AIN7.
    ASSERT_NE(all.find("dev1/AIN7"), std::string::npos) << all;

    constexpr int kPrograms = 8;
    constexpr int kDisjointRounds = 20;
    constexpr int kOverlapRounds = 5;
    const std::string dir = TestDir() + "/rounds/";
    std::filesystem::create_directories(dir);
    // In disjoint rounds program p asks for ain p; in overlap rounds it asks for p % 4, so
    // programs 1 and 5 both want ain1, and likewise each p with p + 4.
    const auto channel_of = [](int program, int round) {
        return round < kDisjointRounds ? program : program % (kPrograms / 2);
    };

    std::vector<std::unique_ptr<qmtest::Child>> programs;
    for (int p = 0; p < kPrograms; ++p) {
        const std::string task = "c" + std::to_string(p);
        std::vector<std::string> steps;
        // Each program's whole script is built before it starts: per round it waits for the go
        // file, creates its task with one channel, then waits for the done file and clears the
        // task.
        for (int r = 0; r < kDisjointRounds + kOverlapRounds; ++r) {
            const std::string channel = "dev1/ain" + std::to_string(channel_of(p, r));
            e2e::Append(steps, e2e::Steps({{"waitfile", dir + "go" + std::to_string(r)},
                                           e2e::AinTask(task, channel),
                                           {"waitfile", dir + "done" + std::to_string(r), "clear", task}}));
        }
        // The eight clients start here and run concurrently, each blocking on round 0's go file.
        programs.push_back(std::make_unique<qmtest::Child>(QM_E2E_CLIENT, steps, std::vector<std::string>{}));
    }

    for (int r = 0; r < kDisjointRounds + kOverlapRounds; ++r) {
        // Creating the go file releases all eight programs together, so their creations race in
        // the daemon.
        std::ofstream(dir + "go" + std::to_string(r)).put('\n');
        std::vector<int> created(kPrograms);
        std::set<std::string> held;
        for (int p = 0; p < kPrograms; ++p) {
            std::string text;
            // Results are read in program order, but the programs have already acted concurrently;
            // each read only waits for that program's line.
            ASSERT_EQ(NextResult(*programs[p], "create", text), 0) << "round " << r << ": " << text;
            // 0 means the channel was granted; anything else must be ChannelsUnavailable.
            created[p] = NextResult(*programs[p], "aivoltage", text);
            if (created[p] == 0) {
                // Held names use the upper-case form in which ChannelsAvailable lists them, not
                // the "ain" spelling used to ask.
                held.insert("dev1/AIN" + std::to_string(channel_of(p, r)));
            } else {
                EXPECT_EQ(created[p], Code(ErrorCode::ChannelsUnavailable)) << "round " << r << ": " << text;
            }
        }
        if (r < kDisjointRounds) {
            for (int p = 0; p < kPrograms; ++p)
                EXPECT_EQ(created[p], 0) << "round " << r << ", program " << p << " was refused a free channel";
        } else {
            // Programs p and p + 4 asked for the same channel, so the sum of their successes must
            // be exactly 1.
            for (int p = 0; p < kPrograms / 2; ++p)
                EXPECT_EQ((created[p] == 0) + (created[p + kPrograms / 2] == 0), 1)
                    << "round " << r << ", channel ain" << p << ": " << created[p] << ", "
                    << created[p + kPrograms / 2];
        }
        // Every program is still waiting on the done file here, so each granted channel is still
        // held while the list is checked.
        EXPECT_EQ(ChannelsAvailable(), Without(all, held)) << "round " << r;
        // Creating the done file lets every program clear its task before the next round.
        std::ofstream(dir + "done" + std::to_string(r)).put('\n');
        for (int p = 0; p < kPrograms; ++p) {
            std::string text;
            ASSERT_EQ(NextResult(*programs[p], "clear", text), 0) << "round " << r << ": " << text;
        }
        // After all the clears, every channel must be free again, so the next round starts from
        // the full list.
        EXPECT_EQ(ChannelsAvailable(), all) << "round " << r;
    }
    for (auto& program : programs)
        EXPECT_EQ(program->Wait(30000), 0);
}

// A write of text that is no number to an attribute the daemon reads as one
// is refused and changes nothing; the device stays usable.
TEST_F(Sharing, AWriteThatIsNoNumberIsRefusedAndTheDeviceStaysUsable)
{
    ASSERT_NO_FATAL_FAILURE(StartRoad());
    const ClientRun run = RunClient({"setattr",
                                     "dev1",
                                     "SamplingFrequency",
                                     "{}{}{0}%s%n",
                                     "getattr",
                                     "dev1",
                                     "SamplingFrequency",
                                     "setattr",
                                     "dev1",
                                     "PretriggerSampleSize",
                                     "12x",
                                     "setchattr",
                                     "dev1/ain0",
                                     "ScaleDivisor",
                                     "nan",
                                     "setattr",
                                     "dev1",
                                     "SamplingSize",
                                     "1000",
                                     "create",
                                     "t",
                                     "aivoltage",
                                     "t",
                                     "dev1/ain0",
                                     "",
                                     "0",
                                     "-10",
                                     "10",
                                     "0",
                                     "timing",
                                     "t",
                                     "0",
                                     "1000",
                                     "0",
                                     "1",
                                     "100",
                                     "start",
                                     "t",
                                     "read",
                                     "t",
                                     "100",
                                     "1",
                                     "0",
                                     "10"});
    ASSERT_EQ(run.status, 0) << run.output;
    // Ten steps: three refused writes, one read-back, the SamplingSize write, then create,
    // aivoltage, timing, start and read.
    ASSERT_EQ(run.steps.size(), 10u) << run.output;
    EXPECT_EQ(run.steps[0].rc, Code(ErrorCode::InvalidArgument));
    // The refusal quotes both the attribute name and the rejected text.
    EXPECT_NE(run.steps[0].message.find("\"SamplingFrequency\" = \"{}{}{0}%s%n\""), std::string::npos)
        << run.steps[0].message;
    // The read-back still gives 48000.000000, which shows the refused write changed nothing.
    EXPECT_EQ(run.steps[1].fields.at("value"), "48000.000000");
    EXPECT_EQ(run.steps[2].rc, Code(ErrorCode::InvalidArgument)) << run.steps[2].message;
    EXPECT_NE(run.steps[2].message.find("PretriggerSampleSize"), std::string::npos) << run.steps[2].message;
    EXPECT_EQ(run.steps[3].rc, Code(ErrorCode::InvalidArgument)) << run.steps[3].message;
    EXPECT_NE(run.steps[3].message.find("ScaleDivisor"), std::string::npos) << run.steps[3].message;
    // Steps 4 to 8 (the SamplingSize write through the start) must not fail after the earlier
    // refusals.
    for (std::size_t k = 4; k < 9; ++k)
        EXPECT_GE(run.steps[k].rc, 0) << run.steps[k].name << ": " << run.steps[k].message;
    // Reading 100 samples returns 100 rows, so the device still delivers data.
    EXPECT_EQ(run.steps[9].rc, 100) << run.steps[9].message;
}

// A value the device itself holds that is no number does not stop a channel
// creation: the task's timing writes it before the start, which names it when
// it is still there.
TEST_F(Sharing, AStoredValueThatIsNoNumberIsRepairedByTheTasksOwnTiming)
{
    DeviceOptions options;
    // The device starts with the text "garbage" stored as its ADC SamplingFrequency.
    options.sets = {ConfigOf(options).model + "_adc:SamplingFrequency=garbage"};
    ASSERT_NO_FATAL_FAILURE(StartRoad(options));
    // AinTask gives two steps (create and aivoltage), so the steps are numbered 0 to 5: create,
    // aivoltage, start, timing, start, read.
    const ClientRun run = RunClient(e2e::Steps({e2e::AinTask("t", "dev1/ain0"),
                                                {"start", "t"},
                                                e2e::Timing("t", "1000", "1", "100"),
                                                {"start", "t", "read", "t", "100", "1", "0", "10"}}));
    ASSERT_EQ(run.status, 0) << run.output;
    ASSERT_EQ(run.steps.size(), 6u) << run.output;
    // Adding the channel succeeds even though the stored value is no number.
    EXPECT_EQ(run.steps[1].rc, 0) << run.steps[1].message;
    // A start before any timing is refused, and its message names the attribute and the stored
    // text.
    EXPECT_EQ(run.steps[2].rc, Code(ErrorCode::InvalidArgument)) << run.steps[2].message;
    EXPECT_NE(run.steps[2].message.find("SamplingFrequency"), std::string::npos) << run.steps[2].message;
    EXPECT_NE(run.steps[2].message.find("garbage"), std::string::npos) << run.steps[2].message;
    // The timing step writes its own sampling frequency over the stored value, so the second start
    // succeeds and the read returns all 100 rows.
    EXPECT_EQ(run.steps[3].rc, 0) << run.steps[3].message;
    EXPECT_EQ(run.steps[4].rc, 0) << run.steps[4].message;
    EXPECT_EQ(run.steps[5].rc, 100) << run.steps[5].message;
}

}  // namespace

// A task changes and writes only for the program that created it: another
// program's channel setting is refused, and a program whose daemon was
// restarted writes through no task of the new daemon, another program's of
// the same name included: it is told, and the device gets none of its values.
#include <gtest/gtest.h>

#include <signal.h>

#include <algorithm>
#include <fstream>
#include <set>
#include <string>
#include <vector>

#include "common/error_codes.h"
#include "road.h"

namespace {

using namespace std::chrono_literals;
using e2e::Append;
using e2e::ClientRun;
using e2e::Road;

class TaskOwner : public Road {
protected:
    // Starts a client and reads it up to its "waitfile".
    std::unique_ptr<qmtest::Child> StartUntilWaiting(const std::vector<std::string>& steps, std::string& out)
    {
        auto client = std::make_unique<qmtest::Child>(QM_E2E_CLIENT, steps, std::vector<std::string>{});
        EXPECT_TRUE(qmtest::ReadUntil(*client, "waiting", 90000, out, qmtest::Match::AtStart)) << out;
        return client;
    }
};

// An output task on dev1/aout0 of four samples, started.
std::vector<std::string> OutputTask(const std::string& task)
{
    return {"create", task, "aovoltage", task,   "dev1/aout0", "",  "-10", "10",    "0",
            "timing", task, "0",         "1000", "0",          "1", "4",   "start", task};
}

std::vector<std::string> Write(const std::string& task, const std::string& value, const std::string& timeout)
{
    return {"write", task, "4", "1", "0", "1", timeout, value, value, value, value};
}

// Another program's "Channels" setting of a task is refused and changes
// nothing: the creator starts and reads its own channel.
TEST_F(TaskOwner, AnotherProgramsChannelSettingIsRefused)
{
    ASSERT_NO_FATAL_FAILURE(StartRoad());
    const std::string go = TestDir() + "/go";
    std::vector<std::string> creator = {"create", "vic",    "aivoltage", "vic", "dev1/ain0", "",  "0", "-10", "10",
                                        "0",      "timing", "vic",       "0",   "1000",      "0", "0", "1000"};
    Append(creator,
           {"waitfile", go, "start", "vic", "read", "vic", "10", "1", "0", "10.0", "stop", "vic", "clear", "vic"});
    std::string out;
    auto program = StartUntilWaiting(creator, out);
    ASSERT_FALSE(HasFailure());

    const ClientRun other = RunClient({"l1set", "vic", "Channels", "dev1/ain5", "l1set", "vic", "Channels",
                                       "dev1/ain0,dev1/ain5", "l1set", "vic", "Channels", "dev1/aout0"});
    ASSERT_EQ(other.steps.size(), 3u) << other.output;
    for (const auto& step : other.steps) {
        EXPECT_EQ(step.rc, Code(ErrorCode::TaskNotOwned)) << step.name;
        EXPECT_EQ(step.message, make_invoke_result(ErrorCode::TaskNotOwned).message) << step.name;
    }
    EXPECT_EQ(Request("QmDaqGlobalTask", "QmDaqGetTaskAttributes,vic,Channels").message, "dev1/AIN0");

    const ClientRun run = FinishClient(*program, out, go);
    EXPECT_EQ(run.status, 0) << run.output;
    for (const auto& step : run.steps)
        EXPECT_GE(step.rc, 0) << step.name << ": " << step.message << "\n" << run.output;
    EXPECT_EQ(run["read"].rc, 10) << run.output;
}

// A writes, its daemon is killed and a new one started, B makes an output
// task of the same name on the same channel and writes. A's later writes are
// refused with the daemon's end; the device's record of writes holds A's
// values from before the restart, then B's only.
TEST_F(TaskOwner, AStaleProgramsWritesNeverReachAnotherProgramsTask)
{
    ASSERT_NO_FATAL_FAILURE(StartRoad());
    const std::string go_a = TestDir() + "/go-a";
    const std::string go_b = TestDir() + "/go-b";

    std::vector<std::string> a = OutputTask("ot");
    Append(a, Write("ot", "0.25", "10"));
    Append(a, {"waitfile", go_a});
    Append(a, Write("ot", "0.75", "10"));
    Append(a, Write("ot", "0.75", "10"));
    std::string out_a;
    auto program_a = StartUntilWaiting(a, out_a);
    ASSERT_FALSE(HasFailure());
    for (const auto& step : e2e::ParseClient(out_a).steps)
        ASSERT_GE(step.rc, 0) << step.name << ": " << step.message << "\n" << out_a;

    ::kill(daemon_->Pid(), SIGKILL);
    daemon_->Wait(30000);
    daemon_.reset();
    ASSERT_NO_FATAL_FAILURE(StartDaemon());

    std::vector<std::string> b = OutputTask("ot");
    Append(b, Write("ot", "-0.5", "10"));
    Append(b, {"waitfile", go_b});
    Append(b, Write("ot", "-0.5", "10"));
    Append(b, {"stop", "ot", "clear", "ot"});
    std::string out_b;
    auto program_b = StartUntilWaiting(b, out_b);
    ASSERT_FALSE(HasFailure());
    for (const auto& step : e2e::ParseClient(out_b).steps)
        ASSERT_GE(step.rc, 0) << step.name << ": " << step.message << "\n" << out_b;

    // A's writes while B's task runs: refused, with the cause.
    const ClientRun run_a = FinishClient(*program_a, out_a, go_a);
    EXPECT_EQ(run_a.status, 0) << run_a.output;
    ASSERT_EQ(run_a.steps.size(), 8u) << run_a.output;
    for (std::size_t i = 6; i < 8; ++i) {
        EXPECT_EQ(run_a.steps[i].name, "write");
        EXPECT_EQ(run_a.steps[i].rc, Code(ErrorCode::TaskNotFound)) << run_a.output;
        EXPECT_EQ(run_a.steps[i].message, "task \"ot\" is gone: the daemon ended.") << run_a.output;
    }

    const ClientRun run_b = FinishClient(*program_b, out_b, go_b);
    EXPECT_EQ(run_b.status, 0) << run_b.output;
    for (const auto& step : run_b.steps)
        EXPECT_GE(step.rc, 0) << step.name << ": " << step.message << "\n" << run_b.output;

    // The device's record: A's four values, then B's eight, nothing else.
    const auto written = Capture()["AOUT0"];
    ASSERT_EQ(written.size(), 12u) << ::testing::PrintToString(written);
    const std::int64_t first = written.front();
    const std::int64_t last = written.back();
    EXPECT_NE(first, last);
    EXPECT_TRUE(std::all_of(written.begin(), written.begin() + 4, [&](std::int64_t v) { return v == first; }))
        << ::testing::PrintToString(written);
    EXPECT_TRUE(std::all_of(written.begin() + 4, written.end(), [&](std::int64_t v) { return v == last; }))
        << ::testing::PrintToString(written);
}

}  // namespace

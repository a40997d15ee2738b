// A program's task lost to its device, its daemon or another program's
// clean-up: one code and one cause on every later call, nothing sent for
// it, and every call within its time-out. Another program's task of the
// same name is never touched.
#include <gtest/gtest.h>

#include <signal.h>

#include <fstream>
#include <functional>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

#include "common/error_codes.h"
#include "road.h"
#include "tests/common/test_util.h"

namespace {

using namespace std::chrono_literals;
using e2e::ClientRun;
using e2e::Road;

// The client's steps that make a task: "@" is its name.
std::vector<std::string> Steps(const std::string& name, std::vector<std::string> steps)
{
    for (auto& s : steps)
        if (s == "@") s = name;
    return steps;
}

// A continuous input task on dev1/AIN0 at 1 kHz, started and read once.
std::vector<std::string> InputTask(const std::string& name)
{
    return Steps(name,
                 {"create", "@", "aivoltage", "@",    "dev1/ain0", "",  "0",    "-10", "10", "0", "timing", "@",   "0",
                  "1000",   "0", "0",         "1000", "start",     "@", "read", "@",   "10", "1", "0",      "10.0"});
}

class TaskLoss : public Road {
protected:
    // Runs the client up to its "waitfile", then force(), then to its end.
    ClientRun RunAround(const std::vector<std::string>& steps, const std::function<void()>& force,
                        const std::string& go)
    {
        qmtest::Child client(QM_E2E_CLIENT, steps, {});
        std::string out;
        const bool waiting = qmtest::ReadUntil(client, "waiting", 90000, out, qmtest::Match::AtStart);
        EXPECT_TRUE(waiting) << out;
        if (!waiting) return e2e::ParseClient(out);
        force();
        return FinishClient(client, out, go);
    }

    void Kill(std::unique_ptr<qmtest::Child>& child, int signal, int expect_status = -1)
    {
        ::kill(child->Pid(), signal);
        const int status = child->Wait(30000);
        if (expect_status >= 0) {
            EXPECT_EQ(status, expect_status);
        }
        child.reset();
    }
};

// A's daemon is killed, a new daemon starts and B makes a task of the same
// name. A learns that its task is gone; its stop, clear, read and start then
// answer that and send nothing, and a program that never made the task is
// refused by the daemon: B's task runs on and delivers every block.
TEST_F(TaskLoss, RestartAndReuseLeavesTheOtherProgramsTaskRunning)
{
    ASSERT_NO_FATAL_FAILURE(StartRoad());
    const std::string go_a = TestDir() + "/go-a";
    const std::string go_b = TestDir() + "/go-b";

    std::vector<std::string> a = InputTask("dt");
    a.insert(a.end(), {"waitfile", go_a, "readuntilfail", "dt", "100", "1", "0", "2.0", "stop",  "dt",
                       "clear",    "dt", "read",          "dt", "10",  "1", "0", "0.1", "start", "dt"});
    qmtest::Child program_a(QM_E2E_CLIENT, a, {});
    std::string out_a;
    ASSERT_TRUE(qmtest::ReadUntil(program_a, "waiting", 90000, out_a, qmtest::Match::AtStart)) << out_a;
    for (const auto& step : e2e::ParseClient(out_a).steps)
        ASSERT_GE(step.rc, 0) << step.name << ": " << step.message;

    // A crash of the daemon; a new one, the device again.
    Kill(daemon_, SIGKILL);
    ASSERT_NO_FATAL_FAILURE(StartDaemon());

    std::vector<std::string> b = InputTask("dt");
    b.insert(b.end(), {"waitfile", go_b, "readsamples", "dt", "100", "1", "5.0", "3000", "stop", "dt", "clear", "dt"});
    qmtest::Child program_b(QM_E2E_CLIENT, b, {});
    std::string out_b;
    ASSERT_TRUE(qmtest::ReadUntil(program_b, "waiting", 90000, out_b, qmtest::Match::AtStart)) << out_b;
    for (const auto& step : e2e::ParseClient(out_b).steps)
        ASSERT_GE(step.rc, 0) << step.name << ": " << step.message;

    std::ofstream(go_a).close();
    for (std::string line; !(line = program_a.ReadLine(90000)).empty();)
        out_a += line + "\n";
    EXPECT_EQ(program_a.Wait(15000), 0) << out_a;
    const ClientRun run_a = e2e::ParseClient(out_a);
    ASSERT_EQ(run_a.steps.size(), 11u) << out_a;
    const e2e::Step& lost = run_a["readuntilfail"];
    EXPECT_EQ(lost.rc, Code(ErrorCode::TaskNotFound)) << out_a;
    EXPECT_EQ(lost.message, "task \"dt\" is gone: the daemon ended.") << out_a;
    for (std::size_t i = 7; i < run_a.steps.size(); ++i) {
        EXPECT_EQ(run_a.steps[i].rc, lost.rc) << run_a.steps[i].name;
        EXPECT_EQ(run_a.steps[i].message, lost.message) << run_a.steps[i].name;
    }

    // A program that never made the task: the daemon refuses it.
    const ClientRun other = RunClient({"stop", "dt", "clear", "dt", "l1start", "dt"});
    ASSERT_EQ(other.steps.size(), 3u) << other.output;
    for (const auto& step : other.steps) {
        EXPECT_EQ(step.rc, Code(ErrorCode::TaskNotOwned)) << step.name;
        EXPECT_EQ(step.message, make_invoke_result(ErrorCode::TaskNotOwned).message) << step.name;
    }
    EXPECT_EQ(Request("QmDaqGlobalTask", "QmDaqGetTaskAttributes,dt,Status").message, "Running");

    // B reads on: every block came, none went to the other programs.
    std::ofstream(go_b).close();
    for (std::string line; !(line = program_b.ReadLine(90000)).empty();)
        out_b += line + "\n";
    EXPECT_EQ(program_b.Wait(15000), 0) << out_b;
    const ClientRun run_b = e2e::ParseClient(out_b);
    EXPECT_EQ(run_b["readsamples"].rc, 3000) << out_b;
    EXPECT_EQ(run_b["readsamples"].fields.at("lost"), "0") << out_b;
    EXPECT_EQ(run_b["stop"].rc, 0) << out_b;
    EXPECT_EQ(run_b["clear"].rc, 0) << out_b;
}

// One loss, one code: whatever ended the task, every later read, write,
// stop, clear and start of it gives the code of that cause with a text that
// names it.
struct LossCase {
    const char* name;
    ErrorCode code;
    const char* cause;  // the text after "task \"<name>\" is gone: "
};

void PrintTo(const LossCase& c, std::ostream* os)
{
    *os << c.name;
}

class OneLossOneCode : public TaskLoss, public ::testing::WithParamInterface<LossCase> {};

TEST_P(OneLossOneCode, EveryLaterCallGivesTheSameCodeAndCause)
{
    const LossCase& c = GetParam();
    const std::string how = c.name;
    // Without its window the daemon's stop signal takes the window's "Exit".
    if (how == "DaemonExit") headless_ = false;
    ASSERT_NO_FATAL_FAILURE(StartRoad());
    const std::string go = TestDir() + "/go";
    std::vector<std::string> steps = InputTask("in");
    const std::vector<std::string> out = {
        "create", "out", "aovoltage", "out",   "dev1/aout0", "",      "-10", "10", "0", "timing", "out", "0",  "1000",
        "0",      "1",   "1",         "start", "out",        "write", "out", "1",  "1", "0",      "1",   "10", "0"};
    steps.insert(steps.end(), out.begin(), out.end());
    // 10 steps before the wait; the first loss of each task; then every call.
    steps.insert(steps.end(), {"waitfile", go,      "readuntilfail",
                               "in",       "100",   "1",
                               "0",        "2.0",   "writeuntilgone",
                               "out",      "2.0",   "read",
                               "in",       "100",   "1",
                               "0",        "2.0",   "stop",
                               "in",       "clear", "in",
                               "read",     "in",    "100",
                               "1",        "0",     "0.1",
                               "start",    "in",    "write",
                               "out",      "1",     "1",
                               "0",        "1",     "2.0",
                               "0",        "stop",  "out",
                               "clear",    "out",   "write",
                               "out",      "1",     "1",
                               "0",        "1",     "0.1",
                               "0",        "start", "out"});
    const ClientRun run = RunAround(
        steps,
        [&] {
            if (how == "DeviceKilled") Kill(device_, SIGKILL);
            if (how == "DaemonKilled") Kill(daemon_, SIGKILL);
            if (how == "DaemonTerminated" || how == "DaemonExit") Kill(daemon_, SIGTERM, 0);
            if (how == "ClearedElsewhere") {
                const ClientRun cleaner = RunClient({"clear", ""});
                ASSERT_EQ(cleaner.steps.size(), 1u) << cleaner.output;
                EXPECT_GE(cleaner.steps[0].rc, 0) << cleaner.output;
            }
        },
        go);
    EXPECT_EQ(run.status, 0) << run.output;
    ASSERT_EQ(run.steps.size(), 23u) << run.output;
    for (std::size_t i = 0; i < 11; ++i)
        ASSERT_GE(run.steps[i].rc, 0) << run.steps[i].name << ": " << run.steps[i].message;
    const auto expect_lost = [&](std::size_t first, std::size_t last, const std::string& task) {
        const std::string text = "task \"" + task + "\" is gone: " + c.cause;
        for (std::size_t i = first; i <= last; ++i) {
            EXPECT_EQ(run.steps[i].rc, Code(c.code)) << i << " " << run.steps[i].name << "\n" << run.output;
            EXPECT_EQ(run.steps[i].message, text) << i << " " << run.steps[i].name;
        }
    };
    ASSERT_EQ(run.steps[11].name, "readuntilfail");
    ASSERT_EQ(run.steps[12].name, "writeuntilgone");
    expect_lost(11, 11, "in");
    expect_lost(12, 12, "out");
    expect_lost(13, 17, "in");
    expect_lost(18, 22, "out");
    if (how == "DeviceKilled") {
        // Nothing was left in the daemon to end.
        EXPECT_TRUE(Tasks().empty());
    }
}

INSTANTIATE_TEST_SUITE_P(Causes, OneLossOneCode,
                         ::testing::Values(LossCase{"DeviceKilled", ErrorCode::DeviceOffline, "device \"dev1\" left."},
                                           LossCase{"DaemonKilled", ErrorCode::TaskNotFound, "the daemon ended."},
                                           LossCase{"DaemonTerminated", ErrorCode::TaskNotFound, "the daemon ended."},
                                           LossCase{"DaemonExit", ErrorCode::TaskNotFound, "the daemon ended."},
                                           LossCase{"ClearedElsewhere", ErrorCode::TaskNotFound,
                                                    "cleared by another program."}),
                         [](const auto& param) { return std::string(param.param.name); });

// A device that answers every buffer read, from the first, with an empty
// chunk, with a chunk that announces more than it sends, or with a chunk
// whose mask names a channel it does not have: the reader gets no row, and
// once the stall limit passed without a sample the task is gone with the
// device's loss.
class SilentDevice : public TaskLoss, public ::testing::WithParamInterface<const char*> {};

TEST_P(SilentDevice, TheReaderGetsNoRowAndTheDevicesLoss)
{
    e2e::DeviceOptions o;
    o.faults = {GetParam()};
    ASSERT_NO_FATAL_FAILURE(StartRoad(o));
    const ClientRun run =
        RunClient(Steps("s", {"create", "@",           "aivoltage", "@",   "dev1/ain0", "",     "0",   "-10",  "10",
                              "0",      "timing",      "@",         "0",   "1000",      "0",    "0",   "1000", "start",
                              "@",      "readsamples", "@",         "100", "1",         "60.0", "1000"}));
    EXPECT_EQ(run.status, 0) << run.output;
    ASSERT_EQ(run.steps.size(), 5u) << run.output;
    EXPECT_EQ(run["start"].rc, 0) << run.output;
    const e2e::Step& read = run["readsamples"];
    EXPECT_EQ(read.rc, Code(ErrorCode::DeviceOffline)) << run.output;
    EXPECT_EQ(read.message, "task \"s\" is gone: device \"dev1\" left.") << run.output;
    EXPECT_EQ(read.fields.at("rows"), "0") << run.output;
    // Said in the daemon's log, once.
    const std::string log = qmtest::AllLogText(DataFolder());
    const auto said = log.find("the device is taken as lost");
    ASSERT_NE(said, std::string::npos) << log;
    EXPECT_EQ(log.find("the device is taken as lost", said + 1), std::string::npos) << log;
}

INSTANTIATE_TEST_SUITE_P(Faults, SilentDevice, ::testing::Values("chunk=zero", "chunk=short", "chunk=mask-foreign"),
                         [](const auto& param) {
                             std::string name;
                             for (const char* c = param.param + 6; *c; ++c)
                                 if (*c != '-') name += *c;
                             return name;
                         });

// A daemon paused for 20 s, twice a network device's drop age: the pause
// counts towards no device's age, so the device stays open and a task of
// outputs only writes on.
TEST_F(TaskLoss, AnOutputOnlyTaskOutlivesAPauseOfTheDaemon)
{
    ASSERT_NO_FATAL_FAILURE(StartRoad());
    const std::string go = TestDir() + "/go";
    const std::vector<std::string> steps = {"create", "out",   "aovoltage", "out",   "dev1/aout0:1",
                                            "",       "-10",   "10",        "0",     "timing",
                                            "out",    "0",     "1000",      "0",     "1",
                                            "1",      "start", "out",       "write", "out",
                                            "1",      "2",     "0",         "1",     "10",
                                            "0",      "0",     "waitfile",  go,      "write",
                                            "out",    "1",     "2",         "0",     "1",
                                            "10",     "1",     "1",         "stop",  "out",
                                            "clear",  "out"};
    qmtest::Child client(QM_E2E_CLIENT, steps, {});
    std::string out;
    ASSERT_TRUE(qmtest::ReadUntil(client, "waiting", 90000, out, qmtest::Match::AtStart)) << out;
    const pid_t daemon = daemon_->Pid();
    ::kill(daemon, SIGSTOP);
    std::this_thread::sleep_for(20s);  // the pause itself
    ::kill(daemon, SIGCONT);
    // The scanner's first pass after the pause: from then on it ages nothing.
    const auto log = [&] { return qmtest::AllLogText(DataFolder()); };
    const auto deadline = e2e::Clock::now() + 60s;
    while (log().find("the scanner did not run for") == std::string::npos && e2e::Clock::now() < deadline)
        std::this_thread::sleep_for(10ms);
    ASSERT_NE(log().find("the scanner did not run for"), std::string::npos) << log();
    std::ofstream(go).close();
    for (std::string line; !(line = client.ReadLine(90000)).empty();)
        out += line + "\n";
    EXPECT_EQ(client.Wait(15000), 0) << out;
    const ClientRun run = e2e::ParseClient(out);
    ASSERT_EQ(run.steps.size(), 9u) << out;
    for (const auto& step : run.steps)
        EXPECT_EQ(step.rc, 0) << step.name << ": " << step.message;
    EXPECT_EQ(log().find("device row removed"), std::string::npos) << log();
    // Both writes reached the device, 0 V then 1 V on AOUT0.
    const auto captured = Capture();
    ASSERT_EQ(captured.count("AOUT0"), 1u);
    ASSERT_EQ(captured.at("AOUT0").size(), 2u);
    EXPECT_LT(captured.at("AOUT0")[0], captured.at("AOUT0")[1]);
}

// A 2 s read and a 2 s write of two channels against a daemon that died or
// is frozen return within the time-out and the library's margin (README:
// 0.5 s), allowed 1 s more for a loaded machine.
class CallTimeOut : public TaskLoss, public ::testing::WithParamInterface<bool> {};

TEST_P(CallTimeOut, ReadAndWriteKeepTheirTimeOutAgainstADeadOrFrozenDaemon)
{
    const bool frozen = GetParam();
    ASSERT_NO_FATAL_FAILURE(StartRoad());
    const std::string go = TestDir() + "/go";
    std::vector<std::string> steps = InputTask("in");
    const std::vector<std::string> out = {"create", "out",   "aovoltage", "out",   "dev1/aout0:1",
                                          "",       "-10",   "10",        "0",     "timing",
                                          "out",    "0",     "1000",      "0",     "1",
                                          "1",      "start", "out",       "write", "out",
                                          "1",      "2",     "0",         "1",     "10",
                                          "0",      "0",     "waitfile",  go};
    steps.insert(steps.end(), out.begin(), out.end());
    // The reads take what came before, then wait for more.
    steps.insert(
        steps.end(),
        {"timed", "readsamples", "in",  "100000", "1", "2.0",   "1",           "timed", "write",  "out", "1",   "2",
         "0",     "1",           "2.0", "0",      "0", "timed", "readsamples", "in",    "100000", "1",   "2.0", "1",
         "timed", "write",       "out", "1",      "2", "0",     "1",           "2.0",   "0",      "0"});
    const pid_t daemon = daemon_->Pid();
    const ClientRun run = RunAround(
        steps,
        [&] {
            if (!frozen) {
                Kill(daemon_, SIGKILL);
                return;
            }
            ::kill(daemon, SIGSTOP);
        },
        go);
    if (frozen) ::kill(daemon, SIGCONT);
    EXPECT_EQ(run.status, 0) << run.output;
    ASSERT_EQ(run.steps.size(), 15u) << run.output;
    constexpr long kBoundMs = 2000 + 500 + 1000;
    for (std::size_t i = 11; i < 15; ++i) {
        const e2e::Step& step = run.steps[i];
        ASSERT_TRUE(step.fields.count("ms")) << run.output;
        EXPECT_LE(std::stol(step.fields.at("ms")), kBoundMs)
            << i << " " << step.name << " " << step.rc << " " << step.message;
        // A write cannot succeed.
        if (step.name == "write") {
            EXPECT_LT(step.rc, 0);
        }
    }
    if (!frozen) {
        // Once the library knows, it says so.
        EXPECT_EQ(run.steps[13].rc, Code(ErrorCode::TaskNotFound)) << run.output;
        EXPECT_EQ(run.steps[14].rc, Code(ErrorCode::TaskNotFound)) << run.output;
    }
}

INSTANTIATE_TEST_SUITE_P(Daemon, CallTimeOut, ::testing::Values(false, true),
                         [](const auto& param) { return param.param ? "Frozen" : "Dead"; });

}  // namespace

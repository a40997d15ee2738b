// Who may change a task, and what its creator learns about a task that ended
// otherwise than by its own hand: every changing request that names its
// caller is checked against the creator, and a creator is never told that
// the daemon ended while it runs.
#include "TaskManager/taskserver/GlobalTask.h"
#include "common/error_codes.h"
#include "common/global_task_event.h"
#include "common/string_util.h"
#include "tests/fixtures/task_server_fixture.h"
#include "tests/fixtures/test_env.h"

#include <gtest/gtest.h>

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>
#include <vector>

using namespace qm_test;

namespace {

class TaskServerOwner : public TaskServerFixture {
protected:
    invoke_result State(const std::string& task, const std::string& pid)
    {
        return TaskRequest(BuildCommand("QmDaqGetTaskState", task, pid));
    }
};

std::string Text(const invoke_result& r)
{
    return std::to_string(r.code) + " " + r.message;
}

}  // namespace

// The channel setting names its caller after the channel items; another
// process's pid is refused before anything reaches a device, in any form.
TEST_F(TaskServerOwner, AnotherProcessCannotSetTheChannels)
{
    Create("vic");
    SetChannels("vic", "dev0/AIN1");
    const std::string not_owned = Text(make_invoke_result(ErrorCode::TaskNotOwned));
    const struct {
        std::string request;
        std::string reply;
    } steps[] = {
        {"QmDaqSetTaskAttributes,vic,Channels,dev0/AIN3,1", not_owned},
        {"QmDaqSetTaskAttributes,vic,Channels,dev0/AIN3,dev1/AIN1,1", not_owned},
        {"QmDaqSetTaskAttributes,vic,Channels,dev0/AIN3,0{pid}", not_owned},
        {"QmDaqSetTaskAttributes,vic,Channels,dev0/AIN3, {pid}", not_owned},
        {"QmDaqSetTaskAttributes,vic,Channels,dev0/AIN3,+{pid}", not_owned},
        {"QmDaqSetTaskAttributes,vic,Channels,dev0/AIN3,{pid}x", not_owned},
        // the refusal comes before the attribute name and the running check
        {"QmDaqSetTaskAttributes,vic,channels,dev0/AIN3,1", not_owned},
        {"QmDaqSetTaskAttributes,vic,Channels,garbage,1", not_owned},
        {"QmDaqGetTaskAttributes,vic,Channels", "9 dev0/AIN1"},
        // a missing task is told first; an empty last item names nobody
        {"QmDaqSetTaskAttributes,nope,Channels,dev0/AIN3,1", Text(make_invoke_result(ErrorCode::TaskNotFound))},
        {"QmDaqSetTaskAttributes,vic,Channels,dev0/AIN3,", Text(make_invoke_result(ErrorCode::InvalidChannelFormat))},
        // the creator, by its pid after one or more items
        {"QmDaqSetTaskAttributes,vic,Channels,dev0/AIN3,{pid}", "0 success."},
        {"QmDaqGetTaskAttributes,vic,Channels", "9 dev0/AIN3"},
        {"QmDaqSetTaskAttributes,vic,Channels,dev0/AIN2,dev0/AOUT1,{pid}", "0 success."},
        {"QmDaqGetTaskAttributes,vic,Channels", "20 dev0/AIN2,dev0/AOUT1"},
        // a pid alone is no channel list
        {"QmDaqSetTaskAttributes,vic,Channels,{pid}", Text(make_invoke_result(ErrorCode::InvalidChannelFormat))},
    };
    for (const auto& step : steps) {
        std::string request = step.request;
        for (auto at = request.find("{pid}"); at != std::string::npos; at = request.find("{pid}"))
            request.replace(at, 5, pid_);
        EXPECT_EQ(Text(TaskRequest(request)), step.reply) << request;
    }
    // Only the creator's settings reached the device.
    EXPECT_EQ(task0_.Requests(), (std::vector<std::string>{
                                     "SetTaskAdcAttribute,vic," + pid_ + ",/bin/prog,AIN1",
                                     "SetTaskAdcAttribute,vic," + pid_ + ",/bin/prog,AIN3",
                                     "SetTaskAdcAttribute,vic," + pid_ + ",/bin/prog,AIN2",
                                     "SetTaskDacAttribute,vic," + pid_ + ",/bin/prog,AOUT1",
                                 }));
    EXPECT_TRUE(WaitForLogLine("task : \"vic\", set task attributes refused, pid \"1\" did not create it (pid \"" +
                               pid_ + "\" did)"));
}

// More tasks end than the server remembers: each creator still learns that
// its task ended, by the cause when it is kept and "cause no longer known"
// when it made room, never that the daemon ended. A clear that names the
// creator's pid is recorded like any other.
TEST_F(TaskServerOwner, EveryEndedTaskReadsItsCause)
{
    constexpr std::size_t kTasks = 1100;
    static_assert(kTasks > GlobalTask::kEndedTasksKept);
    const auto name = [](std::size_t i) { return "e" + std::to_string(i); };
    for (std::size_t i = 0; i < kTasks; ++i) {
        ASSERT_NO_FATAL_FAILURE(Create(name(i)));
        // Three ways another program ends a task.
        const std::string ender = i % 3 == 0   ? BuildCommand("TerminateTask", name(i))
                                  : i % 3 == 1 ? BuildCommand("QmDaqClearTask", name(i))
                                               : BuildCommand("QmDaqClearTask", name(i), pid_);
        ASSERT_EQ(TaskRequest(ender).code, 0) << ender;
    }
    const std::size_t forgotten = kTasks - GlobalTask::kEndedTasksKept;
    for (std::size_t i = 0; i < kTasks; ++i) {
        const std::string task = name(i);
        const std::string prefix = "-10010 task \"" + task + "\" is gone: ";
        const std::string cause = i < forgotten ? "ended by the daemon, cause no longer known."
                                  : i % 3 == 2  ? "cleared by a request in its program's name."
                                                : "cleared by another program.";
        EXPECT_EQ(Text(State(task, pid_)), prefix + cause) << i;
    }
    // A process that made none of them, and a name never made: not theirs.
    const std::string not_owned = Text(make_invoke_result(ErrorCode::TaskNotOwned));
    EXPECT_EQ(Text(State(name(0), "1")), not_owned);
    EXPECT_EQ(Text(State(name(kTasks - 1), "1")), not_owned);

    // A task of the name made again is the creator's running one.
    Create(name(0));
    EXPECT_EQ(Text(State(name(0), pid_)), "7 Stopped");
}

// A creator whose records made room is forgotten when its process ends, so
// a new process of the same pid is not told of tasks it never made.
TEST_F(TaskServerOwner, AnEndedCreatorIsForgotten)
{
    const pid_t child = ::fork();
    if (child == 0) {
        for (;;)
            ::pause();
    }
    ASSERT_GT(child, 0);
    const std::string pid = std::to_string(child);
    Create("c0", pid);
    ASSERT_EQ(TaskRequest("TerminateTask,c0").code, 0);
    // Others' ended tasks push c0's record out.
    for (std::size_t i = 0; i < GlobalTask::kEndedTasksKept; ++i) {
        ASSERT_NO_FATAL_FAILURE(Create("o" + std::to_string(i)));
        ASSERT_EQ(TaskRequest("TerminateTask,o" + std::to_string(i)).code, 0);
    }
    EXPECT_EQ(Text(State("c0", pid)), "-10010 task \"c0\" is gone: ended by the daemon, cause no longer known.");
    ::kill(child, SIGKILL);
    ::waitpid(child, nullptr, 0);
    EXPECT_TRUE(WaitForLogLine("PID : \"" + pid + "\", related task all terminated."));
    EXPECT_EQ(Text(State("c0", pid)), Text(make_invoke_result(ErrorCode::TaskNotOwned)));
}

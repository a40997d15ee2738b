// Task events through the event server: the online view kept current, tasks
// of a removed device and of an ended client terminated.
#include "TaskManager/taskserver/GlobalTask.h"
#include "TaskManager/taskserver/QmDaqOnlineDeviceInfoManager.h"
#include "common/global_task_event.h"
#include "common/string_util.h"
#include "tests/fixtures/task_server_fixture.h"
#include "tests/fixtures/test_env.h"

#include <gtest/gtest.h>

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

using namespace qm_test;

namespace {

class TaskServerEvents : public TaskServerFixture {
protected:
    void Report(const std::string& text) { parts_.events.Report(text); }
};

std::string Tasks()
{
    return TaskRequest("QmDaqGetTasks").message;
}

// A child process that waits until killed.
pid_t StartChild()
{
    const pid_t pid = ::fork();
    if (pid == 0) {
        for (;;) {
            ::pause();
        }
    }
    return pid;
}

}  // namespace

TEST_F(TaskServerEvents, DeviceEventsKeepTheViewCurrent)
{
    Create("t1");
    const std::string all = TaskRequest("QmDaqGetTaskAttributes,t1,ChannelsAvailable").message;
    Report(WriteTaskEvent(DeviceChannelEvent{"dev0", dev0_.uri(), "AIN2"}));
    const std::string expected = "dev0/AIN2,dev0/AOUT1,dev0/AOUT2,dev1/AIN1,dev1/AIN2,dev1/DIN1,dev1/AOUT1";
    EXPECT_TRUE(WaitUntil([&] { return parts_.view.GetChannelsAvailable() == expected; }));
    // The task attribute lists what no task holds, whatever a capture carries.
    EXPECT_EQ(TaskRequest("QmDaqGetTaskAttributes,t1,ChannelsAvailable").message, all);

    std::string dev0_only;
    for (const auto& item : Split(all, ","))
        if (item.rfind("dev0/", 0) == 0) dev0_only += (dev0_only.empty() ? "" : ",") + item;
    Report(WriteTaskEvent(DeviceRemoveEvent{"dev1", dev1_.uri()}));
    EXPECT_TRUE(
        WaitUntil([&] { return TaskRequest("QmDaqGetTaskAttributes,t1,ChannelsAvailable").message == dev0_only; }));
}

TEST_F(TaskServerEvents, BadEventsAreLoggedAndTheNextIsHandled)
{
    Report("not json");
    Report("{\"event_type\": \"DeviceExplode\", \"event_data\": {}}");
    Report("{\"event_type\": \"DeviceRemove\", \"event_data\": {\"device_name\": \"dev0\"}}");
    Report("[]");
    ASSERT_TRUE(AnnounceDevice(parts_, DeviceProfile{"dev2", "qm2000", "AIN1", std::nullopt}));

    EXPECT_TRUE(WaitForLogLine("OnEventMsg, json_parser_error, msg = \""));
    EXPECT_TRUE(WaitForLogLine(
        "OnEventMsg, recved unknown event : \"{\"event_type\": \"DeviceExplode\", \"event_data\": {}}\""));
    EXPECT_TRUE(WaitForLogLine("OnEventMsg, std::exception, msg = \"No such node (device_uri)\""));
    EXPECT_TRUE(parts_.view.GetDeviceInfo("dev0"));
}

TEST_F(TaskServerEvents, ARemovedDevicesTasksAreTerminatedOnTheirOtherDevices)
{
    Create("tA");
    SetChannels("tA", "dev0/AIN1");
    Create("tB");
    SetChannels("tB", "dev0/AIN2,dev1/AOUT1");
    Create("tC");
    SetChannels("tC", "dev1/AIN1");

    Report(WriteTaskEvent(DeviceRemoveEvent{"dev0", dev0_.uri()}));
    EXPECT_TRUE(WaitUntil([] { return Tasks() == "tC"; }));
    EXPECT_TRUE(WaitUntil([this] { return !parts_.view.GetDeviceInfo("dev0"); }));
    EXPECT_EQ(task1_.Count("TerminateTask,tB"), 1u);
    EXPECT_EQ(task1_.Count("TerminateTask,tC"), 0u);
    // The vanished device is not asked.
    EXPECT_EQ(task0_.Count("TerminateTask,tA"), 0u);
    EXPECT_EQ(task0_.Count("TerminateTask,tB"), 0u);
    EXPECT_TRUE(WaitForLogLine("recv device remove event : \"dev0,ip:127.0.0.1\""));
    EXPECT_TRUE(WaitForLogLine("ready to terminate task<\"tA\">"));
    EXPECT_TRUE(WaitForLogLine("ready to terminate task<\"tB\">"));
}

TEST_F(TaskServerEvents, AKilledClientsTasksAreGoneAndTheirDevicesTold)
{
    const pid_t child = StartChild();
    ASSERT_GT(child, 0);
    const std::string pid = std::to_string(child);
    Create("tA", pid);
    SetChannels("tA", "dev0/AIN1");
    Create("tB", pid);
    SetChannels("tB", "dev0/AOUT1,dev1/AIN1");
    Create("mine");
    SetChannels("mine", "dev1/AIN2");

    ::kill(child, SIGKILL);
    ::waitpid(child, nullptr, 0);
    EXPECT_TRUE(WaitUntil([] { return Tasks() == "mine"; }));
    EXPECT_TRUE(task0_.WaitForRequest("TerminateTask,tA"));
    EXPECT_TRUE(task0_.WaitForRequest("TerminateTask,tB"));
    EXPECT_TRUE(task1_.WaitForRequest("TerminateTask,tB"));
    EXPECT_EQ(task1_.Count("TerminateTask,mine"), 0u);
    EXPECT_TRUE(WaitForLogLine("PID : \"" + pid + "\", related task all terminated."));
}

// A pid without a process is refused at once, so no task waits for its end.
TEST_F(TaskServerEvents, ATaskOfAPidWithoutProcessIsNeverMade)
{
    const pid_t gone = ::fork();
    if (gone == 0) {
        ::_exit(0);
    }
    ASSERT_GT(gone, 0);
    ASSERT_EQ(::waitpid(gone, nullptr, 0), gone);

    EXPECT_EQ(TaskRequest(BuildCommand("QmDaqCreateTask", "orphan", gone, "/bin/prog")).code,
              Code(ErrorCode::InvalidArgument));
    EXPECT_TRUE(Tasks().empty());
}

// "QmDaqGetTaskState" tells the creating pid whether its task runs, or why it
// ended; another pid's task of the name, or none, is not its task.
TEST_F(TaskServerEvents, TheCreatorLearnsWhyItsTaskEnded)
{
    const auto state = [this](const std::string& task, const std::string& pid = std::string()) {
        return TaskRequest(BuildCommand("QmDaqGetTaskState", task, pid.empty() ? pid_ : pid));
    };
    const invoke_result not_owned = make_invoke_result(ErrorCode::TaskNotOwned);
    const auto same = [](const invoke_result& a, const invoke_result& b) {
        return a.code == b.code && a.message == b.message;
    };

    Create("a");
    EXPECT_TRUE(same(state("a"), {7, "Stopped"}));
    EXPECT_TRUE(same(state("a", "1"), not_owned));
    EXPECT_TRUE(same(state("nope"), not_owned));
    EXPECT_EQ(TaskRequest("QmDaqGetTaskState,a").code, Code(ErrorCode::ArgumentCountMismatch));

    // Ended by another program, kept until the creator makes the name again.
    ASSERT_EQ(TaskRequest("TerminateTask,a").code, 0);
    EXPECT_TRUE(same(state("a"), {Code(ErrorCode::TaskNotFound), "task \"a\" is gone: cleared by another program."}));
    EXPECT_TRUE(same(state("a", "1"), not_owned));
    Create("a");
    EXPECT_TRUE(same(state("a"), {7, "Stopped"}));

    // A clear that names no caller, and one that names the creator (its own,
    // or another program's in its name: recorded all the same).
    Create("c");
    ASSERT_EQ(TaskRequest("QmDaqClearTask,c").code, 0);
    EXPECT_TRUE(same(state("c"), {Code(ErrorCode::TaskNotFound), "task \"c\" is gone: cleared by another program."}));
    Create("d");
    ASSERT_EQ(TaskRequest(BuildCommand("QmDaqClearTask", "d", pid_)).code, 0);
    EXPECT_TRUE(same(state("d"), {Code(ErrorCode::TaskNotFound),
                                  "task \"d\" is gone: cleared by a request in its program's name."}));

    // The device went.
    Create("b");
    SetChannels("b", "dev1/AIN1");
    Report(WriteTaskEvent(DeviceRemoveEvent{"dev1", dev1_.uri()}));
    EXPECT_TRUE(WaitUntil([&] {
        return same(state("b"), {Code(ErrorCode::DeviceOffline), "task \"b\" is gone: device \"dev1\" left."});
    }));

    // A creator that ended is nobody to tell.
    const pid_t child = StartChild();
    ASSERT_GT(child, 0);
    const std::string pid = std::to_string(child);
    Create("e", pid);
    ASSERT_EQ(TaskRequest("TerminateTask,e").code, 0);
    EXPECT_EQ(state("e", pid).code, Code(ErrorCode::TaskNotFound));
    ::kill(child, SIGKILL);
    ::waitpid(child, nullptr, 0);
    EXPECT_TRUE(WaitForLogLine("PID : \"" + pid + "\", related task all terminated."));
    EXPECT_TRUE(same(state("e", pid), not_owned));
}

TEST_F(TaskServerEvents, ThePidTextMustMatchExactly)
{
    Create("t1");
    Report("{\"event_type\": \"TaskPidTerminate\", \"event_data\": {\"pid\": \"0" + pid_ + "\"}}");
    EXPECT_TRUE(WaitForLogLine("PID : \"0" + pid_ + "\", related task all terminated."));
    EXPECT_EQ(Tasks(), "t1");

    Report(WriteTaskEvent(TaskPidTerminateEvent{std::to_string(::getpid())}));
    EXPECT_TRUE(WaitUntil([] { return Tasks().empty(); }));
}

// A stopping daemon closes its devices: the task server then waits for no
// device's answer, neither one it was already waiting for nor a later one
// to a device whose server is gone.
TEST_F(TaskServerEvents, AStopEndsEveryWaitForADevicesAnswer)
{
    Create("t1");
    SetChannels("t1", "dev0/AOUT1");
    Create("t2");
    SetChannels("t2", "dev1/AIN1");
    task0_.SetSilent(true);
    task1_.Stop();
    Report(WriteTaskEvent(TaskPidTerminateEvent{std::to_string(::getpid())}));
    ASSERT_TRUE(task0_.server().WaitUntilHolding());
    server_->StopRequests();
    const std::string abandoned =
        "request : \"TerminateTask\", result : \"the daemon is stopping: the device's "
        "answer was not awaited.\"";
    EXPECT_TRUE(WaitForLogLine("PID : \"" + pid_ + "\", related task all terminated."));
    EXPECT_TRUE(WaitForLogLine("device : \"dev0\", " + abandoned));
    EXPECT_TRUE(WaitForLogLine("device : \"dev1\", " + abandoned));
    EXPECT_EQ(ReadDaemonLog().find("the request timed out."), std::string::npos);
}

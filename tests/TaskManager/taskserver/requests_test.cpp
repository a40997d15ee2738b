// Task requests on "QmDaqGlobalTask": replies, device-task requests sent to
// fake devices, and the bounded wait on a device that is gone.
#include "TaskManager/taskserver/GlobalTask.h"
#include "TaskManager/taskserver/QmDaqOnlineDeviceInfoManager.h"
#include "common/error_codes.h"
#include "common/string_util.h"
#include "common/global_task_event.h"
#include "tests/fixtures/fake_reply_server.h"
#include "tests/fixtures/task_server_client.h"
#include "tests/fixtures/task_server_fixture.h"
#include "tests/fixtures/test_env.h"

#include <gtest/gtest.h>

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>

#include <future>
#include <regex>

using namespace qm_test;

namespace {

// Each search resumes after the inserted text, so the replacement is never scanned again:
// "a{pid}b{pid}" with "42" gives "a42b42". Only "{pid}" is ever substituted, so a step such as
// "t{}" keeps its braces.
std::string Replace(std::string text, const std::string& from, const std::string& to)
{
    for (auto at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size())) {
        text.replace(at, from.size(), to);
    }
    return text;
}

// task0_ and task1_ record the device-task requests reaching dev0 and dev1, config0_ and config1_
// their attribute queries, and pid_ is the creating client's pid text.
class TaskServerRequests : public TaskServerFixture {};

}  // namespace

TEST_F(TaskServerRequests, EveryRequestAndItsErrors)
{
    // For a successful query the expected code is the length of the reply text: "t1,t2" gives 5,
    // "Stopped" 7, "/bin/prog" 9, and an empty reply 0.
    struct Step {
        std::string request;
        int code;
        std::string message;
    };
    // Fetched before any task holds channels, so it equals what t1 sees as available when the
    // query runs.
    const std::string available = parts_.view.GetChannelsAvailable();
    // Its 57 characters are the expected code of the Attributes query, by the length rule.
    const std::string attributes = "Attributes,Name,PID,EXE,Channels,ChannelsAvailable,Status";
    // Steps run in order against one server and build on each other. t1 and t2 persist, a
    // 32-character name is created then cleared while 33 is refused, extra trailing arguments are
    // ignored, and attribute names are case-sensitive. TerminateTask answers success even for an
    // empty or unknown name, and the final step shows every task gone.
    const std::vector<Step> steps = {
        {"QmDaqGetTasks", 0, ""},
        {"NoSuchRequest,t1", Code(ErrorCode::NoSuchApi), "no such api."},
        {"QmDaqCreateTask", Code(ErrorCode::ArgumentCountMismatch), "argument number not match."},
        {"QmDaqCreateTask,t1,{pid}", Code(ErrorCode::ArgumentCountMismatch), "argument number not match."},
        {"QmDaqCreateTask,t1,{pid},/bin/prog", 0, "success."},
        {"QmDaqCreateTask,t1,{pid},/bin/other", Code(ErrorCode::TaskExists), "the task already exists."},
        {"QmDaqCreateTask,t2,{pid},,extra", 0, "success."},
        {"QmDaqGetTasks,ignored", 5, "t1,t2"},
        // pid texts other than a canonical positive decimal
        {"QmDaqCreateTask,t3,04242,x", Code(ErrorCode::InvalidArgument), "invalid argument."},
        {"QmDaqCreateTask,t3,-1,x", Code(ErrorCode::InvalidArgument), "invalid argument."},
        {"QmDaqCreateTask,t3, 42,x", Code(ErrorCode::InvalidArgument), "invalid argument."},
        {"QmDaqCreateTask,t3,42x,x", Code(ErrorCode::InvalidArgument), "invalid argument."},
        {"QmDaqCreateTask,t3,,x", Code(ErrorCode::InvalidArgument), "invalid argument."},
        {"QmDaqCreateTask,t3,2147483648,x", Code(ErrorCode::InvalidArgument), "invalid argument."},
        {"QmDaqCreateTask,t3,0,x", Code(ErrorCode::InvalidArgument), "invalid argument."},
        // names that are not safe endpoint parts or list items
        {"QmDaqCreateTask,,{pid},x", Code(ErrorCode::InvalidTaskName), "the task name is invalid."},
        {"QmDaqCreateTask,a/b,{pid},x", Code(ErrorCode::InvalidTaskName), "the task name is invalid."},
        {"QmDaqCreateTask,..,{pid},x", Code(ErrorCode::InvalidTaskName), "the task name is invalid."},
        {"QmDaqCreateTask,../../x,{pid},x", Code(ErrorCode::InvalidTaskName), "the task name is invalid."},
        {"QmDaqCreateTask,a\\b,{pid},x", Code(ErrorCode::InvalidTaskName), "the task name is invalid."},
        {"QmDaqCreateTask,t{},{pid},x", Code(ErrorCode::InvalidTaskName), "the task name is invalid."},
        {"QmDaqCreateTask,a:b,{pid},x", Code(ErrorCode::InvalidTaskName), "the task name is invalid."},
        {"QmDaqCreateTask," + std::string(33, 'n') + ",{pid},x", Code(ErrorCode::InvalidTaskName),
         "the task name is invalid."},
        {"QmDaqCreateTask,tab\there,{pid},x", Code(ErrorCode::InvalidTaskName), "the task name is invalid."},
        {"QmDaqCreateTask," + std::string(32, 'n') + ",{pid},x", 0, "success."},
        {"QmDaqClearTask," + std::string(32, 'n'), 0, "success."},
        {"QmDaqGetTasks", 5, "t1,t2"},
        // attributes
        {"QmDaqGetTaskAttributes,t1", Code(ErrorCode::ArgumentCountMismatch), "argument number not match."},
        {"QmDaqGetTaskAttributes,nope,Status", Code(ErrorCode::TaskNotFound), "the task does not exist."},
        {"QmDaqGetTaskAttributes,t1,Attributes", 57, attributes},
        {"QmDaqGetTaskAttributes,t1,Name", 2, "t1"},
        {"QmDaqGetTaskAttributes,t1,PID", static_cast<int>(pid_.size()), "{pid}"},
        {"QmDaqGetTaskAttributes,t1,EXE", 9, "/bin/prog"},
        {"QmDaqGetTaskAttributes,t2,EXE", 0, ""},
        {"QmDaqGetTaskAttributes,t1,Channels", 0, ""},
        {"QmDaqGetTaskAttributes,t1,ChannelsAvailable", static_cast<int>(available.size()), available},
        {"QmDaqGetTaskAttributes,t1,Status,more", 7, "Stopped"},
        {"QmDaqGetTaskAttributes,t1,status", Code(ErrorCode::NoSuchTaskAttribute), "task has no such attribute."},
        {"QmDaqGetTaskAttributes,t1,", Code(ErrorCode::NoSuchTaskAttribute), "task has no such attribute."},
        // channels
        {"QmDaqSetTaskAttributes,t1,Channels", Code(ErrorCode::ArgumentCountMismatch), "argument number not match."},
        {"QmDaqSetTaskAttributes,nope,Channels,dev0/AIN1", Code(ErrorCode::TaskNotFound), "the task does not exist."},
        {"QmDaqSetTaskAttributes,t1,channels,dev0/AIN1", Code(ErrorCode::TaskAttributeNotSettable),
         "can not set this task attribute."},
        {"QmDaqSetTaskAttributes,t1,Channels,AIN1", Code(ErrorCode::InvalidChannelFormat),
         "the format of the specified channels is incorrect."},
        {"QmDaqSetTaskAttributes,t1,Channels,dev0/", Code(ErrorCode::InvalidChannelFormat),
         "the format of the specified channels is incorrect."},
        {"QmDaqSetTaskAttributes,t1,Channels,dev0/AIN1,", Code(ErrorCode::InvalidChannelFormat),
         "the format of the specified channels is incorrect."},
        {"QmDaqSetTaskAttributes,t1,Channels,devX/AIN1", Code(ErrorCode::ChannelsUnavailable),
         "not all requested channels are available."},
        {"QmDaqSetTaskAttributes,t1,Channels,dev0/AIN9", Code(ErrorCode::ChannelsUnavailable),
         "not all requested channels are available."},
        {"QmDaqSetTaskAttributes,t1,Channels,dev0/AOUT9", Code(ErrorCode::ChannelsUnavailable),
         "not all requested channels are available."},
        {"QmDaqSetTaskAttributes,t1,Channels,dev0/AIN1,dev0/AIN2,dev0/AOUT1", 0, "success."},
        {"QmDaqGetTaskAttributes,t1,Channels", 30, "dev0/AIN1,dev0/AIN2,dev0/AOUT1"},
        // clear and terminate
        {"QmDaqClearTask", Code(ErrorCode::ArgumentCountMismatch), "argument number not match."},
        {"QmDaqClearTask,nope", Code(ErrorCode::TaskNotFound), "the task does not exist."},
        {"QmDaqClearTask,t1", 0, "success."},
        {"TerminateTask", Code(ErrorCode::ArgumentCountMismatch), "argument number not match."},
        {"TerminateTask,", 0, "success."},
        {"TerminateTask,nope", 0, "success."},
        {"TerminateTask,t2", 0, "success."},
        {"QmDaqGetTasks", 0, ""},
    };
    for (const auto& step : steps) {
        // The pid goes into both the request and the expected message, since the PID attribute
        // replies with the creator's pid text.
        const std::string request = Replace(step.request, "{pid}", pid_);
        const std::string message = Replace(step.message, "{pid}", pid_);
        // Streaming the request names the failing step.
        EXPECT_EQ(RawTaskRequest(request), ReplyJson(step.code, message)) << request;
    }
    // Only t1 ever held channels, all on dev0. Setting them sends one adc request (AIN1,AIN2) and
    // one dac request (AOUT1) with pid and program path, and clearing sends one destroy per part.
    // The tasks without channels reach no device.
    EXPECT_EQ(task0_.Requests(), (std::vector<std::string>{"SetTaskAdcAttribute,t1," + pid_ + ",/bin/prog,AIN1,AIN2",
                                                           "SetTaskDacAttribute,t1," + pid_ + ",/bin/prog,AOUT1",
                                                           "DestroyAdcTask,t1", "DestroyDacTask,t1"}));
    EXPECT_TRUE(task1_.Requests().empty());
}

TEST_F(TaskServerRequests, ReplyJsonIsWrittenExactly)
{
    // A name with a slash, which create refuses, is answered on clear as an absent task rather
    // than an invalid name. The result code is written as a quoted string.
    EXPECT_EQ(RawTaskRequest("QmDaqClearTask,t/1"),
              "{\n"
              "    \"result_code\": \"-10010\",\n"
              "    \"result_msg\": \"the task does not exist.\"\n"
              "}\n");
    // A clear of a task that does not exist is the caller's mistake, not the daemon's error.
    EXPECT_TRUE(WaitForLogLine("[info] : task : \"t/1\", task destroy failed, there is no such task"));
}

// A stop, start or clear that names its caller's pid acts only on a task that
// pid created; one that names no caller is not checked.
TEST_F(TaskServerRequests, OnlyTheCreatorStopsStartsOrClearsItsTask)
{
    // The task holds only an output channel, so its device calls are one dac set and, on the final
    // clear, one dac destroy.
    Create("t");
    SetChannels("t", "dev0/AOUT1");
    const std::string not_owned = "the task do not exists, or not be created by you.";
    // The pid field is the caller: "1" differs from the creator and is refused, an empty field is
    // refused too, and leaving the field out skips the check.
    const struct {
        std::string request;
        int code;
        std::string message;
    } steps[] = {
        {"QmDaqStartTask,t,1", Code(ErrorCode::TaskNotOwned), not_owned},
        {"QmDaqStopTask,t,1", Code(ErrorCode::TaskNotOwned), not_owned},
        {"QmDaqClearTask,t,1", Code(ErrorCode::TaskNotOwned), not_owned},
        {"QmDaqClearTask,t,", Code(ErrorCode::TaskNotOwned), not_owned},
        {"QmDaqGetTasks", 1, "t"},
        // The task's absence comes first.
        {"QmDaqStopTask,nope,1", Code(ErrorCode::TaskNotFound), "the task does not exist."},
        {"QmDaqStopTask,t,{pid}", Code(ErrorCode::TaskAlreadyStopped), "the task has been already stopped."},
        {"QmDaqStopTask,t", Code(ErrorCode::TaskAlreadyStopped), "the task has been already stopped."},
        {"QmDaqClearTask,t,{pid},more", 0, "success."},
        {"QmDaqGetTasks", 0, ""},
    };
    for (const auto& step : steps) {
        const std::string request = Replace(step.request, "{pid}", pid_);
        EXPECT_EQ(RawTaskRequest(request), ReplyJson(step.code, step.message)) << request;
    }
    // The refused requests reached no device.
    EXPECT_EQ(task0_.Requests(),
              (std::vector<std::string>{"SetTaskDacAttribute,t," + pid_ + ",/bin/prog,AOUT1", "DestroyDacTask,t"}));
    // The refusal log names both the caller's pid and the creator's.
    EXPECT_TRUE(
        WaitForLogLine("task : \"t\", stop task refused, pid \"1\" did not create it (pid \"" + pid_ + "\" did)"));
}

TEST(TaskServerSplit, ChannelItemsByDeviceAndKind)
{
    // Each kind's entries are expected as device[channel,...] joined by ';'.
    struct Case {
        std::vector<std::string> items;
        std::string adc;  // entries as device[channels];...
        std::string dac;
    };
    // An item joins the last entry only when the item before it went to the same device and kind.
    // So dev0/AIN1, dev0/AOUT1, dev0/AIN2 gives two dev0 adc entries. Lowercase aout items go to
    // adc, in dev0/AOUT1/extra the part after the second slash is dropped, and an empty list
    // succeeds with nothing.
    const Case cases[] = {
        {{"dev0/AIN1", "dev0/AIN2", "dev0/AOUT1"}, "dev0[AIN1,AIN2]", "dev0[AOUT1]"},
        {{"dev0/AIN1", "dev1/AIN1", "dev0/AIN2"}, "dev0[AIN1];dev1[AIN1];dev0[AIN2]", ""},
        {{"dev0/AIN1", "dev0/AOUT1", "dev0/AIN2"}, "dev0[AIN1];dev0[AIN2]", "dev0[AOUT1]"},
        {{"dev0/aout1", "dev0/Aout2"}, "dev0[aout1,Aout2]", ""},  // case-sensitive kind
        {{"dev0/AOUT1/extra"}, "", "dev0[AOUT1]"},
        {{}, "", ""},
    };
    // Renders entries in the same device[channels] form as the expected strings.
    const auto text = [](const std::vector<TaskDeviceChannels>& entries) {
        std::string out;
        for (const auto& e : entries) {
            out += (out.empty() ? "" : ";") + e.device + "[";
            for (std::size_t i = 0; i < e.channels.size(); ++i) {
                out += (i ? "," : "") + e.channels[i];
            }
            out += "]";
        }
        return out;
    };
    for (const auto& c : cases) {
        std::vector<TaskDeviceChannels> adc;
        std::vector<TaskDeviceChannels> dac;
        ASSERT_TRUE(GlobalTask::SplitChannelsByDevice(c.items, adc, dac));
        EXPECT_EQ(text(adc), c.adc);
        EXPECT_EQ(text(dac), c.dac);
    }
    // Each bad list fails as a whole, even one whose first item is valid; the message names its
    // last item.
    for (const std::vector<std::string>& bad :
         {std::vector<std::string>{"AIN1"}, {""}, {"/AIN1"}, {"dev0/"}, {"dev0/AIN1", "dev0"}}) {
        std::vector<TaskDeviceChannels> adc;
        std::vector<TaskDeviceChannels> dac;
        EXPECT_FALSE(GlobalTask::SplitChannelsByDevice(bad, adc, dac)) << bad.back();
    }
}

// The first list puts an input and an output part of t1 on dev0 and an output part on dev1; the
// second keeps only an input part on dev1.
TEST_F(TaskServerRequests, ChangingTheListDropsTheTaskFromDevicesThatLeftIt)
{
    Create("t1");
    ASSERT_EQ(TaskRequest("QmDaqSetTaskAttributes,t1,Channels,dev0/AIN1,dev0/AOUT1,dev1/AOUT1").code, 0);
    ASSERT_EQ(TaskRequest("QmDaqSetTaskAttributes,t1,Channels,dev1/AIN2").code, 0);
    // dev0 left the list entirely, so both its parts are destroyed. dev1 gets its new adc part
    // before its dac part is destroyed.
    EXPECT_EQ(task0_.Requests(), (std::vector<std::string>{"SetTaskAdcAttribute,t1," + pid_ + ",/bin/prog,AIN1",
                                                           "SetTaskDacAttribute,t1," + pid_ + ",/bin/prog,AOUT1",
                                                           "DestroyAdcTask,t1", "DestroyDacTask,t1"}));
    EXPECT_EQ(task1_.Requests(),
              (std::vector<std::string>{"SetTaskDacAttribute,t1," + pid_ + ",/bin/prog,AOUT1",
                                        "SetTaskAdcAttribute,t1," + pid_ + ",/bin/prog,AIN2", "DestroyDacTask,t1"}));
    EXPECT_EQ(TaskRequest("QmDaqGetTaskAttributes,t1,Channels").message, "dev1/AIN2");

    // The task now lives only on dev1's input part.
    ASSERT_EQ(TaskRequest("QmDaqClearTask,t1").code, 0);
    // Clear destroys only the part t1 still has, and dev0 hears nothing more.
    EXPECT_EQ(task1_.Requests().back(), "DestroyAdcTask,t1");
    EXPECT_EQ(task0_.Requests().size(), 4u);
}

TEST_F(TaskServerRequests, NothingIsSentUnlessEveryChannelIsAvailable)
{
    Create("t1");
    // The input part passes, the output channel does not exist.
    EXPECT_EQ(TaskRequest("QmDaqSetTaskAttributes,t1,Channels,dev0/AIN1,dev1/AOUT2").code,
              Code(ErrorCode::ChannelsUnavailable));
    // The whole list is checked before any device is asked, so even the valid dev0 input part is
    // not sent and the list stays empty.
    EXPECT_TRUE(task0_.Requests().empty());
    EXPECT_TRUE(task1_.Requests().empty());
    EXPECT_EQ(TaskRequest("QmDaqGetTaskAttributes,t1,Channels").message, "");

    // Channels another task holds, input or output.
    Create("t2");
    ASSERT_EQ(TaskRequest("QmDaqSetTaskAttributes,t2,Channels,dev0/AIN2,dev1/AOUT1").code, 0);
    // Counted once t2's channels are set, so the refusals below can be shown to send nothing.
    const std::size_t sent = task0_.Requests().size() + task1_.Requests().size();
    EXPECT_EQ(TaskRequest("QmDaqSetTaskAttributes,t1,Channels,dev0/AIN1,dev0/AIN2").code,
              Code(ErrorCode::ChannelsUnavailable));
    EXPECT_EQ(TaskRequest("QmDaqSetTaskAttributes,t1,Channels,dev1/AOUT1").code, Code(ErrorCode::ChannelsUnavailable));
    EXPECT_TRUE(WaitForLogLine("the request channels are not all available."));
    EXPECT_EQ(task0_.Requests().size() + task1_.Requests().size(), sent);
    // t1's available channels leave out those t2 holds but keep free ones such as dev0/AIN1.
    const std::string available = TaskRequest("QmDaqGetTaskAttributes,t1,ChannelsAvailable").message;
    EXPECT_EQ(available.find("dev0/AIN2"), std::string::npos) << available;
    EXPECT_EQ(available.find("dev1/AOUT1"), std::string::npos) << available;
    EXPECT_NE(available.find("dev0/AIN1"), std::string::npos) << available;

    // A task may set its own channels again; once t2 lets go, t1 gets them.
    ASSERT_EQ(TaskRequest("QmDaqSetTaskAttributes,t2,Channels,dev0/AIN2,dev1/AOUT1").code, 0);
    // Re-setting t2 to channels it already holds passes, since a task's own channels do not count
    // against it. Moving t2 to dev0/AIN3 frees dev0/AIN2 for t1.
    ASSERT_EQ(TaskRequest("QmDaqSetTaskAttributes,t2,Channels,dev0/AIN3").code, 0);
    EXPECT_EQ(TaskRequest("QmDaqSetTaskAttributes,t1,Channels,dev0/AIN1,dev0/AIN2").code, 0);
}

TEST_F(TaskServerRequests, InputDevicesMustAgreeOnFrequencyAndModel)
{
    Create("t1");
    // With two input devices, each is asked four sampling settings, whose values are compared
    // across devices.
    ASSERT_EQ(TaskRequest("QmDaqSetTaskAttributes,t1,Channels,dev0/AIN1,dev1/AIN1").code, 0);
    // Each input device is asked for its four sampling settings.
    EXPECT_EQ(config0_.Requests().size(), 4u);
    EXPECT_EQ(config1_.Requests().size(), 4u);

    // The code is the value's length, 4 for "1000" and 5 for "50000"; the new frequency differs
    // from dev0's, so the same list is now refused.
    config1_.SetAttribute("SamplingFrequency", {4, "1000"});
    EXPECT_EQ(TaskRequest("QmDaqSetTaskAttributes,t1,Channels,dev0/AIN1,dev1/AIN1").code,
              Code(ErrorCode::ChannelsUnavailable));
    EXPECT_TRUE(WaitForLogLine("the request channels have different frequency."));

    config1_.SetAttribute("SamplingFrequency", {5, "50000"});
    // dev2 matches on frequency but announces model qm3000, so the refusal is for the model.
    // config2 must stay alive while the request queries it.
    ASSERT_TRUE(AnnounceDevice(parts_, DeviceProfile{"dev2", "qm3000", "AIN1", std::nullopt}));
    FakeDeviceConfigServer config2{"dev2", SamplingSettings("50000")};
    EXPECT_EQ(TaskRequest("QmDaqSetTaskAttributes,t1,Channels,dev0/AIN1,dev2/AIN1").code,
              Code(ErrorCode::ChannelsUnavailable));
    EXPECT_TRUE(WaitForLogLine("the request channels have different model."));
    // A refused list leaves the previous channels in place.
    EXPECT_EQ(TaskRequest("QmDaqGetTaskAttributes,t1,Channels").message, "dev0/AIN1,dev1/AIN1");

    // One input device has nothing to agree with: its frequency is not asked.
    const std::size_t asked = config0_.Requests().size();
    ASSERT_EQ(TaskRequest("QmDaqSetTaskAttributes,t1,Channels,dev0/AIN1").code, 0);
    const auto requests = config0_.Requests();
    // A lone input device is asked three settings, SamplingFrequency not among them.
    EXPECT_EQ(requests.size(), asked + 3);
    EXPECT_EQ(std::find(requests.begin() + static_cast<long>(asked), requests.end(),
                        "QmDaqGetDeviceAttribute,SamplingFrequency"),
              requests.end());
}

TEST_F(TaskServerRequests, AReadingThatIsNotANumberFailsTheRequest)
{
    Create("t1");
    // The code 3 is the length of "abc", a value that cannot be parsed as a number.
    config0_.SetAttribute("SamplingSize", {3, "abc"});
    // The channels are set all the same: the task's timing is still to come.
    ASSERT_EQ(TaskRequest("QmDaqSetTaskAttributes,t1,Channels,dev0/AIN1").code, 0);
    EXPECT_TRUE(WaitForLogLine("checked again when the task starts"));
    // Counted before the start so the failed start can be shown to send no task request.
    const std::size_t sent = task0_.Requests().size();
    // The expected reply is built with the server's own result helpers from a message naming
    // device, attribute and value.
    EXPECT_EQ(RawTaskRequest("QmDaqStartTask,t1"),
              to_json_format_string(make_exception_result(
                  ErrorCode::InvalidArgument,
                  "device<dev0>, attribute \"SamplingSize\" = \"abc\", not a number (invalid stoull argument)")));
    EXPECT_EQ(task0_.Requests().size(), sent);
}

TEST_F(TaskServerRequests, ADeviceFailureIsPassedOnAndTheTaskKeepsItsList)
{
    Create("t1");
    SetChannels("t1", "dev0/AIN1");
    // Only dev1's dac set fails; its code and message come back unchanged as the reply.
    task1_.SetReply("SetTaskDacAttribute", {Code(ErrorCode::NoSuchChannel), "device has no such channel."});
    const invoke_result set = TaskRequest("QmDaqSetTaskAttributes,t1,Channels,dev0/AIN2,dev1/AOUT1");
    EXPECT_EQ(set.code, Code(ErrorCode::NoSuchChannel));
    EXPECT_EQ(set.message, "device has no such channel.");
    EXPECT_TRUE(WaitForLogLine(
        "task : \"t1\", device : \"dev1\", set task device failed, result : \"device has no such channel.\""));
    // A failed set leaves the earlier list, not a partial one.
    EXPECT_EQ(TaskRequest("QmDaqGetTaskAttributes,t1,Channels").message, "dev0/AIN1");

    // A failing destroy fails the clear and keeps the task listed.
    task0_.SetReply("DestroyAdcTask", {Code(ErrorCode::TaskRunningCannotDestroy), "device says no"});
    const invoke_result clear = TaskRequest("QmDaqClearTask,t1");
    EXPECT_EQ(clear.code, Code(ErrorCode::TaskRunningCannotDestroy));
    EXPECT_EQ(clear.message, "device says no");
    EXPECT_EQ(TaskRequest("QmDaqGetTasks").message, "t1");
}

TEST_F(TaskServerRequests, TerminateTellsEachDeviceOnceAndRemovesTheTask)
{
    Create("t1");
    ASSERT_EQ(TaskRequest("QmDaqSetTaskAttributes,t1,Channels,dev0/AIN1,dev0/AOUT1,dev1/AOUT1").code, 0);
    // dev1 times out, yet terminate still replies success. dev0 gets a single TerminateTask though
    // it holds both an input and an output part.
    task1_.SetReply("TerminateTask", make_invoke_result(ErrorCode::RequestTimeout));
    EXPECT_EQ(TaskRequest("TerminateTask,t1").code, 0);
    EXPECT_EQ(task0_.Count("TerminateTask,t1"), 1u);
    EXPECT_EQ(task1_.Count("TerminateTask,t1"), 1u);
    EXPECT_TRUE(WaitForLogLine("device : \"dev1\", request : \"TerminateTask\", result : \"the request timed out.\""));
    EXPECT_EQ(TaskRequest("QmDaqGetTasks").message, "");
    // The name is free again.
    EXPECT_EQ(TaskRequest("QmDaqCreateTask,t1," + pid_ + ",/bin/prog").code, 0);
}

TEST_F(TaskServerRequests, ClearOfATaskWithoutChannelsAsksNoDevice)
{
    Create("t1");
    // t1 has no channels, so the clear succeeds without asking any device.
    EXPECT_EQ(TaskRequest("QmDaqClearTask,t1").code, 0);
    EXPECT_TRUE(task0_.Requests().empty());
    EXPECT_TRUE(task1_.Requests().empty());
    EXPECT_TRUE(WaitForLogLine("task : \"t1\", task destroyed successfully."));
}

TEST_F(TaskServerRequests, AVanishedDeviceTimesOutWhileItsRemovalWaits)
{
    Create("t1");
    SetChannels("t1", "dev0/AIN1");
    // The device's request server closes; its removal event follows while
    // the clear request still waits for the device.
    task0_.Stop();
    // The clear runs on another thread so the test can report the removal while the clear waits on
    // dev0.
    auto clear = std::async(std::launch::async, [] { return TaskRequest("QmDaqClearTask,t1", 8000); });
    // The removal is reported once the clear is being served.
    ASSERT_TRUE(WaitForLogLine("recv request : \"QmDaqClearTask,t1\"", 60s));
    ReportDeviceRemove(parts_, dev0_);

    // The clear ends in a timeout rather than being cut short by the removal.
    const invoke_result result = clear.get();
    EXPECT_EQ(result.code, Code(ErrorCode::RequestTimeout));
    EXPECT_EQ(result.message, "the request timed out.");
    EXPECT_TRUE(WaitForLogLine(
        "task : \"t1\", device : \"dev0\", adc task destroy failed, result : \"the request timed out.\""));
    EXPECT_TRUE(WaitForLogLine("request \"QmDaqClearTask\" took "));
    // Then the event is handled: the task and the device are gone.
    EXPECT_TRUE(WaitUntil([] { return TaskRequest("QmDaqGetTasks").message.empty(); }));
    EXPECT_TRUE(WaitUntil([this] { return !parts_.view.GetDeviceInfo("dev0"); }));
}

// A program path that is not UTF-8 comes back as valid UTF-8.
TEST_F(TaskServerRequests, RepliesAreValidUtf8WhateverTheRequestHeld)
{
    // The path is split into two literals so \xfe is not read together with the following b as one
    // hex escape.
    ASSERT_EQ(TaskRequest("QmDaqCreateTask,t1," + pid_ +
                          ",a\xff\xfe"
                          "b")
                  .code,
              0);
    const std::string reply = RawTaskRequest("QmDaqGetTaskAttributes,t1,EXE");
    EXPECT_TRUE(IsValidUtf8(reply)) << reply;
    // Each invalid byte becomes U+FFFD, encoded as EF BF BD.
    EXPECT_EQ(from_json_format_string(reply).message,
              "a\xEF\xBF\xBD\xEF\xBF\xBD"
              "b");
}

// Only a live process of the daemon's own user can own a task: a task of any
// other would never be cleaned up.
TEST_F(TaskServerRequests, CreateTakesOnlyALiveProcessOfTheSameUser)
{
    // Forks a child that runs body and then leaves with _exit, skipping the parent's atexit
    // handlers and stdio flushes; returns the child's pid, or -1 if fork fails.
    auto spawn = [](auto body) {
        const pid_t child = ::fork();
        if (child == 0) {
            body();
            ::_exit(0);
        }
        return child;
    };
    // Ended and reaped: the pid names no process.
    const pid_t gone = spawn([] {});
    ASSERT_GT(gone, 0);
    ::waitpid(gone, nullptr, 0);
    // Ended, not yet reaped.
    const pid_t zombie = spawn([] {});
    ASSERT_GT(zombie, 0);
    // waitid with WNOWAIT reports the exited child without reaping it, so it stays a zombie until
    // the waitpid near the end.
    ASSERT_TRUE(WaitUntil([&] {
        siginfo_t info{};
        return ::waitid(P_PID, zombie, &info, WEXITED | WNOHANG | WNOWAIT) == 0 && info.si_pid == zombie;
    }));
    // Cases become tasks p1, p2 and so on in order; only pid_, the fourth, is accepted, so the
    // list ends as "p4".
    std::vector<std::pair<std::string, int>> cases = {
        {std::to_string(gone), Code(ErrorCode::InvalidArgument)},
        {std::to_string(zombie), Code(ErrorCode::InvalidArgument)},
        {"1", Code(ErrorCode::InvalidArgument)},
        {pid_, 0},
    };
    pid_t foreign = -1;
    // Only root can move a child to another user, so this case is added only then. The child
    // pauses only if setuid succeeds.
    if (::geteuid() == 0) {
        // Another user's process, alive.
        foreign = spawn([] {
            if (::setuid(65534) == 0) ::pause();
        });
        // Waits until /proc shows the child's Uid line with the new uid, so the create request
        // sees the changed owner.
        ASSERT_TRUE(WaitUntil([&] {
            std::ifstream status("/proc/" + std::to_string(foreign) + "/status");
            std::string line;
            while (std::getline(status, line))
                if (line.rfind("Uid:", 0) == 0) return line.find("65534") != std::string::npos;
            return false;
        }));
        cases.push_back({std::to_string(foreign), Code(ErrorCode::InvalidArgument)});
    }
    int n = 0;
    for (const auto& [pid, code] : cases) {
        const std::string task = "p" + std::to_string(++n);
        EXPECT_EQ(TaskRequest("QmDaqCreateTask," + task + "," + pid + ",/bin/prog").code, code) << pid;
    }
    EXPECT_EQ(TaskRequest("QmDaqGetTasks").message, "p4");
    ::waitpid(zombie, nullptr, 0);
    // The foreign child never exits by itself, so it is killed and reaped.
    if (foreign > 0) {
        ::kill(foreign, SIGKILL);
        ::waitpid(foreign, nullptr, 0);
    }
}

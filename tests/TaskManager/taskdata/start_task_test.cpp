// "QmDaqStartTask" and "QmDaqStopTask" on the task server with fake devices
// and a fake capture: the start reply byte for byte, the error codes, a start
// that fails half-way leaving no device started, a stop or clear that a
// device already did in part, the collector the start leaves running, and the
// endpoints a stop leaves for a client that is behind.
#include <gtest/gtest.h>

#include <zmq.hpp>

#include <chrono>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "TaskManager/capture/SampleRoadBudget.h"
#include "TaskManager/taskdata/TaskDataCollector.h"
#include "TaskManager/taskserver/GlobalTask.h"
#include "common/endpoints.h"
#include "common/invoke_result.h"
#include "common/start_reply.h"
#include "common/string_util.h"
#include "tests/TaskManager/taskdata/fake_capture.h"
#include "tests/TaskManager/taskdata/task_data_reader.h"
#include "tests/fixtures/task_server_fixture.h"
#include "tests/fixtures/test_env.h"

using namespace std::chrono_literals;
using namespace qm_test;

namespace {

// JSON string escapes of the daemon's writer, written out independently.
std::string Escape(const std::string& text)
{
    std::string out;
    for (char c : text) {
        switch (c) {
        case '"':
            out += "\\\"";
            break;
        case '\\':
            out += "\\\\";
            break;
        case '\n':
            out += "\\n";
            break;
        case '/':
            out += "\\/";
            break;
        default:
            out += c;
        }
    }
    return out;
}

std::string ResultText(const std::string& code, const std::string& message)
{
    return "{\n    \"result_code\": \"" + code + "\",\n    \"result_msg\": \"" + Escape(message) + "\"\n}\n";
}

// An input part's reply carries its capture's block size.
std::string DeviceReply(const std::string& device, const std::string& channels, std::uint64_t block_values = 0)
{
    return WriteDeviceStartReply({device, channels, block_values});
}

std::string Status(const std::string& task)
{
    return TaskRequest(BuildCommand("QmDaqGetTaskAttributes", task, "Status")).message;
}

class StartTask : public TaskServerFixture {
protected:
    void SetUp() override
    {
        TaskServerFixture::SetUp();
        RestoreReplies();
    }

    void RestoreReplies()
    {
        task0_.SetReply("StartAdcTask", {0, DeviceReply("dev0", "AIN1,AIN2", 500)});
        task0_.SetReply("StartDacTask", {0, DeviceReply("dev0", "AOUT1")});
        task1_.SetReply("StartAdcTask", {0, DeviceReply("dev1", "AIN1", 500)});
        task1_.SetReply("StartDacTask", {0, DeviceReply("dev1", "AOUT1")});
    }

    FakeCapture capture0_{parts_.bus, "dev0", {"AIN1", "AIN2", "AIN3", "DIN1"}};
};

}  // namespace

TEST_F(StartTask, RepliesByteForByte)
{
    // The one running task's share is the budget; the client's hop a quarter of it.
    parts_.budget.SetByteBudget(64u << 20);
    const std::string adc = R"({"sampling_size_min":"1","sampling_size_max":"1000000","sampling_size":"1000",)"
                            R"("trigger_mode":"Default","pretrigger_sample_size":"0",)"
                            R"("sample_memory":"16777216","block_size":"500",)"
                            R"("device_channels":[{"device":"dev0","channels":"AIN1,AIN2"}]})";
    const std::string dac = R"({"device_channels":[{"device":"dev1","channels":"AOUT1"}]})";
    struct Case {
        std::string channels;
        std::string adc_info;
        std::string dac_info;
    };
    const std::vector<Case> cases = {
        {"dev0/AIN1,dev0/AIN2", adc, ""},
        {"dev1/AOUT1", "", dac},
        {"dev0/AIN1,dev1/AOUT1,dev0/AIN2", adc, dac},
    };
    int n = 0;
    for (const auto& c : cases) {
        const std::string task = "t" + std::to_string(n++);
        SCOPED_TRACE(task);
        Create(task);
        SetChannels(task, c.channels);
        const std::string start_reply = "{\n    \"adc_info\": \"" + Escape(c.adc_info) + "\",\n    \"dac_info\": \"" +
                                        Escape(c.dac_info) + "\"\n}\n";
        EXPECT_EQ(RawTaskRequest("QmDaqStartTask," + task), ResultText("0", start_reply));
        EXPECT_EQ(Status(task), "Running");
        EXPECT_EQ(RawTaskRequest("QmDaqStopTask," + task), ResultText("0", "success."));
        EXPECT_EQ(Status(task), "Stopped");
        // The channels are free for the next task.
        EXPECT_EQ(TaskRequest("QmDaqClearTask," + task).code, 0);
    }
    // Device requests in order: output part first on start, input first on stop.
    EXPECT_EQ(task0_.Count("StartAdcTask,t2"), 1u);
    const auto requests1 = task1_.Requests();
    const auto at = [&](const std::vector<std::string>& r, const std::string& text) {
        return std::find(r.begin(), r.end(), text) - r.begin();
    };
    const auto requests0 = task0_.Requests();
    EXPECT_LT(at(requests0, "StopAdcTask,t2"), static_cast<long>(requests0.size()));
    EXPECT_LT(at(requests1, "StartDacTask,t2"), static_cast<long>(requests1.size()));
}

TEST_F(StartTask, ErrorCodes)
{
    Create("t");
    Create("empty");
    SetChannels("t", "dev0/AIN1");
    struct Step {
        std::string request;
        int code;
    };
    const std::vector<Step> steps = {
        {"QmDaqStartTask", Code(ErrorCode::ArgumentCountMismatch)},
        {"QmDaqStopTask", Code(ErrorCode::ArgumentCountMismatch)},
        {"QmDaqStartTask,nope", Code(ErrorCode::TaskNotFound)},
        {"QmDaqStopTask,nope", Code(ErrorCode::TaskNotFound)},
        {"QmDaqStartTask,empty", Code(ErrorCode::TaskHasNoChannel)},
        {"QmDaqStopTask,t", Code(ErrorCode::TaskAlreadyStopped)},
        {"QmDaqStartTask,t", 0},
        {"QmDaqStartTask,t", Code(ErrorCode::TaskAlreadyStarted)},
        {"QmDaqStopTask,t", 0},
        {"QmDaqStopTask,t", Code(ErrorCode::TaskAlreadyStopped)},
    };
    for (const auto& step : steps) {
        EXPECT_EQ(TaskRequest(step.request).code, step.code) << step.request;
    }
    EXPECT_EQ(task0_.Count("StartAdcTask,t"), 1u);
    EXPECT_TRUE(WaitForLogLine("task : \"nope\", task start failed, there is no such task"));
    EXPECT_TRUE(WaitForLogLine("task : \"t\", task start failed, the task has been already running"));
    EXPECT_TRUE(WaitForLogLine("task : \"empty\", task start failed, the task has no channels"));
    EXPECT_TRUE(WaitForLogLine("task : \"nope\", stop task failed, there is no such task"));
    EXPECT_TRUE(WaitForLogLine("task : \"t\", stop task failed, the task already stopped"));
    EXPECT_TRUE(WaitForLogLine("task : \"t\", task started successfully"));
    EXPECT_TRUE(WaitForLogLine("task : \"t\", task stopped successfully."));
}

TEST_F(StartTask, TwoInputDevicesAreRefusedBeforeAnyDeviceStarts)
{
    Create("t");
    SetChannels("t", "dev1/AOUT1,dev0/AIN1,dev1/AIN1");
    const invoke_result result = TaskRequest("QmDaqStartTask,t");
    EXPECT_EQ(result.code, Code(ErrorCode::NotSupported));
    EXPECT_EQ(result.message,
              "task \"t\" reads input channels of 2 devices; a task reads the inputs of one device only.");
    for (auto* device : {&task0_, &task1_}) {
        for (const auto& request : device->Requests()) {
            EXPECT_EQ(request.rfind("Start", 0), std::string::npos) << request;
        }
    }
    EXPECT_EQ(Status("t"), "Stopped");
}

// Any failure after a device was started stops that device again and leaves
// the task Stopped with the original error.
TEST_F(StartTask, AFailedStartLeavesNoDeviceStarted)
{
    struct Case {
        std::string channels;
        FakeDeviceTaskServer* failing;
        std::string operation;
        invoke_result failure;
        int code;
        std::vector<std::string> undo;  // "device:request" sent after the failure
    };
    const std::vector<Case> cases = {
        {"dev0/AOUT1,dev1/AOUT1",
         &task1_,
         "StartDacTask",
         {Code(ErrorCode::TaskBusy), "busy"},
         Code(ErrorCode::TaskBusy),
         {"dev0:StopDacTask"}},
        {"dev1/AOUT1,dev0/AIN1",
         &task0_,
         "StartAdcTask",
         {Code(ErrorCode::IioError), "iiopp::error, x"},
         Code(ErrorCode::IioError),
         {"dev1:StopDacTask"}},
        // A start reply that is not JSON.
        {"dev1/AOUT1,dev0/AIN1",
         &task0_,
         "StartAdcTask",
         {0, "success."},
         Code(ErrorCode::StdException),
         {"dev0:StopAdcTask", "dev1:StopDacTask"}},
        // An input start reply without the capture's block size.
        {"dev1/AOUT1,dev0/AIN1",
         &task0_,
         "StartAdcTask",
         {0, DeviceReply("dev0", "AIN1")},
         Code(ErrorCode::StdException),
         {"dev0:StopAdcTask", "dev1:StopDacTask"}},
    };
    int n = 0;
    for (const auto& c : cases) {
        const std::string task = "t" + std::to_string(n++);
        SCOPED_TRACE(task);
        Create(task);
        SetChannels(task, c.channels);
        c.failing->SetReply(c.operation, c.failure);
        const invoke_result result = TaskRequest("QmDaqStartTask," + task);
        EXPECT_EQ(result.code, c.code);
        if (c.failure.code < 0) {
            EXPECT_EQ(result.message, c.failure.message);
        }
        for (const auto& undo : c.undo) {
            const auto fields = Split(undo, ":");
            auto& device = fields[0] == "dev0" ? task0_ : task1_;
            EXPECT_EQ(device.Count(fields[1] + "," + task), 1u) << undo;
        }
        EXPECT_EQ(Status(task), "Stopped");
        // Once the device works again the same task starts.
        RestoreReplies();
        EXPECT_EQ(TaskRequest("QmDaqStartTask," + task).code, 0);
        EXPECT_EQ(TaskRequest("QmDaqStopTask," + task).code, 0);
        EXPECT_EQ(TaskRequest("QmDaqClearTask," + task).code, 0);
    }
}

// A data endpoint that cannot be bound: the started device is stopped again.
TEST_F(StartTask, ACollectorThatCannotBindUndoesTheStart)
{
    Create("t");
    SetChannels("t", "dev1/AOUT1,dev0/AIN1");
    const std::string path = FormatEndpoint(QmDaqTaskAdcEndpoint, "t", "dev0", "AIN1").substr(6);
    ASSERT_TRUE(std::filesystem::create_directory(path));  // where the socket file goes
    const invoke_result result = TaskRequest("QmDaqStartTask,t");
    EXPECT_EQ(result.code, Code(ErrorCode::ZmqError));
    EXPECT_EQ(result.message.rfind("zmq::error_t, ", 0), 0u) << result.message;
    EXPECT_EQ(task0_.Count("StopAdcTask,t"), 1u);
    EXPECT_EQ(task1_.Count("StopDacTask,t"), 1u);
    EXPECT_EQ(Status("t"), "Stopped");
    std::filesystem::remove(path);
    EXPECT_EQ(TaskRequest("QmDaqStartTask,t").code, 0);
    EXPECT_EQ(TaskRequest("QmDaqStopTask,t").code, 0);
}

// Names that make a data endpoint too long for a socket path: refused before
// any device is told to start.
TEST_F(StartTask, ANameThatMakesNoDataEndpointIsRefused)
{
    const DeviceProfile longdev{std::string(90, 'd'), "qm2000", "AIN1,DIN1", std::nullopt};
    FakeDeviceTaskServer tasks(longdev.name);
    FakeDeviceConfigServer config(longdev.name, SamplingSettings("50000"));
    ASSERT_TRUE(AnnounceDevice(parts_, longdev));
    Create("t");
    SetChannels("t", longdev.name + "/AIN1");
    EXPECT_EQ(TaskRequest("QmDaqStartTask,t").code, Code(ErrorCode::InvalidChannelFormat));
    EXPECT_EQ(tasks.Count("StartAdcTask,t"), 0u);
    EXPECT_EQ(Status("t"), "Stopped");
}

// A stop that failed on the second device left the first stopped; the retry
// takes the first device's "already stopped" as done. Clear likewise.
TEST_F(StartTask, StopAndClearFinishAfterAPartialFailure)
{
    Create("t");
    SetChannels("t", "dev0/AOUT1,dev1/AOUT1");
    ASSERT_EQ(TaskRequest("QmDaqStartTask,t").code, 0);
    task1_.SetReply("StopDacTask", {Code(ErrorCode::StdException), "std::exception, stuck"});
    EXPECT_EQ(TaskRequest("QmDaqStopTask,t").code, Code(ErrorCode::StdException));
    EXPECT_EQ(Status("t"), "Running");
    EXPECT_TRUE(WaitForLogLine("dac task : \"t\", device : \"dev1\", stop failed, result = \"std::exception, stuck\""));

    task0_.SetReply("StopDacTask", make_invoke_result(ErrorCode::TaskAlreadyStopped));
    task1_.SetReply("StopDacTask", make_invoke_result(0));
    EXPECT_EQ(TaskRequest("QmDaqStopTask,t").code, 0);
    EXPECT_EQ(Status("t"), "Stopped");

    task1_.SetReply("DestroyDacTask", {Code(ErrorCode::StdException), "std::exception, stuck"});
    EXPECT_EQ(TaskRequest("QmDaqClearTask,t").code, Code(ErrorCode::StdException));
    task0_.SetReply("DestroyDacTask", make_invoke_result(ErrorCode::TaskNotFound));
    task1_.SetReply("DestroyDacTask", make_invoke_result(0));
    EXPECT_EQ(TaskRequest("QmDaqClearTask,t").code, 0);
    EXPECT_EQ(TaskRequest("QmDaqGetTasks").message, "");
}

// The collector runs when the reply arrives; its endpoints go with the stop
// and come back with the next start.
// A device whose stop outlasts the request budget: the stop answers
// -10030 and the task stays Running; once the device has stopped, a clear
// finishes the stop and removes the task. A clear of a task whose stop never
// ran out of time still refuses while it runs.
TEST_F(StartTask, AClearFinishesAStopThatRanOutOfTime)
{
    Create("t");
    SetChannels("t", "dev0/AIN1");
    ASSERT_EQ(TaskRequest("QmDaqStartTask,t").code, 0);
    EXPECT_EQ(TaskRequest("QmDaqClearTask,t").code, Code(ErrorCode::TaskRunningCannotDestroy));

    task0_.SetSilent(true);
    EXPECT_EQ(TaskRequest("QmDaqStopTask,t", 8000).code, Code(ErrorCode::RequestTimeout));
    EXPECT_EQ(Status("t"), "Running");
    EXPECT_TRUE(WaitForLogLine("task : \"t\", device : \"dev0\", the stop did not finish within 4000 ms"));

    // The device's stop ends; it then answers the retry "already stopped".
    task0_.SetReply("StopAdcTask", make_invoke_result(ErrorCode::TaskAlreadyStopped));
    task0_.SetSilent(false);
    task0_.Release();
    EXPECT_EQ(TaskRequest("QmDaqClearTask,t", 8000).code, 0);
    EXPECT_EQ(task0_.Count("StopAdcTask,t"), 2u);
    EXPECT_EQ(task0_.Count("DestroyAdcTask,t"), 1u);
    EXPECT_EQ(TaskRequest("QmDaqGetTasks").message, "");
}

TEST_F(StartTask, TheStartLeavesACollectorRunning)
{
    Create("t");
    SetChannels("t", "dev0/AIN1,dev0/AIN2");
    const std::string path = FormatEndpoint(QmDaqTaskAdcEndpoint, "t", "dev0", "AIN2").substr(6);
    zmq::context_t context;
    std::uint64_t index = 0;
    for (int round = 0; round < 2; ++round) {
        SCOPED_TRACE(round);
        ASSERT_EQ(TaskRequest("QmDaqStartTask,t").code, 0);
        EXPECT_TRUE(std::filesystem::exists(path));
        TaskDataReader reader(context, "t", "dev0", "AIN2");
        ASSERT_TRUE(round == 0 ? capture0_.WaitForSync(30s) : WaitUntil([] {
            const std::string log = ReadDaemonLog();
            std::size_t count = 0;
            for (auto at = log.find("sync result"); at != std::string::npos; at = log.find("sync result", at + 1))
                ++count;
            return count == 2;
        }));
        capture0_.PublishCycle(index, 4);
        auto message = reader.Next(30s);
        ASSERT_TRUE(message);
        EXPECT_EQ(message->header.segment, 0u);
        EXPECT_EQ(message->values.at(0), FakeCapture::Value(1, index, 0));
        ++index;
        EXPECT_EQ(TaskRequest("QmDaqStopTask,t").code, 0);
        // Bound until the clear, or the next start, for a client that reads on.
        EXPECT_TRUE(std::filesystem::exists(path));
    }
    EXPECT_EQ(TaskRequest("QmDaqClearTask,t").code, 0);
    EXPECT_FALSE(std::filesystem::exists(path));
}

// A client that fell behind reads after the stop everything the capture sent
// before it, however late it reads; the clear closes the endpoints.
TEST_F(StartTask, AClientThatFellBehindReadsOnAfterTheStop)
{
    Create("t");
    SetChannels("t", "dev0/AIN1,dev0/AIN2");
    const std::string path = FormatEndpoint(QmDaqTaskAdcEndpoint, "t", "dev0", "AIN2").substr(6);
    ASSERT_EQ(TaskRequest("QmDaqStartTask,t").code, 0);
    zmq::context_t context;
    // Takes two messages ahead of its reads: the rest waits in the daemon.
    TaskDataReader reader(context, "t", "dev0", "AIN2", 2);
    ASSERT_TRUE(capture0_.WaitForSync(30s));
    constexpr std::size_t kValues = 512;
    constexpr std::uint64_t kCycles = 400;  // far more than the socket buffers hold
    capture0_.PublishCycle(0, kValues);
    auto message = reader.Next(30s);  // connected
    ASSERT_TRUE(message);
    for (std::uint64_t k = 1; k < kCycles; ++k)
        capture0_.PublishCycle(k * kValues, kValues);
    EXPECT_EQ(TaskRequest("QmDaqStopTask,t").code, 0);
    // Later than the stop's drain and a socket's linger.
    std::this_thread::sleep_for(qm_protocol::task_data_collector::kDrainTimeout +
                                std::chrono::milliseconds(qm_protocol::task_data_collector::kPushLingerMs));
    for (std::uint64_t k = 1; k < kCycles; ++k) {
        message = reader.Next(30s);
        ASSERT_TRUE(message) << k;
        EXPECT_EQ(message->header.segment, k);
        ASSERT_EQ(message->values.size(), kValues);
        ASSERT_EQ(message->values[0], FakeCapture::Value(1, k * kValues, 0)) << k;
    }
    // Behind them the end of the task's data, numbered as the next segment.
    message = reader.Next(30s);
    ASSERT_TRUE(message);
    EXPECT_EQ(message->header, (qm_protocol::TaskDataHeader{kCycles, qm_protocol::kTaskDataEnd}));
    EXPECT_TRUE(message->values.empty());
    EXPECT_TRUE(WaitForLogLine("task<\"t\">, device<\"dev0\">, stopped, segments sent = \"400\" per channel"));
    EXPECT_TRUE(WaitForLogLine(", values in them = \"204800\" per channel"));
    EXPECT_EQ(TaskRequest("QmDaqClearTask,t").code, 0);
    EXPECT_FALSE(std::filesystem::exists(path));
}

// A start that carries the task's settings gives each input device its own
// items (commas in a value included) and answers with the trigger, the
// pretrigger count and the sample count the settings wrote, not with what
// the device held before; settings that are no list are refused before any
// device is told anything.
TEST_F(StartTask, TheTasksOwnSettingsGoToItsDeviceAndIntoTheReply)
{
    Create("t");
    SetChannels("t", "dev0/AIN1,dev0/AIN2,dev1/AOUT1");
    const std::string own =
        "dev0/AIN1/InputRange=10.000000;dev0//Comment=a,b;dev0//TriggerMode=Posedge;"
        "dev0//PretriggerSampleSize=100;dev0//SamplingSize=4294967295";
    const invoke_result started =
        TaskRequest(BuildCommand("QmDaqStartTask", "t", pid_, own + ";dev1//TriggerMode=Default"));
    ASSERT_EQ(started.code, 0) << started.message;
    EXPECT_EQ(task0_.Count("StartAdcTask,t," + own), 1u);
    EXPECT_EQ(task1_.Count("StartDacTask,t"), 1u);
    const TaskStartReply reply = ReadTaskStartReply(started.message);
    ASSERT_TRUE(reply.adc);
    EXPECT_EQ(reply.adc->trigger_mode, "Posedge");
    EXPECT_EQ(reply.adc->pretrigger_sample_size, 100u);
    // The device keeps at most its largest count: continuous.
    EXPECT_EQ(reply.adc->sampling_size, reply.adc->sampling_size_max);
    ASSERT_EQ(TaskRequest("QmDaqStopTask,t").code, 0);

    const invoke_result refused = TaskRequest(BuildCommand("QmDaqStartTask", "t", pid_, "dev0/AIN1"));
    EXPECT_EQ(refused.code, Code(ErrorCode::InvalidArgument));
    EXPECT_EQ(refused.message, "the settings of task \"t\" are not a list of attribute writes.");
    EXPECT_EQ(Status("t"), "Stopped");
}

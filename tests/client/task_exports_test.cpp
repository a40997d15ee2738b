// The task exports of libqmdaq.so against a scripted daemon: creation with
// its retries, start with the re-arm of a finished finite task, clear of one
// or every task, the sample clock and both reference triggers; the exact
// writes and start settings, and argument errors that send nothing.
#include <chrono>
#include <cmath>
#include <limits>
#include <thread>

#include <unistd.h>

#include "task_layer_fixture.h"

namespace {

using namespace std::chrono_literals;
using qm_test::Collector;
using qm_test::Item;
using qm_test::Settings;
using qm_test::StartReply;
using Clock = std::chrono::steady_clock;

const std::string kPid = std::to_string(::getpid());

std::string SetDevice(const std::string& attribute, const std::string& value)
{
    return "QmDaqSetDeviceAttribute," + attribute + "," + value;
}

std::string SetChannel(const std::string& channel, const std::string& attribute, const std::string& value)
{
    return "QmDaqSetDeviceChannelAttribute," + channel + "," + attribute + "," + value;
}

class TaskExports : public qm_test::TaskLayer {
protected:
    // An input task with two voltage channels (units 1) and DIN1.
    void InputTask(const std::string& task, const std::string& device = "dev0")
    {
        Create(task);
        ASSERT_EQ(QmDaqCreateAIVoltageChan(task.c_str(), (device + "/ain0:1").c_str(), "", 0, -500, 500, 1, ""), 0)
            << QmDaqGetLastErrorInfo();
        ASSERT_EQ(QmDaqCreateDIChan(task.c_str(), (device + "/din1").c_str(), "", 0xFF), 0) << QmDaqGetLastErrorInfo();
        Mark();
    }
    // An output task on dev0 with AOUT0 and AOUT1.
    void OutputTask(const std::string& task)
    {
        Create(task);
        ASSERT_EQ(QmDaqCreateAOVoltageChan(task.c_str(), "dev0/aout0:1", "", -10, 10, 0, ""), 0)
            << QmDaqGetLastErrorInfo();
        Mark();
    }
};

TEST_F(TaskExports, CreateSendsOneRequestAndRefusesABadNameAtOnce)
{
    Mark();
    EXPECT_EQ(QmDaqCreateTask("t"), 0);
    EXPECT_STREQ(QmDaqGetLastErrorInfo(), "success.");
    ASSERT_EQ(TaskSince().size(), 1u);
    EXPECT_EQ(TaskSince()[0].rfind("QmDaqCreateTask,t," + kPid + ",/", 0), 0u) << TaskSince()[0];

    // A name the library refuses is not tried again.
    Mark();
    const auto t0 = Clock::now();
    EXPECT_EQ(QmDaqCreateTask("a:b"), Code(ErrorCode::InvalidTaskName));
    EXPECT_EQ(QmDaqCreateTask(nullptr), Code(ErrorCode::InvalidTaskName));
    // No pause either: three tries take at least 3 s.
    EXPECT_LT(Clock::now() - t0, 3s);
    EXPECT_TRUE(TaskSince().empty());
}

TEST_F(TaskExports, CreateTriesThreeTimesWithAPauseAfterEachFailure)
{
    Reply("QmDaqCreateTask", make_invoke_result(ErrorCode::TaskExists));
    Mark();
    const auto t0 = Clock::now();
    EXPECT_EQ(QmDaqCreateTask("t"), Code(ErrorCode::TaskExists));
    EXPECT_GE(Clock::now() - t0, 3s);
    EXPECT_STREQ(QmDaqGetLastErrorInfo(), "the task already exists.");
    EXPECT_EQ(TaskSince().size(), 3u);
    // No entry was made.
    EXPECT_EQ(QmDaqCfgSampClkTiming("t", 0, 1000, 0, 0, 10), Code(ErrorCode::TaskNotFound));
}

// The first reply is lost: the call ends with the time-out within its
// bound. The next creation finds the task, made for this process: it counts
// as created.
TEST_F(TaskExports, CreateWhoseReplyWasLostCountsWhenTheTaskIsThisProcesses)
{
    std::atomic<int> creates{0};
    Answer("QmDaqCreateTask", [&](const std::vector<std::string>&) -> std::optional<std::string> {
        return ++creates == 1 ? std::nullopt : std::optional(qm_test::ReplyJson(Code(ErrorCode::TaskExists)));
    });
    Answer("QmDaqGetTaskAttributes", [](const std::vector<std::string>& args) -> std::optional<std::string> {
        return to_json_format_string(args.at(1) == "PID" ? qm_test::Text(kPid) : qm_test::Text("?"));
    });
    Mark();
    EXPECT_EQ(QmDaqCreateTask("t"), Code(ErrorCode::RequestTimeout));
    ASSERT_TRUE(tasks_.WaitUntilHolding());
    tasks_.Release();
    EXPECT_EQ(QmDaqCreateTask("t"), 0) << QmDaqGetLastErrorInfo();
    const auto sent = TaskSince();
    ASSERT_EQ(sent.size(), 3u);
    EXPECT_EQ(sent[1], sent[0]);
    EXPECT_EQ(sent[2], "QmDaqGetTaskAttributes,t,PID");
    // The task has its entry: channels can be added.
    EXPECT_EQ(QmDaqCreateDIChan("t", "dev0/din1", "", 1), 0) << QmDaqGetLastErrorInfo();
}

// The daemon lost the task (another program cleared every task): made again,
// the task starts with no channels here as well.
TEST_F(TaskExports, CreatingATaskAgainStartsAFreshDefinition)
{
    Create("t");
    ASSERT_EQ(QmDaqCreateAIVoltageChan("t", "dev0/ain0", "", 0, -10, 10, 0, ""), 0);
    Create("t");
    // The old channel is free again and the daemon gets the new list only;
    // the task may become an output task.
    EXPECT_EQ(QmDaqCreateAIVoltageChan("t", "dev0/ain0", "", 0, -10, 10, 0, ""), 0) << QmDaqGetLastErrorInfo();
    EXPECT_EQ(TaskSince().back(), "QmDaqSetTaskAttributes,t,Channels,dev0/AIN0," + std::to_string(::getpid()));
    Create("t");
    EXPECT_EQ(QmDaqCreateAOVoltageChan("t", "dev0/aout0", "", -10, 10, 0, ""), 0) << QmDaqGetLastErrorInfo();
    EXPECT_EQ(TaskSince().back(), "QmDaqSetTaskAttributes,t,Channels,dev0/AOUT0," + std::to_string(::getpid()));
    EXPECT_EQ(QmDaqCfgDigEdgeRefTrig("t", "dev0/DIN1.0", 1, 10), Code(ErrorCode::NotSupported));
    EXPECT_STREQ(QmDaqGetLastErrorInfo(), "the operation is not supported");
}

TEST_F(TaskExports, ClearOneTaskOrEveryTaskOfTheDaemon)
{
    InputTask("mine");
    EXPECT_EQ(QmDaqClearTask("mine"), 0);
    EXPECT_EQ(TaskSince(), std::vector<std::string>{"QmDaqClearTask,mine," + std::to_string(::getpid())});
    EXPECT_EQ(QmDaqCfgSampClkTiming("mine", 0, 1000, 0, 0, 10), Code(ErrorCode::TaskNotFound));

    // A task the daemon no longer holds (its daemon ended, another program
    // cleared it) is forgotten here too: its channels are free again.
    InputTask("gone");
    Reply("QmDaqClearTask", make_invoke_result(ErrorCode::TaskNotFound));
    EXPECT_EQ(QmDaqClearTask("gone"), Code(ErrorCode::TaskNotFound));
    EXPECT_EQ(QmDaqCfgSampClkTiming("gone", 0, 1000, 0, 0, 10), Code(ErrorCode::TaskNotFound));

    // A refused clear keeps the entry.
    InputTask("kept");
    Reply("QmDaqClearTask", make_invoke_result(ErrorCode::TaskRunningCannotDestroy));
    EXPECT_EQ(QmDaqClearTask("kept"), Code(ErrorCode::TaskRunningCannotDestroy));
    EXPECT_EQ(QmDaqCfgSampClkTiming("kept", 0, 1000, 0, 0, 10), 0);

    // The empty name: every task of the list is terminated; the first
    // failure is the result even when later ones succeed.
    InputTask("a", "dev1");
    Reply("QmDaqGetTasks", qm_test::Text("a,kept,other"));
    Answer("TerminateTask", [](const std::vector<std::string>& args) -> std::optional<std::string> {
        return args.at(0) == "kept" ? qm_test::ReplyJson(Code(ErrorCode::TaskNotFound), "no kept")
                                    : qm_test::ReplyJson(0);
    });
    Mark();
    EXPECT_EQ(QmDaqClearTask(""), Code(ErrorCode::TaskNotFound));
    EXPECT_STREQ(QmDaqGetLastErrorInfo(), "no kept");
    EXPECT_EQ(TaskSince(), (std::vector<std::string>{"QmDaqGetTasks", "TerminateTask,a", "TerminateTask,kept",
                                                     "TerminateTask,other"}));
    EXPECT_EQ(QmDaqCfgSampClkTiming("a", 0, 1000, 0, 0, 10), Code(ErrorCode::TaskNotFound));
    EXPECT_EQ(QmDaqCfgSampClkTiming("kept", 0, 1000, 0, 0, 10), 0);

    // Nothing to clear: the list request's own result.
    Reply("QmDaqGetTasks", qm_test::Text(""));
    EXPECT_EQ(QmDaqClearTask(""), 1);
    // A list that does not fit the buffer.
    Reply("QmDaqGetTasks", qm_test::Text(std::string(10240, 'x')));
    EXPECT_EQ(QmDaqClearTask(""), Code(ErrorCode::BufferTooSmall));
}

// A task found gone is answered here: its configuration writes nothing to
// the devices, and its channels are free for the program's next task.
TEST_F(TaskExports, AGoneTaskIsNotConfiguredAndHoldsNoChannel)
{
    InputTask("gone");
    Reply("QmDaqStopTask", make_invoke_result(ErrorCode::TaskNotFound));
    const invoke_result cleared{Code(ErrorCode::TaskNotFound), "task \"gone\" is gone: cleared by another program."};
    Reply("QmDaqGetTaskState", cleared);
    EXPECT_EQ(QmDaqStopTask("gone"), cleared.code);
    EXPECT_STREQ(QmDaqGetLastErrorInfo(), cleared.message.c_str());
    Mark();
    EXPECT_EQ(QmDaqCfgSampClkTiming("gone", 0, 1000, 0, 0, 10), cleared.code);
    EXPECT_EQ(QmDaqCfgDigEdgeRefTrig("gone", "dev0/DIN1.0", 1, 0), cleared.code);
    EXPECT_EQ(QmDaqCreateAIVoltageChan("gone", "dev0/ain2", "", 0, -10, 10, 0, ""), cleared.code);
    EXPECT_EQ(QmDaqStartTask("gone"), cleared.code);
    EXPECT_STREQ(QmDaqGetLastErrorInfo(), cleared.message.c_str());
    EXPECT_TRUE(NothingSent());

    InputTask("next");
    EXPECT_EQ(QmDaqCfgSampClkTiming("gone", 0, 1000, 0, 0, 10), cleared.code);
}

// An input task's clock is its own: nothing is written when it is
// configured; its start carries the last one configured.
TEST_F(TaskExports, SampleClockOfAnInputTask)
{
    InputTask("t");
    const std::string channels =
        Settings({Item("dev0", "AIN0", "InputType", "SingleEnded"), Item("dev0", "AIN0", "InputRange", "0.500000"),
                  Item("dev0", "AIN1", "InputType", "SingleEnded"), Item("dev0", "AIN1", "InputRange", "0.500000"),
                  Item("dev0", "", "TransferMode", "Online")});
    const std::string untriggered =
        Settings({Item("dev0", "", "TriggerMode", "Default"), Item("dev0", "", "PretriggerSampleSize", "0")});
    const struct {
        int device_mode;
        double rate;
        int sample_mode;
        int samples;
        const char* clock;
    } cases[] = {
        {0, 1000, 0, 5000, "dev0//DeviceMode=Master;dev0//SamplingSize=4294967295;dev0//SamplingFrequency=1000.000000"},
        {1, 1000.5, 1, 5000, "dev0//DeviceMode=Slave;dev0//SamplingSize=5000;dev0//SamplingFrequency=1000.500000"},
        // Continuous: the count is not used.
        {0, 1e6, 0, -5, "dev0//DeviceMode=Master;dev0//SamplingSize=4294967295;dev0//SamplingFrequency=1000000.000000"},
    };
    for (const auto& c : cases) {
        Mark();
        EXPECT_EQ(QmDaqCfgSampClkTiming("t", c.device_mode, 7, 0, c.sample_mode, c.samples), 0);
        EXPECT_EQ(QmDaqCfgSampClkTiming("t", c.device_mode, c.rate, 7, c.sample_mode, c.samples), 0);
        EXPECT_TRUE(NothingSent());
        EXPECT_EQ(StartSettings("t"), channels + ";" + c.clock + ";" + untriggered) << c.clock;
        EXPECT_TRUE(Dev0Since().empty());
        EXPECT_TRUE(Dev1Since().empty());
        ASSERT_EQ(QmDaqStopTask("t"), 0);
    }
}

TEST_F(TaskExports, SampleClockOfAnOutputTask)
{
    OutputTask("t");
    // The device mode is neither checked nor written for an output task.
    EXPECT_EQ(QmDaqCfgSampClkTiming("t", 7, 2000, 0, 1, 300), 0) << QmDaqGetLastErrorInfo();
    EXPECT_EQ(Dev0Since(), (std::vector<std::string>{SetDevice("AoutSamplingFrequency", "2000.000000"),
                                                     SetChannel("AOUT0", "SamplingSize", "300"),
                                                     SetChannel("AOUT1", "SamplingSize", "300")}));
    EXPECT_EQ(QmDaqCfgSampClkTiming("t", 0, 2000, 0, 2, 300), Code(ErrorCode::InvalidArgument));
}

TEST_F(TaskExports, SampleClockArgumentsAreCheckedBeforeAnyWrite)
{
    const double nan = std::numeric_limits<double>::quiet_NaN();
    const double inf = std::numeric_limits<double>::infinity();
    Create("empty");
    InputTask("t");
    const struct {
        const char* task;
        int device_mode;
        double rate;
        int sample_mode;
        int samples;
        ErrorCode expected;
    } cases[] = {
        {"never", 0, 1000, 0, 10, ErrorCode::TaskNotFound},     {"", 0, 1000, 0, 10, ErrorCode::TaskNotFound},
        {"empty", 0, 1000, 0, 10, ErrorCode::TaskHasNoChannel}, {"t", -1, 1000, 0, 10, ErrorCode::InvalidArgument},
        {"t", 2, 1000, 0, 10, ErrorCode::InvalidArgument},      {"t", 0, 1000, -1, 10, ErrorCode::InvalidArgument},
        {"t", 0, 1000, 2, 10, ErrorCode::InvalidArgument},      {"t", 0, 1000, 1, -5, ErrorCode::InvalidArgument},
        {"t", 0, 0, 0, 10, ErrorCode::InvalidArgument},         {"t", 0, -1000, 0, 10, ErrorCode::InvalidArgument},
        {"t", 0, nan, 0, 10, ErrorCode::InvalidArgument},       {"t", 0, inf, 1, 10, ErrorCode::InvalidArgument},
    };
    Mark();
    for (const auto& c : cases)
        EXPECT_EQ(QmDaqCfgSampClkTiming(c.task, c.device_mode, c.rate, 0, c.sample_mode, c.samples), Code(c.expected))
            << c.task << " " << c.device_mode << " " << c.rate << " " << c.sample_mode << " " << c.samples;
    EXPECT_TRUE(NothingSent());
}

// A trigger is the task's own too: its start carries the last one
// configured, after the channels' settings and the clock.
TEST_F(TaskExports, DigitalTriggerGoesWithTheStart)
{
    InputTask("t");
    const std::string channels =
        Settings({Item("dev0", "AIN0", "InputType", "SingleEnded"), Item("dev0", "AIN0", "InputRange", "0.500000"),
                  Item("dev0", "AIN1", "InputType", "SingleEnded"), Item("dev0", "AIN1", "InputRange", "0.500000"),
                  Item("dev0", "", "TransferMode", "Online")});
    const struct {
        const char* source;
        int edge;
        int pretrigger;
        const char* trigger;
    } cases[] = {
        {"dev0/DIN1.0", 1, 100,
         "dev0//TriggerSource=DIN1.0;dev0//Dio1.0Mode=DigitalInput;dev0//TriggerMode=Posedge;"
         "dev0//PretriggerSampleSize=100"},
        {"dev0/DIN1.3", 0, 0,
         "dev0//TriggerSource=DIN1.3;dev0//Dio1.3Mode=DigitalInput;dev0//TriggerMode=Negedge;"
         "dev0//PretriggerSampleSize=0"},
        // Another channel: no line to switch; the text goes as written.
        {"dev0/ain0", 1, 2147483647,
         "dev0//TriggerSource=ain0;dev0//TriggerMode=Posedge;dev0//PretriggerSampleSize=2147483647"},
    };
    for (const auto& c : cases) {
        Mark();
        EXPECT_EQ(QmDaqCfgDigEdgeRefTrig("t", c.source, c.edge, c.pretrigger), 0) << QmDaqGetLastErrorInfo();
        EXPECT_TRUE(NothingSent());
        EXPECT_EQ(StartSettings("t"), channels + ";" + c.trigger) << c.source;
        ASSERT_EQ(QmDaqStopTask("t"), 0);
    }
    // A source that could not be named in the start's settings is refused
    // when configured.
    Mark();
    EXPECT_EQ(QmDaqCfgDigEdgeRefTrig("t", "dev0/DIN1.0;x", 1, 0), Code(ErrorCode::InvalidArgument));
    EXPECT_EQ(QmDaqCfgDigEdgeRefTrig("t", "dev0/DIN1.a=b", 1, 0), Code(ErrorCode::InvalidArgument));
    EXPECT_TRUE(NothingSent());
}

TEST_F(TaskExports, TriggerArgumentsAreCheckedBeforeAnyWrite)
{
    Create("empty");
    OutputTask("out");
    InputTask("t");
    Mark();
    const struct {
        const char* task;
        const char* source;
        int edge;
        int pretrigger;
        ErrorCode expected;
    } digital[] = {
        {"never", "dev0/DIN1.0", 1, 0, ErrorCode::TaskNotFound},
        {"empty", "dev0/DIN1.0", 1, 0, ErrorCode::NotSupported},
        {"out", "dev0/DIN1.0", 1, 0, ErrorCode::NotSupported},
        {"t", "dev0/DIN1.0", 2, 0, ErrorCode::InvalidArgument},
        {"t", "dev0/DIN1.0", -1, 0, ErrorCode::InvalidArgument},
        {"t", "dev0/DIN1.0", 1, -1, ErrorCode::InvalidArgument},
        {"t", "dev0/DIN1.0", 1, std::numeric_limits<int>::min(), ErrorCode::InvalidArgument},
        {"t", "dev1/DIN1.0", 1, 0, ErrorCode::InvalidArgument},
        {"t", "Dev0/DIN1.0", 1, 0, ErrorCode::InvalidArgument},
        {"t", "dev0", 1, 0, ErrorCode::InvalidArgument},
        {"t", "dev0/DIN1.0/x", 1, 0, ErrorCode::InvalidArgument},
        {"t", nullptr, 1, 0, ErrorCode::InvalidArgument},
        {"t", "dev0/DIN1", 1, 0, ErrorCode::InvalidArgument},
        {"t", "dev0/DIN1.0.1", 1, 0, ErrorCode::InvalidArgument},
    };
    for (const auto& c : digital)
        EXPECT_EQ(QmDaqCfgDigEdgeRefTrig(c.task, c.source, c.edge, c.pretrigger), Code(c.expected))
            << c.task << " " << (c.source ? c.source : "null") << " " << c.edge << " " << c.pretrigger;

    const double nan = std::numeric_limits<double>::quiet_NaN();
    const struct {
        const char* task;
        const char* source;
        int edge;
        double level;
        int pretrigger;
        ErrorCode expected;
        const char* text;  // the last error's text, when it names what was wrong
    } analog[] = {
        {"never", "dev0/AIN0", 1, 1, 0, ErrorCode::TaskNotFound, nullptr},
        {"empty", "dev0/AIN0", 1, 1, 0, ErrorCode::NotSupported, nullptr},
        {"out", "dev0/AOUT0", 1, 1, 0, ErrorCode::NotSupported, nullptr},
        {"t", "dev0/AIN0", 2, 1, 0, ErrorCode::InvalidArgument, nullptr},
        {"t", "dev0/AIN0", 1, 1, -1, ErrorCode::InvalidArgument, nullptr},
        {"t", "dev1/AIN0", 1, 1, 0, ErrorCode::InvalidArgument,
         "the trigger source \"dev1/AIN0\" is not a channel of dev0, the task's device."},
        {"t", "AIN0", 1, 1, 0, ErrorCode::InvalidArgument,
         "the trigger source \"AIN0\" is not a channel of dev0, the task's device."},
        // Not one of the task's analog inputs.
        {"t", "dev0/AIN3", 1, 1, 0, ErrorCode::InvalidArgument,
         "the trigger source \"dev0/AIN3\" is not an analog input channel of the task \"t\"."},
        {"t", "dev0/ain3", 1, 1, 0, ErrorCode::InvalidArgument,
         "the trigger source \"dev0/ain3\" is not an analog input channel of the task \"t\"."},
        {"t", "dev0/DIN1", 1, 1, 0, ErrorCode::InvalidArgument,
         "the trigger source \"dev0/DIN1\" is not an analog input channel of the task \"t\"."},
        {"t", "dev0/AIN0", 1, nan, 0, ErrorCode::InvalidArgument, nullptr},
        {"t", "dev0/AIN0", 1, std::numeric_limits<double>::infinity(), 0, ErrorCode::InvalidArgument, nullptr},
    };
    for (const auto& c : analog) {
        EXPECT_EQ(QmDaqCfgAnlgEdgeRefTrig(c.task, c.source, c.edge, c.level, c.pretrigger), Code(c.expected))
            << c.task << " " << c.source << " " << c.level;
        if (c.text) {
            EXPECT_STREQ(QmDaqGetLastErrorInfo(), c.text);
        }
    }
    // The digital trigger names a source of another device the same way.
    EXPECT_EQ(QmDaqCfgDigEdgeRefTrig("t", "dev1/DIN1.0", 1, 0), Code(ErrorCode::InvalidArgument));
    EXPECT_STREQ(QmDaqGetLastErrorInfo(),
                 "the trigger source \"dev1/DIN1.0\" is not a channel of dev0, the task's device.");
    EXPECT_TRUE(NothingSent());
}

// A finite read returns at most its sample count: a pretrigger count beyond
// it is refused, whichever of timing and trigger comes first, and nothing is
// written.
TEST_F(TaskExports, APretriggerCountBeyondTheFiniteSampleCountIsRefused)
{
    InputTask("t");
    ASSERT_EQ(QmDaqCfgSampClkTiming("t", 0, 1000, 0, 1, 100), 0);
    Mark();
    EXPECT_EQ(QmDaqCfgDigEdgeRefTrig("t", "dev0/DIN1.0", 1, 101), Code(ErrorCode::InvalidArgument));
    EXPECT_STREQ(QmDaqGetLastErrorInfo(),
                 "the pretrigger sample count 101 is larger than the finite sample count 100.");
    EXPECT_EQ(QmDaqCfgAnlgEdgeRefTrig("t", "dev0/AIN0", 1, 1, 101), Code(ErrorCode::InvalidArgument));
    EXPECT_TRUE(NothingSent());
    EXPECT_EQ(QmDaqCfgDigEdgeRefTrig("t", "dev0/DIN1.0", 1, 100), 0);

    // The trigger first: a finite timing that cannot hold it is refused, a
    // continuous one is not.
    Mark();
    EXPECT_EQ(QmDaqCfgSampClkTiming("t", 0, 1000, 0, 1, 99), Code(ErrorCode::InvalidArgument));
    EXPECT_TRUE(NothingSent());
    EXPECT_EQ(QmDaqCfgSampClkTiming("t", 0, 1000, 0, 0, 10), 0);
    EXPECT_EQ(QmDaqCfgDigEdgeRefTrig("t", "dev0/DIN1.0", 1, 5000), 0);
    EXPECT_EQ(QmDaqCfgSampClkTiming("t", 0, 1000, 0, 1, 5000), 0);
}

TEST_F(TaskExports, AnalogTriggerCarriesTheLevelInDeviceUnits)
{
    InputTask("t");
    const std::string channels =
        Settings({Item("dev0", "AIN0", "InputType", "SingleEnded"), Item("dev0", "AIN0", "InputRange", "0.500000"),
                  Item("dev0", "AIN1", "InputType", "SingleEnded"), Item("dev0", "AIN1", "InputRange", "0.500000"),
                  Item("dev0", "", "TransferMode", "Online")});
    // Units 1: 100 mV is 0.1 V on the device.
    EXPECT_EQ(QmDaqCfgAnlgEdgeRefTrig("t", "dev0/AIN1", 0, 100, 50), 0) << QmDaqGetLastErrorInfo();
    EXPECT_TRUE(NothingSent());
    EXPECT_EQ(StartSettings("t"),
              channels + ";" +
                  Settings({Item("dev0", "", "TriggerSource", "AIN1"), Item("dev0", "", "TriggerMode", "Negedge"),
                            Item("dev0", "AIN1", "TriggerLevel", "0.100000"),
                            Item("dev0", "", "PretriggerSampleSize", "50")}));
    ASSERT_EQ(QmDaqStopTask("t"), 0);
    // The channel of the source is case-insensitive, as in channel lists.
    EXPECT_EQ(QmDaqCfgAnlgEdgeRefTrig("t", "dev0/ain0", 1, -250, 0), 0) << QmDaqGetLastErrorInfo();
    EXPECT_EQ(StartSettings("t"),
              channels + ";" +
                  Settings({Item("dev0", "", "TriggerSource", "AIN0"), Item("dev0", "", "TriggerMode", "Posedge"),
                            Item("dev0", "AIN0", "TriggerLevel", "-0.250000"),
                            Item("dev0", "", "PretriggerSampleSize", "0")}));
}

// A finished finite acquisition without a trigger is started again through
// the device's counter, unless samples of it wait to be read.
TEST_F(TaskExports, StartAgainReArmsAFiniteTaskWhoseSamplesWereRead)
{
    Create("t");
    ASSERT_EQ(QmDaqCreateAIVoltageChan("t", "dev0/ain0", "", 0, -10, 10, 0, ""), 0);
    ASSERT_EQ(QmDaqCfgSampClkTiming("t", 0, 1000, 0, 1, 3), 0);
    Collector collector("t", "dev0", {"AIN0"});
    Reply("QmDaqStartTask", {0, StartReply({{"dev0", "AIN0"}}, {}, 3)});
    ASSERT_EQ(QmDaqStartTask("t"), 0) << QmDaqGetLastErrorInfo();
    collector.Send(0, 0, 0, {1, 2, 3});

    Reply("QmDaqStartTask", make_invoke_result(ErrorCode::TaskAlreadyStarted));
    // Blocks waiting in the queue, then a partly read block: busy.
    ASSERT_TRUE(qm_test::WaitUntil([&] { return QmDaqStartTask("t") == Code(ErrorCode::TaskBusy); }));
    EXPECT_STREQ(QmDaqGetLastErrorInfo(), "the task is busy, operation cannot be completed.");
    double data[3];
    ASSERT_EQ(QmDaqGetTaskData("t", data, 1, 0, 5.0), 1);
    Mark();
    EXPECT_EQ(QmDaqStartTask("t"), Code(ErrorCode::TaskBusy));
    EXPECT_TRUE(Dev0Since().empty());
    ASSERT_EQ(QmDaqGetTaskData("t", data, 2, 0, 5.0), 2);
    EXPECT_EQ(data[1], 3.0);

    EXPECT_EQ(QmDaqStartTask("t"), 0) << QmDaqGetLastErrorInfo();
    EXPECT_EQ(Dev0Since(), std::vector<std::string>{SetDevice("VirtualCounter", "0")});

    // A failing counter write is the result.
    dev0_.SetReply(SetDevice("VirtualCounter", "0"), {Code(ErrorCode::IioError), "iiopp::error, -5"});
    EXPECT_EQ(QmDaqStartTask("t"), Code(ErrorCode::IioError));

    // With a trigger, or continuous, there is nothing to re-arm.
    ASSERT_EQ(QmDaqCfgSampClkTiming("t", 0, 1000, 0, 0, 3), 0);
    Mark();
    EXPECT_EQ(QmDaqStartTask("t"), Code(ErrorCode::TaskAlreadyStarted));
    ASSERT_EQ(QmDaqCfgSampClkTiming("t", 0, 1000, 0, 1, 3), 0);
    ASSERT_EQ(QmDaqCfgAnlgEdgeRefTrig("t", "dev0/AIN0", 1, 1, 0), 0);
    Mark();
    EXPECT_EQ(QmDaqStartTask("t"), Code(ErrorCode::TaskAlreadyStarted));
    EXPECT_STREQ(QmDaqGetLastErrorInfo(), "the task has been already started.");
    EXPECT_TRUE(Dev0Since().empty());
    // Other start results pass through; stop is the daemon's.
    Reply("QmDaqStartTask", make_invoke_result(ErrorCode::ChannelsUnavailable));
    EXPECT_EQ(QmDaqStartTask("t"), Code(ErrorCode::ChannelsUnavailable));
    EXPECT_EQ(QmDaqStopTask("t"), 0);
    EXPECT_EQ(TaskSince().back(), "QmDaqStopTask,t," + std::to_string(::getpid()));
}

}  // namespace

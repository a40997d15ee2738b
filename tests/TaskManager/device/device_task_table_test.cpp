// The device's task records and its nine device-task requests, driven with a
// fake capture and output that behave like the real ones where it matters:
// a capture binds the device's channel endpoints, so a second one cannot be
// made while another object is alive.
#include <gtest/gtest.h>

#include <zmq.hpp>

#include <atomic>
#include <cerrno>
#include <map>
#include <optional>
#include <set>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "TaskManager/capture/CapturePeriod.h"
#include "TaskManager/device/DeviceTaskTable.h"
#include "common/start_reply.h"
#include "iio/iiopp_error.h"
#include "common/invoke_result.h"
#include "common/string_util.h"
#include "tests/fixtures/test_env.h"

namespace {

constexpr char kDevice[] = "dev1";
constexpr char kUri[] = "ip:127.0.0.1:30431";
// The full hardware list; it is reported as the channel event once every task has stopped.
constexpr char kHardware[] = "AIN1,AIN2,AIN3,DIN1,MIN1";
// The block size every fake capture reports, which start replies are expected to carry.
constexpr std::uint64_t kBlockValues = ValuesPerCycle(48000);

// Declared ahead because the fake capture and output count themselves on their FakeActions.
class FakeActions;

// Adds one to the owner's live_captures while it exists, from constructor to destructor. ended()
// turns true when the test sets ended_ to play a device that dropped the connection, or once the
// table calls stop().
class FakeCapture : public DeviceCapture {
public:
    FakeCapture(FakeActions& owner, std::string text);
    ~FakeCapture() override;
    bool ended() const override { return ended_ || stopped_; }
    void stop() noexcept override { stopped_ = true; }
    std::uint64_t block_values() const override { return kBlockValues; }

    // A reference to the FakeActions that made it; the fixture declares actions before table, so
    // the FakeActions outlives every capture the table holds.
    FakeActions& owner_;
    std::string text_;
    std::atomic<bool> ended_{false};
    std::atomic<bool> stopped_{false};
};

// Adds one to the owner's live_outputs while it exists, from constructor to destructor.
class FakeOutput : public DeviceOutput {
public:
    explicit FakeOutput(FakeActions& owner);
    ~FakeOutput() override;
    FakeActions& owner_;
};

class FakeActions : public DeviceTaskActions {
public:
    // Refuses with EADDRINUSE while any capture is alive, the same way endpoint binding behaves. A
    // table that builds a new capture before the old one is destroyed therefore fails here.
    std::unique_ptr<DeviceCapture> StartCapture(const std::string& channel_text) override
    {
        // The channel endpoints are still bound by a capture that lives.
        if (live_captures > 0) throw zmq::error_t(EADDRINUSE);
        auto capture = std::make_unique<FakeCapture>(*this, channel_text);
        // The capture is constructed before the failure is thrown, so a failed start must still
        // destroy it and bring live_captures back to 0. The post-decrement makes
        // fail_capture_start = N fail the next N starts; after that the counter goes negative and
        // later starts succeed.
        if (fail_capture_start-- > 0) throw iiopp::error(EIO, "iio_device_create_buffer2");
        last_capture = capture.get();
        capture_texts.push_back(channel_text);
        return capture;
    }
    // Same pattern as StartCapture: the output exists before the std::logic_error, which the table
    // reports as StdException. Successful starts are recorded as "task:channels".
    std::shared_ptr<DeviceOutput> StartOutput(const std::string& task, const std::string& dac_channels) override
    {
        auto output = std::make_shared<FakeOutput>(*this);
        if (fail_output_start-- > 0) throw std::logic_error("resolution is too big, value = \"99\"");
        output_starts.push_back(task + ":" + dac_channels);
        return output;
    }
    void ReportDeviceChannelEvent(const std::string& channels) override { channel_events.push_back(channels); }
    std::string HardwareChannels() const override { return kHardware; }
    // Records each write in order and stores the value so a later ReadSetting returns it; every
    // write succeeds.
    invoke_result WriteSetting(const std::string& channel, const std::string& attribute,
                               const std::string& value) override
    {
        writes.push_back(channel + "/" + attribute + "=" + value);
        attributes[channel + "/" + attribute] = value;
        return {0, "success"};
    }
    // Returns nullopt for an attribute never seeded or written, which plays an attribute the
    // device cannot read.
    std::optional<std::string> ReadSetting(const std::string& channel, const std::string& attribute) override
    {
        const auto it = attributes.find(channel + "/" + attribute);
        if (it == attributes.end()) return std::nullopt;
        return it->second;
    }

    int live_captures = 0;
    int live_outputs = 0;
    int fail_capture_start = 0;
    int fail_output_start = 0;
    // Not owning: it points at the newest capture and is usable only while that capture is alive.
    FakeCapture* last_capture = nullptr;
    std::vector<std::string> capture_texts;
    std::vector<std::string> output_starts;
    std::vector<std::string> channel_events;
    // The device's attributes as "channel/attribute" (channel "" for the
    // device's own), and the setting writes in order.
    std::map<std::string, std::string> attributes;
    std::vector<std::string> writes;
};

FakeCapture::FakeCapture(FakeActions& owner, std::string text) : owner_(owner), text_(std::move(text))
{
    ++owner_.live_captures;
}
FakeCapture::~FakeCapture()
{
    --owner_.live_captures;
}
FakeOutput::FakeOutput(FakeActions& owner) : owner_(owner)
{
    ++owner_.live_outputs;
}
FakeOutput::~FakeOutput()
{
    --owner_.live_outputs;
}

// Request splits the text on commas: the first field is the request name and the rest are
// arguments. The JSON reply is parsed back into an invoke_result. A channel list like "AIN2,AIN1"
// therefore arrives as separate arguments, while a settings text joined by ';' stays one argument.
class DeviceObjectTasks : public ::testing::Test {
protected:
    invoke_result Request(const std::string& text)
    {
        auto args = Split(text, ",");
        const std::string op = args.front();
        args.erase(args.begin());
        return from_json_format_string(table.OnRequestMsg(op, args));
    }
    int ReplyCode(const std::string& text) { return Request(text).code; }

    FakeActions actions;
    // Members initialise in declaration order, so actions exists before the table that keeps a
    // reference to it, and the table, with its captures and outputs, is destroyed first.
    DeviceTaskTable table{kDevice, kUri, actions};
};

// std::set orders by string, so "AIN10" sorts before "AIN2". DIN1 is appended last unless the set
// already holds it, in which case it keeps its sorted place. An empty set gives just "DIN1".
TEST(DeviceObjectCaptureText, SortedUnionWithTheTriggerChannelAtTheEnd)
{
    const struct {
        std::set<std::string> set;
        std::string text;
    } cases[] = {
        {{"AIN1", "AIN2"}, "AIN1,AIN2,DIN1"},
        {{"MIN1", "AIN1"}, "AIN1,MIN1,DIN1"},
        {{"DIN1", "AIN1"}, "AIN1,DIN1"},
        {{"AIN2", "DIN2", "AIN10"}, "AIN10,AIN2,DIN2,DIN1"},
        {{}, "DIN1"},  // no leading comma
    };
    for (const auto& c : cases)
        EXPECT_EQ(MakeCaptureChannelText(c.set), c.text);
    // Join of an empty set is "", and other sets come out in the set's sorted order.
    EXPECT_EQ(Join(std::set<std::string>{}), "");
    EXPECT_EQ(Join(std::set<std::string>{"B", "A"}), "A,B");
}

// Tasks t1 (ADC) and t2 (DAC) exist so stop requests reach the state check. Request names are
// case-sensitive. TerminateTask on an unknown task still answers 0, and stopping a task that never
// started answers TaskAlreadyStopped.
TEST_F(DeviceObjectTasks, ArgumentAndStateChecks)
{
    ASSERT_EQ(ReplyCode("SetTaskAdcAttribute,t1,100,prog,AIN1"), 0);
    ASSERT_EQ(ReplyCode("SetTaskDacAttribute,t2,100,prog,AOUT1"), 0);
    const struct {
        const char* request;
        int code;
    } cases[] = {
        {"NoSuchRequest,t1", Code(ErrorCode::NoSuchApi)},
        {"startadctask,t1", Code(ErrorCode::NoSuchApi)},  // names are exact
        {"SetTaskAdcAttribute,t1,100,prog", Code(ErrorCode::ArgumentCountMismatch)},
        {"SetTaskDacAttribute,t1", Code(ErrorCode::ArgumentCountMismatch)},
        {"StartAdcTask", Code(ErrorCode::ArgumentCountMismatch)},
        {"StartDacTask", Code(ErrorCode::ArgumentCountMismatch)},
        {"StopAdcTask", Code(ErrorCode::ArgumentCountMismatch)},
        {"StopDacTask", Code(ErrorCode::ArgumentCountMismatch)},
        {"DestroyAdcTask", Code(ErrorCode::ArgumentCountMismatch)},
        {"DestroyDacTask", Code(ErrorCode::ArgumentCountMismatch)},
        {"TerminateTask", Code(ErrorCode::ArgumentCountMismatch)},
        {"StartAdcTask,nope", Code(ErrorCode::TaskNotFound)},
        {"StartDacTask,nope", Code(ErrorCode::TaskNotFound)},
        {"StopAdcTask,nope", Code(ErrorCode::TaskNotFound)},
        {"StopDacTask,nope", Code(ErrorCode::TaskNotFound)},
        {"DestroyAdcTask,nope", Code(ErrorCode::TaskNotFound)},
        {"DestroyDacTask,nope", Code(ErrorCode::TaskNotFound)},
        {"TerminateTask,nope", 0},
        {"StopAdcTask,t1", Code(ErrorCode::TaskAlreadyStopped)},  // never started
        {"StopDacTask,t2", Code(ErrorCode::TaskAlreadyStopped)},
    };
    for (const auto& c : cases) {
        // An empty first argument is a task name like any other.
        EXPECT_EQ(ReplyCode(c.request), c.code) << c.request;
    }
    EXPECT_EQ(Request("NoSuchRequest,t1").message, "no such api.");
    // None of these requests may have started a capture.
    EXPECT_TRUE(actions.capture_texts.empty());
    EXPECT_TRUE(qm_test::WaitForLogLine(
        "  --> device<dev1,ip:127.0.0.1:30431>, task<nope>, start failed, because no this task on this device"));
    EXPECT_TRUE(qm_test::WaitForLogLine(
        "  --> device<dev1,ip:127.0.0.1:30431>, task<nope>, adc task destroy failed, no this task"));
    EXPECT_TRUE(qm_test::WaitForLogLine(
        "  --> device<dev1,ip:127.0.0.1:30431>, task<nope>, dac task destroy failed, no this task"));
}

TEST_F(DeviceObjectTasks, TwoTasksShareOneCaptureOfTheUnionPlusTrigger)
{
    ASSERT_EQ(ReplyCode("SetTaskAdcAttribute,a,100,prog,AIN2,AIN1"), 0);
    ASSERT_EQ(ReplyCode("SetTaskAdcAttribute,b,200,other,MIN1,AIN1"), 0);
    // The ADC channel text is the sorted union of both tasks' channels, each named once.
    EXPECT_EQ(table.AdcChannelsText(), "AIN1,AIN2,MIN1");

    // Starting a makes one capture of the union plus the trigger channel, and reports the union
    // without the trigger as the channel event.
    const invoke_result started = Request("StartAdcTask,a");
    ASSERT_EQ(started.code, 0) << started.message;
    // The task's own channels, not the capture's.
    EXPECT_EQ(started.message, WriteDeviceStartReply({kDevice, "AIN2,AIN1", kBlockValues}));
    ASSERT_EQ(actions.capture_texts, std::vector<std::string>{"AIN1,AIN2,MIN1,DIN1"});
    EXPECT_EQ(actions.channel_events, std::vector<std::string>{"AIN1,AIN2,MIN1"});
    EXPECT_TRUE(table.Capturing());

    EXPECT_EQ(ReplyCode("StartAdcTask,a"), Code(ErrorCode::TaskAlreadyStarted));
    // The task that joins gets the running capture's block size.
    EXPECT_EQ(Request("StartAdcTask,b").message, WriteDeviceStartReply({kDevice, "MIN1,AIN1", kBlockValues}));
    EXPECT_EQ(actions.capture_texts.size(), 1u);  // shared, not restarted
    EXPECT_EQ(ReplyCode("DestroyAdcTask,b"), Code(ErrorCode::TaskRunningCannotDestroy));

    // The shared capture lives until its last task stops; then the channel event goes back to the
    // full hardware list.
    EXPECT_EQ(ReplyCode("StopAdcTask,a"), 0);
    EXPECT_EQ(actions.live_captures, 1);  // b still runs
    EXPECT_EQ(ReplyCode("StopAdcTask,a"), Code(ErrorCode::TaskAlreadyStopped));
    EXPECT_EQ(ReplyCode("StopAdcTask,b"), 0);
    EXPECT_EQ(actions.live_captures, 0);
    EXPECT_FALSE(table.Capturing());
    EXPECT_EQ(actions.channel_events.back(), kHardware);
    EXPECT_TRUE(qm_test::WaitForLogLine(
        "  --> device<dev1,ip:127.0.0.1:30431>, hardware collecting stopped, because all task stopped."));
    EXPECT_TRUE(qm_test::WaitForLogLine("  --> device<dev1,ip:127.0.0.1:30431>, task<a>, started successfully"));

    // A set request on a running task only marks it stopped.
    ASSERT_EQ(ReplyCode("StartAdcTask,a"), 0);
    ASSERT_EQ(ReplyCode("SetTaskAdcAttribute,a,100,prog,AIN3"), 0);
    EXPECT_EQ(actions.live_captures, 1);
    EXPECT_EQ(actions.capture_texts.size(), 2u);
    std::vector<TaskRecordView> rows = table.GetTaskRecords();
    ASSERT_EQ(rows.size(), 2u);
    EXPECT_EQ(rows[0].name, "a");
    EXPECT_EQ(rows[0].adc_status, 1);
    EXPECT_EQ(rows[1].pid, "200");
    EXPECT_EQ(rows[1].exe, "other");
}

// A task whose channels came after the capture started cannot join it: its
// start is refused with a text naming them, until the capture has stopped.
TEST_F(DeviceObjectTasks, ATaskOnChannelsTheRunningCaptureLacksWaitsForItsStop)
{
    // a's capture is AIN1,DIN1, so b asking for AIN2 is refused, and b is not marked running.
    // After a stops, b's start builds a new capture of the union.
    ASSERT_EQ(ReplyCode("SetTaskAdcAttribute,a,100,prog,AIN1"), 0);
    ASSERT_EQ(ReplyCode("StartAdcTask,a"), 0);
    ASSERT_EQ(ReplyCode("SetTaskAdcAttribute,b,200,other,AIN2,AIN1"), 0);
    const invoke_result refused = Request("StartAdcTask,b");
    EXPECT_EQ(refused.code, Code(ErrorCode::ChannelsUnavailable));
    EXPECT_NE(refused.message.find("channels AIN2 are not in the capture"), std::string::npos) << refused.message;
    EXPECT_EQ(actions.capture_texts, std::vector<std::string>{"AIN1,DIN1"});
    EXPECT_EQ(ReplyCode("StopAdcTask,b"), Code(ErrorCode::TaskAlreadyStopped));

    ASSERT_EQ(ReplyCode("StopAdcTask,a"), 0);
    ASSERT_EQ(ReplyCode("StartAdcTask,b"), 0);
    EXPECT_EQ(actions.capture_texts, (std::vector<std::string>{"AIN1,DIN1", "AIN1,AIN2,DIN1"}));
}

// The capture text is recorded only after the throw point, so capture_texts holds just the
// successful start.
TEST_F(DeviceObjectTasks, AFailedStartIsFollowedByAWorkingOne)
{
    ASSERT_EQ(ReplyCode("SetTaskAdcAttribute,a,100,prog,AIN1"), 0);
    actions.fail_capture_start = 1;
    const invoke_result failed = Request("StartAdcTask,a");
    EXPECT_EQ(failed.code, Code(ErrorCode::IioError));
    EXPECT_NE(failed.message.find("iio_device_create_buffer2"), std::string::npos) << failed.message;
    EXPECT_FALSE(table.Capturing());
    EXPECT_EQ(actions.live_captures, 0);  // nothing left holding the endpoints
    EXPECT_TRUE(qm_test::WaitForLogLine(
        "  --> device<dev1,ip:127.0.0.1:30431>, task<a>, start failed, iiopp::error : iio_device_create_buffer2"));

    const invoke_result started = Request("StartAdcTask,a");
    EXPECT_EQ(started.code, 0) << started.message;
    EXPECT_EQ(actions.capture_texts, std::vector<std::string>{"AIN1,DIN1"});
}

// Because the fake refuses while any capture is alive, the replacement can be built only after the
// dead capture was destroyed; two capture texts with one live capture prove that order.
TEST_F(DeviceObjectTasks, ADeadCaptureIsReplacedByTheNextStart)
{
    ASSERT_EQ(ReplyCode("SetTaskAdcAttribute,a,100,prog,AIN1"), 0);
    ASSERT_EQ(ReplyCode("SetTaskAdcAttribute,b,100,prog,AIN2"), 0);
    ASSERT_EQ(ReplyCode("StartAdcTask,a"), 0);
    actions.last_capture->ended_ = true;  // the device reset the connection

    ASSERT_EQ(ReplyCode("StartAdcTask,b"), 0);
    EXPECT_EQ(actions.capture_texts.size(), 2u);
    EXPECT_EQ(actions.live_captures, 1);
    EXPECT_FALSE(actions.last_capture->ended());

    // Stopping both tasks releases the replacement.
    ASSERT_EQ(ReplyCode("StopAdcTask,b"), 0);
    ASSERT_EQ(ReplyCode("StopAdcTask,a"), 0);
    EXPECT_EQ(actions.live_captures, 0);
}

// The failed prepare answers StdException with the exception's text and leaves the task not
// running. A started output's reply has no block size. Destroy is refused while the output runs,
// and after it stops, the destroy removes the record since the task has no ADC side.
TEST_F(DeviceObjectTasks, OutputStartStopAndAFailedPrepare)
{
    ASSERT_EQ(ReplyCode("SetTaskDacAttribute,o,1,prog,AOUT1,AOUT2"), 0);
    actions.fail_output_start = 1;
    const invoke_result failed = Request("StartDacTask,o");
    EXPECT_EQ(failed.code, Code(ErrorCode::StdException));
    EXPECT_NE(failed.message.find("resolution is too big"), std::string::npos);
    EXPECT_EQ(actions.live_outputs, 0);
    // Not stuck as running.
    EXPECT_EQ(ReplyCode("StopDacTask,o"), Code(ErrorCode::TaskAlreadyStopped));

    const invoke_result started = Request("StartDacTask,o");
    ASSERT_EQ(started.code, 0) << started.message;
    EXPECT_EQ(started.message, WriteDeviceStartReply({kDevice, "AOUT1,AOUT2"}));
    EXPECT_EQ(actions.output_starts, std::vector<std::string>{"o:AOUT1,AOUT2"});
    EXPECT_EQ(ReplyCode("StartDacTask,o"), Code(ErrorCode::TaskAlreadyStarted));
    EXPECT_EQ(ReplyCode("DestroyDacTask,o"), Code(ErrorCode::TaskRunningCannotDestroy));
    EXPECT_EQ(ReplyCode("StopDacTask,o"), 0);
    EXPECT_EQ(actions.live_outputs, 0);
    EXPECT_EQ(ReplyCode("DestroyDacTask,o"), 0);
    EXPECT_TRUE(
        qm_test::WaitForLogLine("  --> device<dev1,ip:127.0.0.1:30431>, task<o>, dacc task destroy successfully"));
    EXPECT_TRUE(table.GetTaskRecords().empty());
    // The status follows the input side only.
    EXPECT_TRUE(actions.capture_texts.empty());
}

// Destroying the ADC side, which never started, clears only its channels; the record stays while
// its DAC side holds AOUT1. GetTask fills the placeholder record and returns false once both sides
// are gone.
TEST_F(DeviceObjectTasks, DestroyKeepsARecordUntilBothSidesAreGone)
{
    ASSERT_EQ(ReplyCode("SetTaskAdcAttribute,t,1,prog,AIN1"), 0);
    ASSERT_EQ(ReplyCode("SetTaskDacAttribute,t,1,prog,AOUT1"), 0);
    EXPECT_EQ(ReplyCode("DestroyAdcTask,t"), 0);
    Task record("", "", "");
    ASSERT_TRUE(table.GetTask("t", record));
    EXPECT_EQ(record.adc_channels, "");
    EXPECT_EQ(record.dac_channels, "AOUT1");
    EXPECT_EQ(ReplyCode("DestroyDacTask,t"), 0);
    EXPECT_FALSE(table.GetTask("t", record));
    EXPECT_TRUE(
        qm_test::WaitForLogLine("  --> device<dev1,ip:127.0.0.1:30431>, task<t>, the task destroy successfully"));
}

// One terminate stops the capture and the output and removes the record, logging each step.
TEST_F(DeviceObjectTasks, TerminateStopsBothSidesAndRemovesTheRecord)
{
    ASSERT_EQ(ReplyCode("SetTaskAdcAttribute,t,1,prog,AIN1"), 0);
    ASSERT_EQ(ReplyCode("SetTaskDacAttribute,t,1,prog,AOUT1"), 0);
    ASSERT_EQ(ReplyCode("StartAdcTask,t"), 0);
    ASSERT_EQ(ReplyCode("StartDacTask,t"), 0);
    EXPECT_EQ(ReplyCode("TerminateTask,t"), 0);
    EXPECT_EQ(actions.live_captures, 0);
    EXPECT_EQ(actions.live_outputs, 0);
    EXPECT_TRUE(table.GetTaskRecords().empty());
    EXPECT_TRUE(qm_test::WaitForLogLine("  --> device<dev1,ip:127.0.0.1:30431>, adc task<t>, stopped."));
    EXPECT_TRUE(qm_test::WaitForLogLine("  --> device<dev1,ip:127.0.0.1:30431>, dac task<t>, stopped."));
    EXPECT_TRUE(qm_test::WaitForLogLine("  --> device<dev1,ip:127.0.0.1:30431>, task<t>, removed."));
}

// Release ends every capture and output and clears all records, whichever task held them.
TEST_F(DeviceObjectTasks, ReleaseStopsTheCaptureAndTheOutputs)
{
    ASSERT_EQ(ReplyCode("SetTaskAdcAttribute,t,1,prog,AIN1"), 0);
    ASSERT_EQ(ReplyCode("SetTaskDacAttribute,u,1,prog,AOUT1"), 0);
    ASSERT_EQ(ReplyCode("StartAdcTask,t"), 0);
    ASSERT_EQ(ReplyCode("StartDacTask,u"), 0);
    table.Release();
    EXPECT_EQ(actions.live_captures, 0);
    EXPECT_EQ(actions.live_outputs, 0);
    EXPECT_TRUE(table.GetTaskRecords().empty());
}

// The device manager's task list reads the records while requests insert and
// erase them.
TEST_F(DeviceObjectTasks, TaskListReadsWhileRequestsChangeTheRecords)
{
    std::atomic<bool> done{false};
    std::size_t seen = 0;
    std::thread reader([&] {
        while (!done) {
            for (const auto& row : table.GetTaskRecords())
                seen += row.name.size() + row.pid.size() + row.exe.size();
        }
    });
    for (int i = 0; i < 300; ++i) {
        const std::string task = "t" + std::to_string(i % 7);
        ReplyCode("SetTaskAdcAttribute," + task + "," + std::to_string(i) + ",program-name,AIN1");
        ReplyCode("StartAdcTask," + task);
        ReplyCode("TerminateTask," + task);
    }
    done = true;
    reader.join();
    EXPECT_TRUE(table.GetTaskRecords().empty());
    EXPECT_EQ(actions.live_captures, 0);
}

}  // namespace

namespace {

// A task's settings are written as its capture starts, in order, its own
// device's only. A task that joins the running capture with the same
// settings joins it (its settings of a channel nobody reads are written);
// one that asks for another value of a setting the capture measures with is
// refused naming the running task and the setting, and nothing is written.
TEST_F(DeviceObjectTasks, SettingsAreWrittenAtTheCapturesStartAndAJoiningTaskMustAgree)
{
    // Settings are "device/channel/attribute=value" items joined by ';', with an empty channel for
    // the device itself. a's start writes only its dev1 items, in order, and skips the dev2 item.
    // The seeded TriggerSource is never written by a, so the device's DIN1.0 is what a joining
    // task must match.
    ASSERT_EQ(ReplyCode("SetTaskAdcAttribute,a,1,exe,AIN1"), 0);
    ASSERT_EQ(ReplyCode("SetTaskAdcAttribute,b,1,exe,AIN2"), 0);
    actions.attributes["/TriggerSource"] = "DIN1.0";
    const std::string own =
        "dev1/AIN1/InputRange=10.000000;dev1//SamplingFrequency=1000.000000;"
        "dev1//TriggerMode=Default";
    ASSERT_EQ(ReplyCode("StartAdcTask,a," + own + ";dev2//SamplingFrequency=5.000000"), 0);
    EXPECT_EQ(actions.writes, (std::vector<std::string>{"AIN1/InputRange=10.000000", "/SamplingFrequency=1000.000000",
                                                        "/TriggerMode=Default"}));
    ASSERT_EQ(actions.capture_texts.size(), 1u);

    const struct {
        std::string settings;
        const char* refused;  // the text naming the setting, nullptr: joins
    } cases[] = {
        {"dev1//SamplingFrequency=2000.000000",
         "with \"SamplingFrequency\" = \"1000.000000\", this task asks \"2000.000000\""},
        {"dev1//TriggerMode=Posedge", "with \"TriggerMode\" = \"Default\", this task asks \"Posedge\""},
        // Not written by a's start: the device's value counts.
        {"dev1//TriggerSource=DIN1.1", "with \"TriggerSource\" = \"DIN1.0\""},
        {"dev1//SamplingFrequency=1000;dev1//TriggerSource=DIN1.0;dev1/AIN2/InputRange=5.000000", nullptr},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.settings);
        // The writes are cleared per case, so each case checks only its own writes.
        actions.writes.clear();
        const invoke_result r = Request("StartAdcTask,b," + c.settings);
        if (c.refused) {
            EXPECT_EQ(r.code, Code(ErrorCode::ChannelsUnavailable));
            EXPECT_NE(r.message.find("task \"b\" cannot start on device<dev1>: task \"a\" runs there"),
                      std::string::npos)
                << r.message;
            EXPECT_NE(r.message.find(c.refused), std::string::npos) << r.message;
            EXPECT_TRUE(actions.writes.empty());
        } else {
            // "1000" matches the running "1000.000000", so values are compared as numbers. Only
            // AIN2/InputRange is written, because the other items equal what already runs.
            EXPECT_EQ(r.code, 0) << r.message;
            EXPECT_EQ(actions.writes, std::vector<std::string>{"AIN2/InputRange=5.000000"});
        }
    }
    EXPECT_EQ(actions.capture_texts.size(), 1u);
    // An item with no "=value" is refused as an invalid argument.
    EXPECT_EQ(Request("StartAdcTask,c,dev1/AIN1/InputRange").code, Code(ErrorCode::InvalidArgument));
}

// While the capture runs, a write of what it measures with is refused naming
// the running tasks; the same value, an attribute it does not use and a
// channel it does not carry go through; once every task stopped, anything
// goes.
TEST_F(DeviceObjectTasks, TheClaimRefusesWritesThatWouldChangeWhatARunningTaskMeasures)
{
    ASSERT_EQ(ReplyCode("SetTaskAdcAttribute,a,1,exe,AIN1"), 0);
    ASSERT_EQ(ReplyCode("SetTaskAdcAttribute,b,1,exe,AIN2"), 0);
    actions.attributes["AIN1/ScaleMultiplier"] = "10";
    ASSERT_EQ(ReplyCode("StartAdcTask,a,dev1//SamplingFrequency=1000.000000"), 0);
    ASSERT_EQ(ReplyCode("StartAdcTask,b,dev1//SamplingFrequency=1000.000000"), 0);
    // Forwards to the fake, so Differs sees the seeded ScaleMultiplier and the SamplingFrequency
    // written by the starts.
    const auto read = [this](const std::string& channel, const std::string& attribute) {
        return actions.ReadSetting(channel, attribute);
    };
    SettingClaim& claim = *table.Claim();
    const struct {
        const char* channel;
        const char* attribute;
        const char* value;
        std::optional<std::string> running;
    } cases[] = {
        {"", "SamplingFrequency", "2000", "1000.000000"},
        {"", "SamplingFrequency", "1000", std::nullopt},
        {"AIN1", "ScaleMultiplier", "1", "10"},
        {"AIN1", "ScaleMultiplier", "10.0", std::nullopt},
        {"AIN2", "InputRange", "5", ""},                 // cannot be read: refused all the same
        {"AIN3", "ScaleMultiplier", "1", std::nullopt},  // not captured
        {"", "Network", "192.168.1.10", std::nullopt},
    };
    // Differs returns the running value when the asked value differs from it, and nullopt when the
    // values are equal or the capture does not use the attribute. "10.0" equals "10". An
    // unreadable InputRange on AIN2 comes back as "" and is still refused. AIN3 is not captured,
    // and Network is not measured. The claim's lock is held around each call.
    for (const auto& c : cases) {
        const auto hold = claim.Lock();
        EXPECT_EQ(claim.Differs(c.channel, c.attribute, c.value, read), c.running)
            << c.channel << " " << c.attribute << " " << c.value;
    }
    {
        const auto hold = claim.Lock();
        // The refusal names every running task, here "a" and "b".
        const invoke_result refused = claim.RefuseWrite("AIN1", "ScaleMultiplier", "1", "10");
        EXPECT_EQ(refused.code, Code(ErrorCode::TaskRunningAttributeLocked));
        EXPECT_NE(refused.message.find("task \"a\", \"b\" measures with AIN1 \"ScaleMultiplier\" = \"10\""),
                  std::string::npos)
            << refused.message;
    }
    ASSERT_EQ(ReplyCode("StopAdcTask,a"), 0);
    {
        const auto hold = claim.Lock();
        // After a stops, b alone still holds the claim, and the refusal would name only b.
        EXPECT_EQ(claim.Differs("", "SamplingFrequency", "2000", read), "1000.000000");
        EXPECT_EQ(claim.TaskNames(), "\"b\"");
    }
    ASSERT_EQ(ReplyCode("StopAdcTask,b"), 0);
    const auto hold = claim.Lock();
    // With every task stopped, nothing is claimed and any value goes through.
    EXPECT_EQ(claim.Differs("", "SamplingFrequency", "2000", read), std::nullopt);
}

}  // namespace

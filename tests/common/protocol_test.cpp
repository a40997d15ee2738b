// The request texts built from the declarations, byte for byte as the
// library and the task server send them.
#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <string>

#include "common/attribute_names.h"
#include "common/protocol.h"

namespace {

// Each case builds a request through its declaration's Text and compares it with the literal sent
// on the wire. The text is the request name, then each argument after its own comma, with no
// trailing comma. An optional trailing argument is simply left off, as in the two kClearTask
// cases. An empty argument still gets its comma, as in "QmDaqAssistantDisplay,,Show". An argument
// holding commas, such as "a,b" or a channel list, is copied in unchanged. The declared name need
// not match the wire name: kShowWindow sends "QmDaqAssistantShowWindow".
TEST(Protocol, RequestTextsAreTheNameThenEachArgument)
{
    using namespace qm_protocol;
    // An anonymous struct array keeps every case in one table, so a single loop checks them all.
    const struct {
        std::string built, sent;
    } cases[] = {
        {kGetTasks.Text(), "QmDaqGetTasks"},
        {kCreateTask.Text("t", 4242, "/usr/bin/prog"), "QmDaqCreateTask,t,4242,/usr/bin/prog"},
        {kClearTask.Text("t", 4242), "QmDaqClearTask,t,4242"},
        {kClearTask.Text("t"), "QmDaqClearTask,t"},
        {kStartTask.Text("t", 4242), "QmDaqStartTask,t,4242"},
        {kStartTask.Text("t", 4242, "dev0//SamplingFrequency=1000.000000;dev0/AIN0/InputRange=10.000000"),
         "QmDaqStartTask,t,4242,dev0//SamplingFrequency=1000.000000;dev0/AIN0/InputRange=10.000000"},
        {kStopTask.Text("t", 4242), "QmDaqStopTask,t,4242"},
        {kGetTaskAttributes.Text("t", "Channels"), "QmDaqGetTaskAttributes,t,Channels"},
        {kGetTaskState.Text("t", 4242), "QmDaqGetTaskState,t,4242"},
        {kSetTaskAttributes.Text("t", "Channels", "dev0/AIN0,dev0/AIN1"),
         "QmDaqSetTaskAttributes,t,Channels,dev0/AIN0,dev0/AIN1"},
        {kTerminateTask.Text("t"), "TerminateTask,t"},
        {kSetTaskAdcAttribute.Text("t", "4242", "/bin/prog", "AIN0,AIN1"),
         "SetTaskAdcAttribute,t,4242,/bin/prog,AIN0,AIN1"},
        {kSetTaskDacAttribute.Text("t", "4242", "/bin/prog", "AOUT0"), "SetTaskDacAttribute,t,4242,/bin/prog,AOUT0"},
        {kStartAdcTask.Text("t"), "StartAdcTask,t"},
        {kStartAdcTask.Text("t", "dev0//TriggerMode=Posedge"), "StartAdcTask,t,dev0//TriggerMode=Posedge"},
        {kStartDacTask.Text("t"), "StartDacTask,t"},
        {kStopAdcTask.Text("t"), "StopAdcTask,t"},
        {kStopDacTask.Text("t"), "StopDacTask,t"},
        {kDestroyAdcTask.Text("t"), "DestroyAdcTask,t"},
        {kDestroyDacTask.Text("t"), "DestroyDacTask,t"},
        {kGetDeviceAttribute.Text("SamplingFrequency"), "QmDaqGetDeviceAttribute,SamplingFrequency"},
        {kSetDeviceAttribute.Text("Comment", "a,b"), "QmDaqSetDeviceAttribute,Comment,a,b"},
        {kGetDeviceChannelAttribute.Text("AIN0", "Range"), "QmDaqGetDeviceChannelAttribute,AIN0,Range"},
        {kSetDeviceChannelAttribute.Text("AIN0", "Range", "10"), "QmDaqSetDeviceChannelAttribute,AIN0,Range,10"},
        {kGetDevices.Text(), "QmDaqGetDevices"},
        {kAddDevice.Text("10.0.0.1"), "QmDaqAddDevice,10.0.0.1"},
        {kAssistantDisplay.Text("Show", "Hide"), "QmDaqAssistantDisplay,Show,Hide"},
        {kAssistantDisplay.Text("", "Show"), "QmDaqAssistantDisplay,,Show"},
        {kShowWindow.Text(), "QmDaqAssistantShowWindow"},
    };
    // EXPECT_EQ, not ASSERT_EQ, so every mismatching case is reported and not only the first; the
    // printed strings show which case failed.
    for (const auto& c : cases)
        EXPECT_EQ(c.built, c.sent);
}

// Each start reply goes through its declaration's WriteReply and then ReadReply and must come back
// unchanged. kStartTask carries a TaskStartReply and kStartAdcTask carries a DeviceStartReply.
TEST(Protocol, StartRepliesAreReadAsTheyAreWritten)
{
    // Only the ADC part is set and the DAC part keeps its default, so an absent part must also
    // survive the round trip.
    TaskStartReply task;
    // In order: sampling size minimum 1, maximum 10, sampling size 10, trigger mode "Default",
    // pretrigger 0, one device with two channels, sample memory 4096, block size 500.
    task.adc = AdcStartInfo{1, 10, 10, "Default", 0, {{"dev0", "AIN0,AIN1"}}, 4096, 500};
    // The whole reply is compared with operator==, so every field of the ADC part must read back.
    EXPECT_EQ(qm_protocol::kStartTask.ReadReply(qm_protocol::kStartTask.WriteReply(task)), task);

    // Device, channels and a block_values of 500, which is non-zero so the writer has to carry it.
    const DeviceStartReply device{"dev0", "AIN0,AIN1", 500};
    // Each of the three fields is checked on its own below, so a lost block_values shows up as its
    // own failure.
    const DeviceStartReply read = qm_protocol::kStartAdcTask.ReadReply(qm_protocol::kStartAdcTask.WriteReply(device));
    EXPECT_EQ(read.device, device.device);
    EXPECT_EQ(read.channels, device.channels);
    EXPECT_EQ(read.block_values, device.block_values);
}

// The reply words and the lost-task sentences the task server writes and the
// library reads or passes on.
TEST(Protocol, TaskRepliesAreTheWireTexts)
{
    using namespace qm_protocol;
    // The lost-task sentence is 'task "<name>" is gone: <cause>'. The name is put in quotes as
    // given, spaces kept ("a b"), and DeviceLeft builds a cause that quotes the device name.
    const struct {
        std::string declared, wire;
    } cases[] = {
        {kTaskRunning, "Running"},
        {kTaskStopped, "Stopped"},
        {TaskGoneText("t", task_gone::kClearedElsewhere), "task \"t\" is gone: cleared by another program."},
        {TaskGoneText("t", task_gone::kClearedInCreatorsName),
         "task \"t\" is gone: cleared by a request in its program's name."},
        {TaskGoneText("t", task_gone::DeviceLeft("dev1")), "task \"t\" is gone: device \"dev1\" left."},
        {TaskGoneText("t", task_gone::kCauseNoLongerKnown),
         "task \"t\" is gone: ended by the daemon, cause no longer known."},
        {TaskGoneText("a b", task_gone::kDaemonEnded), "task \"a b\" is gone: the daemon ended."},
    };
    // Each declared text is turned into a std::string first, so the comparison is by content and
    // not by pointer.
    for (const auto& c : cases)
        EXPECT_EQ(c.declared, c.wire);
}

// The attribute names and value words as the device, the daemon and the
// library spell them.
TEST(Protocol, AttributeWordsAreTheWireTexts)
{
    using namespace qm_attr;
    // Several constants are spelled differently from their names on the wire: kTaskName is "Name",
    // kTaskPid is "PID", kTaskExe is "EXE", and kInputTypeIepe is "IEPE".
    const struct {
        std::string declared, wire;
    } cases[] = {
        {kSamplingSize, "SamplingSize"},
        {kSamplingSizeAvailable, "SamplingSizeAvailable"},
        {kSamplingFrequency, "SamplingFrequency"},
        {kTriggerMode, "TriggerMode"},
        {kTriggerSource, "TriggerSource"},
        {kPretriggerSampleSize, "PretriggerSampleSize"},
        {kDeviceMode, "DeviceMode"},
        {kTransferMode, "TransferMode"},
        {kBufferSize, "BufferSize"},
        {kResolution, "Resolution"},
        {kInputType, "InputType"},
        {kInputRange, "InputRange"},
        {kAccelSensitivity, "AccelSensitivity"},
        {kTriggerLevel, "TriggerLevel"},
        {kSource, "Source"},
        {kRsense, "Rsense"},
        {kScaleMultiplier, "ScaleMultiplier"},
        {kScaleDivisor, "ScaleDivisor"},
        {kWaveout, "Waveout"},
        {kAttributes, "Attributes"},
        {kChannels, "Channels"},
        {kAddress, "Address"},
        {kTaskName, "Name"},
        {kTaskPid, "PID"},
        {kTaskExe, "EXE"},
        {kChannelsAvailable, "ChannelsAvailable"},
        {kTaskStatus, "Status"},
        {kTriggerModeDefault, "Default"},
        {kTriggerModePosedge, "Posedge"},
        {kTriggerModeNegedge, "Negedge"},
        {kDeviceModeMaster, "Master"},
        {kDeviceModeSlave, "Slave"},
        {kTransferModeOnline, "Online"},
        {kWaveoutEnable, "Enable"},
        {kWaveoutDisable, "Disable"},
        {kInputTypeSingleEnded, "SingleEnded"},
        {kInputTypeDifferential, "Differential"},
        {kInputTypeCurrent, "Current"},
        {kInputTypeIepe, "IEPE"},
        {kInputTypePe, "PE"},
        {kContinuousSamplingSize, "4294967295"},
    };
    // A misspelled word fails here with both texts printed; the check after the loop also ties the
    // continuous count to the numeric limit itself.
    for (const auto& c : cases)
        EXPECT_EQ(c.declared, c.wire);
    // The continuous count is the largest 32-bit one.
    EXPECT_EQ(std::string(kContinuousSamplingSize), std::to_string(std::numeric_limits<std::uint32_t>::max()));
}

}  // namespace

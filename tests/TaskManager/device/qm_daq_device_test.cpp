// The device object against the simulated device on a private loopback
// address: opening and its events, the task requests with the real capture
// and output, the configuration proxy over the real attribute servers, and
// closing while a request is in flight.
#include <gtest/gtest.h>

#include <zmq.hpp>

#include <array>
#include <chrono>
#include <cstdio>
#include <functional>
#include <mutex>
#include <stdexcept>
#include <string>
#include <sys/wait.h>
#include <thread>
#include <vector>

#include "TaskManager/capture/CapturePeriod.h"
#include "TaskManager/capture/ChannelDataBus.h"
#include "TaskManager/capture/ChannelDataMessage.h"
#include "TaskManager/device/DeviceTaskTable.h"
#include "TaskManager/device/QmDaqDevice.h"
#include "common/start_reply.h"
#include "tests/fixtures/test_contexts.h"
#include "common/endpoints.h"
#include "common/error_codes.h"
#include "common/happens_before.h"
#include "iio/iiopp_error.h"
#include "common/string_util.h"
#include "common/zmq_requestor.h"
#include "tests/fixtures/daemon_parts.h"
#include "tests/fixtures/event_capture.h"
#include "tests/fixtures/loopback_device.h"
#include "tests/fixtures/test_env.h"
#include "tools/simdev/simdev.h"

namespace {

using namespace std::chrono_literals;
using qm_test::EventData;
using qm_test::EventType;

// Returns the attribute of that name on the first device of the configuration. An absent name
// throws logic_error, so a misspelt name fails the test instead of editing nothing.
simdev::AttrSpec* FindAdcAttr(simdev::SimDeviceConfig& c, const std::string& attr)
{
    for (auto& a : c.devices[0].attrs)
        if (a.name == attr) return &a;
    throw std::logic_error("no attribute " + attr);
}

// Removes every attribute of that name from the first device. Unlike FindAdcAttr, a missing name
// is no error.
void EraseAdcAttr(simdev::SimDeviceConfig& c, const std::string& attr)
{
    auto& attrs = c.devices[0].attrs;
    std::erase_if(attrs, [&](const auto& a) { return a.name == attr; });
}

// StartDevice launches a simulated device and records how it is listed. Open, Config and Task use
// those recorded fields, so StartDevice must run first in every test.
class QmDaqDeviceTest : public ::testing::Test {
protected:
    void StartDevice(simdev::Profile profile = simdev::Profile::Default) { StartDevice(simdev::MakeConfig(profile)); }
    void StartDevice(simdev::SimDeviceConfig config_in)
    {
        // make_unique builds the new simulation before the assignment destroys the old one, so
        // both exist for a moment.
        sim = std::make_unique<simdev::SimDevice>(std::move(config_in));
        // Listing publishes the device under the names parts holds. A positive port and a
        // non-empty name are required because every endpoint used below is formed from the name.
        const qm_test::LoopbackDevice listed = qm_test::StartListedDevice(*sim, parts.names);
        ASSERT_GT(listed.port, 0);
        ASSERT_FALSE(listed.name.empty());
        address = listed.address;
        port = listed.port;
        name = listed.name;
        uri = listed.uri;
        key = listed.key;
    }

    // Open is called directly, so its exceptions reach the caller. Tests that check opening
    // failures build the object themselves so they can reset it after the throw.
    std::unique_ptr<QmDaqDevice> Open()
    {
        auto device = std::make_unique<QmDaqDevice>(key, parts.devices());
        device->Open();
        return device;
    }

    // Sends one request line to the device's configuration endpoint and returns its code and
    // message. Task does the same on the task endpoint with a larger limit, 8000 against 5000.
    invoke_result Config(const std::string& request) const
    {
        return ZmqRequestor(FormatEndpoint(DeviceConfigInprocEndpoint, name), "test",
                            qm_test::TestContexts().device_requests, 5000)
            .DoRequestAndGetReplyMsg(request);
    }
    invoke_result Task(const std::string& request) const
    {
        return ZmqRequestor(FormatEndpoint(DeviceTaskRequestInprocEndpoint, name), "test",
                            qm_test::TestContexts().device_requests, 8000)
            .DoRequestAndGetReplyMsg(request);
    }
    // Waits up to 3 s for each event and discards events of other types, so a skipped event cannot
    // be read later. An empty string means no event of that type came before a time-out.
    std::string NextEvent(const std::string& type)
    {
        for (auto e = events.Next(3s); e; e = events.Next(3s))
            if (EventType(*e) == type) return *e;
        return {};
    }

    // Supplies the listing names, the devices() argument each QmDaqDevice needs, and the bus the
    // channel readers subscribe to.
    qm_test::DaemonParts parts;
    qm_test::EventCapture events;
    std::unique_ptr<simdev::SimDevice> sim;
    std::string address;
    int port = 0;
    std::string name;
    std::string uri;
    std::string key;
};

// A collector's view of one channel of the capture.
class ChannelReader {
public:
    ChannelReader(qm_capture::ChannelDataBus& bus, const std::string& device, const std::string& channel)
        : reader_(bus, FormatEndpoint(ChannelDataInprocEndpoint, device, channel), 1000)
    {
    }
    // The header of the next block, or an empty channel after the time-out.
    qm_capture::ChannelDataHeaderFields NextHeader(std::chrono::milliseconds timeout = 3s)
    {
        // Stays default-constructed when no block arrives in time, so comparing its channel
        // against a name fails rather than hangs.
        qm_capture::ChannelDataHeaderFields fields;
        const auto block = reader_.next(timeout);
        // Only the header is parsed; the block's data is dropped.
        if (block) qm_capture::ParseChannelDataHeader(block->header.data(), block->header.size(), fields);
        return fields;
    }

private:
    qm_capture::ChannelBlockReader reader_;
};

// Asks the device's synchronisation endpoint once and returns only the reply text. Tests compare
// it with kChannelDataSyncResponseOk after a start.
std::string Sync(const std::string& device)
{
    return ZmqRequestor(FormatEndpoint(ChannelDataSyncInprocEndpoint, device), "sync",
                        qm_test::TestContexts().channel_data, 3000)
        .DoRequestAndGetReplyMsg(std::string(qm_capture::kChannelDataSyncRequest))
        .message;
}

TEST_F(QmDaqDeviceTest, OpenReportsDeviceAddAndServesBothParts)
{
    StartDevice();
    auto device = Open();
    // The add event carries the device's identity and, under adc_info and dac_info, the channel
    // lists and sampling range read from the device.
    const std::string add = NextEvent("DeviceAdd");
    ASSERT_FALSE(add.empty());
    const auto data = EventData(add);
    EXPECT_EQ(data.get<std::string>("device_name"), name);
    EXPECT_EQ(data.get<std::string>("device_uri"), uri);
    EXPECT_EQ(data.get<std::string>("device_model"), "qm100");
    EXPECT_EQ(data.get<std::string>("device_id"), sim->config().machine_id);
    EXPECT_EQ(data.get<std::string>("adc_info.device_hardware_channels"),
              "AIN0,AIN1,AIN2,AIN3,AIN4,AIN5,AIN6,AIN7,DIN1,DIN2,MIN1");
    EXPECT_EQ(data.get<std::string>("adc_info.sampling_size_min"), "1");
    EXPECT_EQ(data.get<std::string>("adc_info.sampling_size_max"), "1000000");
    EXPECT_EQ(data.get<std::string>("dac_info.device_hardware_channels"), "AOUT0,AOUT1");
    // The object keeps the same range that the add event reported.
    EXPECT_EQ(device->SamplingSizeMin(), 1u);
    EXPECT_EQ(device->SamplingSizeMax(), 1000000u);

    EXPECT_EQ(Config("QmDaqGetDeviceAttribute,SamplingFrequency").message, "48000.000000");
    EXPECT_EQ(Config("QmDaqGetDeviceAttribute,Address").message, uri);
    // Routed by the first argument, whatever its letter case.
    EXPECT_EQ(Config("QmDaqGetDeviceAttribute,AoutChannels").message, "AOUT0,AOUT1");
    // A channel request whose first argument is AOUTCHANNELS still reaches the output part and
    // returns its channel list.
    EXPECT_EQ(Config("QmDaqGetDeviceChannelAttribute,AOUTCHANNELS,x").message, "AOUT0,AOUT1");
    // Channel names are matched with their letter case, so lower-case aout0 is no channel even
    // though routing ignores case.
    EXPECT_EQ(Config("QmDaqGetDeviceChannelAttribute,aout0,Attributes").code, Code(ErrorCode::NoSuchChannel));
    EXPECT_EQ(Config("QmDaqGetDeviceAttribute,Channels").message,
              "AIN0,AIN1,AIN2,AIN3,AIN4,AIN5,AIN6,AIN7,DIN1,DIN2,MIN1");
    // An empty request, or an unknown request name on the task endpoint, gives NoSuchApi.
    EXPECT_EQ(Config("").code, Code(ErrorCode::NoSuchApi));
    EXPECT_EQ(Task("").code, Code(ErrorCode::NoSuchApi));
    EXPECT_EQ(Task("NoSuchRequest,t").code, Code(ErrorCode::NoSuchApi));

    // Destroying the object closes the device and reports DeviceRemove with the same name and
    // address.
    device.reset();
    const auto removed = EventData(NextEvent("DeviceRemove"));
    EXPECT_EQ(removed.get<std::string>("device_name"), name);
    EXPECT_EQ(removed.get<std::string>("device_uri"), uri);
}

TEST_F(QmDaqDeviceTest, ALowerCaseAoutArgumentReachesTheOutputPart)
{
    auto config = simdev::MakeConfig(simdev::Profile::Default);
    // Renames only AOUT1, id and name together, to lower case on every device of the
    // configuration.
    for (auto& device : config.devices)
        for (auto& channel : device.channels)
            if (channel.id == "AOUT1") channel.id = channel.name = "aout1";
    StartDevice(config);
    auto device = Open();
    // Only the output part has a channel of exactly that name; the input
    // part would answer NoSuchChannel.
    const invoke_result reply = Config("QmDaqGetDeviceChannelAttribute,aout1,Attributes");
    EXPECT_GE(reply.code, 0) << reply.message;
    // After the rename, the upper-case name exists in neither part.
    EXPECT_EQ(Config("QmDaqGetDeviceChannelAttribute,AOUT1,Attributes").code, Code(ErrorCode::NoSuchChannel));
}

TEST_F(QmDaqDeviceTest, TheRequestToolReadsAnAttributeThroughTheDeviceEndpoint)
{
    StartDevice();
    auto device = Open();
    // Runs the request tool as a separate process with the test data folder, the target and the
    // request. Its standard output is then read to the end.
    const std::string command = std::string(QM_REQUEST_TOOL) + " -d " + qm_test::TestDataFolder() +
                                " QmDaqDeviceConfig," + name + " QmDaqGetDeviceAttribute,SamplingFrequency";
    FILE* pipe = popen(command.c_str(), "r");
    ASSERT_NE(pipe, nullptr);
    std::string out;
    std::array<char, 256> chunk{};
    while (std::fgets(chunk.data(), chunk.size(), pipe))
        out += chunk.data();
    // pclose returns the wait status, so success needs a normal exit with status 0.
    const int status = pclose(pipe);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    // The tool prints the reply as JSON. A successful attribute read carries a positive code,
    // unlike task requests, which answer 0.
    const invoke_result reply = from_json_format_string(out);
    EXPECT_EQ(reply.message, "48000.000000");
    EXPECT_GT(reply.code, 0);
}

TEST_F(QmDaqDeviceTest, OpeningFailuresAreThrownAndStillReportRemoval)
{
    StartDevice();
    // Each key has either the wrong form or an unknown model. Open must throw invalid_argument
    // containing the given text.
    const struct {
        std::string key;
        const char* what;
    } cases[] = {
        {"qm100,id,ip", "invalid iioScanner device information."},
        {"qm100," + sim->config().machine_id + ",ip,127.0.0.1,5", "invalid iioScanner device information."},
        {"qm999,unknown,ip," + address + ":" + std::to_string(port), "invalid device name"},
    };
    for (const auto& c : cases) {
        auto device = std::make_unique<QmDaqDevice>(c.key, parts.devices());
        try {
            device->Open();
            ADD_FAILURE() << c.key;
        } catch (const std::invalid_argument& e) {
            EXPECT_NE(std::string(e.what()).find(c.what), std::string::npos) << e.what();
        }
        // Even after a failed Open, destroying the object still reports DeviceRemove.
        device.reset();
        EXPECT_FALSE(NextEvent("DeviceRemove").empty()) << c.key;
    }
    // The key "a,b,c" gives an empty Uri without any Open.
    EXPECT_TRUE(QmDaqDevice("a,b,c", parts.devices()).Uri().empty());

    // Nobody listens at the address any more.
    sim->Stop();
    auto device = std::make_unique<QmDaqDevice>(key, parts.devices());
    try {
        device->Open();
        ADD_FAILURE() << "opened a device that is gone";
    } catch (const iiopp::error& e) {
        // rfind at position 0 is a prefix test: the message must start with that call name, not
        // merely contain it.
        EXPECT_EQ(std::string(e.what()).rfind("iio_create_context_from_uri", 0), 0u) << e.what();
    }
}

TEST_F(QmDaqDeviceTest, ReopeningAfterCloseBindsTheSameNames)
{
    StartDevice();
    // Each pass destroys its device before the next is made, so the second Open binds the same
    // endpoint names again.
    for (int i = 0; i < 2; ++i) {
        auto device = Open();
        EXPECT_EQ(Config("QmDaqGetDeviceAttribute,SamplingFrequency").message, "48000.000000");
    }
}

TEST_F(QmDaqDeviceTest, SamplingLimitsAndParts)
{
    // An index of -1 means the device lacks that part. A max of 0 goes with a range that could not
    // be read; that is logged rather than failing the opening.
    const struct {
        simdev::Profile profile;
        int adc_index;
        int dac_index;
        std::uint64_t max;
        const char* log;
    } cases[] = {
        {simdev::Profile::RangeNoTilde, 0, 1, 0, "parse SamplingSizeAvailable failed, value = \"1000000\""},
        {simdev::Profile::RangeGarbage, 0, 1, 0, "parse SamplingSizeAvailable failed, value = \"abc\""},
        {simdev::Profile::InputOnly, 0, -1, 1000000, nullptr},
        {simdev::Profile::OutputOnly, -1, 0, 0, nullptr},
    };
    for (const auto& c : cases) {
        // Ends the previous simulation before StartDevice builds the next one, so the two never
        // coexist.
        sim.reset();
        StartDevice(c.profile);
        auto device = Open();
        EXPECT_EQ(device->AdcIndex(), c.adc_index);
        EXPECT_EQ(device->DacIndex(), c.dac_index);
        EXPECT_EQ(device->SamplingSizeMax(), c.max);
        if (c.log) {
            EXPECT_TRUE(qm_test::WaitForLogLine(c.log));
        }
        // A missing part's device attributes answer NoSuchDeviceAttribute. Channel attributes of a
        // missing input part answer NoSuchChannelAttribute.
        if (c.dac_index < 0) {
            EXPECT_EQ(Config("QmDaqGetDeviceAttribute,AoutChannels").code, Code(ErrorCode::NoSuchDeviceAttribute));
        }
        if (c.adc_index < 0) {
            EXPECT_EQ(Config("QmDaqGetDeviceAttribute,SamplingSize").code, Code(ErrorCode::NoSuchDeviceAttribute));
            EXPECT_EQ(Config("QmDaqGetDeviceChannelAttribute,AIN1,Range").code,
                      Code(ErrorCode::NoSuchChannelAttribute));
        }
    }
    // A range that is missing or cannot be read refuses every input start,
    // naming the attribute and its value.
    const struct {
        std::function<void(simdev::SimDeviceConfig&)> change;
        int code;
        const char* mention;
    } refused[] = {
        {[](auto& c) { FindAdcAttr(c, "SamplingSizeAvailable")->value = "1000000"; }, Code(ErrorCode::InvalidArgument),
         "\"SamplingSizeAvailable\" = \"1000000\""},
        {[](auto& c) { FindAdcAttr(c, "SamplingSizeAvailable")->value = "9~3"; }, Code(ErrorCode::InvalidArgument),
         "\"SamplingSizeAvailable\" = \"9~3\""},
        {[](auto& c) { EraseAdcAttr(c, "SamplingSizeAvailable"); }, Code(ErrorCode::NoSuchDeviceAttribute),
         "\"SamplingSizeAvailable\" is missing"},
    };
    for (const auto& c : refused) {
        sim.reset();
        auto config = simdev::MakeConfig();
        c.change(config);
        StartDevice(std::move(config));
        auto device = Open();
        // Setting the task still succeeds; the range is checked only when the input start is
        // requested.
        ASSERT_EQ(Task("SetTaskAdcAttribute,a,100,prog,AIN1").code, 0);
        const invoke_result started = Task("StartAdcTask,a");
        EXPECT_EQ(started.code, c.code) << started.message;
        EXPECT_NE(started.message.find(c.mention), std::string::npos) << started.message;
        // The refusal also names the device, in the form device<name,...>.
        EXPECT_NE(started.message.find("device<" + name + ","), std::string::npos) << started.message;
    }

    // Two fields of which one is not a number fail the opening.
    sim.reset();
    StartDevice();
    // The value is changed on the running simulation before opening. The single text abc only
    // logs, but a two-field range whose second field is no number makes Open throw.
    ASSERT_TRUE(sim->SetAttr("qm100_adc", "SamplingSizeAvailable", "1~abc"));
    EXPECT_THROW(Open(), std::invalid_argument);

    // Seeded with 7 so the checks show that the parse writes both outputs.
    std::uint64_t min = 7, max = 7;
    EXPECT_TRUE(QmDaqDevice::ParseSamplingSizeAvailable("1~1000000", min, max));
    EXPECT_EQ(min, 1u);
    EXPECT_EQ(max, 1000000u);
    // Three fields give false rather than an exception. A negative field throws invalid_argument,
    // and a field beyond 64 bits throws out_of_range.
    EXPECT_FALSE(QmDaqDevice::ParseSamplingSizeAvailable("1~2~3", min, max));
    EXPECT_THROW(QmDaqDevice::ParseSamplingSizeAvailable("-1~5", min, max), std::invalid_argument);
    EXPECT_THROW(QmDaqDevice::ParseSamplingSizeAvailable("1~99999999999999999999999", min, max), std::out_of_range);
}

TEST_F(QmDaqDeviceTest, TwoTasksShareOneCaptureOfTheUnionPlusDin1)
{
    StartDevice();
    auto device = Open();
    ASSERT_FALSE(NextEvent("DeviceAdd").empty());
    ASSERT_EQ(Task("SetTaskAdcAttribute,a,100,prog,AIN2,AIN1").code, 0);
    ASSERT_EQ(Task("SetTaskAdcAttribute,b,101,prog,AIN3").code, 0);

    ChannelReader din1(parts.bus, name, "DIN1");
    ChannelReader ain3(parts.bus, name, "AIN3");
    const invoke_result started = Task("StartAdcTask,a");
    ASSERT_EQ(started.code, 0) << started.message;
    // A capture period of the device's 48000 Hz per block.
    EXPECT_EQ(started.message, WriteDeviceStartReply({name, "AIN2,AIN1", ValuesPerCycle(48000)}));
    EXPECT_EQ(EventData(NextEvent("DeviceChannel")).get<std::string>("device_available_channels"), "AIN1,AIN2,AIN3");
    EXPECT_EQ(Sync(name), qm_capture::kChannelDataSyncResponseOk);
    // Task b's channel and the trigger channel are captured too.
    EXPECT_EQ(din1.NextHeader().channel, "DIN1");
    EXPECT_EQ(ain3.NextHeader().channel, "AIN3");

    EXPECT_EQ(Task("StartAdcTask,b").message, WriteDeviceStartReply({name, "AIN3", ValuesPerCycle(48000)}));
    // Starting b opens no second buffer; the capture opened for a serves both tasks.
    EXPECT_EQ(sim->stats().buffers_opened, 1u);
    ASSERT_EQ(Task("StopAdcTask,a").code, 0);
    EXPECT_EQ(ain3.NextHeader().channel, "AIN3");  // still capturing for b
    ASSERT_EQ(Task("StopAdcTask,b").code, 0);
    // With both tasks stopped, every channel is reported available again.
    EXPECT_EQ(EventData(NextEvent("DeviceChannel")).get<std::string>("device_available_channels"),
              "AIN0,AIN1,AIN2,AIN3,AIN4,AIN5,AIN6,AIN7,DIN1,DIN2,MIN1");

    // Stopping keeps both records; the second row is task b, with pid 101.
    std::vector<TaskRecordView> rows = device->GetTaskRecords();
    ASSERT_EQ(rows.size(), 2u);
    EXPECT_EQ(rows[1].pid, "101");
    EXPECT_EQ(rows[1].adc_status, 1);
}

TEST_F(QmDaqDeviceTest, AFailedStartIsFollowedByAWorkingOne)
{
    StartDevice();
    auto device = Open();
    ASSERT_EQ(Task("SetTaskAdcAttribute,a,100,prog,AIN1").code, 0);
    // The capture object is made, then its start fails.
    ASSERT_TRUE(sim->SetAttr("qm100_adc", "SamplingFrequency", "abc"));
    const invoke_result failed = Task("StartAdcTask,a");
    EXPECT_LT(failed.code, 0);
    EXPECT_TRUE(qm_test::WaitForLogLine("task<a>, start failed"));

    // With the value restored, the same task starts, syncs and delivers AIN1.
    ASSERT_TRUE(sim->SetAttr("qm100_adc", "SamplingFrequency", "48000.000000"));
    ChannelReader ain1(parts.bus, name, "AIN1");
    const invoke_result started = Task("StartAdcTask,a");
    ASSERT_EQ(started.code, 0) << started.message;
    EXPECT_EQ(Sync(name), qm_capture::kChannelDataSyncResponseOk);
    EXPECT_EQ(ain1.NextHeader().channel, "AIN1");
    EXPECT_EQ(Task("TerminateTask,a").code, 0);
}

TEST_F(QmDaqDeviceTest, ACaptureThatDiedIsReplacedByTheNextStart)
{
    StartDevice();
    std::string drop_key;
    std::mutex drop_mutex;
    // The third argument is called with a device key when the device should be opened again. The
    // mutex guards drop_key between that call and the test's reads.
    auto device = std::make_unique<QmDaqDevice>(key, parts.devices(), [&](const std::string& dropped) {
        std::lock_guard lock(drop_mutex);
        drop_key = dropped;
    });
    device->Open();
    ASSERT_EQ(Task("SetTaskAdcAttribute,a,100,prog,AIN1").code, 0);
    ASSERT_EQ(Task("SetTaskAdcAttribute,b,100,prog,AIN1").code, 0);
    ASSERT_EQ(Task("StartAdcTask,a").code, 0);
    EXPECT_EQ(Sync(name), qm_capture::kChannelDataSyncResponseOk);
    // Waits until the simulation has opened one buffer, so the drop below hits a running capture.
    ASSERT_TRUE(simdev::SimDevice::WaitFor([&] { return sim->stats().buffers_opened == 1; }));
    EXPECT_TRUE(device->CaptureAlive());

    sim->DropConnections(simdev::Drop::Reset, simdev::Which::Buffer);
    ASSERT_TRUE(qm_test::WaitUntil([&] { return !device->CaptureAlive(); }));
    // The capture asked for the device to be opened again.
    EXPECT_TRUE(qm_test::WaitUntil([&] {
        std::lock_guard lock(drop_mutex);
        return drop_key == "qm100," + sim->config().machine_id;
    }));

    // With the capture dead, b's start must build a new one. A buffers_opened count of 2 or more
    // shows a second buffer was opened.
    ASSERT_EQ(Task("StartAdcTask,b").code, 0);
    // A new capture: it answers the first synchronisation again and delivers.
    ChannelReader ain1(parts.bus, name, "AIN1");
    EXPECT_EQ(Sync(name), qm_capture::kChannelDataSyncResponseOk);
    EXPECT_EQ(ain1.NextHeader().channel, "AIN1");
    EXPECT_GE(sim->stats().buffers_opened, 2u);
}

TEST_F(QmDaqDeviceTest, OutputTaskStartStopAndTerminate)
{
    StartDevice();
    auto device = Open();
    ASSERT_EQ(Task("SetTaskDacAttribute,o,100,prog,AOUT1").code, 0);
    const invoke_result started = Task("StartDacTask,o");
    ASSERT_EQ(started.code, 0) << started.message;
    // Each start has a key of its own.
    const DeviceStartReply first = ReadDeviceStartReply(started.message);
    // Every start reply carries a 12-character key.
    EXPECT_EQ(first.key.size(), 12u) << started.message;
    // Built from the name and channel with the returned key copied in, so the rest of the reply
    // must match exactly.
    DeviceStartReply expected{name, "AOUT1"};
    expected.key = first.key;
    EXPECT_EQ(started.message, WriteDeviceStartReply(expected));
    // A second start of a running task is refused. A restart after stopping gets a new key.
    EXPECT_EQ(Task("StartDacTask,o").code, Code(ErrorCode::TaskAlreadyStarted));
    EXPECT_EQ(Task("StopDacTask,o").code, 0);
    const invoke_result again = Task("StartDacTask,o");
    ASSERT_EQ(again.code, 0) << again.message;
    EXPECT_NE(ReadDeviceStartReply(again.message).key, first.key);
    EXPECT_EQ(Task("TerminateTask,o").code, 0);
    // Terminating removes the task's record entirely.
    EXPECT_TRUE(device->GetTaskRecords().empty());

    // A channel the output part lacks: the prepare fails and leaves the task
    // stopped.
    ASSERT_EQ(Task("SetTaskDacAttribute,p,100,prog,AOUT9").code, 0);
    EXPECT_LT(Task("StartDacTask,p").code, 0);
    EXPECT_EQ(Task("StopDacTask,p").code, Code(ErrorCode::TaskAlreadyStopped));
    // A task that never started can still be destroyed.
    EXPECT_EQ(Task("DestroyDacTask,p").code, 0);
}

TEST_F(QmDaqDeviceTest, ClosingWhileAnAttributeRequestIsInFlightEndsInBoundedTime)
{
    StartDevice();
    auto device = Open();
    simdev::Faults faults;
    // Makes the simulation stall on attribute reads, so the request below stays in flight.
    faults.stall_attr_read = true;
    sim->SetFaults(faults);
    // Waiting for the READ count to rise ensures the caller's request has reached the device
    // before the close begins.
    const auto reads = sim->CommandCount("READ");
    std::thread caller([&] { (void)Config("QmDaqGetDeviceAttribute,SamplingFrequency"); });
    ASSERT_TRUE(simdev::SimDevice::WaitFor([&] { return sim->CommandCount("READ") > reads; }));

    const auto begin = std::chrono::steady_clock::now();
    device.reset();
    const auto took = std::chrono::steady_clock::now() - begin;
    // The device connection's time-out, plus the servers' receive time-outs.
    // Less than two of them: the stop waits out one exchange at most.
    EXPECT_LT(took, std::chrono::milliseconds(QmDaqDevice::kDeviceTimeoutMs) + 4500ms);
    // Joined only after the close, whatever the caller's request returned.
    caller.join();
    sim->SetFaults({});
}

}  // namespace

// A control connection that breaks (here reset by the device) stays broken
// until the context is made anew: the attribute server asks for the
// device's reopen, as a capture does.
TEST_F(QmDaqDeviceTest, ABrokenControlConnectionAsksForTheReopen)
{
    StartDevice();
    std::string drop_key;
    std::mutex drop_mutex;
    // Same drop callback as in the capture test, guarded by the same kind of mutex.
    auto device = std::make_unique<QmDaqDevice>(key, parts.devices(), [&](const std::string& dropped) {
        std::lock_guard lock(drop_mutex);
        drop_key = dropped;
    });
    device->Open();
    ASSERT_EQ(Config("QmDaqGetDeviceAttribute,SamplingFrequency").message, "48000.000000");
    simdev::Faults faults;
    faults.on_command = simdev::Drop::Reset;
    // Every command now resets the connection, so the next read fails with IioError.
    sim->SetFaults(faults);
    EXPECT_EQ(Config("QmDaqGetDeviceAttribute,SamplingFrequency").code, Code(ErrorCode::IioError));
    // The fault is removed at once, so later failures come from the broken connection, not from
    // the simulation.
    sim->SetFaults(simdev::Faults{});
    // Broken for good on this context: every later request fails, and asks again.
    EXPECT_EQ(Config("QmDaqGetDeviceChannelAttribute,AIN1,ScaleDivisor").code, Code(ErrorCode::IioError));
    {
        std::lock_guard lock(drop_mutex);
        // The key asked for is the model and machine id, the same form a dead capture passes.
        EXPECT_EQ(drop_key, "qm100," + sim->config().machine_id);
    }
    // A new device object (the reopen) reads again.
    device.reset();
    device = Open();
    EXPECT_EQ(Config("QmDaqGetDeviceAttribute,SamplingFrequency").message, "48000.000000");
}

// The whole acquisition road in two processes: a simulated device opened by
// the device object, the task server with its collector in this process, and
// a reader process on the task's "QmDaqTaskAdc" endpoints that checks every
// segment against the device's ramp and "DIN1" pattern.
#include <gtest/gtest.h>

#include <unistd.h>

#include <chrono>
#include <memory>
#include <thread>
#include <string>

#include "TaskManager/capture/CapturePeriod.h"
#include "TaskManager/taskserver/GlobalTask.h"
#include "TaskManager/device/QmDaqDevice.h"
#include "TaskManager/taskserver/QmDaqOnlineDeviceInfoManager.h"
#include "common/invoke_result.h"
#include "common/json_util.h"
#include "common/string_util.h"
#include "tests/common/child_process.h"
#include "tests/fixtures/daemon_parts.h"
#include "tests/fixtures/loopback_device.h"
#include "tests/fixtures/task_server_client.h"
#include "tests/fixtures/test_env.h"
#include "tools/simdev/simdev.h"

namespace {

using namespace std::chrono_literals;
using qm_test::TaskRequest;

constexpr std::uint64_t kBlock = ValuesPerCycle(48000);  // the simulated device's rate
constexpr std::uint64_t kBlocks = 40;

class CollectorEndToEnd : public ::testing::Test {
protected:
    void Open(simdev::Din1Pattern pattern, const std::string& trigger_mode)
    {
        auto config = simdev::MakeConfig();
        config.pacing = simdev::Pacing::RealTime;
        config.din1 = pattern;
        sim_ = std::make_unique<simdev::SimDevice>(config);
        ASSERT_TRUE(sim_->SetAttr(config.model + "_adc", "TriggerMode", trigger_mode));
        ASSERT_EQ(sim_->Attr(config.model + "_adc", "SamplingFrequency").value_or(""), "48000.000000");

        server_ = std::make_unique<GlobalTask>(parts_.task_server());
        name_ = qm_test::OpenListedDevice(*sim_, parts_, device_);
        ASSERT_FALSE(name_.empty()) << "the simulated device was not opened";
    }

    // Creates and starts task t over channels, with the reader already
    // waiting on the endpoints; returns the start reply's "adc_info".
    std::string RunAndRead(const std::vector<std::string>& channels, const std::string& pattern)
    {
        const std::string pid = std::to_string(::getpid());
        EXPECT_EQ(TaskRequest(BuildCommand("QmDaqCreateTask", "t", pid, "/bin/prog")).code, 0);
        std::string items;
        for (const auto& c : channels)
            items += (items.empty() ? "" : ",") + name_ + "/" + c;
        EXPECT_EQ(TaskRequest("QmDaqSetTaskAttributes,t,Channels," + items).code, 0);

        std::string channel_text;
        for (const auto& c : channels)
            channel_text += (channel_text.empty() ? "" : ",") + c;
        qmtest::Child reader(QM_E2E_READER,
                             {"--task", "t", "--device", name_, "--channels", channel_text, "--block",
                              std::to_string(kBlock), "--blocks", std::to_string(kBlocks), "--pattern", pattern},
                             {});
        EXPECT_EQ(reader.ReadLine(10000), "ready");

        const invoke_result started = TaskRequest("QmDaqStartTask,t");
        EXPECT_EQ(started.code, 0) << started.message;
        const std::string result = reader.ReadLine(30000);
        EXPECT_EQ(result.rfind("ok ", 0), 0u) << result << "\n" << reader.ReadLine(100);
        EXPECT_EQ(reader.Wait(5000), 0);

        EXPECT_EQ(TaskRequest("QmDaqStopTask,t").code, 0);
        EXPECT_EQ(TaskRequest("QmDaqClearTask,t").code, 0);
        if (started.code != 0) return std::string();
        return ReadJson(started.message).get<std::string>("adc_info");
    }

    void TearDown() override
    {
        device_.reset();
        server_.reset();
        sim_.reset();
    }

    qm_test::DaemonParts parts_;
    std::unique_ptr<simdev::SimDevice> sim_;
    std::unique_ptr<GlobalTask> server_;
    std::unique_ptr<QmDaqDevice> device_;
    std::string name_;
};

}  // namespace

// "DIN1" high throughout: one segment per block, the ramp without a gap on
// every channel, the channels of each segment from one cycle.
TEST_F(CollectorEndToEnd, ContinuousBlocksCarryTheScaledRamp)
{
    Open(simdev::Din1Pattern::HeldHigh, "Default");
    const std::string adc_info = RunAndRead({"AIN0", "AIN1", "AIN5"}, "high");
    const auto info = ReadJson(adc_info);
    EXPECT_EQ(info.get<std::string>("trigger_mode"), "Default");
    EXPECT_EQ(info.get_child("device_channels").front().second.get<std::string>("device"), name_);
    EXPECT_EQ(info.get_child("device_channels").front().second.get<std::string>("channels"), "AIN0,AIN1,AIN5");
}

// A square "DIN1" and "Posedge": the blocks are cut at the falling edges,
// each segment carrying its rising edge; the task also receives "DIN1".
TEST_F(CollectorEndToEnd, PosedgeBlocksAreCutAtTheDin1Edges)
{
    Open(simdev::Din1Pattern::Square, "Posedge");
    const std::string adc_info = RunAndRead({"AIN0", "AIN3", "DIN1"}, "square");
    EXPECT_EQ(ReadJson(adc_info).get<std::string>("trigger_mode"), "Posedge");
}

// The device freezes while a task runs (buffer and attribute traffic go
// unanswered, the connection stays open): the stop and the clear still
// answer within a request's time.
TEST_F(CollectorEndToEnd, AStopWhileTheDeviceIsFrozenAnswersInTime)
{
    Open(simdev::Din1Pattern::HeldHigh, "Default");
    const std::string pid = std::to_string(::getpid());
    ASSERT_EQ(TaskRequest(BuildCommand("QmDaqCreateTask", "t", pid, "/bin/prog")).code, 0);
    ASSERT_EQ(TaskRequest("QmDaqSetTaskAttributes,t,Channels," + name_ + "/AIN0").code, 0);
    const invoke_result started = TaskRequest("QmDaqStartTask,t");
    ASSERT_EQ(started.code, 0) << started.message;
    const auto before = sim_->CommandCount("READBUF2");
    ASSERT_TRUE(simdev::SimDevice::WaitFor([&] { return sim_->CommandCount("READBUF2") > before + 5; }));
    simdev::Faults f;
    f.stall_readbuf = true;
    f.stall_attr_read = true;
    sim_->SetFaults(f);
    // The reading waits on an answer the device holds.
    ASSERT_TRUE(simdev::SimDevice::WaitFor([&] { return sim_->stats().held > 0; }));
    const invoke_result stopped = TaskRequest("QmDaqStopTask,t");
    EXPECT_EQ(stopped.code, 0) << stopped.message;
    const invoke_result cleared = TaskRequest("QmDaqClearTask,t");
    EXPECT_EQ(cleared.code, 0) << cleared.message;
    sim_->SetFaults({});
}

// The invoker and the getters against the daemon core: the task server, one
// device object and a simulated device, as the demo daemon wires them. The
// samples read through the invoker are the device's ramp, scaled, without a
// gap.
#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <memory>
#include <string>
#include <vector>

#include "TaskManager/taskserver/GlobalTask.h"
#include "TaskManager/device/QmDaqDevice.h"
#include "TaskManager/taskserver/QmDaqOnlineDeviceInfoManager.h"
#include "client/api_invoker.h"
#include "client/last_result.h"
#include "client/online_device_manager.h"
#include "common/endpoints.h"
#include "tests/fixtures/daemon_parts.h"
#include "tests/fixtures/loopback_device.h"
#include "tests/fixtures/test_env.h"
#include "tools/simdev/simdev.h"
#include "fake_daemon.h"

namespace {

using namespace std::chrono_literals;

class ClientDaemonCore : public ::testing::Test {
protected:
    void SetUp() override
    {
        auto config = simdev::MakeConfig();
        config.pacing = simdev::Pacing::RealTime;
        config.din1 = simdev::Din1Pattern::HeldHigh;
        sim_ = std::make_unique<simdev::SimDevice>(config);
        server_ = std::make_unique<GlobalTask>(parts_.task_server());
        name_ = qm_test::OpenListedDevice(*sim_, parts_, device_);
        ASSERT_FALSE(name_.empty()) << "the simulated device was not opened";
        invoker_ = std::make_unique<ApiInvoker>(QmDaqGlobalTaskEndpoint, QmDaqDaemonShowEndpoint);
    }

    void TearDown() override
    {
        invoker_.reset();
        device_.reset();
        server_.reset();
        sim_.reset();
    }

    double Scaled(const std::string& channel, std::uint64_t i) const
    {
        const std::string adc = sim_->config().model + "_adc";
        const double m = std::stod(sim_->ChannelAttr(adc, channel, "ScaleMultiplier").value_or("1"));
        const double d = std::stod(sim_->ChannelAttr(adc, channel, "ScaleDivisor").value_or("1"));
        return static_cast<double>(sim_->ExpectedValue(channel, i)) * m / d;
    }

    qm_test::DaemonParts parts_;
    std::unique_ptr<simdev::SimDevice> sim_;
    std::unique_ptr<GlobalTask> server_;
    std::unique_ptr<QmDaqDevice> device_;
    std::unique_ptr<ApiInvoker> invoker_;
    std::string name_;
};

TEST_F(ClientDaemonCore, ContinuousReadGivesTheScaledRampWithoutAGap)
{
    const std::vector<std::string> channels = {"AIN0", "AIN1", "AIN5"};
    ASSERT_EQ(invoker_->InvokeQmDaqCreateTask("t"), 0) << ThreadLastResult().message;
    ASSERT_EQ(invoker_->InvokeQmDaqSetTaskAttribute("t", "Channels", name_ + "/ain0:1," + name_ + "/ain5"), 0)
        << ThreadLastResult().message;
    ASSERT_EQ(invoker_->InvokeQmDaqStartTask("t"), 0) << ThreadLastResult().message;
    ASSERT_NE(invoker_->QueueOf("t"), nullptr);

    // About 0.3 s of samples at 48000 Hz, read in pieces that cut the blocks.
    constexpr int kWanted = 14400;
    constexpr int kPiece = 1000;
    const std::size_t C = channels.size();
    std::vector<double> samples;
    std::vector<double> data(kPiece * C);
    while (samples.size() < kWanted * C) {
        const int k = invoker_->InvokeQmDaqGetTaskData("t", data.data(), kPiece, 0, 10.0);
        ASSERT_GT(k, 0) << ThreadLastResult().message;
        samples.insert(samples.end(), data.begin(), data.begin() + static_cast<long>(k * C));
    }

    // The first sample read is the start of the ramp as far as this reader
    // joined; from there every value follows.
    std::uint64_t first = 0;
    while (first < 100000 && Scaled("AIN0", first) != samples[0])
        ++first;
    ASSERT_LT(first, 100000u);
    for (std::size_t i = 0; i < samples.size() / C; ++i)
        for (std::size_t c = 0; c < C; ++c)
            ASSERT_EQ(samples[i * C + c], Scaled(channels[c], first + i))
                << "sample " << i << " channel " << channels[c];

    // After the stop the samples delivered before it are read on, each
    // following on, then nothing more comes: the read returns 0 without
    // waiting its time-out.
    ASSERT_EQ(invoker_->InvokeQmDaqStopTask("t"), 0) << ThreadLastResult().message;
    std::uint64_t next = first + samples.size() / C;
    for (;;) {
        const auto t0 = std::chrono::steady_clock::now();
        const int k = invoker_->InvokeQmDaqGetTaskData("t", data.data(), kPiece, 0, 60.0);
        ASSERT_GE(k, 0) << ThreadLastResult().message;
        if (k == 0) {
            EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(30));
            break;
        }
        for (int i = 0; i < k; ++i, ++next)
            for (std::size_t c = 0; c < C; ++c)
                ASSERT_EQ(data[static_cast<std::size_t>(i) * C + c], Scaled(channels[c], next))
                    << "sample " << next << " channel " << channels[c];
    }
    ASSERT_EQ(invoker_->InvokeQmDaqClearTask("t"), 0) << ThreadLastResult().message;
    EXPECT_EQ(invoker_->InvokeQmDaqGetTaskData("t", data.data(), 1, 0, 0.0), Code(ErrorCode::TaskNotFound));
}

// The list leaving a device out while the daemon still runs its task ends
// nothing: the task's reads ask the daemon and read on.
TEST_F(ClientDaemonCore, ATaskTheDaemonStillRunsReadsOnWhenItsDeviceLeavesTheList)
{
    ASSERT_EQ(invoker_->InvokeQmDaqCreateTask("t"), 0);
    ASSERT_EQ(invoker_->InvokeQmDaqSetTaskAttribute("t", "Channels", name_ + "/AIN2"), 0);
    ASSERT_EQ(invoker_->InvokeQmDaqStartTask("t"), 0) << ThreadLastResult().message;
    double d[1];
    ASSERT_EQ(invoker_->InvokeQmDaqGetTaskData("t", d, 1, 0, 10.0), 1);
    invoker_->OnDeviceOffline(name_);
    EXPECT_EQ(invoker_->InvokeQmDaqGetTaskData("t", d, 1, 0, 10.0), 1) << ThreadLastResult().message;
    EXPECT_EQ(invoker_->Verdict("t"), std::nullopt);
    EXPECT_EQ(invoker_->InvokeQmDaqStopTask("t"), 0);
}

// The daemon ends the task of a device that went: its reads, stop and clear
// say so, with the device's name.
TEST_F(ClientDaemonCore, ATaskWhoseDeviceWentSaysSoOnEveryCall)
{
    ASSERT_EQ(invoker_->InvokeQmDaqCreateTask("t"), 0);
    ASSERT_EQ(invoker_->InvokeQmDaqSetTaskAttribute("t", "Channels", name_ + "/AIN2"), 0);
    ASSERT_EQ(invoker_->InvokeQmDaqStartTask("t"), 0) << ThreadLastResult().message;
    double d[1];
    ASSERT_EQ(invoker_->InvokeQmDaqGetTaskData("t", d, 1, 0, 10.0), 1);
    device_.reset();
    const std::string text = "task \"t\" is gone: device \"" + name_ + "\" left.";
    // What came before is read first.
    std::vector<double> rest(1u << 20);
    int rc = 0;
    for (int reads = 0; reads < 100 && rc >= 0; ++reads)
        rc = invoker_->InvokeQmDaqGetTaskData("t", rest.data(), static_cast<int>(rest.size()), 0, 2.0);
    EXPECT_EQ(rc, Code(ErrorCode::DeviceOffline));
    EXPECT_EQ(ThreadLastResult().message, text);
    for (int i = 0; i < 2; ++i) {
        EXPECT_EQ(invoker_->InvokeQmDaqGetTaskData("t", d, 1, 0, 0.0), Code(ErrorCode::DeviceOffline));
        EXPECT_EQ(invoker_->InvokeQmDaqStopTask("t"), Code(ErrorCode::DeviceOffline));
        EXPECT_EQ(invoker_->InvokeQmDaqClearTask("t"), Code(ErrorCode::DeviceOffline));
        EXPECT_EQ(ThreadLastResult().message, text);
    }
}

// The device cache reads the device object's own configuration endpoint;
// once the list leaves the device out, its record is gone (the task that
// reads from it goes on while the daemon runs it).
TEST_F(ClientDaemonCore, DeviceCacheReadsAndWritesTheDeviceAndForgetsItWhenItLeaves)
{
    qm_test::FakeDeviceManager manager;
    manager.SetNames(name_);
    qm_module::online_device_manager cache(qm_module::device_endpoints::of_data_folder(),
                                           [&](const std::string& d) { invoker_->OnDeviceOffline(d); });
    const auto info = cache.find_device(name_);
    ASSERT_NE(info, nullptr);
    EXPECT_EQ(info->address.rfind("ip:127.", 0), 0u) << info->address;
    EXPECT_EQ(cache.get_device_attribute(name_, "Address").message, info->address);
    const std::string channels = cache.get_device_attribute(name_, "Channels").message;
    EXPECT_EQ(channels.rfind(name_ + "/AIN0,", 0), 0u) << channels;
    EXPECT_NE(channels.find("," + name_ + "/AOUT0"), std::string::npos) << channels;
    EXPECT_NE(cache.get_device_attribute(name_, "Attributes").message.find("SamplingFrequency"), std::string::npos);

    ASSERT_GE(cache.set_device_attribute(name_, "SamplingFrequency", "24000").code, 0);
    EXPECT_EQ(cache.get_device_attribute(name_, "SamplingFrequency").message, "24000");
    const invoke_result m = cache.get_device_channel_attribute(name_, "AIN1", "ScaleMultiplier");
    ASSERT_GE(m.code, 0) << m.message;
    EXPECT_EQ(m.message, sim_->ChannelAttr(sim_->config().model + "_adc", "AIN1", "ScaleMultiplier").value_or("?"));
    EXPECT_EQ(cache.get_device_channel_attribute(name_, "AIN99", "ScaleMultiplier").code,
              Code(ErrorCode::NoSuchChannel));

    ASSERT_EQ(invoker_->InvokeQmDaqCreateTask("t"), 0);
    ASSERT_EQ(invoker_->InvokeQmDaqSetTaskAttribute("t", "Channels", name_ + "/AIN0"), 0);
    ASSERT_EQ(invoker_->InvokeQmDaqStartTask("t"), 0) << ThreadLastResult().message;
    double d[1];
    ASSERT_EQ(invoker_->InvokeQmDaqGetTaskData("t", d, 1, 0, 10.0), 1);

    ASSERT_TRUE(manager.PublishUntil("", [&] { return cache.find_device(name_) == nullptr; }));
    EXPECT_EQ(cache.get_device_attribute(name_, "Channels").code, Code(ErrorCode::DeviceOffline));
    // The daemon still runs the task: it reads on.
    EXPECT_EQ(invoker_->InvokeQmDaqGetTaskData("t", d, 1, 0, 10.0), 1);
    EXPECT_EQ(invoker_->InvokeQmDaqStopTask("t"), 0);

    // Back in the list: read again.
    ASSERT_TRUE(manager.PublishUntil(name_, [&] { return cache.find_device(name_) != nullptr; }));
    EXPECT_EQ(cache.get_device_attribute(name_, "Channels").message, channels);
}

}  // namespace

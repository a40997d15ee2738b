// End to end over USB: the daemon's application object in this process,
// with a simulated QM_DAQ device on a bus that umockdev emulates (the real
// libusb underneath, the device's USB framing on top), and the C client
// (e2e_client.c, a separate process) reading through libqmdaq.so. The USB
// scan finds the device, the device manager opens it as usb:3.7.0, a
// continuous read brings the device's ramp, every value checked, without a
// gap (DIN1 held high: one trigger segment throughout). The device is
// unplugged while the program does not read, once blocks read from the
// device after its read are on their way: the reads that follow bring those
// samples, still in order, and then the task's code and text naming the
// device, on every later call; the device has left the device list. At two
// rates.
#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include "TaskManager/capture/CapturePeriod.h"
#include "common/error_codes.h"
#include "daemon/daemon_app.h"
#include "road.h"
#include "tools/simdev/simdev.h"
#include "tools/simdev/usb.h"
#include "tests/iio/usb_bed.h"

namespace {

using namespace std::chrono_literals;
using e2e::ClientRun;

// The application object run as the daemon's main does it: Start, a Tick
// every half second (the daemon's is 2 s; only the pace differs), Exit, all
// on one thread.
class DaemonThread {
public:
    DaemonThread()
    {
        std::promise<QmDaqDaemonApp::StartResult> started;
        result_ = started.get_future();
        thread_ = std::thread([this, started = std::move(started)]() mutable {
            QmDaqDaemonApp::Options options;
            options.scanner.browse_network = false;  // nothing leaves the machine
            QmDaqDaemonApp app(std::move(options));
            std::string error;
            const auto result = app.Start(error);
            started.set_value(result);
            if (result != QmDaqDaemonApp::StartResult::Running) return;
            while (!stop_) {
                app.Tick();
                for (int i = 0; i < 20 && !stop_; ++i)
                    std::this_thread::sleep_for(100ms);
            }
            app.Exit();
        });
    }
    ~DaemonThread()
    {
        stop_ = true;
        thread_.join();
    }
    DaemonThread(const DaemonThread&) = delete;
    DaemonThread& operator=(const DaemonThread&) = delete;

    QmDaqDaemonApp::StartResult Result() { return result_.get(); }

private:
    std::atomic<bool> stop_{false};
    std::future<QmDaqDaemonApp::StartResult> result_;
    std::thread thread_;
};

class UsbRoad : public e2e::Road {
protected:
    // ScaleMultiplier and ScaleDivisor of a channel, through the library.
    std::pair<double, double> Scale(const std::string& channel)
    {
        const ClientRun run = RunClient(
            {"getchattr", "dev1/" + channel, "ScaleMultiplier", "getchattr", "dev1/" + channel, "ScaleDivisor"});
        EXPECT_EQ(run.status, 0) << run.output;
        if (run.steps.size() != 2 || run.steps[0].rc < 0 || run.steps[1].rc < 0) {
            ADD_FAILURE() << run.output;
            return {0.0, 1.0};
        }
        return {std::stod(run.steps[0].fields.at("value")), std::stod(run.steps[1].fields.at("value"))};
    }
};

class UsbRoadAtRate : public UsbRoad, public ::testing::WithParamInterface<int> {};

TEST_P(UsbRoadAtRate, ScanOpenReadTheRampAndUnplugWithSamplesOnTheirWay)
{
    if (!UsbBed::Available()) GTEST_SKIP() << "umockdev's preload is not active: run the test under umockdev-wrapper";
    const int rate = GetParam();
    const int block = static_cast<int>(ValuesPerCycle(static_cast<std::uint64_t>(rate)));  // samples per refill
    simdev::SimDeviceConfig config = simdev::MakeConfig();
    config.waveform = simdev::Waveform::Ramp;
    config.pacing = simdev::Pacing::RealTime;
    config.din1 = simdev::Din1Pattern::HeldHigh;  // no trigger edges: one segment throughout
    simdev::SimDevice sim(config);
    simdev::UsbDevice usb(sim);
    UsbBed bed;
    ASSERT_TRUE(bed.Add(usb, 3, 7));

    DaemonThread daemon;
    ASSERT_EQ(daemon.Result(), QmDaqDaemonApp::StartResult::Running);

    // The USB scan finds it; the device manager opens it under its name.
    ASSERT_EQ(WaitForDevices("dev1"), "dev1");
    const ClientRun listed = RunClient({"devices"});
    ASSERT_EQ(listed.status, 0) << listed.output;
    EXPECT_EQ(listed["devices"].fields.at("addresses"), "usb:3.7.0") << listed.output;

    const std::vector<std::string> channels = {"AIN0", "AIN3"};
    const std::vector<std::pair<double, double>> scales = {Scale("AIN0"), Scale("AIN3")};
    ASSERT_NE(scales[0].first, 0.0);

    // A continuous read of a third of a second; then the program waits for
    // the device to leave the list, and reads until the task's code comes.
    const int first_rows = rate / 3;
    const int later_rows = rate * 2;
    constexpr int kLaterReads = 12;
    std::vector<std::string> steps =
        e2e::Steps({e2e::AinTask("t", "dev1/ain0,dev1/AIN3"),
                    e2e::Timing("t", std::to_string(rate), "0", "1000"),
                    {"start", "t", "read", "t", std::to_string(first_rows), "2", "0", "10", "waitgone", "dev1", "60"}});
    for (int k = 0; k < kLaterReads; ++k)
        steps.insert(steps.end(), {"read", "t", std::to_string(later_rows), "2", "0", "2"});
    steps.insert(steps.end(), {"devices", "clear", "t"});
    qmtest::Child client(QM_E2E_CLIENT, steps, {});
    std::string out;
    ASSERT_TRUE(qmtest::ReadUntil(client, "= read", 60000, out, qmtest::Match::AtStart)) << out;
    // Every refill is one request: once the device has taken kRefills more,
    // the blocks of all but the last of them have reached the daemon, after
    // the samples the program has read.
    constexpr std::uint64_t kRefills = 12;
    const std::uint64_t asked = sim.CommandCount("READBUF2");
    ASSERT_TRUE(sim.WaitFor([&] { return sim.CommandCount("READBUF2") >= asked + kRefills; }, 60s));
    bed.Unplug(usb);
    ASSERT_TRUE(qmtest::ReadUntil(client, "= clear", 240000, out, qmtest::Match::AtStart)) << out;
    EXPECT_EQ(client.Wait(10000), 0);
    const ClientRun run = e2e::ParseClient(out);
    ASSERT_EQ(run.steps.size(), 8u + kLaterReads) << out;
    for (std::size_t k = 0; k < 4; ++k)
        EXPECT_EQ(run.steps[k].rc, 0) << run.steps[k].name << ": " << run.steps[k].message;

    // Every value: the device's ramp in device units, both channels in step,
    // nothing missing, also in what was still on its way at the unplug.
    const auto& first = run.steps[4];
    ASSERT_EQ(first.rc, first_rows) << first.message;
    ASSERT_EQ(first.values.size(), 2u * first_rows);
    auto expected = [&](std::size_t c, std::uint64_t i) {
        return static_cast<double>(sim.ExpectedValue(channels[c], i)) * scales[c].first / scales[c].second;
    };
    std::uint64_t next = 0;
    while (next < 4000000 && expected(0, next) != first.values[0])
        ++next;
    ASSERT_LT(next, 4000000u) << "AIN0 never carries " << first.values[0];
    for (int i = 0; i < first_rows; ++i, ++next)
        for (std::size_t c = 0; c < 2; ++c)
            ASSERT_EQ(first.values[2 * i + c], expected(c, next)) << "sample " << i << " " << channels[c];

    EXPECT_EQ(run.steps[5].name, "waitgone");
    EXPECT_EQ(run.steps[5].rc, 0) << "the unplugged device stayed in the list";
    std::size_t k = 6;
    std::uint64_t in_flight = 0;
    for (; k < 6 + kLaterReads && run.steps[k].rc >= 0; ++k) {
        const auto& later = run.steps[k];
        ASSERT_EQ(later.values.size(), 2u * static_cast<std::size_t>(later.rc));
        for (int i = 0; i < later.rc; ++i, ++next)
            for (std::size_t c = 0; c < 2; ++c)
                ASSERT_EQ(later.values[2 * i + c], expected(c, next)) << "read " << k << " sample " << i;
        in_flight += static_cast<std::uint64_t>(later.rc);
    }
    EXPECT_GE(in_flight, (kRefills - 1) * static_cast<std::uint64_t>(block)) << out;
    ASSERT_LT(k, 6u + kLaterReads) << "the reads went on after the unplug\n" << out;
    // Every later call says why, the same way, the clear too.
    for (; k < run.steps.size(); ++k) {
        if (run.steps[k].name == "devices") continue;
        EXPECT_EQ(run.steps[k].rc, Code(ErrorCode::DeviceOffline)) << run.steps[k].name;
        EXPECT_EQ(run.steps[k].message, "task \"t\" is gone: device \"dev1\" left.") << run.steps[k].name;
    }
    EXPECT_EQ(run["devices"].fields.at("names"), "");
    EXPECT_EQ(Request("QmDaqDeviceManager", "QmDaqGetDevices").message, "");
}

INSTANTIATE_TEST_SUITE_P(Rates, UsbRoadAtRate, ::testing::Values(1000, 10000),
                         [](const ::testing::TestParamInfo<int>& rate) { return std::to_string(rate.param) + "Hz"; });

}  // namespace

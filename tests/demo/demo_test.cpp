// The demonstration as real processes, the way scripts/demo.sh runs it: the
// simulated device paced in real time on port 30431 of a private loopback
// address, QmDaqAssistant finding it by the GETID probe that
// "QmDaqAddDevice" asks for, and the sample reader, which checks every block
// it reads and answers with its exit status.
#include <gtest/gtest.h>

#include <signal.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <unistd.h>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "common/data_folder.h"
#include "tests/common/child_process.h"
#include "../e2e/road.h"
#include "tools/simdev/simdev.h"

namespace {

using e2e::DeviceOptions;

class DemoEndToEnd : public e2e::Road {};

TEST_F(DemoEndToEnd, ReaderGetsTheScaledSineWithoutGapsAndEverythingStops)
{
    DeviceOptions o;
    o.model = "qm100";
    o.id = "0123456789abcdef0123456789abcdef";
    o.waveform = "sine";
    o.sets = {"qm100_adc:SamplingFrequency=20000.000000"};
    ASSERT_NO_FATAL_FAILURE(StartRoad(o));

    qmtest::Child reader(QM_DEMO_READER, {"--seconds", "2", "--waveform", "sine"}, {});
    std::string reader_out;
    const bool found = qmtest::ReadUntil(reader, "CHECK", 120000, reader_out, qmtest::Match::AtStart);
    EXPECT_TRUE(found) << reader_out;
    EXPECT_EQ(reader.Wait(60000), 0) << reader_out;
    EXPECT_NE(reader_out.find("CHECK PASSED: 4 channels"), std::string::npos) << reader_out;
    EXPECT_NE(reader_out.find("task \"demo\" Stopped and cleared"), std::string::npos) << reader_out;

    ::kill(daemon_->Pid(), SIGTERM);
    std::string daemon_end;
    EXPECT_TRUE(qmtest::ReadUntil(*daemon_, "QmDaqAssistant: stopped", 120000, daemon_end, qmtest::Match::AtStart))
        << daemon_end;
    EXPECT_EQ(daemon_->Wait(60000), 0) << daemon_end;
    daemon_.reset();
    // Every socket file the daemon bound went with it: a client started now
    // fails at once instead of waiting out its time-out.
    for (const auto& e : std::filesystem::directory_iterator(GetDataFolder()))
        EXPECT_FALSE(e.is_socket()) << e.path();
}

// The demonstration's main road, as scripts/demo.sh runs it: the sample
// program examples/demo.c reads 1000 samples of AIN0 and AIN1 at 1 kHz
// through libqmdaq, 100 of them before a rising edge on DIN1.0, which the
// simulated device raises at its sample 305. Every printed row is the
// device's sine at sample 205 + row, scaled by its ScaleMultiplier and
// ScaleDivisor: the pretrigger rows too.
TEST_F(DemoEndToEnd, SampleProgramReadsAroundTheTriggerThroughTheLibrary)
{
    DeviceOptions o;
    o.waveform = "sine";
    o.din1 = "square";
    o.din1_first = 305;
    o.din1_period = 100000;
    o.din1_high = 50000;
    ASSERT_NO_FATAL_FAILURE(StartRoad(o));

    qmtest::Child sample(QM_SAMPLE, {}, {});
    std::string out;
    for (std::string line; !(line = sample.ReadLine(20000)).empty();)
        out += line + "\n";
    EXPECT_EQ(sample.Wait(60000), 0) << out;
    EXPECT_NE(out.find("device dev1 at ip:" + address_ + "\n"), std::string::npos) << out;
    EXPECT_NE(out.find("1000 samples per channel, sample 100 is the trigger sample\n"), std::string::npos) << out;

    simdev::SimDeviceConfig config = simdev::MakeConfig();
    config.waveform = simdev::Waveform::Sine;
    const simdev::SimDevice model(config);
    auto scaled = [&](const char* channel, int row) {
        const std::int64_t i = 305 - 100 + row;
        const double m = std::stod(model.ChannelAttr("qm100_adc", channel, "ScaleMultiplier").value());
        const double d = std::stod(model.ChannelAttr("qm100_adc", channel, "ScaleDivisor").value());
        return static_cast<double>(model.ExpectedValue(channel, static_cast<std::uint64_t>(i))) * m / d;
    };
    int rows = 0;
    for (const int row : {0, 99, 100, 200, 500, 900}) {
        char expected[128];
        std::snprintf(expected, sizeof expected, "%6d %12.6f %12.6f", row, scaled("AIN0", row), scaled("AIN1", row));
        const bool there = out.find(std::string("\n") + expected) != std::string::npos;
        EXPECT_TRUE(there) << "no row \"" << expected << "\" in\n" << out;
        rows += there;
    }
    EXPECT_EQ(rows, 6);
    EXPECT_NE(out.find("  <- trigger"), std::string::npos) << out;
}

}  // namespace

// A data folder that is not our own private directory: the daemon says why
// and exits non-zero, binding and writing nothing, in its current directory
// least of all.
TEST(DaemonProgram, RefusesToStartWithoutItsDataFolder)
{
    namespace fs = std::filesystem;
    const std::string root = std::getenv("QMDAQ_TEST_DIR");
    struct Case {
        const char* name;
        const char* reason;
    };
    std::vector<Case> cases = {{"link", "is a symbolic link"}};
    if (::geteuid() == 0) cases.push_back({"foreign", "is owned by another user"});
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string base = root + "/" + c.name;
        const std::string cwd = base + "_cwd";
        fs::create_directories(base);
        fs::create_directories(cwd);
        fs::create_directories(root + "/elsewhere");
        if (std::string(c.name) == "link") {
            fs::create_directory_symlink(root + "/elsewhere", base + "/qmdaqdaemon");
        } else {
            fs::create_directory(base + "/qmdaqdaemon");
            ASSERT_EQ(::chown((base + "/qmdaqdaemon").c_str(), 65534, 65534), 0);
        }
        qmtest::Child daemon("/bin/sh",
                             {"-c", "cd '" + cwd + "' && exec '" + QM_DAEMON + "' --headless --no-mdns 2>&1"},
                             {"PUBLIC=" + base});
        bool found = false;
        std::string out;
        found = qmtest::ReadUntil(daemon, "QmDaqAssistant: data folder refused", 120000, out, qmtest::Match::AtStart);
        EXPECT_TRUE(found) << out;
        EXPECT_NE(out.find(base + "/qmdaqdaemon"), std::string::npos) << out;
        EXPECT_NE(out.find(c.reason), std::string::npos) << out;
        EXPECT_EQ(daemon.Wait(60000), 1) << out;
        EXPECT_TRUE(fs::is_empty(cwd)) << "the current directory got files";
        EXPECT_TRUE(fs::is_empty(root + "/elsewhere"));
    }
}

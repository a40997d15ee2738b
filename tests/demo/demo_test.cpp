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

#include "common/invoke_result.h"
#include "common/zmq_requestor.h"
#include "common/data_folder.h"
#include "tests/common/child_process.h"

namespace {

// All lines until one begins with prefix, at most timeout_ms in all. Three
// empty reads in a row mean the output ended (or went quiet).
std::string ReadUntil(qmtest::Child& child, const std::string& prefix, int timeout_ms, bool& found)
{
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
    std::string all;
    found = false;
    int empty = 0;
    while (!found && empty < 3) {
        const auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0)
            break;
        const std::string line = child.ReadLine(static_cast<int>(left.count()));
        empty = line.empty() ? empty + 1 : 0;
        all += line + "\n";
        found = line.starts_with(prefix);
    }
    return all;
}

TEST(DemoEndToEnd, ReaderGetsTheScaledSineWithoutGapsAndEverythingStops)
{
    std::mt19937 rng(std::random_device{}());
    const std::string address = "127." + std::to_string(1 + rng() % 254) + "." + std::to_string(rng() % 256) + "." +
                                std::to_string(1 + rng() % 254);
    const std::string id = "0123456789abcdef0123456789abcdef";

    qmtest::Child device(QM_SIMDEV,
                         {"--address", address, "--port", "30431", "--model", "qm100", "--id", id, "--waveform",
                          "sine", "--din1", "high", "--pacing", "realtime", "--set",
                          "qm100_adc:SamplingFrequency=20000.000000"},
                         {});
    bool found = false;
    const std::string listening = ReadUntil(device, "qm-simdev", 5000, found);
    ASSERT_TRUE(found) << listening;

    // The daemon's own data folder; no mDNS browse outside a private network.
    const std::string public_dir = std::getenv("QMDAQ_TEST_DIR");
    const std::string folder = public_dir + "/qmdaqdaemon/";
    qmtest::Child daemon(QM_DAEMON, {"--headless", "--no-mdns"}, {});
    const std::string daemon_out = ReadUntil(daemon, "QmDaqAssistant: running", 20000, found);
    ASSERT_TRUE(found) << daemon_out;

    const invoke_result added = ZmqRequestor("ipc://" + folder + "QmDaqIioDevices", "test", {}, 12000)
                                    .DoRequestAndGetReplyMsg("QmDaqAddDevice," + address);
    EXPECT_EQ(added.code, 0) << added.message;
    std::string devices;
    for (int i = 0; i < 100 && devices != "dev1"; ++i) {
        devices = ZmqRequestor("ipc://" + folder + "QmDaqDeviceManager", "test", {}, 2000)
                      .DoRequestAndGetReplyMsg("QmDaqGetDevices")
                      .message;
        if (devices != "dev1")
            std::this_thread::sleep_for(std::chrono::milliseconds(200));
    }
    ASSERT_EQ(devices, "dev1");

    qmtest::Child reader(QM_DEMO_READER, {"--seconds", "2", "--waveform", "sine"}, {});
    const std::string reader_out = ReadUntil(reader, "CHECK", 15000, found);
    EXPECT_TRUE(found) << reader_out;
    EXPECT_EQ(reader.Wait(15000), 0) << reader_out;
    EXPECT_NE(reader_out.find("CHECK PASSED: 4 channels"), std::string::npos) << reader_out;
    EXPECT_NE(reader_out.find("task \"demo\" Stopped and cleared"), std::string::npos) << reader_out;

    ::kill(daemon.Pid(), SIGTERM);
    const std::string daemon_end = ReadUntil(daemon, "QmDaqAssistant: stopped", 10000, found);
    EXPECT_TRUE(found) << daemon_end;
    EXPECT_EQ(daemon.Wait(10000), 0) << daemon_end;
    // Every socket file the daemon bound went with it: a client started now
    // fails at once instead of waiting out its time-out.
    for (const auto& e : std::filesystem::directory_iterator(GetDataFolder()))
        EXPECT_FALSE(e.is_socket()) << e.path();
    ::kill(device.Pid(), SIGTERM);
    EXPECT_EQ(device.Wait(10000), 0);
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
    if (::geteuid() == 0)
        cases.push_back({"foreign", "is owned by another user"});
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
        const std::string out = ReadUntil(daemon, "QmDaqAssistant: data folder refused", 10000, found);
        EXPECT_TRUE(found) << out;
        EXPECT_NE(out.find(base + "/qmdaqdaemon"), std::string::npos) << out;
        EXPECT_NE(out.find(c.reason), std::string::npos) << out;
        EXPECT_EQ(daemon.Wait(10000), 1) << out;
        EXPECT_TRUE(fs::is_empty(cwd)) << "the current directory got files";
        EXPECT_TRUE(fs::is_empty(root + "/elsewhere"));
    }
}

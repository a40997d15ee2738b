// QmDaqAssistant as a child process with a data folder of its own: the
// single-instance refusal, the display request, refusals at start, the stop
// on SIGTERM and SIGINT; and, inside a private network namespace, the whole
// road: a simulated device announced by mDNS is found and opened, a task
// reads from it, a killed and restarted device is reopened under its name.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <optional>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "tests/common/private_network.h"
#include "common/endpoints.h"
#include "common/error_codes.h"
#include "common/invoke_result.h"
#include "common/zmq_requestor.h"
#include "tests/common/child_process.h"
#include "tests/common/test_util.h"

namespace {

using namespace std::chrono_literals;

std::string TestDir()
{
    const char* dir = std::getenv("QMDAQ_TEST_DIR");
    return dir ? dir : "/tmp";
}

// A daemon's data folder under the test's folder.
struct DaemonFolder {
    explicit DaemonFolder(const std::string& name) : public_dir(TestDir() + "/" + name)
    {
        ::mkdir(public_dir.c_str(), 0700);
    }
    std::string Env() const { return "PUBLIC=" + public_dir; }
    std::string Folder() const { return public_dir + "/qmdaqdaemon/"; }
    std::string Endpoint(const std::string& name) const { return "ipc://" + Folder() + name; }
    invoke_result Request(const std::string& endpoint, const std::string& request, int timeout_ms = 5000) const
    {
        return ZmqRequestor(Endpoint(endpoint), "test", {}, timeout_ms).DoRequestAndGetReplyMsg(request);
    }
    std::string public_dir;
};

// Asks until the reply message is want; the last message seen.
std::string WaitForDevices(const DaemonFolder& folder, const std::string& want, std::chrono::seconds timeout)
{
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    std::string seen;
    while (std::chrono::steady_clock::now() < deadline) {
        seen = folder.Request("QmDaqDeviceManager", "QmDaqGetDevices", 2000).message;
        if (seen == want) break;
        std::this_thread::sleep_for(200ms);
    }
    return seen;
}

std::string RandomLoopback()
{
    std::mt19937 rng(std::random_device{}());
    return "127." + std::to_string(1 + rng() % 254) + "." + std::to_string(rng() % 256) + "." +
           std::to_string(1 + rng() % 254);
}

// ---- outside a network namespace: no mDNS browse ----

TEST(DaemonProgram, ASecondInstanceEndsAtOnceAndTheFirstStopsCleanlyOnSigterm)
{
    DaemonFolder folder("d");
    qmtest::Child first(QM_DAEMON, {"--headless", "--no-mdns"}, {folder.Env()});
    std::string out;
    ASSERT_TRUE(qmtest::ReadUntil(first, "QmDaqAssistant: running", 120000, out)) << out;

    qmtest::Child second(QM_DAEMON, {"--no-mdns"}, {folder.Env()});
    EXPECT_EQ(second.Wait(60000), 0);
    EXPECT_EQ(second.ReadLine(100), "");  // no message
    // The first one serves on.
    const invoke_result devices = folder.Request("QmDaqDeviceManager", "QmDaqGetDevices");
    EXPECT_EQ(devices.code, 0);
    EXPECT_EQ(devices.message, "");
    EXPECT_EQ(folder.Request("QmDaqGlobalTask", "QmDaqGetTasks").code, 0);
    // Its device-name table lives in the data folder.
    EXPECT_TRUE(std::filesystem::exists(folder.Folder() + "device_name.ini"));

    ::kill(first.Pid(), SIGTERM);
    ASSERT_TRUE(qmtest::ReadUntil(first, "QmDaqAssistant: stopped", 120000, out)) << out;
    EXPECT_EQ(first.Wait(60000), 0);
    const std::string log = qmtest::AllLogText(folder.Folder());
    EXPECT_NE(log.find("another daemon holds"), std::string::npos);
    EXPECT_NE(log.find("QmDaqAssistant, stopped"), std::string::npos);

    // The lock went with it: a new daemon starts in the same folder.
    qmtest::Child again(QM_DAEMON, {"--no-mdns"}, {folder.Env()});
    ASSERT_TRUE(qmtest::ReadUntil(again, "QmDaqAssistant: running", 120000, out)) << out;
    ::kill(again.Pid(), SIGINT);
    EXPECT_EQ(again.Wait(60000), 0);
}

// Every thread of a running daemon, with its window or without, blocks
// SIGTERM and SIGINT: the kernel hands them to no thread that could hold them
// back (one that stays in a call), and the stop reads them all the same.
TEST(DaemonProgram, EveryThreadBlocksTheStopSignalsAndTheyStillStopIt)
{
    const auto bit = [](int signal) { return 1ULL << (signal - 1); };
    const unsigned long long stop = bit(SIGTERM) | bit(SIGINT);
    for (const bool headless : {true, false}) {
        for (const int signal : {SIGTERM, SIGINT}) {
            SCOPED_TRACE(std::string(headless ? "headless, " : "window, ") + strsignal(signal));
            DaemonFolder folder(std::string(headless ? "h" : "w") + std::to_string(signal));
            std::vector<std::string> args = {"--no-mdns"};
            if (headless) args.insert(args.begin(), "--headless");
            qmtest::Child daemon(QM_DAEMON, args, {folder.Env()});
            std::string out;
            ASSERT_TRUE(qmtest::ReadUntil(daemon, "QmDaqAssistant: running", 120000, out)) << out;

            int threads = 0;
            for (const auto& task :
                 std::filesystem::directory_iterator("/proc/" + std::to_string(daemon.Pid()) + "/task")) {
                std::ifstream status(task.path() / "status");
                std::string line, name;
                std::optional<unsigned long long> blocked;
                while (std::getline(status, line)) {
                    if (line.rfind("Name:", 0) == 0) name = line.substr(5);
                    if (line.rfind("SigBlk:", 0) == 0) blocked = std::stoull(line.substr(7), nullptr, 16);
                }
                if (!blocked) continue;  // ended meanwhile
                ++threads;
                EXPECT_EQ(*blocked & stop, stop) << "thread " << task.path().filename() << name;
            }
            EXPECT_GT(threads, 1);

            ::kill(daemon.Pid(), signal);
            ASSERT_TRUE(qmtest::ReadUntil(daemon, "QmDaqAssistant: stopped", 120000, out)) << out;
            EXPECT_EQ(daemon.Wait(60000), 0);
        }
    }
}

// A daemon that can no longer be found (its data folder deleted, or only its
// lock file) ends by itself, saying why, instead of running on beside the
// next daemon that programs would start.
TEST(DaemonProgram, ADaemonWhoseDataFolderOrLockIsGoneEndsSayingWhy)
{
    const struct {
        const char* name;
        bool whole_folder;
        const char* why;
    } cases[] = {
        {"data folder deleted", true, "/qmdaqdaemon/\" is gone"},
        {"lock file deleted", false, "QmDaqDaemonIdentifier.lock\" was removed or replaced"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        DaemonFolder folder(std::string("gone-") + (c.whole_folder ? "folder" : "lock"));
        qmtest::Child daemon("/bin/sh", {"-c", "exec \"$0\" --headless --no-mdns 2>&1", QM_DAEMON}, {folder.Env()});
        std::string out;
        ASSERT_TRUE(qmtest::ReadUntil(daemon, "QmDaqAssistant: running", 120000, out)) << out;
        if (c.whole_folder)
            std::filesystem::remove_all(folder.Folder());
        else
            std::filesystem::remove(folder.Folder() + "QmDaqDaemonIdentifier.lock");
        ASSERT_TRUE(qmtest::ReadUntil(daemon, "QmDaqAssistant: stopped", 120000, out)) << out;
        EXPECT_EQ(daemon.Wait(60000), 0);
        EXPECT_NE(out.find(c.why), std::string::npos) << out;
        EXPECT_NE(out.find("no program can reach this daemon any more"), std::string::npos) << out;
        if (!c.whole_folder) {
            const std::string log = qmtest::AllLogText(folder.Folder());
            EXPECT_NE(log.find(c.why), std::string::npos) << log;
        }
    }
}

// A Unix socket bound at path, listening; closed at once unless keep.
int BoundSocket(const std::string& path, bool keep)
{
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::strncpy(address.sun_path, path.c_str(), sizeof(address.sun_path) - 1);
    EXPECT_EQ(::bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof(address)), 0) << path;
    EXPECT_EQ(::listen(fd, 4), 0);
    if (keep) return fd;
    ::close(fd);
    return -1;
}

// A killed daemon leaves the socket files it bound, an ended client those of
// its writes: the next daemon removes them, and leaves a live client's alone.
TEST(DaemonProgram, SocketFilesOfEndedProcessesGoWhenTheNextDaemonStarts)
{
    DaemonFolder folder("k");
    std::string out;
    {
        qmtest::Child killed(QM_DAEMON, {"--headless", "--no-mdns"}, {folder.Env()});
        ASSERT_TRUE(qmtest::ReadUntil(killed, "QmDaqAssistant: running", 20000, out)) << out;
        ::kill(killed.Pid(), SIGKILL);
        EXPECT_EQ(killed.Wait(10000), 128 + SIGKILL);
    }
    ASSERT_TRUE(std::filesystem::exists(folder.Folder() + "QmDaqGlobalTask"));
    BoundSocket(folder.Folder() + "QmDaqTaskAdc,t,dev1,AIN0", false);
    BoundSocket(folder.Folder() + "QmDaqTaskDac,t,dev1,AOUT0", false);
    const int live = BoundSocket(folder.Folder() + "QmDaqTaskDac,t,dev1,AOUT1", true);

    qmtest::Child next(QM_DAEMON, {"--headless", "--no-mdns"}, {folder.Env()});
    ASSERT_TRUE(qmtest::ReadUntil(next, "QmDaqAssistant: running", 20000, out)) << out;
    EXPECT_FALSE(std::filesystem::exists(folder.Folder() + "QmDaqTaskAdc,t,dev1,AIN0"));
    EXPECT_FALSE(std::filesystem::exists(folder.Folder() + "QmDaqTaskDac,t,dev1,AOUT0"));
    EXPECT_TRUE(std::filesystem::exists(folder.Folder() + "QmDaqTaskDac,t,dev1,AOUT1"));
    EXPECT_EQ(folder.Request("QmDaqGlobalTask", "QmDaqGetTasks").code, 0);
    EXPECT_NE(qmtest::AllLogText(folder.Folder()).find("socket files that no live process owns"), std::string::npos);
    ::kill(next.Pid(), SIGTERM);
    EXPECT_EQ(next.Wait(10000), 0);
    ::close(live);
}

TEST(DaemonProgram, DisplayRequestCodes)
{
    DaemonFolder folder("d");
    qmtest::Child daemon(QM_DAEMON, {"--no-mdns"}, {folder.Env()});
    std::string out;
    ASSERT_TRUE(qmtest::ReadUntil(daemon, "QmDaqAssistant: running", 120000, out)) << out;
    const struct {
        std::string request;
        ErrorCode code;
    } cases[] = {
        {"QmDaqAssistantShow,Show,Show", ErrorCode::NoSuchApi},
        {"QmDaqAssistantDisplay,Show", ErrorCode::ArgumentCountMismatch},
        {"QmDaqAssistantDisplay,show,Show", ErrorCode::InvalidArgument},
        {"QmDaqAssistantDisplay,Show,HIDE", ErrorCode::InvalidArgument},
        {"QmDaqAssistantDisplay,Hide,Hide", ErrorCode::Success},
        {"QmDaqAssistantDisplay,Show,Hide,extra", ErrorCode::Success},
    };
    for (const auto& c : cases) {
        const invoke_result r = folder.Request("QmDaqDaemonShow", c.request);
        EXPECT_EQ(r.code, Code(c.code)) << c.request;
        EXPECT_EQ(r.message, make_invoke_result(c.code).message) << c.request;
    }
    EXPECT_NE(
        qmtest::AllLogText(folder.Folder()).find("display request, tray icon : \"Show\", notifications : \"Hide\""),
        std::string::npos);
    ::kill(daemon.Pid(), SIGTERM);
    EXPECT_EQ(daemon.Wait(60000), 0);
}

TEST(DaemonProgram, CommandLineAndRefusalsAtStart)
{
    {
        qmtest::Child help(QM_DAEMON, {"--help"}, {});
        EXPECT_TRUE(help.ReadLine(60000).starts_with("usage: QmDaqAssistant"));
        EXPECT_EQ(help.Wait(60000), 0);
    }
    {
        qmtest::Child version(QM_DAEMON, {"--version"}, {});
        EXPECT_TRUE(version.ReadLine(60000).starts_with("QmDaqAssistant "));
        EXPECT_EQ(version.Wait(60000), 0);
    }
    for (const std::vector<std::string>& args : {std::vector<std::string>{"--frobnicate"},
                                                 {"--sample-memory"},
                                                 {"--sample-memory", "0"},
                                                 {"--sample-memory", "-5M"},
                                                 {"--sample-memory", "12X"},
                                                 {"--sample-memory", "1MM"},
                                                 {"--sample-memory", "M"},
                                                 {"--sample-memory", "99999999999G"}}) {
        qmtest::Child bad(QM_DAEMON, args, {});
        EXPECT_EQ(bad.Wait(60000), 2) << args.back();
    }
    {
        // A PUBLIC that is a file: no data folder can be made in it.
        const std::string file = TestDir() + "/not-a-folder";
        std::ofstream(file) << "x";
        // Standard error with standard output: the refusal is said once.
        qmtest::Child refused("/bin/sh", {"-c", "exec \"$0\" --no-mdns 2>&1", QM_DAEMON}, {"PUBLIC=" + file});
        std::string out;
        qmtest::ReadUntil(refused, "no such line", 60000, out);
        EXPECT_EQ(refused.Wait(60000), 1);
        std::size_t said = 0;
        for (auto at = out.find("data folder refused"); at != std::string::npos;
             at = out.find("data folder refused", at + 1))
            ++said;
        EXPECT_EQ(said, 1u) << out;
        EXPECT_NE(out.find("QmDaqAssistant: data folder refused: \"" + file + "/qmdaqdaemon\""), std::string::npos)
            << out;
    }
}

// The log holds info and above; debug records (every request and reply
// among them) only when asked for, by the option or the environment.
TEST(DaemonProgram, DebugRecordsOnlyWhenAskedFor)
{
    const struct {
        const char* name;
        std::vector<std::string> args;
        std::string env;
        bool debug;
    } cases[] = {
        {"plain", {}, "QMDAQ_DEBUG_LOG=", false},
        {"option", {"--debug-log"}, "QMDAQ_DEBUG_LOG=", true},
        {"environment", {}, "QMDAQ_DEBUG_LOG=1", true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        DaemonFolder folder(c.name);
        std::vector<std::string> args = {"--headless", "--no-mdns"};
        args.insert(args.end(), c.args.begin(), c.args.end());
        qmtest::Child daemon(QM_DAEMON, args, {folder.Env(), c.env});
        std::string out;
        ASSERT_TRUE(qmtest::ReadUntil(daemon, "QmDaqAssistant: running", 120000, out)) << out;
        EXPECT_EQ(folder.Request("QmDaqDeviceManager", "QmDaqGetDevices").code, 0);
        ::kill(daemon.Pid(), SIGTERM);
        EXPECT_EQ(daemon.Wait(60000), 0);
        const std::string log = qmtest::AllLogText(folder.Folder());
        EXPECT_NE(log.find("[info] : QmDaqAssistant, stopped"), std::string::npos) << log;
        EXPECT_EQ(log.find("recv request : \"QmDaqGetDevices\"") != std::string::npos, c.debug) << log;
        EXPECT_EQ(log.find("[debug]") != std::string::npos, c.debug);
    }
}

// ---- inside a private network namespace: found by mDNS ----

TEST(DaemonProgram, FindsAnAnnouncedDeviceServesTasksAndReopensARestartedDevice)
{
    const std::string browser = "127.31.0.1";
    const std::string address = RandomLoopback();
    qmtest::RunInPrivateNetwork({browser, address}, [&] {
        std::string failures;
        const std::vector<std::string> device_args = {"--address",
                                                      address,
                                                      "--port",
                                                      "30431",
                                                      "--mdns",
                                                      "--model",
                                                      "qm100",
                                                      "--id",
                                                      "0123456789abcdef0123456789abcdef",
                                                      "--waveform",
                                                      "sine",
                                                      "--din1",
                                                      "high",
                                                      "--pacing",
                                                      "realtime",
                                                      "--set",
                                                      "qm100_adc:SamplingFrequency=20000.000000"};
        DaemonFolder folder("d");
        std::string out;
        auto device = std::make_unique<qmtest::Child>(QM_SIMDEV, device_args, std::vector<std::string>{});
        NS_CHECK(qmtest::ReadUntil(*device, "qm-simdev", 120000, out));

        qmtest::Child daemon(QM_DAEMON, {"--headless"}, {folder.Env()});
        NS_CHECK(qmtest::ReadUntil(daemon, "QmDaqAssistant: running", 120000, out));
        NS_CHECK(WaitForDevices(folder, "dev1", 40s) == "dev1");

        // A second daemon in the same folder ends at once; the first serves on.
        qmtest::Child second(QM_DAEMON, {}, {folder.Env()});
        NS_CHECK(second.Wait(60000) == 0);
        NS_CHECK(folder.Request("QmDaqDeviceManager", "QmDaqGetDevices").message == "dev1");

        {
            qmtest::Child reader(QM_READER, {"--task", "first", "--seconds", "1", "--waveform", "sine"},
                                 {folder.Env()});
            NS_CHECK(qmtest::ReadUntil(reader, "CHECK PASSED", 120000, out));
            NS_CHECK(reader.Wait(60000) == 0);
        }

        // The device goes away while a task reads from it, and comes back.
        {
            qmtest::Child reader(QM_READER, {"--task", "cut", "--seconds", "30", "--waveform", "sine"}, {folder.Env()});
            NS_CHECK(qmtest::ReadUntil(reader, " block ", 120000, out));  // blocks arrive
            // Held still, the reader cannot stop its task when no data come:
            // only the daemon's loss handling ends it.
            ::kill(reader.Pid(), SIGSTOP);
            ::kill(device->Pid(), SIGKILL);
            NS_CHECK(device->Wait(60000) >= 0);
            device.reset();
            // The capture saw the loss: the device is closed and its task ended.
            NS_CHECK(WaitForDevices(folder, "", 30s) == "");
            const auto deadline = std::chrono::steady_clock::now() + 20s;
            while (qmtest::AllLogText(folder.Folder()).find("ready to terminate task<\"cut\">") == std::string::npos &&
                   std::chrono::steady_clock::now() < deadline)
                std::this_thread::sleep_for(100ms);
            NS_CHECK(qmtest::AllLogText(folder.Folder()).find("ready to terminate task<\"cut\">") != std::string::npos);
            device = std::make_unique<qmtest::Child>(QM_SIMDEV, device_args, std::vector<std::string>{});
            NS_CHECK(qmtest::ReadUntil(*device, "qm-simdev", 120000, out));
            NS_CHECK(WaitForDevices(folder, "dev1", 40s) == "dev1");
            ::kill(reader.Pid(), SIGKILL);
        }
        {
            qmtest::Child reader(QM_READER, {"--task", "again", "--seconds", "1", "--waveform", "sine"},
                                 {folder.Env()});
            NS_CHECK(qmtest::ReadUntil(reader, "CHECK PASSED", 120000, out));
            NS_CHECK(reader.Wait(60000) == 0);
        }

        ::kill(daemon.Pid(), SIGTERM);
        NS_CHECK(daemon.Wait(60000) == 0);
        ::kill(device->Pid(), SIGTERM);
        NS_CHECK(device->Wait(60000) == 0);
        if (!failures.empty()) failures += out;
        return failures;
    });
}

}  // namespace

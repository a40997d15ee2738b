// The daemon launcher: the install location from the registry store, the
// process check, the detached start, and through libqmdaq.so loaded by a
// plain program: the daemon started from the store, and the host keeping its
// exit status after unloading the library.
#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cctype>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>

#include "client/daemon_launcher.h"
#include "client/online_device_manager.h"
#include "common/endpoints.h"
#include "common/error_codes.h"
#include "platform/named_mutex.h"
#include "platform/registry.h"
#include "tests/common/child_process.h"
#include "tests/fixtures/test_env.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using namespace qm_launcher;

std::string TestDir()
{
    return std::getenv("QMDAQ_TEST_DIR");
}

std::string InstallLocationFile()
{
    return platform::RegistryValuePath(kInstallHive, kUninstallKey, kInstallLocationValue);
}

void WriteInstallLocation(const std::string& type, const std::string& data)
{
    const fs::path file = InstallLocationFile();
    fs::create_directories(file.parent_path());
    std::ofstream(file, std::ios::binary) << type << "\n" << data;
}

std::string Marker()
{
    std::ifstream in(TestDir() + "/daemon_started");
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

int MarkerLines()
{
    const std::string m = Marker();
    return static_cast<int>(std::count(m.begin(), m.end(), '\n'));
}

// Ends every stub started from this test's folder.
void StopStubs()
{
    std::istringstream lines(Marker());
    std::string line;
    while (std::getline(lines, line))
        if (line.rfind("pid=", 0) == 0) ::kill(static_cast<pid_t>(std::stol(line.substr(4))), SIGKILL);
}

TEST(DaemonPath, LocationAndSeparator)
{
    EXPECT_EQ(MakeDaemonExecutablePath(std::nullopt), "QmDaqAssistant");
    EXPECT_EQ(MakeDaemonExecutablePath("/opt/qm"), "/opt/qm/QmDaqAssistant");
    EXPECT_EQ(MakeDaemonExecutablePath("/opt/qm/"), "/opt/qm/QmDaqAssistant");
    EXPECT_EQ(MakeDaemonExecutablePath(""), "/QmDaqAssistant");
}

TEST(DaemonPath, InstallLocationFromTheRegistryStore)
{
    EXPECT_EQ(InstallLocationFile(), std::string(std::getenv("QMDAQ_REGISTRY_ROOT")) +
                                         "/HKEY_LOCAL_MACHINE/SOFTWARE/Microsoft/Windows/CurrentVersion/Uninstall/"
                                         "QmDaqAssistant/InstallLocation");
    EXPECT_EQ(ReadInstallLocation(), std::nullopt);  // no key
    const struct {
        std::string type, data;
        std::optional<std::string> read;
    } cases[] = {
        {"REG_SZ", "/opt/qm", "/opt/qm"},
        {"REG_SZ", "/opt/qm\n", "/opt/qm"},
        {"REG_SZ", "", ""},
        {"REG_SZ", std::string("/opt/qm\0junk", 12), "/opt/qm"},
        {"REG_EXPAND_SZ", "/opt/qm", std::nullopt},
        {"reg_sz", "/opt/qm", std::nullopt},
        {"REG_SZ", std::string(1023, 'a'), std::string(1023, 'a')},
        {"REG_SZ", std::string(1024, 'a'), std::nullopt},
    };
    for (const auto& c : cases) {
        WriteInstallLocation(c.type, c.data);
        EXPECT_EQ(ReadInstallLocation(), c.read) << c.type << " " << c.data.size();
    }
}

// A daemon runs for a data folder while a process holds the folder's lock;
// looking does not take the lock from a daemon coming up.
TEST(DaemonLock, HeldByAnotherOpenOfTheLockFile)
{
    const std::string folder = TestDir() + "/lockcheck/";
    fs::create_directories(folder);
    EXPECT_FALSE(IsDaemonLockHeld(folder));  // no lock file
    {
        platform::NamedMutex daemon(folder, kDaemonLockName);
        ASSERT_EQ(daemon.state(), platform::NamedMutex::State::Held);
        EXPECT_TRUE(IsDaemonLockHeld(folder));
        EXPECT_FALSE(IsDaemonLockHeld(TestDir() + "/"));  // another folder
    }
    EXPECT_FALSE(IsDaemonLockHeld(folder));  // the file stays, unlocked
    // After a look, a daemon still gets the lock.
    platform::NamedMutex next(folder, kDaemonLockName);
    EXPECT_EQ(next.state(), platform::NamedMutex::State::Held);
}

TEST(DetachedStart, NewSessionQuietStdioNoInheritedDescriptorsDefaultSignals)
{
    // What the host might leave to a child: an open descriptor, a blocked
    // signal, an ignored one.
    const int leaked = ::open("/dev/zero", O_RDONLY);
    ASSERT_GE(leaked, 3);
    sigset_t block;
    sigemptyset(&block);
    sigaddset(&block, SIGUSR1);
    sigset_t old_mask;
    ASSERT_EQ(pthread_sigmask(SIG_BLOCK, &block, &old_mask), 0);
    const auto old_term = ::signal(SIGTERM, SIG_IGN);

    const pid_t pid = StartDetachedProgram(QM_STUB_DAEMON);
    pthread_sigmask(SIG_SETMASK, &old_mask, nullptr);
    ::signal(SIGTERM, old_term);
    ::close(leaked);
    ASSERT_GT(pid, 0);
    ASSERT_TRUE(qm_test::WaitUntil([] { return MarkerLines() == 1; }));
    EXPECT_EQ(Marker(), "pid=" + std::to_string(pid) + " session=1 stdio=1 fds=0 mask=0 term=1 lib=1 cwd=1\n");
    ::kill(pid, SIGKILL);
    // The helper thread reaps it: no zombie stays behind.
    EXPECT_TRUE(qm_test::WaitUntil([&] { return !fs::exists("/proc/" + std::to_string(pid)); }));

    errno = 0;
    EXPECT_EQ(StartDetachedProgram("QmDaqNoSuchProgramAnywhere"), -1);
    EXPECT_EQ(errno, ENOENT);
    EXPECT_EQ(StartDetachedProgram(TestDir() + "/missing/QmDaqAssistant"), -1);
}

class LibraryLoad : public ::testing::Test {
protected:
    void TearDown() override { StopStubs(); }

    // Runs the probe: it loads the library, calls one export (with "devices":
    // QmDaqGetDevices), unloads it and returns 3. Gives the probe's output
    // lines.
    std::vector<std::string> RunProbe(std::vector<std::string> args = {}, std::vector<std::string> env = {})
    {
        args.insert(args.begin(), QM_LIBQMDAQ);
        qmtest::Child probe(QM_DLOPEN_PROBE, args, env);
        std::vector<std::string> lines;
        for (std::string line; !(line = probe.ReadLine(60000)).empty();)
            lines.push_back(line);
        lines.push_back("exit " + std::to_string(probe.Wait(60000)));
        return lines;
    }
};

TEST_F(LibraryLoad, StartsTheDaemonOfTheRegistryStoreAndTheHostKeepsItsExitStatus)
{
    WriteInstallLocation("REG_SZ", fs::path(QM_STUB_DAEMON).parent_path().string());
    const auto lines = RunProbe();
    EXPECT_EQ(lines, (std::vector<std::string>{"-10020 it is not a valid IPv4 address.", "alive", "exit 3"}));
    // Started once, detached, while the first call waited for it.
    ASSERT_EQ(MarkerLines(), 1) << Marker();
    EXPECT_NE(Marker().find(" session=1 stdio=1 fds=0 mask=0 term=1 lib=1 cwd=1"), std::string::npos) << Marker();
}

// Only a daemon of this data folder counts: one serving another folder (of
// this user, same program) does not keep the library from starting its own.
TEST_F(LibraryLoad, ADaemonOfAnotherDataFolderDoesNotCount)
{
    WriteInstallLocation("REG_SZ", fs::path(QM_STUB_DAEMON).parent_path().string());
    const std::string other = TestDir() + "/other";
    fs::create_directories(other);
    const std::string own_public = std::getenv("PUBLIC");
    ::setenv("PUBLIC", other.c_str(), 1);
    const pid_t elsewhere = StartDetachedProgram(QM_STUB_DAEMON);
    ::setenv("PUBLIC", own_public.c_str(), 1);
    ASSERT_GT(elsewhere, 0);
    ASSERT_TRUE(qm_test::WaitUntil([&] { return IsDaemonLockHeld(other + "/qmdaqdaemon/"); }));
    EXPECT_FALSE(DaemonRunning());

    const auto lines = RunProbe();
    EXPECT_EQ(lines, (std::vector<std::string>{"-10020 it is not a valid IPv4 address.", "alive", "exit 3"}));
    EXPECT_EQ(MarkerLines(), 2) << Marker();
    EXPECT_TRUE(IsDaemonLockHeld(other + "/qmdaqdaemon/"));
    EXPECT_TRUE(DaemonRunning());  // this folder's own, started by the library
}

// A registered daemon that cannot run: the first call fails at once with a
// code of its own and a text naming the program tried and why, instead of
// waiting out the device list's time-outs.
TEST_F(LibraryLoad, ADaemonThatCannotRunFailsTheFirstCallAtOnceNamingItsPath)
{
    const std::string dir = TestDir() + "/unusable";
    fs::create_directories(dir + "/empty");
    fs::create_directories(dir + "/plain");
    std::ofstream(dir + "/plain/QmDaqAssistant") << "not a program\n";
    fs::create_directories(dir + "/folder/QmDaqAssistant");
    fs::create_directories(dir + "/failing");
    std::ofstream(dir + "/failing/QmDaqAssistant") << "#!/bin/sh\nexit 1\n";
    fs::permissions(dir + "/failing/QmDaqAssistant", fs::perms::owner_all);
    const struct {
        const char* name;
        std::optional<std::string> location;
        std::string program;
        std::string why;
    } cases[] = {
        {"missing", dir + "/empty", dir + "/empty/QmDaqAssistant", "does not exist"},
        {"not executable", dir + "/plain", dir + "/plain/QmDaqAssistant", "is not executable"},
        {"a folder", dir + "/folder/", dir + "/folder/QmDaqAssistant", "is a folder"},
        {"ends at once", dir + "/failing", dir + "/failing/QmDaqAssistant", "ended with exit status 1"},
        {"unregistered, not on PATH", std::nullopt, "QmDaqAssistant", "is not found on PATH"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        if (c.location)
            WriteInstallLocation("REG_SZ", *c.location);
        else
            fs::remove(InstallLocationFile());
        const auto lines = RunProbe({"devices"}, {"PATH=" + dir + "/empty"});
        ASSERT_EQ(lines.size(), 4u);
        const std::string& text = lines[0];
        EXPECT_EQ(text.rfind("-10034 the daemon could not be started: \"" + c.program + "\" " + c.why, 0), 0u) << text;
        // Where the path came from.
        EXPECT_NE(text.find(c.location ? InstallLocationFile() : "no \"InstallLocation\""), std::string::npos) << text;
        // Well within one request's time-out (5 s): none was waited for.
        EXPECT_LT(std::stol(lines[1]), 4500) << lines[1];
        EXPECT_EQ(lines[3], "exit 3");
    }
}

// A daemon that runs but never answers: stopped (as with Ctrl-Z) while it
// holds the data folder's lock, or hung before it takes it. The first call,
// which also waits for the launcher, returns within one request's time-out
// (5 s, plus 0.5 s), not after the launcher's and its own tries, with the
// time-out's code and a text that says what the daemon does.
TEST_F(LibraryLoad, ADaemonThatDoesNotAnswerFailsTheFirstCallWithinOneTimeOut)
{
    WriteInstallLocation("REG_SZ", fs::path(QM_STUB_DAEMON).parent_path().string());
    const struct {
        const char* name;
        bool stopped;  // else hung before its lock
        const char* call;
        const char* says;
    } cases[] = {
        {"stopped, the device list", true, "devices", "holds the data folder's lock"},
        {"stopped, a task's creation", true, "create", "holds the data folder's lock"},
        {"hung before its lock", false, "devices", "runs but has not taken the data folder's lock"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        if (c.stopped) {
            fs::remove(TestDir() + "/hang");
            const pid_t pid = StartDetachedProgram(QM_STUB_DAEMON);
            ASSERT_GT(pid, 0);
            ASSERT_TRUE(qm_test::WaitUntil([] { return DaemonRunning(); }));
            ASSERT_EQ(::kill(pid, SIGSTOP), 0);
        } else {
            std::ofstream(TestDir() + "/hang") << "before\n";
        }
        const auto lines = RunProbe({c.call});
        ASSERT_EQ(lines.size(), 4u);
        EXPECT_EQ(lines[0].rfind("-10030 the request timed out: ", 0), 0u) << lines[0];
        EXPECT_NE(lines[0].find(c.says), std::string::npos) << lines[0];
        // The bound is 5.5 s; the rest is room for a loaded machine, far
        // below the three and more time-outs waited before.
        EXPECT_LT(std::stol(lines[1]), 10000) << lines[1];
        EXPECT_EQ(lines[3], "exit 3");
        StopStubs();
        ASSERT_TRUE(qm_test::WaitUntil([] { return !DaemonRunning(); }));
    }
    fs::remove(TestDir() + "/hang");
}

// A registry value that is a FIFO is not opened (the open would wait for a
// writer for ever): the library goes on as without a usable value, and the
// text of the failed start names the file.
TEST_F(LibraryLoad, AFifoAsTheInstallLocationDoesNotHoldTheFirstCall)
{
    const std::string file = InstallLocationFile();
    fs::create_directories(fs::path(file).parent_path());
    fs::remove(file);
    ASSERT_EQ(::mkfifo(file.c_str(), 0600), 0);
    const auto lines = RunProbe({"devices"}, {"PATH=" + TestDir() + "/nowhere"});
    ASSERT_EQ(lines.size(), 4u);
    EXPECT_EQ(lines[0].rfind("-10034 the daemon could not be started: \"QmDaqAssistant\" is not found on PATH", 0), 0u)
        << lines[0];
    EXPECT_NE(lines[0].find(file + " is no regular file"), std::string::npos) << lines[0];
    EXPECT_EQ(lines[3], "exit 3");
    fs::remove(file);
}

TEST_F(LibraryLoad, ARunningDaemonIsNotStartedAgain)
{
    WriteInstallLocation("REG_SZ", fs::path(QM_STUB_DAEMON).parent_path().string() + "/");
    ASSERT_GT(StartDetachedProgram(QM_STUB_DAEMON), 0);
    ASSERT_TRUE(qm_test::WaitUntil([] { return MarkerLines() == 1 && DaemonRunning(); }));
    const auto lines = RunProbe();
    EXPECT_EQ(lines.back(), "exit 3");
    EXPECT_EQ(MarkerLines(), 1) << Marker();
}

// The daemon the library used has ended: the next look starts the
// registered one again, once, and none while it comes up.
TEST(DaemonRestart, AnEndedDaemonIsStartedAgain)
{
    WriteInstallLocation("REG_SZ", fs::path(QM_STUB_DAEMON).parent_path().string());
    ASSERT_FALSE(DaemonRunning());
    ASSERT_TRUE(qm_test::WaitUntil([] {
        RestartDaemonIfEnded();
        return DaemonRunning();
    }));
    for (int i = 0; i < 20; ++i) {
        RestartDaemonIfEnded();
        std::this_thread::sleep_for(kDaemonCheckInterval / 4);
    }
    ASSERT_EQ(MarkerLines(), 1) << Marker();
    StopStubs();
    ASSERT_TRUE(qm_test::WaitUntil([] { return !DaemonRunning(); }));
    ASSERT_TRUE(qm_test::WaitUntil(
        [] {
            RestartDaemonIfEnded();
            return DaemonRunning();
        },
        30s));
    EXPECT_EQ(MarkerLines(), 2) << Marker();
    StopStubs();
}

// A call made while the daemon stops: its request goes down with that
// daemon, which the library sees go; the next daemon is started and answers
// the device list's next try, so the call gets the list.
TEST(DaemonRestart, ACallWhileTheDaemonStopsIsAnsweredByTheNextOne)
{
    WriteInstallLocation("REG_SZ", fs::path(QM_STUB_DAEMON).parent_path().string());
    ASSERT_GT(StartDetachedProgram(QM_STUB_DAEMON), 0);
    ASSERT_TRUE(qm_test::WaitUntil([] { return MarkerLines() == 1 && DaemonRunning(); }));
    qm_module::online_device_manager cache(qm_module::device_endpoints::of_data_folder(), {}, WatchDaemonRequest);
    ASSERT_EQ(cache.get_devices().code, 0);

    // The daemon is replaced by one that takes the next request and ends.
    StopStubs();
    ASSERT_TRUE(qm_test::WaitUntil([] { return !DaemonRunning(); }));
    std::ofstream(TestDir() + "/swallow").close();
    ASSERT_GT(StartDetachedProgram(QM_STUB_DAEMON), 0);
    ASSERT_TRUE(qm_test::WaitUntil([] { return MarkerLines() == 2 && DaemonRunning(); }));
    ASSERT_FALSE(fs::exists(TestDir() + "/swallow"));

    const invoke_result devices = cache.get_devices();
    EXPECT_EQ(devices.code, 0) << devices.message;
    EXPECT_EQ(MarkerLines(), 3) << Marker();
    // The same request alone: the code says what happened.
    StopStubs();
    ASSERT_TRUE(qm_test::WaitUntil([] { return !DaemonRunning(); }));
    std::ofstream(TestDir() + "/swallow").close();
    ASSERT_GT(StartDetachedProgram(QM_STUB_DAEMON), 0);
    ASSERT_TRUE(qm_test::WaitUntil([] { return MarkerLines() == 4 && DaemonRunning(); }));
    ZmqRequestor requestor(QmDaqDeviceManagerEndpoint, "test");
    requestor.SetWatch(WatchDaemonRequest);
    const invoke_result lost = requestor.DoRequestAndGetReplyMsg("QmDaqGetDevices");
    EXPECT_EQ(lost.code, Code(ErrorCode::DaemonEnded)) << lost.message;
    // The next daemon, started as the loss was seen, goes too.
    (void)qm_test::WaitUntil([] { return MarkerLines() == 5 && DaemonRunning(); }, 10s);
    StopStubs();
}

// The device list's tries share one request's time: a stopped daemon costs
// it once, not once per try.
TEST(DaemonHang, TheDeviceListTriesShareOneTimeOut)
{
    WriteInstallLocation("REG_SZ", fs::path(QM_STUB_DAEMON).parent_path().string());
    const pid_t pid = StartDetachedProgram(QM_STUB_DAEMON);
    ASSERT_GT(pid, 0);
    ASSERT_TRUE(qm_test::WaitUntil([] { return DaemonRunning(); }));
    qm_module::online_device_manager cache(qm_module::device_endpoints::of_data_folder(), {}, WatchDaemonRequest,
                                           ExplainTimeout);
    ASSERT_EQ(cache.get_devices().code, 0);
    ASSERT_EQ(::kill(pid, SIGSTOP), 0);
    const auto start = std::chrono::steady_clock::now();
    const invoke_result devices = cache.get_devices();
    const auto took = std::chrono::steady_clock::now() - start;
    EXPECT_EQ(devices.code, Code(ErrorCode::RequestTimeout)) << devices.message;
    EXPECT_NE(devices.message.find("holds the data folder's lock"), std::string::npos) << devices.message;
    // One time-out (5 s) and room for a loaded machine; three would be 15 s.
    EXPECT_LT(took, 2 * std::chrono::milliseconds(qm_module::online_device_manager::kDeviceRequestTimeoutMs));
    StopStubs();
}

}  // namespace

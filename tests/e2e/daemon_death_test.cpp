// The daemon dies under a running acquisition: the client's reads fail with
// a coded error naming why (never 0 for ever), and its next task creation
// gets a new daemon, started by the library from the registry store, that
// reads again.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "common/error_codes.h"
#include "road.h"

namespace {

using namespace std::chrono_literals;
using e2e::ClientRun;
using e2e::Road;

// The process holding the flock of path (from /proc/locks), or 0.
pid_t LockHolder(const std::string& path)
{
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) return 0;
    std::ifstream locks("/proc/locks");
    for (std::string line; std::getline(locks, line);) {
        std::istringstream in(line);
        std::string number, kind, mode, access, pid, file;
        in >> number >> kind >> mode >> access >> pid >> file;
        if (kind != "FLOCK" || access != "WRITE") continue;
        const auto last = file.rfind(':');
        if (last != std::string::npos && file.substr(last + 1) == std::to_string(st.st_ino))
            return static_cast<pid_t>(std::stol(pid));
    }
    return 0;
}

class DaemonDeath : public Road {
protected:
    struct Reads {
        int all = 0;
        int full = 0;  // of 100 rows
    };
    // The reads after the client's "readuntilfail"; every step after it
    // succeeds.
    static Reads ReadsAfterTheFailure(const ClientRun& run)
    {
        Reads reads;
        bool past = false;
        for (const auto& step : run.steps) {
            if (step.name == "readuntilfail") past = true;
            if (!past || step.name == "readuntilfail") continue;
            EXPECT_GE(step.rc, 0) << step.name << ": " << step.message << "\n" << run.output;
            if (step.name != "read") continue;
            ++reads.all;
            reads.full += step.rc == 100;
        }
        return reads;
    }

    void TearDown() override
    {
        // The daemon the library started.
        if (const pid_t started = LockHolder(LockFile()); started > 0) {
            ::kill(started, SIGTERM);
            const auto deadline = e2e::Clock::now() + 15s;
            while (LockHolder(LockFile()) == started && e2e::Clock::now() < deadline)
                std::this_thread::sleep_for(20ms);
        }
        Road::TearDown();
    }

    static std::string LockFile() { return DataFolder() + "QmDaqDaemonIdentifier.lock"; }

    // The registry store names a folder whose "QmDaqAssistant" runs the
    // daemon without a window and without the mDNS browse.
    static void RegisterDaemon()
    {
        const std::string bin = TestDir() + "/bin";
        std::filesystem::create_directories(bin);
        {
            std::ofstream script(bin + "/QmDaqAssistant");
            script << "#!/bin/sh\nexec '" << QM_DAEMON << "' --headless --no-mdns \"$@\"\n";
        }
        std::filesystem::permissions(bin + "/QmDaqAssistant", std::filesystem::perms::owner_all);
        const std::string key =
            std::string(std::getenv("QMDAQ_REGISTRY_ROOT")) +
            "/HKEY_LOCAL_MACHINE/SOFTWARE/Microsoft/Windows/CurrentVersion/Uninstall/QmDaqAssistant";
        std::filesystem::create_directories(key);
        std::ofstream(key + "/InstallLocation") << "REG_SZ\n" << bin;
    }
};

// Another program ends the task (as a user would from the daemon's window or
// a clean-up program): the reader learns it, with a text saying so.
TEST_F(DaemonDeath, AReadLearnsThatAnotherProgramEndedItsTask)
{
    ASSERT_NO_FATAL_FAILURE(StartRoad());
    const std::string go = TestDir() + "/go";
    qmtest::Child client(
        QM_E2E_CLIENT,
        {"create", "t",  "aivoltage", "t",     "dev1/ain0", "",         "0",    "-10",           "10", "0",
         "timing", "t",  "0",         "1000",  "0",         "0",        "1000", "start",         "t",  "read",
         "t",      "10", "1",         "0",     "10.0",      "waitfile", go,     "readuntilfail", "t",  "100",
         "1",      "0",  "2.0",       "clear", "t",         "create",   "t",    "aivoltage",     "t",  "dev1/ain0",
         "",       "0",  "-10",       "10",    "0"},
        {});
    bool found = false;
    std::string out;
    found = qmtest::ReadUntil(client, "waiting", 60000, out, qmtest::Match::AtStart);
    ASSERT_TRUE(found) << out;
    ASSERT_EQ(e2e::ParseClient(out)["read"].rc, 10) << out;

    const invoke_result ended = Request("QmDaqGlobalTask", "TerminateTask,t");
    ASSERT_GE(ended.code, 0) << ended.message;
    std::ofstream(go).close();
    for (std::string line; !(line = client.ReadLine(60000)).empty();)
        out += line + "\n";
    EXPECT_EQ(client.Wait(15000), 0) << out;
    const ClientRun run = e2e::ParseClient(out);
    EXPECT_EQ(run["readuntilfail"].rc, Code(ErrorCode::TaskNotFound)) << out;
    EXPECT_EQ(run["readuntilfail"].message, "task \"t\" is gone: cleared by another program.") << out;
    // The channel is free again for this program.
    ASSERT_EQ(run.steps.size(), 10u) << out;
    EXPECT_EQ(run.steps[8].name, "create");
    EXPECT_EQ(run.steps[8].rc, 0) << out;
    EXPECT_EQ(run.steps[9].rc, 0) << run.steps[9].message;
}

TEST_F(DaemonDeath, ReadsFailWithACodeAndTheNextTaskGetsANewDaemon)
{
    ASSERT_NO_FATAL_FAILURE(StartRoad());
    RegisterDaemon();
    const std::string go = TestDir() + "/go";
    // "@": the task's name.
    const std::vector<std::string> task = {"aivoltage", "@", "dev1/ain0", "",     "0", "-10", "10",  "0",
                                           "timing",    "@", "0",         "1000", "0", "0",   "1000"};
    const auto steps_of = [&](const std::string& name) {
        std::vector<std::string> steps = {"create", name};
        for (const auto& s : task)
            steps.push_back(s == "@" ? name : s);
        steps.insert(steps.end(), {"start", name, "read", name, "100", "1", "0", "10.0"});
        return steps;
    };
    std::vector<std::string> steps = steps_of("before");
    steps.insert(steps.end(), {"waitfile", go, "readuntilfail", "before", "100", "1", "0", "2.0", "adddevice", address_,
                               "waitdevice", "dev1", "30"});
    const auto after = steps_of("after");
    steps.insert(steps.end(), after.begin(), after.end());

    qmtest::Child client(QM_E2E_CLIENT, steps, {});
    bool found = false;
    std::string out;
    found = qmtest::ReadUntil(client, "waiting", 60000, out, qmtest::Match::AtStart);
    ASSERT_TRUE(found) << out;
    const ClientRun first = e2e::ParseClient(out);
    for (const auto& step : first.steps)
        ASSERT_GE(step.rc, 0) << step.name << ": " << step.message;
    ASSERT_EQ(first["read"].rc, 100) << out;

    // The daemon dies as a crash would end it; its task and samples go with it.
    ::kill(daemon_->Pid(), SIGKILL);
    daemon_->Wait(15000);
    daemon_.reset();
    const ClientRun run = FinishClient(client, out, go, 120000);
    EXPECT_EQ(run.status, 0) << out;
    const e2e::Step& failed = run["readuntilfail"];
    EXPECT_EQ(failed.rc, Code(ErrorCode::TaskNotFound)) << out;
    EXPECT_NE(failed.message.find("\"before\" is gone"), std::string::npos) << failed.message;

    // The steps after it: a new daemon, the device again, a read.
    const Reads reads = ReadsAfterTheFailure(run);
    EXPECT_EQ(reads.all, 1) << out;
    EXPECT_EQ(reads.full, 1) << out;
    EXPECT_GT(LockHolder(LockFile()), 0) << "no daemon holds the data folder";
}

// The program added its device by address through the library; the daemon
// dies. The library gives the new daemon it starts the address again: the
// device comes back without the program adding it, and reads.
TEST_F(DaemonDeath, TheNewDaemonGetsTheAddressesTheProgramAdded)
{
    ASSERT_NO_FATAL_FAILURE(StartRoad({}, false));
    RegisterDaemon();
    const std::string go = TestDir() + "/go";
    // A task read once: create, a voltage channel, continuous timing, start, read.
    const auto steps_of = [](const std::string& name) {
        std::vector<std::string> steps;
        for (const auto& step : std::vector<std::vector<std::string>>{
                 {"create", name},
                 {"aivoltage", name, "dev1/ain0", "", "0", "-10", "10", "0"},
                 {"timing", name, "0", "1000", "0", "0", "1000"},
                 {"start", name},
                 {"read", name, "100", "1", "0", "10.0"},
             })
            steps.insert(steps.end(), step.begin(), step.end());
        return steps;
    };
    std::vector<std::string> steps = {"adddevice", address_, "waitdevice", "dev1", "60"};
    const auto before = steps_of("before");
    steps.insert(steps.end(), before.begin(), before.end());
    steps.insert(steps.end(),
                 {"waitfile", go, "readuntilfail", "before", "100", "1", "0", "2.0", "waitdevice", "dev1", "60"});
    const auto after = steps_of("after");
    steps.insert(steps.end(), after.begin(), after.end());

    qmtest::Child client(QM_E2E_CLIENT, steps, {});
    std::string out;
    ASSERT_TRUE(qmtest::ReadUntil(client, "waiting", 90000, out, qmtest::Match::AtStart)) << out;
    for (const auto& step : e2e::ParseClient(out).steps)
        ASSERT_GE(step.rc, 0) << step.name << ": " << step.message << "\n" << out;

    ::kill(daemon_->Pid(), SIGKILL);
    daemon_->Wait(15000);
    daemon_.reset();
    const ClientRun run = FinishClient(client, out, go, 120000);
    EXPECT_EQ(run.status, 0) << out;
    EXPECT_EQ(ReadsAfterTheFailure(run).full, 1) << out;
    EXPECT_GT(LockHolder(LockFile()), 0) << "no daemon holds the data folder";
}

}  // namespace

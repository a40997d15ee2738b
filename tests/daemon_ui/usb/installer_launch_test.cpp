// The elevated helper's launch: the helper checks, the exact argument vector,
// the child watch mapping exit statuses to the three answers, spawn failures,
// and a stop while the child runs. pkexec never runs: the spawn is injected
// and starts /bin/sh standing in for it.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "daemon_ui/usb/installer_launch.h"
#include "fake_sysfs.h"

namespace {

using namespace usblist;
using namespace std::chrono_literals;

// A stand-in helper file in a private folder, owned by the test's user.
std::string MakeHelper(const std::string& name = "helper", mode_t mode = 0755)
{
    // The folder is set to 0755 after it is made so the umask cannot leave it writable by others,
    // which CheckHelper would refuse, as the "in a folder others may change" case below shows.
    const std::string dir = usbtest::PrivateDir() + "/libexec";
    std::filesystem::create_directories(dir);
    ::chmod(dir.c_str(), 0755);
    const std::string path = dir + "/" + name;
    // The temporary stream is closed at the end of this statement, so the file is complete before
    // its mode is set. The mode parameter lets the tests make helpers writable by the group (0775)
    // or by others (0757).
    std::ofstream(path) << "#!/bin/sh\nexit 0\n";
    ::chmod(path.c_str(), mode);
    return path;
}

// Collects the answers that the launcher's sink delivers, possibly from another thread, under one
// mutex. Wait wakes on the first answer, and Count tells whether any more came.
class Answers {
public:
    std::function<void(InstallAnswer)> Sink()
    {
        // The sink captures this, so the Answers object must outlive every launcher that holds the
        // sink. Each test declares it before the launcher, so the launcher is destroyed first.
        return [this](InstallAnswer a) {
            std::lock_guard lock(mutex_);
            answers_.push_back(a);
            cv_.notify_all();
        };
    }
    std::optional<InstallAnswer> Wait(std::chrono::milliseconds timeout = 10s)
    {
        std::unique_lock lock(mutex_);
        // The predicate form ignores spurious wakeups. After the timeout (10 s by default) it
        // gives nullopt, so a child that never ends fails the test instead of hanging it.
        if (!cv_.wait_for(lock, timeout, [this] { return !answers_.empty(); })) return std::nullopt;
        return answers_.front();
    }
    size_t Count()
    {
        std::lock_guard lock(mutex_);
        return answers_.size();
    }

private:
    std::mutex mutex_;
    std::condition_variable cv_;
    std::vector<InstallAnswer> answers_;
};

// The helper goes with the program wherever the install put both (the
// default layout: bin/ and libexec/ under one prefix).
TEST(InstallerLaunch, TheHelperIsFoundBesideTheInstalledProgram)
{
    // The helper is looked up in libexec/qmdaq next to the program's bin folder under the same
    // prefix, for example /usr/bin/X becomes /usr/libexec/qmdaq/qmdaq-usb-setup. A space in the
    // prefix is kept unchanged.
    const struct {
        const char* program;
        const char* helper;
    } cases[] = {
        {"/usr/local/bin/QmDaqAssistant", "/usr/local/libexec/qmdaq/qmdaq-usb-setup"},
        {"/usr/bin/QmDaqAssistant", "/usr/libexec/qmdaq/qmdaq-usb-setup"},
        {"/home/u/pfx/bin/QmDaqAssistant", "/home/u/pfx/libexec/qmdaq/qmdaq-usb-setup"},
        {"/opt/q m/bin/QmDaqAssistant", "/opt/q m/libexec/qmdaq/qmdaq-usb-setup"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(InstalledHelperPath(c.program), c.helper) << c.program;
    // The running program's own place.
    const std::string self = std::filesystem::read_symlink("/proc/self/exe").string();
    // With no argument, the program path comes from the link /proc/self/exe.
    EXPECT_EQ(InstalledHelperPath(), InstalledHelperPath(self));
}

TEST(InstallerLaunch, HelperChecks)
{
    // MakeHelper's files belong to the user running the test, so this is the owner the good helper
    // must have.
    const uid_t me = ::getuid();
    const std::string good = MakeHelper();
    std::string why;
    EXPECT_TRUE(CheckHelper(good, me, why)) << why;

    // The link points at the good helper, so its refusal shows that the check does not follow
    // links.
    const std::string link = usbtest::PrivateDir() + "/libexec/link";
    std::filesystem::create_symlink(good, link);
    const std::string groupWritable = MakeHelper("group-writable", 0775);
    const std::string worldWritable = MakeHelper("world-writable", 0757);
    // The helper inside is itself 0755. Only its folder, mode 0777, makes it unacceptable.
    const std::string openDir = usbtest::PrivateDir() + "/open";
    std::filesystem::create_directories(openDir);
    ::chmod(openDir.c_str(), 0777);
    std::ofstream(openDir + "/helper") << "x";
    ::chmod((openDir + "/helper").c_str(), 0755);

    struct Case {
        const char* name;
        std::string path;
        uid_t owner;
    } cases[] = {
        {"missing", usbtest::PrivateDir() + "/libexec/absent", me},
        {"relative", "libexec/helper", me},
        {"empty", "", me},
        {"a folder", usbtest::PrivateDir() + "/libexec", me},
        {"a symbolic link", link, me},
        {"another owner", good, me + 1},
        {"group-writable", groupWritable, me},
        {"world-writable", worldWritable, me},
        {"in a folder others may change", openDir + "/helper", me},
    };
    // why is cleared for each case, so a message left from an earlier case cannot satisfy the
    // check that it is filled.
    for (const auto& c : cases) {
        why.clear();
        EXPECT_FALSE(CheckHelper(c.path, c.owner, why)) << c.name;
        EXPECT_FALSE(why.empty()) << c.name;
    }
}

TEST(InstallerLaunch, ArgumentVectorAndAnswersFromTheExitStatus)
{
    const std::string helper = MakeHelper();
    struct Case {
        const char* script;
        InstallAnswer answer;
    } cases[] = {
        {"exit 0", InstallAnswer::Installed},     {"exit 126", InstallAnswer::Cancelled},  // authentication dismissed
        {"exit 127", InstallAnswer::Failed},                                               // not authorised, no agent
        {"exit 1", InstallAnswer::Failed},                                                 // the helper failed
        {"kill -TERM $$", InstallAnswer::Failed},
    };
    for (const auto& c : cases) {
        std::vector<std::string> seen;
        InstallerLauncher::Config config;
        config.helper = helper;
        config.helperOwner = ::getuid();
        // The injected spawn records the argument vector the launcher built. It then runs the
        // case's script under /bin/sh, so the script's exit status, or its death by a signal,
        // drives the answer.
        config.spawn = [&](const std::vector<std::string>& argv) {
            seen = argv;
            return SpawnDetached({"/bin/sh", "-c", c.script});
        };
        Answers answers;
        auto launcher = std::make_unique<InstallerLauncher>(config);
        std::string why;
        // Launch succeeds as soon as the spawn returns a pid. The answer comes later, from the
        // watch on the child.
        ASSERT_TRUE(launcher->Launch("QM_DAQ (Interface 2)", "00000000DEADBEEF", answers.Sink(), why)) << why;
        // The description and the second value are separate elements of the vector, so no shell
        // ever parses them.
        EXPECT_EQ(seen, (std::vector<std::string>{"/usr/bin/pkexec", "--disable-internal-agent", helper,
                                                  "QM_DAQ (Interface 2)", "00000000DEADBEEF"}));
        // Statuses map as follows: 0 gives Installed, 126 gives Cancelled, and 127, 1 or death by
        // SIGTERM give Failed.
        auto answer = answers.Wait();
        ASSERT_TRUE(answer) << c.script;
        EXPECT_EQ(*answer, c.answer) << c.script;
        launcher.reset();  // its watcher has ended: a second answer would be in
        EXPECT_EQ(answers.Count(), 1u) << c.script;
    }
}

TEST(InstallerLaunch, RefusedHelperAndFailedSpawnGiveNoAnswer)
{
    Answers answers;
    std::string why;
    int spawns = 0;
    InstallerLauncher::Config config;
    config.helper = MakeHelper();
    config.helperOwner = ::getuid() + 1;  // not the owner it must have
    config.spawn = [&](const std::vector<std::string>&) {
        ++spawns;
        // A result of -1 acts as a spawn that could not start a child.
        return pid_t(-1);
    };
    {
        InstallerLauncher launcher(config);
        // The owner check refuses the helper before any spawn: why names the ownership, and the
        // spawn counter stays 0.
        EXPECT_FALSE(launcher.Launch("QM_DAQ", "0", answers.Sink(), why));
        EXPECT_NE(why.find("not owned"), std::string::npos) << why;
        EXPECT_EQ(spawns, 0);
    }
    config.helperOwner = ::getuid();
    {
        InstallerLauncher launcher(config);
        // With the right owner the spawn is called once, and its -1 makes Launch fail.
        EXPECT_FALSE(launcher.Launch("QM_DAQ", "0", answers.Sink(), why));
        EXPECT_EQ(spawns, 1);
    }
    // pkexec itself missing.
    config.spawn = nullptr;
    // Without an injected spawn the launcher starts config.pkexec, and that path does not exist
    // here.
    config.pkexec = usbtest::PrivateDir() + "/no-pkexec";
    {
        InstallerLauncher launcher(config);
        EXPECT_FALSE(launcher.Launch("QM_DAQ", "0", answers.Sink(), why));
    }
    // None of the three failed launches produced an answer.
    EXPECT_EQ(answers.Count(), 0u);
}

TEST(InstallerLaunch, StoppingWhileTheChildRunsGivesNoAnswer)
{
    Answers answers;
    pid_t child = -1;
    InstallerLauncher::Config config;
    config.helper = MakeHelper();
    config.helperOwner = ::getuid();
    config.spawn = [&](const std::vector<std::string>&) {
        // sleep 30 outlives the launcher, and its pid is kept so that the test can end the child
        // itself.
        child = SpawnDetached({"/bin/sleep", "30"});
        return child;
    };
    const auto start = std::chrono::steady_clock::now();
    {
        // The launcher is destroyed at the end of this block while the child still runs. Its
        // destruction must not wait for the child or give an answer.
        InstallerLauncher launcher(config);
        std::string why;
        ASSERT_TRUE(launcher.Launch("QM_DAQ", "0", answers.Sink(), why)) << why;
    }
    // Far less than the 30 s the child lives.
    EXPECT_LT(std::chrono::steady_clock::now() - start, 15s);
    EXPECT_EQ(answers.Count(), 0u);
    ASSERT_GT(child, 0);
    ::kill(child, SIGKILL);
    int status = 0;
    EXPECT_EQ(::waitpid(child, &status, 0), child);
}

// The daemon blocks its stop signals in every thread; the helper it starts
// blocks none, so it can be stopped as usual.
TEST(InstallerLaunch, SpawnDetachedStartsANewSessionWithQuietStdioAndNoSignalBlocked)
{
    const std::string out = usbtest::PrivateDir() + "/sid";
    sigset_t stop, before;
    sigemptyset(&stop);
    sigaddset(&stop, SIGTERM);
    sigaddset(&stop, SIGINT);
    // SIGTERM and SIGINT are blocked in this thread before the spawn, and the old mask is restored
    // after it. The child would inherit this mask unless SpawnDetached clears it.
    ASSERT_EQ(::pthread_sigmask(SIG_BLOCK, &stop, &before), 0);
    // The sixth field of /proc/PID/stat is the session id. The first five words (pid, command,
    // state, parent pid, process group) go into a to e.
    pid_t pid = SpawnDetached({"/bin/sh", "-c",
                               "read a b c d e sid rest < /proc/$$/stat; echo $sid > " + out +
                                   "; ls -l /proc/$$/fd/0 >> " + out + "; grep SigBlk: /proc/$$/status >> " + out});
    ASSERT_EQ(::pthread_sigmask(SIG_SETMASK, &before, nullptr), 0);
    ASSERT_GT(pid, 0);
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    std::ifstream in(out);
    std::string sid, fd0, blocked;
    in >> sid;
    std::getline(in, fd0);
    std::getline(in, fd0);
    std::getline(in, blocked);
    // A session id equal to the child's pid means that the child leads a new session.
    EXPECT_EQ(std::stol(sid), static_cast<long>(pid));
    EXPECT_NE(fd0.find("/dev/null"), std::string::npos) << fd0;
    // SigBlk is a hexadecimal mask of blocked signals, so a mask with no bits set means none is
    // blocked.
    EXPECT_EQ(blocked, "SigBlk:\t0000000000000000") << blocked;
    // An empty argument vector starts nothing and gives -1.
    EXPECT_EQ(SpawnDetached({}), -1);
}

}  // namespace

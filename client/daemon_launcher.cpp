#include "client/daemon_launcher.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <sys/file.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <mutex>
#include <memory>
#include <thread>

#include "client/online_device_manager.h"
#include "common/data_folder.h"
#include "platform/registry.h"

extern char** environ;

namespace qm_launcher {

namespace {

using Clock = std::chrono::steady_clock;

// The daemons this process started, for the restart after one has ended.
struct StartRecord {
    std::mutex mutex;
    Clock::time_point started{};
    std::shared_ptr<std::atomic<bool>> ended;  // of the last start; none before it
    std::atomic<Clock::rep> next_check{0};
};

StartRecord& Starts()
{
    static StartRecord* const record = new StartRecord;  // never destroyed
    return *record;
}

// Starts the daemon and notes it (under the record's mutex); false when it
// could not be started.
bool StartNoted(StartRecord& record, const std::string& path)
{
    auto ended = std::make_shared<std::atomic<bool>>(false);
    if (StartDetachedProgram(path, [ended] { *ended = true; }) < 0) return false;
    record.started = Clock::now();
    record.ended = std::move(ended);
    return true;
}

// How long a new daemon is given to come up and take the addresses.
constexpr auto kAddAgainWindow = std::chrono::seconds(30);

// A new daemon knows none of the addresses the program gave the one that
// ended: they are given again, in the background, once it runs.
void AddDevicesAgain() noexcept
{
    auto* const cache = qm_module::online_device_manager::built_instance();
    if (cache == nullptr || cache->added_addresses().empty()) return;
    try {
        std::thread([cache] {
            try {
                const auto deadline = Clock::now() + kAddAgainWindow;
                while (!DaemonRunning() && Clock::now() < deadline)
                    std::this_thread::sleep_for(std::chrono::milliseconds(50));
                cache->add_devices_again(deadline);
            } catch (...) {
                // The program's own calls report what fails.
            }
        }).detach();
    } catch (...) {
        // No thread: the program adds its devices itself.
    }
}

}  // namespace

std::optional<std::string> ReadInstallLocation()
{
    return platform::ReadRegistryString(kInstallHive, kUninstallKey, kInstallLocationValue, kMaxInstallLocation);
}

std::string MakeDaemonExecutablePath(const std::optional<std::string>& location)
{
    if (!location) return kDaemonProgramName;
    std::string path = *location;
    if (path.empty() || path.back() != '/') path += '/';
    return path + kDaemonProgramName;
}

const std::string& DaemonExecutablePath()
{
    static const std::string* const path = new std::string(MakeDaemonExecutablePath(ReadInstallLocation()));
    return *path;
}

bool IsDaemonLockHeld(const std::string& folder)
{
    const std::string path = folder + kDaemonLockName + ".lock";
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
    if (fd < 0) return false;
    int rc;
    do {
        rc = ::flock(fd, LOCK_SH | LOCK_NB);
    } while (rc != 0 && errno == EINTR);
    const bool held = rc != 0 && errno == EWOULDBLOCK;
    ::close(fd);  // releases the probe's own lock
    return held;
}

bool DaemonRunning()
{
    return IsDaemonLockHeld(GetDataFolder());
}

pid_t StartDetachedProgram(const std::string& path, std::function<void()> on_exit)
{
    posix_spawnattr_t attr;
    posix_spawn_file_actions_t actions;
    if (int rc = posix_spawnattr_init(&attr); rc != 0) {
        errno = rc;
        return -1;
    }
    if (int rc = posix_spawn_file_actions_init(&actions); rc != 0) {
        posix_spawnattr_destroy(&attr);
        errno = rc;
        return -1;
    }
    sigset_t none;
    sigset_t all;
    sigemptyset(&none);
    sigfillset(&all);
    sigdelset(&all, SIGKILL);
    sigdelset(&all, SIGSTOP);
    int rc = posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSID | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
    if (rc == 0) rc = posix_spawnattr_setsigmask(&attr, &none);
    if (rc == 0) rc = posix_spawnattr_setsigdefault(&attr, &all);
    for (int fd = 0; fd <= 2 && rc == 0; ++fd)
        rc = posix_spawn_file_actions_addopen(&actions, fd, "/dev/null", fd == 0 ? O_RDONLY : O_WRONLY, 0);
    if (rc == 0) rc = posix_spawn_file_actions_addclosefrom_np(&actions, 3);
    pid_t pid = -1;
    if (rc == 0) {
        char* const argv[] = {const_cast<char*>(path.c_str()), nullptr};
        rc = path.find('/') == std::string::npos ? ::posix_spawnp(&pid, path.c_str(), &actions, &attr, argv, environ)
                                                 : ::posix_spawn(&pid, path.c_str(), &actions, &attr, argv, environ);
    }
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attr);
    if (rc != 0) {
        errno = rc;
        return -1;
    }
    try {
        // A daemon that ends early does not stay a zombie of the host. When the
        // host reaps children itself, waitpid just finds none.
        std::thread([pid, on_exit = std::move(on_exit)] {
            pid_t reaped;
            while ((reaped = ::waitpid(pid, nullptr, 0)) < 0 && errno == EINTR) {
            }
            if (reaped == pid && on_exit) on_exit();
        }).detach();
    } catch (...) {
        // No thread: the child is reaped by the host, or when it ends.
    }
    return pid;
}

void RunDaemonLauncher(const std::string& folder, const std::string& program_path,
                       const std::function<void()>& prime) noexcept
{
    try {
        // The daemon of this data folder runs when it holds the folder's lock,
        // whatever else of its name runs. Whether the start worked shows in
        // the requests that follow.
        if (!IsDaemonLockHeld(folder)) {
            StartRecord& record = Starts();
            std::lock_guard lock(record.mutex);
            StartNoted(record, program_path);
        }
        if (prime) prime();
    } catch (...) {
        // The exported functions report the failures of their own requests.
    }
}

void DaemonLauncherThread() noexcept
{
    RunDaemonLauncher(GetDataFolder(), DaemonExecutablePath(), [] {
        // Building the cache fetches the list once; the daemon may just have
        // come up, so it is asked once more.
        (void)qm_module::online_device_manager::instance().get_devices();
    });
}

void RestartDaemonIfEnded() noexcept
{
    try {
        StartRecord& record = Starts();
        const auto now = Clock::now();
        auto next = record.next_check.load(std::memory_order_relaxed);
        if (now.time_since_epoch().count() < next) return;
        const auto after = (now + kDaemonCheckInterval).time_since_epoch().count();
        if (!record.next_check.compare_exchange_strong(next, after)) return;  // another thread looks
        const std::string& folder = GetDataFolder();
        if (folder.empty() || IsDaemonLockHeld(folder)) return;
        // Unlike the start at load, this start repeats whenever the daemon
        // the library used has ended: a program outlives its daemon.
        std::lock_guard lock(record.mutex);
        if (record.ended) {
            const auto since = now - record.started;
            if (since < kDaemonRestartPause || (!*record.ended && since < kDaemonStartGrace)) return;
        }
        if (StartNoted(record, DaemonExecutablePath())) AddDevicesAgain();
    } catch (...) {
        // The requests that follow report what failed.
    }
}

}  // namespace qm_launcher

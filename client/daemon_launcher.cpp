#include "client/daemon_launcher.h"

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <memory>
#include <thread>

#include "client/online_device_manager.h"
#include "platform/registry.h"

extern char** environ;

namespace qm_launcher {

namespace {

std::string ReadLineOf(const std::string& path)
{
    std::ifstream in(path);
    std::string line;
    std::getline(in, line);
    return line;
}

std::string ExecutableBaseName(const std::string& pid)
{
    char target[4096];
    const ssize_t n = ::readlink(("/proc/" + pid + "/exe").c_str(), target, sizeof target - 1);
    if (n <= 0) return {};
    std::string path(target, static_cast<std::size_t>(n));
    constexpr std::string_view deleted = " (deleted)";
    if (path.size() > deleted.size() && path.compare(path.size() - deleted.size(), deleted.size(), deleted) == 0)
        path.resize(path.size() - deleted.size());
    return path.substr(path.rfind('/') + 1);
}

// An ended process not yet reaped by its parent.
bool IsZombie(const std::string& pid)
{
    const std::string stat = ReadLineOf("/proc/" + pid + "/stat");
    const auto close = stat.rfind(')');
    return close != std::string::npos && close + 2 < stat.size() && stat[close + 2] == 'Z';
}

bool AllDigits(const char* text)
{
    if (!*text) return false;
    for (; *text; ++text)
        if (*text < '0' || *text > '9') return false;
    return true;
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

bool IsProcessRunning(const std::string& name)
{
    const std::unique_ptr<DIR, int (*)(DIR*)> proc(::opendir("/proc"), ::closedir);
    if (!proc) return false;
    while (const dirent* entry = ::readdir(proc.get())) {
        if (!AllDigits(entry->d_name)) continue;
        const std::string pid = entry->d_name;
        std::string comm = ReadLineOf("/proc/" + pid + "/comm");
        if (comm.empty()) comm = ExecutableBaseName(pid);
        if (comm != name || IsZombie(pid)) continue;
        // Only this user's daemon serves this user's data folder.
        struct stat st {};
        if (::stat(("/proc/" + pid).c_str(), &st) == 0 && st.st_uid == ::getuid()) return true;
    }
    return false;
}

pid_t StartDetachedProgram(const std::string& path)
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
        std::thread([pid] {
            while (::waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
            }
        }).detach();
    } catch (...) {
        // No thread: the child is reaped by the host, or when it ends.
    }
    return pid;
}

void RunDaemonLauncher(const std::string& program_name, const std::string& program_path,
                       const std::function<void()>& prime) noexcept
{
    try {
        // Whether the start worked shows in the requests that follow.
        if (!IsProcessRunning(program_name)) (void)StartDetachedProgram(program_path);
        if (prime) prime();
    } catch (...) {
        // The exported functions report the failures of their own requests.
    }
}

void DaemonLauncherThread() noexcept
{
    RunDaemonLauncher(kDaemonProgramName, DaemonExecutablePath(), [] {
        // Building the cache fetches the list once; the daemon may just have
        // come up, so it is asked once more.
        (void)qm_module::online_device_manager::instance().get_devices();
    });
}

}  // namespace qm_launcher

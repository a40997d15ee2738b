/*
 * Checks, starts and watches an elevated helper process, turning its exit into an InstallAnswer
 * for a caller's callback. Launch runs CheckHelper on the configured path, builds the argument
 * vector, spawns the child through the configured spawn function or SpawnDetached, then hands the
 * pid to a watcher thread kept in watchers_. Each watcher waits on a process descriptor or,
 * lacking one, polls waitpid every 100 ms, and reports once through Report. Every watcher also
 * listens on the shared eventfd stopFd_, which the destructor writes to end all watches before
 * joining the threads.
 */
#include "daemon_ui/usb/installer_launch.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/eventfd.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>

extern char** environ;

namespace usblist {

InstallAnswer AnswerFromWaitStatus(int status)
{
    // A child ended by a signal is a failure, whatever the signal.
    if (!WIFEXITED(status)) return InstallAnswer::Failed;
    switch (WEXITSTATUS(status)) {
    case 0:
        return InstallAnswer::Installed;
    case 126:
        return InstallAnswer::Cancelled;
    default:
        return InstallAnswer::Failed;
    }
}

std::string InstalledHelperPath(const std::string& program)
{
    const std::filesystem::path from_bindir = QM_USB_SETUP_FROM_BINDIR;
    // An absolute build-time value is used as is; a relative one such as "../libexec/h" resolves
    // against the program's folder, so "/usr/bin/p" gives "/usr/libexec/h" after lexically_normal.
    if (from_bindir.is_absolute()) return from_bindir.string();
    std::string self = program;
    if (self.empty()) {
        char path[4096];
        // readlink does not terminate the buffer, so only its returned length n is copied.
        const ssize_t n = ::readlink("/proc/self/exe", path, sizeof path - 1);
        if (n <= 0) return {};
        self.assign(path, static_cast<std::size_t>(n));
    }
    return (std::filesystem::path(self).parent_path() / from_bindir).lexically_normal().string();
}

bool CheckHelper(const std::string& path, uid_t owner, std::string& why)
{
    if (path.empty() || path[0] != '/') {
        why = "the helper path \"" + path + "\" is not absolute";
        return false;
    }
    struct stat st {};
    // lstat rather than stat, so a symbolic link at path fails the regular-file check below
    // instead of being followed.
    if (::lstat(path.c_str(), &st) != 0) {
        why = "the helper \"" + path + "\" cannot be found: " + std::strerror(errno);
        return false;
    }
    if (!S_ISREG(st.st_mode)) {
        why = "the helper \"" + path + "\" is not a regular file";
        return false;
    }
    if (st.st_uid != owner) {
        why = "the helper \"" + path + "\" is not owned by uid " + std::to_string(owner);
        return false;
    }
    if (st.st_mode & (S_IWGRP | S_IWOTH)) {
        why = "the helper \"" + path + "\" is writable by group or others";
        return false;
    }
    const auto slash = path.rfind('/');
    // A helper right under the root, such as "/h", has slash at 0 and gets "/" as its folder.
    const std::string folder = slash == 0 ? "/" : path.substr(0, slash);
    struct stat dir {};
    if (::stat(folder.c_str(), &dir) != 0 || !S_ISDIR(dir.st_mode)) {
        why = "the helper's folder \"" + folder + "\" cannot be read";
        return false;
    }
    // Only the immediate folder is checked; it may belong to root as well as to owner.
    if ((dir.st_uid != owner && dir.st_uid != 0) || (dir.st_mode & (S_IWGRP | S_IWOTH))) {
        why = "the helper's folder \"" + folder + "\" may be changed by other users";
        return false;
    }
    return true;
}

std::vector<std::string> InstallerArgv(const std::string& pkexec, const std::string& helper,
                                       const std::string& descriptionPart, const std::string& handle)
{
    // Each part stays one argument; nothing passes through a shell.
    return {pkexec, "--disable-internal-agent", helper, descriptionPart, handle};
}

pid_t SpawnDetached(const std::vector<std::string>& argv)
{
    if (argv.empty()) {
        errno = EINVAL;
        return -1;
    }
    std::vector<char*> args;
    for (const auto& a : argv)
        args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // Descriptors 0 to 2 are reopened on /dev/null (read for stdin, write for the others) and
    // every descriptor from 3 up is closed in the child.
    for (int fd = 0; fd < 3; ++fd)
        posix_spawn_file_actions_addopen(&actions, fd, "/dev/null", fd == 0 ? O_RDONLY : O_WRONLY, 0);
    posix_spawn_file_actions_addclosefrom_np(&actions, 3);
    posix_spawnattr_t attr;
    posix_spawnattr_init(&attr);
    sigset_t none, all;
    sigemptyset(&none);
    sigfillset(&all);
    posix_spawnattr_setsigmask(&attr, &none);
    // The child starts with an empty signal mask, every signal at its default action, and in its
    // own session.
    posix_spawnattr_setsigdefault(&attr, &all);
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSID | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
    pid_t pid = -1;
    // posix_spawn takes argv[0] as a path without searching PATH and returns its error code
    // instead of setting errno, hence the copy below.
    int rc = posix_spawn(&pid, argv[0].c_str(), &actions, &attr, args.data(), environ);
    posix_spawnattr_destroy(&attr);
    posix_spawn_file_actions_destroy(&actions);
    if (rc != 0) {
        errno = rc;
        return -1;
    }
    return pid;
}

InstallerLauncher::InstallerLauncher(Config config) : config_(std::move(config))
{
    // On failure stopFd_ stays -1 and every Launch refuses.
    stopFd_ = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
}

InstallerLauncher::~InstallerLauncher()
{
    if (stopFd_ >= 0) {
        // Nothing reads the eventfd, so its count stays non-zero and every watcher, current or
        // still polling, sees it readable.
        uint64_t one = 1;
        ssize_t n = ::write(stopFd_, &one, sizeof one);
        (void)n;
    }
    std::vector<std::thread> watchers;
    {
        std::lock_guard lock(mutex_);
        // Threads are joined outside the lock; stopFd_ is closed only after all joins because the
        // watchers poll it.
        watchers.swap(watchers_);
    }
    for (auto& t : watchers)
        if (t.joinable()) t.join();
    if (stopFd_ >= 0) ::close(stopFd_);
}

bool InstallerLauncher::Launch(const std::string& descriptionPart, const std::string& handle,
                               std::function<void(InstallAnswer)> onAnswer, std::string& why)
{
    if (stopFd_ < 0) {
        why = "no event descriptor for the watch";
        return false;
    }
    if (!CheckHelper(config_.helper, config_.helperOwner, why)) return false;
    const auto argv = InstallerArgv(config_.pkexec, config_.helper, descriptionPart, handle);
    // Cleared so the message reflects only the spawn; a spawn function that leaves errno at 0 is
    // reported as ENOENT.
    errno = 0;
    pid_t pid = config_.spawn ? config_.spawn(argv) : SpawnDetached(argv);
    if (pid <= 0) {
        why = std::string("\"") + config_.pkexec + "\" cannot be started: " + std::strerror(errno ? errno : ENOENT);
        return false;
    }
    try {
        std::lock_guard lock(mutex_);
        // The lambda runs Watch on a new thread; creating the thread can throw std::system_error.
        watchers_.emplace_back([this, pid, onAnswer = std::move(onAnswer)] { Watch(pid, onAnswer); });
    } catch (const std::system_error&) {
        // No thread for the watch: wait here rather than leave the child unseen.
        Watch(pid, onAnswer);
    }
    return true;
}

namespace {

void Report(const std::function<void(InstallAnswer)>& onAnswer, InstallAnswer answer)
{
    // Exceptions from the callback are swallowed so none escapes the watcher thread.
    if (!onAnswer) return;
    try {
        onAnswer(answer);
    } catch (...) {
        // Nothing leaves the watcher thread.
    }
}

}  // namespace

void InstallerLauncher::Watch(pid_t pid, const std::function<void(InstallAnswer)>& onAnswer)
{
    int pidfd = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
    for (;;) {
        if (pidfd >= 0) {
            pollfd fds[2] = {{pidfd, POLLIN, 0}, {stopFd_, POLLIN, 0}};
            int n = ::poll(fds, 2, -1);
            if (n < 0 && errno == EINTR) continue;
            // A stop request ends the watch without reporting; the descriptor is closed after the
            // loop.
            if (n < 0 || (fds[1].revents & POLLIN)) break;
            // The pidfd becomes readable when the child ends; only then does the blocking waitpid
            // below run, which returns at once and reaps it.
            if (fds[0].revents == 0) continue;
        } else {
            // No process descriptors here: look every 100 ms.
            pollfd stop{stopFd_, POLLIN, 0};
            int n = ::poll(&stop, 1, 100);
            if (n > 0) break;
            int status = 0;
            pid_t r = ::waitpid(pid, &status, WNOHANG);
            // 0 means still running; any other result than the pid, such as ECHILD, reports
            // Failed.
            if (r == 0 || (r < 0 && errno == EINTR)) continue;
            Report(onAnswer, r == pid ? AnswerFromWaitStatus(status) : InstallAnswer::Failed);
            return;
        }
        int status = 0;
        pid_t r;
        do {
            r = ::waitpid(pid, &status, 0);
        } while (r < 0 && errno == EINTR);
        ::close(pidfd);
        Report(onAnswer, r == pid ? AnswerFromWaitStatus(status) : InstallAnswer::Failed);
        return;
    }
    if (pidfd >= 0) ::close(pidfd);
}

}  // namespace usblist

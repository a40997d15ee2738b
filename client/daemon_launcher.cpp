#include "client/daemon_launcher.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fmt/format.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "client/library_state.h"
#include "common/daemon_start.h"
#include "common/data_folder.h"
#include "common/error_codes.h"
#include "platform/data_folder.h"
#include "platform/registry.h"

extern char** environ;

namespace qm_launcher {

namespace {

using Clock = std::chrono::steady_clock;

StartRecord& Starts()
{
    return Library().Starts();
}

// Texts of the library do not follow the host's locale: no strerror.
std::string ErrnoText(int e)
{
    switch (e) {
    case ENOENT:
        return "no such file";
    case EACCES:
        return "permission denied";
    case ENOEXEC:
        return "not a program this system can run";
    case ENOTDIR:
        return "a part of the path is not a folder";
    case ELOOP:
        return "too many symbolic links";
    case ENAMETOOLONG:
        return "the path is too long";
    case ENOMEM:
        return "out of memory";
    case EAGAIN:
        return "too many processes";
    case ETXTBSY:
        return "the file is being written";
    default:
        if (const char* name = ::strerrorname_np(e)) return fmt::format("error {}", name);
        return fmt::format("error {}", e);
    }
}

std::string WaitStatusText(int status)
{
    if (WIFEXITED(status)) return fmt::format("with exit status {}", WEXITSTATUS(status));
    if (WIFSIGNALED(status)) {
        const char* name = ::sigabbrev_np(WTERMSIG(status));
        return name ? fmt::format("on signal SIG{}", name) : fmt::format("on signal {}", WTERMSIG(status));
    }
    return "";
}

invoke_result Failure(const DaemonProgram& program, const std::string& why)
{
    return {Code(ErrorCode::DaemonNotStarted),
            fmt::format("the daemon could not be started: \"{}\" {} ({}).", program.path, why, program.origin)};
}

void SetFailure(StartRecord& record, std::optional<invoke_result> failure)
{
    record.failed = failure.has_value();
    record.failure = std::move(failure);
}

// Something accepts connections at endpoint. Only "ipc://" endpoints are
// looked at; any other counts as listened.
bool Listened(const std::string& endpoint)
{
    constexpr std::string_view kIpc = "ipc://";
    if (endpoint.compare(0, kIpc.size(), kIpc) != 0) return true;
    const std::string path = endpoint.substr(kIpc.size());
    sockaddr_un address{};
    if (path.size() >= sizeof address.sun_path) return true;
    address.sun_family = AF_UNIX;
    std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (fd < 0) return true;
    const int saved = errno;
    const int rc = ::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address);
    const bool listened = rc == 0 || errno == EAGAIN || errno == EINPROGRESS;
    ::close(fd);
    errno = saved;
    return listened;
}

// Starts program and notes it (under the record's mutex). A program that
// cannot be started, or that ends while no daemon holds folder's lock, leaves
// its failure.
bool StartNoted(StartRecord& record, const std::string& folder, const DaemonProgram& program)
{
    const std::uint64_t number = ++record.starts;
    if (auto why = WhyNotStartable(program.path)) {
        SetFailure(record, Failure(program, *why));
        return false;
    }
    auto ended = std::make_shared<std::atomic<bool>>(false);
    const auto started = Clock::now();
    const pid_t pid = StartDetachedProgram(program.path, [ended, number, folder, program, started](int status) {
        *ended = true;
        // One that found another daemon running ends too, and one that ran
        // for a while is started again by the next call: no failure.
        if (Clock::now() - started > kDaemonStartGrace || IsDaemonLockHeld(folder)) return;
        StartRecord& r = Starts();
        std::lock_guard lock(r.mutex);
        if (r.starts == number)
            SetFailure(r, Failure(program, fmt::format("ended {} while no daemon ran for the data folder; run it "
                                                       "by hand to see why",
                                                       WaitStatusText(status))));
    });
    if (pid < 0) {
        const int e = errno;
        SetFailure(record, Failure(program, program.path.find('/') == std::string::npos && e == ENOENT
                                                ? std::string("is not found on PATH")
                                                : "cannot be started: " + ErrnoText(e)));
        return false;
    }
    record.started = started;
    record.ended = std::move(ended);
    SetFailure(record, std::nullopt);
    return true;
}

// Starts the registered daemon unless one holds the data folder's lock, or
// one this process started may still be coming up, or was started within
// kDaemonRestartPause; true when it was started.
bool StartUnlessRunning(Clock::time_point now)
{
    const std::string& folder = GetDataFolder();
    if (folder.empty() || IsDaemonLockHeld(folder)) return false;
    StartRecord& record = Starts();
    std::lock_guard lock(record.mutex);
    // A start that failed is tried again at the next look: the call that
    // follows reports what a start gives now, not what the last one gave.
    if (record.ended && !record.failed) {
        const auto since = now - record.started;
        if (since < kDaemonRestartPause || (!*record.ended && since < kDaemonStartGrace)) return false;
    }
    return StartNoted(record, folder, RegisteredDaemon());
}

// How long a new daemon is given to come up and take the addresses.
constexpr auto kAddAgainWindow = std::chrono::seconds(30);

// A new daemon knows none of the addresses the program gave the one that
// ended: they are given again, in the background, once it runs.
void AddDevicesAgain() noexcept
{
    auto* const cache = Library().BuiltDevices();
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

// The base of this process's data folder as an absolute path, where it is
// relative (a relative PUBLIC or HOME, or the current folder): the daemon
// runs in "/". Empty where the base is absolute already.
std::string AbsolutePublicFolder()
{
    const std::string cwd = platform::CurrentDirectory();
    for (const char* name : {"PUBLIC", "HOME"}) {
        const char* value = std::getenv(name);
        if (value == nullptr || *value == '\0') continue;
        if (*value == '/' || cwd.empty()) return {};
        return cwd + "/" + value + (name[0] == 'H' ? "/Public" : "");
    }
    return cwd;
}

}  // namespace

std::optional<std::string> ReadInstallLocation(std::string* file)
{
    return platform::ReadRegistryString(kInstallHive, kUninstallKey, kInstallLocationValue, kMaxInstallLocation, file);
}

std::string MakeDaemonExecutablePath(const std::optional<std::string>& location)
{
    if (!location) return kDaemonProgramName;
    std::string path = *location;
    if (path.empty() || path.back() != '/') path += '/';
    return path + kDaemonProgramName;
}

DaemonProgram FindDaemonProgram()
{
    std::string file;
    const auto location = ReadInstallLocation(&file);
    DaemonProgram program{MakeDaemonExecutablePath(location), {}};
    if (location) {
        program.origin = fmt::format("its folder is the \"{}\" of {}", kInstallLocationValue, file);
    } else if (!file.empty()) {
        program.origin = fmt::format(
            "{} is no regular file with a text value of at most {} bytes, and no later registry store has one", file,
            kMaxInstallLocation);
    } else {
        std::string roots;
        for (const auto& root : platform::RegistryRoots())
            roots += (roots.empty() ? "" : " or ") + root;
        program.origin = fmt::format("no \"{}\" in the registry store {}", kInstallLocationValue, roots);
    }
    return program;
}

const DaemonProgram& RegisteredDaemon()
{
    return Library().Daemon();
}

const std::string& DaemonExecutablePath()
{
    return RegisteredDaemon().path;
}

bool IsDaemonLockHeld(const std::string& folder)
{
    const std::string path = folder + kDaemonLockName + ".lock";
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
    // Out of descriptors or memory nothing can be told: taken as held, so
    // that no daemon is started, nor a request given up, on that ground.
    if (fd < 0) return errno == EMFILE || errno == ENFILE || errno == ENOMEM;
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

std::optional<std::string> WhyNotStartable(const std::string& path)
{
    if (path.find('/') == std::string::npos) return std::nullopt;  // PATH: the spawn tells
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0)
        return errno == ENOENT ? std::string("does not exist") : "cannot be looked at: " + ErrnoText(errno);
    if (S_ISDIR(st.st_mode)) return "is a folder";
    if (!S_ISREG(st.st_mode)) return "is not a regular file";
    if (::access(path.c_str(), X_OK) != 0) return "is not executable: " + ErrnoText(errno);
    return std::nullopt;
}

pid_t StartDetachedProgram(const std::string& path, std::function<void(int status)> on_exit)
{
    // This process's environment, marked as a start by the library.
    const std::string mark = std::string(kStartedByLibraryVariable) + "=1";
    const std::string public_folder = AbsolutePublicFolder();
    const std::string public_entry = "PUBLIC=" + public_folder;
    std::vector<char*> environment;
    for (char** e = environ; e && *e; ++e) {
        if (std::strncmp(*e, mark.c_str(), std::strlen(kStartedByLibraryVariable) + 1) == 0) continue;
        if (!public_folder.empty() && std::strncmp(*e, "PUBLIC=", 7) == 0) continue;
        environment.push_back(*e);
    }
    environment.push_back(const_cast<char*>(mark.c_str()));
    if (!public_folder.empty()) environment.push_back(const_cast<char*>(public_entry.c_str()));
    environment.push_back(nullptr);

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
    // As daemons do: no folder of the program's is kept busy.
    if (rc == 0) rc = posix_spawn_file_actions_addchdir_np(&actions, "/");
    pid_t pid = -1;
    if (rc == 0) {
        char* const argv[] = {const_cast<char*>(path.c_str()), nullptr};
        // The spawn reports a failed exec (not found, not executable) itself.
        rc = path.find('/') == std::string::npos
                 ? ::posix_spawnp(&pid, path.c_str(), &actions, &attr, argv, environment.data())
                 : ::posix_spawn(&pid, path.c_str(), &actions, &attr, argv, environment.data());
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
            int status = 0;
            pid_t reaped;
            while ((reaped = ::waitpid(pid, &status, 0)) < 0 && errno == EINTR) {
            }
            if (reaped == pid && on_exit) on_exit(status);
        }).detach();
    } catch (...) {
        // No thread: the child is reaped by the host, or when it ends.
    }
    return pid;
}

void RunDaemonLauncher(const std::string& folder, const DaemonProgram& program,
                       const std::function<void()>& prime) noexcept
{
    try {
        // The daemon of this data folder runs when it holds the folder's lock,
        // whatever else of its name runs. A start that failed is noted: the
        // requests that follow give its text at once.
        if (!IsDaemonLockHeld(folder)) {
            StartRecord& record = Starts();
            std::lock_guard lock(record.mutex);
            StartNoted(record, folder, program);
        }
        if (prime) prime();
    } catch (...) {
        // The exported functions report the failures of their own requests.
    }
}

void DaemonLauncherThread() noexcept
{
    try {
        RunDaemonLauncher(GetDataFolder(), RegisteredDaemon(), [] {
            // Building the cache fetches the list once; the daemon may just have
            // come up, so it is asked once more, within the same time: a
            // daemon that does not answer keeps the first call waiting no
            // longer than one request.
            const CallDeadline deadline{std::chrono::milliseconds(kDefaultRequestTimeoutMs)};
            auto& cache = Library().Devices();
            if (!CallDeadline::Over()) (void)cache.get_devices();
        });
    } catch (...) {
        // As above.
    }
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
        // Unlike the start at load, this start repeats whenever the daemon
        // the library used has ended: a program outlives its daemon.
        if (StartUnlessRunning(now)) AddDevicesAgain();
    } catch (...) {
        // The requests that follow report what failed.
    }
}

std::optional<invoke_result> LastStartFailure()
{
    StartRecord& record = Starts();
    if (!record.failed) return std::nullopt;
    std::lock_guard lock(record.mutex);
    return record.failure;
}

std::optional<std::string> ExplainTimeout(int timeout_ms)
{
    try {
        if (DaemonRunning())
            return fmt::format(
                "the request timed out: the daemon holds the data folder's lock ({}{}.lock) but did not answer "
                "within {} ms; it may be stopped or hung.",
                GetDataFolder(), kDaemonLockName, timeout_ms);
        StartRecord& record = Starts();
        std::lock_guard lock(record.mutex);
        if (record.ended && !*record.ended) {
            const auto since = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - record.started);
            return fmt::format(
                "the request timed out: the daemon \"{}\" started {} ms ago runs but has not taken the data "
                "folder's lock ({}{}.lock); it may be hung while starting.",
                RegisteredDaemon().path, since.count(), GetDataFolder(), kDaemonLockName);
        }
    } catch (...) {
        // The plain text.
    }
    return std::nullopt;
}

RequestWatch WatchDaemonRequest(const std::string& endpoint)
{
    const bool ran = DaemonRunning();
    return [ran, endpoint]() -> std::optional<invoke_result> {
        if (ran) {
            if (DaemonRunning()) return std::nullopt;
            // It stopped or died before it answered: the request is lost with
            // it, and the next call finds the next daemon coming up.
            try {
                if (StartUnlessRunning(Clock::now())) AddDevicesAgain();
            } catch (...) {
                // The next call tries again.
            }
            return invoke_result{Code(ErrorCode::DaemonEnded),
                                 "the daemon ended before it answered; the next daemon is being started."};
        }
        if (!Starts().failed) return std::nullopt;
        auto failure = LastStartFailure();
        if (!failure || DaemonRunning() || Listened(endpoint)) return std::nullopt;
        return failure;
    };
}

}  // namespace qm_launcher

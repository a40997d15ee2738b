#pragma once
// Starting the daemon from the library: its install location from the
// registry store, a check for a running daemon (its data folder's lock), the
// start itself, the first fill of the device list cache, a new start when the
// daemon has ended, and what a request learns of a start that failed.
#include <sys/types.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "common/invoke_result.h"
#include "common/zmq_requestor.h"

namespace qm_launcher {

inline constexpr char kDaemonProgramName[] = "QmDaqAssistant";
inline constexpr char kInstallHive[] = "HKEY_LOCAL_MACHINE";
inline constexpr char kUninstallKey[] = "SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\Uninstall\\QmDaqAssistant";
inline constexpr char kInstallLocationValue[] = "InstallLocation";
// The value is read into 1024 bytes with its terminating NUL.
inline constexpr std::size_t kMaxInstallLocation = 1023;

// "InstallLocation" of the daemon's uninstall key from the first registry
// store that has it (file: its file); nullopt when missing.
std::optional<std::string> ReadInstallLocation(std::string* file = nullptr);

// location + "/" (unless it ends in one) + the program name; a missing
// location gives the bare name, looked up in PATH.
std::string MakeDaemonExecutablePath(const std::optional<std::string>& location);

// The daemon program the library starts, and where that path came from (for
// the text of a failed start).
struct DaemonProgram {
    std::string path;
    std::string origin;
};
DaemonProgram FindDaemonProgram();
// Read once per process.
const DaemonProgram& RegisteredDaemon();

// The daemons this process started, for the restart after one has ended and
// for the text of a start that failed. Held by the library state.
struct StartRecord {
    std::mutex mutex;
    std::uint64_t starts = 0;  // the number of the last start
    std::chrono::steady_clock::time_point started{};
    std::shared_ptr<std::atomic<bool>> ended;  // of the last start that ran; none before it
    std::optional<invoke_result> failure;      // of the last start
    std::atomic<bool> failed{false};           // failure is set
    std::atomic<std::chrono::steady_clock::rep> next_check{0};
};
const std::string& DaemonExecutablePath();

// The daemon's single-instance lock in the data folder (a flock on
// "<data folder>QmDaqDaemonIdentifier.lock", held while the daemon runs).
inline constexpr char kDaemonLockName[] = "QmDaqDaemonIdentifier";

// A daemon runs for folder: another process holds the lock file's flock.
// Probed with a shared lock, released at once; a missing file is no daemon,
// a file that cannot be opened for want of descriptors counts as held.
bool IsDaemonLockHeld(const std::string& folder);
// The same for this process's data folder.
bool DaemonRunning();

// Starts path (a bare name through PATH) in a session of its own, in the
// folder "/", stdio on /dev/null, no other descriptors, default signal mask
// and dispositions, this process's environment with kStartedByLibraryVariable=1
// added (and PUBLIC made absolute where this process's data folder depends
// on its current folder, so that both find the same one). A helper
// thread reaps it and then calls on_exit with its wait status (not when the
// host reaped it first). The pid, or -1 with errno.
pid_t StartDetachedProgram(const std::string& path, std::function<void(int status)> on_exit = {});

// Why program cannot be started before trying ("it does not exist", "it is
// not executable", ...); nullopt when it may be. A bare name is not looked at.
std::optional<std::string> WhyNotStartable(const std::string& path);

// Starts program unless a daemon holds folder's lock, then calls prime.
// Never throws.
void RunDaemonLauncher(const std::string& folder, const DaemonProgram& program,
                       const std::function<void()>& prime) noexcept;

// The library's launcher thread: the daemon of the registry store unless one
// runs for this data folder, then the device list cache built and asked for
// the list once more.
void DaemonLauncherThread() noexcept;

// Starts the registered daemon again when none holds this data folder's lock
// (the one the library used has ended). Looks at most every
// kDaemonCheckInterval; unless the last start failed, starts none within
// kDaemonRestartPause of its last start, nor while a daemon it started within
// kDaemonStartGrace may still be coming up. Never throws.
inline constexpr auto kDaemonCheckInterval = std::chrono::milliseconds(250);
inline constexpr auto kDaemonRestartPause = std::chrono::seconds(2);
inline constexpr auto kDaemonStartGrace = std::chrono::seconds(10);
void RestartDaemonIfEnded() noexcept;

// The failure of the library's last start of the daemon (DaemonNotStarted,
// the text naming the program and why): it could not be started, or it
// ended while no daemon held the data folder's lock. None once a start
// worked again.
std::optional<invoke_result> LastStartFailure();

// The watch of the library's requests to the daemon (ZmqRequestor::SetWatch):
// - a daemon held the data folder's lock when the request started and has
//   ended since: DaemonEnded at once, and the next daemon is started;
// - no daemon runs, the last start failed and nothing listens at the
//   request's endpoint: that failure at once.
RequestWatch WatchDaemonRequest(const std::string& endpoint);

// The text of a request to the daemon that got no answer within timeout_ms
// (ZmqRequestor::SetTimeoutExplainer): a daemon holds the data folder's lock
// but does not answer, or the one the library started runs but has not
// taken the lock; nullopt when neither holds.
std::optional<std::string> ExplainTimeout(int timeout_ms);

}  // namespace qm_launcher

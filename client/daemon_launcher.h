#pragma once
// Starting the daemon from the library: its install location from the
// registry store, a check for a running daemon (its data folder's lock), the
// start itself, the first fill of the device list cache, and a new start
// when the daemon has ended.
#include <sys/types.h>

#include <chrono>
#include <functional>
#include <optional>
#include <string>

namespace qm_launcher {

inline constexpr char kDaemonProgramName[] = "QmDaqAssistant";
inline constexpr char kInstallHive[] = "HKEY_LOCAL_MACHINE";
inline constexpr char kUninstallKey[] = "SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\Uninstall\\QmDaqAssistant";
inline constexpr char kInstallLocationValue[] = "InstallLocation";
// The value is read into 1024 bytes with its terminating NUL.
inline constexpr std::size_t kMaxInstallLocation = 1023;

// "InstallLocation" of the daemon's uninstall key; nullopt when missing.
std::optional<std::string> ReadInstallLocation();

// location + "/" (unless it ends in one) + the program name; a missing
// location gives the bare name, looked up in PATH.
std::string MakeDaemonExecutablePath(const std::optional<std::string>& location);

// Read once per process.
const std::string& DaemonExecutablePath();

// The daemon's single-instance lock in the data folder (a flock on
// "<data folder>QmDaqDaemonIdentifier.lock", held while the daemon runs).
inline constexpr char kDaemonLockName[] = "QmDaqDaemonIdentifier";

// A daemon runs for folder: another process holds the lock file's flock.
// Probed with a shared lock, released at once; a missing file is no daemon.
bool IsDaemonLockHeld(const std::string& folder);
// The same for this process's data folder.
bool DaemonRunning();

// Starts path (a bare name through PATH) in a session of its own, stdio on
// /dev/null, no other descriptors, default signal mask and dispositions, this
// process's environment. A helper thread reaps it and then calls on_exit
// (not when the host reaped it first). The pid, or -1 with errno.
pid_t StartDetachedProgram(const std::string& path, std::function<void()> on_exit = {});

// Starts program_path unless a daemon holds folder's lock, then calls
// prime. Never throws.
void RunDaemonLauncher(const std::string& folder, const std::string& program_path,
                       const std::function<void()>& prime) noexcept;

// The library's launcher thread: the daemon of the registry store unless one
// runs for this data folder, then the device list cache built and asked for
// the list once more.
void DaemonLauncherThread() noexcept;

// Starts the registered daemon again when none holds this data folder's lock
// (the one the library used has ended). Looks at most every
// kDaemonCheckInterval; starts none within kDaemonRestartPause of its last
// start, nor while a daemon it started within kDaemonStartGrace may still be
// coming up. Never throws.
inline constexpr auto kDaemonCheckInterval = std::chrono::milliseconds(250);
inline constexpr auto kDaemonRestartPause = std::chrono::seconds(2);
inline constexpr auto kDaemonStartGrace = std::chrono::seconds(10);
void RestartDaemonIfEnded() noexcept;

}  // namespace qm_launcher

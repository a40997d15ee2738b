#pragma once
// Starting the daemon from the library: its install location from the
// registry store, a check for a running daemon, the start itself, and the
// first fill of the device list cache.
#include <sys/types.h>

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

// The first process (in /proc order) whose name is exactly name decides: true
// when this user may signal it, false when not. No such process: false.
bool IsProcessRunning(const std::string& name);

// Starts path (a bare name through PATH) in a session of its own, stdio on
// /dev/null, no other descriptors, default signal mask and dispositions, this
// process's environment. A helper thread reaps it. The pid, or -1 with errno.
pid_t StartDetachedProgram(const std::string& path);

// Starts program_path unless a process named program_name runs, then calls
// prime. Never throws.
void RunDaemonLauncher(const std::string& program_name, const std::string& program_path,
                       const std::function<void()>& prime) noexcept;

// The library's launcher thread: the daemon of the registry store, then the
// device list cache built and asked for the list once more.
void DaemonLauncherThread() noexcept;

}  // namespace qm_launcher

#pragma once
// Starts the USB access helper elevated and watches it:
//   pkexec --disable-internal-agent <helper> <description part> <handle>
// as an argument vector (no shell, nothing quoted). The helper is a program
// installed root-owned with the daemon; one that is missing, not owned by
// root or writable by others is refused. The helper cannot reach the window,
// so the launcher waits for the child and reports its end: exit 0 installed,
// 126 (the authentication was dismissed) cancelled, anything else failed.
#include <sys/types.h>

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace usblist {

enum class InstallAnswer { Installed, Cancelled, Failed };

// From a waitpid status.
InstallAnswer AnswerFromWaitStatus(int status);

// Whether path is an absolute path of a regular file (not a link) owned by
// owner, not writable by group or others, in a folder owned by owner or
// root and not writable by group or others. why says what was refused.
bool CheckHelper(const std::string& path, uid_t owner, std::string& why);

// The helper installed with the program at program (the running program
// when empty), as the install lays them out whatever its prefix:
// <program's folder>/../libexec/qmdaq/qmdaq-usb-setup with the default
// layout; "" when the running program cannot be found.
std::string InstalledHelperPath(const std::string& program = {});

std::vector<std::string> InstallerArgv(const std::string& pkexec, const std::string& helper,
                                       const std::string& descriptionPart, const std::string& handle);

// posix_spawn in a new session with stdio on /dev/null and no other
// descriptors, the caller's environment and an empty signal mask; the pid,
// or -1 with errno.
pid_t SpawnDetached(const std::vector<std::string>& argv);

class InstallerLauncher {
public:
    struct Config {
        std::string pkexec = "/usr/bin/pkexec";
        std::string helper;  // absolute path of the installed helper
        uid_t helperOwner = 0;
        // Starts argv, answers the child's pid or -1; unset: SpawnDetached.
        std::function<pid_t(const std::vector<std::string>&)> spawn;
    };

    explicit InstallerLauncher(Config config);
    // Stops watching: no answer is reported afterwards.
    ~InstallerLauncher();
    InstallerLauncher(const InstallerLauncher&) = delete;
    InstallerLauncher& operator=(const InstallerLauncher&) = delete;

    // Checks the helper and starts it. True: onAnswer runs once, on a
    // watcher thread, when the child ends. False: why says what failed and
    // onAnswer never runs.
    bool Launch(const std::string& descriptionPart, const std::string& handle,
                std::function<void(InstallAnswer)> onAnswer, std::string& why);

    const Config& config() const { return config_; }

private:
    void Watch(pid_t pid, const std::function<void(InstallAnswer)>& onAnswer);

    Config config_;
    int stopFd_ = -1;  // eventfd: written to end every watch
    std::mutex mutex_;
    std::vector<std::thread> watchers_;
};

}  // namespace usblist

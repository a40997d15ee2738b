// A named mutex across the processes of one user: an exclusive flock on a
// lock file in a folder. A "Global\" prefix of the name is dropped (the lock
// is per data folder either way). The lock goes with the object or the
// process.
#pragma once

#include <string>

namespace platform {

class NamedMutex {
public:
    enum class State { Held, HeldElsewhere, Failed };

    // Opens (creating it, mode 0600) folder + name + ".lock" and tries to
    // lock it without waiting.
    NamedMutex(const std::string& folder, const std::string& name);
    ~NamedMutex();
    NamedMutex(const NamedMutex&) = delete;
    NamedMutex& operator=(const NamedMutex&) = delete;

    State state() const { return state_; }
    // Keeps a held lock until the process ends, whatever becomes of this
    // object: nothing that still runs at exit meets a successor.
    void HoldUntilExit() { fd_ = -1; }
    // The errno of a failure (Failed), else 0.
    int error() const { return error_; }
    const std::string& path() const { return path_; }
    // While held: the lock file is still at its path (not removed, nor
    // replaced, nor its folder gone). Another process then finds the lock.
    bool InPlace() const;

private:
    std::string path_;
    int fd_ = -1;
    State state_ = State::Failed;
    int error_ = 0;
};

}  // namespace platform

// Change notifications for the files of one folder (inotify).
#pragma once

#include <string>
#include <vector>

namespace platform {

enum class FolderChange {
    Added,        // created, or moved in from another folder
    Removed,      // deleted
    Modified,     // content, size or time stamps changed
    RenamedFrom,  // renamed away from this name
    RenamedTo,    // another file renamed to this name
};

struct FolderEvent {
    FolderChange action;
    std::string name;  // file name inside the folder
};

// A failed system call: its name and errno.
struct WatchError {
    const char* call = nullptr;
    int code = 0;
    explicit operator bool() const { return call != nullptr; }
};

// Watches one folder (not its subfolders). One thread waits; any thread may
// call Wake to end a wait early.
class FolderWatcher {
public:
    FolderWatcher() = default;
    ~FolderWatcher();
    FolderWatcher(const FolderWatcher&) = delete;
    FolderWatcher& operator=(const FolderWatcher&) = delete;

    WatchError Open(const std::string& folder);

    // Waits at most timeout_ms for changes and appends them to events.
    // Returns an error when the changes cannot be read or the watch was
    // lost and cannot be set again.
    WatchError Wait(int timeout_ms, std::vector<FolderEvent>& events);

    // Sleeps at most timeout_ms; Wake ends it early.
    void Pause(int timeout_ms);

    // Ends a wait or pause in progress (or the next one) at once.
    void Wake();

private:
    WatchError AddWatch();

    std::string folder_;
    int inotify_fd_ = -1;
    int wake_fd_ = -1;
    int watch_ = -1;
};

}  // namespace platform

/*
 * Watches one folder with inotify, paired with an eventfd so that another thread can cut a wait
 * short. Open creates both descriptors and the watch. Wait polls both, drains the wake counter and
 * decodes the batch of inotify records into FolderEvent entries. Pause sleeps on the eventfd
 * alone. When the kernel drops the watch, the next Wait sets it again.
 */
#include "platform/folder_watcher.h"

#include <cerrno>
#include <cstdint>
#include <cstring>

#include <poll.h>
#include <sys/eventfd.h>
#include <sys/inotify.h>
#include <unistd.h>

namespace platform {

namespace {

constexpr uint32_t kWatchMask =
    IN_CREATE | IN_DELETE | IN_MODIFY | IN_ATTRIB | IN_MOVED_FROM | IN_MOVED_TO | IN_ONLYDIR;

// Picks one action per record by precedence, so a mask with both IN_CREATE and IN_MODIFY reports
// Added; masks matching none of these are dropped.
bool ActionOf(uint32_t mask, FolderChange& action)
{
    if (mask & IN_CREATE)
        action = FolderChange::Added;
    else if (mask & IN_DELETE)
        action = FolderChange::Removed;
    else if (mask & (IN_MODIFY | IN_ATTRIB))
        action = FolderChange::Modified;
    else if (mask & IN_MOVED_FROM)
        action = FolderChange::RenamedFrom;
    else if (mask & IN_MOVED_TO)
        action = FolderChange::RenamedTo;
    else
        return false;
    return true;
}

}  // namespace

FolderWatcher::~FolderWatcher()
{
    if (inotify_fd_ >= 0) ::close(inotify_fd_);
    if (wake_fd_ >= 0) ::close(wake_fd_);
}

WatchError FolderWatcher::Open(const std::string& folder)
{
    folder_ = folder.empty() ? std::string(".") : folder;
    wake_fd_ = ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
    // An early return leaves the descriptors already made open; the destructor closes them.
    if (wake_fd_ < 0) return {"eventfd", errno};
    inotify_fd_ = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
    if (inotify_fd_ < 0) return {"inotify_init1", errno};
    return AddWatch();
}

WatchError FolderWatcher::AddWatch()
{
    watch_ = ::inotify_add_watch(inotify_fd_, folder_.c_str(), kWatchMask);
    if (watch_ < 0) return {"inotify_add_watch", errno};
    return {};
}

void FolderWatcher::Wake()
{
    if (wake_fd_ < 0) return;
    uint64_t one = 1;
    // Adds 1 to the eventfd counter, so several wakes before a wait merge into one readable state
    // that the next wait or pause consumes.
    [[maybe_unused]] ssize_t n = ::write(wake_fd_, &one, sizeof one);
}

void FolderWatcher::Pause(int timeout_ms)
{
    if (wake_fd_ < 0) return;
    pollfd wake{wake_fd_, POLLIN, 0};
    if (::poll(&wake, 1, timeout_ms) > 0) {
        uint64_t count;
        // Reading takes the whole counter, so the next pause sleeps again.
        [[maybe_unused]] ssize_t n = ::read(wake_fd_, &count, sizeof count);
    }
}

WatchError FolderWatcher::Wait(int timeout_ms, std::vector<FolderEvent>& events)
{
    if (inotify_fd_ < 0 || wake_fd_ < 0) return {"inotify_init1", EBADF};
    if (watch_ < 0) {
        // The folder went away or was moved: watch it again once it is back.
        if (auto err = AddWatch()) return err;
    }

    pollfd fds[2] = {{inotify_fd_, POLLIN, 0}, {wake_fd_, POLLIN, 0}};
    int ready = ::poll(fds, 2, timeout_ms);
    if (ready < 0) {
        // EINTR counts as a wait that ended with no changes.
        if (errno == EINTR) return {};
        return {"poll", errno};
    }
    if (fds[1].revents & POLLIN) {
        uint64_t count;
        [[maybe_unused]] ssize_t n = ::read(wake_fd_, &count, sizeof count);
    }
    if (!(fds[0].revents & POLLIN)) return {};

    alignas(inotify_event) char buffer[4096];
    ssize_t len = ::read(inotify_fd_, buffer, sizeof buffer);
    if (len < 0) {
        if (errno == EAGAIN || errno == EINTR) return {};
        return {"read", errno};
    }
    size_t offset = 0;
    // Each record is a fixed header plus ev.len name bytes. memcpy avoids relying on the alignment
    // of later records, and a truncated record stops the loop.
    while (offset + sizeof(inotify_event) <= static_cast<size_t>(len)) {
        inotify_event ev;
        std::memcpy(&ev, buffer + offset, sizeof ev);
        size_t record = sizeof(inotify_event) + ev.len;
        if (offset + record > static_cast<size_t>(len)) break;
        if (ev.mask & IN_IGNORED) {
            // IN_IGNORED means the kernel removed the watch, so the next Wait calls AddWatch
            // again.
            watch_ = -1;
        } else if (ev.len > 0) {
            const char* name = buffer + offset + sizeof(inotify_event);
            FolderChange action;
            // The name is NUL-padded within ev.len bytes, and strnlen trims the padding.
            if (ActionOf(ev.mask, action)) events.push_back({action, std::string(name, strnlen(name, ev.len))});
        }
        offset += record;
    }
    return {};
}

}  // namespace platform

/*
 * Watches client process ids through pidfds and reports each one that ends. AddPid opens a pidfd
 * and appends the pid and the descriptor to two parallel vectors under the exclusive lock. It then
 * writes the eventfd so that the watch thread rebuilds its poll set. On each pass the thread polls
 * the eventfd and every pidfd. When a pidfd becomes readable, the thread removes that entry,
 * closes the descriptor and sends a TaskPidTerminateEvent. The destructor sets stop_, wakes the
 * thread, joins it and then closes the descriptors that are left.
 */
#include "TaskManager/taskserver/PidMonitor.h"

#include "common/global_task_event.h"
#include "common/log.h"

#include <fmt/format.h>

#include <poll.h>
#include <sys/eventfd.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <mutex>
#include <system_error>

namespace {

// Poll timeout. It also bounds how long the thread takes to see stop_ if a wake is lost.
constexpr int kWaitMs = 500;

int OpenPidFd(int pid)
{
    // pidfd_open is called through the raw syscall; on failure it returns -1 and sets errno.
    return static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
}

}  // namespace

void ReportPidTerminated(GlobalTaskEventReporter& events, unsigned pid)
{
    ReportGlobalTaskEvent(events, "ReportPidTerminated",
                          [pid] { return WriteTaskEvent(TaskPidTerminateEvent{std::to_string(pid)}); });
}

PidMonitor::PidMonitor(GlobalTaskEventReporter& events) : events_(events)
{
    LogDebug("pid monitor starting");
    // Non-blocking, so neither the write in Wake nor the drain in WaitOnce can block the caller.
    wake_fd_ = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (wake_fd_ < 0) {
        throw std::system_error(errno, std::generic_category(), "eventfd");
    }
    pids_.reserve(64);
    handles_.reserve(64);
    try {
        // The thread starts last, once wake_fd_ is valid. If starting it throws, the destructor
        // never runs, so the eventfd is closed here.
        thread_ = std::thread(&PidMonitor::WaitPidTerminate, this);
    } catch (...) {
        ::close(wake_fd_);
        throw;
    }
}

PidMonitor::~PidMonitor()
{
    // Set before the wake, so the thread sees it as soon as poll returns.
    stop_ = true;
    Wake();
    if (thread_.joinable()) {
        thread_.join();
    }
    for (const int fd : handles_) {
        ::close(fd);
    }
    ::close(wake_fd_);
}

void PidMonitor::Wake()
{
    const std::uint64_t one = 1;
    // A failed write is ignored; the eventfd only needs to be readable, and any earlier unread
    // count already makes it so.
    [[maybe_unused]] const auto n = ::write(wake_fd_, &one, sizeof one);
}

void PidMonitor::AddPid(int pid)
{
    try {
        const int fd = OpenPidFd(pid);
        if (fd < 0) {
            const int err = errno;
            // ESRCH means no such process. It is reported as ended right away, so its tasks are
            // removed even though it was never watched.
            if (err == ESRCH) {
                // Ended before it could be watched (or never existed): its
                // tasks must go all the same.
                LogInfo(fmt::format("pid has no process, reported as terminated, pid = \"{}\"", pid));
                ReportPidTerminated(events_, static_cast<unsigned>(pid));
            } else {
                LogError(fmt::format("open process failed, pid = \"{}\", error = \"{}\"", pid, err));
            }
            return;
        }
        std::size_t count = 0;
        bool added = false;
        {
            std::unique_lock lock(lock_);
            // A pid that is already watched keeps its first descriptor; the new one is closed.
            if (std::find(pids_.begin(), pids_.end(), pid) != pids_.end()) {
                ::close(fd);
                return;
            }
            count = pids_.size();
            // Entries are refused once there are 1024; the count at refusal is logged.
            if (count < kMaxWatchedPids) {
                pids_.push_back(pid);
                handles_.push_back(fd);
                added = true;
            }
        }
        if (added) {
            LogInfo(fmt::format("pid added to monitor, pid = \"{}\"", pid));
            // Wakes a poll that may have started without this descriptor.
            Wake();
        } else {
            ::close(fd);
            LogError(fmt::format("wait pid count is too big, which value is : \"{}\"", count));
        }
    } catch (...) {
        // Never throws: a failed log line or allocation leaves the pid unwatched.
    }
}

void PidMonitor::WaitPidTerminate()
{
    std::vector<pollfd> fds;
    while (!stop_) {
        try {
            WaitOnce(fds);
        } catch (...) {
            // No exception leaves the thread; the next pass starts afresh.
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
    }
}

void PidMonitor::WaitOnce(std::vector<pollfd>& fds)
{
    // The poll set is rebuilt each pass. Slot 0 is the eventfd, and slot i is handles_[i-1].
    fds.clear();
    fds.push_back(pollfd{wake_fd_, POLLIN, 0});
    {
        // Only this thread removes entries, so the descriptors stay open
        // while the poll below uses them.
        std::shared_lock lock(lock_);
        for (const int fd : handles_) {
            fds.push_back(pollfd{fd, POLLIN, 0});
        }
    }
    const int ready = ::poll(fds.data(), fds.size(), kWaitMs);
    if (ready < 0) {
        const int err = errno;
        if (err != EINTR) {
            LogError(fmt::format("wait pid terminate failed, error = \"{}\"", err));
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
        return;
    }
    if (ready == 0) {
        return;
    }
    if (fds[0].revents != 0) {
        std::uint64_t count = 0;
        // Drains the counter so the eventfd does not stay readable.
        [[maybe_unused]] const auto n = ::read(wake_fd_, &count, sizeof count);
    }
    // One ended process per pass, lowest index first.
    for (std::size_t i = 1; i < fds.size(); ++i) {
        if (fds[i].revents == 0) {
            continue;
        }
        int pid = 0;
        int fd = -1;
        {
            std::unique_lock lock(lock_);
            // The snapshot's indices still match the vectors because AddPid only appends and only
            // this thread erases.
            const std::size_t index = i - 1;
            pid = pids_[index];
            fd = handles_[index];
            pids_.erase(pids_.begin() + static_cast<std::ptrdiff_t>(index));
            handles_.erase(handles_.begin() + static_cast<std::ptrdiff_t>(index));
        }
        ::close(fd);
        LogInfo(fmt::format("pid terminated, pid = \"{}\", handle = \"{:#x}\"", pid, fd));
        ReportPidTerminated(events_, static_cast<unsigned>(pid));
        // Stops after one removal because erasing shifts the later indices. Another ready pidfd
        // stays readable, so the next poll returns at once.
        break;
    }
}

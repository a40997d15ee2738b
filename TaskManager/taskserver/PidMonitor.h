// Watches the client processes that own tasks: one pidfd per process, one
// poll over all of them with an eventfd to wake it, and a TaskPidTerminateEvent
// event when a process ends.
#pragma once

#include <poll.h>

#include <atomic>
#include <cstddef>
#include <shared_mutex>
#include <thread>
#include <vector>

class GlobalTaskEventReporter;

class PidMonitor {
public:
    // Far above what one user runs; a pidfd per entry counts against the
    // process's descriptor limit.
    static constexpr std::size_t kMaxWatchedPids = 1024;

    // Starts the watch thread, which reports through events (it outlives
    // this object); throws std::system_error when it cannot.
    explicit PidMonitor(GlobalTaskEventReporter& events);
    ~PidMonitor();
    PidMonitor(const PidMonitor&) = delete;
    PidMonitor& operator=(const PidMonitor&) = delete;

    // Starts watching pid; never throws. A pid that names no process is
    // reported as ended at once.
    void AddPid(int pid);

private:
    void WaitPidTerminate();
    void WaitOnce(std::vector<pollfd>& fds);
    void Wake();

    GlobalTaskEventReporter& events_;
    std::thread thread_;
    std::atomic<bool> stop_{false};
    std::shared_mutex lock_;
    std::vector<int> pids_;
    std::vector<int> handles_;  // pidfd of pids_[i]
    int wake_fd_ = -1;
};

// Sends the event TaskPidTerminateEvent for pid.
void ReportPidTerminated(GlobalTaskEventReporter& events, unsigned pid);

#pragma once
// The library's launcher thread: started once by the first call (the
// load-time kick), waited for once by the first call after it.
#include <atomic>
#include <condition_variable>
#include <mutex>

// The launcher thread is started once and waited for once. It is detached:
// nothing joins it, at exit or ever; the first call waits for its end through
// done. Held by the library state.
struct LauncherState {
    std::once_flag launch_once;
    bool started = false;
    std::mutex mutex;
    std::condition_variable ended;
    bool done = false;  // under mutex
    std::atomic<bool> load_call{true};
    std::atomic_flag joined = ATOMIC_FLAG_INIT;
};

// What an exported call does first: the first call after load waits once for
// the daemon launcher (the daemon started, the device list fetched).
void WaitForDaemonStart();

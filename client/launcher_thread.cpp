// The launcher thread of the library: started once at load, waited for once
// by the first call after it.
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "client/api_invoker.h"
#include "client/daemon_launcher.h"

namespace {

using Clock = std::chrono::steady_clock;

// The launcher thread is started once and waited for once. It is detached:
// nothing joins it, at exit or ever; the first call waits for its end through
// done. Never destroyed.
struct LauncherState {
    std::once_flag launch_once;
    bool started = false;
    std::mutex mutex;
    std::condition_variable ended;
    bool done = false;  // under mutex
    std::atomic<bool> load_call{true};
    std::atomic_flag joined = ATOMIC_FLAG_INIT;
};

LauncherState& Launcher()
{
    static LauncherState* const state = new LauncherState;
    return *state;
}

thread_local bool t_on_launcher_thread = false;

}  // namespace

ApiInvoker& ApiInvoker::AfterDaemonStart()
{
    ApiInvoker& invoker = WithoutWaiting();
    LauncherState& launcher = Launcher();
    std::call_once(launcher.launch_once, [&] {
        try {
            std::thread([&launcher] {
                t_on_launcher_thread = true;
                qm_launcher::DaemonLauncherThread();
                std::lock_guard lock(launcher.mutex);
                launcher.done = true;
                launcher.ended.notify_all();
            }).detach();
            launcher.started = true;
        } catch (...) {
            // No launcher: the calls go on without a started daemon.
        }
    });
    // The call made at load never waits: the loader is held meanwhile.
    if (launcher.load_call.exchange(false)) return invoker;
    // The launcher itself never waits for itself, nor starts a daemon again.
    if (t_on_launcher_thread) return invoker;
    // The first later caller waits until the daemon is started and the device
    // list fetched, within its call's time; everyone else goes straight on.
    if (launcher.started && !launcher.joined.test_and_set()) {
        const auto deadline =
            CallDeadline::Current().value_or(Clock::now() + std::chrono::milliseconds(kDefaultRequestTimeoutMs));
        std::unique_lock lock(launcher.mutex);
        launcher.ended.wait_until(lock, deadline, [&] { return launcher.done; });
    }
    // A daemon that has ended since is started again (see the function).
    qm_launcher::RestartDaemonIfEnded();
    return invoker;
}

void WaitForDaemonStart()
{
    (void)ApiInvoker::AfterDaemonStart();
}

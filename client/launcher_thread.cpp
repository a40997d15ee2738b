#include "client/launcher_thread.h"

#include <chrono>
#include <mutex>
#include <thread>

#include "client/daemon_launcher.h"
#include "client/library_state.h"

namespace {

using Clock = std::chrono::steady_clock;

LauncherState& Launcher()
{
    return Library().Launcher();
}

thread_local bool t_on_launcher_thread = false;

}  // namespace

void WaitForDaemonStart()
{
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
    if (launcher.load_call.exchange(false)) return;
    // The launcher itself never waits for itself, nor starts a daemon again.
    if (t_on_launcher_thread) return;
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
}

#pragma once
// The library's process-wide state: what a C API without handles cannot
// avoid, in one object. Made at the first use (the load-time kick at the
// latest) and never destroyed: the library does not end with its host's
// static objects, and its threads run until the host ends.
#include <zmq.hpp>

#include <atomic>
#include <memory>
#include <mutex>
#include <optional>

#include "client/api_invoker.h"
#include "client/daemon_launcher.h"
#include "client/launcher_thread.h"
#include "client/online_device_manager.h"
#include "client/task_registry.h"

class LibraryState {
public:
    // The one state of the process.
    static LibraryState& Get();

    LibraryState(const LibraryState&) = delete;
    LibraryState& operator=(const LibraryState&) = delete;

    // The context of the library's sockets (a task's reception has its own).
    const std::shared_ptr<zmq::context_t>& Context() const { return context_; }
    // The invoker on the data folder's endpoints; never waits (for the
    // library's own threads).
    ApiInvoker& Invoker() { return invoker_; }
    // The invoker for an exported function: the first call after load waits
    // once for the daemon launcher.
    ApiInvoker& AfterDaemonStart();
    // What the program configured for its tasks.
    TaskRegistry& Tasks() { return tasks_; }
    // The device list cache on the data folder's endpoints, telling the
    // invoker of devices that went offline; built at its first use (which
    // fetches the list).
    qm_module::online_device_manager& Devices();
    // That cache once it is built, else none (it is not built here).
    qm_module::online_device_manager* BuiltDevices() const { return devices_.load(std::memory_order_acquire); }
    LauncherState& Launcher() { return launcher_; }
    qm_launcher::StartRecord& Starts() { return starts_; }
    // The daemon program of the registry store, read at the first use.
    const qm_launcher::DaemonProgram& Daemon();

private:
    LibraryState();

    std::shared_ptr<zmq::context_t> context_;
    LauncherState launcher_;
    qm_launcher::StartRecord starts_;
    std::once_flag daemon_once_;
    std::optional<qm_launcher::DaemonProgram> daemon_;
    TaskRegistry tasks_;
    ApiInvoker invoker_;
    std::once_flag devices_once_;
    std::atomic<qm_module::online_device_manager*> devices_{nullptr};
};

// The library's state.
inline LibraryState& Library()
{
    return LibraryState::Get();
}

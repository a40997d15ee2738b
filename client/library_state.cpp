/*
 * Builds the single process-wide state on first use and hands out its parts. The zmq context is
 * made first and shared with the invoker and the device cache. The device cache and the daemon
 * program description are built lazily, once each, through call_once. AfterDaemonStart ties the
 * invoker to the launcher wait, so exported calls wait while the library's own threads use Invoker
 * directly.
 */
#include "client/library_state.h"

#include "common/endpoints.h"

LibraryState& LibraryState::Get()
{
    // Never destroyed: see the header.
    static LibraryState* const state = new LibraryState;
    return *state;
}

LibraryState::LibraryState()
    : context_([] {
          auto context = std::make_shared<zmq::context_t>(1);
          // This caps the number of sockets the shared context will open.
          context->set(zmq::ctxopt::max_sockets, 1023);
          return context;
      }()),
      invoker_(QmDaqGlobalTaskEndpoint, QmDaqDaemonShowEndpoint, true, context_)
{
}

ApiInvoker& LibraryState::AfterDaemonStart()
{
    // This wait comes before the invoker is handed out, so an exported call's first request finds
    // the daemon launch attempted.
    WaitForDaemonStart();
    return invoker_;
}

qm_module::online_device_manager& LibraryState::Devices()
{
    // The pointer is published with a release store, so BuiltDevices can read it with an acquire
    // load without touching the once_flag. It stays null until this runs.
    std::call_once(devices_once_, [this] {
        // Never destroyed, as the state. The offline notice reaches the
        // invoker without waiting for the launcher.
        devices_.store(new qm_module::online_device_manager(
                           qm_module::device_endpoints::of_data_folder(),
                           [this](const std::string& device) { invoker_.OnDeviceOffline(device); },
                           qm_launcher::WatchDaemonRequest, qm_launcher::ExplainTimeout, context_),
                       std::memory_order_release);
    });
    return *devices_.load(std::memory_order_acquire);
}

const qm_launcher::DaemonProgram& LibraryState::Daemon()
{
    // FindDaemonProgram runs once. Later callers get the same stored value.
    std::call_once(daemon_once_, [this] { daemon_.emplace(qm_launcher::FindDaemonProgram()); });
    return *daemon_;
}

/*
 * Runs the windowless daemon's lifecycle. Start claims the per-folder named mutex, removes socket
 * files left by dead processes and builds the parts in dependency order, handing each pointers to
 * those made before it. Tick turns device and task diffs into log lines and trims the heap after
 * sample memory is released. Exit stops the display replier and task requests on side threads
 * while the devices shut down, then resets the parts roughly in reverse order and keeps the mutex
 * held. A failed Start calls Exit, and exited_ turns later Ticks and Exits into no-ops, including
 * the destructor's.
 */
#include "daemon/daemon_app.h"

#include <fmt/format.h>
#include <malloc.h>
#include <sys/stat.h>

#include <exception>
#include <functional>
#include <system_error>
#include <thread>

#include "TaskManager/capture/ChannelDataBus.h"
#include "TaskManager/capture/SampleRoadBudget.h"
#include "TaskManager/device/DeviceNameManager.h"
#include "TaskManager/device/QmDaqDeviceManager.h"
#include "TaskManager/taskserver/GlobalTask.h"
#include "TaskManager/taskserver/PidMonitor.h"
#include "TaskManager/taskserver/QmDaqOnlineDeviceInfoManager.h"
#include "common/data_folder.h"
#include "common/endpoints.h"
#include "common/protocol.h"
#include "common/request_table.h"
#include "common/thread_round.h"
#include "common/global_task_event.h"
#include "common/invoke_result.h"
#include "common/log.h"
#include "common/zmq_replier.h"
#include "platform/named_mutex.h"
#include "platform/stale_sockets.h"

namespace {

bool IsShowOrHide(const std::string& text)
{
    return text == "Show" || text == "Hide";
}

}  // namespace

QmDaqDaemonApp::QmDaqDaemonApp() : QmDaqDaemonApp(Options{}) {}

// The bus and budget are made here, not in Start, so they exist before every part and outlive it.
// A sample_road_bytes of 0 takes DefaultSampleRoadBudget().
QmDaqDaemonApp::QmDaqDaemonApp(Options options)
    : options_(std::move(options)),
      bus_(std::make_unique<qm_capture::ChannelDataBus>()),
      budget_(std::make_unique<qm_capture::SampleRoadBudget>(
          options_.sample_road_bytes != 0 ? options_.sample_road_bytes : qm_capture::DefaultSampleRoadBudget()))
{
}

QmDaqDaemonApp::~QmDaqDaemonApp()
{
    Exit();
}

QmDaqDaemonApp::StartResult QmDaqDaemonApp::Start(std::string& error)
{
    const std::string& folder = GetDataFolder();
    // Without a data folder there is nowhere for the lock, sockets or names. An empty
    // DataFolderError still gets a text, so error is never empty on Failed.
    if (folder.empty()) {
        error = DataFolderError().empty() ? std::string("the data folder cannot be made") : DataFolderError();
        LogError("QmDaqAssistant, start failed, {}", error);
        return StartResult::Failed;
    }
    // The mutex is taken before any part is made, so a second daemon stops before binding any
    // endpoint.
    mutex_ = std::make_unique<platform::NamedMutex>(folder, kMutexName);
    switch (mutex_->state()) {
    case platform::NamedMutex::State::Held:
        break;
    case platform::NamedMutex::State::HeldElsewhere:
        // Nothing logged: a start that lost to a running daemon leaves no trace
        // unless its caller writes one.
        mutex_.reset();
        // Nothing was built; exited_ makes the destructor's Exit skip the teardown.
        exited_ = true;
        return StartResult::AlreadyRunning;
    case platform::NamedMutex::State::Failed:
        // error() is an errno value, turned into text through the generic category.
        error = fmt::format("the lock file \"{}\" cannot be locked: {}", mutex_->path(),
                            std::error_code(mutex_->error(), std::generic_category()).message());
        LogError("QmDaqAssistant, start failed, {}", error);
        mutex_.reset();
        exited_ = true;
        return StartResult::Failed;
    }

    // No live daemon owns the socket files of a killed one, nor an ended
    // client those of its writes.
    if (const std::size_t removed = platform::RemoveStaleSockets(folder, "QmDaq"); removed > 0)
        LogInfo("QmDaqAssistant, removed {} socket files that no live process owns", removed);

    // Any part that cannot be made or bound throws. The catch logs it and calls Exit, which copes
    // with parts that were never made because it checks or resets each pointer.
    try {
        // The start order: task-event reporter, device-name table, scanner,
        // device manager, online view, process watch, task server.
        events_ = std::make_unique<GlobalTaskEventReporter>(contexts_.task_events);
        names_ = std::make_unique<DeviceNameManager>(folder, DeviceNameFileName);
        IioScannerConfig scanner_config = options_.scanner;
        // A caller-supplied lookup is kept. Otherwise the scanner asks names_ through a raw
        // pointer, which stays valid because Exit joins the scanner's deletion before names_ goes.
        if (!scanner_config.device_name)
            scanner_config.device_name = [names = names_.get()](const std::string& model, const std::string& id,
                                                                std::string& name) {
                return names->GetDeviceName(model, id, name);
            };
        scanner_ = std::make_unique<IioScanner>(std::move(scanner_config));
        QmDaqDeviceManager::Config manager_config;
        manager_config.names = names_.get();
        manager_config.events = events_.get();
        manager_config.bus = bus_.get();
        manager_config.contexts = &contexts_;
        // The manager reads the scanner's latest table through this lambda instead of holding the
        // scanner.
        manager_config.table = [scanner = scanner_.get()] { return scanner->LastSeen().Entries(); };
        device_manager_ = std::make_unique<QmDaqDeviceManager>(std::move(manager_config));
        // A manager that could not bind its endpoint fails the start instead of running
        // half-served.
        if (!device_manager_->IsServing())
            throw std::runtime_error(fmt::format("the endpoint \"{}\" cannot be bound", QmDaqDeviceManagerEndpoint));
        online_view_ = std::make_unique<QmDaqOnlineDeviceInfoManager>(contexts_.device_requests);
        pid_monitor_ = std::make_unique<PidMonitor>(*events_);
        // GlobalTask holds references to the view, process watch, bus, budget and contexts, so all
        // of them must outlive it; Exit resets it first among them.
        global_task_ =
            std::make_unique<GlobalTask>(GlobalTaskServices{*online_view_, *pid_monitor_, *bus_, *budget_, contexts_});
        if (!global_task_->IsServing())
            throw std::runtime_error(fmt::format("the endpoint \"{}\" cannot be bound", QmDaqGlobalTaskEndpoint));
        // With display_replier_at_start false, the window starts the replier itself later.
        if (options_.display_replier_at_start && !StartDisplayReplier())
            throw std::runtime_error(fmt::format("the endpoint \"{}\" cannot be bound", QmDaqDaemonShowEndpoint));
    } catch (const std::exception& e) {
        error = e.what();
        LogError("QmDaqAssistant, start failed, {}", error);
        Exit();
        return StartResult::Failed;
    }
    LogInfo("QmDaqAssistant, started in \"{}\"", folder);
    LogInfo("QmDaqAssistant, sample memory budget = \"{}\" bytes", budget_->ByteBudget());
    return StartResult::Running;
}

std::optional<std::string> QmDaqDaemonApp::DataFolderLost() const
{
    // Nothing is lost without a mutex (not started, or the start lost) or while the lock file is
    // in place.
    if (!mutex_ || mutex_->InPlace()) return std::nullopt;
    const std::string& folder = GetDataFolder();
    struct stat st {};
    // A missing or non-directory folder is reported first; otherwise only the lock file changed.
    if (::stat(folder.c_str(), &st) != 0 || !S_ISDIR(st.st_mode))
        return fmt::format("its data folder \"{}\" is gone", folder);
    return fmt::format("its lock file \"{}\" was removed or replaced", mutex_->path());
}

void QmDaqDaemonApp::Tick()
{
    // No tick after Exit, or before a Start that made the device manager.
    if (exited_ || !device_manager_) return;
    (void)RunLoggedRound("during the refresh tick", [this] {
        QmDaqDeviceManager::SeenMap added, kept, removed;
        // The three maps come back filled; kept is not used here.
        device_manager_->UpdateOnlineDevices(added, kept, removed);
        // Without a window the device and task rows go to the log.
        for (const auto& entry : removed)
            LogInfo("device row removed : \"{}\"", entry.first);
        for (const auto& entry : added)
            LogInfo("device row added : \"{}\"", entry.first);
        QmDaqDeviceManager::TaskRows fresh, changed, gone;
        device_manager_->UpdateTasks(fresh, changed, gone);
        for (const auto& [key, row] : gone)
            LogInfo("task row removed : \"{}\"", key);
        for (const auto& [key, row] : fresh)
            LogInfo("task row added : \"{}\", exe = \"{}\", pid = \"{}\", {}", key, row.exe, row.pid, row.status);
        for (const auto& [key, row] : changed)
            LogInfo("task row changed : \"{}\", {}", key, row.status);
        // The heap keeps what an ended task's blocks took unless told; the
        // next tick trims again for blocks that ZeroMQ freed late.
        if (budget_->TakeRelease()) trims_pending_ = 2;
        // The 2 set just above gives one malloc_trim on this tick and one on the next; another
        // release in between starts the count at 2 again.
        if (trims_pending_ > 0) {
            --trims_pending_;
            ::malloc_trim(0);
        }
    });
}

void QmDaqDaemonApp::Exit()
{
    // Exit runs once; the destructor's call after an explicit Exit, or after a lost start, does
    // nothing.
    if (exited_) return;
    exited_ = true;
    // Each server notices its stop only after a receive time-out: the
    // servers stop side by side while the devices close. The scanner only
    // feeds the table, which nothing reads any more; it is waited for last.
    std::vector<std::thread> stops;
    std::thread scanner_stop;
    // If no thread can be made, the stop runs inline: slower, but still done.
    auto stop_aside = [](std::thread& thread, const std::function<void()>& stop) {
        try {
            thread = std::thread(stop);
        } catch (const std::system_error&) {
            stop();
        }
    };
    auto run_logged = [](const std::function<void()>& step) { (void)RunLoggedRound("while Exit", step); };
    // emplace_back() gives an empty thread slot that stop_aside fills.
    if (show_replier_) stop_aside(stops.emplace_back(), [this] { show_replier_->Stop(); });
    if (global_task_) stop_aside(stops.emplace_back(), [this] { global_task_->StopRequests(); });
    // No tick runs any more, so nothing reads the scanner's table.
    if (scanner_) {
        // Released from scanner_, so scanner() already returns null to service callers while the
        // deletion runs on its own thread.
        IioScanner* scanner = scanner_.release();
        stop_aside(scanner_stop, [scanner] { delete scanner; });
    }
    // Devices close while the task server's event server and the event
    // reporter live, so their DeviceRemoveEvent ends the tasks that ran on them.
    if (device_manager_) run_logged([this] { device_manager_->Shutdown(); });
    // Joining waits out the servers' receive time-outs, so they have stopped before they are
    // destroyed below.
    for (auto& stop : stops)
        stop.join();
    // The task server goes before the process watch and the online view, to which it holds
    // references.
    run_logged([this] { global_task_.reset(); });
    run_logged([this] { pid_monitor_.reset(); });
    online_view_.reset();
    run_logged([this] { show_replier_.reset(); });
    run_logged([this] { device_manager_.reset(); });
    // The scanner's deletion is joined before names_ goes, since its name lookup points at names_.
    if (scanner_stop.joinable()) scanner_stop.join();
    // Its lookups came from the scanner and the devices, which are gone.
    run_logged([this] { names_.reset(); });
    events_.reset();
    LogInfo("QmDaqAssistant, stopped");
    // Held until the process ends, after the last static object.
    if (mutex_) mutex_->HoldUntilExit();
}

ErrorCode QmDaqDaemonApp::CheckDisplayArguments(const std::vector<std::string>& args)
{
    // Each must match exactly: "show" or an empty string gives InvalidArgument.
    if (!IsShowOrHide(args[0]) || !IsShowOrHide(args[1])) return ErrorCode::InvalidArgument;
    return ErrorCode::Success;
}

std::string QmDaqDaemonApp::OnRequestMsg(const std::string& operation, const std::vector<std::string>& args)
{
    // DispatchRequestReply matches operation against this static table and calls the member on
    // this object.
    static constexpr RequestEntry<QmDaqDaemonApp> kRequests[] = {
        Serve(qm_protocol::kAssistantDisplay, &QmDaqDaemonApp::InvokeAssistantDisplay),
    };
    return DispatchRequestReply(kRequests, *this, operation, args);
}

invoke_result QmDaqDaemonApp::InvokeAssistantDisplay(const std::vector<std::string>& args)
{
    const ErrorCode code = CheckDisplayArguments(args);
    // Only valid arguments are logged; the result carries the code either way.
    if (code == ErrorCode::Success)
        LogInfo("display request, tray icon : \"{}\", notifications : \"{}\"", args[0], args[1]);
    return make_invoke_result(code);
}

bool QmDaqDaemonApp::StartDisplayReplier(RequestHandler handler)
{
    if (exited_) return false;
    // A replier already serving is kept, so a second call does not swap in a new handler.
    if (show_replier_ && show_replier_->IsServing()) return true;
    if (!handler)
        handler = [this](const std::string& operation, const std::vector<std::string>& args) {
            return OnRequestMsg(operation, args);
        };
    try {
        // A replier that is no longer serving is dropped before a new one binds the same endpoint.
        show_replier_.reset();
        show_replier_ = std::make_unique<ZmqReplier>(QmDaqDaemonShowEndpoint, "QmDaqDaemonShow", std::move(handler));
        show_replier_->Start();
    } catch (const std::exception& e) {
        LogError("QmDaqDaemonShow, the display replier cannot start, {}", e.what());
        show_replier_.reset();
        return false;
    }
    // Start can return without throwing yet leave the endpoint unbound; IsServing catches that.
    if (!show_replier_->IsServing()) {
        LogError("QmDaqDaemonShow, the endpoint \"{}\" cannot be bound", QmDaqDaemonShowEndpoint);
        show_replier_.reset();
        return false;
    }
    return true;
}

void QmDaqDaemonApp::StopDisplayReplier()
{
    if (!show_replier_) return;
    // A Stop that throws is logged, and the replier is destroyed anyway.
    try {
        show_replier_->Stop();
    } catch (const std::exception& e) {
        LogError("QmDaqDaemonShow, stop failed, {}", e.what());
    }
    show_replier_.reset();
}

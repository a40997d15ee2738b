// The daemon's application object without its window: one daemon per user
// and data folder (named mutex "QmDaqDaemonIdentifier"), the daemon's parts
// made in their start order (task-event reporter, device-name table,
// scanner, device manager, online view, process watch, task server), the
// refresh tick, the display request on "QmDaqDaemonShow", and the exit
// sequence. The window layer adds its dialog, tray icon and notifications on
// top of the same object.
//
// It owns the ZeroMQ contexts, the channel bus (the captures publish their
// channels' blocks on it, the collectors take them) and the sample road's
// memory budget (sized from the options; the collectors hold shares of it)
// from construction to destruction, so that they outlive every part and
// every socket.
//
// The object owns the parts and tears them down in reverse order in Exit,
// before any static object goes. It hands each part to those that use it
// (constructor arguments, the device manager's config, the window's
// DaemonServices); no part has a process-wide instance.
//
// Use from one thread: Start, then Tick every kTickMs until a stop, then
// Exit (the destructor runs it too).
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "common/contexts.h"
#include "common/error_codes.h"
#include "common/invoke_result.h"
#include "common/zmq_replier.h"
#include "scanner/iio_scanner.h"

namespace qm_capture {
class ChannelDataBus;
class SampleRoadBudget;
}  // namespace qm_capture

class DeviceNameManager;
class GlobalTask;
class GlobalTaskEventReporter;
class PidMonitor;
class QmDaqDeviceManager;
class QmDaqOnlineDeviceInfoManager;

namespace platform {
class NamedMutex;
}

class QmDaqDaemonApp {
public:
    static constexpr int kTickMs = 2000;
    static constexpr char kMutexName[] = "QmDaqDaemonIdentifier";

    enum class StartResult { Running, AlreadyRunning, Failed };

    struct Options {
        IioScannerConfig scanner;
        // Bytes the samples of all running tasks may hold on their way to
        // the programs; 0: a quarter of the memory, at most 2 GiB.
        std::uint64_t sample_road_bytes = 0;
        // False: Start leaves the display replier to StartDisplayReplier
        // (the window starts it last in its set-up, with its own handler).
        bool display_replier_at_start = true;
    };

    QmDaqDaemonApp();
    explicit QmDaqDaemonApp(Options options);
    ~QmDaqDaemonApp();
    QmDaqDaemonApp(const QmDaqDaemonApp&) = delete;
    QmDaqDaemonApp& operator=(const QmDaqDaemonApp&) = delete;

    // Takes the named mutex, then makes the parts in order. Failed: error
    // names what went wrong (it is logged too); what was made is torn down.
    // AlreadyRunning (another daemon holds the data folder) is not logged.
    StartResult Start(std::string& error);

    // Why the running daemon can no longer be found (its data folder is
    // gone, or its lock file was removed or replaced: programs would start
    // another daemon beside it); nullopt while all is in place. Safe to call
    // from another thread between Start and Exit.
    std::optional<std::string> DataFolderLost() const;

    // One refresh: the device manager's diff of the scanner's table, then
    // the task rows. Never throws.
    void Tick();

    // Stops the display replier and the task requests, closes the devices,
    // ends the task server, the device manager, the scanner, the
    // device-name table (saved once more) and the event reporter.
    void Exit();

    DeviceNameManager* device_names() const { return names_.get(); }
    IioScanner* scanner() const { return scanner_.get(); }
    QmDaqDeviceManager* device_manager() const { return device_manager_.get(); }
    const DaemonContexts& contexts() const { return contexts_; }

    // The display request "QmDaqAssistantDisplay,<tray>,<toasts>" without a
    // window: checked, logged and answered; the window serves its own.
    std::string OnRequestMsg(const std::string& operation, const std::vector<std::string>& args);
    invoke_result InvokeAssistantDisplay(const std::vector<std::string>& args);
    // The check of its two arguments (the request table has counted them):
    // each "Show" or "Hide" (case-sensitive); extra ones ignored.
    static ErrorCode CheckDisplayArguments(const std::vector<std::string>& args);

    // Serves the display request with handler (null: OnRequestMsg) when it
    // is not served yet; false when its endpoint cannot be bound (logged).
    // Stop waits for the serving thread (about one second at most). Both on
    // the thread that runs Start and Exit.
    bool StartDisplayReplier(RequestHandler handler = nullptr);
    void StopDisplayReplier();

private:
    Options options_;
    // Made before and gone after every part and socket.
    DaemonContexts contexts_;
    // The captures publish their channels' blocks here, the collectors take
    // them: made first, it goes after every part.
    std::unique_ptr<qm_capture::ChannelDataBus> bus_;
    // Made with the bus; the task server hands it to its collectors.
    std::unique_ptr<qm_capture::SampleRoadBudget> budget_;
    std::unique_ptr<platform::NamedMutex> mutex_;
    std::unique_ptr<GlobalTaskEventReporter> events_;
    std::unique_ptr<DeviceNameManager> names_;
    std::unique_ptr<IioScanner> scanner_;
    std::unique_ptr<QmDaqDeviceManager> device_manager_;
    std::unique_ptr<QmDaqOnlineDeviceInfoManager> online_view_;
    std::unique_ptr<PidMonitor> pid_monitor_;
    std::unique_ptr<GlobalTask> global_task_;
    std::unique_ptr<ZmqReplier> show_replier_;
    bool exited_ = false;
    int trims_pending_ = 0;  // ticks that give freed heap memory back
};

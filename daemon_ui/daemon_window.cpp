/*
 * Runs the daemon's main dialog inside a GLib main loop, on the display back end or on the
 * headless one. RunDaemonWindow first starts the window layer and registers resources. It then
 * builds the services, the notifier and the dialog in that order, so the notifier outlives the
 * dialog. Two GLib sources are hooked before DoModal blocks: a watch on the stop descriptor that
 * drains it and posts the tray's Exit command, and a one-shot idle that calls the started callback
 * once the loop runs. When the dialog ends, both sources are removed while the objects they point
 * to still exist, and the layer is shut down last.
 */
#include "daemon_ui/daemon_window.h"

#include <glib-unix.h>
#include <glib.h>
#include <unistd.h>

#include <exception>
#include <memory>

#include "common/log.h"
#include "daemon/daemon_app.h"
#include "daemon_ui/daemon_dlg.h"
#include "daemon_ui/daemon_resources.h"
#include "daemon_ui/daemon_services.h"
#include "daemon_ui/device_notifier.h"
#include "platform/ui/gtk/start.h"
#include "platform/ui/headless/headless.h"

namespace {

// The display's back end when one opens, else the headless one (real clock).
void StartLayer(bool useDisplay)
{
    if (useDisplay) {
        win::StartWindowLayer([](const std::string& line) { LogInfo("QmDaqAssistant, {}", line); });
        return;
    }
    win::headless::Options headless;
    // Timers in the headless layer run on the wall clock, not a simulated one.
    headless.virtualClock = false;
    win::headless::Install(headless);
}

struct StopWatch {
    CQmDaqDaemonDlg* dlg = nullptr;
    int fd = -1;
};

gboolean OnStop(gint fd, GIOCondition, gpointer data)
{
    auto* watch = static_cast<StopWatch*>(data);
    // Room for whole records: a read of a signalfd takes no less than one.
    alignas(8) char bytes[1024];
    // Draining every pending byte keeps the level-triggered G_IO_IN from firing again at once; the
    // loop ends on end of file or on -1 once the non-blocking descriptor is empty.
    while (::read(fd, bytes, sizeof bytes) > 0) {
    }
    // The same road as the tray menu's "Exit".
    win::PostMessage(watch->dlg->Handle(), win::WM_COMMAND, daemon_ui::ID_TRAY_EXIT, 0);
    try {
        LogInfo("QmDaqAssistant, stop requested");
    } catch (...) {
    }
    // The watch stays installed, so each later stop posts Exit again.
    return G_SOURCE_CONTINUE;
}

gboolean OnStarted(gpointer data)
{
    // Nothing may leave a callback of the main loop.
    try {
        auto* started = static_cast<std::function<void()>*>(data);
        if (*started) (*started)();
    } catch (const std::exception& e) {
        LogError("QmDaqAssistant, start report failed, {}", e.what());
    } catch (...) {
        LogError("QmDaqAssistant, start report failed, unknown exception");
    }
    return G_SOURCE_REMOVE;
}

}  // namespace

int RunDaemonWindow(QmDaqDaemonApp& app, const DaemonWindowOptions& options)
{
    g_set_prgname("QmDaqAssistant");
    StartLayer(options.use_display);
    LogInfo("QmDaqAssistant, the window runs on the \"{}\" back end", win::GetBackend().Name());
    // Errors from the window layer go to the error log.
    win::SetErrorSink([](const std::string& text) { LogError(text); });
    daemon_ui::RegisterDaemonResources();

    int status = 0;
    {
        std::unique_ptr<DaemonServices> services = MakeAppServices(app);
        // Outlives the dialog, whose display request switches its toasts.
        DeviceNotifier notifier;
        CQmDaqDaemonDlg dlg(*services, notifier);
        // watch and started live in this block, and both GLib sources hold pointers to them. That
        // is why the sources are removed before the block closes.
        StopWatch watch{&dlg, options.stop_fd};
        guint stop_source = 0;
        if (options.stop_fd >= 0) stop_source = g_unix_fd_add(options.stop_fd, G_IO_IN, OnStop, &watch);
        std::function<void()> started = options.started;
        // The idle runs only once the main loop iterates, that is, after DoModal has started its
        // loop.
        const guint started_source = g_idle_add(OnStarted, &started);
        const win::LRESULT r = dlg.DoModal();
        // A result of -1 means the dialog could not be created; the process then exits with status
        // 1.
        if (r == -1) {
            LogError("QmDaqAssistant, the main dialog could not be made");
            status = 1;
        }
        if (stop_source) g_source_remove(stop_source);
        // The idle may already have removed itself after running, so it is looked up before being
        // destroyed.
        if (GSource* s = g_main_context_find_source_by_id(nullptr, started_source)) g_source_destroy(s);
    }
    // Runs after the block, so the dialog and services are already destroyed before the layer
    // shuts down.
    win::Shutdown();
    return status;
}

#pragma once
// The daemon with its window: the main dialog over the application object,
// on a display when there is one, else on the window layer's headless back
// end (same dialog, same tick, same display request; no one sees it).
#include <functional>

class QmDaqDaemonApp;

struct DaemonWindowOptions {
    // Readable: the window ends as by the tray menu's "Exit" (SIGTERM, SIGINT).
    // Not blocking; a pipe or a signalfd, read empty on each stop.
    int stop_fd = -1;
    // False: the headless back end even when a display is there.
    bool use_display = true;
    // Called once the dialog is set up and the loop runs.
    std::function<void()> started;
};

// Runs the main dialog modally over app's parts until it ends; answers the
// program's exit status (0). The app's display replier is started by the
// dialog: start the app with Options::display_replier_at_start false.
int RunDaemonWindow(QmDaqDaemonApp& app, const DaemonWindowOptions& options);

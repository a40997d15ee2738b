// QmDaqAssistant: the data-acquisition daemon. It finds devices, opens them
// and serves tasks; its window (main dialog, tray icon, notifications) shows
// them on a display, or runs unseen without one. The tray menu's "Exit",
// SIGTERM or SIGINT stop it in reverse order; it exits 0.
#include <poll.h>
#include <signal.h>
#include <sys/signalfd.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <limits>
#include <memory>
#include <optional>
#include <string>

#include <fmt/format.h>

#include "common/daemon_start.h"
#include "common/data_folder.h"
#include "common/endpoints.h"
#include "common/invoke_result.h"
#include "common/log.h"
#include "common/protocol.h"
#include "common/zmq_requestor.h"
#include "daemon/daemon_app.h"
#include "daemon_ui/daemon_window.h"

namespace {

const char kUsage[] =
    "usage: QmDaqAssistant [--headless] [--no-mdns] [--sample-memory SIZE] [--debug-log]\n"
    "       QmDaqAssistant --help | --version\n"
    "\n"
    "The QmDaq daemon: finds QmDaq devices on USB and on the network, opens them\n"
    "and serves acquisition and output tasks to measurement programs through the\n"
    "sockets of its data folder ($PUBLIC/qmdaqdaemon/, else ~/Public/qmdaqdaemon/).\n"
    "One daemon runs per data folder; another one started there asks it to show\n"
    "its window and ends.\n"
    "Its window starts iconified with a tray icon; without a display it runs\n"
    "unseen. The tray menu's \"Exit\", SIGTERM or SIGINT stops it.\n"
    "\n"
    "  --headless   run without a window, tray icon or notifications\n"
    "  --no-mdns    no mDNS browse: network devices only through addresses\n"
    "               added with \"QmDaqAddDevice\" (GETID on TCP port 30431)\n"
    "  --sample-memory SIZE\n"
    "               bytes that the samples of all running tasks may hold on\n"
    "               their way to the programs (a number, or with K, M or G for\n"
    "               KiB, MiB, GiB); default a quarter of the memory, at most 2G\n"
    "  --debug-log  write debug records to the log too (default: info and above;\n"
    "               also QMDAQ_DEBUG_LOG=1 in the environment)\n";

constexpr int kShowRequestTimeoutMs = 5000;

// SIGTERM and SIGINT stop the daemon without a handler: every thread blocks
// them from the start (a thread takes the mask of the one that makes it) and
// the stop waits on this signalfd, which holds them. A handler would run on
// whichever thread the kernel picks; on a thread that stays in a call for
// good (a sanitizer runs a handler only once the thread comes back from it)
// the stop would never be seen.
int g_stop_fd = -1;

// Before any other thread is made.
bool InstallStopSignals()
{
    sigset_t stop;
    sigemptyset(&stop);
    sigaddset(&stop, SIGTERM);
    sigaddset(&stop, SIGINT);
    if (::pthread_sigmask(SIG_BLOCK, &stop, nullptr) != 0) return false;
    g_stop_fd = ::signalfd(-1, &stop, SFD_CLOEXEC | SFD_NONBLOCK);
    struct sigaction ignore {};
    ignore.sa_handler = SIG_IGN;
    sigemptyset(&ignore.sa_mask);
    return g_stop_fd >= 0 && ::sigaction(SIGPIPE, &ignore, nullptr) == 0;
}

// Stops the daemon as a stop signal does; from any thread.
void RequestStop()
{
    ::kill(::getpid(), SIGTERM);
}

// Waits at most timeout_ms for a stop signal; true when one came.
bool WaitForStop(int timeout_ms)
{
    pollfd p{g_stop_fd, POLLIN, 0};
    const int rc = ::poll(&p, 1, timeout_ms);
    return rc > 0 && (p.revents & POLLIN);
}

// Every kFolderCheck while the daemon runs: a daemon whose data folder or
// lock file is gone can no longer be reached, and programs would start
// another one beside it; it says why and stops as on a stop signal.
constexpr auto kFolderCheck = std::chrono::seconds(1);

class DataFolderWatch {
public:
    explicit DataFolderWatch(const QmDaqDaemonApp& app)
        : thread_([this, &app] {
              std::unique_lock lock(mutex_);
              while (!wake_.wait_for(lock, kFolderCheck, [this] { return stop_; })) {
                  if (const auto why = app.DataFolderLost()) {
                      LogError("QmDaqAssistant, {}: no program can reach this daemon any more, it ends", *why);
                      fmt::print(stderr, "QmDaqAssistant: {}: no program can reach this daemon any more, it ends\n",
                                 *why);
                      RequestStop();
                      return;
                  }
              }
          })
    {
    }
    ~DataFolderWatch()
    {
        {
            std::lock_guard lock(mutex_);
            stop_ = true;
        }
        wake_.notify_all();
        thread_.join();
    }
    DataFolderWatch(const DataFolderWatch&) = delete;
    DataFolderWatch& operator=(const DataFolderWatch&) = delete;

private:
    std::mutex mutex_;
    std::condition_variable wake_;
    bool stop_ = false;
    std::thread thread_;  // last: it uses the members above
};

void Say(const std::string& text)
{
    std::fputs(("QmDaqAssistant: " + text + "\n").c_str(), stdout);
    std::fflush(stdout);
}

// "SIZE" of --sample-memory: a positive number of bytes, or of KiB, MiB
// or GiB with the suffix K, M or G.
std::optional<std::uint64_t> ParseByteSize(const std::string& text)
{
    std::uint64_t value = 0;
    const char* end = text.data() + text.size();
    const auto [rest, ec] = std::from_chars(text.data(), end, value);
    if (ec != std::errc() || rest == text.data() || value == 0) return std::nullopt;
    unsigned shift = 0;
    if (rest != end) {
        if (rest + 1 != end) return std::nullopt;
        switch (*rest) {
        case 'K':
            shift = 10;
            break;
        case 'M':
            shift = 20;
            break;
        case 'G':
            shift = 30;
            break;
        default:
            return std::nullopt;
        }
    }
    if (value > (std::numeric_limits<std::uint64_t>::max() >> shift)) return std::nullopt;
    return value << shift;
}

// Asks the daemon that holds the data folder to show its window.
void ShowRunningDaemon()
{
    try {
        const invoke_result r = ZmqRequestor(QmDaqDaemonShowEndpoint, "QmDaqAssistant", {}, kShowRequestTimeoutMs)
                                    .DoRequestAndGetReplyMsg(qm_protocol::kShowWindow.Text());
        if (r.code == 0)
            LogInfo("QmDaqAssistant, the running daemon shows its window");
        else
            LogInfo("QmDaqAssistant, the running daemon cannot show its window: {} \"{}\"", r.code, r.message);
    } catch (const std::exception& e) {
        LogError("QmDaqAssistant, the running daemon cannot show its window: {}", e.what());
    }
}

}  // namespace

int main(int argc, char** argv)
{
    // Started by the library: a lost race with another start ends quietly.
    const char* mark = std::getenv(kStartedByLibraryVariable);
    const bool by_library = mark && std::string(mark) == "1";
    ::unsetenv(kStartedByLibraryVariable);
    QmDaqDaemonApp::Options options;
    bool headless = false;
    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
        if (a == "--help" || a == "-h") {
            std::fputs(kUsage, stdout);
            return 0;
        }
        if (a == "--version") {
            std::fputs("QmDaqAssistant " QM_VERSION "\n", stdout);
            return 0;
        }
        if (a == "--headless") {
            headless = true;
            continue;
        }
        if (a == "--debug-log") {
            SetDebugLogging(true);
            continue;
        }
        if (a == "--no-mdns") {
            options.scanner.browse_network = false;
            continue;
        }
        if (a == "--sample-memory") {
            const auto bytes = i + 1 < argc ? ParseByteSize(argv[i + 1]) : std::nullopt;
            if (!bytes) {
                fmt::print(
                    stderr,
                    "QmDaqAssistant: --sample-memory wants a size such as 1073741824, 512M or 2G, not \"{}\"\n{}",
                    i + 1 < argc ? argv[i + 1] : "", kUsage);
                return 2;
            }
            options.sample_road_bytes = *bytes;
            ++i;
            continue;
        }
        fmt::print(stderr, "QmDaqAssistant: unknown argument \"{}\"\n{}", a, kUsage);
        return 2;
    }
    if (!InstallStopSignals()) {
        std::perror("QmDaqAssistant: stop signals");
        return 1;
    }

    // The window starts the display replier last in its set-up.
    options.display_replier_at_start = headless;
    QmDaqDaemonApp app(std::move(options));
    std::string error;
    switch (app.Start(error)) {
    case QmDaqDaemonApp::StartResult::AlreadyRunning:
        // The library's start lost to a daemon that runs (or to another
        // program's start): no window, no log.
        if (by_library) return 0;
        // The user who starts it again wants to see it: the running one
        // shows its window.
        LogInfo("QmDaqAssistant, another daemon holds \"{}{}.lock\", this one ends", GetDataFolder(),
                QmDaqDaemonApp::kMutexName);
        ShowRunningDaemon();
        return 0;
    case QmDaqDaemonApp::StartResult::Failed:
        fmt::print(stderr, "QmDaqAssistant: {}\n", error);
        return 1;
    case QmDaqDaemonApp::StartResult::Running:
        break;
    }
    const std::string running = fmt::format("running, data folder {}", GetDataFolder());
    auto folder_watch = std::make_unique<DataFolderWatch>(app);
    if (!headless) {
        DaemonWindowOptions window;
        window.stop_fd = g_stop_fd;
        window.started = [&running] { Say(running); };
        const int status = RunDaemonWindow(app, window);
        folder_watch.reset();
        Say("stopping");
        app.Exit();
        Say("stopped");
        return status;
    }
    Say(running);

    using Clock = std::chrono::steady_clock;
    auto next_tick = Clock::now() + std::chrono::milliseconds(QmDaqDaemonApp::kTickMs);
    for (;;) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(next_tick - Clock::now()).count();
        if (WaitForStop(left > 0 ? static_cast<int>(left) : 0)) break;
        if (Clock::now() >= next_tick) {
            app.Tick();
            // A tick that closed devices may have taken a second; ticks
            // missed meanwhile are not caught up, as with a timer.
            next_tick += std::chrono::milliseconds(QmDaqDaemonApp::kTickMs);
            if (next_tick <= Clock::now())
                next_tick = Clock::now() + std::chrono::milliseconds(QmDaqDaemonApp::kTickMs);
        }
    }
    folder_watch.reset();
    Say("stopping");
    app.Exit();
    Say("stopped");
    return 0;
}

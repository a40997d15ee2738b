// qm-demo-daemon: the daemon side for the demonstration and the end-to-end
// tests, until the daemon program itself exists. It wires the pieces as the
// daemon does: the task server (with its event server and process watch) and
// one device object per device key, the keys given on the command line in
// place of the scanner's table.
//
//   qm-demo-daemon [--open-timeout S] KEY...
//
// KEY is "model,machineid,ip,address" as the scanner makes it; the address
// may carry ":port". Each device gets its name from the device-name table
// ("device_name.ini" in the data folder, given by PUBLIC) and is registered
// there first, as the device manager does. A device that cannot be opened is
// tried again every 500 ms for up to S seconds (default 10).
//
// Prints "device <name> open, <uri>" per device, then "ready"; runs until
// SIGTERM or SIGINT, closes the devices, then the task server, and prints
// "stopped". Exit status: 0 after a clean stop, 1 when a device did not open,
// 2 on bad usage, 3 when the data folder is refused (a symbolic link, a
// folder of another user, …; nothing is bound or written then).
#include <signal.h>
#include <time.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <zmq.hpp>

#include "TaskManager/device/DeviceNameManager.h"
#include "TaskManager/taskserver/GlobalTask.h"
#include "TaskManager/device/QmDaqDevice.h"
#include "common/data_folder.h"
#include "common/iiopp_error.h"
#include "common/log.h"
#include "common/string_util.h"

namespace {

void Say(const std::string& text)
{
    std::fputs(("qm-demo-daemon: " + text + "\n").c_str(), stdout);
    std::fflush(stdout);
}

int Usage()
{
    std::fputs("usage: qm-demo-daemon [--open-timeout S] KEY...\n"
               "  KEY  model,machineid,ip,address[:port]\n",
               stderr);
    return 2;
}

// Waits for SIGTERM or SIGINT at most timeout_ms (-1: without limit); true
// when one came.
bool WaitForStop(const sigset_t& stops, int timeout_ms)
{
    for (;;) {
        int rc;
        if (timeout_ms < 0) {
            int sig = 0;
            rc = sigwait(&stops, &sig) == 0 ? sig : -1;
        } else {
            const timespec ts{timeout_ms / 1000, (timeout_ms % 1000) * 1000000L};
            rc = sigtimedwait(&stops, nullptr, &ts);
        }
        if (rc > 0)
            return true;
        if (timeout_ms >= 0 && errno == EAGAIN)
            return false;
        // EINTR: wait again.
    }
}

// Opens the device of key, retrying until the deadline; nullptr when it did
// not open or a stop signal came (stopped is then set).
std::unique_ptr<QmDaqDevice> OpenDevice(const std::string& key, const sigset_t& stops,
                                        std::chrono::steady_clock::time_point deadline, bool& stopped)
{
    const auto fields = Split(key, ",");
    DeviceNameManager::GetInstance().RegisterDevice(fields[0], fields[1]);
    std::string last_error;
    for (;;) {
        try {
            auto device = std::make_unique<QmDaqDevice>(key);
            device->Open();
            return device;
        } catch (const iiopp::error& e) {
            last_error = fmt::format("iiopp::error, {}", e.what());
        } catch (const zmq::error_t& e) {
            last_error = fmt::format("zmq::error_t, {}", e.what());
        } catch (const std::exception& e) {
            last_error = fmt::format("std::exception, {}", e.what());
        }
        LogError("qm-demo-daemon, device<{}> open failed, {}", key, last_error);
        if (std::chrono::steady_clock::now() >= deadline) {
            Say(fmt::format("device {} did not open: {}", key, last_error));
            return nullptr;
        }
        if (WaitForStop(stops, 500)) {
            stopped = true;
            return nullptr;
        }
    }
}

}  // namespace

int main(int argc, char** argv)
{
    // Every thread made from here on inherits the blocked stop signals; this
    // thread takes them with sigwait.
    sigset_t stops;
    sigemptyset(&stops);
    sigaddset(&stops, SIGTERM);
    sigaddset(&stops, SIGINT);
    pthread_sigmask(SIG_BLOCK, &stops, nullptr);

    int open_timeout_s = 10;
    std::vector<std::string> keys;
    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
        if (a == "--open-timeout" && i + 1 < argc) {
            char* end = nullptr;
            const long v = std::strtol(argv[++i], &end, 10);
            if (*end != '\0' || v < 0 || v > 3600)
                return Usage();
            open_timeout_s = static_cast<int>(v);
        } else if (a.starts_with("-")) {
            return Usage();
        } else {
            const auto fields = Split(a, ",");
            if (fields.size() != 4 || fields[0].empty() || fields[1].empty() || fields[3].empty()) {
                fmt::print(stderr, "qm-demo-daemon: bad device key \"{}\"\n", a);
                return Usage();
            }
            keys.push_back(a);
        }
    }
    if (keys.empty())
        return Usage();

    // Without its own private data folder the daemon would bind its
    // endpoints and write its log and name table into the current directory.
    if (!DataFolderError().empty()) {
        fmt::print(stderr, "qm-demo-daemon: {}; not started\n", DataFolderError());
        return 3;
    }
    Say(fmt::format("data folder {}", GetDataFolder()));
    LogInfo("qm-demo-daemon, started with {} device key(s)", keys.size());

    int status = 0;
    bool stopped = false;
    {
        auto task_server = std::make_unique<GlobalTask>();
        // Devices close before the task server, so their "DeviceRemove"
        // events still reach it.
        std::vector<std::unique_ptr<QmDaqDevice>> devices;
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(open_timeout_s);
        for (const auto& key : keys) {
            auto device = OpenDevice(key, stops, deadline, stopped);
            if (!device) {
                status = stopped ? 0 : 1;
                break;
            }
            Say(fmt::format("device {} open, {}", device->Name(), device->Uri()));
            devices.push_back(std::move(device));
        }
        if (status == 0 && !stopped) {
            Say("ready");
            WaitForStop(stops, -1);
        }
        Say("stopping");
        while (!devices.empty())
            devices.pop_back();
        task_server.reset();
    }
    LogInfo("qm-demo-daemon, stopped");
    Say("stopped");
    return status;
}

// Test peer: "serve" answers requests on the task endpoint of its data folder
// until "Quit"; "midnight" writes one log record before and one after the
// local midnight (run it with TZ set so that midnight is a few seconds away).
#include <sys/time.h>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <ctime>
#include <mutex>
#include <string>
#include <thread>

#include "common/endpoints.h"
#include "common/invoke_result.h"
#include "common/log.h"
#include "common/zmq_replier.h"

namespace {

int Serve()
{
    std::mutex mutex;
    std::condition_variable cv;
    bool quit = false;
    ZmqReplier replier(
        QmDaqGlobalTaskEndpoint, "test server", [&](const std::string& op, const std::vector<std::string>& args) {
            if (op == "Echo")
                return to_json_format_string({static_cast<int>(args.size()), args.empty() ? "" : args.front()});
            if (op == "Quit") {
                std::lock_guard lock(mutex);
                quit = true;
                cv.notify_all();
                return to_json_format_string(make_invoke_result(0));
            }
            return to_json_format_string(make_invoke_result(ErrorCode::NoSuchApi));
        });
    replier.Start();
    if (!replier.IsServing()) return 1;
    std::printf("ready\n");
    std::fflush(stdout);
    std::unique_lock lock(mutex);
    cv.wait_for(lock, std::chrono::seconds(30), [&] { return quit; });
    lock.unlock();
    replier.Stop();
    return quit ? 0 : 3;
}

// Local time of day in seconds, and the local day of the year.
double LocalSecondsOfDay(int* yday)
{
    timeval tv{};
    ::gettimeofday(&tv, nullptr);
    std::tm tm{};
    ::localtime_r(&tv.tv_sec, &tm);
    *yday = tm.tm_yday;
    return tm.tm_hour * 3600.0 + tm.tm_min * 60.0 + tm.tm_sec + tv.tv_usec / 1e6;
}

int Midnight()
{
    int day = 0;
    double now = LocalSecondsOfDay(&day);
    if (now < 86000.0 || now > 86399.8) return 2;  // not just before midnight: the caller's time zone is off
    while (now < 86399.0) {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        now = LocalSecondsOfDay(&day);
    }
    LogInfo("before midnight");
    const int first_day = day;
    for (int i = 0; i < 250 && day == first_day; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        LocalSecondsOfDay(&day);
    }
    if (day == first_day) return 4;
    LogInfo("after midnight");
    return 0;
}

}  // namespace

int main(int argc, char** argv)
{
    const std::string mode = argc > 1 ? argv[1] : "";
    if (mode == "serve") return Serve();
    if (mode == "midnight") return Midnight();
    return 64;
}

// The measurement program of the whole-road benchmark, linked against
// libqmdaq.so. Two modes:
//
//   wholeroad_client road DEVICE CHANNELS BLOCK SECONDS READ
//     a task with CHANNELS voltage inputs (AIN0...) of DEVICE, continuous at
//     BLOCK samples a capture cycle (BLOCK x kCyclesPerSecond samples/s), read
//     with QmDaqGetTaskData, READ samples per channel a call, for SECONDS;
//     every read is checked against the device's ramp (the position of its
//     first and last value per channel). Prints
//       road <samples per channel> <seconds> <calls> <gaps> <lost codes> <bad> <cpu seconds>
//     A line "first" goes out when the first data has been read.
//   wholeroad_client startstop DEVICE CHANNELS RATE COUNT
//     a task as above at RATE samples/s, started and stopped COUNT times
//     (each start followed by one read); prints
//       startstop <median start ms> <median stop ms> <max start ms> <max stop ms>
//   wholeroad_client stall DEVICE CHANNELS BLOCK SECONDS
//     a task as in "road" read once, then not read for SECONDS (the road
//     backs up), stopped and cleared; prints
//       stall <peak RSS MB of this process>
//     ("reading" after the first read, "cleared" after the clear).
//   wholeroad_client raw FOLDER CHANNELS
//     PULL sockets on FOLDER/WholeRoadRaw,<c> until each gets an empty
//     message; prints
//       raw <values> <seconds> <cpu seconds>
//
// Every line goes to standard output; failures to standard error, status 1.
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include <zmq.hpp>

#include "TaskManager/capture/CapturePeriod.h"
#include "qmdaq.h"

namespace {

using Clock = std::chrono::steady_clock;

constexpr std::uint64_t kRampSpan = 1ull << 24;  // the device's 24-bit ramp wraps here

// Sample position (mod 2^24) of a value of AIN<c>: sample i carries the ramp
// i + 1000 c on 24 bits, scaled by 10 / 2^23.
std::uint64_t Position(int c, double value)
{
    const auto raw = static_cast<std::int64_t>(std::llround(value * 8388608.0 / 10.0));
    return (static_cast<std::uint64_t>(raw) - 1000ull * static_cast<unsigned>(c)) & (kRampSpan - 1);
}

double CpuSeconds()
{
    rusage u{};
    ::getrusage(RUSAGE_SELF, &u);
    return static_cast<double>(u.ru_utime.tv_sec + u.ru_stime.tv_sec) +
           static_cast<double>(u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

bool Check(int rc, const char* what)
{
    if (rc < 0) std::fprintf(stderr, "wholeroad_client: %s: %d %s\n", what, rc, QmDaqGetLastErrorInfo());
    return rc >= 0;
}

// A start whose reply a busy daemon gave too late (-10030) is stopped and
// made again, a few times: the task may run there without its queue here.
int StartTask(const char* task)
{
    int rc = QmDaqStartTask(task);
    for (int attempt = 0; rc == -10030 && attempt < 3; ++attempt) {
        (void)QmDaqStopTask(task);
        rc = QmDaqStartTask(task);
    }
    return rc;
}

int Road(const std::string& device, int channels, long block, double seconds, int read)
{
    const char* task = "wholeroad";
    const std::string list = device + "/ain0:" + std::to_string(channels - 1);
    const double rate = static_cast<double>(block) * static_cast<double>(kCyclesPerSecond);
    if (!Check(QmDaqCreateTask(task), "create") ||
        !Check(QmDaqCreateAIVoltageChan(task, list.c_str(), "", QMDAQ_INPUT_SINGLE_ENDED, -10.0, 10.0,
                                        QMDAQ_UNITS_DEVICE, ""),
               "channels") ||
        !Check(QmDaqCfgSampClkTiming(task, QMDAQ_DEVICE_MODE_MASTER, rate, 0, QMDAQ_SAMPLE_MODE_CONTINUOUS, 0),
               "timing") ||
        !Check(StartTask(task), "start"))
        return 1;

    std::vector<double> data(static_cast<std::size_t>(read) * static_cast<std::size_t>(channels));
    std::vector<std::uint64_t> next(static_cast<std::size_t>(channels));
    bool first = true;
    std::uint64_t samples = 0, calls = 0, gaps = 0, lost_codes = 0, bad = 0;
    Clock::time_point t0;
    Clock::time_point last;
    const auto give_up = Clock::now() + std::chrono::duration<double>(seconds + 30.0);
    while (Clock::now() < give_up) {
        const int n = QmDaqGetTaskData(task, data.data(), read, QMDAQ_FILL_INTERLEAVED, 5.0);
        if (n == -10033) {  // samples were lost: the reader fell behind
            ++lost_codes;
            continue;
        }
        if (!Check(n, "read")) break;
        if (n == 0) continue;
        const auto now = Clock::now();
        if (first) {
            // The clock starts with the first data; that read is not counted.
            t0 = now;
            for (int c = 0; c < channels; ++c)
                next[c] = (Position(c, data[static_cast<std::size_t>((n - 1) * channels + c)]) + 1) & (kRampSpan - 1);
            first = false;
            std::printf("first\n");
            std::fflush(stdout);
            continue;
        }
        ++calls;
        samples += static_cast<std::uint64_t>(n);
        last = now;
        for (int c = 0; c < channels; ++c) {
            const std::uint64_t head = Position(c, data[static_cast<std::size_t>(c)]);
            const std::uint64_t tail = Position(c, data[static_cast<std::size_t>((n - 1) * channels + c)]);
            if (head != next[c]) ++gaps;
            if (((head + static_cast<std::uint64_t>(n) - 1) & (kRampSpan - 1)) != tail) ++bad;
            next[c] = (tail + 1) & (kRampSpan - 1);
        }
        if (std::chrono::duration<double>(now - t0).count() >= seconds) break;
    }
    const double span = std::chrono::duration<double>(last - t0).count();
    std::printf("road %llu %.6f %llu %llu %llu %llu %.3f\n", static_cast<unsigned long long>(samples), span,
                static_cast<unsigned long long>(calls), static_cast<unsigned long long>(gaps),
                static_cast<unsigned long long>(lost_codes), static_cast<unsigned long long>(bad), CpuSeconds());
    std::fflush(stdout);
    Check(QmDaqStopTask(task), "stop");
    Check(QmDaqClearTask(task), "clear");
    return first ? 1 : 0;
}

double Median(std::vector<double> v)
{
    std::sort(v.begin(), v.end());
    return v.empty() ? 0.0 : v[v.size() / 2];
}

int StartStop(const std::string& device, int channels, double rate, int count)
{
    const char* task = "startstop";
    const std::string list = device + "/ain0:" + std::to_string(channels - 1);
    if (!Check(QmDaqCreateTask(task), "create") ||
        !Check(QmDaqCreateAIVoltageChan(task, list.c_str(), "", QMDAQ_INPUT_SINGLE_ENDED, -10.0, 10.0,
                                        QMDAQ_UNITS_DEVICE, ""),
               "channels") ||
        !Check(QmDaqCfgSampClkTiming(task, QMDAQ_DEVICE_MODE_MASTER, rate, 0, QMDAQ_SAMPLE_MODE_CONTINUOUS, 0),
               "timing"))
        return 1;
    const auto read = static_cast<std::size_t>(ValuesPerCycle(static_cast<std::uint64_t>(rate)));
    std::vector<double> data(read * static_cast<std::size_t>(channels));
    std::vector<double> starts, stops;
    for (int k = 0; k < count; ++k) {
        const auto t0 = Clock::now();
        if (!Check(StartTask(task), "start")) return 1;
        const auto t1 = Clock::now();
        // The task really runs: one read of data before the stop.
        if (!Check(QmDaqGetTaskData(task, data.data(), static_cast<int>(read), QMDAQ_FILL_INTERLEAVED, 10.0), "read"))
            return 1;
        const auto t2 = Clock::now();
        if (!Check(QmDaqStopTask(task), "stop")) return 1;
        const auto t3 = Clock::now();
        starts.push_back(std::chrono::duration<double, std::milli>(t1 - t0).count());
        stops.push_back(std::chrono::duration<double, std::milli>(t3 - t2).count());
    }
    Check(QmDaqClearTask(task), "clear");
    std::printf("startstop %.3f %.3f %.3f %.3f\n", Median(starts), Median(stops),
                *std::max_element(starts.begin(), starts.end()), *std::max_element(stops.begin(), stops.end()));
    return 0;
}

// Peak resident set of this process in MB.
double PeakRssMB()
{
    rusage u{};
    ::getrusage(RUSAGE_SELF, &u);
    return static_cast<double>(u.ru_maxrss) / 1024.0;
}

int Stall(const std::string& device, int channels, long block, double seconds)
{
    const char* task = "stall";
    const std::string list = device + "/ain0:" + std::to_string(channels - 1);
    if (!Check(QmDaqCreateTask(task), "create") ||
        !Check(QmDaqCreateAIVoltageChan(task, list.c_str(), "", QMDAQ_INPUT_SINGLE_ENDED, -10.0, 10.0,
                                        QMDAQ_UNITS_DEVICE, ""),
               "channels") ||
        !Check(QmDaqCfgSampClkTiming(task, QMDAQ_DEVICE_MODE_MASTER,
                                     static_cast<double>(block) * static_cast<double>(kCyclesPerSecond), 0,
                                     QMDAQ_SAMPLE_MODE_CONTINUOUS, 0),
               "timing") ||
        !Check(StartTask(task), "start"))
        return 1;
    std::vector<double> data(static_cast<std::size_t>(block) * static_cast<std::size_t>(channels));
    if (!Check(QmDaqGetTaskData(task, data.data(), static_cast<int>(block), QMDAQ_FILL_INTERLEAVED, 10.0), "read"))
        return 1;
    std::printf("reading\n");
    std::fflush(stdout);
    const auto until = Clock::now() + std::chrono::duration<double>(seconds);
    while (Clock::now() < until)
        ::usleep(10000);
    Check(QmDaqStopTask(task), "stop");
    Check(QmDaqClearTask(task), "clear");
    std::printf("cleared\nstall %.1f\n", PeakRssMB());
    std::fflush(stdout);
    return 0;
}

int Raw(const std::string& folder, int channels)
{
    zmq::context_t context(2);
    std::vector<zmq::socket_t> sockets;
    std::vector<zmq::pollitem_t> items;
    for (int c = 0; c < channels; ++c) {
        sockets.emplace_back(context, zmq::socket_type::pull);
        sockets.back().set(zmq::sockopt::rcvhwm, 16);
        sockets.back().connect("ipc://" + folder + "WholeRoadRaw," + std::to_string(c));
    }
    for (auto& s : sockets)
        items.push_back({s.handle(), 0, ZMQ_POLLIN, 0});
    std::printf("ready\n");
    std::fflush(stdout);
    std::uint64_t values = 0;
    int open = channels;
    std::vector<bool> done(static_cast<std::size_t>(channels));
    Clock::time_point t0, last;
    bool started = false;
    while (open > 0) {
        if (zmq::poll(items, std::chrono::milliseconds(10000)) == 0) break;
        for (int c = 0; c < channels; ++c) {
            if (done[c] || !(items[c].revents & ZMQ_POLLIN)) continue;
            for (int k = 0; k < 64; ++k) {
                zmq::message_t header;
                if (!sockets[c].recv(header, zmq::recv_flags::dontwait)) break;
                if (header.size() == 0) {
                    done[c] = true;
                    --open;
                    break;
                }
                zmq::message_t part;
                (void)sockets[c].recv(part);
                if (!started) {
                    started = true;
                    t0 = Clock::now();
                    continue;  // as the road: the first block is not counted
                }
                values += part.size() / sizeof(double);
                last = Clock::now();
            }
        }
    }
    std::printf("raw %llu %.6f %.3f\n", static_cast<unsigned long long>(values),
                std::chrono::duration<double>(last - t0).count(), CpuSeconds());
    return 0;
}

}  // namespace

int main(int argc, char** argv)
{
    const std::string mode = argc > 1 ? argv[1] : "";
    if (mode == "road" && argc == 7)
        return Road(argv[2], std::atoi(argv[3]), std::atol(argv[4]), std::atof(argv[5]), std::atoi(argv[6]));
    if (mode == "startstop" && argc == 6 && std::atoi(argv[5]) > 0)
        return StartStop(argv[2], std::atoi(argv[3]), std::atof(argv[4]), std::atoi(argv[5]));
    if (mode == "raw" && argc == 4) return Raw(argv[2], std::atoi(argv[3]));
    if (mode == "stall" && argc == 6) return Stall(argv[2], std::atoi(argv[3]), std::atol(argv[4]), std::atof(argv[5]));
    std::fprintf(stderr,
                 "usage: wholeroad_client road DEVICE CHANNELS BLOCK SECONDS READ\n"
                 "       wholeroad_client startstop DEVICE CHANNELS RATE COUNT\n"
                 "       wholeroad_client stall DEVICE CHANNELS BLOCK SECONDS\n"
                 "       wholeroad_client raw FOLDER CHANNELS\n");
    return 2;
}

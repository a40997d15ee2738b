// The whole road through the library: qm-simdev free-running (its ramp on
// every analog input, "DIN1" held high) -> QmDaqAssistant -> a measurement
// program reading with QmDaqGetTaskData, 8 channels by default. Next to it,
// in the same run, raw ZeroMQ over ipc moving the same bytes (the same
// message sizes, one PUSH/PULL pair per channel) between this process and
// the same program. Prints aggregate samples per second of both, what the
// road lost, the CPU time of each process, and the ratio.
//
//   wholeroad_bench [--seconds S] [--channels N] [--block B] [--read R]
//   wholeroad_bench --paced RATE [--seconds S] [--channels N]
//   wholeroad_bench --startstop COUNT [--channels N]
//   wholeroad_bench --memory [--seconds S] [--channels N] [--block B] [--budget SIZE]
//   wholeroad_bench --pace [--seconds S]
//   wholeroad_bench --short
//
// --short: the free run alone, 2 channels of 1024 samples a cycle for
// 0.3 s, and one raw run, to see that it runs (the figures mean little then).
// --paced: only a device paced in real time at RATE samples/s per channel,
// read as it comes; prints the daemon's CPU (cores, from /proc) while the
// task runs, next to the same daemon idle with the devices open.
// --startstop: QmDaqStartTask and QmDaqStopTask of a task on the paced
// device COUNT times (one read between them); prints their medians.
// --memory: the daemon's RSS (from /proc): idle with the devices open; under
// a reader that keeps up with the paced device (at 1 s, the highest after
// that, at the end); under a reader that stops reading the free-running
// device for S seconds (the peak, next to the budget, and the reader's own
// peak); and 3 s after that task was cleared. --budget goes to the daemon as
// "--sample-memory SIZE".
// --pace: the paced device and a third one, paced too, that answers a buffer
// read in two writes with Nagle's algorithm on (qm-simdev --split-answers),
// each read as it comes for S seconds at 1, 10 and 100 kHz with 1 and 8
// channels; prints elapsed / (samples / rate) of both side by side (1: the
// road keeps the device's pace), from the first read to the last.
//
// B: samples per channel and capture cycle (the task's rate is B x
// kCyclesPerSecond per second; default 8192); R: samples per channel a QmDaqGetTaskData call asks
// for (default: a capture cycle's worth). A free-running device outruns a
// reader that cannot keep up, and the road then loses samples (and says so):
// the zero-loss figure then comes from a second simulated device paced in
// real time, at 0.9 of what the free run delivered and lower steps after
// that until a run loses nothing. The raw reference runs before and after
// the road; the better one counts. Runs in a private data folder (removed at
// the end unless QM_WHOLEROAD_KEEP is set).
#include <fcntl.h>
#include <signal.h>
#include <poll.h>
#include <spawn.h>
#include <sys/eventfd.h>
#include <sys/timerfd.h>
#include <time.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fmt/format.h>
#include <zmq.hpp>

#include <csignal>
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <mutex>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "TaskManager/capture/CapturePeriod.h"
#include "common/zmq_requestor.h"

extern char** environ;

namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

struct Options {
    double seconds = 10;
    int channels = 8;
    long block = 8192;
    int read = 0;
    double paced = 0;   // --paced RATE
    int startstop = 0;  // --startstop COUNT
    bool memory = false;
    bool pace = false;  // --pace
    bool short_run = false;
    std::string budget;  // --budget SIZE
};

std::string LoadAverage()
{
    std::ifstream in("/proc/loadavg");
    std::string a, b, c;
    in >> a >> b >> c;
    return a + " " + b + " " + c;
}

std::string ReadFile(const std::string& path)
{
    std::ifstream in(path);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

// The programs started, ended by a stop signal too.
std::vector<pid_t> g_children;

void OnStop(int)
{
    for (const pid_t pid : g_children)
        ::kill(pid, SIGTERM);
    ::_exit(130);
}

// User and system time of a /proc stat file, in seconds; -1 when it is gone.
double StatSeconds(const std::string& path)
{
    const std::string stat = ReadFile(path);
    const auto close = stat.rfind(')');
    if (close == std::string::npos) return -1;  // gone
    std::istringstream in(stat.substr(close + 2));
    std::string field;
    unsigned long long utime = 0, stime = 0;
    for (int k = 3; k <= 15 && in >> field; ++k) {
        if (k == 14) utime = std::stoull(field);
        if (k == 15) stime = std::stoull(field);
    }
    return static_cast<double>(utime + stime) / static_cast<double>(::sysconf(_SC_CLK_TCK));
}

// A program in the background, its output in a file; SIGTERM at the end.
class Background {
public:
    Background(const std::vector<std::string>& args, const std::string& out) : out_(out)
    {
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_addopen(&actions, 1, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        posix_spawn_file_actions_adddup2(&actions, 1, 2);
        std::vector<char*> argv;
        for (const auto& a : args)
            argv.push_back(const_cast<char*>(a.c_str()));
        argv.push_back(nullptr);
        if (posix_spawn(&pid_, args[0].c_str(), &actions, nullptr, argv.data(), environ) != 0)
            pid_ = -1;
        else
            g_children.push_back(pid_);
        posix_spawn_file_actions_destroy(&actions);
    }
    ~Background()
    {
        if (pid_ > 0) {
            ::kill(pid_, SIGTERM);
            ::waitpid(pid_, nullptr, 0);
        }
    }
    bool WaitFor(const std::string& text, std::chrono::seconds limit) const
    {
        const auto end = Clock::now() + limit;
        while (Clock::now() < end) {
            if (ReadFile(out_).find(text) != std::string::npos) return true;
            std::this_thread::sleep_for(20ms);
        }
        return false;
    }
    std::string Output() const { return ReadFile(out_); }
    // A field of /proc/<pid>/status in MB ("VmRSS", "VmHWM").
    double StatusMB(const std::string& field) const
    {
        const std::string status = ReadFile("/proc/" + std::to_string(pid_) + "/status");
        const auto at = status.find(field + ":");
        if (at == std::string::npos) return 0;
        return std::atof(status.c_str() + at + field.size() + 1) / 1024.0;
    }
    // User and system time so far.
    double CpuSeconds() const { return std::max(0.0, StatSeconds("/proc/" + std::to_string(pid_) + "/stat")); }
    // The same for each thread living now, by thread id, with its name.
    std::map<std::string, std::pair<std::string, double>> ThreadCpu() const
    {
        std::map<std::string, std::pair<std::string, double>> out;
        const std::string tasks = "/proc/" + std::to_string(pid_) + "/task";
        std::error_code ec;
        for (const auto& t : std::filesystem::directory_iterator(tasks, ec)) {
            std::string name = ReadFile(t.path().string() + "/comm");
            while (!name.empty() && name.back() == '\n')
                name.pop_back();
            const double seconds = StatSeconds(t.path().string() + "/stat");
            if (seconds >= 0) out[t.path().filename().string()] = {name, seconds};
        }
        return out;
    }

private:
    pid_t pid_ = -1;
    std::string out_;
};

struct Figure {
    double samples = 0;  // all channels
    double seconds = 0;
    double client_cpu = 0;
    std::string line;
    double per_second() const { return seconds > 0 ? samples / seconds : 0; }
};

// Raw ZeroMQ: PUSH sockets here, the client program's PULL sockets there,
// messages of a 16-byte header and B doubles (sent without a copy), for the
// same time as the road.
Figure RunRaw(const std::string& client, const std::string& folder, const Options& o)
{
    zmq::context_t context(2);
    std::vector<zmq::socket_t> pushes;
    for (int c = 0; c < o.channels; ++c) {
        pushes.emplace_back(context, zmq::socket_type::push);
        pushes.back().set(zmq::sockopt::sndhwm, 16);
        pushes.back().set(zmq::sockopt::linger, 10000);
        pushes.back().bind(fmt::format("ipc://{}WholeRoadRaw,{}", folder, c));
    }
    FILE* reader = ::popen(fmt::format("{} raw {} {}", client, folder, o.channels).c_str(), "r");
    char line[256] = {};
    if (!reader || !std::fgets(line, sizeof line, reader)) return {};
    static const std::vector<double> block(static_cast<std::size_t>(o.block), 0.5);
    static const std::uint8_t header[16] = {};
    std::vector<std::thread> threads;
    const auto end = Clock::now() + std::chrono::duration<double>(o.seconds);
    for (int c = 0; c < o.channels; ++c) {
        threads.emplace_back([&, c] {
            while (Clock::now() < end) {
                zmq::message_t head(const_cast<std::uint8_t*>(header), sizeof header, nullptr);
                zmq::message_t values(const_cast<double*>(block.data()), block.size() * sizeof(double), nullptr);
                pushes[c].send(head, zmq::send_flags::sndmore);
                pushes[c].send(values, zmq::send_flags::none);
            }
            pushes[c].send(zmq::message_t(), zmq::send_flags::none);
        });
    }
    for (auto& t : threads)
        t.join();
    Figure f;
    while (std::fgets(line, sizeof line, reader)) {
        unsigned long long values = 0;
        double seconds = 0;
        if (std::sscanf(line, "raw %llu %lf %lf", &values, &seconds, &f.client_cpu) == 3) {
            f.samples = static_cast<double>(values);
            f.seconds = seconds;
            f.line = line;
        }
    }
    ::pclose(reader);
    return f;
}

struct RoadFigure : Figure {
    std::string device;
    long block = 0;
    unsigned long long calls = 0, gaps = 0, lost_codes = 0, bad = 0;
    // From the first read to the last: the task's start and stop not counted.
    double daemon_cpu = 0, device_cpu = 0;
    double daemon_rss = 0, daemon_peak_rss = 0;  // MB at the end of the reads; peak since the daemon's start
    std::string daemon_threads;                  // the busiest threads over the reads, in cores
    bool lossless() const { return seconds > 0 && gaps + lost_codes + bad == 0; }
};

// The threads that took 0.2 % of a core or more between two looks.
std::string BusiestThreads(const std::map<std::string, std::pair<std::string, double>>& before,
                           const std::map<std::string, std::pair<std::string, double>>& after, double seconds)
{
    std::vector<std::pair<double, std::string>> busy;
    for (const auto& [tid, thread] : after) {
        const auto was = before.find(tid);
        const double cores = (thread.second - (was == before.end() ? 0.0 : was->second.second)) / seconds;
        if (seconds > 0 && cores >= 0.002) busy.emplace_back(cores, thread.first);
    }
    std::sort(busy.rbegin(), busy.rend());
    std::string out;
    for (const auto& [cores, name] : busy)
        out += fmt::format("{}{} {:.3f}", out.empty() ? "" : ", ", name, cores);
    return out.empty() ? "none above 0.002" : out;
}

RoadFigure RunRoad(const std::string& client, const Options& o, const std::string& device, long block,
                   const Background& daemon, const Background& simdev)
{
    RoadFigure f;
    f.device = device;
    f.block = block;
    const int read = o.read > 0 ? o.read : static_cast<int>(block);
    double daemon0 = daemon.CpuSeconds();
    double device0 = simdev.CpuSeconds();
    // The threads' times, looked at every 100 ms: a thread that ends with the
    // task keeps what it was last seen with.
    using ThreadTimes = std::map<std::string, std::pair<std::string, double>>;
    std::mutex threads_lock;
    ThreadTimes threads0 = daemon.ThreadCpu(), threads_seen = threads0;
    std::atomic<bool> watching{true};
    std::thread watcher([&] {
        while (watching.load()) {
            const ThreadTimes now = daemon.ThreadCpu();
            {
                const std::lock_guard<std::mutex> lock(threads_lock);
                for (const auto& [tid, t] : now)
                    threads_seen[tid] = t;
            }
            std::this_thread::sleep_for(100ms);
        }
    });
    struct Join {
        std::atomic<bool>& watching;
        std::thread& watcher;
        ~Join()
        {
            watching = false;
            watcher.join();
        }
    } join{watching, watcher};
    FILE* reader =
        ::popen(fmt::format("{} road {} {} {} {} {}", client, device, o.channels, block, o.seconds, read).c_str(), "r");
    if (!reader) return f;
    char line[256];
    while (std::fgets(line, sizeof line, reader)) {
        unsigned long long samples = 0;
        double seconds = 0;
        if (std::string(line) == "first\n") {
            daemon0 = daemon.CpuSeconds();
            device0 = simdev.CpuSeconds();
            const std::lock_guard<std::mutex> lock(threads_lock);
            threads0 = threads_seen = daemon.ThreadCpu();
        } else if (std::sscanf(line, "road %llu %lf %llu %llu %llu %llu %lf", &samples, &seconds, &f.calls, &f.gaps,
                               &f.lost_codes, &f.bad, &f.client_cpu) == 7) {
            f.daemon_cpu = daemon.CpuSeconds() - daemon0;
            f.device_cpu = simdev.CpuSeconds() - device0;
            f.daemon_rss = daemon.StatusMB("VmRSS");
            f.daemon_peak_rss = daemon.StatusMB("VmHWM");
            const std::lock_guard<std::mutex> lock(threads_lock);
            for (const auto& [tid, t] : daemon.ThreadCpu())
                threads_seen[tid] = t;
            f.daemon_threads = BusiestThreads(threads0, threads_seen, seconds);
            f.samples = static_cast<double>(samples) * o.channels;
            f.seconds = seconds;
            f.line = line;
        }
    }
    ::pclose(reader);
    return f;
}

void PrintRoad(const char* name, const RoadFigure& r, const Options& o)
{
    std::printf(
        "%-6s %11.4g samples/s aggregate (%7.1f MB/s of doubles) over %.1f s, %llu reads of %ld; gaps %llu, "
        "lost-sample codes %llu, bad reads %llu%s\n",
        name, r.per_second(), r.per_second() * 8 / 1e6, r.seconds, r.calls,
        o.read > 0 ? static_cast<long>(o.read) : r.block, r.gaps, r.lost_codes, r.bad,
        r.lossless() ? " (zero loss)" : " (LOSS)");
    std::printf(
        "       CPU seconds: simulated device %.2f, daemon %.2f (%.4f cores, %.2f ns per value), client %.2f; "
        "daemon RSS %.0f MB (peak %.0f MB)\n",
        r.device_cpu, r.daemon_cpu, r.seconds > 0 ? r.daemon_cpu / r.seconds : 0.0,
        r.samples > 0 ? r.daemon_cpu / r.samples * 1e9 : 0.0, r.client_cpu, r.daemon_rss, r.daemon_peak_rss);
    std::printf("       daemon threads (cores): %s\n", r.daemon_threads.c_str());
    std::fflush(stdout);
}

// CPU microseconds per cycle of `threads` threads woken in turn `rate`
// times a second for `seconds`: the first by a timer, each next one by an
// eventfd the one before writes (a poll and a read per wake-up), as a paced
// task's cycle wakes the capture, the collector and ZeroMQ's I/O thread.
// What such a cycle costs on this machine, at the least; -1 when no timer.
double WakeUpFloor(double rate, double seconds, int threads)
{
    std::vector<int> fds(static_cast<std::size_t>(threads), -1);
    fds[0] = ::timerfd_create(CLOCK_MONOTONIC, TFD_CLOEXEC);
    for (int i = 1; i < threads; ++i)
        fds[static_cast<std::size_t>(i)] = ::eventfd(0, EFD_CLOEXEC);
    const auto close_all = [&] {
        for (int fd : fds)
            if (fd >= 0) ::close(fd);
    };
    if (std::find(fds.begin(), fds.end(), -1) != fds.end()) {
        close_all();
        return -1;
    }
    const long period_ns = static_cast<long>(1e9 / rate);
    const itimerspec spec{{period_ns / 1000000000, period_ns % 1000000000},
                          {period_ns / 1000000000, period_ns % 1000000000}};
    ::timerfd_settime(fds[0], 0, &spec, nullptr);
    std::atomic<bool> stop{false};
    std::atomic<std::uint64_t> cycles{0};
    std::vector<double> cpu(fds.size(), 0.0);
    std::vector<std::thread> pool;
    for (std::size_t i = 0; i < fds.size(); ++i)
        pool.emplace_back([&, i] {
            timespec t0{}, t1{};
            ::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t0);
            while (!stop.load()) {
                pollfd p{fds[i], POLLIN, 0};
                if (::poll(&p, 1, 100) <= 0) continue;
                std::uint64_t value = 0;
                if (::read(fds[i], &value, sizeof value) != sizeof value) continue;
                if (i + 1 < fds.size()) {
                    const std::uint64_t one = 1;
                    if (::write(fds[i + 1], &one, sizeof one) != sizeof one) break;
                } else {
                    cycles.fetch_add(1);
                }
            }
            ::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t1);
            cpu[i] = static_cast<double>(t1.tv_sec - t0.tv_sec) + static_cast<double>(t1.tv_nsec - t0.tv_nsec) * 1e-9;
        });
    std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
    stop = true;
    for (auto& t : pool)
        t.join();
    close_all();
    double total = 0;
    for (double c : cpu)
        total += c;
    return cycles.load() > 0 ? total / static_cast<double>(cycles.load()) * 1e6 : -1;
}

// Elapsed time over the time the samples took the device: 1 when the road
// keeps its pace.
double PaceRatio(const RoadFigure& r, int channels, double rate)
{
    const double per_channel = r.samples / channels;
    return per_channel > 0 ? r.seconds / (per_channel / rate) : 0.0;
}

// --pace: the one-write paced device (dev2) and the split-writing one (dev3)
// side by side, a run of each in turn.
int RunPace(const Options& o, const Background& daemon, const Background& paced_device, const Background& split_device)
{
    std::printf(
        "pace: devices paced in real time, each read as it comes for %.0f s; elapsed / (samples / rate) from the "
        "first read to the last; %u cores, load %s\n",
        o.seconds, std::thread::hardware_concurrency(), LoadAverage().c_str());
    std::printf("%8s %8s | %-36s | %-36s\n", "rate", "channels", "one write", "two writes, Nagle on");
    std::fflush(stdout);
    bool ok = true;
    for (const double rate : {1000.0, 10000.0, 100000.0}) {
        for (const int channels : {1, 8}) {
            Options run = o;
            run.channels = channels;
            const auto block = static_cast<long>(ValuesPerCycle(static_cast<std::uint64_t>(rate)));
            const RoadFigure one = RunRoad(QM_CLIENT, run, "dev2", block, daemon, paced_device);
            const RoadFigure two = RunRoad(QM_CLIENT, run, "dev3", block, daemon, split_device);
            auto cell = [&](const RoadFigure& r) {
                return fmt::format("{:6.3f} ({:.0f} samples{})", PaceRatio(r, channels, rate), r.samples / channels,
                                   r.lossless() ? "" : ", LOSS");
            };
            std::printf("%6.0f/s %8d | %-36s | %-36s\n", rate, channels, cell(one).c_str(), cell(two).c_str());
            std::fflush(stdout);
            ok = ok && one.seconds > 0 && two.seconds > 0;
        }
    }
    std::printf("load %s\n", LoadAverage().c_str());
    if (!ok) std::fprintf(stderr, "a road delivered nothing; daemon output:\n%s", daemon.Output().c_str());
    return ok ? 0 : 1;
}

// --paced and --startstop, on the paced device (dev2).
int RunPacedModes(const Options& o, const Background& daemon, const Background& paced_device)
{
    if (o.startstop > 0) {
        const double rate = o.paced > 0 ? o.paced : 1000;
        std::printf("start/stop: %d channels at %.0f samples/s, %d times; %u cores, load %s\n", o.channels, rate,
                    o.startstop, std::thread::hardware_concurrency(), LoadAverage().c_str());
        std::fflush(stdout);
        FILE* reader =
            ::popen(fmt::format("{} startstop dev2 {} {} {}", QM_CLIENT, o.channels, rate, o.startstop).c_str(), "r");
        if (!reader) return 1;
        char line[256];
        double start = 0, stop = 0, start_max = 0, stop_max = 0;
        bool got = false;
        while (std::fgets(line, sizeof line, reader))
            got = got || std::sscanf(line, "startstop %lf %lf %lf %lf", &start, &stop, &start_max, &stop_max) == 4;
        ::pclose(reader);
        if (!got) {
            std::fprintf(stderr, "the start/stop client failed; daemon output:\n%s", daemon.Output().c_str());
            return 1;
        }
        std::printf("QmDaqStartTask median %.2f ms (max %.2f), QmDaqStopTask median %.2f ms (max %.2f)\n", start,
                    start_max, stop, stop_max);
        return 0;
    }
    // The daemon idle with its devices open, as the reference.
    const double idle_seconds = std::min(o.seconds, 5.0);
    const double idle0 = daemon.CpuSeconds();
    // Meanwhile, the reference of a cycle's wake-ups.
    const double wake_ups = WakeUpFloor(static_cast<double>(kCyclesPerSecond), idle_seconds, 3);
    const double idle = (daemon.CpuSeconds() - idle0) / idle_seconds;
    std::printf("paced task: %d channels at %.0f samples/s each, %.0f s; %u cores, load %s\n", o.channels, o.paced,
                o.seconds, std::thread::hardware_concurrency(), LoadAverage().c_str());
    std::fflush(stdout);
    const auto block = static_cast<long>(ValuesPerCycle(static_cast<std::uint64_t>(o.paced)));
    const RoadFigure r = RunRoad(QM_CLIENT, o, "dev2", block, daemon, paced_device);
    PrintRoad("paced", r, o);
    if (r.seconds <= 0) {
        std::fprintf(stderr, "the road delivered nothing; daemon output:\n%s", daemon.Output().c_str());
        return 1;
    }
    std::printf("daemon CPU %.4f cores with the task, %.4f cores idle; load %s\n", r.daemon_cpu / r.seconds, idle,
                LoadAverage().c_str());
    // Against what the cycle's wake-ups alone cost here.
    const double cycles = r.samples / o.channels / static_cast<double>(block);
    if (cycles > 0)
        std::printf(
            "per capture cycle (%.0f a second): daemon %.1f us (%.1f us above idle); simulated device %.1f us; "
            "three threads woken in turn %llu times a second: %.1f us a cycle\n",
            cycles / r.seconds, r.daemon_cpu / cycles * 1e6, (r.daemon_cpu - idle * r.seconds) / cycles * 1e6,
            r.device_cpu / cycles * 1e6, static_cast<unsigned long long>(kCyclesPerSecond), wake_ups);
    return 0;
}

// The daemon's RSS every 50 ms while it lives: the highest since a mark and
// the history since then.
class RssWatch {
public:
    explicit RssWatch(const Background& daemon) : daemon_(daemon), thread_([this] { Loop(); }) {}
    ~RssWatch()
    {
        stop_ = true;
        thread_.join();
    }
    void Mark()
    {
        std::lock_guard lock(mutex_);
        mark_ = Clock::now();
        since_.clear();
    }
    // Highest RSS (MB) from `after` past the mark on, and the last.
    double HighestAfter(std::chrono::duration<double> after) const
    {
        std::lock_guard lock(mutex_);
        double most = 0;
        for (const auto& [t, mb] : since_)
            if (t - mark_ >= after) most = std::max(most, mb);
        return most;
    }
    double At(std::chrono::duration<double> after) const
    {
        std::lock_guard lock(mutex_);
        for (const auto& [t, mb] : since_)
            if (t - mark_ >= after) return mb;
        return since_.empty() ? 0 : since_.back().second;
    }
    double Last() const
    {
        std::lock_guard lock(mutex_);
        return since_.empty() ? 0 : since_.back().second;
    }

private:
    void Loop()
    {
        while (!stop_) {
            const double mb = daemon_.StatusMB("VmRSS");
            {
                std::lock_guard lock(mutex_);
                since_.emplace_back(Clock::now(), mb);
            }
            std::this_thread::sleep_for(50ms);
        }
    }
    const Background& daemon_;
    mutable std::mutex mutex_;
    Clock::time_point mark_ = Clock::now();
    std::vector<std::pair<Clock::time_point, double>> since_;
    std::atomic<bool> stop_{false};
    std::thread thread_;
};

// The budget the daemon uses by default: a quarter of the memory, at most 2 GiB.
double DefaultBudgetMB()
{
    const double quarter =
        static_cast<double>(::sysconf(_SC_PHYS_PAGES)) * static_cast<double>(::sysconf(_SC_PAGE_SIZE)) / 4;
    return std::min(quarter, 2048.0 * 1024 * 1024) / (1024.0 * 1024.0);
}

double BudgetMB(const std::string& text)
{
    if (text.empty()) return DefaultBudgetMB();
    const double n = std::atof(text.c_str());
    switch (text.back()) {
    case 'K':
        return n / 1024;
    case 'M':
        return n;
    case 'G':
        return n * 1024;
    default:
        return n / (1024.0 * 1024.0);
    }
}

int RunMemory(const Options& o, const Background& daemon, const Background& free_device, const Background& paced_device)
{
    std::printf("memory: %d channels, blocks of %ld, budget %.0f MB%s; %u cores, load %s\n", o.channels, o.block,
                BudgetMB(o.budget), o.budget.empty() ? " (default)" : "", std::thread::hardware_concurrency(),
                LoadAverage().c_str());
    std::fflush(stdout);
    RssWatch watch(daemon);
    std::this_thread::sleep_for(1s);
    const double idle = watch.Last();
    std::printf("daemon RSS idle with the devices open: %.0f MB\n", idle);

    // A reader that keeps up: the paced device at B samples a cycle per channel.
    watch.Mark();
    const RoadFigure kept = RunRoad(QM_CLIENT, o, "dev2", o.block, daemon, paced_device);
    PrintRoad("kept", kept, o);
    std::printf("keeping up: daemon RSS %.0f MB at 1 s, highest after it %.0f MB (+%.0f), %.0f MB at the end\n",
                watch.At(1s), watch.HighestAfter(1s), watch.HighestAfter(1s) - watch.At(1s), watch.Last());
    std::fflush(stdout);

    // A reader that stops: the free-running device for S seconds.
    watch.Mark();
    FILE* reader =
        ::popen(fmt::format("{} stall dev1 {} {} {}", QM_CLIENT, o.channels, o.block, o.seconds).c_str(), "r");
    if (!reader) return 1;
    char line[256];
    double client_peak = 0;
    bool cleared = false;
    double stalled_peak = 0;
    while (std::fgets(line, sizeof line, reader)) {
        if (std::string(line) == "cleared\n") {
            stalled_peak = watch.HighestAfter(0s);
            cleared = true;
        }
        std::sscanf(line, "stall %lf", &client_peak);
    }
    ::pclose(reader);
    if (!cleared) {
        std::fprintf(stderr, "the stalled reader failed; daemon output:\n%s", daemon.Output().c_str());
        return 1;
    }
    std::printf(
        "reader stopped %.0f s: daemon RSS peak %.0f MB (budget %.0f MB + idle %.0f MB = %.0f MB), "
        "reader's peak RSS %.0f MB\n",
        o.seconds, stalled_peak, BudgetMB(o.budget), idle, BudgetMB(o.budget) + idle, client_peak);
    std::this_thread::sleep_for(3s);
    std::printf("3 s after the clear: daemon RSS %.0f MB (idle %.0f MB, +%.0f); load %s\n", watch.Last(), idle,
                watch.Last() - idle, LoadAverage().c_str());
    return 0;
}

int Run(const Options& o, const std::string& folder)
{
    const std::string data = folder + "/qmdaqdaemon/";
    std::mt19937 rng(std::random_device{}());
    auto address = [&] { return fmt::format("127.{}.{}.{}", 1 + rng() % 254, rng() % 256, 2 + rng() % 252); };
    const std::string free_address = address();
    std::string paced_address = address();
    while (paced_address == free_address)
        paced_address = address();
    // A capture cycle of the largest block must fit the device's buffer.
    const std::vector<std::string> common = {"--port",     "30431", "--din1", "high",
                                             "--waveform", "ramp",  "--set",  "qm100_adc:BufferSize=0x10000000"};
    // Two machine ids: the daemon names devices by model and id.
    auto device_args = [&](const std::string& a, const char* pacing, const char* id) {
        std::vector<std::string> args = {QM_SIMDEV, "--address", a, "--pacing", pacing, "--id", id};
        args.insert(args.end(), common.begin(), common.end());
        return args;
    };
    Background free_device(device_args(free_address, "free", "00000000000000000000000000000001"),
                           folder + "/simdev-free.out");
    Background paced_device(device_args(paced_address, "realtime", "00000000000000000000000000000002"),
                            folder + "/simdev-paced.out");
    // --pace: a third, paced and answering in two writes with Nagle on.
    std::string split_address = address();
    while (split_address == free_address || split_address == paced_address)
        split_address = address();
    std::vector<std::string> split_args = device_args(split_address, "realtime", "00000000000000000000000000000003");
    split_args.push_back("--split-answers");
    std::unique_ptr<Background> split_device;
    if (o.pace) split_device = std::make_unique<Background>(split_args, folder + "/simdev-split.out");
    for (const Background* d : {&free_device, &paced_device, split_device.get()})
        if (d && !d->WaitFor("listening", 10s)) {
            std::fprintf(stderr, "a simulated device did not start:\n%s", d->Output().c_str());
            return 1;
        }
    std::vector<std::string> daemon_args = {QM_DAEMON, "--headless", "--no-mdns"};
    if (!o.budget.empty()) daemon_args.insert(daemon_args.end(), {"--sample-memory", o.budget});
    Background daemon(daemon_args, folder + "/daemon.out");
    if (!daemon.WaitFor("running", 30s)) {
        std::fprintf(stderr, "the daemon did not start:\n%s", daemon.Output().c_str());
        return 1;
    }
    auto request = [&](const std::string& endpoint, const std::string& text, int timeout) {
        return ZmqRequestor("ipc://" + data + endpoint, "bench", {}, timeout).DoRequestAndGetReplyMsg(text);
    };
    // One after the other, so that the free-running one is dev1.
    std::vector<std::pair<std::string, std::string>> adds = {{free_address, "dev1"}, {paced_address, "dev1,dev2"}};
    if (split_device) adds.emplace_back(split_address, "dev1,dev2,dev3");
    for (const auto& [a, names] : adds) {
        const invoke_result added = request("QmDaqIioDevices", "QmDaqAddDevice," + a, 12000);
        if (added.code < 0) {
            std::fprintf(stderr, "QmDaqAddDevice: %d %s\n", added.code, added.message.c_str());
            return 1;
        }
        std::string devices;
        for (int i = 0; i < 300 && devices != names; ++i) {
            devices = request("QmDaqDeviceManager", "QmDaqGetDevices", 2000).message;
            if (devices != names) std::this_thread::sleep_for(100ms);
        }
        if (devices != names) {
            std::fprintf(stderr, "the daemon did not open the devices (\"%s\")\n", devices.c_str());
            return 1;
        }
    }

    if (o.memory) return RunMemory(o, daemon, free_device, paced_device);
    if (split_device) return RunPace(o, daemon, paced_device, *split_device);
    if (o.paced > 0 || o.startstop > 0) return RunPacedModes(o, daemon, paced_device);

    std::printf(
        "whole road: %d channels, free run with %ld samples per channel and capture cycle, %.0f s a run; "
        "%u cores, load %s\n",
        o.channels, o.block, o.seconds, std::thread::hardware_concurrency(), LoadAverage().c_str());
    std::fflush(stdout);
    const Figure raw_before = RunRaw(QM_CLIENT, data, o);
    const RoadFigure free_run = RunRoad(QM_CLIENT, o, "dev1", o.block, daemon, free_device);
    PrintRoad("free", free_run, o);
    if (free_run.seconds <= 0) {
        std::fprintf(stderr, "the road delivered nothing; daemon output:\n%s", daemon.Output().c_str());
        return 1;
    }
    if (o.short_run) {
        const Figure raw = RunRaw(QM_CLIENT, data, o);
        std::printf("raw    %11.4g samples/s aggregate (%7.1f MB/s) over %.1f s\n", raw.per_second(),
                    raw.per_second() * 8 / 1e6, raw.seconds);
        if (raw.seconds <= 0) {
            std::fprintf(stderr, "the raw reference delivered nothing\n");
            return 1;
        }
        std::printf("ratio road/raw %.3f (free run, short)\n", free_run.per_second() / raw.per_second());
        return 0;
    }
    RoadFigure best = free_run;
    // Paced runs until one loses nothing.
    double rate = free_run.per_second() / o.channels * 0.9;
    for (int k = 0; k < 5 && !best.lossless(); ++k, rate *= 0.75) {
        const auto block = static_cast<long>(ValuesPerCycle(static_cast<std::uint64_t>(rate)));
        const RoadFigure paced = RunRoad(QM_CLIENT, o, "dev2", block, daemon, paced_device);
        const double per_second = static_cast<double>(block) * static_cast<double>(kCyclesPerSecond) * o.channels;
        PrintRoad(fmt::format("{:.3g}/s", per_second).c_str(), paced, o);
        best = paced;
    }
    const Figure raw_after = RunRaw(QM_CLIENT, data, o);
    const Figure& raw = raw_before.per_second() >= raw_after.per_second() ? raw_before : raw_after;
    std::printf(
        "raw    %11.4g samples/s aggregate (%7.1f MB/s) over %.1f s (before %.4g, after %.4g); "
        "client CPU %.1f s\n",
        raw.per_second(), raw.per_second() * 8 / 1e6, raw.seconds, raw_before.per_second(), raw_after.per_second(),
        raw.client_cpu);
    if (best.lossless())
        std::printf("zero-loss road %.4g samples/s aggregate, ratio road/raw %.3f; load %s\n", best.per_second(),
                    raw.per_second() > 0 ? best.per_second() / raw.per_second() : 0.0, LoadAverage().c_str());
    else
        std::printf("no run without loss; load %s\n", LoadAverage().c_str());
    return 0;
}

}  // namespace

int main(int argc, char** argv)
{
    Options o;
    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
        const char* next = i + 1 < argc ? argv[i + 1] : "";
        if (a == "--memory") {
            o.memory = true;
            continue;
        }
        if (a == "--pace") {
            o.pace = true;
            continue;
        }
        if (a == "--short") {
            o.short_run = true;
            o.seconds = 0.3;
            o.channels = 2;
            o.block = 1024;
            continue;
        }
        if (a == "--budget")
            o.budget = next;
        else if (a == "--seconds")
            o.seconds = std::atof(next);
        else if (a == "--channels")
            o.channels = std::atoi(next);
        else if (a == "--block")
            o.block = std::atol(next);
        else if (a == "--read")
            o.read = std::atoi(next);
        else if (a == "--paced")
            o.paced = std::atof(next);
        else if (a == "--startstop")
            o.startstop = std::atoi(next);
        else {
            std::fprintf(stderr,
                         "usage: wholeroad_bench [--seconds S] [--channels N] [--block B] [--read R]\n"
                         "       wholeroad_bench --paced RATE [--seconds S] [--channels N]\n"
                         "       wholeroad_bench --startstop COUNT [--channels N]\n"
                         "       wholeroad_bench --memory [--seconds S] [--channels N] [--block B] "
                         "[--budget SIZE]\n"
                         "       wholeroad_bench --pace [--seconds S]\n"
                         "       wholeroad_bench --short\n");
            return 2;
        }
        ++i;
    }
    if (o.channels < 1 || o.channels > 8 || o.block < 1 || o.seconds <= 0 || o.paced < 0 || o.startstop < 0) {
        std::fprintf(stderr, "--channels 1 to 8, --block and --seconds above 0\n");
        return 2;
    }
    std::signal(SIGINT, OnStop);
    std::signal(SIGTERM, OnStop);
    char dir[] = "/tmp/qm-wholeroad-XXXXXX";
    if (!::mkdtemp(dir)) return 1;
    ::setenv("PUBLIC", dir, 1);
    ::setenv("QMDAQ_REGISTRY_ROOT", (std::string(dir) + "/registry").c_str(), 1);
    int rc = 1;
    try {
        rc = Run(o, dir);
    } catch (const std::exception& e) {
        std::fprintf(stderr, "wholeroad_bench: %s\n", e.what());
    }
    if (std::getenv("QM_WHOLEROAD_KEEP"))
        std::printf("data folder kept: %s\n", dir);
    else
        std::filesystem::remove_all(dir);
    return rc;
}

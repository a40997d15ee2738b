// Sample road: blocks from a capture through the task collector to PULL
// sockets on the task's "QmDaqTaskAdc" endpoints in a second process, next to
// raw ZeroMQ PUSH/PULL over ipc moving the same streams (zero-copy messages)
// in the same run. Prints values per second, latency p50/p99, what was lost
// and the ratio.
//
//   sampleroad_bench [--source simdev|synthetic] [--channels N] [--block-values B]
//                    [--seconds S | --cycles C] [--rate blocks-per-second] [--short]
//
// --short: 2 channels of 1024 values, 20 blocks per road, to see that it
// runs (the figures mean little then); later arguments still apply.
//
// simdev (default): the simulated device in free-run mode, read by the
// daemon's capture, collected for a task without trigger (one message per
// block, whatever "DIN1" does); with --rate the
// device paces itself at one block a capture period. Latency runs from the
// capture's publication to the client.
// synthetic: the bench publishes the capture's channel-data messages itself
// (no device, no conversion): the collector and the ipc hop alone; --rate
// paces it. With --source simdev both roads are printed: "road", and "synth"
// at the pace the capture kept.
//
// Each road runs --seconds (default 10, long enough to fill every queue of
// the road when the client falls behind) or --cycles blocks.
//
// Losses are counted from the data: every block's first value tells its
// position (the device's ramp, or the block number the synthetic source
// writes), so a gap shows as lost values whether or not the segment numbers
// skip. "silent" counts gaps whose segment numbers did not skip (the client
// could not have known); "misaligned" counts segments whose channels carry
// different positions.
//
// The raw reference is measured before and after the roads; the better one
// counts. Set QM_SAMPLEROAD_VERBOSE for per-channel counts.
//
// Runs in a private data folder (a fresh PUBLIC, removed at the end).
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fmt/format.h>
#include <zmq.hpp>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "TaskManager/capture/MessageBlockPool.h"
#include "TaskManager/taskdata/TaskDataCollector.h"
#include "TaskManager/taskdata/TaskInfo.h"
#include "common/endpoints.h"
#include "common/task_data_message.h"
#include "sampleroad_source.h"

extern char** environ;

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

namespace {

constexpr char kTask[] = "bench";
constexpr char kDevice[] = "dev0";
constexpr double kChannelMark = 1e9;             // value 0 of channel c carries c * mark + block
constexpr std::uint64_t kRampSpan = 1ull << 24;  // the device's AIN ramp wraps here

std::int64_t NowNs()
{
    return std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now().time_since_epoch()).count();
}

struct Options {
    std::string source = "simdev";
    int channels = 8;
    std::uint64_t block_values = 8192;  // 64 KiB of doubles per channel and cycle
    std::uint64_t cycles = 0;           // 0: run for `seconds`
    double seconds = 10;
    double rate = 0;  // cycles per second, 0 = as fast as the source goes
    // reader only
    std::string mode;
};

std::vector<std::string> ChannelNames(int n)
{
    std::vector<std::string> out;
    for (int c = 0; c < n; ++c)
        out.push_back(fmt::format("AIN{}", c));
    return out;
}

std::string RawEndpoint(int channel)
{
    return FormatEndpoint(MakeIpcEndpoint("SampleRoadRaw", 1), channel);
}

std::string LoadAverage()
{
    std::ifstream in("/proc/loadavg");
    std::string a, b, c;
    in >> a >> b >> c;
    return a + " " + b + " " + c;
}

// ---------------------------------------------------------------- reader --

// Sample position (mod 2^24) of a value of AIN<c> on the simulated device:
// sample i carries the ramp i + 1000 c on 24 bits, times 10 / 2^23.
std::uint64_t SimdevPosition(int c, double value)
{
    const auto raw = static_cast<std::int64_t>(std::llround(value * 8388608.0 / 10.0));
    return (static_cast<std::uint64_t>(raw) - 1000ull * c) & (kRampSpan - 1);
}

struct ChannelCount {
    std::uint64_t messages = 0, values = 0, bad = 0, segment_skips = 0, lost_values = 0, silent_gaps = 0,
                  misaligned = 0;
    std::optional<std::uint64_t> last_segment;
    std::uint64_t next_position = 0;                            // of the next value
    std::vector<std::pair<std::uint64_t, std::uint64_t>> seen;  // (segment, position)
};

// Reads every channel until each holds `cycles` messages or nothing comes for
// 3 s; prints a summary and the receive time of each channel-0 message.
int RunReader(const Options& o)
{
    zmq::context_t context;
    std::vector<zmq::socket_t> sockets;
    const auto names = ChannelNames(o.channels);
    for (int c = 0; c < o.channels; ++c) {
        sockets.emplace_back(context, zmq::socket_type::pull);
        sockets.back().set(zmq::sockopt::linger, 0);
        sockets.back().connect(o.mode == "raw" ? RawEndpoint(c)
                                               : FormatEndpoint(QmDaqTaskAdcEndpoint, kTask, kDevice, names[c]));
    }
    std::printf("ready\n");
    std::fflush(stdout);

    const bool simdev = o.mode == "road" && o.source.rfind("simdev", 0) == 0;
    std::vector<ChannelCount> channels(o.channels);
    std::vector<std::pair<std::uint64_t, std::int64_t>> arrivals;  // (block, receive time) of channel 0
    std::vector<zmq::pollitem_t> items;
    for (auto& s : sockets)
        items.push_back({s.handle(), 0, ZMQ_POLLIN, 0});
    std::int64_t first = 0, last = 0;
    auto wanted = [&](const ChannelCount& ch) { return o.cycles == 0 || ch.messages < o.cycles; };
    auto done = [&] { return std::none_of(channels.begin(), channels.end(), wanted); };

    // Position of a message's first value, and whether its last one follows
    // on inside the message.
    auto position = [&](int c, const double* v, std::size_t n, const ChannelCount& ch, std::uint64_t segment,
                        bool& inner_ok) -> std::uint64_t {
        if (!simdev) {
            inner_ok = true;
            const double block = v[0] - c * kChannelMark;
            return block < 0 ? 0 : static_cast<std::uint64_t>(block) * o.block_values;
        }
        inner_ok = SimdevPosition(c, v[n - 1]) == ((SimdevPosition(c, v[0]) + n - 1) & (kRampSpan - 1));
        // The ramp tells the position modulo 2^24; the segment numbers tell
        // roughly how many blocks went missing, which picks the wrap.
        const std::uint64_t modulo = (SimdevPosition(c, v[0]) - ch.next_position) & (kRampSpan - 1);
        const std::uint64_t skipped = ch.last_segment ? segment - *ch.last_segment - 1 : segment;
        const double estimate = static_cast<double>(skipped * o.block_values);
        const double wraps = std::max(0.0, std::round((estimate - static_cast<double>(modulo)) / kRampSpan));
        return ch.next_position + modulo + static_cast<std::uint64_t>(wraps) * kRampSpan;
    };

    while (!done()) {
        for (int c = 0; c < o.channels; ++c)
            items[c].events = wanted(channels[c]) ? ZMQ_POLLIN : 0;
        if (zmq::poll(items, 3000ms) == 0) break;
        for (int c = 0; c < o.channels; ++c) {
            if (!(items[c].revents & ZMQ_POLLIN)) continue;
            auto& ch = channels[c];
            for (int k = 0; k < 64 && wanted(ch); ++k) {  // drain a little before polling again
                zmq::message_t header;
                if (!sockets[c].recv(header, zmq::recv_flags::dontwait)) break;
                const std::int64_t now = NowNs();
                qm_protocol::TaskDataHeader h;
                if (!header.more() || !qm_protocol::ParseTaskDataHeader(header.data(), header.size(), h)) {
                    ++ch.bad;
                    while (header.more() && sockets[c].recv(header)) {
                    }
                    continue;
                }
                zmq::message_t values;
                (void)sockets[c].recv(values);
                const std::size_t n = values.size() / sizeof(double);
                if (values.more() || values.size() % sizeof(double) != 0 || n == 0) {
                    ++ch.bad;
                    while (values.more() && sockets[c].recv(values)) {
                    }
                    continue;
                }
                if (first == 0) first = now;
                last = now;
                ++ch.messages;
                ch.values += n;
                if (ch.last_segment && h.segment <= *ch.last_segment) {
                    ++ch.bad;  // numbers must grow
                    continue;
                }
                const bool skipped = ch.last_segment ? h.segment != *ch.last_segment + 1 : h.segment != 0;
                if (skipped) ++ch.segment_skips;
                bool inner_ok = true;
                const std::uint64_t pos =
                    position(c, static_cast<const double*>(values.data()), n, ch, h.segment, inner_ok);
                if (!inner_ok) ++ch.bad;
                if (pos < ch.next_position) {
                    ++ch.bad;  // data went back
                } else if (pos > ch.next_position) {
                    ch.lost_values += pos - ch.next_position;
                    if (!skipped) ++ch.silent_gaps;
                }
                ch.next_position = pos + n;
                ch.last_segment = h.segment;
                ch.seen.emplace_back(h.segment, pos);
                if (c == 0) arrivals.emplace_back(pos / o.block_values, now);
            }
        }
    }
    // Channels aligned: a segment number carries the same position on every
    // channel that received it.
    for (int c = 1; c < o.channels; ++c) {
        const auto& a = channels[0].seen;
        const auto& b = channels[c].seen;
        std::size_t i = 0;
        for (const auto& [segment, pos] : b) {
            while (i < a.size() && a[i].first < segment)
                ++i;
            if (i < a.size() && a[i].first == segment && a[i].second != pos) ++channels[c].misaligned;
        }
    }
    for (int c = 0; c < o.channels; ++c) {
        const auto& ch = channels[c];
        std::printf("channel %d %llu %llu %llu %llu %llu %llu %llu\n", c, (unsigned long long)ch.messages,
                    (unsigned long long)ch.values, (unsigned long long)ch.bad, (unsigned long long)ch.segment_skips,
                    (unsigned long long)ch.lost_values, (unsigned long long)ch.silent_gaps,
                    (unsigned long long)ch.misaligned);
    }
    std::printf("span %lld %lld\n", (long long)first, (long long)last);
    for (const auto& [block, t] : arrivals)
        std::printf("arrival %llu %lld\n", (unsigned long long)block, (long long)t);
    std::printf("end\n");
    return 0;
}

// ---------------------------------------------------------------- parent --

class ReaderProcess {
public:
    ReaderProcess(const std::string& self, const Options& o, const std::string& mode)
    {
        int fds[2];
        if (pipe(fds) != 0) throw std::runtime_error("pipe");
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_adddup2(&actions, fds[1], 1);
        posix_spawn_file_actions_addclose(&actions, fds[0]);
        const std::vector<std::string> args = {self,
                                               "--reader",
                                               mode,
                                               "--channels",
                                               std::to_string(o.channels),
                                               "--cycles",
                                               std::to_string(o.cycles),
                                               "--source",
                                               o.source,
                                               "--block-values",
                                               std::to_string(o.block_values)};
        std::vector<char*> argv;
        for (const auto& a : args)
            argv.push_back(const_cast<char*>(a.c_str()));
        argv.push_back(nullptr);
        if (posix_spawn(&pid_, self.c_str(), &actions, nullptr, argv.data(), environ) != 0) {
            throw std::runtime_error("posix_spawn");
        }
        posix_spawn_file_actions_destroy(&actions);
        close(fds[1]);
        in_ = fdopen(fds[0], "r");
    }
    ~ReaderProcess()
    {
        if (in_) fclose(in_);
        if (pid_ > 0) waitpid(pid_, nullptr, 0);
    }

    std::optional<std::string> Line()
    {
        std::string line;
        int ch;
        while ((ch = fgetc(in_)) != EOF && ch != '\n')
            line += static_cast<char>(ch);
        if (ch == EOF && line.empty()) return std::nullopt;
        return line;
    }

private:
    pid_t pid_ = -1;
    FILE* in_ = nullptr;
};

struct Result {
    std::uint64_t messages = 0, values = 0, bad = 0, segment_skips = 0, lost_values = 0, silent_gaps = 0,
                  misaligned = 0;
    std::uint64_t sent_values = 0;  // that left the source, all channels
    double seconds = 0;
    double p50_us = 0, p99_us = 0;
    double source_values_per_second = 0;  // as the source published them
    std::string load_before, load_after;
    double values_per_second() const { return seconds > 0 ? values / seconds : 0; }
};

// Reads the reader's report; sent[block] is when that block left the source.
Result Collect(ReaderProcess& reader, const std::map<std::uint64_t, std::int64_t>& sent)
{
    Result r;
    std::vector<double> latencies;
    std::int64_t first = 0, last = 0;
    while (auto line = reader.Line()) {
        std::istringstream in(*line);
        std::string kind;
        in >> kind;
        if (kind == "channel") {
            if (std::getenv("QM_SAMPLEROAD_VERBOSE")) std::printf("  %s\n", line->c_str());
            int c;
            std::uint64_t m, v, b, sk, lv, sg, mis;
            in >> c >> m >> v >> b >> sk >> lv >> sg >> mis;
            r.messages += m;
            r.values += v;
            r.bad += b;
            r.segment_skips += sk;
            r.lost_values += lv;
            r.silent_gaps += sg;
            r.misaligned += mis;
        } else if (kind == "span") {
            in >> first >> last;
        } else if (kind == "arrival") {
            unsigned long long block;
            long long t;
            in >> block >> t;
            const auto it = sent.find(block);
            if (it != sent.end() && block >= 10) latencies.push_back((t - it->second) / 1e3);
        } else if (kind == "end") {
            break;
        }
    }
    r.seconds = (last - first) / 1e9;

    if (!latencies.empty()) {
        std::sort(latencies.begin(), latencies.end());
        r.p50_us = latencies[latencies.size() / 2];
        r.p99_us = latencies[std::min(latencies.size() - 1, latencies.size() * 99 / 100)];
    }
    return r;
}

// Raw ZeroMQ: one PUSH per channel over ipc, each message a 16-byte header
// and a block of values handed over without a copy (blocks come back for
// reuse when ZeroMQ lets go of them), sized like the road's queues. PUSH
// waits when the queue is full, so nothing is lost: a ceiling.
Result RunRaw(const std::string& self, const Options& o)
{
    std::vector<std::unique_ptr<zmq::socket_t>> pushes;
    for (int c = 0; c < o.channels; ++c) {
        pushes.push_back(std::make_unique<zmq::socket_t>(*sampleroad::Contexts().channel_data, zmq::socket_type::push));
        pushes.back()->set(zmq::sockopt::sndhwm, HighWaterMarkForBytes(qm_capture::SampleRoadBudget().HopBytes(),
                                                                       o.block_values, o.channels + 1));
        pushes.back()->set(zmq::sockopt::linger, 2000);
        pushes.back()->bind(RawEndpoint(c));
    }
    Result r;
    r.load_before = LoadAverage();
    ReaderProcess reader(self, o, "raw");
    (void)reader.Line();  // ready
    std::this_thread::sleep_for(200ms);
    std::map<std::uint64_t, std::int64_t> sent;
    std::vector<std::thread> threads;
    const auto start = Clock::now();
    const auto end = start + std::chrono::duration<double>(o.seconds);
    std::vector<std::int64_t> times;
    std::mutex times_mutex;
    std::atomic<std::uint64_t> sent_blocks{0};
    for (int c = 0; c < o.channels; ++c) {
        threads.emplace_back([&, c] {
            qm_capture::MessageBlockPool pool(64);
            const std::size_t bytes = o.block_values * sizeof(double);
            std::vector<std::int64_t> mine;
            for (std::uint64_t cycle = 0; o.cycles > 0 ? cycle < o.cycles : Clock::now() < end; ++cycle) {
                if (o.rate > 0) std::this_thread::sleep_until(start + std::chrono::duration<double>(cycle / o.rate));
                if (c == 0) mine.push_back(NowNs());
                zmq::message_t part = pool.take(bytes);
                static_cast<double*>(part.data())[0] = c * kChannelMark + cycle;
                qm_protocol::SendTaskData(*pushes[c], {cycle, 0}, std::move(part));
                sent_blocks.fetch_add(1, std::memory_order_relaxed);
            }
            std::lock_guard lock(times_mutex);
            if (c == 0) times = std::move(mine);
        });
    }
    for (auto& t : threads)
        t.join();
    for (std::size_t i = 0; i < times.size(); ++i)
        sent[i] = times[i];
    Result got = Collect(reader, sent);
    got.load_before = r.load_before;
    got.sent_values = sent_blocks.load() * o.block_values;
    got.load_after = LoadAverage();
    return got;
}

Result RunRoad(const std::string& self, const Options& o)
{
    auto names = ChannelNames(o.channels);
    qm_capture::ChannelDataBus bus;
    qm_capture::SampleRoadBudget budget;
    std::unique_ptr<sampleroad::Source> source = sampleroad::MakeSource(
        bus, o.source == "simdev" && o.rate > 0 ? "simdev-paced" : o.source, kDevice, names, o.block_values);
    TaskInfo task;
    task.Name = kTask;
    task.PID = "1";
    task.adc = {{names, kDevice}};
    auto collector = qm_protocol::create_task_data_collector(bus, budget, sampleroad::Contexts().channel_data, task,
                                                             o.block_values, {false, 0});
    const std::string load_before = LoadAverage();
    ReaderProcess reader(self, o, "road");
    (void)reader.Line();  // ready
    std::this_thread::sleep_for(200ms);
    collector->start();
    source->Start();
    const std::map<std::uint64_t, std::int64_t> sent = source->Run(o.cycles, o.seconds, o.rate, kChannelMark);
    Result r = Collect(reader, sent);
    r.sent_values = sent.size() * o.block_values * o.channels;
    r.load_before = load_before;
    r.load_after = LoadAverage();
    if (sent.size() > 1) {
        const double span = (sent.rbegin()->second - sent.begin()->second) / 1e9;
        r.source_values_per_second = span > 0 ? (sent.size() - 1) * o.block_values * o.channels / span : 0;
    }
    collector->stop();
    return r;
}

void Print(const char* name, const Result& r, const Options& o)
{
    std::printf("%-6s %12.4g values/s %9.1f MB/s  latency p50 %9.1f us  p99 %9.1f us  over %.1f s\n", name,
                r.values_per_second(), r.values_per_second() * 8 / 1e6, r.p50_us, r.p99_us, r.seconds);
    std::printf(
        "       received %llu of %llu values (%llu messages); lost values %llu, segment skips %llu, "
        "silent gaps %llu, misaligned %llu, bad %llu; load %s -> %s\n",
        (unsigned long long)r.values, (unsigned long long)r.sent_values, (unsigned long long)r.messages,
        (unsigned long long)r.lost_values, (unsigned long long)r.segment_skips, (unsigned long long)r.silent_gaps,
        (unsigned long long)r.misaligned, (unsigned long long)r.bad, r.load_before.c_str(), r.load_after.c_str());
}

}  // namespace

int main(int argc, char** argv)
{
    Options o;
    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
        auto next = [&]() -> std::string { return i + 1 < argc ? argv[++i] : std::string(); };
        if (a == "--reader")
            o.mode = next();
        else if (a == "--source")
            o.source = next();
        else if (a == "--channels")
            o.channels = std::stoi(next());
        else if (a == "--block-values")
            o.block_values = std::stoull(next());
        else if (a == "--cycles")
            o.cycles = std::stoull(next());
        else if (a == "--seconds")
            o.seconds = std::stod(next());
        else if (a == "--rate")
            o.rate = std::stod(next());
        else if (a == "--short") {
            o.channels = 2;
            o.block_values = 1024;
            o.cycles = 20;
        } else {
            std::fprintf(stderr, "unknown argument %s\n", a.c_str());
            return 2;
        }
    }
    if (o.channels < 1 || o.block_values < 1) {
        std::fprintf(stderr, "--channels and --block-values must be at least 1\n");
        return 2;
    }
    if (!o.mode.empty()) return RunReader(o);

    // Endpoint names are made at load: a private data folder needs a fresh
    // process with PUBLIC set.
    const std::string self = std::filesystem::read_symlink("/proc/self/exe").string();
    const char* marker = std::getenv("QM_SAMPLEROAD_FOLDER");
    if (marker == nullptr) {
        char dir[] = "/tmp/qm-sampleroad-XXXXXX";
        if (mkdtemp(dir) == nullptr) return 1;
        setenv("PUBLIC", dir, 1);
        setenv("QM_SAMPLEROAD_FOLDER", dir, 1);
        pid_t pid;
        if (posix_spawn(&pid, self.c_str(), nullptr, nullptr, argv, environ) != 0) return 1;
        int status = 0;
        waitpid(pid, &status, 0);
        std::filesystem::remove_all(dir);
        return WIFEXITED(status) ? WEXITSTATUS(status) : 1;
    }

    const std::string length = o.cycles > 0 ? fmt::format("{} blocks", o.cycles) : fmt::format("{} s", o.seconds);
    std::printf(
        "sample road: source %s, %d channels, %llu values (%llu KiB) per block, %s per road%s; %u cores, "
        "load %s\n",
        o.source.c_str(), o.channels, (unsigned long long)o.block_values,
        (unsigned long long)(o.block_values * 8 / 1024), length.c_str(),
        o.rate > 0 ? fmt::format(", {} blocks/s", o.rate).c_str() : ", free run", std::thread::hardware_concurrency(),
        LoadAverage().c_str());
    std::fflush(stdout);
    // The reference is measured before and after the road; the better counts.
    const Result raw_before = RunRaw(self, o);
    const Result road = RunRoad(self, o);
    Result alone;
    if (o.source != "synthetic") {
        // The collector and the client alone, at the pace the capture kept.
        Options synthetic = o;
        synthetic.source = "synthetic";
        if (synthetic.rate <= 0) synthetic.rate = road.source_values_per_second / (o.block_values * o.channels);
        alone = RunRoad(self, synthetic);
    }
    const Result raw_after = RunRaw(self, o);
    const Result& raw = raw_before.values_per_second() >= raw_after.values_per_second() ? raw_before : raw_after;
    Print("road", road, o);
    if (o.source != "synthetic") {
        std::printf("       (the capture published %.4g values/s)\n", road.source_values_per_second);
        Print("synth", alone, o);
        std::printf("       (synth: the same road from a synthetic capture in this process, at the capture's pace)\n");
    }
    Print("raw", raw, o);
    auto ratio = [](const Result& a, const Result& b) {
        return b.values_per_second() > 0 ? a.values_per_second() / b.values_per_second() : 0.0;
    };
    std::printf("ratio road/raw %.3f\n", ratio(road, raw));
    if (o.source != "synthetic") std::printf("ratio synth/raw %.3f\n", ratio(alone, raw));
    if (road.values == 0 || raw.values == 0 || (o.source != "synthetic" && alone.values == 0)) {
        std::fprintf(stderr, "sampleroad_bench: a road delivered nothing (road %llu, synth %llu, raw %llu values)\n",
                     (unsigned long long)road.values, (unsigned long long)alone.values, (unsigned long long)raw.values);
        return 1;
    }
    return 0;
}

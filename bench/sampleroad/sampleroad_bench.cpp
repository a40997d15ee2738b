// Sample road: blocks from a capture through the task collector to PULL
// sockets on the task's "QmDaqTaskAdc" endpoints in a second process, next to
// raw ZeroMQ PUSH/PULL over ipc moving the same messages in the same run.
// Prints values per second, latency p50/p99, losses and the ratio.
//
//   sampleroad_bench [--source simdev|synthetic] [--channels N] [--block-values B]
//                    [--cycles C] [--rate cycles-per-second]
//
// simdev (default): the simulated device in free-run mode, read by the
// daemon's capture ("DIN1" held high: one segment per block); with --rate the
// device paces itself at 100 blocks a second. Latency runs from the capture's
// publication to the client.
// synthetic: the bench publishes the capture's channel-data messages itself
// (no device, no conversion): the collector and the ipc hop alone; --rate
// paces it. Unpaced it outruns any consumer, so with small blocks the losses
// it reports show the collector's ceiling. With --source simdev both roads
// are printed ("road" and "synth").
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
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "TaskManager/capture/ChannelDataMessage.h"
#include "TaskManager/capture/ChannelDataSync.h"
#include "TaskManager/taskdata/TaskInfo.h"
#include "TaskManager/taskdata/TaskDataCollector.h"
#include "common/task_data_header.h"
#include "sampleroad_source.h"
#include "common/contexts.h"
#include "common/endpoints.h"
#include "common/zmq_publisher.h"

extern char** environ;

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

namespace {

constexpr char kTask[] = "bench";
constexpr char kDevice[] = "dev0";
constexpr double kChannelMark = 1e9;  // value 0 of channel c carries c * mark + cycle

std::int64_t NowNs() {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now().time_since_epoch()).count();
}

struct Options {
    std::string source = "simdev";
    int channels = 8;
    std::uint64_t block_values = 8192;  // 64 KiB of doubles per channel and cycle
    std::uint64_t cycles = 2000;
    double rate = 0;  // cycles per second, 0 = as fast as the source goes
    // reader only
    std::string mode;
};

std::vector<std::string> ChannelNames(int n) {
    std::vector<std::string> out;
    for (int c = 0; c < n; ++c) out.push_back(fmt::format("AIN{}", c));
    return out;
}

std::string RawEndpoint(int channel) {
    return FormatEndpoint(MakeIpcEndpoint("SampleRoadRaw", 1), channel);
}

// ---------------------------------------------------------------- reader --

// Scaled value of sample i of AIN<c> on the simulated device: the ramp
// i + 1000 c on 24 bits, times 10 / 2^23.
double SimdevRamp(int c, std::uint64_t i) {
    std::int64_t v = static_cast<std::int64_t>((i + 1000ull * c) & 0xFFFFFF);
    if (v >= (1 << 23)) v -= 1 << 24;
    return static_cast<double>(v) * 10.0 / 8388608.0;
}

// Reads every channel until each holds `cycles` messages or nothing comes for
// 3 s; prints a summary and the receive time of each channel-0 message.
int RunReader(const Options& o) {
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

    struct Channel {
        std::uint64_t messages = 0, values = 0, bad = 0, segment_gaps = 0, misaligned = 0, value_gaps = 0;
        std::optional<std::uint64_t> last_segment;
        std::optional<double> last_cycle;
    };
    std::vector<Channel> channels(o.channels);
    std::vector<std::pair<double, std::int64_t>> arrivals;  // (cycle, receive time) of channel 0
    arrivals.reserve(o.cycles);
    std::vector<std::vector<double>> cycles_seen(o.channels);
    const bool simdev = o.mode == "road" && o.source.rfind("simdev", 0) == 0;
    std::vector<zmq::pollitem_t> items;
    for (auto& s : sockets) items.push_back({s.handle(), 0, ZMQ_POLLIN, 0});
    std::int64_t first = 0, last = 0;
    auto done = [&] {
        return std::all_of(channels.begin(), channels.end(), [&](const Channel& ch) { return ch.messages >= o.cycles; });
    };
    while (!done()) {
        for (int c = 0; c < o.channels; ++c) {
            items[c].events = channels[c].messages < o.cycles ? ZMQ_POLLIN : 0;
        }
        if (zmq::poll(items, 3000ms) == 0) break;
        for (int c = 0; c < o.channels; ++c) {
            if (!(items[c].revents & ZMQ_POLLIN)) continue;
            auto& ch = channels[c];
            for (int k = 0; k < 64 && ch.messages < o.cycles; ++k) {  // drain a little before polling again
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
                if (values.more() || values.size() % sizeof(double) != 0) {
                    ++ch.bad;
                    while (values.more() && sockets[c].recv(values)) {
                    }
                    continue;
                }
                if (first == 0) first = now;
                last = now;
                ++ch.messages;
                const std::size_t n = values.size() / sizeof(double);
                ch.values += n;
                if (ch.last_segment && h.segment != *ch.last_segment + 1) ++ch.segment_gaps;
                ch.last_segment = h.segment;
                double mark = 0;
                if (n > 0) std::memcpy(&mark, values.data(), sizeof mark);
                double cycle = mark - c * kChannelMark;
                if (simdev) {
                    // The device's ramp: block k starts at sample k B.
                    cycle = static_cast<double>(ch.messages - 1);
                    if (mark != SimdevRamp(c, (ch.messages - 1) * o.block_values)) ++ch.value_gaps;
                }
                if (ch.last_cycle && cycle != *ch.last_cycle + 1) ++ch.value_gaps;
                ch.last_cycle = cycle;
                cycles_seen[c].push_back(cycle);
                if (c == 0) arrivals.emplace_back(cycle, now);
            }
        }
    }
    // Channels aligned: the k-th message of every channel is of one cycle.
    for (int c = 1; c < o.channels; ++c) {
        const std::size_t n = std::min(cycles_seen[c].size(), cycles_seen[0].size());
        for (std::size_t k = 0; k < n; ++k) {
            if (cycles_seen[c][k] != cycles_seen[0][k]) ++channels[c].misaligned;
        }
    }
    for (int c = 0; c < o.channels; ++c) {
        const auto& ch = channels[c];
        std::printf("channel %d %llu %llu %llu %llu %llu %llu\n", c, (unsigned long long)ch.messages,
                    (unsigned long long)ch.values, (unsigned long long)ch.bad, (unsigned long long)ch.segment_gaps,
                    (unsigned long long)ch.value_gaps, (unsigned long long)ch.misaligned);
    }
    std::printf("span %lld %lld\n", (long long)first, (long long)last);
    for (const auto& [cycle, t] : arrivals) std::printf("arrival %.0f %lld\n", cycle, (long long)t);
    std::printf("end\n");
    return 0;
}

// ---------------------------------------------------------------- parent --

class ReaderProcess {
public:
    ReaderProcess(const std::string& self, const Options& o, const std::string& mode) {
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
        for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
        argv.push_back(nullptr);
        if (posix_spawn(&pid_, self.c_str(), &actions, nullptr, argv.data(), environ) != 0) {
            throw std::runtime_error("posix_spawn");
        }
        posix_spawn_file_actions_destroy(&actions);
        close(fds[1]);
        in_ = fdopen(fds[0], "r");
    }
    ~ReaderProcess() {
        if (in_) fclose(in_);
        if (pid_ > 0) waitpid(pid_, nullptr, 0);
    }

    std::optional<std::string> Line() {
        std::string line;
        int ch;
        while ((ch = fgetc(in_)) != EOF && ch != '\n') line += static_cast<char>(ch);
        if (ch == EOF && line.empty()) return std::nullopt;
        return line;
    }

private:
    pid_t pid_ = -1;
    FILE* in_ = nullptr;
};

struct Result {
    std::uint64_t messages = 0, values = 0, bad = 0, segment_gaps = 0, value_gaps = 0, misaligned = 0;
    std::uint64_t expected_messages = 0;
    double seconds = 0;
    double p50_us = 0, p99_us = 0;
    double source_values_per_second = 0;  // as the source published them
    double values_per_second() const { return seconds > 0 ? values / seconds : 0; }
};

// Reads the reader's report; sent[cycle] is when that cycle left the source.
Result Collect(ReaderProcess& reader, const std::map<std::uint64_t, std::int64_t>& sent, const Options& o) {
    Result r;
    r.expected_messages = o.cycles * o.channels;
    std::vector<double> latencies;
    std::int64_t first = 0, last = 0;
    while (auto line = reader.Line()) {
        std::istringstream in(*line);
        std::string kind;
        in >> kind;
        if (kind == "channel") {
            if (std::getenv("QM_SAMPLEROAD_VERBOSE")) std::printf("  %s\n", line->c_str());
            int c;
            std::uint64_t m, v, b, sg, vg, mis;
            in >> c >> m >> v >> b >> sg >> vg >> mis;
            r.messages += m;
            r.values += v;
            r.bad += b;
            r.segment_gaps += sg;
            r.value_gaps += vg;
            r.misaligned += mis;
        } else if (kind == "span") {
            in >> first >> last;
        } else if (kind == "arrival") {
            double cycle;
            long long t;
            in >> cycle >> t;
            const auto it = sent.find(static_cast<std::uint64_t>(cycle));
            if (it != sent.end() && cycle >= 10) latencies.push_back((t - it->second) / 1e3);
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

void Pace(const Options& o, Clock::time_point start, std::uint64_t cycle) {
    if (o.rate > 0) std::this_thread::sleep_until(start + std::chrono::duration<double>(cycle / o.rate));
}

Result RunRaw(const std::string& self, const Options& o) {
    std::vector<std::unique_ptr<zmq::socket_t>> pushes;
    for (int c = 0; c < o.channels; ++c) {
        pushes.push_back(std::make_unique<zmq::socket_t>(*ChannelDataContext, zmq::socket_type::push));
        pushes.back()->set(zmq::sockopt::sndhwm, qm_protocol::task_data_collector::HighWaterMark(o.block_values, o.channels + 1));
        pushes.back()->set(zmq::sockopt::linger, 2000);
        pushes.back()->bind(RawEndpoint(c));
    }
    ReaderProcess reader(self, o, "raw");
    (void)reader.Line();  // ready
    std::this_thread::sleep_for(200ms);
    std::vector<std::int64_t> sent(o.cycles);
    std::vector<std::thread> threads;
    const auto start = Clock::now();
    for (int c = 0; c < o.channels; ++c) {
        threads.emplace_back([&, c] {
            std::vector<double> values(o.block_values, 1.0);
            for (std::uint64_t cycle = 0; cycle < o.cycles; ++cycle) {
                if (c == 0) {
                    Pace(o, start, cycle);
                    sent[cycle] = NowNs();
                }
                values[0] = c * kChannelMark + cycle;
                zmq::message_t header(qm_protocol::kTaskDataHeaderSize);
                qm_protocol::StoreTaskDataHeader(static_cast<std::uint8_t*>(header.data()), {cycle, 0});
                pushes[c]->send(header, zmq::send_flags::sndmore);
                zmq::message_t part(values.data(), values.size() * sizeof(double));
                pushes[c]->send(part, zmq::send_flags::none);
            }
        });
    }
    for (auto& t : threads) t.join();
    std::map<std::uint64_t, std::int64_t> sent_map;
    for (std::uint64_t i = 0; i < o.cycles; ++i) sent_map[i] = sent[i];
    return Collect(reader, sent_map, o);
}

Result RunRoad(const std::string& self, const Options& o) {
    auto names = ChannelNames(o.channels);
    std::unique_ptr<sampleroad::Source> source =
        sampleroad::MakeSource(o.source == "simdev" && o.rate > 0 ? "simdev-paced" : o.source, kDevice, names,
                               o.block_values);
    TaskInfo task;
    task.Name = kTask;
    task.PID = "1";
    task.adc = {{names, kDevice}};
    auto collector = qm_protocol::create_task_data_collector(task, o.block_values);
    ReaderProcess reader(self, o, "road");
    (void)reader.Line();  // ready
    std::this_thread::sleep_for(200ms);
    collector->start();
    source->Start();
    std::map<std::uint64_t, std::int64_t> sent;
    const auto start = Clock::now();
    for (std::uint64_t cycle = 0; cycle < o.cycles + 50; ++cycle) {
        if (o.source == "synthetic") Pace(o, start, cycle);
        const auto t = source->Publish(cycle, kChannelMark);
        if (!t) break;
        sent[t->first] = t->second;
    }
    Result r = Collect(reader, sent, o);
    if (sent.size() > 1) {
        const double span = (sent.rbegin()->second - sent.begin()->second) / 1e9;
        r.source_values_per_second = span > 0 ? (sent.size() - 1) * o.block_values * o.channels / span : 0;
    }
    source->Stop();
    collector->stop();
    return r;
}

void Print(const char* name, const Result& r) {
    std::printf("%-6s %12.4g values/s %9.1f MB/s  latency p50 %9.1f us  p99 %9.1f us  messages %llu/%llu"
                "  lost-or-gaps %llu  misaligned %llu  bad %llu\n",
                name, r.values_per_second(), r.values_per_second() * 8 / 1e6, r.p50_us, r.p99_us,
                (unsigned long long)r.messages, (unsigned long long)r.expected_messages,
                (unsigned long long)(r.value_gaps + r.segment_gaps), (unsigned long long)r.misaligned,
                (unsigned long long)r.bad);
}

}  // namespace

int main(int argc, char** argv) {
    Options o;
    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
        auto next = [&]() -> std::string { return i + 1 < argc ? argv[++i] : std::string(); };
        if (a == "--reader") o.mode = next();
        else if (a == "--source") o.source = next();
        else if (a == "--channels") o.channels = std::stoi(next());
        else if (a == "--block-values") o.block_values = std::stoull(next());
        else if (a == "--cycles") o.cycles = std::stoull(next());
        else if (a == "--rate") o.rate = std::stod(next());
        else {
            std::fprintf(stderr, "unknown argument %s\n", a.c_str());
            return 2;
        }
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

    std::printf("sample road: source %s, %d channels, %llu values (%llu KiB) per block, %llu cycles%s\n",
                o.source.c_str(), o.channels, (unsigned long long)o.block_values,
                (unsigned long long)(o.block_values * 8 / 1024), (unsigned long long)o.cycles,
                o.rate > 0 ? fmt::format(", {} cycles/s", o.rate).c_str() : ", free run");
    // The reference is measured before and after the road; the better counts.
    const Result raw_before = RunRaw(self, o);
    const Result road = RunRoad(self, o);
    Options synthetic = o;
    synthetic.source = "synthetic";
    const Result alone = RunRoad(self, synthetic);
    const Result raw_after = RunRaw(self, o);
    const Result& raw = raw_before.values_per_second() >= raw_after.values_per_second() ? raw_before : raw_after;
    Print("road", road);
    if (o.source != "synthetic") {
        std::printf("       (the capture published %.4g values/s)\n", road.source_values_per_second);
        Print("synth", alone);
        std::printf("       (synth: the same road from a synthetic capture in this process)\n");
    }
    Print("raw", raw);
    auto ratio = [](const Result& a, const Result& b) {
        return b.values_per_second() > 0 ? a.values_per_second() / b.values_per_second() : 0.0;
    };
    std::printf("ratio road/raw %.3f\n", ratio(road, raw));
    if (o.source != "synthetic") std::printf("ratio synth/raw %.3f\n", ratio(alone, raw));
    return 0;
}

// Client reception: a task's blocks (8 channels, 64 KiB of values per block)
// pushed as the collector pushes them, read through the client's data queue
// and continuous getter, next to raw ZeroMQ PULL sockets receiving the same
// messages over the same ipc transport in the same run. Prints bytes per
// second of both and their ratio.
//
//   client_reception_bench [--segments N] [--rounds R] [--short]
//
// --short: 20 segments, one round, to see that it runs (the figures mean
// little then). A round that gets no data, or stalls, within 10 s ends the
// bench with an error and status 1.
//
// Runs itself again in a private data folder (a fresh PUBLIC, removed at the end).
#include <sys/wait.h>
#include <unistd.h>

#include <fmt/format.h>
#include <zmq.hpp>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "client/task_data_queue.h"
#include "common/endpoints.h"
#include "common/task_data_message.h"

namespace {

using Clock = std::chrono::steady_clock;

constexpr std::size_t kChannels = 8;
constexpr std::size_t kValues = 64 * 1024 / sizeof(double);
// Longest wait for a message, a send or a read.
constexpr int kWaitMs = 10000;

// The collector's side: one PUSH per channel, bound before the reader
// connects (the client's queue connects once, to endpoints bound already).
class Producer {
public:
    Producer(zmq::context_t& context, const std::string& task)
    {
        for (std::size_t c = 0; c < kChannels; ++c) {
            sockets_.emplace_back(context, zmq::socket_type::push);
            sockets_.back().set(zmq::sockopt::linger, 0);
            sockets_.back().set(zmq::sockopt::sndtimeo, kWaitMs);
            sockets_.back().bind(FormatEndpoint(QmDaqTaskAdcEndpoint, task, "dev0", "AIN" + std::to_string(c)));
        }
        values_.resize(kValues);
        for (std::size_t i = 0; i < kValues; ++i)
            values_[i] = static_cast<double>(i);
    }
    ~Producer()
    {
        if (thread_.joinable()) thread_.join();
    }

    // Pushes segments [0, n) on every channel, channel after channel per
    // segment, on a thread of its own.
    void Start(std::size_t segments)
    {
        thread_ = std::thread([this, segments] {
            for (std::size_t s = 0; s < segments; ++s)
                for (std::size_t c = 0; c < kChannels; ++c)
                    if (!qm_protocol::SendTaskData(sockets_[c], {s, 0},
                                                   qm_protocol::MakeTaskDataValuesPart(values_.data(), kValues))) {
                        failed_ = true;
                        return;
                    }
        });
    }
    // Waits for the thread; false when a send found no reader in time.
    bool Finish()
    {
        if (thread_.joinable()) thread_.join();
        return !failed_;
    }

private:
    std::vector<zmq::socket_t> sockets_;
    std::vector<double> values_;
    std::thread thread_;
    std::atomic<bool> failed_{false};
};

// Bytes of values per second through raw PULL sockets; nothing when the
// data did not all come.
std::optional<double> RawRound(std::size_t segments, int round)
{
    zmq::context_t context(1);
    const std::string task = fmt::format("raw{}", round);
    Producer producer(context, task);
    std::vector<zmq::socket_t> sockets;
    for (std::size_t c = 0; c < kChannels; ++c) {
        sockets.emplace_back(context, zmq::socket_type::pull);
        sockets.back().set(zmq::sockopt::linger, 0);
        sockets.back().set(zmq::sockopt::rcvtimeo, kWaitMs);
        sockets.back().connect(FormatEndpoint(QmDaqTaskAdcEndpoint, task, "dev0", "AIN" + std::to_string(c)));
    }
    producer.Start(segments);
    std::size_t bytes = 0;
    auto t0 = Clock::now();
    for (std::size_t s = 0; s < segments; ++s) {
        for (std::size_t c = 0; c < kChannels; ++c) {
            zmq::message_t head, values;
            if (!sockets[c].recv(head) || !head.more() || !sockets[c].recv(values)) {
                fmt::print(stderr, "raw round: no message within {} ms at segment {} of {}, channel {}\n", kWaitMs, s,
                           segments, c);
                sockets.clear();
                (void)producer.Finish();
                return std::nullopt;
            }
            // The clock starts with the first data, as the client round's does.
            if (s == 0 && c == 0) t0 = Clock::now();
            bytes += values.size();
        }
    }
    const double seconds = std::chrono::duration<double>(Clock::now() - t0).count();
    if (!producer.Finish()) return std::nullopt;
    return static_cast<double>(bytes) / seconds;
}

// Bytes of values per second through the data queue and the continuous
// getter; nothing when the data did not all come.
std::optional<double> ClientRound(std::size_t segments, int round)
{
    const std::string task = fmt::format("client{}", round);
    zmq::context_t context(1);
    Producer producer(context, task);
    TaskDataQueue queue(task);
    std::vector<TaskChannelEntry> entries;
    for (std::size_t c = 0; c < kChannels; ++c)
        entries.push_back({"AIN" + std::to_string(c), "dev0"});
    queue.Start(entries, "Continuous", "Default", 0);
    queue.Run();
    producer.Start(segments);
    std::size_t bytes = 0;
    std::vector<std::vector<double>> out;
    const std::size_t total = segments * kValues;
    std::size_t read = 0;
    auto t0 = Clock::now();
    while (read < total) {
        out.clear();
        const auto status = queue.Getter().GetData(std::min(kValues, total - read), out, kWaitMs);
        if (status != TaskDataGetter::Status::Ok || out.empty() || out[0].empty()) {
            fmt::print(
                stderr, "client round: {} after {} of {} values per channel\n",
                status != TaskDataGetter::Status::Ok ? "samples lost" : fmt::format("nothing within {} ms", kWaitMs),
                read, total);
            queue.Stop();
            (void)producer.Finish();
            return std::nullopt;
        }
        // The clock starts with the first data, as the raw round's does.
        if (read == 0) t0 = Clock::now();
        read += out[0].size();
        bytes += out.size() * out[0].size() * sizeof(double);
    }
    const double seconds = std::chrono::duration<double>(Clock::now() - t0).count();
    queue.Stop();
    if (!producer.Finish()) return std::nullopt;
    return static_cast<double>(bytes) / seconds;
}

int Run(std::size_t segments, int rounds)
{
    double raw = 0, client = 0;
    for (int r = 0; r < rounds; ++r) {
        const auto raw_round = RawRound(segments, r);
        const auto client_round = ClientRound(segments, r);
        if (!raw_round || !client_round) {
            fmt::print(stderr, "client_reception_bench: round {} did not get all its data\n", r);
            return 1;
        }
        raw = std::max(raw, *raw_round);
        client = std::max(client, *client_round);
    }
    fmt::print("client reception, {} channels, {} KiB blocks, {} segments, best of {} rounds\n", kChannels,
               kValues * sizeof(double) / 1024, segments, rounds);
    fmt::print("  client queue + getter : {:14.0f} bytes/s ({:8.1f} MiB/s)\n", client, client / (1 << 20));
    fmt::print("  raw ZeroMQ ipc PULL   : {:14.0f} bytes/s ({:8.1f} MiB/s)\n", raw, raw / (1 << 20));
    fmt::print("  ratio                 : {:8.2f}\n", client / raw);
    return 0;
}

}  // namespace

int main(int argc, char** argv)
{
    std::size_t segments = 1000;
    int rounds = 3;
    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
        if (a == "--segments" && i + 1 < argc) {
            segments = std::strtoull(argv[++i], nullptr, 10);
        } else if (a == "--rounds" && i + 1 < argc) {
            rounds = std::atoi(argv[++i]);
        } else if (a == "--short") {
            segments = 20;
            rounds = 1;
        } else {
            fmt::print(stderr, "usage: client_reception_bench [--segments N] [--rounds R] [--short]\n");
            return 2;
        }
    }
    if (std::getenv("QM_CLIENT_BENCH_CHILD")) return Run(std::max<std::size_t>(segments, 1), std::max(rounds, 1));

    // The endpoint names are fixed at load from PUBLIC: run again inside a private folder.
    char dir[] = "/tmp/qmbench.XXXXXX";
    if (!::mkdtemp(dir)) return 1;
    ::setenv("PUBLIC", dir, 1);
    ::setenv("QM_CLIENT_BENCH_CHILD", "1", 1);
    const pid_t pid = ::fork();
    if (pid == 0) {
        ::execv("/proc/self/exe", argv);
        _exit(127);
    }
    int status = 0;
    ::waitpid(pid, &status, 0);
    std::filesystem::remove_all(dir);
    return WIFEXITED(status) ? WEXITSTATUS(status) : 1;
}

// Client reception: a task's blocks (8 channels, 64 KiB of values per block)
// pushed as the collector pushes them, read through the client's data queue
// and continuous getter, next to raw ZeroMQ PULL sockets receiving the same
// messages over the same ipc transport in the same run. Prints bytes per
// second of both and their ratio.
//
//   client_reception_bench [--segments N] [--rounds R]
//
// Runs itself again in a private data folder (a fresh PUBLIC, removed at the end).
#include <sys/wait.h>
#include <unistd.h>

#include <fmt/format.h>
#include <zmq.hpp>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "client/task_data_queue.h"
#include "common/endpoints.h"
#include "common/task_data_header.h"

namespace {

using Clock = std::chrono::steady_clock;

constexpr std::size_t kChannels = 8;
constexpr std::size_t kValues = 64 * 1024 / sizeof(double);

// Pushes segments [0, n) on every channel, channel after channel per segment.
void Produce(zmq::context_t& context, const std::string& task, std::size_t segments)
{
    std::vector<zmq::socket_t> sockets;
    for (std::size_t c = 0; c < kChannels; ++c) {
        sockets.emplace_back(context, zmq::socket_type::push);
        sockets.back().bind(FormatEndpoint(QmDaqTaskAdcEndpoint, task, "dev0", "AIN" + std::to_string(c)));
    }
    std::vector<double> values(kValues);
    for (std::size_t i = 0; i < kValues; ++i)
        values[i] = static_cast<double>(i);
    // Give the readers a moment to connect so that no send waits for them.
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    for (std::size_t s = 0; s < segments; ++s) {
        for (std::size_t c = 0; c < kChannels; ++c) {
            std::uint8_t header[16];
            qm_protocol::StoreTaskDataHeader(header, {s, 0});
            sockets[c].send(zmq::buffer(header, sizeof header), zmq::send_flags::sndmore);
            sockets[c].send(zmq::message_t(values.data(), values.size() * sizeof(double)), zmq::send_flags::none);
        }
    }
}

// Bytes of values per second through raw PULL sockets.
double RawRound(std::size_t segments, int round)
{
    zmq::context_t context(1);
    const std::string task = fmt::format("raw{}", round);
    std::vector<zmq::socket_t> sockets;
    for (std::size_t c = 0; c < kChannels; ++c) {
        sockets.emplace_back(context, zmq::socket_type::pull);
        sockets.back().connect(FormatEndpoint(QmDaqTaskAdcEndpoint, task, "dev0", "AIN" + std::to_string(c)));
    }
    std::thread producer([&] { Produce(context, task, segments); });
    std::size_t bytes = 0;
    zmq::message_t first;
    (void)sockets[0].recv(first);
    const auto t0 = Clock::now();
    bool have_first = true;
    for (std::size_t s = 0; s < segments; ++s) {
        for (std::size_t c = 0; c < kChannels; ++c) {
            zmq::message_t head, values;
            if (!have_first) (void)sockets[c].recv(head);
            have_first = false;
            (void)sockets[c].recv(values);
            bytes += values.size();
        }
    }
    const double seconds = std::chrono::duration<double>(Clock::now() - t0).count();
    producer.join();
    return static_cast<double>(bytes) / seconds;
}

// Bytes of values per second through the data queue and the continuous getter.
double ClientRound(std::size_t segments, int round)
{
    const std::string task = fmt::format("client{}", round);
    zmq::context_t context(1);
    TaskDataQueue queue(task);
    std::vector<TaskChannelEntry> entries;
    for (std::size_t c = 0; c < kChannels; ++c)
        entries.push_back({"AIN" + std::to_string(c), "dev0"});
    queue.Start(entries, "Continuous", "Default", 0);
    queue.Run();
    std::thread producer([&] { Produce(context, task, segments); });
    std::size_t bytes = 0;
    std::vector<std::vector<double>> out;
    // The clock starts with the first data, as the raw round's does.
    out.clear();
    queue.Getter().GetData(1, out, 10000);
    const auto t0 = Clock::now();
    bytes += out.empty() ? 0 : kChannels * sizeof(double);
    const std::size_t total = segments * kValues;
    std::size_t read = out.empty() ? 0 : 1;
    while (read < total) {
        out.clear();
        if (queue.Getter().GetData(std::min(kValues, total - read), out, 10000) != TaskDataGetter::Status::Ok ||
            out.empty()) {
            fmt::print("client round: lost or stalled after {} of {} values per channel\n", read, total);
            break;
        }
        read += out[0].size();
        bytes += out.size() * out[0].size() * sizeof(double);
    }
    const double seconds = std::chrono::duration<double>(Clock::now() - t0).count();
    producer.join();
    queue.Stop();
    return static_cast<double>(bytes) / seconds;
}

int Run(std::size_t segments, int rounds)
{
    double raw = 0, client = 0;
    for (int r = 0; r < rounds; ++r) {
        raw = std::max(raw, RawRound(segments, r));
        client = std::max(client, ClientRound(segments, r));
    }
    fmt::print("client reception, {} channels, {} KiB blocks, {} segments, best of {} rounds\n", kChannels,
               kValues * sizeof(double) / 1024, segments, rounds);
    fmt::print("  client queue + getter : {:8.1f} MiB/s\n", client / (1 << 20));
    fmt::print("  raw ZeroMQ ipc PULL   : {:8.1f} MiB/s\n", raw / (1 << 20));
    fmt::print("  ratio                 : {:8.2f}\n", client / raw);
    return 0;
}

}  // namespace

int main(int argc, char** argv)
{
    std::size_t segments = 1000;
    int rounds = 3;
    for (int i = 1; i + 1 < argc; i += 2) {
        const std::string a = argv[i];
        if (a == "--segments")
            segments = std::strtoull(argv[i + 1], nullptr, 10);
        else if (a == "--rounds")
            rounds = std::atoi(argv[i + 1]);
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

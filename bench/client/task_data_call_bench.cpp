// QmDaqGetTaskData per call, with the samples already queued in the library:
// 1 and 1000 samples per channel, for 1 and 8 voltage channels, next to a
// plain memcpy of the same doubles in the same run. The library runs against
// a small scripted daemon in this process (device list, one device's
// configuration endpoint, the task server and the task's data endpoints).
//
//   task_data_call_bench [--calls N] [--short]
//
// --short: 100 calls, one round, little time for the library to take the
// blocks in, to see that it runs (the figures mean little then).
//
// Runs itself again in a private data folder (a fresh PUBLIC, removed at the end).
#include <sys/wait.h>
#include <unistd.h>

#include <boost/property_tree/ptree.hpp>
#include <fmt/format.h>
#include <zmq.hpp>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "common/endpoints.h"
#include "common/invoke_result.h"
#include "common/json_util.h"
#include "common/string_util.h"
#include "common/task_data_message.h"
#include "qmdaq.h"

namespace {

using Clock = std::chrono::steady_clock;

// A reply server answering each request text through a handler.
class Replier {
public:
    using Handler = std::function<invoke_result(const std::string& request)>;

    Replier(zmq::context_t& context, const std::string& endpoint, Handler handler)
        : socket_(context, zmq::socket_type::rep), handler_(std::move(handler))
    {
        socket_.set(zmq::sockopt::linger, 0);
        socket_.bind(endpoint);
        thread_ = std::thread([this] {
            while (!stop_) {
                zmq::pollitem_t item{socket_.handle(), 0, ZMQ_POLLIN, 0};
                if (zmq::poll(&item, 1, std::chrono::milliseconds(20)) <= 0) continue;
                zmq::message_t request;
                if (!socket_.recv(request, zmq::recv_flags::dontwait)) continue;
                const std::string reply = to_json_format_string(handler_(request.to_string()));
                socket_.send(zmq::buffer(reply), zmq::send_flags::none);
            }
        });
    }
    ~Replier()
    {
        stop_ = true;
        thread_.join();
    }

private:
    zmq::socket_t socket_;
    Handler handler_;
    std::atomic<bool> stop_{false};
    std::thread thread_;
};

std::string ChannelNames(int channels)
{
    std::vector<std::string> names;
    for (int c = 0; c < channels; ++c)
        names.push_back("AIN" + std::to_string(c));
    return Join(names);
}

// The start reply of a continuous input task on dev0.
std::string StartReply(int channels)
{
    namespace pt = boost::property_tree;
    pt::ptree adc;
    adc.put("sampling_size_min", "1");
    adc.put("sampling_size_max", "1000000");
    adc.put("sampling_size", "1000000");
    adc.put("trigger_mode", "Default");
    adc.put("pretrigger_sample_size", "0");
    pt::ptree item;
    item.put("device", "dev0");
    item.put("channels", ChannelNames(channels));
    pt::ptree array;
    array.push_back({"", item});
    adc.add_child("device_channels", array);
    pt::ptree reply;
    reply.put("adc_info", WriteCompactJson(adc));
    reply.put("dac_info", "");
    return WritePrettyJson(reply);
}

// Time per call: the mean over all calls, and the median.
struct Figure {
    double mean_ns = 0;
    double median_ns = 0;
};

// Times calls of body(i) one by one.
template <class Body>
Figure Time(int calls, Body body)
{
    std::vector<double> each(static_cast<std::size_t>(calls));
    const auto t0 = Clock::now();
    for (int i = 0; i < calls; ++i) {
        const auto a = Clock::now();
        body(i);
        each[static_cast<std::size_t>(i)] = std::chrono::duration<double, std::nano>(Clock::now() - a).count();
    }
    const auto t1 = Clock::now();
    std::nth_element(each.begin(), each.begin() + calls / 2, each.end());
    return {std::chrono::duration<double, std::nano>(t1 - t0).count() / calls,
            each[static_cast<std::size_t>(calls / 2)]};
}

struct Figures {
    Figure call;
    Figure memcpy_received;
    Figure memcpy_local;
};

constexpr std::size_t kBlock = 65536;

int g_rounds = 3;
bool g_short = false;

// Pushes blocks to every channel of the task, as the daemon's collector does.
class Collector {
public:
    Collector(const std::string& task, int channels) : context_(1)
    {
        for (int c = 0; c < channels; ++c) {
            sockets_.emplace_back(context_, zmq::socket_type::push);
            sockets_.back().set(zmq::sockopt::sndhwm, 0);
            sockets_.back().bind(FormatEndpoint(QmDaqTaskAdcEndpoint, task, "dev0", "AIN" + std::to_string(c)));
        }
    }
    void Push(const std::vector<double>& values, std::size_t blocks)
    {
        for (std::size_t b = 0; b < blocks; ++b, ++segment_) {
            for (auto& socket : sockets_)
                qm_protocol::SendTaskData(socket, {segment_, 0}, values);
        }
    }

    // Returns once every block pushed has left for the reader.
    void Finish()
    {
        sockets_.clear();
        context_.close();
    }

private:
    zmq::context_t context_;
    std::vector<zmq::socket_t> sockets_;
    std::uint64_t segment_ = 0;
};

// Every measurement starts with none of its data in the caches.
void EvictCaches()
{
    static std::vector<char> scratch(std::size_t{64} << 20);
    static char round = 0;
    std::memset(scratch.data(), ++round, scratch.size());
    asm volatile("" : : "r"(scratch.data()) : "memory");
}

// The values of the blocks the collector pushes.
std::vector<double> BlockValues()
{
    std::vector<double> values(kBlock);
    for (std::size_t i = 0; i < kBlock; ++i)
        values[i] = static_cast<double>(i % 1000) * 0.001;
    return values;
}

// The reference: plain memcpy of n doubles per channel and call, from the
// same doubles delivered the same way (ZeroMQ ipc, block by block), and from
// ordinary memory.
void MeasureMemcpy(int channels, int n, int calls, std::size_t blocks, Figures& f)
{
    zmq::context_t context(1);
    zmq::socket_t push(context, zmq::socket_type::push);
    zmq::socket_t pull(context, zmq::socket_type::pull);
    push.set(zmq::sockopt::sndhwm, 0);
    pull.set(zmq::sockopt::rcvhwm, 0);
    const std::string endpoint = FormatEndpoint(QmDaqTaskAdcEndpoint, "memcpy", "dev0", "AIN0");
    pull.bind(endpoint);
    push.connect(endpoint);
    const std::vector<double> values = BlockValues();
    std::vector<std::vector<zmq::message_t>> received(static_cast<std::size_t>(channels));
    for (std::size_t b = 0; b < blocks; ++b)
        for (std::size_t c = 0; c < received.size(); ++c)
            push.send(zmq::buffer(values.data(), values.size() * sizeof(double)), zmq::send_flags::none);
    for (std::size_t b = 0; b < blocks; ++b) {
        for (auto& channel : received) {
            channel.emplace_back();
            (void)pull.recv(channel.back(), zmq::recv_flags::none);
        }
    }
    std::vector<std::vector<double>> local(static_cast<std::size_t>(channels),
                                           std::vector<double>(blocks * kBlock, 0.5));
    std::vector<double> out(static_cast<std::size_t>(n) * static_cast<std::size_t>(channels));
    const std::size_t count = static_cast<std::size_t>(n);
    EvictCaches();
    f.memcpy_received = Time(calls, [&](int i) {
        const std::size_t at = static_cast<std::size_t>(i) * count;
        for (std::size_t c = 0; c < received.size(); ++c) {
            // Values [at, at + count) of the channel, across a block end too.
            std::size_t done = 0;
            while (done < count) {
                const std::size_t offset = (at + done) % kBlock;
                const std::size_t part = std::min(count - done, kBlock - offset);
                const auto& block = received[c][(at + done) / kBlock];
                std::memcpy(out.data() + c * count + done, static_cast<const double*>(block.data()) + offset,
                            part * sizeof(double));
                done += part;
            }
        }
        asm volatile("" : : "r"(out.data()) : "memory");
    });
    EvictCaches();
    f.memcpy_local = Time(calls, [&](int i) {
        const std::size_t at = static_cast<std::size_t>(i) * count;
        for (std::size_t c = 0; c < local.size(); ++c)
            std::memcpy(out.data() + c * count, local[c].data() + at, count * sizeof(double));
        asm volatile("" : : "r"(out.data()) : "memory");
    });
}

// calls reads of n samples per channel from a task of `channels` voltage
// channels, every sample queued in the library before the clock starts.
Figures Measure(int channels, int n, int calls, int round)
{
    const std::string task = fmt::format("bench{}_{}_{}", channels, n, round);
    Collector collector(task, channels);
    if (QmDaqCreateTask(task.c_str()) < 0 ||
        QmDaqCreateAIVoltageChan(task.c_str(), fmt::format("dev0/ain0:{}", channels - 1).c_str(), "", 0, -10, 10, 0,
                                 "") < 0 ||
        QmDaqStartTask(task.c_str()) < 0) {
        fmt::print(stderr, "set-up failed: {}\n", QmDaqGetLastErrorInfo());
        std::exit(1);
    }
    const std::size_t total = static_cast<std::size_t>(n) * static_cast<std::size_t>(calls);
    const std::size_t blocks = (total + kBlock - 1) / kBlock + 1;
    std::vector<double> data(static_cast<std::size_t>(n) * static_cast<std::size_t>(channels));
    // The first block is there once a read returns (reading its first
    // block - 1 values); then the other blocks are sent and the library is
    // given time to take them in.
    collector.Push(BlockValues(), 1);
    std::vector<double> first((kBlock - 1) * static_cast<std::size_t>(channels));
    if (QmDaqGetTaskData(task.c_str(), first.data(), static_cast<int>(kBlock) - 1, 0, 10.0) !=
        static_cast<int>(kBlock) - 1) {
        fmt::print(stderr, "no data: {}\n", QmDaqGetLastErrorInfo());
        std::exit(1);
    }
    collector.Push(BlockValues(), blocks);
    collector.Finish();
    const std::size_t bytes = blocks * kBlock * static_cast<std::size_t>(channels) * sizeof(double);
    std::this_thread::sleep_for(g_short ? std::chrono::milliseconds(50)
                                        : std::chrono::milliseconds(500 + bytes * 1000 / (std::size_t{500} << 20)));
    // The last value of the first block.
    if (QmDaqGetTaskData(task.c_str(), data.data(), 1, 0, 10.0) != 1) {
        fmt::print(stderr, "no last value of the first block: {}\n", QmDaqGetLastErrorInfo());
        std::exit(1);
    }

    Figures f;
    EvictCaches();
    int short_call = -1, short_got = 0;
    f.call = Time(calls, [&](int i) {
        if (short_call >= 0) return;  // one short read ends the run
        if (const int got = QmDaqGetTaskData(task.c_str(), data.data(), n, 0, 10.0); got != n && short_call < 0) {
            short_call = i;
            short_got = got;
        }
    });
    if (short_call >= 0) {
        fmt::print(stderr, "{} channel(s), {} per call: short read at call {} ({}): {}\n", channels, n, short_call,
                   short_got, QmDaqGetLastErrorInfo());
        std::exit(1);
    }
    QmDaqStopTask(task.c_str());
    QmDaqClearTask(task.c_str());
    MeasureMemcpy(channels, n, calls, blocks, f);
    return f;
}

int Run(int calls)
{
    zmq::context_t context(1);
    Replier manager(context, QmDaqDeviceManagerEndpoint, [](const std::string&) { return invoke_result{4, "dev0"}; });
    const std::string channels = ChannelNames(8);
    Replier device(context, FormatEndpoint(QmDaqDeviceConfigEndpoint, "dev0"), [&](const std::string& request) {
        if (request == "QmDaqGetDeviceAttribute,Address") return invoke_result{12, "ip:127.0.0.1"};
        if (request == "QmDaqGetDeviceAttribute,Channels")
            return invoke_result{static_cast<int>(channels.size()), channels};
        if (request.rfind("QmDaqGetDeviceAttribute,", 0) == 0)
            return make_invoke_result(ErrorCode::NoSuchDeviceAttribute);
        return make_invoke_result(ErrorCode::Success);
    });
    std::atomic<int> start_channels{1};
    Replier tasks(context, QmDaqGlobalTaskEndpoint, [&](const std::string& request) {
        if (request.rfind("QmDaqStartTask,", 0) == 0) return invoke_result{0, StartReply(start_channels)};
        return make_invoke_result(ErrorCode::Success);
    });
    if (QmDaqGetDevices(nullptr, nullptr, 0) < 0) {
        fmt::print(stderr, "no device list: {}\n", QmDaqGetLastErrorInfo());
        return 1;
    }

    fmt::print("QmDaqGetTaskData per call, samples already queued, interleaved, voltage channels (best of {} rounds)\n",
               g_rounds);
    fmt::print(
        "reference: plain memcpy of the same doubles per call, from blocks received over ZeroMQ ipc as the\n"
        "library receives them, and from ordinary memory; caches emptied before each\n");
    fmt::print("  {:>8} {:>6} {:>7} | {:>24} | {:>24} | {:>10} | {:>6}\n", "channels", "n", "calls",
               "QmDaqGetTaskData mean/med", "memcpy received mean/med", "memcpy mem", "ratio");
    for (const int c : {1, 8}) {
        for (const int n : {1, 1000}) {
            start_channels = c;
            const int count = n == 1 ? calls : std::max(calls / 400, 100);
            Figures best;
            for (int round = 0; round < g_rounds; ++round) {
                const Figures f = Measure(c, n, count, round);
                if (round == 0 || f.call.mean_ns < best.call.mean_ns) best.call = f.call;
                if (round == 0 || f.memcpy_received.mean_ns < best.memcpy_received.mean_ns)
                    best.memcpy_received = f.memcpy_received;
                if (round == 0 || f.memcpy_local.mean_ns < best.memcpy_local.mean_ns)
                    best.memcpy_local = f.memcpy_local;
            }
            fmt::print(
                "  {:>8} {:>6} {:>7} | {:>9.3f} / {:>8.3f} us | {:>9.3f} / {:>8.3f} us | {:>7.3f} us | {:>6.1f}\n", c,
                n, count, best.call.mean_ns / 1000, best.call.median_ns / 1000, best.memcpy_received.mean_ns / 1000,
                best.memcpy_received.median_ns / 1000, best.memcpy_local.mean_ns / 1000,
                best.call.mean_ns / best.memcpy_received.mean_ns);
        }
    }
    fmt::print("  target: <= 4 us per 1-sample call\n");
    return 0;
}

}  // namespace

int main(int argc, char** argv)
{
    int calls = 200000;
    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
        if (a == "--calls" && i + 1 < argc) {
            calls = std::atoi(argv[++i]);
        } else if (a == "--short") {
            calls = 100;
            g_rounds = 1;
            g_short = true;
        } else {
            fmt::print(stderr, "usage: task_data_call_bench [--calls N] [--short]\n");
            return 2;
        }
    }
    if (std::getenv("QM_CALL_BENCH_CHILD")) return Run(std::max(calls, 100));

    // The library fixes its endpoint names at load from PUBLIC, and starts no
    // daemon without an install location: run again inside a private folder.
    char dir[] = "/tmp/qmbench.XXXXXX";
    if (!::mkdtemp(dir)) return 1;
    ::setenv("PUBLIC", dir, 1);
    ::setenv("QMDAQ_REGISTRY_ROOT", (std::string(dir) + "/registry").c_str(), 1);
    ::setenv("QM_CALL_BENCH_CHILD", "1", 1);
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

// Refill throughput of the network back end: iio_buffer_refill2 over "ip:"
// against the simulated device in free-run, next to raw loopback TCP moving
// the same bytes in the same lock-step pattern (request line, length line,
// mask line, payload) against the same kind of server, and their ratio per
// chunk size. A second pair runs against a replay server that sends a ready
// chunk (nothing computed per chunk). A fifth run refills from a simulated
// device that writes a buffer read's answer in two pieces with Nagle's
// algorithm on (qm-simdev --split-answers), next to the one-write device.
// The runs alternate in short rounds so that the load of other processes
// falls on all alike; the best round counts and the spread of the per-round
// ratios is printed, with the receive calls the back end made per refill.
//
//   refill_bench [--rounds R] [--ms M] [--short]
//
// --short: one round of 10 ms per group and two chunk sizes, to see that it
// runs (the figures mean little then).
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <utility>
#include <vector>

#include "loopback_tcp.h"
#include "iio/iio.h"
#include "iio/network.h"
#include "tools/simdev/simdev.h"

namespace {

using Clock = std::chrono::steady_clock;

// Bytes per second of one round of about `ms` milliseconds; 0 when a call failed.
template <typename F>
double Round(size_t bytes, int ms, F&& once)
{
    uint64_t calls = 0;
    const auto t0 = Clock::now();
    auto t1 = t0;
    do {
        for (int k = 0; k < 4; ++k)
            if (!once()) return 0;
        calls += 4;
        t1 = Clock::now();
    } while (t1 - t0 < std::chrono::milliseconds(ms));
    return static_cast<double>(calls * bytes) / std::chrono::duration<double>(t1 - t0).count();
}

const char* const kChannels[] = {"AIN0", "AIN1", "AIN2", "AIN3", "AIN4", "AIN5", "AIN6", "AIN7", "DIN1"};

// A context and a buffer of `samples` samples of the capture's channels.
class RefillClient {
public:
    RefillClient(uint16_t port, size_t samples)
    {
        const std::string uri = "ip:127.0.0.1:" + std::to_string(port);
        ctx_ = iio_create_context_from_uri(uri.c_str());
        if (!ctx_) {
            std::fprintf(stderr, "%s: %s\n", uri.c_str(), std::strerror(errno));
            return;
        }
        iio_device* adc = iio_context_find_device(ctx_, "qm100_adc");
        if (!adc) return;
        adc_ = adc;
        for (const char* name : kChannels)
            iio_channel_enable(iio_device_find_channel(adc, name, false));
        const ssize_t ss = iio_device_get_sample_size(adc);
        if (ss <= 0) return;
        chunk_ = samples * static_cast<size_t>(ss);
        buf_ = iio_device_create_buffer2(adc, samples, false);
        if (!buf_) std::fprintf(stderr, "buffer of %zu samples: %s\n", samples, std::strerror(errno));
    }
    ~RefillClient()
    {
        if (buf_) iio_buffer_destroy(buf_);
        if (ctx_) iio_context_destroy(ctx_);
    }
    bool Once()
    {
        ++refills_;
        return buf_ && iio_buffer_refill2(buf_) == static_cast<ssize_t>(chunk_);
    }
    uint64_t Refills() const { return refills_; }
    uint64_t ReceiveCalls() const { return network_buffer_receive_stats(adc_).calls; }

private:
    size_t chunk_ = 0;
    uint64_t refills_ = 0;
    const iio_device* adc_ = nullptr;
    iio_context* ctx_ = nullptr;
    iio_buffer* buf_ = nullptr;
};

// Best rates over all rounds, and the ratio of the best rates within each
// group of rounds (its lowest and highest are the spread).
struct Pair {
    static constexpr int kGroups = 4;
    std::vector<double> refill, raw;  // per round, bytes/s
    static double Best(const std::vector<double>& v, size_t from, size_t to)
    {
        double b = 0;
        for (size_t i = from; i < to && i < v.size(); ++i)
            b = std::max(b, v[i]);
        return b;
    }
    double BestRefill() const { return Best(refill, 0, refill.size()); }
    double BestRaw() const { return Best(raw, 0, raw.size()); }
    std::pair<double, double> Spread() const
    {
        const size_t per = std::max<size_t>(1, refill.size() / kGroups);
        double lo = 1e300, hi = 0;
        for (size_t from = 0; from + per <= refill.size(); from += per) {
            const double r = Best(refill, from, from + per) / Best(raw, from, from + per);
            lo = std::min(lo, r);
            hi = std::max(hi, r);
        }
        return {lo, hi};
    }
};

}  // namespace

int main(int argc, char** argv)
{
    int rounds = 32, ms = 30;
    std::vector<size_t> chunks_kib = {4, 16, 64, 256, 1024};
    for (int i = 1; i < argc; ++i) {
        if (std::strcmp(argv[i], "--short") == 0) {
            rounds = Pair::kGroups;
            ms = 10;
            chunks_kib = {4, 64};
        } else if (std::strcmp(argv[i], "--rounds") == 0 && i + 1 < argc) {
            rounds = std::max(1, std::atoi(argv[++i]));
        } else if (std::strcmp(argv[i], "--ms") == 0 && i + 1 < argc) {
            ms = std::max(10, std::atoi(argv[++i]));
        } else {
            std::fprintf(stderr, "usage: refill_bench [--rounds R] [--ms M] [--short]\n");
            return 2;
        }
    }
    simdev::SimDeviceConfig cfg = simdev::MakeConfig();
    cfg.pacing = simdev::Pacing::FreeRun;
    simdev::SimDeviceConfig split_cfg = cfg;
    split_cfg.split_answers = true;
    // Two of the same: a device's buffer belongs to one connection at a time.
    simdev::SimDevice sim(cfg), sim_for_raw(cfg), split(split_cfg);
    const int sim_port = sim.Start("127.0.0.1", 0), raw_sim_port = sim_for_raw.Start("127.0.0.1", 0),
              split_port = split.Start("127.0.0.1", 0);
    if (sim_port < 0 || raw_sim_port < 0 || split_port < 0) {
        std::fprintf(stderr, "simulated device: %s\n", std::strerror(-std::min({sim_port, raw_sim_port, split_port})));
        return 1;
    }
    // Eight analog inputs and the trigger channel (numbers 0 to 8): 36 bytes a sample.
    const std::string mask = "000001ff";
    const size_t sample = 36;
    const std::string version =
        std::to_string(cfg.version_major) + "." + std::to_string(cfg.version_minor) + "." + cfg.version_git;
    loopback::ReplayServer replay(simdev::MakeXml(cfg), version, mask, 1u << 20);
    if (replay.port() == 0) {
        std::fprintf(stderr, "replay server: cannot listen\n");
        return 1;
    }

    std::printf(
        "refill: iio_buffer_refill2 over \"ip:\"; raw: a socket client, same requests, same bytes, lock-step\n");
    std::printf("chunks of whole 36-byte samples (8 AIN + DIN1); MB/s, best of %d alternating rounds of %d ms;\n",
                rounds, ms);
    std::printf(
        "ratio = refill / raw of the best rounds; spread = lowest-highest of that ratio within each of four "
        "groups of rounds on fresh connections\n");
    std::printf("recv = receive calls of the back end per refill\n");
    std::printf("split: refill from the device that answers in two writes with Nagle on; ratio = split / refill\n");
    std::printf("%8s | %9s %9s %6s %11s %5s | %9s %6s %11s %5s | %9s %9s %6s %11s %5s\n", "", "simulated", "device", "",
                "(free-run)", "", "split", "writes", "", "", "replay", "server", "", "", "");
    std::printf("%8s | %9s %9s %6s %11s %5s | %9s %6s %11s %5s | %9s %9s %6s %11s %5s\n", "chunk", "refill", "raw",
                "ratio", "spread", "recv", "split", "ratio", "spread", "recv", "refill", "raw", "ratio", "spread",
                "recv");
    for (const size_t kib : chunks_kib) {
        const size_t samples = kib * 1024 / sample;
        const size_t chunk = samples * sample;
        Pair on_sim, on_replay, on_split;  // on_split: split (as refill) against one write (as raw)
        uint64_t sim_refills = 0, sim_receives = 0, replay_refills = 0, replay_receives = 0, split_refills = 0,
                 split_receives = 0;
        bool ok = true;
        // Fresh connections for each group of rounds, so that no figure keeps
        // one placement of its threads on the cores for the whole run.
        for (int g = 0; g < Pair::kGroups && ok; ++g) {
            RefillClient refill_sim(static_cast<uint16_t>(sim_port), samples), refill_replay(replay.port(), samples),
                refill_split(static_cast<uint16_t>(split_port), samples);
            loopback::RawRefill raw_sim(static_cast<uint16_t>(raw_sim_port), "iio:device0", samples, chunk, mask);
            loopback::RawRefill raw_replay(replay.port(), "iio:device0", samples, chunk, mask);
            for (int i = 0; i < 10 && ok; ++i)
                ok = refill_sim.Once() && raw_sim.Once() && refill_split.Once() && refill_replay.Once() &&
                     raw_replay.Once();
            for (int r = 0; r < rounds / Pair::kGroups && ok; ++r) {
                const double a = Round(chunk, ms, [&] { return refill_sim.Once(); });
                const double b = Round(chunk, ms, [&] { return raw_sim.Once(); });
                const double e = Round(chunk, ms, [&] { return refill_split.Once(); });
                const double c = Round(chunk, ms, [&] { return refill_replay.Once(); });
                const double d = Round(chunk, ms, [&] { return raw_replay.Once(); });
                ok = a > 0 && b > 0 && c > 0 && d > 0 && e > 0;
                on_sim.refill.push_back(a);
                on_sim.raw.push_back(b);
                on_split.refill.push_back(e);
                on_split.raw.push_back(a);
                on_replay.refill.push_back(c);
                on_replay.raw.push_back(d);
            }
            sim_refills += refill_sim.Refills();
            sim_receives += refill_sim.ReceiveCalls();
            replay_refills += refill_replay.Refills();
            replay_receives += refill_replay.ReceiveCalls();
            split_refills += refill_split.Refills();
            split_receives += refill_split.ReceiveCalls();
        }
        if (!ok) {
            std::fprintf(stderr, "%zu KiB: a transfer failed\n", kib);
            return 1;
        }
        const auto [sim_lo, sim_hi] = on_sim.Spread();
        const auto [replay_lo, replay_hi] = on_replay.Spread();
        const auto [split_lo, split_hi] = on_split.Spread();
        auto per = [](uint64_t receives, uint64_t refills) {
            return static_cast<double>(receives) / static_cast<double>(std::max<uint64_t>(1, refills));
        };
        std::printf(
            "%5zu KiB | %9.1f %9.1f %6.3f %5.2f-%5.2f %5.2f | %9.1f %6.3f %5.2f-%5.2f %5.2f | %9.1f %9.1f %6.3f "
            "%5.2f-%5.2f %5.2f\n",
            kib, on_sim.BestRefill() / 1e6, on_sim.BestRaw() / 1e6, on_sim.BestRefill() / on_sim.BestRaw(), sim_lo,
            sim_hi, per(sim_receives, sim_refills), on_split.BestRefill() / 1e6,
            on_split.BestRefill() / on_split.BestRaw(), split_lo, split_hi, per(split_receives, split_refills),
            on_replay.BestRefill() / 1e6, on_replay.BestRaw() / 1e6, on_replay.BestRefill() / on_replay.BestRaw(),
            replay_lo, replay_hi,
            static_cast<double>(replay_receives) / static_cast<double>(std::max<uint64_t>(1, replay_refills)));
        std::fflush(stdout);
    }
    return 0;
}

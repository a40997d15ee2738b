// Conversion throughput per element width, next to memcpy of the same input
// bytes in the same run. Prints values/s of both and their ratio.
//
//   conversion_bench [w32] [--short]
//
// w32: only the 32-bit lines. --short: one round of 2 ms per line and the
// small inputs only, to see that it runs (the figures mean little then).
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "TaskManager/capture/CapturePeriod.h"
#include "TaskManager/capture/CycleConversion.h"
#include "TaskManager/capture/OutputConversion.h"
#include "TaskManager/capture/SampleConversion.h"

using namespace qm_capture;
using Clock = std::chrono::steady_clock;

namespace {

volatile double g_sink;

// Rounds per line and the time of one round.
int g_rounds = 12;
std::chrono::milliseconds g_round{20};

// The samples of a capture period at 48 kHz.
constexpr std::size_t kCycleSamples = ValuesPerCycle(48000);

// Rates of a figure and its references, timed in alternating rounds of about
// 20 ms each so that load from other processes falls on all alike. The main
// reference copies the input bytes (W/8 a value); the second copies as many
// bytes as the conversion writes (8 a value, into the same output), the bound
// of any kernel that stores doubles.
struct Rates {
    double best = 0, ref_best = 0, out_best = 0;
    double ratio_min = 1e300, ratio_max = 0;  // spread of the per-round ratios
};

template <typename F>
double RoundRate(std::uint64_t values_per_call, F& f)
{
    std::uint64_t calls = 0;
    const auto t0 = Clock::now();
    auto t1 = t0;
    do {
        for (int k = 0; k < 8; ++k)
            f();
        calls += 8;
        t1 = Clock::now();
    } while (t1 - t0 < g_round);
    return static_cast<double>(calls * values_per_call) / std::chrono::duration<double>(t1 - t0).count();
}

template <typename F, typename R, typename O>
Rates Compare(std::uint64_t values_per_call, F&& f, R&& ref, O&& out_ref)
{
    Rates r;
    for (int round = 0; round < g_rounds; ++round) {
        const double b = RoundRate(values_per_call, ref);
        const double a = RoundRate(values_per_call, f);
        const double c = RoundRate(values_per_call, out_ref);
        r.best = std::max(r.best, a);
        r.ref_best = std::max(r.ref_best, b);
        r.out_best = std::max(r.out_best, c);
        r.ratio_min = std::min(r.ratio_min, a / b);
        r.ratio_max = std::max(r.ratio_max, a / b);
    }
    return r;
}

void Print(const char* what, const Rates& r)
{
    std::printf("%-44s %8.1f   memcpy %8.1f   ratio %.2f (rounds %.2f-%.2f)   8-byte copy %8.1f ratio %.2f\n", what,
                r.best / 1e6, r.ref_best / 1e6, r.best / r.ref_best, r.ratio_min, r.ratio_max, r.out_best / 1e6,
                r.best / r.out_best);
}

std::vector<std::uint8_t> RandomBytes(std::size_t n, std::uint64_t seed)
{
    std::mt19937_64 rng(seed);
    std::vector<std::uint8_t> bytes(n);
    for (auto& b : bytes)
        b = static_cast<std::uint8_t>(rng());
    return bytes;
}

template <unsigned W>
void Run(const char* kind, std::uint64_t count, std::size_t step)
{
    using U = typename Element<W>::U;
    std::mt19937_64 rng(42);
    std::vector<std::uint8_t> in(count * step * sizeof(U));
    for (auto& b : in)
        b = static_cast<std::uint8_t>(rng());
    std::vector<double> out(count), doubles(count, 1.5);
    std::vector<std::uint8_t> copy(count * sizeof(U));
    // DIN1: a square wave in the edge bit, a period of 200 samples.
    std::vector<std::uint8_t> din(in.size());
    for (std::uint64_t j = 0; j < count; ++j) {
        const U v = static_cast<U>((static_cast<U>((j / 100) & 1) << (W - 1)) | static_cast<U>(j & 0xFF));
        std::memcpy(din.data() + j * step * sizeof(U), &v, sizeof v);
    }
    std::vector<TriggerInfo> records;
    records.reserve(count + 1);
    const std::size_t stride = step * sizeof(U);
    const auto ain = MakeAinParams<W>(W == 32 ? 24 : W, 10.0, 8388608.0);
    const auto ain_div = MakeAinParams<W>(W == 32 ? 24 : W, 10.0, 3.0);

    // The reference copies the channel's own element bytes, packed.
    const auto copy_in = [&] {
        std::memcpy(copy.data(), in.data(), copy.size());
        g_sink = copy[copy.size() / 2];
    };
    const auto copy_out = [&] {
        std::memcpy(out.data(), doubles.data(), count * sizeof(double));
        g_sink = out[count / 2];
    };
    char label[96];
    const auto line = [&](const char* what, auto&& f) {
        std::snprintf(label, sizeof label, "%-5s W=%-2u step=%zu n=%-7llu %s", kind, W, step,
                      static_cast<unsigned long long>(count), what);
        Print(label, Compare(count, f, copy_in, copy_out));
    };
    line("AIN (d power of two)", [&] {
        ConvertAin<W>(in.data(), stride, count, ain, out.data());
        g_sink = out[count / 2];
    });
    line("AIN (any divisor)", [&] {
        ConvertAin<W>(in.data(), stride, count, ain_div, out.data());
        g_sink = out[count / 2];
    });
    line("raw", [&] {
        ConvertRaw<W>(in.data(), stride, count, out.data());
        g_sink = out[count / 2];
    });
    line("DIN1 + records", [&] {
        ConvertDin1<W>(din.data(), stride, count, out.data(), records);
        g_sink = out[count / 2];
    });
    std::vector<double> values(count);
    for (auto& v : values)
        v = std::uniform_real_distribution<double>(-1.2, 1.2)(rng);
    line("output (AOUT)", [&] {
        ConvertOutput<W>(values.data(), count, 1.0, 32768.0, in.data(), stride);
        g_sink = in[0];
    });
}

// One whole capture cycle: 7 AIN channels and DIN1, kCycleSamples samples of
// 32-bit elements interleaved, against memcpy of the cycle's bytes.
void RunCycle()
{
    constexpr std::size_t channels = 8, samples = kCycleSamples;
    const std::vector<std::uint8_t> area = RandomBytes(channels * samples * 4, 7);
    std::vector<std::uint8_t> copy(area.size());
    std::vector<std::vector<double>> out(channels, std::vector<double>(samples));
    const std::vector<double> doubles(samples, 1.5);
    std::vector<TriggerInfo> records;
    const auto ain = MakeAinParams<32>(24, 10.0, 8388608.0);
    const std::uint64_t values = channels * samples;
    const Rates rates = Compare(
        values,
        [&] {
            for (std::size_t c = 0; c + 1 < channels; ++c)
                ConvertAin<32>(area.data() + 4 * c, channels * 4, samples, ain, out[c].data());
            ConvertDin1<32>(area.data() + 4 * (channels - 1), channels * 4, samples, out[channels - 1].data(), records);
            g_sink = out[3][samples / 2];
        },
        [&] {
            std::memcpy(copy.data(), area.data(), copy.size());
            g_sink = copy[copy.size() / 2];
        },
        [&] {
            for (auto& o : out)
                std::memcpy(o.data(), doubles.data(), samples * sizeof(double));
            g_sink = out[3][samples / 2];
        });
    Print(("cycle W=32 8 channels x " + std::to_string(samples) + " (7 AIN + DIN1)").c_str(), rates);
}

// A capture cycle of `channels` interleaved 32-bit channels (AIN with a
// divisor of kind `scale`, "DIN1" last): channel by channel over the whole
// chunk, as the capture did, against the cycle converted in tiles of several
// sizes; memcpy of the cycle's bytes is the reference of each.
void RunTiledCycle(std::size_t channels, std::uint64_t samples, double divisor, const char* scale)
{
    const std::size_t stride = channels * 4;
    const std::vector<std::uint8_t> area = RandomBytes(stride * samples, 11);
    std::vector<std::uint8_t> copy(area.size());
    std::vector<std::vector<double>> out(channels, std::vector<double>(samples));
    const std::vector<double> doubles(samples, 1.5);
    std::vector<TriggerInfo> records;
    const auto ain = MakeAinParams<32>(24, 10.0, divisor);
    const std::uint64_t values = channels * samples;
    const auto copy_in = [&] {
        std::memcpy(copy.data(), area.data(), copy.size());
        g_sink = copy[copy.size() / 2];
    };
    const auto copy_out = [&] {
        for (auto& o : out)
            std::memcpy(o.data(), doubles.data(), samples * sizeof(double));
        g_sink = out[0][samples / 2];
    };
    const bool din1 = channels > 1;
    char label[96];
    std::snprintf(label, sizeof label, "cycle %zux%llu %s, per channel", channels,
                  static_cast<unsigned long long>(samples), scale);
    Print(label, Compare(
                     values,
                     [&] {
                         for (std::size_t c = 0; c + (din1 ? 1 : 0) < channels; ++c)
                             ConvertAin<32>(area.data() + 4 * c, stride, samples, ain, out[c].data());
                         if (din1)
                             ConvertDin1<32>(area.data() + 4 * (channels - 1), stride, samples,
                                             out[channels - 1].data(), records);
                         g_sink = out[0][samples / 2];
                     },
                     copy_in, copy_out));
    std::vector<CycleChannel<32>> cycle(channels);
    for (std::size_t c = 0; c < channels; ++c) {
        cycle[c].kind = din1 && c + 1 == channels ? ChannelKind::Trigger : ChannelKind::AnalogInput;
        cycle[c].ain = ain;
        cycle[c].offset = 4 * c;
        cycle[c].records = &records;
    }
    std::uint64_t last_tile = 0;
    for (const std::size_t tile_bytes :
         {std::size_t{4096}, std::size_t{8192}, std::size_t{16384}, std::size_t{32768}, area.size()}) {
        const std::uint64_t tile = std::max<std::uint64_t>(64, tile_bytes / stride / 64 * 64);
        if (tile == last_tile) continue;
        last_tile = tile;
        std::snprintf(label, sizeof label, "cycle %zux%llu %s, tiles of %llu%s", channels,
                      static_cast<unsigned long long>(samples), scale, static_cast<unsigned long long>(tile),
                      tile == CycleTileSamples(stride) ? " (capture)" : "");
        Print(label, Compare(
                         values,
                         [&] {
                             for (std::size_t c = 0; c < channels; ++c)
                                 cycle[c].out = out[c].data();
                             ConvertCycle<32>(area.data(), stride, samples, cycle.data(), cycle.size(), tile);
                             g_sink = out[0][samples / 2];
                         },
                         copy_in, copy_out));
    }
}

}  // namespace

int main(int argc, char** argv)
{
    bool only32 = false;
    bool short_run = false;
    for (int i = 1; i < argc; ++i) {
        if (std::strcmp(argv[i], "w32") == 0) {
            only32 = true;
        } else if (std::strcmp(argv[i], "--short") == 0) {
            short_run = true;
            g_rounds = 1;
            g_round = std::chrono::milliseconds(2);
        } else {
            std::fprintf(stderr, "usage: conversion_bench [w32] [--short]\n");
            return 2;
        }
    }
    std::printf(
        "conversion benchmark: one channel, figure = Mvalues/s converted, reference = memcpy of the same input bytes,\n"
        "second reference = a copy of 8 bytes a value into the same output; best of %d alternating rounds\n",
        g_rounds);
    const std::uint64_t count = 16384;
    if (short_run) {
        Run<32>("L1", 2048, 1);
        RunTiledCycle(2, 2048, 8388608.0, "d=2^23");
        return 0;
    }
    if (!only32) {
        Run<8>("L1", count, 1);
        Run<16>("L2", count, 1);
        Run<64>("L2", count, 1);
    }
    // Input and output within L1 (8 + 16 KiB), within L2 (64 + 128 KiB), and
    // beyond L2 (16 + 32 MiB).
    Run<32>("L1", 2048, 1);
    Run<32>("L2", count, 1);
    Run<32>("large", std::uint64_t{1} << 22, 1);
    // The capture's layout: 8 interleaved channels, one cycle of samples.
    Run<32>("cycle", kCycleSamples, 8);
    RunCycle();
    // The whole road's cycles: 8 channels x 2048 and one channel x 8192.
    RunTiledCycle(8, 2048, 8388608.0, "d=2^23");
    RunTiledCycle(8, 2048, 3.0, "d=3");
    RunTiledCycle(1, 8192, 8388608.0, "d=2^23");
    // A one-channel task's cycle: its AIN and "DIN1" side by side.
    RunTiledCycle(2, 8192, 8388608.0, "d=2^23");
    return 0;
}

// Conversion throughput per element width, next to memcpy of the same input
// bytes in the same run. Prints values/s of both and their ratio.
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <random>
#include <vector>

#include "TaskManager/OutputConversion.h"
#include "TaskManager/SampleConversion.h"

using namespace qm_capture;
using Clock = std::chrono::steady_clock;

namespace {

volatile double g_sink;

// Best values per second over a few timed rounds of about 50 ms each.
template <typename F>
double Rate(std::uint64_t values_per_call, F&& f) {
    double best = 0;
    for (int round = 0; round < 5; ++round) {
        std::uint64_t calls = 0;
        const auto t0 = Clock::now();
        auto t1 = t0;
        do {
            for (int k = 0; k < 16; ++k) f();
            calls += 16;
            t1 = Clock::now();
        } while (t1 - t0 < std::chrono::milliseconds(50));
        const double s = std::chrono::duration<double>(t1 - t0).count();
        best = std::max(best, static_cast<double>(calls * values_per_call) / s);
    }
    return best;
}

template <unsigned W>
void Run(const char* kind, std::uint64_t count, std::size_t step) {
    using U = typename Element<W>::U;
    std::mt19937_64 rng(42);
    std::vector<std::uint8_t> in(count * step * sizeof(U));
    for (auto& b : in) b = static_cast<std::uint8_t>(rng());
    std::vector<double> out(count);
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

    const double memcpy_rate = Rate(count, [&] {
        std::memcpy(copy.data(), in.data(), copy.size());
        g_sink = copy[copy.size() / 2];
    });
    const auto line = [&](const char* what, double rate) {
        std::printf("%-6s W=%-2u step=%zu %-22s %10.1f Mvalues/s   memcpy %10.1f Mvalues/s   ratio %.2f\n", kind, W,
                    step, what, rate / 1e6, memcpy_rate / 1e6, rate / memcpy_rate);
    };
    line("AIN (d power of two)", Rate(count, [&] {
             ConvertAin<W>(in.data(), stride, count, ain, out.data());
             g_sink = out[count / 2];
         }));
    line("AIN (any divisor)", Rate(count, [&] {
             ConvertAin<W>(in.data(), stride, count, ain_div, out.data());
             g_sink = out[count / 2];
         }));
    line("raw", Rate(count, [&] {
             ConvertRaw<W>(in.data(), stride, count, out.data());
             g_sink = out[count / 2];
         }));
    line("DIN1 + records", Rate(count, [&] {
             ConvertDin1<W>(din.data(), stride, count, out.data(), records);
             g_sink = out[count / 2];
         }));
    std::vector<double> values(count);
    for (auto& v : values) v = std::uniform_real_distribution<double>(-1.2, 1.2)(rng);
    line("output (AOUT)", Rate(count, [&] {
             ConvertOutput<W>(values.data(), count, 1.0, 32768.0, in.data(), stride);
             g_sink = in[0];
         }));
}

// One whole capture cycle: 7 AIN channels and DIN1, 480 samples of 32-bit
// elements interleaved, against memcpy of the cycle's bytes.
void RunCycle() {
    constexpr std::size_t channels = 8, samples = 480;
    std::mt19937_64 rng(7);
    std::vector<std::uint8_t> area(channels * samples * 4);
    for (auto& b : area) b = static_cast<std::uint8_t>(rng());
    std::vector<std::uint8_t> copy(area.size());
    std::vector<std::vector<double>> out(channels, std::vector<double>(samples));
    std::vector<TriggerInfo> records;
    const auto ain = MakeAinParams<32>(24, 10.0, 8388608.0);
    const std::uint64_t values = channels * samples;
    const double memcpy_rate = Rate(values, [&] {
        std::memcpy(copy.data(), area.data(), copy.size());
        g_sink = copy[copy.size() / 2];
    });
    const double rate = Rate(values, [&] {
        for (std::size_t c = 0; c + 1 < channels; ++c)
            ConvertAin<32>(area.data() + 4 * c, channels * 4, samples, ain, out[c].data());
        ConvertDin1<32>(area.data() + 4 * (channels - 1), channels * 4, samples, out[channels - 1].data(), records);
        g_sink = out[3][samples / 2];
    });
    std::printf("cycle  W=32 8 channels x 480 (7 AIN + DIN1) %10.1f Mvalues/s   memcpy %10.1f Mvalues/s   ratio %.2f\n",
                rate / 1e6, memcpy_rate / 1e6, rate / memcpy_rate);
}

}  // namespace

int main() {
    std::printf("conversion benchmark: one channel, figure = values/s converted, reference = memcpy of the same input bytes\n");
    const std::uint64_t count = 16384;
    Run<8>("block", count, 1);
    Run<16>("block", count, 1);
    Run<32>("block", count, 1);
    Run<64>("block", count, 1);
    // Beyond the caches: 16 MiB of 32-bit elements.
    Run<32>("large", std::uint64_t{1} << 22, 1);
    // The capture's layout: 8 interleaved channels, one cycle of 480 samples.
    Run<32>("cycle", 480, 8);
    RunCycle();
    return 0;
}

// Capture to subscriber: samples per second per channel from the simulated
// device in free-run mode through refill, conversion and publication to
// channel-bus subscribers, next to refill alone on the same device and layout.
//
//   capture_bench [--short]
//
// --short: one round of 100 ms each, to see that it runs (the figure means
// little then).
#include <fmt/format.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>
#include <zmq.hpp>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "TaskManager/capture/CapturePeriod.h"
#include "TaskManager/capture/ChannelDataBus.h"
#include "TaskManager/capture/ChannelDataMessage.h"
#include "TaskManager/capture/CollectData.h"
#include "TaskManager/capture/IioAccess.h"
#include "common/contexts.h"
#include "common/endpoints.h"
#include "common/invoke_result.h"
#include "tools/testsupport/sim_fixture.h"
#include "tools/simdev/simdev.h"

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

namespace {

// The bench's ZeroMQ contexts: its captures and sync requests share them.
const DaemonContexts& Contexts()
{
    static const DaemonContexts contexts;
    return contexts;
}

const std::vector<std::string> kChannels{"AIN0", "AIN1", "AIN2", "AIN3", "AIN4", "AIN5", "AIN6", "DIN1"};
// One round; the best of the alternating rounds counts.
std::chrono::milliseconds g_run = 600ms;
int g_rounds = 5;
// The capture's samples per refill at the simulated device's 48 kHz.
constexpr std::uint64_t kRefillSamples = ValuesPerCycle(48000);

std::string Joined()
{
    std::string s;
    for (const auto& c : kChannels)
        s += (s.empty() ? "" : ",") + c;
    return s;
}

// Samples per second per channel reaching the subscribers, and the number of
// sampling-index gaps seen.
void CaptureFigure(SimFixture& sim, double& rate, std::uint64_t& gaps, std::uint64_t& blocks)
{
    qm_capture::ChannelDataBus bus;
    CollectData capture(bus, Contexts().channel_data, "bench", sim.uri, Joined(), sim.context, sim.adc_index);
    capture.enable_channels();
    // One eventfd for all channels' subscriptions, as a task's collector has.
    const int wake = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    std::vector<std::unique_ptr<qm_capture::ChannelDataBus::Subscription>> subs;
    for (const auto& c : kChannels)
        subs.push_back(bus.subscribe(FormatEndpoint(ChannelDataInprocEndpoint, "bench", c), 1000000, wake));
    capture.start();
    {
        zmq::socket_t req(*Contexts().channel_data, zmq::socket_type::req);
        req.set(zmq::sockopt::rcvtimeo, 10000);
        req.connect(FormatEndpoint(ChannelDataSyncInprocEndpoint, "bench"));
        req.send(zmq::str_buffer("channel_data_sync_request"), zmq::send_flags::none);
        zmq::message_t reply;
        if (!req.recv(reply)) std::fprintf(stderr, "capture_bench: the capture did not answer the sync request\n");
    }
    std::atomic<bool> stop{false};
    std::vector<std::uint64_t> samples(kChannels.size(), 0), gap(kChannels.size(), 0), count(kChannels.size(), 0);
    // One reader for all channels, as a task's collector is.
    std::thread reader([&] {
        std::vector<std::uint64_t> expect(kChannels.size(), 0);
        qm_capture::SharedChannelBlock block;
        while (!stop.load()) {
            bool ready = false;
            for (auto& sub : subs)
                ready = sub->arm() || ready;
            if (!ready) {
                pollfd item{wake, POLLIN, 0};
                if (::poll(&item, 1, 100) > 0) {
                    std::uint64_t value = 0;
                    (void)!::read(wake, &value, sizeof value);
                }
            }
            for (auto& sub : subs)
                sub->disarm();
            for (std::size_t c = 0; c < kChannels.size(); ++c) {
                while (subs[c]->pop(block)) {
                    if (block->sampling_index() != expect[c]) ++gap[c];
                    expect[c] = block->sampling_index() + block->sample_count();
                    samples[c] += block->sample_count();
                    ++count[c];
                }
            }
        }
    });
    const auto t0 = Clock::now();
    std::this_thread::sleep_for(g_run);
    const std::vector<std::uint64_t> at_end = samples;  // racy snapshot is fine for a figure
    const double s = std::chrono::duration<double>(Clock::now() - t0).count();
    capture.stop();
    stop = true;
    reader.join();
    subs.clear();
    ::close(wake);
    std::uint64_t least = at_end[0];
    for (auto v : at_end)
        least = std::min(least, v);
    rate = static_cast<double>(least) / s;
    gaps = 0;
    blocks = count[0];
    for (auto g : gap)
        gaps += g;
}

// Refill alone: the same channels, buffer size and device.
double RefillFigure(SimFixture& sim)
{
    const iiopp::Device adc = capture_iio::DeviceAt(sim.context, sim.adc_index);
    for (const auto& c : kChannels)
        capture_iio::FindChannel(adc, c, false)->enable();
    auto buffer = adc.create_buffer2(kRefillSamples, true);
    std::uint64_t samples = 0;
    const auto t0 = Clock::now();
    while (Clock::now() - t0 < g_run) {
        buffer->refill2();
        samples += buffer->data_length() / buffer->sample_size();
    }
    const double s = std::chrono::duration<double>(Clock::now() - t0).count();
    buffer.reset();
    for (const auto& c : kChannels)
        capture_iio::FindChannel(adc, c, false)->disable();
    return static_cast<double>(samples) / s;
}

}  // namespace

int main(int argc, char** argv)
{
    for (int i = 1; i < argc; ++i) {
        if (std::strcmp(argv[i], "--short") == 0) {
            g_run = 100ms;
            g_rounds = 1;
        } else {
            std::fprintf(stderr, "usage: capture_bench [--short]\n");
            return 2;
        }
    }
    auto cfg = simdev::MakeConfig();
    cfg.pacing = simdev::Pacing::FreeRun;
    SimFixture sim(cfg);
    // Alternate the two so that both see the same machine load; keep the best.
    double refill = 0, capture = 0;
    std::uint64_t gaps = 0, blocks = 0;
    for (int round = 0; round < g_rounds; ++round) {
        refill = std::max(refill, RefillFigure(sim));
        double r = 0;
        std::uint64_t g = 0, b = 0;
        CaptureFigure(sim, r, g, b);
        capture = std::max(capture, r);
        gaps += g;
        blocks += b;
    }
    std::printf(
        "capture benchmark: %zu channels (32-bit elements, %llu samples per refill), free-run simulated device, "
        "best of %d rounds\n",
        kChannels.size(), static_cast<unsigned long long>(kRefillSamples), g_rounds);
    std::printf(
        "capture to subscriber %12.0f samples/s per channel  (%llu blocks per channel, %llu sampling-index gaps)\n",
        capture, static_cast<unsigned long long>(blocks), static_cast<unsigned long long>(gaps));
    std::printf("refill only           %12.0f samples/s\n", refill);
    std::printf("ratio                 %12.2f\n", capture / refill);
    if (capture <= 0 || refill <= 0) {
        std::fprintf(stderr, "capture_bench: no samples came %s\n",
                     capture <= 0 ? "to the subscribers" : "from a refill");
        return 1;
    }
    return 0;
}

/*
 * Supplies the two block sources the bench drives, both used as Start then Run, where Run returns
 * each block number mapped to the steady-clock time it was published. The bench matches those
 * times against the reader's receive times. SyntheticSource publishes channel-data blocks onto the
 * bus itself and serves the collector's sync before each block. SimdevSource runs the simulated
 * device read by the capture, and a probe thread records publication times in a map shared under a
 * mutex, waking Run through a condition variable. MakeSource picks a source by kind, and Contexts
 * hands out one shared set of contexts.
 */
#include "sampleroad_source.h"

#include <fmt/format.h>
#include <zmq.hpp>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <map>
#include <mutex>
#include <stdexcept>
#include <thread>

#include "TaskManager/capture/CapturePeriod.h"
#include "TaskManager/capture/ChannelDataBus.h"
#include "TaskManager/capture/ChannelDataMessage.h"
#include "TaskManager/capture/ChannelDataSync.h"
#include "TaskManager/capture/CollectData.h"
#include "iio/iiopp.h"
#include "tools/simdev/simdev.h"
#include "common/endpoints.h"

namespace sampleroad {

namespace {

using namespace std::chrono_literals;

std::int64_t NowNs()
{
    return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

// Publishes what a capture publishes: every channel plus "DIN1" (high
// throughout), after the collector's sync.
class SyntheticSource : public Source {
public:
    SyntheticSource(qm_capture::ChannelDataBus& bus, const std::string& device,
                    const std::vector<std::string>& channels, std::uint64_t block_values)
        : device_(device),
          channels_(channels),
          values_(channels.size(), std::vector<double>(block_values, 0.5)),
          sync_(FormatEndpoint(ChannelDataSyncInprocEndpoint, device), Contexts().channel_data)
    {
        // DIN1 goes last, so the per-channel loops treat the final slot as the trigger channel: it
        // gets no position mark, and it alone carries records.
        channels_.push_back("DIN1");
        // DIN1's values are one constant, written here and never rewritten.
        values_.emplace_back(block_values, static_cast<double>(0x80000000u));
        for (const auto& c : channels_)
            bindings_.push_back(bus.bind(FormatEndpoint(ChannelDataInprocEndpoint, device, c)));
        // A single record covering the block, reused by every publication.
        records_ = {{0, 0, block_values}};
    }

    void Start() override
    {
        // Waits at most 10 s for the collector's request.
        std::atomic<bool> waiting{true};
        // Clears `waiting` after 1000 sleeps of 10 ms (about 10 s), or sooner once synced; handle
        // is given that flag.
        std::thread watchdog([&] {
            for (int i = 0; i < 1000 && waiting.load() && !sync_.synced(); ++i)
                std::this_thread::sleep_for(10ms);
            waiting = false;
        });
        sync_.handle(waiting);
        // Ending the watchdog's loop here lets join return promptly once handle has returned.
        waiting = false;
        watchdog.join();
    }

    std::map<std::uint64_t, std::int64_t> Run(std::uint64_t cycles, double seconds, double rate, double mark) override
    {
        std::map<std::uint64_t, std::int64_t> sent;
        const auto start = std::chrono::steady_clock::now();
        const auto end = start + std::chrono::duration<double>(seconds);
        // With cycles > 0 only the count ends the loop and seconds is ignored; otherwise it runs
        // until the wall time passes.
        for (std::uint64_t cycle = 0; cycles > 0 ? cycle < cycles : std::chrono::steady_clock::now() < end; ++cycle) {
            // Paced from the start, not from the previous block: at rate 100, cycle 250 is due at
            // 2.5 s, so one late block does not delay later ones.
            if (rate > 0) std::this_thread::sleep_until(start + std::chrono::duration<double>(cycle / rate));
            sent[cycle] = Publish(cycle, mark);
        }
        return sent;
    }

private:
    std::int64_t Publish(std::uint64_t cycle, double mark)
    {
        std::atomic<bool> running{true};
        // Every block is preceded by serving the collector's sync.
        sync_.handle(running);
        // Taken before any channel is published, so measured latency includes publishing all
        // channels.
        const std::int64_t t = NowNs();
        // The capture's sampling index: the samples before the block.
        const std::uint64_t index = cycle * values_.front().size();
        for (std::size_t c = 0; c < channels_.size(); ++c) {
            auto& values = values_[c];
            // The first value marks channel and block: with mark 1e9, channel 2 in cycle 7 carries
            // 2000000007, and the reader subtracts c * mark to recover 7. The other values stay
            // 0.5.
            if (c + 1 < channels_.size()) values[0] = c * mark + cycle;
            auto block = std::make_shared<qm_capture::ChannelBlock>();
            block->header =
                qm_capture::MakeChannelDataHeader(device_ + ",ip:127.0.0.1", channels_[c], values.size(), index);
            block->values = zmq::message_t(values.data(), values.size() * sizeof(double));
            if (c + 1 == channels_.size()) {
                block->with_records = true;
                block->records = records_;
            }
            bindings_[c]->publish(block);
        }
        return t;
    }

    std::string device_;
    std::vector<std::string> channels_;
    std::vector<std::vector<double>> values_;
    std::vector<qm_capture::TriggerInfo> records_;
    std::vector<std::unique_ptr<qm_capture::ChannelDataBus::Binding>> bindings_;
    qm_capture::ChannelDataSyncServer sync_;
};

// The simulated device in free-run mode (or paced at one block a period),
// "DIN1" held high, read by the daemon's capture. A probe subscriber on the
// first channel notes when each cycle is published.
class SimdevSource : public Source {
public:
    SimdevSource(qm_capture::ChannelDataBus& bus, const std::string& device, const std::vector<std::string>& channels,
                 std::uint64_t block_values, bool paced)
        : sim_(Config(paced)), block_values_(block_values)
    {
        // Passes port 0 and uses the port returned; a negative result means the device did not
        // start.
        const int port = sim_.Start("127.0.0.1", 0);
        if (port < 0) throw std::runtime_error(fmt::format("simulated device did not start: {}", port));
        const std::string uri = fmt::format("ip:127.0.0.1:{}", port);
        context_ = iiopp::create_context_from_uri(uri);
        unsigned adc_index = 0;
        std::string adc_name;
        // Takes the first device whose name contains "_adc"; if none does, index 0 and an empty
        // name remain.
        for (unsigned i = 0; i < context_->devices_count(); ++i) {
            const char* name = context_->device(i)->name();
            if (name && std::strstr(name, "_adc")) {
                adc_index = i;
                adc_name = name;
                break;
            }
        }
        // The capture reads a period per block.
        sim_.SetAttr(adc_name, "SamplingFrequency", fmt::format("{}", block_values * kCyclesPerSecond));
        std::string text;
        for (const auto& c : channels)
            text += c + ",";
        // Builds a comma-separated list with DIN1 last, such as "AIN0,AIN1,DIN1".
        text += "DIN1";
        capture_ = std::make_unique<CollectData>(bus, Contexts().channel_data, device, uri, text, context_, adc_index);
        capture_->enable_channels();

        probe_ = std::make_unique<qm_capture::ChannelBlockReader>(
            bus, FormatEndpoint(ChannelDataInprocEndpoint, device, channels.front()), 1000000);
        // The probe runs from construction until the destructor clears probe_running_.
        probe_thread_ = std::thread([this] { Probe(); });
    }

    ~SimdevSource() override
    {
        // The probe waits at most 100 ms per turn, so join returns shortly after the flag is
        // cleared.
        Stop();
        probe_running_ = false;
        probe_thread_.join();
    }

    void Start() override { capture_->start(); }

    std::map<std::uint64_t, std::int64_t> Run(std::uint64_t cycles, double seconds, double, double) override
    {
        {
            std::unique_lock lock(mutex_);
            const auto until = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
            if (cycles > 0) {
                // Stalls (no new block for 10 s) end the run too.
                while (published_.size() < cycles &&
                       seen_.wait_for(lock, std::chrono::seconds(10)) != std::cv_status::timeout) {
                }
            } else {
                // The predicate is always false, so this waits out the full duration whatever the
                // wakeups.
                seen_.wait_until(lock, until, [] { return false; });
            }
        }
        // The capture is stopped before the map is read; the lock still guards against the probe
        // adding entries.
        Stop();
        std::lock_guard lock(mutex_);
        return published_;
    }

    void Stop()
    {
        if (capture_) {
            capture_->stop();
        }
    }

private:
    static simdev::SimDeviceConfig Config(bool paced)
    {
        auto config = simdev::MakeConfig();
        config.pacing = paced ? simdev::Pacing::RealTime : simdev::Pacing::FreeRun;
        config.din1 = simdev::Din1Pattern::HeldHigh;
        return config;
    }

    void Probe()
    {
        while (probe_running_.load()) {
            const auto block = probe_->next(100ms);
            if (!block) continue;
            const std::int64_t t = NowNs();
            std::lock_guard lock(mutex_);
            // Derives the block number from the sampling index: 24576 with block_values 8192 gives
            // block 3. Emplace keeps the first time if a number repeats.
            published_.emplace(block->sampling_index() / block_values_, t);
            seen_.notify_all();
        }
    }

    simdev::SimDevice sim_;
    std::uint64_t block_values_;
    std::shared_ptr<iiopp::Context> context_;
    std::unique_ptr<CollectData> capture_;
    std::unique_ptr<qm_capture::ChannelBlockReader> probe_;
    std::atomic<bool> probe_running_{true};
    std::thread probe_thread_;
    std::mutex mutex_;
    std::condition_variable seen_;
    std::map<std::uint64_t, std::int64_t> published_;
};

}  // namespace

const DaemonContexts& Contexts()
{
    // Built once on first call and shared by every source and by the bench's own sockets.
    static const DaemonContexts contexts;
    return contexts;
}

std::unique_ptr<Source> MakeSource(qm_capture::ChannelDataBus& bus, const std::string& kind, const std::string& device,
                                   const std::vector<std::string>& channels, std::uint64_t block_values)
{
    if (kind == "synthetic") return std::make_unique<SyntheticSource>(bus, device, channels, block_values);
    if (kind == "simdev") return std::make_unique<SimdevSource>(bus, device, channels, block_values, false);
    if (kind == "simdev-paced") return std::make_unique<SimdevSource>(bus, device, channels, block_values, true);
    // Unknown kinds throw rather than return null.
    throw std::invalid_argument("unknown source " + kind);
}

}  // namespace sampleroad

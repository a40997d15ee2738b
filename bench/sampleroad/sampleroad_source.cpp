#include "bench/sampleroad/sampleroad_source.h"

#include <atomic>
#include <chrono>
#include <map>
#include <stdexcept>
#include <thread>

#include "TaskManager/ChannelDataMessage.h"
#include "TaskManager/ChannelDataSync.h"
#include "common/contexts.h"
#include "common/endpoints.h"
#include "common/zmq_publisher.h"

namespace sampleroad {

namespace {

using namespace std::chrono_literals;

std::int64_t NowNs() {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

// Publishes what a capture publishes: every channel plus "DIN1" (high
// throughout, so one segment per block), after the collector's sync.
class SyntheticSource : public Source {
public:
    SyntheticSource(const std::string& device, const std::vector<std::string>& channels, std::uint64_t block_values)
        : device_(device),
          channels_(channels),
          values_(channels.size(), std::vector<double>(block_values, 0.5)),
          sync_(FormatEndpoint(ChannelDataSyncInprocEndpoint, device), ChannelDataContext) {
        channels_.push_back("DIN1");
        values_.emplace_back(block_values, static_cast<double>(0x80000000u));
        for (const auto& c : channels_) {
            publishers_.push_back(std::make_unique<ZmqPublisher>(FormatEndpoint(ChannelDataInprocEndpoint, device, c),
                                                                 "bench " + c, ChannelDataContext));
        }
        records_ = {{0, 0, block_values}};
    }

    void Start() override {
        // Waits at most 10 s for the collector's request.
        std::atomic<bool> waiting{true};
        std::thread watchdog([&] {
            for (int i = 0; i < 1000 && waiting.load() && !sync_.synced(); ++i) std::this_thread::sleep_for(10ms);
            waiting = false;
        });
        sync_.handle(waiting);
        waiting = false;
        watchdog.join();
    }

    std::optional<std::pair<std::uint64_t, std::int64_t>> Publish(std::uint64_t cycle, double mark) override {
        std::atomic<bool> running{true};
        sync_.handle(running);
        const std::int64_t t = NowNs();
        for (std::size_t c = 0; c < channels_.size(); ++c) {
            auto& values = values_[c];
            if (c + 1 < channels_.size()) values[0] = c * mark + cycle;
            const auto header =
                qm_capture::MakeChannelDataHeader(device_ + ",ip:127.0.0.1", channels_[c], values.size(), cycle);
            const bool din1 = c + 1 == channels_.size();
            publishers_[c]->Publish(header.data(), header.size(), true);
            publishers_[c]->Publish(values.data(), values.size() * sizeof(double), din1);
            if (din1) publishers_[c]->Publish(records_.data(), records_.size() * sizeof(records_[0]), false);
        }
        return std::make_pair(cycle, t);
    }

    void Stop() override {}

private:
    std::string device_;
    std::vector<std::string> channels_;
    std::vector<std::vector<double>> values_;
    std::vector<qm_capture::TriggerInfo> records_;
    std::vector<std::unique_ptr<ZmqPublisher>> publishers_;
    qm_capture::ChannelDataSyncServer sync_;
};

}  // namespace

std::unique_ptr<Source> MakeSource(const std::string& kind, const std::string& device,
                                   const std::vector<std::string>& channels, std::uint64_t block_values) {
    if (kind == "synthetic") return std::make_unique<SyntheticSource>(device, channels, block_values);
    throw std::invalid_argument("unknown source " + kind);
}

}  // namespace sampleroad

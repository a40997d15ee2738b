// Stands in for a device's capture inside the test process: one binding per
// channel on the channel bus, "inproc://channel_data,{device},{channel}", and the start
// synchronisation on "inproc://channel_data_sync,{device}" (the data-path context),
// served on a thread of its own. The test publishes each cycle itself.
#pragma once

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "TaskManager/capture/ChannelDataBus.h"
#include "TaskManager/capture/ChannelDataMessage.h"
#include "TaskManager/capture/ChannelDataSync.h"
#include "TaskManager/capture/SampleConversion.h"

namespace qm_test {

class FakeCapture {
public:
    FakeCapture(qm_capture::ChannelDataBus& bus, std::string device, std::vector<std::string> channels);
    ~FakeCapture();
    FakeCapture(const FakeCapture&) = delete;
    FakeCapture& operator=(const FakeCapture&) = delete;

    // True once a collector's synchronisation request was answered.
    bool WaitForSync(std::chrono::milliseconds timeout) const;
    bool synced() const { return sync_.synced(); }

    // The value sample j of channel number c carries in cycle index.
    static double Value(std::size_t c, std::uint64_t index, std::size_t j)
    {
        return static_cast<double>(c) * 1e6 + static_cast<double>(index) * 1e3 + static_cast<double>(j);
    }

    // One capture cycle of n values per channel: "DIN1" gets the edge bits
    // (bit 7 of an 8-bit element, one per value, n of them) and the trigger
    // records the capture derives from them, DIN1's level carried from the
    // cycle before (low before the first, unless Din1HighBefore); every
    // other channel Value(). Channels in skip publish nothing in this cycle.
    void PublishCycle(std::uint64_t index, const std::vector<int>& edges, const std::set<std::string>& skip = {});
    // n values, "DIN1" high throughout.
    void PublishCycle(std::uint64_t index, std::size_t n, const std::set<std::string>& skip = {});

    // A block whose header announces header_count values and that carries
    // value_bytes bytes of values.
    void PublishRaw(const std::string& channel, std::uint64_t header_count, std::size_t value_bytes);
    // Returns how many subscriptions took the block (the others were full).
    std::size_t PublishBlock(const std::string& channel, std::uint64_t index, const std::vector<double>& values,
                             const std::vector<qm_capture::TriggerInfo>* records);

    const std::vector<std::string>& channels() const { return channels_; }
    // DIN1 was high before the next cycle.
    void Din1HighBefore() { din1_.level = 1; }

private:
    std::string device_;
    std::vector<std::string> channels_;
    std::map<std::string, std::unique_ptr<qm_capture::ChannelDataBus::Binding>> bindings_;
    qm_capture::ChannelDataSyncServer sync_;
    qm_capture::Din1Scan din1_;
    std::atomic<bool> running_{true};
    std::thread thread_;
};

}  // namespace qm_test

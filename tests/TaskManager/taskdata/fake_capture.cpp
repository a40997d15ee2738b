/*
 * Stands in for a device's capture in the test process. The constructor binds one publisher per
 * channel on the bus and starts a thread that serves the start synchronisation every 2 ms; the
 * destructor stops and joins it. Publishing runs on the caller's thread: PublishCycle builds one
 * block per channel and hands it to PublishBlock, while PublishRaw sends arbitrary framing. din1_
 * is shared across cycles so DIN1's level carries from one cycle to the next.
 */
#include "tests/TaskManager/taskdata/fake_capture.h"

#include <chrono>
#include <cstring>
#include <thread>

#include "TaskManager/capture/SampleConversion.h"
#include "tests/fixtures/test_contexts.h"
#include "common/endpoints.h"

namespace qm_test {

using namespace std::chrono_literals;

FakeCapture::FakeCapture(qm_capture::ChannelDataBus& bus, std::string device, std::vector<std::string> channels)
    : device_(std::move(device)),
      channels_(std::move(channels)),
      sync_(FormatEndpoint(ChannelDataSyncInprocEndpoint, device_), qm_test::TestContexts().channel_data)
{
    for (const auto& channel : channels_) {
        bindings_[channel] = bus.bind(FormatEndpoint(ChannelDataInprocEndpoint, device_, channel));
    }
    thread_ = std::thread([this] {
        while (running_.load()) {
            // A false return from handle ends the thread even while running_ is still true.
            if (!sync_.handle(running_)) break;
            std::this_thread::sleep_for(2ms);
        }
    });
}

FakeCapture::~FakeCapture()
{
    // Clearing the flag first lets the loop exit after its current sleep or handle call, so join
    // can return.
    running_ = false;
    thread_.join();
}

bool FakeCapture::WaitForSync(std::chrono::milliseconds timeout) const
{
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (!sync_.synced()) {
        if (std::chrono::steady_clock::now() >= deadline) return false;
        std::this_thread::sleep_for(5ms);
    }
    return true;
}

void FakeCapture::PublishRaw(const std::string& channel, std::uint64_t header_count, std::size_t value_bytes)
{
    auto block = std::make_shared<qm_capture::ChannelBlock>();
    block->header = qm_capture::MakeChannelDataHeader(device_ + ",ip:127.0.0.1", channel, header_count, 0);
    block->values = zmq::message_t(value_bytes);
    // Zeroed so the payload is deterministic, whatever header_count claims.
    if (value_bytes != 0) std::memset(block->values.data(), 0, value_bytes);
    // at() throws for a channel not given to the constructor.
    bindings_.at(channel)->publish(block);
}

std::size_t FakeCapture::PublishBlock(const std::string& channel, std::uint64_t index,
                                      const std::vector<double>& values,
                                      const std::vector<qm_capture::TriggerInfo>* records)
{
    auto block = std::make_shared<qm_capture::ChannelBlock>();
    block->header = qm_capture::MakeChannelDataHeader(device_ + ",ip:127.0.0.1", channel, values.size(), index);
    block->values = zmq::message_t(values.data(), values.size() * sizeof(double));
    if (records) {
        block->with_records = true;
        block->records = *records;
    }
    return bindings_.at(channel)->publish(block);
}

void FakeCapture::PublishCycle(std::uint64_t index, const std::vector<int>& edges, const std::set<std::string>& skip)
{
    const std::size_t n = edges.size();
    for (std::size_t c = 0; c < channels_.size(); ++c) {
        const std::string& channel = channels_[c];
        if (skip.count(channel)) continue;
        std::vector<double> values(n);
        if (channel == "DIN1") {
            std::vector<std::uint8_t> elements(n);
            for (std::size_t j = 0; j < n; ++j) {
                // Bit 7 holds the edge and the low seven bits hold j mod 128, e.g. edges {1,0}
                // give 0x80, 0x01.
                elements[j] = static_cast<std::uint8_t>((edges[j] ? 0x80 : 0) | (j & 0x7f));
            }
            std::vector<qm_capture::TriggerInfo> records;
            // din1_ is updated here, so the next cycle's records start from this cycle's last
            // level.
            qm_capture::ConvertDin1<8>(elements.data(), 1, n, values.data(), records, din1_);
            PublishBlock(channel, index, values, &records);
        } else {
            // For example, channel 1, cycle 2, sample 3 gives 1002003.
            for (std::size_t j = 0; j < n; ++j)
                values[j] = Value(c, index, j);
            PublishBlock(channel, index, values, nullptr);
        }
    }
}

void FakeCapture::PublishCycle(std::uint64_t index, std::size_t n, const std::set<std::string>& skip)
{
    // All ones keep DIN1 high for every value.
    PublishCycle(index, std::vector<int>(n, 1), skip);
}

}  // namespace qm_test

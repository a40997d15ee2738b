// Capture of one device's input part: a thread refills the device buffer,
// converts every listed channel to doubles and publishes one channel-data
// block per channel and cycle on the channel bus under
// "inproc://channel_data,{name},{channel}", once a collector has
// synchronised on "inproc://channel_data_sync,{name}".
// Each cycle is converted and published on the capture thread: every
// channel's values tile by tile through the chunk, then one block per
// channel ("DIN1" last).
// Each channel's messages keep their order.
//
// Sampling index: the position of a block's first sample in the device's
// stream since the start (the samples of all earlier blocks), so that the
// next block of a channel is expected at index + sample count; a chunk that
// carries no samples does not move it.
//
// Use, from one thread: constructor, enable_channels, start; later stop and
// the destructor. A capture is not restarted; when ended() turns true (the
// device failed, or the capture was stopped) make a new one.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <tuple>
#include <unordered_map>
#include <utility>
#include <vector>

#include "TaskManager/capture/ChannelDataBus.h"
#include "TaskManager/capture/ChannelDataMessage.h"
#include "TaskManager/capture/CycleConversion.h"
#include "TaskManager/capture/IioAccess.h"
#include "TaskManager/capture/MessageBlockPool.h"
#include "TaskManager/capture/SampleConversion.h"
#include "common/channel_kind.h"
#include "iio/iiopp.h"

namespace qm_capture {
class ChannelDataSyncServer;
}

class CollectData {
public:
    // channel -> (multiplier, divisor)
    using ScaleMap = capture_iio::ScaleMap;

    // Reads "Resolution" and the AIN scales, binds the channels' names on
    // bus (which outlives the capture) and the sync socket. Throws coded_error (an attribute missing or not a number,
    // an AIN channel without a valid "ScaleMultiplier"/"ScaleDivisor"; the
    // text names channel, attribute and value), iiopp::error (attribute read;
    // a listed channel the input device lacks, or whose storage does not
    // match the element width), std::system_error (a channel's name bound
    // already), zmq::error_t (sync socket bind) or std::logic_error
    // (resolution 0 or above 64).
    // connection_lost runs on the capture thread when a refill fails with a
    // lost connection while the capture runs; its owner then has the device
    // closed and opened again. sync_context: the data path's, where the
    // collectors ask for the sync.
    CollectData(qm_capture::ChannelDataBus& bus, std::shared_ptr<zmq::context_t> sync_context, const std::string& name,
                const std::string& uri, const std::string& channel_text, std::shared_ptr<iiopp::Context> context,
                unsigned adc_index, std::function<void()> connection_lost = {});
    ~CollectData();
    CollectData(const CollectData&) = delete;
    CollectData& operator=(const CollectData&) = delete;

    // Sets the mask bits of the listed channels.
    void enable_channels();
    // Makes the cyclic buffer (a capture period of samples, at least 1) and
    // starts the capture thread. Throws coded_error (a "SamplingFrequency"
    // or "BufferSize" missing or unusable), iiopp::error or std::system_error.
    void start();
    // Stops the thread, releases the buffer, clears the mask bits. Never
    // throws. Not from the capture thread. Its exchanges with the device
    // take at most about 2 s; a device that does not answer within them is
    // asked to be reopened.
    void stop() noexcept;

    // True once the capture thread has ended, by a device error or by stop.
    bool ended() const noexcept { return ended_.load(); }
    // True when the capture ended because the device connection was lost
    // (reset, closed, broken by what the device sent, or no samples within
    // the stall limit: no answer, or only empty chunks and chunks refused).
    bool connection_lost() const noexcept { return connection_lost_.load(); }
    // Longest wait for a chunk of the running capture, and the longest run
    // of answers without samples.
    std::chrono::milliseconds stall_limit() const { return stall_limit_; }
    // A stall limit shorter than the one start computes (at least 1 ms);
    // before start.
    void limit_stall(std::chrono::milliseconds limit) { stall_cap_ = limit; }
    // Values per channel in each published block: the buffer's samples, set
    // by start.
    std::uint64_t block_values() const { return block_values_; }
    // 5000 ms plus three block periods of samples at frequency (a period
    // counts at most 60 s).
    static std::chrono::milliseconds StallLimit(std::uint64_t samples, double frequency);
    const std::string& display_name() const { return display_name_; }
    unsigned element_width() const { return width_; }

    static ScaleMap GetAINScaleValues(const std::shared_ptr<iiopp::Context>& context, unsigned adc_index,
                                      const std::vector<std::string>& channels);

private:
    struct ChannelPlan {
        std::string name;
        std::optional<iiopp::Channel> channel;
        ChannelKind kind = ChannelKind::Other;
        double multiplier = 1.0;
        double divisor = 1.0;
        qm_capture::ChannelDataBus::Binding* binding = nullptr;
        // Where the channel's first element lies in the cycle's chunk, or
        // nothing when the chunk does not carry it whole.
        std::optional<std::size_t> offset;
        // The cycle's values, and its records ("DIN1").
        zmq::message_t values;
        std::vector<qm_capture::TriggerInfo> records;
        bool layout_reported = false;
    };
    // What one refill delivered.
    struct Chunk {
        const std::uint8_t* start = nullptr;
        std::uint64_t length = 0;
        std::uint64_t sample_size = 0;
        std::uint64_t samples = 0;
    };
    using Converter = void (CollectData::*)(const std::uint8_t*, std::uint64_t, std::size_t, std::uint64_t) noexcept;

    // "device<name,uri>", the start of every error text.
    std::string Subject() const;
    // The channel's usable scale pair; a coded_error (or iiopp::error) that
    // names the channel and the attribute when there is none.
    std::pair<double, double> ScaleOf(const iiopp::Channel& channel, const std::string& name);
    void capture_loop() noexcept;
    void reset_device_buffer(std::chrono::steady_clock::time_point deadline) noexcept;
    // One capture cycle; publishes the chunk's blocks under next_index and
    // advances it by the chunk's samples. False ends the capture.
    bool run(std::uint64_t& next_index);
    bool handle_sync_request();
    void locate_channels(const Chunk& chunk);
    // Before a refill: waits a little while the road is behind.
    void hold_back();
    // An answer without samples: an empty chunk, or a chunk refused (its
    // text). Pauses before the next refill; false once such answers have
    // lasted the stall limit, the device then taken as lost.
    bool no_samples(const std::string* refusal);
    // Waits up to d, or until stop.
    void pause(std::chrono::microseconds d);
    zmq::message_t take_block(std::size_t n);

    // The cycle's conversion per element width: a block for every channel
    // the chunk carries, the chunk converted tile by tile, every block
    // published.
    template <unsigned W>
    void convert_cycle(const std::uint8_t* chunk, std::uint64_t count, std::size_t stride,
                       std::uint64_t sampling_index) noexcept;
    template <unsigned W>
    std::vector<qm_capture::CycleChannel<W>>& cycle_channels()
    {
        return std::get<std::vector<qm_capture::CycleChannel<W>>>(cycles_);
    }
    template <unsigned W>
    void plan_cycle();
    void publish(ChannelPlan& plan, std::uint64_t count, std::uint64_t sampling_index, bool with_records);

    qm_capture::ChannelDataBus& bus_;
    std::shared_ptr<zmq::context_t> sync_context_;
    std::string name_;
    std::string uri_;
    std::string display_name_;
    // Asks the owner for the device's reopen; never throws.
    void RequestReopen() noexcept;

    std::function<void()> on_connection_lost_;
    std::atomic<bool> running_{false};
    std::atomic<bool> ended_{false};
    std::atomic<bool> connection_lost_{false};
    std::chrono::milliseconds stall_limit_{0};
    std::optional<std::chrono::milliseconds> stall_cap_;
    // The current run of answers without samples: since when, how many of
    // each kind, the last refusal; whether a refusal was logged yet.
    std::optional<std::chrono::steady_clock::time_point> quiet_since_;
    std::uint64_t empty_answers_ = 0;
    std::uint64_t refused_chunks_ = 0;
    std::string last_refusal_;
    bool refusal_logged_ = false;
    // The pause after such an answer: a block period, within bounds.
    std::chrono::microseconds quiet_pause_{0};
    std::mutex pause_mutex_;
    std::condition_variable pause_wake_;
    std::uint64_t block_values_ = 0;
    std::thread thread_;
    std::shared_ptr<iiopp::Context> context_;
    unsigned adc_index_ = 0;
    std::optional<iiopp::Device> adc_;
    std::shared_ptr<iiopp::Buffer> buffer_;
    std::string channel_text_;
    std::vector<std::string> channels_;
    std::uint32_t resolution_ = 0;
    unsigned width_ = 0;
    ScaleMap scales_;
    std::string sync_endpoint_;
    std::unique_ptr<qm_capture::ChannelDataSyncServer> sync_;
    std::unordered_map<std::string, std::unique_ptr<qm_capture::ChannelDataBus::Binding>> bindings_;
    std::vector<ChannelPlan> plans_;
    // Value blocks: each cycle's values are converted into one and sent
    // without a copy.
    std::unique_ptr<qm_capture::MessageBlockPool> blocks_;
    // The conversion of each plan, of the element width's type alone.
    std::tuple<std::vector<qm_capture::CycleChannel<8>>, std::vector<qm_capture::CycleChannel<16>>,
               std::vector<qm_capture::CycleChannel<32>>, std::vector<qm_capture::CycleChannel<64>>>
        cycles_;
    Converter converter_ = nullptr;
};

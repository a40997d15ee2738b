#include "TaskManager/capture/CollectData.h"

#include <fmt/format.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <cmath>
#include <stdexcept>
#include <system_error>

#include "TaskManager/capture/CapturePeriod.h"
#include "TaskManager/capture/ChannelDataSync.h"
#include "TaskManager/capture/ConnectionLoss.h"
#include "TaskManager/capture/IioAccess.h"
#include "common/attribute_rules.h"
#include "common/coded_error.h"
#include "common/endpoints.h"
#include "common/log.h"
#include "common/string_util.h"
#include "common/thread_name.h"
#include "common/thread_round.h"

namespace {

// Longest wait for a chunk: the device's attribute time-out plus a few block
// periods, so that a slow sampling frequency is not taken for a stall.
constexpr std::chrono::milliseconds kStallBase{5000};
constexpr unsigned kStallBlockPeriods = 3;
// A block period counts at most this much (a frequency of 0 has none).
constexpr std::chrono::milliseconds kLongestBlockPeriod{60000};

// What a stop may spend on device exchanges: the rest of the request budget
// of a task stop goes to the collector and the replies.
constexpr std::chrono::milliseconds kStopDeviceBudget{2000};
// Below this the one-sample buffer is not tried.
constexpr std::chrono::milliseconds kStopLeastExchange{200};
// Exchanges of the buffer reset that share the time left.
constexpr std::int64_t kStopResetExchanges = 4;
// An end of the capture thread that takes this long is logged.
constexpr std::chrono::milliseconds kStopSlowJoin{500};

// After an answer without samples the next refill waits a block period, at
// least and at most this long: a device that answers at once with nothing
// is not asked again and again.
constexpr std::chrono::microseconds kLeastQuietPause{1000};
constexpr std::chrono::microseconds kLongestQuietPause{100000};

// Truncation of a non-negative double to u64; NaN and negatives give 0.
std::uint64_t TruncToU64(double v)
{
    if (!(v > 0)) return 0;
    if (v >= 0x1p64) return UINT64_MAX;
    return static_cast<std::uint64_t>(v);
}

// Value blocks kept for reuse per channel: enough for the messages a reader
// keeps in flight at a steady pace.
constexpr std::size_t kIdleBlocksPerChannel = 8;
// More are kept while they hold this much: when the road backs up and drains
// again, blocks come back in bursts, and fresh ones cost page faults.
constexpr std::size_t kIdleBlockBytes = std::size_t{32} << 20;
// Values of this size and up go in reused blocks: fresh buffers of some
// pages, freed on other threads, cost the capture's heap a trim and page
// faults every cycle. Smaller ones go in a plain message, as a block would
// round them up to a page.
constexpr std::size_t kPooledBlockBytes = 4 * 1024;
// Cycles of pooled blocks that may be on their way to the programs before
// the capture holds back, and the longest it holds back per cycle: a tenth
// of the shortest block period a device is read with.
constexpr std::size_t kBacklogCycles = 4;
constexpr std::chrono::microseconds kBacklogWait{1000};

}  // namespace

CollectData::CollectData(qm_capture::ChannelDataBus& bus, std::shared_ptr<zmq::context_t> sync_context,
                         const std::string& name, const std::string& uri, const std::string& channel_text,
                         std::shared_ptr<iiopp::Context> context, unsigned adc_index,
                         std::function<void()> connection_lost)
    : bus_(bus),
      sync_context_(std::move(sync_context)),
      name_(name),
      uri_(uri),
      display_name_(name + "," + uri),
      on_connection_lost_(std::move(connection_lost)),
      context_(std::move(context)),
      adc_index_(adc_index),
      channel_text_(channel_text),
      channels_(Split(channel_text, ","))
{
    adc_ = capture_iio::DeviceAt(context_, adc_index_);
    const long long bits = capture_iio::ReadDeviceLongLong(*adc_, "Resolution", Subject());
    if (!qm_attr::InputResolutionIsValid(bits))
        throw std::logic_error(bits > 0 ? fmt::format("resolution is too big, value = \"{}\"", bits)
                                        : fmt::format("invalid resolution, value = \"{}\"", bits));
    resolution_ = static_cast<std::uint32_t>(bits);
    width_ = qm_capture::ElementWidthForResolution(resolution_);

    scales_ = GetAINScaleValues(context_, adc_index_, channels_);

    // Every listed channel must be carried in buffers with elements of the
    // width the conversion reads.
    plans_.reserve(channels_.size());
    for (const auto& c : channels_) {
        auto chn = capture_iio::FindChannel(*adc_, c, false);
        if (!chn) throw iiopp::error(ENOENT, fmt::format("CollectData, channel<{}>", c));
        const unsigned bytes = capture_iio::StorageBytes(*chn);
        if (!capture_iio::IsScanChannel(*chn) || !qm_attr::InputResolutionFitsStorage(bits, bytes))
            throw iiopp::error(EINVAL, fmt::format("CollectData, channel<{}>, storage of {} bytes, element of {} bytes",
                                                   c, bytes, width_ / 8));
        ChannelPlan plan;
        plan.name = c;
        plan.channel = chn;
        plan.kind = KindOfChannel(c);
        if (plan.kind == ChannelKind::AnalogInput) {
            // Raw counts published as volts would be wrong data: no scale, no capture.
            const auto [multiplier, divisor] = ScaleOf(*chn, c);
            plan.multiplier = multiplier;
            plan.divisor = divisor;
        }
        plans_.push_back(std::move(plan));
    }
    // "DIN1" goes out last in a cycle: a collector that wakes on it finds the
    // cycle's other channels already there.
    std::stable_partition(plans_.begin(), plans_.end(),
                          [](const ChannelPlan& plan) { return plan.kind != ChannelKind::Trigger; });

    blocks_ = std::make_unique<qm_capture::MessageBlockPool>(kIdleBlocksPerChannel * plans_.size(), kIdleBlockBytes);

    sync_endpoint_ = FormatEndpoint(ChannelDataSyncInprocEndpoint, name_);
    for (const auto& c : channels_)
        bindings_[c] = bus_.bind(FormatEndpoint(ChannelDataInprocEndpoint, name_, c));
    for (auto& plan : plans_)
        plan.binding = bindings_.at(plan.name).get();
    sync_ = std::make_unique<qm_capture::ChannelDataSyncServer>(sync_endpoint_, sync_context_);

    switch (width_) {
    case 8:
        plan_cycle<8>();
        break;
    case 16:
        plan_cycle<16>();
        break;
    case 32:
        plan_cycle<32>();
        break;
    default:
        plan_cycle<64>();
        break;
    }
}

template <unsigned W>
void CollectData::plan_cycle()
{
    auto& cycle = cycle_channels<W>();
    cycle.resize(plans_.size());
    for (std::size_t i = 0; i != plans_.size(); ++i) {
        auto& plan = plans_[i];
        auto& c = cycle[i];
        c.kind = plan.kind;  // every kind but these goes as its raw values
        if (plan.kind == ChannelKind::AnalogInput)
            c.ain = qm_capture::MakeAinParams<W>(resolution_, plan.multiplier, plan.divisor);
        else if (plan.kind == ChannelKind::Trigger)
            c.records = &plan.records;
    }
    converter_ = &CollectData::convert_cycle<W>;
}

std::string CollectData::Subject() const
{
    return fmt::format("device<{}>", display_name_);
}

std::pair<double, double> CollectData::ScaleOf(const iiopp::Channel& channel, const std::string& name)
{
    const std::string subject = fmt::format("{}, channel<{}>", Subject(), name);
    auto it = scales_.find(name);
    if (it == scales_.end()) {
        // The first read failed (and was logged): read again for an error
        // that names the attribute.
        const double m = capture_iio::ReadChannelDouble(channel, "ScaleMultiplier", subject);
        const double d = capture_iio::ReadChannelDouble(channel, "ScaleDivisor", subject);
        it = scales_.emplace(name, std::make_pair(m, d)).first;
    }
    const auto [m, d] = it->second;
    if (!qm_capture::ScaleIsValid(m, d)) {
        const bool divisor_bad = !qm_attr::ScaleIsValid(d);
        throw coded_error(ErrorCode::InvalidArgument,
                          fmt::format("{}, attribute \"{}\" = \"{}\", not a valid scale", subject,
                                      divisor_bad ? "ScaleDivisor" : "ScaleMultiplier", divisor_bad ? d : m));
    }
    return {m, d};
}

CollectData::~CollectData()
{
    stop();
    converter_ = nullptr;
    plans_.clear();
    bindings_.clear();
    blocks_.reset();
    sync_.reset();
    scales_.clear();
    context_.reset();
}

CollectData::ScaleMap CollectData::GetAINScaleValues(const std::shared_ptr<iiopp::Context>& context, unsigned adc_index,
                                                     const std::vector<std::string>& channels)
{
    return capture_iio::ReadScales(capture_iio::DeviceAt(context, adc_index), channels, ChannelKind::AnalogInput, false,
                                   "GetAINScaleValues");
}

void CollectData::enable_channels()
{
    for (auto& plan : plans_) {
        if (capture_iio::IsEnabled(*plan.channel)) continue;
        if (capture_iio::IsScanChannel(*plan.channel)) plan.channel->enable();
    }
}

void CollectData::start()
{
    if (thread_.joinable()) throw std::logic_error("capture already started");
    const double frequency = capture_iio::ReadDeviceDouble(*adc_, "SamplingFrequency", Subject());
    if (!qm_attr::SamplingFrequencyIsValid(frequency))
        throw coded_error(
            ErrorCode::InvalidArgument,
            fmt::format("{}, attribute \"SamplingFrequency\" = \"{}\", not a valid frequency", Subject(), frequency));
    const std::uint64_t samples = ValuesPerCycle(TruncToU64(frequency));
    // The buffer's area is "BufferSize" bytes: read here too, so that a
    // missing or unusable one is named.
    const long long area = capture_iio::ReadDeviceLongLong(*adc_, "BufferSize", Subject());
    if (!qm_attr::BufferSizeIsValid(area))
        throw coded_error(
            ErrorCode::InvalidArgument,
            fmt::format("{}, attribute \"BufferSize\" = \"{}\", not a valid buffer size", Subject(), area));
    try {
        buffer_ = adc_->create_buffer2(samples, true);
    } catch (const iiopp::error& e) {
        throw iiopp::error(
            e.code().value(),
            fmt::format("{}, buffer of {} samples (\"SamplingFrequency\" = \"{}\", \"BufferSize\" = \"{}\"), "
                        "iio_device_create_buffer2",
                        Subject(), samples, frequency, area));
    }
    block_values_ = samples;
    stall_limit_ = StallLimit(samples, frequency);
    if (stall_cap_) stall_limit_ = std::clamp(*stall_cap_, std::chrono::milliseconds(1), stall_limit_);
    const double period_us = frequency > 0 ? static_cast<double>(samples) * 1e6 / frequency : 1e300;
    quiet_pause_ = period_us >= static_cast<double>(kLongestQuietPause.count())
                       ? kLongestQuietPause
                       : std::max(kLeastQuietPause, std::chrono::microseconds(static_cast<std::int64_t>(period_us)));
    try {
        buffer_->set_stall_limit(static_cast<unsigned>(stall_limit_.count()));
    } catch (const iiopp::error& e) {
        // A back end without the limit: a frozen device then waits for a stop.
        LogError(fmt::format("device<\"{}\">, no stall limit on the buffer, msg = \"{}\"", display_name_, e.what()));
    }
    running_ = true;
    ended_ = false;
    connection_lost_ = false;
    thread_ = std::thread(&CollectData::capture_loop, this);
}

std::chrono::milliseconds CollectData::StallLimit(std::uint64_t samples, double frequency)
{
    std::chrono::milliseconds period = kLongestBlockPeriod;
    if (frequency > 0) {
        const double ms = std::ceil(static_cast<double>(samples) * 1000.0 / frequency);
        if (ms < static_cast<double>(kLongestBlockPeriod.count()))
            period = std::chrono::milliseconds(static_cast<std::int64_t>(ms));
    }
    return kStallBase + kStallBlockPeriods * period;
}

void CollectData::stop() noexcept
{
    const auto deadline = std::chrono::steady_clock::now() + kStopDeviceBudget;
    running_ = false;
    {
        // The capture may wait between answers without samples.
        std::lock_guard lock(pause_mutex_);
    }
    pause_wake_.notify_all();
    try {
        if (thread_.joinable()) {
            if (thread_.get_id() == std::this_thread::get_id()) {
                LogError(fmt::format("{}, device<\"{}\">, called from the capture thread", "stop", display_name_));
                return;
            }
            // The cancel ends a refill that waits for the device, and lets the
            // buffer go without a word to a device that may not answer.
            if (buffer_) buffer_->cancel();
            const auto joining = std::chrono::steady_clock::now();
            thread_.join();
            const auto joined =
                std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - joining);
            if (joined >= kStopSlowJoin)
                LogError("{}, device<\"{}\">, the capture thread took {} ms to end", "stop", display_name_,
                         joined.count());
            thread_ = std::thread();
            buffer_.reset();
            reset_device_buffer(deadline);
        }
        buffer_.reset();
        for (auto& plan : plans_)
            if (capture_iio::IsEnabled(*plan.channel)) plan.channel->disable();
    } catch (...) {
        LogError(fmt::format("{}, device<\"{}\">, unknown error", "stop", display_name_));
    }
}

void CollectData::reset_device_buffer(std::chrono::steady_clock::time_point deadline) noexcept
{
    // The device's buffer is reset with a one-sample buffer, within what is
    // left of the stop's budget. A device whose connection was lost is
    // reopened anyway.
    if (connection_lost_.load()) {
        LogDebug("{}, device<\"{}\">, connection lost, no buffer reset", "stop", display_name_);
        return;
    }
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left < kStopLeastExchange) {
        LogError("{}, device<\"{}\">, no time left for the buffer reset", "stop", display_name_);
        return;
    }
    bool bounded = false;
    bool failed = false;
    try {
        // Four exchanges share what is left: the time-out's own, and the
        // connect, open and close of the buffer's connection.
        context_->set_timeout(static_cast<unsigned>(std::max<std::int64_t>(1, left.count() / kStopResetExchanges)));
        bounded = true;
        auto one = adc_->create_buffer2(1, false);
        one.reset();
    } catch (const iiopp::error& e) {
        failed = true;
        LogError(fmt::format("{}, device<\"{}\">, iiopp::error, msg = \"{}\", code = \"{}\"", "stop", display_name_,
                             e.what(), e.code().value()));
    } catch (...) {
        failed = true;
        LogError(fmt::format("{}, device<\"{}\">, unknown error", "stop", display_name_));
    }
    if (bounded) {
        try {
            context_->set_timeout(static_cast<unsigned>(kStallBase.count()));
        } catch (...) {
            failed = true;
        }
    }
    // A device that did not answer in time is reopened, so that later
    // requests do not run into a broken connection.
    if (failed && on_connection_lost_) {
        LogInfo("{}, device<\"{}\">, the device did not answer, reopen requested", "stop", display_name_);
        RequestReopen();
    }
}

void CollectData::RequestReopen() noexcept
{
    if (!on_connection_lost_) return;
    try {
        on_connection_lost_();
    } catch (const std::exception& e) {
        LogError(fmt::format("device<\"{}\">, reopen request failed, msg = \"{}\"", display_name_, e.what()));
    } catch (...) {
        LogError(fmt::format("device<\"{}\">, reopen request failed", display_name_));
    }
}

void CollectData::capture_loop() noexcept
{
    NameThisThread("qm-capture");
    (void)RunLoggedRound([this] { return fmt::format("device<\"{}\">", display_name_); },
                         [this] {
                             std::uint64_t index = 0;
                             while (running_.load()) {
                                 if (!run(index)) break;
                             }
                         });
    ended_ = true;
}

bool CollectData::handle_sync_request()
{
    return sync_->handle(running_);
}

bool CollectData::run(std::uint64_t& next_index)
{
    if (!handle_sync_request()) return false;
    const std::uint64_t sampling_index = next_index;
    Chunk chunk;
    try {
        hold_back();
        buffer_->refill2();
        chunk.start = static_cast<const std::uint8_t*>(buffer_->start());
        chunk.length = buffer_->data_length();
        chunk.sample_size = buffer_->sample_size();
        chunk.samples = chunk.sample_size ? chunk.length / chunk.sample_size : 0;
        if (chunk.samples == 0) return no_samples(nullptr);
    } catch (const iiopp::error& e) {
        // A refill cancelled by a normal stop is no failure.
        const std::string line = fmt::format("device<\"{}\">, iiopp::error, msg = \"{}\", code = \"{}\"", display_name_,
                                             e.what(), e.code().value());
        if (!running_.load()) {
            LogDebug(line);
            return false;
        }
        // A chunk that does not fit the buffer (length, mask) was read away
        // and refused: the stream is still in step, the next one may do.
        if (e.code().value() == EIO) return no_samples(&line);
        LogError(line);
        // Whatever else ends the capture leaves the device's tasks without
        // samples: the device is taken as lost and opened again, which its
        // tasks' readers are told.
        connection_lost_ = true;
        if (e.code().value() == ETIMEDOUT)
            LogError(fmt::format("device<\"{}\">, no data for {} ms, the device is taken as lost", display_name_,
                                 stall_limit_.count()));
        else if (!qm_capture::IsConnectionLoss(e.code().value()))
            LogError(fmt::format("device<\"{}\">, the device's answer cannot be read, the device is taken as lost",
                                 display_name_));
        RequestReopen();
        return false;
    } catch (const std::exception& e) {
        LogError(fmt::format("device<\"{}\">, std::exception, msg = \"{}\"", display_name_, e.what()));
        return true;
    } catch (...) {
        LogError(fmt::format("device<\"{}\">, Unknown exception.", display_name_));
        return true;
    }
    quiet_since_.reset();
    locate_channels(chunk);
    next_index += chunk.samples;
    const auto stride = static_cast<std::size_t>(chunk.sample_size);
    // Converted here and now: a cycle's conversion takes microseconds, and
    // handing it to other threads costs a wake-up per cycle (and a
    // busy-waiting pool between cycles) for no gain.
    (this->*converter_)(chunk.start, chunk.samples, stride, sampling_index);
    return true;
}

bool CollectData::no_samples(const std::string* refusal)
{
    const auto now = std::chrono::steady_clock::now();
    if (!quiet_since_) {
        quiet_since_ = now;
        if (!refusal) LogDebug("device<\"{}\">, No new data available.", display_name_);
    }
    if (refusal) {
        ++refused_chunks_;
        last_refusal_ = *refusal;
        // The first one says why; the loss, if it comes, counts them all.
        if (!refusal_logged_) LogError("{}, chunk refused", *refusal);
        refusal_logged_ = true;
    } else {
        ++empty_answers_;
    }
    if (now - *quiet_since_ >= stall_limit_) {
        LogError(
            "device<\"{}\">, no samples for {} ms ({} empty answers and {} chunks refused since the capture "
            "started{}), "
            "the device is taken as lost",
            display_name_, stall_limit_.count(), empty_answers_, refused_chunks_,
            last_refusal_.empty() ? std::string() : ", the last: " + last_refusal_);
        connection_lost_ = true;
        RequestReopen();
        return false;
    }
    pause(quiet_pause_);
    return true;
}

void CollectData::pause(std::chrono::microseconds d)
{
    std::unique_lock lock(pause_mutex_);
    pause_wake_.wait_for(lock, d, [this] { return !running_.load(); });
}

void CollectData::locate_channels(const Chunk& chunk)
{
    // The chunk's length and mask come from the device: read only what lies
    // inside it, with the sample size of the chunk's own layout.
    const std::uint8_t* end = chunk.start + chunk.length;
    const std::uint64_t element = width_ / 8;
    for (auto& plan : plans_) {
        const auto* first = static_cast<const std::uint8_t*>(buffer_->first(*plan.channel));
        const bool inside =
            first >= chunk.start && first < end &&
            static_cast<std::uint64_t>(end - first) >= (chunk.samples - 1) * chunk.sample_size + element;
        if (!inside) {
            if (!plan.layout_reported)
                LogError(fmt::format("device<\"{}\">, channel<{}>, not in the received data, skipped", display_name_,
                                     plan.name));
            plan.layout_reported = true;
            plan.offset.reset();
            continue;
        }
        plan.layout_reported = false;
        plan.offset = static_cast<std::size_t>(first - chunk.start);
    }
}

void CollectData::hold_back()
{
    // A backlog outgrows the caches, and then every stage gets slower than a
    // device with data ready (free-running, or a capture behind it): the
    // road would never catch up. Such a device is read no faster than the
    // blocks come back, and asked for its next chunk early only then. A
    // paced device's samples wait in its own buffer meanwhile; a reader that
    // stopped costs at most kBacklogWait a cycle, and its blocks are dropped
    // and counted on the road as before.
    const bool caught_up = blocks_->wait_out(kBacklogCycles * plans_.size(), kBacklogWait);
    buffer_->set_read_ahead(caught_up);
}

zmq::message_t CollectData::take_block(std::size_t n)
{
    return n < kPooledBlockBytes ? zmq::message_t(n) : blocks_->take(n);
}

template <unsigned W>
void CollectData::convert_cycle(const std::uint8_t* chunk, std::uint64_t count, std::size_t stride,
                                std::uint64_t sampling_index) noexcept
{
    auto& cycle = cycle_channels<W>();
    // Every block first: the tiles then go through all channels at once.
    for (std::size_t i = 0; i != plans_.size(); ++i) {
        auto& plan = plans_[i];
        auto& c = cycle[i];
        c.out = nullptr;
        if (!plan.offset) continue;
        try {
            plan.values = take_block(count * sizeof(double));
            c.offset = *plan.offset;
            c.out = static_cast<double*>(plan.values.data());
        } catch (const std::exception& e) {
            try {
                LogError(fmt::format("device<\"{}\">, channel<{}>, no block for {} values, msg = \"{}\"", display_name_,
                                     plan.name, count, e.what()));
            } catch (...) {
            }
        }
    }
    qm_capture::ConvertCycle<W>(chunk, stride, count, cycle.data(), cycle.size());
    for (std::size_t i = 0; i != plans_.size(); ++i) {
        auto& plan = plans_[i];
        const auto& c = cycle[i];
        try {
            if (c.failed)
                LogError(fmt::format("device<\"{}\">, channel<{}>, no room for the trigger records, block skipped",
                                     display_name_, plan.name));
            if (c.out) publish(plan, count, sampling_index, c.kind == ChannelKind::Trigger);
        } catch (const std::exception& e) {
            try {
                LogError(fmt::format("device<\"{}\">, channel<{}>, std::exception, msg = \"{}\"", display_name_,
                                     plan.name, e.what()));
            } catch (...) {
            }
        } catch (...) {
            try {
                LogError(fmt::format("device<\"{}\">, channel<{}>, Unknown exception.", display_name_, plan.name));
            } catch (...) {
            }
        }
        // A block not sent goes back now.
        plan.values = zmq::message_t();
    }
}

void CollectData::publish(ChannelPlan& plan, std::uint64_t count, std::uint64_t sampling_index, bool with_records)
{
    // Shared by every subscription; the values go back to their pool with
    // the last holder.
    auto block = std::make_shared<qm_capture::ChannelBlock>();
    block->header = qm_capture::MakeChannelDataHeader(display_name_, plan.name, count, sampling_index);
    block->values = std::move(plan.values);
    if (with_records) {
        block->with_records = true;
        block->records = plan.records;
    }
    plan.binding->publish(block);
}

/*
 * Receives analog output values over one PULL socket per channel and writes them to an IIO output
 * device. The constructor reads the output resolution and the channel scales. prepare checks each
 * channel, connects its socket and picks a writer for the sample width. start runs process on its
 * own thread, and each round does the following: it receives at most one message per channel in
 * parallel, turns whole numbered writes into pending values through take_write_set, then writes
 * the count that every channel holds through run_set_data. run_set_data converts, pushes a device
 * buffer and sends one result on a freshly bound PUSH socket. write_number_ is set by
 * take_write_set, read by run_set_data, and cleared by process after each numbered write.
 */
#include "TaskManager/capture/SetData.h"

#include <fmt/format.h>
#include <tbb/blocked_range.h>
#include <tbb/parallel_for.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstring>
#include <limits>
#include <stdexcept>

#include "TaskManager/capture/IioAccess.h"
#include "common/attribute_names.h"
#include "common/attribute_rules.h"
#include "common/ipc_endpoint.h"
#include "common/message_limits.h"
#include "TaskManager/capture/OutputConversion.h"
#include "common/catch_result.h"
#include "common/coded_error.h"
#include "common/data_folder.h"
#include "common/endpoints.h"
#include "common/happens_before.h"
#include "common/invoke_result.h"
#include "common/log.h"
#include "common/output_write.h"
#include "common/string_util.h"
#include "common/thread_name.h"
#include "common/thread_round.h"

namespace {

// Poll time-out of each round, and the sleep of a round that has no channels, so the stop request
// is seen at least this often.
constexpr std::chrono::milliseconds kPollPeriod{500};
// Numbered writes a channel keeps while another channel has not caught up.
constexpr std::size_t kMaxQueuedWrites = 16;
// A result that cannot be queued within this time is dropped rather than blocking the output
// thread.
constexpr int kResultSendTimeoutMs = 5000;
// Long enough for the queued result to leave before the socket closes, and
// within the client's wait for it.
constexpr int kResultLingerMs = 2000;

// Maps a resolution to the storage width of one value in bits, rounding up to 8, 16, 32 or 64. For
// example, 12 gives 16 and 24 gives 32. It gives 0 when qm_attr::OutputResolutionIsValid refuses
// the value or it is above 64, and prepare rejects a 0 width.
unsigned OutputWidth(long long resolution)
{
    if (!qm_attr::OutputResolutionIsValid(resolution)) return 0;
    if (resolution <= 8) return 8;
    if (resolution <= 16) return 16;
    if (resolution <= 32) return 32;
    if (resolution <= 64) return 64;
    return 0;
}

}  // namespace

// channels_ keeps the comma-split order of channel_text, and that order fixes the index of each
// entry in inputs_.
SetData::SetData(const std::string& task_name, const std::string& device_name, const std::string& uri,
                 const std::string& channel_text, std::shared_ptr<iiopp::Context> context, unsigned dac_index,
                 std::string key)
    : task_name_(task_name),
      device_name_(device_name),
      uri_(uri),
      channel_text_(channel_text),
      channels_(Split(channel_text, ",")),
      context_(std::move(context)),
      dac_index_(dac_index),
      key_(std::move(key))
{
    dac_ = capture_iio::DeviceAt(context_, dac_index_);
    aout_resolution_ = capture_iio::ReadDeviceLongLong(*dac_, (std::string(AoutPrefix) + qm_attr::kResolution).c_str(),
                                                       fmt::format("device<{},{}>", device_name_, uri_));
    scales_ = GetAOUTScaleValues(context_, dac_index_, channels_);
    // The ZeroMQ context belongs to this object, so the destructor can close it once its own
    // sockets are gone.
    zmq_context_ = std::make_unique<zmq::context_t>();
}

// The thread uses inputs_, writer_ and the ZeroMQ context, so it is stopped first. Clearing
// inputs_ then closes the PULL sockets before the context is closed, because closing a ZeroMQ
// context waits for sockets still open in it.
SetData::~SetData()
{
    if (thread_.joinable()) {
        thread_.request_stop();
        thread_.join();
    }
    writer_ = nullptr;
    inputs_.clear();
    if (zmq_context_) zmq_context_->close();
    zmq_context_.reset();
}

SetData::ScaleMap SetData::GetAOUTScaleValues(const std::shared_ptr<iiopp::Context>& context, unsigned dac_index,
                                              const std::vector<std::string>& channels)
{
    return capture_iio::ReadScales(capture_iio::DeviceAt(context, dac_index), channels, ChannelKind::AnalogOutput, true,
                                   "GetAOUTScaleValues");
}

// Inputs are built in a local vector and stored only after every channel passes, so a throw leaves
// the previous inputs_, result endpoint and writer_ as they were.
void SetData::prepare()
{
    const unsigned width = OutputWidth(aout_resolution_);
    if (width == 0) throw std::logic_error(fmt::format("resolution is too big, value = \"{}\"", aout_resolution_));

    // Task and device names become ipc paths: refuse what could leave the
    // data folder or not fit a socket address.
    auto result = qm_protocol::OutputResultEndpoint(task_name_, device_name_, key_);
    if (!result) throw std::logic_error(fmt::format("task<{}>, device<{}>, invalid name", task_name_, device_name_));

    // Channels and scales are known now; a write could never succeed without them.
    std::vector<channel_input> inputs;
    for (const auto& c : channels_) {
        channel_input in;
        in.channel = c;
        in.output = capture_iio::FindChannel(*dac_, c, true);
        if (!in.output) throw std::runtime_error(fmt::format("channel<{}> can not found.", c));
        // Each value must fill exactly the storage the width gives; for example, a 16-bit width
        // needs 2 storage bytes per sample.
        if (!capture_iio::IsScanChannel(*in.output) || capture_iio::StorageBytes(*in.output) != width / 8)
            throw std::runtime_error(fmt::format("channel<{}> can not enable.", c));
        auto it = scales_.find(c);
        if (it == scales_.end() || !qm_capture::ScaleIsValid(it->second.first, it->second.second))
            throw std::runtime_error(fmt::format("channel<{}> has no valid scale.", c));
        // Each value is later converted with this channel's multiplier and divisor by
        // qm_capture::ConvertOutput.
        in.multiplier = it->second.first;
        in.divisor = it->second.second;
        auto endpoint = qm_protocol::OutputDataEndpoint(task_name_, device_name_, c, key_);
        if (!endpoint) throw std::logic_error(fmt::format("channel<{}>, invalid name", c));
        in.pull = std::make_shared<zmq::socket_t>(*zmq_context_, zmq::socket_type::pull);
        // Limits the size of a frame this socket accepts.
        in.pull->set(zmq::sockopt::maxmsgsize, kMaxSampleFrameBytes);
        in.pull->connect(*endpoint);
        inputs.push_back(std::move(in));
    }
    inputs_ = std::move(inputs);
    result_endpoint_ = *result;
    // The writer is instantiated for the chosen width; 64 is the only width left for the default
    // case.
    switch (width) {
    case 8:
        writer_ = &SetData::run_set_data<8>;
        break;
    case 16:
        writer_ = &SetData::run_set_data<16>;
        break;
    case 32:
        writer_ = &SetData::run_set_data<32>;
        break;
    default:
        writer_ = &SetData::run_set_data<64>;
        break;
    }
}

// The thread reads inputs_ and writer_ without a lock, so prepare must come before start and must
// not run while the thread does.
void SetData::start()
{
    if (thread_.joinable()) {
        thread_.request_stop();
        thread_.join();
    }
    thread_ = std::jthread([this](std::stop_token stop) {
        NameThisThread("qm-output");
        process(stop);
    });
}

void SetData::process(std::stop_token stop)
{
    // One poll item per channel, built once, so items[i] matches inputs_[i].
    std::vector<zmq::pollitem_t> items;
    for (auto& in : inputs_)
        items.push_back({in.pull->handle(), 0, ZMQ_POLLIN, 0});
    const auto who = [this] {
        return fmt::format("device<{}>, dac task<{}>, fun<{}>", device_name_, task_name_, "SetData::process");
    };
    while (!stop.stop_requested()) {
        (void)RunLoggedRound(who, [&] {
            // With no channels there is nothing to poll, so sleeping keeps the loop from spinning.
            if (items.empty()) {
                std::this_thread::sleep_for(kPollPeriod);
                return;
            }
            // Clears the flags of the previous poll.
            for (auto& item : items)
                item.revents = 0;
            // A time-out received nothing; the round ends so that the stop request is checked.
            if (zmq::poll(items, kPollPeriod) == 0) return;
            // One slot per channel, so the parallel tasks write only to their own slots and never
            // to shared state.
            std::vector<std::optional<std::string>> errors(inputs_.size());
            // In to the tasks and back out, as oneTBB orders it.
            QM_HAPPENS_BEFORE(&items);
            // A grain size of 1 lets each channel be received in its own task; receive touches
            // only its own channel_input.
            tbb::parallel_for(tbb::blocked_range<std::size_t>(0, inputs_.size(), 1),
                              [&](const tbb::blocked_range<std::size_t>& r) {
                                  QM_HAPPENS_AFTER(&items);
                                  for (std::size_t i = r.begin(); i != r.end(); ++i)
                                      errors[i] = receive(inputs_[i]);
                                  QM_HAPPENS_BEFORE(&inputs_);
                              });
            QM_HAPPENS_AFTER(&inputs_);
            // Errors are logged here on the output thread, after all receives have finished.
            for (std::size_t i = 0; i < inputs_.size(); ++i)
                if (errors[i])
                    LogError(fmt::format("device<{}>, dac task<{}>, channel<{}>, {}", device_name_, task_name_,
                                         inputs_[i].channel, *errors[i]));
            // A numbered write is written once, whole, whatever its result.
            while (writer_ && take_write_set()) {
                // After take_write_set, pending holds only the block's common count on every
                // channel; for example, blocks of 100 and 98 values leave 98 on each.
                std::size_t n = inputs_.front().pending.size();
                for (const auto& in : inputs_)
                    n = std::min(n, in.pending.size());
                // run_set_data normally drops the n values it writes; a failure may leave them in
                // pending.
                if (n > 0) (this->*writer_)(n);
                // Clears every channel's pending values, so values of a failed numbered write are
                // never carried into the next write.
                drop_pending(std::numeric_limits<std::uint64_t>::max());
                write_number_.reset();
            }
            // Unnumbered values are written as soon as every channel holds some. For example, 30
            // and 50 pending values write 30, and 20 stay on the second channel.
            std::size_t n = inputs_.front().pending.size();
            for (const auto& in : inputs_)
                n = std::min(n, in.pending.size());
            // writer_ is null until prepare has run.
            if (n > 0 && writer_) (this->*writer_)(n);
        });
    }
}

// Called with the count just written, or with the maximum value to clear pending completely.
void SetData::drop_pending(std::uint64_t n)
{
    for (auto& in : inputs_)
        in.pending.drop(n);
}

// A single-part message is raw unnumbered values appended to pending. A multi-part one must be an
// encoded write number followed by exactly one part of doubles.
std::optional<std::string> SetData::receive(channel_input& in)
{
    zmq::message_t first;
    if (!in.pull->recv(first, zmq::recv_flags::dontwait)) return std::nullopt;
    if (!first.more()) {
        in.pending.append(first.data(), first.size());
        return std::nullopt;
    }
    // The rest of a multi-part message is there with its first part.
    std::vector<zmq::message_t> rest;
    bool more = true;
    // Collects the remaining parts without waiting; a failed receive ends the loop with an empty
    // message still counted in rest.
    while (more) {
        rest.emplace_back();
        if (!in.pull->recv(rest.back(), zmq::recv_flags::dontwait)) break;
        more = rest.back().more();
    }
    // Any number of value parts other than one drops the whole message.
    const auto number = qm_protocol::DecodeWriteNumber(first.data(), first.size());
    if (!number || rest.size() != 1)
        return fmt::format("malformed output message dropped (a write number of {} bytes, {} value parts)",
                           first.size(), rest.size());
    const zmq::message_t& data = rest.front();
    // Only whole doubles are taken; for example, a 20-byte part gives 2 values and its last 4
    // bytes are ignored.
    numbered_block block{*number, std::vector<double>(data.size() / sizeof(double))};
    if (!block.values.empty()) std::memcpy(block.values.data(), data.data(), block.values.size() * sizeof(double));
    std::optional<std::string> error;
    // Numbers only grow: a smaller one is a new writer, and what came before it never completes.
    if (!in.blocks.empty() && in.blocks.back().number >= *number) {
        error = fmt::format("write {} follows write {}, {} earlier writes dropped", *number, in.blocks.back().number,
                            in.blocks.size());
        in.blocks.clear();
    } else if (in.blocks.size() >= kMaxQueuedWrites) {
        // At kMaxQueuedWrites the oldest block goes, so a number that the other channels never
        // send cannot grow the queue without bound.
        error = fmt::format("write {} dropped, the other channels never received it", in.blocks.front().number);
        in.blocks.pop_front();
    }
    // The new block is queued even when an earlier one was dropped for it.
    in.blocks.push_back(std::move(block));
    return error;
}

// Takes the largest front number across channels as the candidate, and drops smaller fronts. For
// example, fronts 5 and 7 drop channel A's write 5; if A's next front is 7, write 7 is whole. A
// retry happens only after something was popped, so each pass either empties a queue or raises the
// candidate, and the loop ends.
bool SetData::take_write_set()
{
    for (;;) {
        std::uint64_t newest = 0;
        for (const auto& in : inputs_) {
            if (in.blocks.empty()) return false;
            newest = std::max(newest, in.blocks.front().number);
        }
        bool whole = true;
        for (auto& in : inputs_) {
            while (!in.blocks.empty() && in.blocks.front().number < newest) {
                ++dropped_writes_;
                LogError(fmt::format(
                    "device<{}>, dac task<{}>, write {} dropped: channel<{}> only, later writes came on all "
                    "channels, {} incomplete writes dropped so far",
                    device_name_, task_name_, in.blocks.front().number, in.channel, dropped_writes_));
                in.blocks.pop_front();
            }
            if (in.blocks.empty() || in.blocks.front().number != newest) whole = false;
        }
        if (!whole) continue;
        // The common count of the write is the smallest block; for example, blocks of 64 and 60
        // values give 60.
        std::size_t n = inputs_.front().blocks.front().values.size();
        for (const auto& in : inputs_)
            n = std::min(n, in.blocks.front().values.size());
        for (auto& in : inputs_) {
            // Unnumbered leftovers are discarded so that the numbered write starts from empty
            // pending values and is written whole.
            if (in.pending.size() > 0) {
                LogError(
                    fmt::format("device<{}>, dac task<{}>, channel<{}>, {} unnumbered values dropped before write {}",
                                device_name_, task_name_, in.channel, in.pending.size(), newest));
                in.pending.drop(in.pending.size());
            }
            if (in.blocks.front().values.size() != n)
                LogError(
                    fmt::format("device<{}>, dac task<{}>, channel<{}>, write {}: {} values beyond the {} of "
                                "the other channels dropped",
                                device_name_, task_name_, in.channel, newest, in.blocks.front().values.size() - n, n));
            // Only the common count moves into pending; the extra values of longer blocks are
            // dropped with their block.
            in.pending.append(in.blocks.front().values.data(), n * sizeof(double));
            in.blocks.pop_front();
        }
        // Kept so that run_set_data sends this number back with its result.
        write_number_ = newest;
        return true;
    }
}

// Writes the first n pending values of every channel with W-bit samples. The result socket is
// bound for this one write and its file is removed afterwards, so the endpoint exists only while a
// write is in progress.
template <unsigned W>
void SetData::run_set_data(std::uint64_t n)
{
    zmq::socket_t push(*zmq_context_, zmq::socket_type::push);
    // Lets the queued result leave after close.
    push.set(zmq::sockopt::linger, kResultLingerMs);
    push.set(zmq::sockopt::sndtimeo, kResultSendTimeoutMs);
    // It only sends: a client's frames are never read.
    push.set(zmq::sockopt::maxmsgsize, kSendOnlyInboundBytes);
    // Binding here, per write, is why RemoveIpcSocketFile runs at the end of each call.
    push.bind(result_endpoint_);

    std::shared_ptr<iiopp::Buffer> buffer;
    // The result carries the error's own text, without the kind in front.
    const invoke_result result = CatchAsResult<ZmqErrors::AsZmqError>(
        [&] {
            for (auto& in : inputs_) {
                // Scan channels left disabled are enabled here; any channel still disabled fails
                // the write.
                if (!capture_iio::IsEnabled(*in.output) && capture_iio::IsScanChannel(*in.output)) in.output->enable();
                if (!capture_iio::IsEnabled(*in.output))
                    throw std::runtime_error(fmt::format("channel<{}> can not enable.", in.channel));
            }
            // A NaN has no device value: refuse the write; retrying it would fail again.
            for (const auto& in : inputs_) {
                const double* v = in.pending.data();
                // Checked before a buffer is made. Dropping the n values keeps unnumbered values
                // from being retried each round, since they would fail again.
                if (std::any_of(v, v + n, [](double x) { return std::isnan(x); })) {
                    drop_pending(n);
                    throw std::runtime_error(fmt::format("channel<{}>, a value is not a number.", in.channel));
                }
            }
            try {
                // Other iiopp errors leave pending untouched, so unnumbered values are retried in
                // the next round.
                buffer = dac_->create_buffer2(n, true);
            } catch (const iiopp::error& e) {
                // Too many samples for the device's buffer: these values can never be written.
                if (e.code().value() == EINVAL) drop_pending(n);
                throw;
            }
            const std::uint64_t sample_size = buffer->sample_size();
            // Step counts W-bit values from one sample to the next; for example, a 6-byte sample
            // with 16-bit values gives a step of 3.
            const std::size_t step = static_cast<std::size_t>(sample_size / (W / 8));
            auto* area = static_cast<std::uint8_t*>(buffer->start());
            const std::uint64_t length = buffer->data_length();
            for (std::size_t i = 0; i < inputs_.size(); ++i) {
                auto* first = static_cast<std::uint8_t*>(buffer->first(*inputs_[i].output));
                // The last value sits (n-1)*step values after first and needs W/8 bytes. For
                // example, n=100, step 3, W=16 needs 99*3*2+2 = 596 bytes from first to the end of
                // the data.
                const bool inside =
                    first >= area && first < area + length &&
                    static_cast<std::uint64_t>(area + length - first) >= (n - 1) * step * (W / 8) + W / 8;
                if (!inside) throw std::runtime_error(fmt::format("channel<{}> can not enable.", inputs_[i].channel));
            }
            for (std::size_t i = 0; i < inputs_.size(); ++i)
                convert_channel_data<W>(i, static_cast<std::uint8_t*>(buffer->first(*inputs_[i].output)), n, step);
            buffer->push2();
            for (auto& in : inputs_)
                if (capture_iio::IsEnabled(*in.output)) in.output->disable();
            LogInfo(
                fmt::format("device<{}>, dac task<{}>, success write data count : {}", device_name_, task_name_, n));
            return invoke_result{0, "success."};
        },
        [&](int code, const char* text) {
            // An unknown exception carries no message to log.
            if (code == Code(ErrorCode::UnknownException))
                LogError(fmt::format("device<{}>, dac task<{}>, func<{}>, unknown exception", device_name_, task_name_,
                                     "run_set_data"));
            else
                LogError(fmt::format("device<{}>, dac task<{}>, func<{}>, {}, msg = \"{}\"", device_name_, task_name_,
                                     "run_set_data", ExceptionKindName(code), text));
            return invoke_result{code, text};
        });
    // The buffer is released and channels are disabled on the failure path as well as after
    // success.
    buffer.reset();
    for (auto& in : inputs_)
        if (capture_iio::IsEnabled(*in.output)) in.output->disable();
    const std::string text = to_json_format_string(result);
    // A numbered result is the JSON followed by the encoded number; the number part is sent only
    // if the first part was queued.
    if (write_number_) {
        const auto number = qm_protocol::EncodeWriteNumber(*write_number_);
        if (push.send(zmq::buffer(text), zmq::send_flags::sndmore))
            (void)push.send(zmq::buffer(number), zmq::send_flags::none);
    } else {
        (void)push.send(zmq::buffer(text), zmq::send_flags::none);
    }
    push.close();
    // A connected reader keeps its connection; the file goes at once.
    RemoveIpcSocketFile(result_endpoint_);
}

// Writes n converted values starting at first, with a stride of step*(W/8) bytes between values,
// then drops them from pending. It returns what ConvertOutput returns.
template <unsigned W>
std::size_t SetData::convert_channel_data(std::size_t i, std::uint8_t* first, std::uint64_t n, std::size_t step)
{
    auto& in = inputs_[i];
    const std::size_t nans =
        qm_capture::ConvertOutput<W>(in.pending.data(), n, in.multiplier, in.divisor, first, step * (W / 8));
    in.pending.drop(n);
    return nans;
}

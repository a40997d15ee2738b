// The reading bridge: a read of a started task's data from its queue into
// the caller's array, laid out and converted as the caller asked.
#include <algorithm>
#include <chrono>
#include <cstring>
#include <limits>
#include <mutex>
#include <vector>

#include "client/api_invoker.h"
#include "client/last_result.h"
#include "common/error_codes.h"
#include "common/task_name.h"

namespace {

using Clock = std::chrono::steady_clock;

// An interleaved read's samples straight into the caller's array (sample i
// of channel c at i * channels + c), converted as they arrive.
class InterleavedSampleSink : public SampleSink {
public:
    InterleavedSampleSink(double* data, const TaskChannelConvert* convert) : data_(data), convert_(convert) {}
    void Begin(std::size_t channels, std::size_t) override
    {
        if (channels_ == 0) channels_ = channels;
    }
    void Padding(std::size_t count) override
    {
        std::fill_n(At(written_), count * channels_, std::numeric_limits<double>::quiet_NaN());
        Convert(written_, count);
        written_ += count;
    }
    void Samples(const std::vector<SampleBlock>& blocks, std::size_t first, std::size_t count) override
    {
        if (blocks.size() < channels_) return;  // never: every block has all channels
        // In pieces that stay in the cache between the copy and the conversion.
        constexpr std::size_t kPiece = 512;
        for (std::size_t done = 0; done < count; done += kPiece) {
            const std::size_t piece = std::min(kPiece, count - done);
            double* to = At(written_ + done);
            from_.resize(channels_);
            for (std::size_t c = 0; c < channels_; ++c)
                from_[c] = blocks[c].raw() + (first + done) * sizeof(double);
            // Written in order: sample by sample, every channel's value.
            for (std::size_t i = 0; i < piece; ++i, to += channels_)
                for (std::size_t c = 0; c < channels_; ++c)
                    std::memcpy(to + c, from_[c] + i * sizeof(double), sizeof(double));
            Convert(written_ + done, piece);
        }
        written_ += count;
    }
    void Discard() override
    {
        channels_ = 0;
        written_ = 0;
    }
    // Samples per channel read.
    std::size_t Count() const { return channels_ == 0 ? 0 : written_; }

private:
    double* At(std::size_t i) const { return data_ + i * channels_; }
    void Convert(std::size_t from, std::size_t count) const
    {
        if (convert_ && count > 0)
            for (std::size_t c = 0; c < channels_; ++c)
                (*convert_)(c, At(from) + c, count, channels_);
    }

    double* data_;
    const TaskChannelConvert* convert_;
    std::size_t channels_ = 0;
    std::size_t written_ = 0;
    std::vector<const char*> from_;
};

}  // namespace

int ApiInvoker::InvokeQmDaqGetTaskData(const std::string& task, double* data, int samples_per_channel, int fill_mode,
                                       double timeout_seconds, const TaskChannelCheck* check,
                                       const TaskChannelConvert* convert)
{
    int ms = 0;
    if (const int refused = CheckDataArguments(task, data, samples_per_channel, fill_mode, timeout_seconds, ms))
        return refused;
    const auto slot = Find(task_data_queues_, task);
    const auto queue = slot ? slot->handle.load() : nullptr;
    if (!queue) {
        if (auto verdict = Verdict(task)) return StoreLastResult(*verdict);
        return StoreLastResult(slot ? ErrorCode::TaskNotStarted : ErrorCode::TaskNotFound);
    }
    if (check && !(*check)(queue->Entries())) return StoreLastResult(ChannelMismatch(task));
    // A task found gone stays gone once its last samples are read.
    if (auto loss = KnownLoss(task, false, queue.get()); loss && !queue->HasUnreadData()) return StoreLastResult(*loss);
    const auto read_start = Clock::now();
    const CallTime time = CallTime::After(ms);

    std::lock_guard lock(queue->ReadMutex());
    // While the read waits for nothing, the daemon is asked whether the task
    // still runs there; a verdict ends the wait.
    const TaskDataQueue::IdleCheck idle{
        [&] { return CheckDue(task, false, queue.get(), read_start); },
        [&] { (void)CheckTaskGone(task, CheckCause::Quiet, time, false, queue.get(), read_start); }};
    queue->SetIdleCheck(&idle);
    struct IdleCheckReset {
        TaskDataQueue& queue;
        ~IdleCheckReset() { queue.SetIdleCheck(nullptr); }
    } reset{*queue};
    const auto n = static_cast<std::size_t>(samples_per_channel);
    std::size_t k = 0;
    if (fill_mode == 0) {
        InterleavedSampleSink sink(data, convert);
        if (queue->Getter().Fill(n, sink, ms) == TaskDataGetter::Status::SamplesLost)
            return StoreLastResult(ErrorCode::SamplesLost);
        k = sink.Count();
    } else {
        // By channel the stride is the count read, known only at the end:
        // the values wait in the read buffer.
        auto& out = queue->ReadBuffer();
        // Emptied, capacity kept; a very large earlier read gives its memory back.
        constexpr std::size_t kKeptValues = std::size_t{1} << 20;
        for (auto& c : out) {
            c.clear();
            if (c.capacity() > kKeptValues) c.shrink_to_fit();
        }
        if (queue->Getter().GetData(n, out, ms) == TaskDataGetter::Status::SamplesLost)
            return StoreLastResult(ErrorCode::SamplesLost);
        if (!out.empty() && std::none_of(out.begin(), out.end(), [](const auto& c) { return c.empty(); })) {
            k = out[0].size();
            for (const auto& c : out)
                k = std::min(k, c.size());
            for (std::size_t c = 0; c < out.size(); ++c) {
                if (convert) (*convert)(c, out[c].data(), k, 1);
                std::memcpy(data + c * k, out[c].data(), k * sizeof(double));
            }
        }
    }
    if (k == 0) {
        // Nothing came: the next read asks, when this one did not.
        if (auto loss = NoteQuiet(task, false, queue.get(), read_start)) return StoreLastResult(*loss);
        return StoreLastResult(ErrorCode::Success);
    }
    (void)KnownLoss(task, false, queue.get(), true);
    return StoreLastResult({static_cast<int>(k), "success"});
}

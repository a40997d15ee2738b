// Handing a queue's samples to the reader: one loop, three kinds of read.
#include <algorithm>
#include <chrono>

#include "client/row_history.h"
#include "client/task_data_queue.h"
#include "common/attribute_names.h"

namespace {

using Clock = std::chrono::steady_clock;
using TaskData = TaskDataQueue::TaskData;

Clock::time_point Deadline(int timeout_ms)
{
    return Clock::now() + std::chrono::milliseconds(std::max(timeout_ms, 0));
}

// Skips up to count data samples of current; seen keeps them.
void Skip(TaskData& current, std::uint64_t count, RowHistory* seen = nullptr)
{
    count = std::min(count, current.count - current.start);
    if (seen) seen->Append(current.channels, current.start, count);
    current.start += count;
}

// Hands out m rows (pending padding first, then the lead) and empties
// current once it is read out; seen keeps the block's own rows.
void Read(TaskData& current, SampleSink& out, std::uint64_t m, RowHistory* seen = nullptr)
{
    const std::uint64_t padding = std::min(current.pad, m);
    if (padding > 0) out.Padding(padding);
    current.pad -= padding;
    const std::uint64_t lead = std::min(current.lead_count - current.lead_start, m - padding);
    if (lead > 0) out.Samples(current.lead, current.lead_start, lead);
    current.lead_start += lead;
    const std::uint64_t samples = m - padding - lead;
    if (samples > 0) {
        out.Samples(current.channels, current.start, samples);
        if (seen) seen->Append(current.channels, current.start, samples);
    }
    current.start += samples;
    if (current.available() == 0) current = TaskData{};
}

// The trigger offset seen from the read position, within the block.
std::uint64_t Offset(const TaskData& current)
{
    return std::min(current.offset, current.count - current.start);
}

}  // namespace

std::unique_ptr<TaskDataGetter> CreateTaskDataGetter(TaskDataQueue& queue, const std::string& mode,
                                                     const std::string& trigger_mode, std::uint32_t pretrigger)
{
    if (mode == kSamplingFinite && trigger_mode != qm_attr::kTriggerModeDefault)
        return std::make_unique<FinitTriggerTaskDataGetter>(queue, pretrigger);
    if (mode == kSamplingFinite) return std::make_unique<FinitNonTriggerTaskDataGetter>(queue);
    return std::make_unique<ContinuousNonTriggerTaskDataGetter>(queue);
}

TaskDataGetter::Status TaskDataGetter::Fill(std::size_t n, SampleSink& out, int timeout_ms)
{
    const auto deadline = Deadline(timeout_ms);
    std::uint64_t got = 0;
    for (bool first = true; got < n && queue_.Take(deadline); first = false) {
        TaskData& current = queue_.Current();
        if (!first && EndsBefore(current)) break;
        if (current.lost_before) {
            if (gap_ == Gap::EndsRead && got > 0) break;
            current.lost_before = false;
            if (gap_ == Gap::FailsRead) out.Discard();
            Lost();
            return Status::SamplesLost;
        }
        const Entry entry = Enter(current, first, got);
        if (entry == Entry::EndRead) break;
        if (entry == Entry::PassOver) continue;
        out.Begin(current.channels.size(), n);
        const std::uint64_t m = std::min<std::uint64_t>(current.available(), n - got);
        Read(current, out, m, Seen());
        got += m;
        // What is left of the block goes on from where this read ended.
        if (!current.empty()) current.offset = 0;
    }
    return Status::Ok;
}

bool FinitNonTriggerTaskDataGetter::EndsBefore(const TaskData& current) const
{
    return Offset(current) != 0;
}

TaskDataGetter::Entry FinitNonTriggerTaskDataGetter::Enter(TaskData& current, bool first, std::uint64_t)
{
    if (first) Skip(current, Offset(current));
    return Entry::Read;
}

FinitTriggerTaskDataGetter::FinitTriggerTaskDataGetter(TaskDataQueue& queue, std::uint32_t pretrigger)
    : TaskDataGetter(queue, Gap::FailsRead), pretrigger_(pretrigger), seen_(std::make_unique<RowHistory>(pretrigger))
{
}

FinitTriggerTaskDataGetter::~FinitTriggerTaskDataGetter() = default;

// The trigger goes to row P (the pretrigger count), once per segment: the
// daemon leads a segment's first block with the samples before its trigger
// that it did not send, so rows before those come from the blocks read
// before it, and only rows before the task's first sample (or lost ones)
// are padding (NaN, never a value a device could measure); samples are
// skipped when the block starts earlier. Padding is handed out as it is
// read, never held as a block of pretrigger size.
void FinitTriggerTaskDataGetter::Place(TaskData& current)
{
    const std::uint64_t offset = std::min(current.offset, current.count - current.start);
    if (offset >= pretrigger_) {
        Skip(current, offset - pretrigger_, seen_.get());
    } else {
        const std::uint64_t before = pretrigger_ - offset;
        const std::uint64_t earlier = std::min(before, seen_->Size());
        current.pad = before - earlier;
        if (earlier > 0) {
            current.lead = seen_->Last(earlier);
            current.lead_start = 0;
            current.lead_count = earlier;
        }
    }
    current.begins = false;
    in_segment_ = true;
}

void FinitTriggerTaskDataGetter::Lost()
{
    in_segment_ = false;
    seen_->Clear();
}

TaskDataGetter::Entry FinitTriggerTaskDataGetter::Enter(TaskData& current, bool, std::uint64_t got)
{
    if (current.begins) {
        if (got > 0) return Entry::EndRead;
        Place(current);
    } else if (!in_segment_) {
        // The rest of a segment whose beginning was lost.
        Skip(current, current.count - current.start, seen_.get());
        current = TaskData{};
        return Entry::PassOver;
    }
    return Entry::Read;
}

// The three ways of handing a queue's samples to the reader.
#include <algorithm>
#include <chrono>

#include "client/task_data_queue.h"

namespace {

using Clock = std::chrono::steady_clock;
using TaskData = TaskDataQueue::TaskData;

Clock::time_point Deadline(int timeout_ms)
{
    return Clock::now() + std::chrono::milliseconds(std::max(timeout_ms, 0));
}

// Skips up to count data samples of current.
void Skip(TaskData& current, std::uint64_t count)
{
    current.start += std::min(count, current.count - current.start);
}

// Hands out m rows (pending padding first) and empties current once it is
// read out.
void Read(TaskData& current, SampleSink& out, std::uint64_t m)
{
    const std::uint64_t padding = std::min(current.pad, m);
    const std::uint64_t samples = m - padding;
    if (padding > 0) out.Padding(padding);
    if (samples > 0) out.Samples(current.channels, current.start, samples);
    current.pad -= padding;
    current.start += samples;
    if (current.available() == 0) current = TaskData{};
}

// The trigger offset seen from the read position, within the block.
std::uint64_t Offset(const TaskData& current)
{
    return std::min(current.offset, current.count - current.start);
}

// A block left for the next read is no longer fresh.
void Leave(TaskData& current)
{
    if (!current.empty()) current.fresh = false;
}

}  // namespace

std::unique_ptr<TaskDataGetter> CreateTaskDataGetter(TaskDataQueue& queue, const std::string& mode,
                                                     const std::string& trigger_mode, std::uint32_t pretrigger)
{
    if (mode == "Finite" && trigger_mode != "Default")
        return std::make_unique<FinitTriggerTaskDataGetter>(queue, pretrigger);
    if (mode == "Finite") return std::make_unique<FinitNonTriggerTaskDataGetter>(queue);
    return std::make_unique<ContinuousNonTriggerTaskDataGetter>(queue);
}

// Runs across segments; a gap ends the read before it and is reported once by
// the next read, which then goes on after it.
TaskDataGetter::Status ContinuousNonTriggerTaskDataGetter::Fill(std::size_t n, SampleSink& out, int timeout_ms)
{
    const auto deadline = Deadline(timeout_ms);
    std::uint64_t got = 0;
    while (got < n && queue_.Take(deadline)) {
        TaskData& current = queue_.Current();
        if (current.lost_before) {
            if (got > 0) break;
            current.lost_before = false;
            return Status::SamplesLost;
        }
        out.Begin(current.channels.size(), n);
        const std::uint64_t m = std::min<std::uint64_t>(current.available(), n - got);
        Read(current, out, m);
        got += m;
        if (!current.empty()) current.offset = 0;
    }
    Leave(queue_.Current());
    return Status::Ok;
}

// Reads one segment from its trigger; a block opening the next segment ends
// the read. A gap inside the read fails it.
TaskDataGetter::Status FinitNonTriggerTaskDataGetter::Fill(std::size_t n, SampleSink& out, int timeout_ms)
{
    const auto deadline = Deadline(timeout_ms);
    std::uint64_t got = 0;
    bool first = true;
    while (got < n && queue_.Take(deadline)) {
        TaskData& current = queue_.Current();
        const std::uint64_t offset = Offset(current);
        if (!first && offset != 0) break;
        if (current.lost_before) {
            current.lost_before = false;
            out.Discard();
            return Status::SamplesLost;
        }
        out.Begin(current.channels.size(), n);
        if (first) Skip(current, offset);
        const std::uint64_t m = std::min<std::uint64_t>(current.available(), n - got);
        Read(current, out, m);
        got += m;
        if (!current.empty()) current.offset = 0;
        first = false;
    }
    Leave(queue_.Current());
    return Status::Ok;
}

// As the finite read, with the trigger of a fresh first block placed at the
// pretrigger position: the daemon leads the segment with the samples before
// it, so only a task that started fewer than that many samples before the
// trigger gets padding rows (NaN, never a value a device could measure);
// samples are skipped when the block starts earlier. Padding is handed out as
// it is read, never held as a block of pretrigger size.
TaskDataGetter::Status FinitTriggerTaskDataGetter::Fill(std::size_t n, SampleSink& out, int timeout_ms)
{
    if (n == 0) return Status::Ok;
    const auto deadline = Deadline(timeout_ms);
    std::uint64_t got = 0;
    bool first = true;
    while (got < n && queue_.Take(deadline)) {
        TaskData& current = queue_.Current();
        const std::uint64_t offset = Offset(current);
        if (!first && offset != 0) break;
        if (current.lost_before) {
            current.lost_before = false;
            out.Discard();
            return Status::SamplesLost;
        }
        out.Begin(current.channels.size(), n);
        std::uint64_t skip = 0;
        if (first && current.fresh) {
            if (offset < pretrigger_)
                current.pad = pretrigger_ - offset;
            else
                skip = offset - pretrigger_;
            Skip(current, skip);
        }
        current.fresh = false;
        const std::uint64_t m = std::min<std::uint64_t>(current.available(), n - got);
        Read(current, out, m);
        got += m;
        if (!current.empty()) current.offset = offset > skip + m ? offset - skip - m : 0;
        first = false;
    }
    Leave(queue_.Current());
    return Status::Ok;
}

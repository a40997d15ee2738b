// Data-ready step of the single-device collector: the blocks of one capture
// cycle are cut at the "DIN1" trigger records and every piece of a segment
// goes to the client on every sending channel as {TaskDataHeader, values}.
#include <fmt/format.h>
#include <oneapi/tbb/parallel_for.h>

#include <algorithm>
#include <cassert>
#include <cstring>
#include <limits>
#include <string>
#include <vector>

#include "TaskManager/taskdata/TaskDataCollector.h"
#include "common/happens_before.h"
#include "common/task_data_message.h"
#include "common/log.h"

namespace qm_protocol {

namespace {

// Records that cut a block of n values into segments in order: the first
// starts at 0, each where the one before ends, the last ends at n, and a
// trigger lies inside its segment.
bool RecordsCutTheBlock(const std::vector<qm_capture::TriggerInfo>& records, std::uint64_t n)
{
    std::uint64_t at = 0;
    for (const auto& r : records) {
        if (r.start != at || r.end < r.start || r.end > n) {
            return false;
        }
        if (r.trigger != qm_capture::kNoTrigger && (r.trigger < r.start || r.trigger >= r.end)) {
            return false;
        }
        at = r.end;
    }
    return !records.empty() && at == n;
}

}  // namespace

void single_device_task_data_collector::drop_oldest_blocks()
{
    for (auto& entry : channels_) {
        if (!entry.blocks.empty()) {
            entry.drop_oldest();
        }
    }
}

bool single_device_task_data_collector::cut_at_triggers(const std::vector<qm_capture::TriggerInfo>& records,
                                                        std::uint64_t n, std::vector<segment_piece>& pieces)
{
    pieces.clear();
    if (!RecordsCutTheBlock(records, n)) {
        return false;
    }
    // A segment runs from its rising edge's record to DIN1's next falling
    // edge. The capture carries DIN1's level across blocks, so a record
    // without trigger at the block's start goes on with the segment of the
    // block before when that one was sent (and is nothing of this task's
    // otherwise: a line that was high when the task started). Values not
    // sent stay as history before the next trigger, whose piece takes in
    // those of this block: a block's pieces thus always start at 0.
    bool open = open_;
    bool unsent = false;
    for (const auto& r : records) {
        if (r.trigger == qm_capture::kNoTrigger) {
            if (r.end > r.start) {
                if (r.start == 0 && open) {
                    pieces.push_back({0, r.end, kSegmentContinues});
                } else {
                    unsent = true;
                }
            }
            if (r.end < n) {
                open = false;  // DIN1 fell at r.end
            }
            continue;
        }
        const std::uint64_t start = unsent ? 0 : r.start;
        pieces.push_back({start, r.end, r.trigger - start});
        unsent = false;
        open = r.end == n;
    }
    open_ = open;
    return true;
}

void single_device_task_data_collector::on_data_ready()
{
    if (devices_.empty() || devices_.front().din1_index >= channels_.size()) {
        drop_oldest_blocks();
        return;
    }
    data_block& din1 = channels_[devices_.front().din1_index].blocks.front();
    const std::uint64_t n = din1.samples.size();
    // Every channel's block is cut to the "DIN1" length (or padded with NaN,
    // which no device measures), so that every piece indexes inside every
    // block.
    for (auto& entry : channels_) {
        auto& samples = entry.blocks.front().samples;
        if (samples.size() != n) {
            samples.resize(n, std::numeric_limits<double>::quiet_NaN());
        }
    }
    if (!trigger_.triggered) {
        // No trigger: the whole block goes.
        dispatch({{0, n, 0}});
        return;
    }
    const std::uint64_t index = din1.sampling_index();
    if (index != history_end_) {
        // The history does not run up to this block: it cannot lead its
        // segment, and a segment of the blocks before does not go on here.
        for (auto& history : history_) {
            history.clear();
        }
        open_ = false;
    }
    std::vector<segment_piece> pieces;
    if (!cut_at_triggers(din1.triggers, n, pieces)) {
        LogError("task<\"{}\">, sampling index = \"{}\", trigger records do not fit the block, block skipped",
                 task_name_, din1.sampling_index());
        drop_oldest_blocks();
        skip_segment_number();
        // What comes next does not follow on from the history.
        history_end_ = ~std::uint64_t{0};
        return;
    }
    history_end_ = index + din1.sample_count();

    // Values [length, n) are not sent.
    const std::uint64_t length = pieces.empty() ? 0 : pieces.back().end;
    const bool sends_trigger =
        std::any_of(pieces.begin(), pieces.end(), [](const auto& p) { return p.offset != kSegmentContinues; });
    // The unsent tail's values, held past the cut below.
    std::vector<sample_values> blocks;
    if (n > length) {
        blocks.reserve(channels_.size());
        for (const auto& entry : channels_) {
            blocks.push_back(entry.blocks.front().samples);
        }
    }
    if (!pieces.empty() && pieces.front().offset != kSegmentContinues) {
        put_history_in_front(pieces, length);
    } else {
        for (auto& entry : channels_) {
            entry.blocks.front().samples.resize(length);
        }
    }
    // What is not sent stays as history for the next trigger.
    for (std::size_t i = 0; i < channels_.size(); ++i) {
        if (sends_trigger) {
            history_[i].clear();
        }
        if (!blocks.empty()) {
            history_[i].append(blocks[i].data() + length, static_cast<std::size_t>(n - length));
        }
    }
    if (pieces.empty()) {
        drop_oldest_blocks();
        return;
    }
    dispatch(pieces);
}

void single_device_task_data_collector::put_history_in_front(std::vector<segment_piece>& pieces, std::uint64_t length)
{
    std::uint64_t lead = 0;
    for (std::size_t i = 0; i < channels_.size(); ++i) {
        if (history_[i].capacity() != 0) {
            lead = history_[i].size();
            break;
        }
    }
    for (std::size_t i = 0; i < channels_.size(); ++i) {
        auto& samples = channels_[i].blocks.front().samples;
        if (history_[i].capacity() == 0 || lead == 0) {
            // Nothing to lead with, or a receive-only entry, which sends nothing.
            samples.resize(length);
            continue;
        }
        // Every sending entry kept the same values of its channel.
        assert(history_[i].size() == lead);
        std::vector<double> joined(lead + length);
        history_[i].copy_to(joined.data());
        if (length > 0) {
            std::memcpy(joined.data() + lead, samples.data(), length * sizeof(double));
        }
        samples = sample_values(std::move(joined));
    }
    if (lead == 0) {
        return;
    }
    for (std::size_t k = 0; k < pieces.size(); ++k) {
        auto& p = pieces[k];
        p.start = k == 0 ? 0 : p.start + lead;
        p.end += lead;
        if (k == 0) {
            p.offset += lead;
        }
    }
}

void single_device_task_data_collector::dispatch(const std::vector<segment_piece>& pieces)
{
    const std::uint64_t first = segment_counter_;
    std::vector<send_progress> progress(channels_.size());
    for (std::size_t i = 0; i < channels_.size(); ++i) {
        progress[i].block = channels_[i].take_oldest();
    }
    // What goes out at once is sent here; entries whose client holds them up
    // wait side by side on workers.
    std::vector<std::size_t> waiting;
    for (std::size_t i = 0; i < channels_.size(); ++i) {
        send_entry(i, progress[i], pieces, first, false);
        if (!progress[i].done) {
            waiting.push_back(i);
        }
    }
    if (!waiting.empty()) {
        // In to the tasks and back out, as oneTBB orders it.
        QM_HAPPENS_BEFORE(&waiting);
        tbb::parallel_for(tbb::blocked_range<std::size_t>(0, waiting.size(), 1),
                          [&](const tbb::blocked_range<std::size_t>& r) {
                              QM_HAPPENS_AFTER(&waiting);
                              for (std::size_t k = r.begin(); k != r.end(); ++k) {
                                  send_entry(waiting[k], progress[waiting[k]], pieces, first, true);
                              }
                              QM_HAPPENS_BEFORE(&progress);
                          });
        QM_HAPPENS_AFTER(&progress);
    }
    // Every entry consumed its block, so the numbers move on in any case.
    segment_counter_ += pieces.size();
    sent_segments_ += pieces.size();
    for (const auto& piece : pieces) {
        sent_values_ += piece.end - piece.start;
    }
    for (const auto& p : progress) {
        unsent_segments_ += p.unsent;
    }
    for (const auto& p : progress) {
        if (!p.error.empty()) {
            LogError("collect data exception, task = \"{}\", {}", task_name_, p.error);
            break;
        }
    }
}

void single_device_task_data_collector::send_entry(std::size_t index, send_progress& progress,
                                                   const std::vector<segment_piece>& pieces,
                                                   std::uint64_t first_segment, bool wait)
{
    zmq::socket_t* push = channels_[index].push.get();
    if (push == nullptr) {
        progress.done = true;
        return;
    }
    const std::size_t total = progress.block.samples.size();
    try {
        while (progress.record < pieces.size()) {
            const auto& piece = pieces[progress.record];
            if (!progress.header_sent) {
                zmq::message_t header = MakeTaskDataHeaderPart({first_segment + progress.record, piece.offset});
                const SendOutcome sent = send_part(*push, header, true, wait);
                if (sent == SendOutcome::WouldBlock) {
                    return;
                }
                if (sent == SendOutcome::Stopped) {
                    break;
                }
                if (sent == SendOutcome::TimedOut) {
                    // Its values alone would be read as a message without header.
                    LogError("dispatch info time out, lost {} points", total);
                    ++progress.unsent;
                    ++progress.record;
                    continue;
                }
                progress.header_sent = true;
            }
            zmq::message_t values = progress.block.samples.part(piece.start, piece.end - piece.start);
            const SendOutcome sent = send_part(*push, values, false, wait);
            if (sent == SendOutcome::WouldBlock) {
                return;
            }
            if (sent == SendOutcome::Stopped) {
                break;
            }
            if (sent == SendOutcome::TimedOut) {
                LogError("dispatch msg time out , lost {} points", total);
                ++progress.unsent;
            }
            progress.header_sent = false;
            ++progress.record;
        }
    } catch (const zmq::error_t& e) {
        progress.error = fmt::format("zmq::error_t, code = \"{}\", msg = \"{}\"", e.num(), e.what());
    } catch (const std::exception& e) {
        progress.error = fmt::format("std::exception, msg = \"{}\"", e.what());
    } catch (...) {
        progress.error = "unknown exception";
    }
    // What a stop or an error cut off.
    progress.unsent += pieces.size() - progress.record;
    progress.done = true;
}

}  // namespace qm_protocol

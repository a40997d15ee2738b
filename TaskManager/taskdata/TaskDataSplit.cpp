// Data-ready step of the single-device collector: the blocks of one capture
// cycle are cut at the "DIN1" trigger records and every segment of every
// sending channel goes to the client as {TaskDataHeader, values}.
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
#include "common/task_data_header.h"
#include "common/log.h"

namespace qm_protocol {

namespace {

// Records that index inside a block of n values: start <= end <= n.
bool RecordsFit(const std::vector<qm_capture::TriggerInfo>& records, std::uint64_t n)
{
    return std::all_of(records.begin(), records.end(), [n](const auto& r) { return r.start <= r.end && r.end <= n; });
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

void single_device_task_data_collector::on_data_ready()
{
    if (devices_.empty() || devices_.front().din1_index >= channels_.size()) {
        drop_oldest_blocks();
        return;
    }
    data_block& din1 = channels_[devices_.front().din1_index].blocks.front();
    const std::uint64_t n = din1.samples.size();
    // Every channel's block is cut to the "DIN1" length (or padded with NaN,
    // which no device measures), so that every record indexes inside every
    // block.
    for (auto& entry : channels_) {
        auto& samples = entry.blocks.front().samples;
        if (samples.size() != n) {
            samples.resize(n, std::numeric_limits<double>::quiet_NaN());
        }
    }
    if (!trigger_.triggered) {
        // No trigger: the whole block goes.
        din1.triggers.assign(1, {0, 0, n});
        on_split_data_by_trigger_info_and_dispatch();
        return;
    }
    if (din1.triggers.empty() || !RecordsFit(din1.triggers, n)) {
        LogError("task<\"{}\">, sampling index = \"{}\", trigger records do not fit the block, block skipped",
                 task_name_, din1.sampling_index());
        drop_oldest_blocks();
        skip_segment_number();
        return;
    }
    const std::uint64_t index = din1.sampling_index();
    if (index != history_end_) {
        // The history does not run up to this block: it cannot lead its segment.
        for (auto& history : history_) {
            history.clear();
        }
    }
    history_end_ = index + din1.sample_count();

    std::uint64_t length = n;
    const qm_capture::TriggerInfo last = din1.triggers.back();
    if (last.trigger == qm_capture::kNoTrigger && last.end != last.start) {
        // The block ends in a segment without trigger: that tail is not sent.
        din1.triggers.pop_back();
        length = n + last.start - last.end;
        if (!RecordsFit(din1.triggers, length)) {
            LogError("task<\"{}\">, sampling index = \"{}\", trigger records do not fit the block, block skipped",
                     task_name_, din1.sampling_index());
            drop_oldest_blocks();
            skip_segment_number();
            return;
        }
    }
    auto& records = din1.triggers;
    const bool sends_trigger =
        std::any_of(records.begin(), records.end(), [](const auto& r) { return r.trigger != qm_capture::kNoTrigger; });
    // The history leads a segment with a trigger that starts the block: what
    // came before it follows on without a gap.
    const bool lead =
        !records.empty() && records.front().start == 0 && records.front().trigger != qm_capture::kNoTrigger;
    // The unsent tail's values, held past the cut below (none when all goes).
    const std::vector<sample_values> blocks = [this, n, length] {
        std::vector<sample_values> out;
        if (n > length) {
            out.reserve(channels_.size());
            for (const auto& entry : channels_) {
                out.push_back(entry.blocks.front().samples);
            }
        }
        return out;
    }();
    if (lead) {
        put_history_in_front(records, length);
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
    on_split_data_by_trigger_info_and_dispatch();
}

void single_device_task_data_collector::put_history_in_front(std::vector<qm_capture::TriggerInfo>& records,
                                                             std::uint64_t length)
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
    for (std::size_t k = 0; k < records.size(); ++k) {
        auto& r = records[k];
        r.start = k == 0 ? 0 : r.start + lead;
        r.end += lead;
        if (r.trigger != qm_capture::kNoTrigger) {
            r.trigger += lead;
        }
    }
}

void single_device_task_data_collector::on_split_data_by_trigger_info_and_dispatch()
{
    // Copied: the "DIN1" block leaves its queue below.
    const std::vector<qm_capture::TriggerInfo> records = channels_[devices_.front().din1_index].blocks.front().triggers;
    const std::uint64_t first = segment_counter_;
    std::vector<send_progress> progress(channels_.size());
    for (std::size_t i = 0; i < channels_.size(); ++i) {
        progress[i].block = channels_[i].take_oldest();
    }
    // What goes out at once is sent here; entries whose client holds them up
    // wait side by side on workers.
    std::vector<std::size_t> waiting;
    for (std::size_t i = 0; i < channels_.size(); ++i) {
        send_entry(i, progress[i], records, first, false);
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
                                  send_entry(waiting[k], progress[waiting[k]], records, first, true);
                              }
                              QM_HAPPENS_BEFORE(&progress);
                          });
        QM_HAPPENS_AFTER(&progress);
    }
    // Every entry consumed its block, so the numbers move on in any case.
    segment_counter_ += records.size();
    sent_segments_ += records.size();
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
                                                   const std::vector<qm_capture::TriggerInfo>& records,
                                                   std::uint64_t first_segment, bool wait)
{
    zmq::socket_t* push = channels_[index].push.get();
    if (push == nullptr) {
        progress.done = true;
        return;
    }
    const std::size_t total = progress.block.samples.size();
    try {
        while (progress.record < records.size()) {
            const auto& record = records[progress.record];
            if (!progress.header_sent) {
                zmq::message_t header(kTaskDataHeaderSize);
                StoreTaskDataHeader(static_cast<std::uint8_t*>(header.data()),
                                    {first_segment + progress.record, record.trigger - record.start});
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
            zmq::message_t values = progress.block.samples.part(record.start, record.end - record.start);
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
    progress.unsent += records.size() - progress.record;
    progress.done = true;
}

}  // namespace qm_protocol

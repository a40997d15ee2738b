// Data-ready step of the single-device collector: the blocks of one capture
// cycle are cut at the "DIN1" trigger records and every segment of every
// sending channel goes to the client as {TaskDataHeader, values}.
#include <fmt/format.h>
#include <oneapi/tbb/parallel_for.h>

#include <algorithm>
#include <string>
#include <vector>

#include "TaskManager/TaskDataCollector.h"
#include "TaskManager/TaskDataHeader.h"
#include "common/log.h"

namespace qm_protocol {

namespace {

// Records that index inside a block of n values: start <= end <= n.
bool RecordsFit(const std::vector<qm_capture::TriggerInfo>& records, std::uint64_t n) {
    return std::all_of(records.begin(), records.end(),
                       [n](const auto& r) { return r.start <= r.end && r.end <= n; });
}

}  // namespace

void single_device_task_data_collector::drop_oldest_blocks() {
    for (auto& entry : channels_) {
        if (!entry.blocks.empty()) {
            entry.blocks.pop_front();
        }
    }
}

void single_device_task_data_collector::on_data_ready() {
    if (devices_.empty() || devices_.front().din1_index >= channels_.size()) {
        drop_oldest_blocks();
        return;
    }
    data_block& din1 = channels_[devices_.front().din1_index].blocks.front();
    const std::uint64_t n = din1.samples.size();
    if (din1.triggers.empty() || !RecordsFit(din1.triggers, n)) {
        LogError("task<\"{}\">, sampling index = \"{}\", trigger records do not fit the block, block skipped",
                 task_name_, din1.sampling_index());
        drop_oldest_blocks();
        return;
    }

    std::uint64_t length = n;
    const qm_capture::TriggerInfo last = din1.triggers.back();
    if (last.trigger == qm_capture::kNoTrigger && last.end != last.start) {
        // The block ends in a segment without trigger: that tail goes.
        din1.triggers.pop_back();
        length = n + last.start - last.end;
        if (!RecordsFit(din1.triggers, length)) {
            LogError("task<\"{}\">, sampling index = \"{}\", trigger records do not fit the block, block skipped",
                     task_name_, din1.sampling_index());
            drop_oldest_blocks();
            return;
        }
    }
    // Every channel's block is cut (or padded with 0.0) to the "DIN1" length,
    // so that every record indexes inside every block.
    for (auto& entry : channels_) {
        auto& samples = entry.blocks.front().samples;
        if (samples.size() != length) {
            samples.resize(length, 0.0);
        }
    }
    on_split_data_by_trigger_info_and_dispatch();
}

void single_device_task_data_collector::on_split_data_by_trigger_info_and_dispatch() {
    // Copied: the "DIN1" block leaves its queue during the parallel step.
    const std::vector<qm_capture::TriggerInfo> records = channels_[devices_.front().din1_index].blocks.front().triggers;
    const std::uint64_t first = segment_counter_;
    std::vector<std::string> errors(channels_.size());
    std::vector<char> failed(channels_.size(), 0);
    tbb::parallel_for(tbb::blocked_range<std::size_t>(0, channels_.size(), 1),
                      [&](const tbb::blocked_range<std::size_t>& r) {
                          for (std::size_t i = r.begin(); i != r.end(); ++i) {
                              failed[i] = send_entry(i, records, first, errors[i]) ? 0 : 1;
                          }
                      });
    // Every entry consumed its block, so the numbers move on in any case.
    segment_counter_ += records.size();
    for (std::size_t i = 0; i < channels_.size(); ++i) {
        if (failed[i]) {
            LogError("collect data exception, task = \"{}\", {}", task_name_, errors[i]);
            break;
        }
    }
}

bool single_device_task_data_collector::send_entry(std::size_t index,
                                                   const std::vector<qm_capture::TriggerInfo>& records,
                                                   std::uint64_t first_segment, std::string& error) {
    channel_entry& entry = channels_[index];
    const data_block block = std::move(entry.blocks.front());
    entry.blocks.pop_front();
    if (!entry.push) {
        return true;
    }
    const std::size_t total = block.samples.size();
    try {
        for (std::size_t i = 0; i < records.size(); ++i) {
            const auto& record = records[i];
            zmq::message_t header(kTaskDataHeaderSize);
            StoreTaskDataHeader(static_cast<std::uint8_t*>(header.data()),
                                {first_segment + i, record.trigger - record.start});
            const SendOutcome sent = send_part(*entry.push, header, true);
            if (sent == SendOutcome::Stopped) {
                return true;
            }
            if (sent == SendOutcome::TimedOut) {
                // Its values alone would be read as a message without header.
                LogError("dispatch info time out, lost {} points", total);
                continue;
            }
            zmq::message_t values = block.samples.part(record.start, record.end - record.start);
            const SendOutcome sent_values = send_part(*entry.push, values, false);
            if (sent_values == SendOutcome::TimedOut) {
                LogError("dispatch msg time out , lost {} points", total);
            } else if (sent_values == SendOutcome::Stopped) {
                return true;
            }
        }
    } catch (const zmq::error_t& e) {
        error = fmt::format("zmq::error_t, code = \"{}\", msg = \"{}\"", e.num(), e.what());
        return false;
    } catch (const std::exception& e) {
        error = fmt::format("std::exception, msg = \"{}\"", e.what());
        return false;
    } catch (...) {
        error = "unknown exception";
        return false;
    }
    return true;
}

}  // namespace qm_protocol

// Data-ready step of the single-device collector: the blocks of one capture
// cycle are cut at the "DIN1" trigger records and every segment of every
// sending channel goes to the client as {TaskDataHeader, values}.
#include <fmt/format.h>
#include <oneapi/tbb/parallel_for.h>

#include <algorithm>
#include <string>
#include <vector>

#include "TaskManager/taskdata/TaskDataCollector.h"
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
    if (din1.triggers.empty() || !RecordsFit(din1.triggers, n)) {
        LogError("task<\"{}\">, sampling index = \"{}\", trigger records do not fit the block, block skipped",
                 task_name_, din1.sampling_index());
        drop_oldest_blocks();
        skip_segment_number();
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
            skip_segment_number();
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
        tbb::parallel_for(tbb::blocked_range<std::size_t>(0, waiting.size(), 1),
                          [&](const tbb::blocked_range<std::size_t>& r) {
                              for (std::size_t k = r.begin(); k != r.end(); ++k) {
                                  send_entry(waiting[k], progress[waiting[k]], records, first, true);
                              }
                          });
    }
    // Every entry consumed its block, so the numbers move on in any case.
    segment_counter_ += records.size();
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
    progress.done = true;
}

}  // namespace qm_protocol

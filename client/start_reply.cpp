/*
 * Turns the daemon's start-task reply into StartTaskInfo. The ADC part, when present, gives the
 * trigger mode, the pretrigger, the sampling mode, the sample memory, the block size and one entry
 * per channel. The DAC part, when present, gives its entries and a key for each device. Entries
 * are appended, so info is expected to start empty.
 */
#include "client/start_reply.h"

#include "common/protocol.h"
#include "common/string_util.h"

namespace {

void AddEntries(const std::vector<DeviceChannelList>& lists, std::vector<TaskChannelEntry>& entries)
{
    // Each list's channels string is split on commas, and every piece becomes one entry paired
    // with that list's device.
    for (const auto& list : lists)
        for (auto& channel : Split(list.channels, ","))
            entries.push_back({std::move(channel), list.device});
}

}  // namespace

void ParseStartTaskResultJson(const std::string& message, StartTaskInfo& info)
{
    const TaskStartReply reply = qm_protocol::kStartTask.ReadReply(message);
    if (reply.adc) {
        const AdcStartInfo& adc = *reply.adc;
        info.trigger_mode = adc.trigger_mode;
        info.pretrigger = adc.pretrigger_sample_size;
        // A device may keep the continuous size as written
        // (qm_attr::kContinuousSamplingSize) instead of its largest finite size.
        info.sampling_mode = adc.sampling_size >= adc.sampling_size_max ? kSamplingContinuous : kSamplingFinite;
        info.sample_memory = adc.sample_memory;
        info.block_values = adc.block_values;
        AddEntries(adc.device_channels, info.adc_entries);
    }
    if (reply.dac) {
        AddEntries(reply.dac->device_channels, info.dac_entries);
        for (const auto& list : reply.dac->device_channels)
            if (!list.key.empty()) info.dac_keys[list.device] = list.key;
    }
}

#pragma once
// What the library takes from the start reply of "QmDaqStartTask"
// (common/start_reply.h).
#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "client/task_data_queue.h"

struct StartTaskInfo {
    std::vector<TaskChannelEntry> adc_entries;
    std::string sampling_mode;  // kSamplingContinuous or kSamplingFinite
    std::string trigger_mode;
    std::uint32_t pretrigger = 0;
    // Bytes the library may hold for the task and values per channel in each
    // block, when the daemon says (0: not said).
    std::uint64_t sample_memory = 0;
    std::uint64_t block_values = 0;
    std::vector<TaskChannelEntry> dac_entries;
    // Output device -> the key of its output's endpoints, when given.
    std::map<std::string, std::string> dac_keys;
};

// Reads message into info; "" reads as no entries. Throws (boost
// property_tree errors, std::exception) when the reply cannot be read: the
// library then cannot receive the task's data and says so.
void ParseStartTaskResultJson(const std::string& message, StartTaskInfo& info);

#pragma once
// The start replies, written and read here only.
//
// A device part's reply to "StartAdcTask" or "StartDacTask": pretty JSON
// {"device", "channels"} plus, for an input part, "block_values", for an
// output part "key" (common/output_write.h).
//
// block_values, the values per channel in each block of the capture, is one
// quantity on both hops: written "block_values" by a device part and
// "block_size" in the task's "adc_info".
//
// A task's reply to "QmDaqStartTask": pretty JSON {"adc_info", "dac_info"}
// whose values are strings holding a compact JSON description again, "" for
// a part the task does not have. Every value is a JSON string.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

struct DeviceStartReply {
    std::string device;
    std::string channels;  // names joined by ","
    // Values per channel in each block the device's capture publishes; input
    // parts only, 0 (not written) for an output part.
    std::uint64_t block_values = 0;
    // The output's key; output parts only, "" (not written) otherwise.
    std::string key{};
};

std::string WriteDeviceStartReply(const DeviceStartReply& reply);
// Throws (boost::property_tree errors, std::invalid_argument) when text is
// not such a reply.
DeviceStartReply ReadDeviceStartReply(const std::string& text);

// One element of "device_channels".
struct DeviceChannelList {
    std::string device;
    std::string channels;  // names joined by ","
    // The output's key in "dac_info" (after "channels"); "" when not written.
    std::string key{};

    bool operator==(const DeviceChannelList&) const = default;
};

struct AdcStartInfo {
    std::uint64_t sampling_size_min = 0;
    std::uint64_t sampling_size_max = 0;
    std::uint64_t sampling_size = 0;
    std::string trigger_mode;
    std::uint32_t pretrigger_sample_size = 0;
    std::vector<DeviceChannelList> device_channels;
    // Bytes the library may hold for the task, and values per block of the
    // capture ("block_size"); written when not 0 (before "device_channels").
    std::uint64_t sample_memory = 0;
    std::uint64_t block_values = 0;

    bool operator==(const AdcStartInfo&) const = default;
};

struct DacStartInfo {
    std::vector<DeviceChannelList> device_channels;

    bool operator==(const DacStartInfo&) const = default;
};

struct TaskStartReply {
    std::optional<AdcStartInfo> adc;  // none: "adc_info" is ""
    std::optional<DacStartInfo> dac;  // none: "dac_info" is ""

    bool operator==(const TaskStartReply&) const = default;
};

// The compact descriptions and the pretty outer object. Throw what the JSON
// writer throws.
std::string WriteAdcInfo(const AdcStartInfo& info);
std::string WriteDacInfo(const DacStartInfo& info);
std::string WriteTaskStartReply(const TaskStartReply& reply);

// "" and a description without members read as no part. Throws
// (boost::property_tree errors, std::invalid_argument naming the member) on a
// text that is not JSON, a member missing or a number out of its range.
TaskStartReply ReadTaskStartReply(const std::string& message);

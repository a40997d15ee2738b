#include "client/start_reply.h"

#include <boost/property_tree/ptree.hpp>

#include <charconv>
#include <stdexcept>

#include "common/json_util.h"
#include "common/string_util.h"

namespace pt = boost::property_tree;

namespace {

template <class T>
T ReadNumber(const pt::ptree& tree, const char* name)
{
    const std::string text = tree.get<std::string>(name);
    T value{};
    const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (ec != std::errc() || end != text.data() + text.size())
        throw std::invalid_argument(std::string("start reply: \"") + name + "\" is not a number within its range: \"" +
                                    text + "\"");
    return value;
}

void ReadDeviceChannels(const pt::ptree& tree, std::vector<TaskChannelEntry>& entries)
{
    for (const auto& [key, item] : tree.get_child("device_channels")) {
        const std::string device = item.get<std::string>("device");
        for (auto& channel : Split(item.get<std::string>("channels"), ","))
            entries.push_back({std::move(channel), device});
    }
}

}  // namespace

void ParseAdcTaskInfo(const pt::ptree& tree, StartTaskInfo& info)
{
    if (tree.empty()) return;
    (void)ReadNumber<std::uint64_t>(tree, "sampling_size_min");
    const auto size_max = ReadNumber<std::uint64_t>(tree, "sampling_size_max");
    const auto size = ReadNumber<std::uint64_t>(tree, "sampling_size");
    info.trigger_mode = tree.get<std::string>("trigger_mode");
    // The daemon writes the pretrigger count unsigned; -1 arrives as 4294967295.
    info.pretrigger = ReadNumber<std::uint32_t>(tree, "pretrigger_sample_size");
    // A device may keep the continuous size as written (4294967295) instead
    // of its largest finite size.
    info.sampling_mode = size >= size_max ? "Continuous" : "Finite";
    if (tree.count("sample_memory") != 0) info.sample_memory = ReadNumber<std::uint64_t>(tree, "sample_memory");
    if (tree.count("block_size") != 0) info.block_size = ReadNumber<std::uint64_t>(tree, "block_size");
    ReadDeviceChannels(tree, info.adc_entries);
}

void ParseDacTaskInfo(const pt::ptree& tree, StartTaskInfo& info)
{
    if (tree.empty()) return;
    ReadDeviceChannels(tree, info.dac_entries);
}

void ParseStartTaskResultJson(const std::string& message, StartTaskInfo& info)
{
    if (message.empty()) return;
    const pt::ptree reply = ReadJson(message);
    const std::string adc = reply.get<std::string>("adc_info");
    const std::string dac = reply.get<std::string>("dac_info");
    if (!adc.empty()) ParseAdcTaskInfo(ReadJson(adc), info);
    if (!dac.empty()) ParseDacTaskInfo(ReadJson(dac), info);
}

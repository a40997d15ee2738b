#include "common/start_reply.h"

#include <boost/property_tree/ptree.hpp>

#include <charconv>
#include <stdexcept>

#include "common/json_util.h"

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

pt::ptree DeviceChannelsTree(const std::vector<DeviceChannelList>& lists)
{
    pt::ptree array;
    for (const auto& list : lists) {
        pt::ptree item;
        item.put("device", list.device);
        item.put("channels", list.channels);
        array.push_back(std::make_pair(std::string(), std::move(item)));
    }
    return array;
}

std::vector<DeviceChannelList> ReadDeviceChannels(const pt::ptree& tree)
{
    std::vector<DeviceChannelList> lists;
    for (const auto& [key, item] : tree.get_child("device_channels"))
        lists.push_back({item.get<std::string>("device"), item.get<std::string>("channels")});
    return lists;
}

}  // namespace

std::string WriteDeviceStartReply(const DeviceStartReply& reply)
{
    pt::ptree tree;
    tree.put("device", reply.device);
    tree.put("channels", reply.channels);
    if (reply.block_values != 0) tree.put("block_values", std::to_string(reply.block_values));
    return WritePrettyJson(tree);
}

DeviceStartReply ReadDeviceStartReply(const std::string& text)
{
    const pt::ptree tree = ReadJson(text);
    DeviceStartReply reply{tree.get<std::string>("device"), tree.get<std::string>("channels")};
    if (tree.find("block_values") != tree.not_found())
        reply.block_values = ReadNumber<std::uint64_t>(tree, "block_values");
    return reply;
}

std::string WriteAdcInfo(const AdcStartInfo& info)
{
    pt::ptree tree;
    tree.put("sampling_size_min", std::to_string(info.sampling_size_min));
    tree.put("sampling_size_max", std::to_string(info.sampling_size_max));
    tree.put("sampling_size", std::to_string(info.sampling_size));
    tree.put("trigger_mode", info.trigger_mode);
    tree.put("pretrigger_sample_size", std::to_string(info.pretrigger_sample_size));
    if (info.sample_memory != 0) tree.put("sample_memory", std::to_string(info.sample_memory));
    if (info.block_size != 0) tree.put("block_size", std::to_string(info.block_size));
    tree.add_child("device_channels", DeviceChannelsTree(info.device_channels));
    return WriteCompactJson(tree);
}

std::string WriteDacInfo(const DacStartInfo& info)
{
    pt::ptree tree;
    tree.add_child("device_channels", DeviceChannelsTree(info.device_channels));
    return WriteCompactJson(tree);
}

std::string WriteTaskStartReply(const TaskStartReply& reply)
{
    pt::ptree tree;
    tree.put("adc_info", reply.adc ? WriteAdcInfo(*reply.adc) : std::string());
    tree.put("dac_info", reply.dac ? WriteDacInfo(*reply.dac) : std::string());
    return WritePrettyJson(tree);
}

TaskStartReply ReadTaskStartReply(const std::string& message)
{
    TaskStartReply reply;
    if (message.empty()) return reply;
    const pt::ptree outer = ReadJson(message);
    const std::string adc_text = outer.get<std::string>("adc_info");
    const std::string dac_text = outer.get<std::string>("dac_info");
    if (!adc_text.empty()) {
        const pt::ptree tree = ReadJson(adc_text);
        if (!tree.empty()) {
            AdcStartInfo adc;
            adc.sampling_size_min = ReadNumber<std::uint64_t>(tree, "sampling_size_min");
            adc.sampling_size_max = ReadNumber<std::uint64_t>(tree, "sampling_size_max");
            adc.sampling_size = ReadNumber<std::uint64_t>(tree, "sampling_size");
            adc.trigger_mode = tree.get<std::string>("trigger_mode");
            // Written unsigned: -1 arrives as 4294967295.
            adc.pretrigger_sample_size = ReadNumber<std::uint32_t>(tree, "pretrigger_sample_size");
            if (tree.count("sample_memory") != 0) adc.sample_memory = ReadNumber<std::uint64_t>(tree, "sample_memory");
            if (tree.count("block_size") != 0) adc.block_size = ReadNumber<std::uint64_t>(tree, "block_size");
            adc.device_channels = ReadDeviceChannels(tree);
            reply.adc = std::move(adc);
        }
    }
    if (!dac_text.empty()) {
        const pt::ptree tree = ReadJson(dac_text);
        if (!tree.empty()) reply.dac = DacStartInfo{ReadDeviceChannels(tree)};
    }
    return reply;
}

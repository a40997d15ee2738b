/*
 * Writes and reads the start replies as Boost property trees. A device part's reply is one flat
 * object. A task's reply is a pretty outer object whose "adc_info" and "dac_info" values are
 * compact JSON texts. Writers leave out zero counts and empty keys, and readers turn their absence
 * back into 0 and "", so a reply without those members still reads. Reading a task reply parses
 * the outer object first, then each non-empty inner text on its own.
 */
#include "common/start_reply.h"

#include <boost/property_tree/ptree.hpp>

#include "common/json_util.h"

namespace pt = boost::property_tree;

namespace {

// Every number read here goes through ReadJsonNumber, with "start reply" as its context text.
template <class T>
T ReadNumber(const pt::ptree& tree, const char* name)
{
    return ReadJsonNumber<T>(tree, name, "start reply");
}

// The names of block_values on the two hops.
constexpr char kDeviceBlockValues[] = "block_values";
// The same block_values on the task hop under another member name: writing it with the device
// hop's name would make ReadTaskStartReply read 0.
constexpr char kTaskBlockValues[] = "block_size";

// A count written only when not 0, and read as 0 when absent.
void PutCount(pt::ptree& tree, const char* name, std::uint64_t value)
{
    // Pairs with ReadCount: a 0 is left out on writing and comes back as 0.
    if (value != 0) tree.put(name, std::to_string(value));
}

// A text written only when not empty, and read as "" when absent.
void PutText(pt::ptree& tree, const char* name, const std::string& value)
{
    if (!value.empty()) tree.put(name, value);
}

constexpr char kOutputKey[] = "key";

// Only a member that is present is parsed, so a missing count is 0, not an error.
std::uint64_t ReadCount(const pt::ptree& tree, const char* name)
{
    return tree.count(name) != 0 ? ReadNumber<std::uint64_t>(tree, name) : 0;
}

// Each element goes in under an empty key, which the JSON writer emits as an array element; "key"
// appears only for a non-empty output key.
pt::ptree DeviceChannelsTree(const std::vector<DeviceChannelList>& lists)
{
    pt::ptree array;
    for (const auto& list : lists) {
        pt::ptree item;
        item.put("device", list.device);
        item.put("channels", list.channels);
        PutText(item, kOutputKey, list.key);
        array.push_back(std::make_pair(std::string(), std::move(item)));
    }
    return array;
}

// "device_channels" must be present, and each element must have "device" and "channels", or
// get_child and get throw; a missing "key" reads as "".
std::vector<DeviceChannelList> ReadDeviceChannels(const pt::ptree& tree)
{
    std::vector<DeviceChannelList> lists;
    for (const auto& [key, item] : tree.get_child("device_channels"))
        lists.push_back({item.get<std::string>("device"), item.get<std::string>("channels"),
                         item.get<std::string>(kOutputKey, std::string())});
    return lists;
}

}  // namespace

std::string WriteDeviceStartReply(const DeviceStartReply& reply)
{
    pt::ptree tree;
    tree.put("device", reply.device);
    tree.put("channels", reply.channels);
    PutCount(tree, kDeviceBlockValues, reply.block_values);
    PutText(tree, kOutputKey, reply.key);
    return WritePrettyJson(tree);
}

DeviceStartReply ReadDeviceStartReply(const std::string& text)
{
    const pt::ptree tree = ReadJson(text);
    // "device" and "channels" are required here, while "block_values" and "key" fall back to 0 and
    // "".
    DeviceStartReply reply{tree.get<std::string>("device"), tree.get<std::string>("channels")};
    reply.block_values = ReadCount(tree, kDeviceBlockValues);
    reply.key = tree.get<std::string>(kOutputKey, std::string());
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
    PutCount(tree, "sample_memory", info.sample_memory);
    PutCount(tree, kTaskBlockValues, info.block_values);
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
    // A part the task lacks is written as "", which the reader below skips.
    tree.put("adc_info", reply.adc ? WriteAdcInfo(*reply.adc) : std::string());
    tree.put("dac_info", reply.dac ? WriteDacInfo(*reply.dac) : std::string());
    return WritePrettyJson(tree);
}

TaskStartReply ReadTaskStartReply(const std::string& message)
{
    TaskStartReply reply;
    // An empty message gives a reply with neither part.
    if (message.empty()) return reply;
    const pt::ptree outer = ReadJson(message);
    const std::string adc_text = outer.get<std::string>("adc_info");
    const std::string dac_text = outer.get<std::string>("dac_info");
    if (!adc_text.empty()) {
        const pt::ptree tree = ReadJson(adc_text);
        // An inner text such as "{}" parses to a tree without members and also counts as no part,
        // as the header states.
        if (!tree.empty()) {
            AdcStartInfo adc;
            adc.sampling_size_min = ReadNumber<std::uint64_t>(tree, "sampling_size_min");
            adc.sampling_size_max = ReadNumber<std::uint64_t>(tree, "sampling_size_max");
            adc.sampling_size = ReadNumber<std::uint64_t>(tree, "sampling_size");
            adc.trigger_mode = tree.get<std::string>("trigger_mode");
            // Written unsigned: -1 arrives as the largest 32-bit count.
            adc.pretrigger_sample_size = ReadNumber<std::uint32_t>(tree, "pretrigger_sample_size");
            adc.sample_memory = ReadCount(tree, "sample_memory");
            adc.block_values = ReadCount(tree, kTaskBlockValues);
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

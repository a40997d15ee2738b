/*
 * Builds the catalogue of one IIO device part that the attribute server answers from.
 * SetDeviceAttributes keeps the device attributes whose names pass the product filter, and
 * SetChannels then walks every channel in device order, handing each to AddChannel, which records
 * its position and its own filtered attribute names under the channel's name. After both have run,
 * the lookups below answer only from these members and never touch the device again. A name that
 * appears twice keeps its first entry.
 */
#include "TaskManager/device/QmDeviceInfo.h"

#include <stdexcept>

#include <fmt/format.h>

#include "common/attribute_names.h"
#include "common/string_util.h"

namespace {

bool IsUpper(char c)
{
    return c >= 'A' && c <= 'Z';
}
bool IsLetterOrDigit(char c)
{
    return IsUpper(c) || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9');
}

}  // namespace

// Same language as ^[A-Z]+([a-z0-9][A-Z]*)*$, checked without a regular
// expression engine (names come from the device and may be long).
bool PassesAttributeNameFilter(const std::string& name)
{
    // An empty name fails here, and so does one starting with a digit or a lower-case letter:
    // "Dio10Mode" passes, "1Mode" does not.
    if (name.empty() || !IsUpper(name[0])) return false;
    for (char c : name) {
        if (!IsLetterOrDigit(c)) return false;
    }
    return true;
}

void QmDeviceInfo::SetDeviceAttributes(const iiopp::Device& device)
{
    std::vector<std::string> listed;
    unsigned count = device.attrs_count();
    for (unsigned i = 0; i < count; ++i) {
        const char* attr = device.attr_name(i);
        if (!attr) continue;
        std::string name(attr);
        // The buffer size attribute is neither listed nor found by HasAttribute.
        if (name == qm_attr::kBufferSize) continue;
        // One dot is allowed ("Dio1.0Mode"): test the name without its first dot.
        std::string copy = name;
        // Only the first dot goes, so "Dio1.0Mode" is tested as "Dio10Mode" and passes, while
        // "A.b.c" becomes "Ab.c" and still fails on the second dot.
        if (auto dot = copy.find('.'); dot != std::string::npos) copy.erase(dot, 1);
        if (PassesAttributeNameFilter(copy)) listed.push_back(name);
    }
    // The lookup set comes from the same joined text that is reported, so the list and the lookups
    // share one source.
    attributes_text = Join(listed);
    attributes = SplitToSet(attributes_text);
}

void QmDeviceInfo::SetChannels(const iiopp::Device& device)
{
    std::vector<std::string> names;
    unsigned count = device.channels_count();
    for (unsigned i = 0; i < count; ++i) {
        auto channel = device.channel(i);
        const char* name = channel ? channel->name() : nullptr;
        if (!name) {
            // A throw here leaves the channels already passed in channel_infos, while channels and
            // channels_text stay unset.
            throw std::runtime_error(
                fmt::format("device<{}>, channel<{}> has no name", device.id(), channel ? channel->id() : ""));
        }
        // The position is the loop index, the channel's place in the IIO device, not its place
        // among distinct names.
        AddChannel(*channel, static_cast<int>(i));
        names.push_back(name);
    }
    channels_text = Join(names);
    channels = Split(channels_text);
}

void QmDeviceInfo::AddChannel(const iiopp::Channel& channel, int position)
{
    ChannelInfo info;
    const char* channel_name = channel.name();
    if (!channel_name) throw std::runtime_error(fmt::format("channel<{}> has no name", channel.id()));
    info.name = channel_name;
    info.index = static_cast<uint32_t>(position);
    std::vector<std::string> listed;
    unsigned count = channel.attrs_count();
    for (unsigned i = 0; i < count; ++i) {
        const char* attr = channel.attr_name(i);
        if (!attr) continue;
        std::string name(attr);
        // "Save" is neither listed nor accepted by ChannelHasAttribute.
        if (!PassesAttributeNameFilter(name) || name == "Save") continue;
        // Added to the set before the calibration check, so ChannelHasAttribute accepts
        // calibration names that the listing hides.
        info.attributes.insert(name);
        // Calibration values can be read and written but are not listed.
        if (name.find("Calibration") != std::string::npos) continue;
        listed.push_back(name);
    }
    info.attributes_text = Join(listed);
    std::string key = info.name;
    channel_infos.emplace(std::move(key), std::move(info));  // the first entry of a name stays
}

bool QmDeviceInfo::HasAttribute(const std::string& name) const
{
    return attributes.count(name) != 0;
}

int QmDeviceInfo::GetChannelIndex(const std::string& channel) const
{
    auto it = channel_infos.find(channel);
    return it == channel_infos.end() ? -1 : static_cast<int>(it->second.index);
}

std::string QmDeviceInfo::GetChannelAttributes(const std::string& channel) const
{
    auto it = channel_infos.find(channel);
    // An unknown channel and a channel with no listed attributes both give an empty string.
    return it == channel_infos.end() ? std::string() : it->second.attributes_text;
}

bool QmDeviceInfo::ChannelHasAttribute(const std::string& channel, const std::string& attr) const
{
    auto it = channel_infos.find(channel);
    return it != channel_infos.end() && it->second.attributes.count(attr) != 0;
}

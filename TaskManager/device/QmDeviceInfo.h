// Catalogue of one part (input or output IIO device) of an open device: its
// product attributes, channels and channel attributes.
#pragma once

#include <cstdint>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "iio/iiopp.h"

// The product's attribute names: an upper-case ASCII letter, then ASCII
// letters and digits only ("SamplingSize", not "sampling_frequency").
bool PassesAttributeNameFilter(const std::string& name);

struct ChannelInfo {
    std::string name;
    uint32_t index = 0;  // position of the channel in its IIO device
    std::unordered_set<std::string> attributes;
    std::string attributes_text;  // listed attributes joined by ","
};

class QmDeviceInfo {
public:
    // Filled once (SetDeviceAttributes, then SetChannels), read-only afterwards.
    void SetDeviceAttributes(const iiopp::Device& device);
    // Throws when a channel has no name.
    void SetChannels(const iiopp::Device& device);
    void AddChannel(const iiopp::Channel& channel, int position);

    bool HasAttribute(const std::string& name) const;
    int GetChannelIndex(const std::string& channel) const;  // -1 when unknown
    std::string GetChannelAttributes(const std::string& channel) const;
    bool ChannelHasAttribute(const std::string& channel, const std::string& attr) const;

    std::vector<std::string> channels;
    std::string channels_text;
    std::unordered_set<std::string> attributes;
    std::string attributes_text;
    std::unordered_map<std::string, ChannelInfo> channel_infos;
};

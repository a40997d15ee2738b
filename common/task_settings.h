#pragma once
// A task's own settings, carried by its start request: the attribute writes
// that make a device measure what the task was configured with, in the
// order they are made. The daemon applies them when the task starts a
// device's capture and compares them with a capture that already runs.
//
// Text: items "device/channel/attribute=value" joined by ";" (channel empty
// for a device attribute). Names hold none of "/", ";", "=", ","; a value
// holds no ";".
#include <optional>
#include <string>
#include <string_view>
#include <vector>

struct SettingWrite {
    std::string device;
    std::string channel;  // "" for a device attribute
    std::string attribute;
    std::string value;

    bool operator==(const SettingWrite&) const = default;
};

using TaskSettings = std::vector<SettingWrite>;

// Nothing when a field cannot be carried (see above) or a name is empty.
std::optional<std::string> WriteTaskSettings(const TaskSettings& settings);
// Nothing when the text is not such a list; "" is the empty list.
std::optional<TaskSettings> ReadTaskSettings(std::string_view text);

// The items of one device, in order.
TaskSettings SettingsOf(const TaskSettings& settings, const std::string& device);

// The last value the list gives the attribute (channel "" for a device
// attribute), if any.
std::optional<std::string> SettingValue(const TaskSettings& settings, const std::string& channel,
                                        const std::string& attribute);

// Two attribute values mean the same: the same text, or the same finite
// number written two ways ("1000" and "1000.000000").
bool SameSettingValue(std::string_view a, std::string_view b);

// "attribute" or "channel attribute", for messages.
std::string SettingName(const std::string& channel, const std::string& attribute);

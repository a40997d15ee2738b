/*
 * Converts a task's setting writes to and from their ";"-joined text, and looks values up in the
 * list. WriteTaskSettings and ReadTaskSettings share IsName, so a list written here reads back the
 * same; the lookups scan the list in order.
 */
#include "common/task_settings.h"

#include <fmt/format.h>

#include "common/attribute_rules.h"
#include "common/string_util.h"

namespace {

bool IsName(std::string_view text, bool may_be_empty)
{
    if (text.empty()) return may_be_empty;
    return text.find_first_of("/;=,") == std::string_view::npos;
}

}  // namespace

std::optional<std::string> WriteTaskSettings(const TaskSettings& settings)
{
    std::string text;
    for (const auto& s : settings) {
        // An empty channel is allowed. A value may hold "/" or "=", since the reader cuts each
        // item at its first "=" only.
        if (!IsName(s.device, false) || !IsName(s.channel, true) || !IsName(s.attribute, false) ||
            s.value.find(';') != std::string::npos)
            return std::nullopt;
        if (!text.empty()) text += ';';
        text += fmt::format("{}/{}/{}={}", s.device, s.channel, s.attribute, s.value);
    }
    return text;
}

std::optional<TaskSettings> ReadTaskSettings(std::string_view text)
{
    TaskSettings settings;
    if (text.empty()) return settings;
    // Split keeps empty fields, so "a/b/c=1;" gives an empty last item, which has no "=" and makes
    // the whole text fail.
    for (const auto& item : Split(std::string(text), ";")) {
        const auto equals = item.find('=');
        if (equals == std::string::npos) return std::nullopt;
        const auto fields = Split(item.substr(0, equals), "/");
        if (fields.size() != 3 || !IsName(fields[0], false) || !IsName(fields[1], true) || !IsName(fields[2], false))
            return std::nullopt;
        settings.push_back({fields[0], fields[1], fields[2], item.substr(equals + 1)});
    }
    return settings;
}

TaskSettings SettingsOf(const TaskSettings& settings, const std::string& device)
{
    TaskSettings own;
    for (const auto& s : settings)
        if (s.device == device) own.push_back(s);
    return own;
}

std::optional<std::string> SettingValue(const TaskSettings& settings, const std::string& channel,
                                        const std::string& attribute)
{
    std::optional<std::string> value;
    for (const auto& s : settings)
        if (s.channel == channel && s.attribute == attribute) value = s.value;
    return value;
}

bool SameSettingValue(std::string_view a, std::string_view b)
{
    if (a == b) return true;
    const auto x = qm_attr::ParseReal(a);
    const auto y = qm_attr::ParseReal(b);
    // Texts that differ count as different unless both sides parse as numbers.
    return x && y && *x == *y;
}

std::string SettingName(const std::string& channel, const std::string& attribute)
{
    return channel.empty() ? fmt::format("\"{}\"", attribute) : fmt::format("{} \"{}\"", channel, attribute);
}

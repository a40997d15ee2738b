/*
 * Holds the claim state of one device's input part: whether a capture runs, the channels it
 * carries, the values its start wrote keyed by channel and attribute, and the running tasks. Claim
 * sets this state, Add extends it for a joining task, and Release clears it all. Differs checks a
 * requested value against a claimed setting, using the recorded value when there is one and
 * otherwise the caller's Reader. RefuseWrite and RefuseStart turn a difference into the error
 * result.
 */
#include "TaskManager/device/SettingClaim.h"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <string_view>

#include "common/attribute_names.h"
#include "common/error_codes.h"

namespace {

// Device attributes a capture measures with: its rate and sample count, the
// mode of its clock, its transfer and its reference trigger.
constexpr std::array<std::string_view, 7> kDeviceSettings = {
    qm_attr::kSamplingFrequency, qm_attr::kSamplingSize,         qm_attr::kDeviceMode,   qm_attr::kTriggerMode,
    qm_attr::kTriggerSource,     qm_attr::kPretriggerSampleSize, qm_attr::kTransferMode,
};

// Channel attributes the values of a captured channel depend on.
constexpr std::array<std::string_view, 7> kChannelSettings = {
    qm_attr::kScaleMultiplier,  qm_attr::kScaleDivisor, qm_attr::kInputRange, qm_attr::kInputType,
    qm_attr::kAccelSensitivity, qm_attr::kTriggerLevel, qm_attr::kSource,
};

std::string Key(const std::string& channel, const std::string& attribute)
{
    // A device attribute has channel "", so its key is "/" followed by the attribute, as in
    // "/SamplingSize".
    return channel + "/" + attribute;
}

bool Listed(const auto& list, const std::string& name)
{
    // Works for both name tables, comparing their string_view entries with the std::string.
    return std::find(list.begin(), list.end(), name) != list.end();
}

}  // namespace

void SettingClaim::Claim(std::set<std::string> channels, const TaskSettings& applied)
{
    claimed_ = true;
    channels_ = std::move(channels);
    // Cleared first, so values an earlier capture wrote are not claimed for this one.
    applied_.clear();
    for (const auto& s : applied)
        applied_[Key(s.channel, s.attribute)] = s.value;
}

void SettingClaim::Add(const SettingWrite& applied)
{
    // A later write of the same setting replaces the recorded value.
    applied_[Key(applied.channel, applied.attribute)] = applied.value;
}

void SettingClaim::Release()
{
    claimed_ = false;
    channels_.clear();
    applied_.clear();
    tasks_.clear();
    used_.clear();
}

bool SettingClaim::IsClaimed(const std::string& channel, const std::string& attribute) const
{
    // Anything the start wrote is claimed, even an attribute outside both tables or on a channel
    // the capture does not carry.
    if (applied_.count(Key(channel, attribute)) != 0) return true;
    if (channel.empty()) return Listed(kDeviceSettings, attribute);
    // For example, "InputRange" on a carried channel is claimed, but on a channel the capture does
    // not carry it is not, unless the start wrote it.
    return channels_.count(channel) != 0 && Listed(kChannelSettings, attribute);
}

std::optional<std::string> SettingClaim::Differs(const std::string& channel, const std::string& attribute,
                                                 const std::string& value, const Reader& read) const
{
    // With no capture running, every write passes, whatever applied_ holds.
    if (!claimed_ || !IsClaimed(channel, attribute)) return std::nullopt;
    std::optional<std::string> running;
    if (const auto it = applied_.find(Key(channel, attribute)); it != applied_.end())
        running = it->second;
    else
        running = read(channel, attribute);
    // An unreadable running value never matches, so the write is refused and "" is reported as the
    // running value.
    if (running && SameSettingValue(*running, value)) return std::nullopt;
    return running.value_or("");
}

std::string SettingClaim::TaskNames() const
{
    std::string names;
    for (const auto& task : tasks_)
        names += fmt::format("{}\"{}\"", names.empty() ? "" : ", ", task);
    // With no task names set, the messages still read as a sentence.
    return names.empty() ? std::string("a running task") : names;
}

invoke_result SettingClaim::RefuseWrite(const std::string& channel, const std::string& attribute,
                                        const std::string& value, const std::string& running) const
{
    const std::string text = fmt::format(
        "device<{}>: task {} measures with {} = \"{}\"; writing \"{}\" would change it while it runs. Stop the task "
        "first.",
        device_, TaskNames(), SettingName(channel, attribute), running, value);
    // The error code's own message comes first, followed by the detail naming the setting, the
    // values and the tasks.
    return make_exception_result(ErrorCode::TaskRunningAttributeLocked,
                                 make_invoke_result(ErrorCode::TaskRunningAttributeLocked).message + " " + text);
}

invoke_result SettingClaim::RefuseStart(const std::string& task, const SettingWrite& asked,
                                        const std::string& running) const
{
    const std::string text = fmt::format(
        "task \"{}\" cannot start on device<{}>: task {} runs there with {} = \"{}\", this task asks \"{}\". Start it "
        "when that task has stopped.",
        task, device_, TaskNames(), SettingName(asked.channel, asked.attribute), running, asked.value);
    // A refused start reports ChannelsUnavailable, while a refused write reports
    // TaskRunningAttributeLocked.
    return make_exception_result(ErrorCode::ChannelsUnavailable,
                                 make_invoke_result(ErrorCode::ChannelsUnavailable).message + " " + text);
}

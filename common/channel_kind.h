#pragma once
// What a channel is, read from its name (case-sensitive): "DIN1" is the
// trigger line; otherwise the prefix "AIN", "AOUT", "DIN" or "MIN" names the
// kind.
#include <string_view>

enum class ChannelKind { AnalogInput, AnalogOutput, Trigger, DigitalInput, CounterInput, Other };

// The trigger line's name: a capture always carries it.
inline constexpr char kTriggerChannel[] = "DIN1";

ChannelKind KindOfChannel(std::string_view name);

// The names of a kind begin with this: "AIN", "AOUT", "DIN" or "MIN"; the
// trigger line's is its whole name, Other's is empty.
std::string_view ChannelPrefix(ChannelKind kind);

// Output channels are the analog outputs; every other channel is an input.
inline bool IsOutputChannel(std::string_view name)
{
    return KindOfChannel(name) == ChannelKind::AnalogOutput;
}

/*
 * Maps channel names to kinds and kinds back to name prefixes through one table. The trigger line
 * is matched as a whole name, not as a prefix.
 */
#include "common/channel_kind.h"

namespace {

struct Prefixed {
    ChannelKind kind;
    std::string_view prefix;
};

constexpr Prefixed kPrefixed[] = {
    {ChannelKind::AnalogInput, "AIN"},
    {ChannelKind::AnalogOutput, "AOUT"},
    {ChannelKind::DigitalInput, "DIN"},
    {ChannelKind::CounterInput, "MIN"},
};

}  // namespace

ChannelKind KindOfChannel(std::string_view name)
{
    // The exact match comes first, so "DIN1" is the trigger while "DIN2" or "DIN10" fall to the
    // DIN prefix.
    if (name == kTriggerChannel) return ChannelKind::Trigger;
    for (const auto& p : kPrefixed)
        if (name.starts_with(p.prefix)) return p.kind;
    return ChannelKind::Other;
}

std::string_view ChannelPrefix(ChannelKind kind)
{
    if (kind == ChannelKind::Trigger) return kTriggerChannel;
    for (const auto& p : kPrefixed)
        if (p.kind == kind) return p.prefix;
    return {};
}

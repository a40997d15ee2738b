#include "common/channel_kind.h"

ChannelKind KindOfChannel(std::string_view name)
{
    if (name == kTriggerChannel) return ChannelKind::Trigger;
    if (name.starts_with("AIN")) return ChannelKind::AnalogInput;
    if (name.starts_with("AOUT")) return ChannelKind::AnalogOutput;
    if (name.starts_with("DIN")) return ChannelKind::DigitalInput;
    if (name.starts_with("MIN")) return ChannelKind::CounterInput;
    return ChannelKind::Other;
}

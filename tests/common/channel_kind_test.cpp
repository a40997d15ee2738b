// The channel kind by name: prefixes, the trigger line, letter case.
#include <gtest/gtest.h>

#include "common/channel_kind.h"

TEST(ChannelKind, ByName)
{
    const struct {
        const char* name;
        ChannelKind kind;
    } cases[] = {
        {"AIN1", ChannelKind::AnalogInput},  {"AIN", ChannelKind::AnalogInput},
        {"AI", ChannelKind::Other},          {"ain1", ChannelKind::Other},
        {"DIN1", ChannelKind::Trigger},      {"DIN10", ChannelKind::DigitalInput},
        {"DIN2", ChannelKind::DigitalInput}, {"din1", ChannelKind::Other},
        {"MIN1", ChannelKind::CounterInput}, {"AOUT1", ChannelKind::AnalogOutput},
        {"AOUT", ChannelKind::AnalogOutput}, {"Aout1", ChannelKind::Other},
        {"AOU", ChannelKind::Other},         {"", ChannelKind::Other},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(KindOfChannel(c.name), c.kind) << c.name;
        EXPECT_EQ(IsOutputChannel(c.name), c.kind == ChannelKind::AnalogOutput) << c.name;
    }
}

// The channel kind by name: prefixes, the trigger line, letter case.
#include <gtest/gtest.h>

#include <string>

#include "common/channel_kind.h"

// Prefixes are matched case-sensitively and a bare prefix counts; "DIN1" is Trigger only as the
// whole name, since "DIN10" is a plain digital input.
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
        // Only analog outputs count as output channels; every other kind, including Other, gives
        // false.
        EXPECT_EQ(IsOutputChannel(c.name), c.kind == ChannelKind::AnalogOutput) << c.name;
    }
}

// A kind's prefix is what the name lookup reads back as that kind: the
// channel creators check names by it.
TEST(ChannelKind, PrefixesReadBackAsTheirKind)
{
    const struct {
        ChannelKind kind;
        const char* prefix;
    } cases[] = {
        {ChannelKind::AnalogInput, "AIN"},  {ChannelKind::AnalogOutput, "AOUT"}, {ChannelKind::DigitalInput, "DIN"},
        {ChannelKind::CounterInput, "MIN"}, {ChannelKind::Trigger, "DIN1"},      {ChannelKind::Other, ""},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(ChannelPrefix(c.kind), c.prefix);
        // Other has an empty prefix, and the trigger's "DIN1" plus "2" reads as "DIN12", a digital
        // input, so both are checked otherwise.
        if (c.kind == ChannelKind::Other || c.kind == ChannelKind::Trigger) continue;
        EXPECT_EQ(KindOfChannel(std::string(c.prefix) + "2"), c.kind) << c.prefix;
    }
    // The trigger's prefix alone, "DIN1", reads back as the trigger.
    EXPECT_EQ(KindOfChannel(ChannelPrefix(ChannelKind::Trigger)), ChannelKind::Trigger);
}

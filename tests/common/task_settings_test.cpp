// A task's settings as its start request carries them: read back as written,
// malformed texts refused, values compared as the device takes them.
#include <gtest/gtest.h>

#include <string>

#include "common/task_settings.h"

namespace {

// Each setting is written as device/channel/attribute=value, with the entries joined by ";". An
// empty channel gives "dev0//". A value may hold "," "/" and "=", as "a/b=c" shows, and still
// reads back.
TEST(TaskSettings, AreReadAsTheyAreWritten)
{
    const TaskSettings settings = {
        {"dev0", "AIN0", "InputRange", "10.000000"},
        {"dev0", "", "TriggerSource", "DIN1.0"},
        {"dev0", "", "Network", "192.168.1.10,255.255.255.0"},  // a value may hold "," "/" and "="
        {"dev0", "", "Comment", "a/b=c"},
        {"dev1", "", "TriggerMode", "Default"},
    };
    const auto text = WriteTaskSettings(settings);
    // The writer returns an optional text, and the test stops if it is empty, since the
    // comparisons below dereference it.
    ASSERT_TRUE(text);
    EXPECT_EQ(*text,
              "dev0/AIN0/InputRange=10.000000;dev0//TriggerSource=DIN1.0;dev0//Network=192.168.1.10,255.255.255.0;"
              "dev0//Comment=a/b=c;dev1//TriggerMode=Default");
    EXPECT_EQ(ReadTaskSettings(*text), settings);
    // No settings write as "", and "" reads back as no settings.
    EXPECT_EQ(WriteTaskSettings({}), "");
    EXPECT_EQ(ReadTaskSettings(""), TaskSettings{});
    // SettingsOf keeps only the given device's entries. SettingValue matches the channel exactly,
    // so a device-wide attribute is not found under "AIN0".
    EXPECT_EQ(SettingsOf(settings, "dev1"), (TaskSettings{{"dev1", "", "TriggerMode", "Default"}}));
    EXPECT_EQ(SettingValue(settings, "", "TriggerSource"), "DIN1.0");
    EXPECT_EQ(SettingValue(settings, "AIN0", "TriggerSource"), std::nullopt);
}

// The writer refuses an empty device or attribute, "/" in a channel, ";" in an attribute or value,
// "=" in an attribute, and "," in a device.
TEST(TaskSettings, FieldsThatCannotBeCarriedAreRefused)
{
    const TaskSettings unwritable[] = {
        {{"", "", "TriggerMode", "Default"}},      {{"dev0", "", "", "x"}},
        {{"dev0", "A/B", "InputRange", "1"}},      {{"dev0", "", "Trigger;Mode", "x"}},
        {{"dev0", "", "TriggerMode", "Pos;edge"}}, {{"dev0", "", "Trigger=Mode", "x"}},
        {{"dev,0", "", "TriggerMode", "Default"}},
    };
    for (const auto& settings : unwritable)
        EXPECT_FALSE(WriteTaskSettings(settings)) << settings[0].device << " " << settings[0].attribute;
    // The reader refuses a missing "=", one slash or three slashes, an empty device or attribute,
    // and an empty entry from a leading or trailing ";".
    for (const char* text : {"dev0//TriggerMode", "dev0/TriggerMode=Default", "dev0/a/b/c=1", "/AIN0/InputRange=1",
                             "dev0//=1", "dev0//TriggerMode=Default;", ";dev0//TriggerMode=Default"})
        EXPECT_FALSE(ReadTaskSettings(text)) << text;
}

// Texts that parse as the same number match ("1000.000000" and "1000"); other texts must match
// exactly. "10V" is not read as 10, and "" is not 0.
TEST(TaskSettings, ValuesAreTheSameWhenTheyMeanTheSameNumber)
{
    EXPECT_TRUE(SameSettingValue("1000.000000", "1000"));
    EXPECT_TRUE(SameSettingValue("Default", "Default"));
    EXPECT_FALSE(SameSettingValue("1000.000000", "2000"));
    EXPECT_FALSE(SameSettingValue("Default", "Posedge"));
    EXPECT_FALSE(SameSettingValue("10V", "10.000000"));
    EXPECT_FALSE(SameSettingValue("", "0"));
}

}  // namespace

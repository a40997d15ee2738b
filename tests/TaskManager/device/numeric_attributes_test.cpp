/*
 * Drives the two checks that decide whether an attribute text may be used. CheckNumericAttribute
 * takes the attribute name, the text and whether the name is a channel attribute, and yields
 * nothing for an accepted text or a refusal text otherwise. CheckResolutionForChannels does the
 * same for a Resolution text, set against the storage sizes of the channels a capture would read.
 * Each test runs a table of cases through one loop, then pins down the refusal wording, which must
 * quote the attribute and the value as "name" = "value".
 */
#include "TaskManager/device/NumericAttributes.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

using qm_device::CheckNumericAttribute;

// Every attribute read as a number takes the numbers its uses accept and
// refuses the rest (a scale of 0 included), with a text naming the attribute
// and the value; other attributes take any text.
TEST(NumericAttributes, RefusesTextThatIsNoNumberOfItsKind)
{
    // The channel flag chooses the kind of name. The last four rows show a numeric name of the
    // other kind taking any text, so ScaleDivisor is checked only as a channel attribute and
    // SamplingFrequency only as a device attribute.
    const struct {
        const char* attr;
        bool channel;
        std::string value;
        // True when the text must be accepted. The rows together fix the ranges: SamplingSize up
        // to 18446744073709551615, the largest 64-bit unsigned value, but not one more;
        // PretriggerSampleSize up to 4294967295; Resolution 1-64; AoutResolution 0-64.
        bool ok;
    } cases[] = {
        {"SamplingFrequency", false, "48000.000000", true},
        {"SamplingFrequency", false, " 1000 ", true},
        {"SamplingFrequency", false, "1e3", true},
        {"SamplingFrequency", false, "{}{}{0}%s%n", false},
        {"SamplingFrequency", false, "-5", false},
        {"SamplingFrequency", false, "nan", false},
        {"SamplingFrequency", false, "inf", false},
        {"SamplingFrequency", false, "100abc", false},
        {"SamplingSize", false, "4294967295", true},
        {"SamplingSize", false, "18446744073709551615", true},
        {"SamplingSize", false, "18446744073709551616", false},
        {"SamplingSize", false, "1.5", false},
        {"SamplingSize", false, "-1", false},
        {"PretriggerSampleSize", false, "0", true},
        {"PretriggerSampleSize", false, "4294967295", true},
        {"PretriggerSampleSize", false, "4294967296", false},
        {"PretriggerSampleSize", false, "12x", false},
        {"Resolution", false, "24", true},
        {"Resolution", false, "abc", false},
        {"AoutResolution", false, "x16", false},
        {"BufferSize", false, "", false},
        {"SamplingSizeAvailable", false, "1~1000000", true},
        {"SamplingSizeAvailable", false, "1~x", false},
        {"PretriggerSampleSize", false, " 5 ", true},
        {"Resolution", false, "1", true},
        {"Resolution", false, "64", true},
        {"Resolution", false, "0", false},
        {"Resolution", false, "65", false},
        {"Resolution", false, "4294967304", false},  // 8 once cut to 32 bits
        {"Resolution", false, "010", false},         // octal where it is read
        {"AoutResolution", false, "0", true},
        {"AoutResolution", false, "16", true},
        {"AoutResolution", false, "65", false},
        {"BufferSize", false, "1048576", true},
        {"BufferSize", false, "0", false},
        {"BufferSize", false, "9223372036854775808", false},
        {"SamplingSizeAvailable", false, "5~5", true},
        {"SamplingSizeAvailable", false, "9~3", false},
        {"SamplingSizeAvailable", false, "1000000", false},
        {"SamplingSizeAvailable", false, "1~2~3", false},
        {"SamplingSizeAvailable", false, "1~", false},
        {"SamplingSizeAvailable", false, "1~99999999999999999999999", false},
        {"SamplingFrequency", false, "0", true},
        {"SamplingFrequency", false, "-0.5", false},
        {"ScaleMultiplier", true, "-2.5", true},
        {"ScaleMultiplier", true, "+1e-300", true},
        {"ScaleMultiplier", true, "0", false},
        {"ScaleMultiplier", true, "-0", false},
        {"ScaleDivisor", true, "8388608", true},
        {"ScaleDivisor", true, "0", false},
        {"ScaleDivisor", true, "-0", false},
        {"ScaleDivisor", true, "0.000e5", false},
        {"ScaleDivisor", true, "1e-400", false},  // 0 once read
        {"ScaleDivisor", true, "1e999", false},
        {"ScaleDivisor", true, "-inf", false},
        {"ScaleDivisor", true, "0x10", false},
        {"ScaleDivisor", true, "nan", false},
        {"ScaleDivisor", true, "%n", false},
        {"Rsense", true, "100.0", true},
        {"Rsense", true, "0", false},
        {"Rsense", true, "-0", false},
        // attributes not read as numbers, and names of the other kind
        {"TriggerMode", false, "{}%n", true},
        {"InputRange", true, "abc", true},
        {"ScaleDivisor", false, "abc", true},
        {"SamplingFrequency", true, "abc", true},
    };
    // A refusal is falsy when absent, so !refused holds exactly for accepted texts. The attribute
    // and value are streamed into the failure message to identify the row.
    for (const auto& c : cases) {
        const auto refused = CheckNumericAttribute(c.attr, c.value, c.channel);
        EXPECT_EQ(!refused, c.ok) << c.attr << " = " << c.value;
        if (refused) {
            // Refusals must quote the text as given, so texts shaped like format directives, such
            // as %n or {}, have to appear literally in the message.
            EXPECT_NE(refused->find(std::string("\"") + c.attr + "\" = \"" + c.value + "\""), std::string::npos)
                << *refused;
        }
    }
    // A long value is quoted cut.
    const auto refused = CheckNumericAttribute("SamplingSize", std::string(100000, 'x'), false);
    // A 100000-character text is still refused, but the message stays under 200 characters, so the
    // quoted value is cut. The exact-quote check in the loop only holds for the short texts of the
    // table.
    ASSERT_TRUE(refused);
    EXPECT_LT(refused->size(), 200u);
}

// "Resolution" of an input part is taken only when a capture can read every
// scan channel with the element width it makes: 1-8 bits 1 byte, 9-16 two,
// 17-32 four, 33-64 eight.
TEST(NumericAttributes, ResolutionMustFitTheStorageOfEveryInputChannel)
{
    using qm_device::CheckResolutionForChannels;
    using qm_device::StoredChannel;
    // Each StoredChannel is a channel name and its storage size in bytes. Here both channels use 4
    // bytes, so only resolutions 17-32 pass.
    const std::vector<StoredChannel> wide = {{"AIN0", 4}, {"DIN1", 4}};
    const std::vector<StoredChannel> narrow = {{"AIN0", 2}, {"DIN1", 2}};
    // With mixed, 24 bits gives 4-byte elements, which fit AIN0 but not DIN1, so DIN1 is named. 16
    // bits gives 2-byte elements, and AIN0 is the first channel that disagrees.
    const std::vector<StoredChannel> mixed = {{"AIN0", 4}, {"DIN1", 2}};
    // A storage size of 0 matches no element width, so even 16 is refused and AIN0 is named.
    const std::vector<StoredChannel> big_endian = {{"AIN0", 0}};
    const struct {
        const std::vector<StoredChannel>* channels;
        std::string value;
        bool ok;
        // Left null for texts refused as numbers (0, 65, x) before any channel is compared, so no
        // channel name is looked for there.
        const char* named;  // the channel the refusal names
    } cases[] = {
        {&wide, "24", true, nullptr},   {&wide, "17", true, nullptr},  {&wide, "32", true, nullptr},
        {&wide, "16", false, "AIN0"},   {&wide, "33", false, "AIN0"},  {&wide, "8", false, "AIN0"},
        {&narrow, "16", true, nullptr}, {&narrow, "9", true, nullptr}, {&narrow, "24", false, "AIN0"},
        {&mixed, "24", false, "DIN1"},  {&mixed, "16", false, "AIN0"}, {&big_endian, "16", false, "AIN0"},
        {&wide, "0", false, nullptr},   {&wide, "65", false, nullptr}, {&wide, "x", false, nullptr},
    };
    for (const auto& c : cases) {
        const auto refused = CheckResolutionForChannels(c.value, *c.channels);
        EXPECT_EQ(!refused, c.ok) << c.value;
        if (!refused) continue;
        EXPECT_NE(refused->find("\"Resolution\" = \"" + c.value + "\""), std::string::npos) << *refused;
        if (c.named) {
            EXPECT_NE(refused->find(std::string("channel \"") + c.named + "\""), std::string::npos) << *refused;
        }
    }
    // The full wording for one mismatch: first the element width the resolution implies, then the
    // channel and its storage size.
    EXPECT_EQ(*CheckResolutionForChannels("16", wide),
              "attribute \"Resolution\" = \"16\", a capture would read elements of 2 bytes, but channel \"AIN0\" is "
              "stored in 4 bytes.");
    // No channel to read: any valid resolution.
    EXPECT_FALSE(CheckResolutionForChannels("16", {}));
}

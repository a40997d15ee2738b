/*
 * Checks text values of numeric device and channel attributes before they are written. Each
 * attribute has a row in one of two constant tables: its name, a predicate built from the qm_attr
 * parsers and limits, and the phrase used in a refusal. CheckNumericAttribute picks the table by
 * the channel flag and applies the first row with a matching name. CheckResolutionForChannels also
 * checks a resolution against how each input channel is stored. The "min~max" range parser here is
 * shared with the device's own read of its sampling limits.
 */
#include "TaskManager/device/NumericAttributes.h"

#include <algorithm>
#include <cctype>
#include <limits>
#include <stdexcept>
#include <string_view>

#include <fmt/format.h>

#include "common/attribute_names.h"
#include "common/attribute_rules.h"
#include "common/string_util.h"

namespace qm_device {

namespace {

// The rule of one attribute: whether a value may be written, and what a
// refused value is not.
struct NumericAttribute {
    // Compared with the attribute name passed to CheckNumericAttribute, so each name should appear
    // at most once per table.
    std::string_view name;
    // A plain function pointer, so the tables can stay constexpr.
    bool (*fits)(const std::string& value);
    // Completes the refusal text after "attribute \"name\" = \"value\", ".
    const char* refused;
};

bool IsUnsigned(const std::string& value)
{
    return qm_attr::ParseUnsigned(value).has_value();
}

bool IsPretrigger(const std::string& value)
{
    // Two checks: the text must parse as unsigned, and the number must be within the pretrigger
    // limit.
    const auto n = qm_attr::ParseUnsigned(value);
    return n && qm_attr::PretriggerIsValid(*n);
}

bool IsSamplingFrequency(const std::string& value)
{
    // A parsed real can still be refused, e.g. a value that is not finite.
    const auto hertz = qm_attr::ParseReal(value);
    return hertz && qm_attr::SamplingFrequencyIsValid(*hertz);
}

// A whole number read as a long long with C's base rules: a leading 0 would
// make it octal there, so only "0" itself may start with one.
std::optional<long long> ParseWhole(const std::string& value)
{
    // The bound keeps the cast to long long below from overflowing: any number above its maximum
    // is refused rather than wrapped.
    const auto n = qm_attr::ParseUnsigned(value);
    if (!n || *n > static_cast<std::uint64_t>(std::numeric_limits<long long>::max())) return std::nullopt;
    const auto first = value.find_first_not_of(" \t\r\n");
    // For example, "0" gives 0, "8" gives 8, but "010" is refused, because its first non-blank
    // character is '0' while the number is not zero.
    if (value[first] == '0' && *n != 0) return std::nullopt;
    return static_cast<long long>(*n);
}

bool IsInputResolution(const std::string& value)
{
    // The input and output resolutions share ParseWhole but use different limits; the refusal
    // texts give 1 to 64 for input and 0 to 64 for output.
    const auto bits = ParseWhole(value);
    return bits && qm_attr::InputResolutionIsValid(*bits);
}

bool IsOutputResolution(const std::string& value)
{
    const auto bits = ParseWhole(value);
    return bits && qm_attr::OutputResolutionIsValid(*bits);
}

bool IsBufferSize(const std::string& value)
{
    const auto bytes = ParseWhole(value);
    return bytes && qm_attr::BufferSizeIsValid(*bytes);
}

bool IsSamplingRange(const std::string& value)
{
    std::uint64_t min = 0;
    std::uint64_t max = 0;
    // Both exceptions ParseSamplingSizeAvailable documents, std::invalid_argument and
    // std::out_of_range, derive from std::logic_error, so a bad field becomes a refusal rather
    // than an escaping throw.
    try {
        return ParseSamplingSizeAvailable(value, min, max) && SamplingRangeIsValid(min, max);
    } catch (const std::logic_error&) {
        return false;
    }
}

bool IsScale(const std::string& value)
{
    const auto factor = qm_attr::ParseReal(value);
    return factor && qm_attr::ScaleIsValid(*factor);
}

bool IsShunt(const std::string& value)
{
    const auto ohms = qm_attr::ParseReal(value);
    return ohms && qm_attr::ShuntIsValid(*ohms);
}

// Device attributes: the sampling settings the task server reads before a
// start, what a capture or an output reads when it starts, the sampling
// limits read when the device opens.
constexpr NumericAttribute kDeviceAttributes[] = {
    {qm_attr::kSamplingSize, IsUnsigned, "not an unsigned whole number"},
    {qm_attr::kSamplingFrequency, IsSamplingFrequency, "not a finite number of at least 0"},
    {qm_attr::kPretriggerSampleSize, IsPretrigger, "not an unsigned 32-bit whole number"},
    {qm_attr::kResolution, IsInputResolution, "not a whole number of bits from 1 to 64"},
    {"AoutResolution", IsOutputResolution, "not a whole number of bits from 0 to 64"},
    {qm_attr::kBufferSize, IsBufferSize, "not a whole number of bytes above 0"},
    {qm_attr::kSamplingSizeAvailable, IsSamplingRange,
     "not a range \"min~max\" of unsigned whole numbers with min <= max"},
};

// Channel attributes: the scale a capture or an output converts with, the
// shunt resistance the library reads when it makes a current channel.
constexpr NumericAttribute kChannelAttributes[] = {
    {qm_attr::kScaleMultiplier, IsScale, "not a finite number other than 0"},
    {qm_attr::kScaleDivisor, IsScale, "not a finite number other than 0"},
    {qm_attr::kRsense, IsShunt, "not a finite number above 0"},
};

// A value quoted in a reply: long ones are cut.
std::string Quoted(const std::string& value)
{
    // Values of up to 64 bytes are quoted whole.
    constexpr std::size_t kShown = 64;
    if (value.size() <= kShown) return value;
    std::size_t cut = kShown;
    // Never cut inside a UTF-8 sequence.
    while (cut > 0 && (static_cast<unsigned char>(value[cut]) & 0xC0) == 0x80)
        --cut;
    // The cut ends just before a byte that starts a character, and a three-byte mark is appended
    // so the reader can see the value was shortened.
    return value.substr(0, cut) + "\xE2\x80\xA6";
}

std::string Bytes(unsigned n)
{
    // For example, 1 gives "1 byte" and 4 gives "4 bytes".
    return fmt::format("{} byte{}", n, n == 1 ? "" : "s");
}

std::uint64_t ParseRangeField(std::string text)
{
    // Blanks are trimmed from both ends before the digit check, so " 16 " parses to 16, while
    // "+16", "1.5" and an empty field throw std::invalid_argument.
    while (!text.empty() && std::isspace(static_cast<unsigned char>(text.back())))
        text.pop_back();
    std::size_t begin = 0;
    while (begin < text.size() && std::isspace(static_cast<unsigned char>(text[begin])))
        ++begin;
    text.erase(0, begin);
    if (text.empty() || !std::all_of(text.begin(), text.end(), [](unsigned char c) { return std::isdigit(c); }))
        throw std::invalid_argument(fmt::format("not an unsigned number: \"{}\"", text));
    // Only digits reach this line, so stoull cannot fail on the format; a value of 2^64 or more
    // still throws.
    return std::stoull(text);  // std::out_of_range above 64 bits
}

}  // namespace

std::optional<std::string> CheckNumericAttribute(const std::string& attr, const std::string& value, bool channel)
{
    // An attribute with no row in the chosen table passes unchecked.
    const auto check = [&](const auto& table) -> std::optional<std::string> {
        for (const auto& entry : table) {
            if (entry.name != attr) continue;
            if (entry.fits(value)) return std::nullopt;
            return fmt::format("attribute \"{}\" = \"{}\", {}.", attr, Quoted(value), entry.refused);
        }
        return std::nullopt;
    };
    // A device attribute is never looked up in the channel table or the reverse, so the same name
    // may carry different rules as each kind.
    return channel ? check(kChannelAttributes) : check(kDeviceAttributes);
}

std::optional<std::string> CheckResolutionForChannels(const std::string& value,
                                                      const std::vector<StoredChannel>& channels)
{
    // The value is checked again here, so this function can be called on its own.
    const auto bits = ParseWhole(value);
    if (!bits || !qm_attr::InputResolutionIsValid(*bits))
        return fmt::format("attribute \"Resolution\" = \"{}\", {}.", Quoted(value),
                           "not a whole number of bits from 1 to 64");
    // The first channel that does not fit decides the reply; an empty channel list accepts any
    // valid resolution.
    for (const auto& c : channels) {
        if (qm_attr::InputResolutionFitsStorage(*bits, c.bytes)) continue;
        const unsigned element = qm_attr::InputElementBytes(*bits);
        // Storage of 0 bytes marks a channel that no resolution can read, so it gets its own
        // message instead of a width comparison.
        if (c.bytes == 0)
            return fmt::format(
                "attribute \"Resolution\" = \"{}\", no capture can read channel \"{}\" (its storage "
                "is not little-endian whole bytes).",
                Quoted(value), c.name);
        return fmt::format(
            "attribute \"Resolution\" = \"{}\", a capture would read elements of {}, but channel "
            "\"{}\" is stored in {}.",
            Quoted(value), Bytes(element), c.name, Bytes(c.bytes));
    }
    return std::nullopt;
}

bool ParseSamplingSizeAvailable(const std::string& text, std::uint64_t& min, std::uint64_t& max)
{
    // Splitting on "~" must give exactly two fields: "5" and "1~2~3" return false without
    // throwing, while "1~1024" gives min 1 and max 1024.
    const auto fields = Split(text, "~");
    if (fields.size() != 2) return false;
    // Both fields are parsed before either output is assigned, so if either one throws, min and
    // max keep their old values.
    const std::uint64_t low = ParseRangeField(fields[0]);
    const std::uint64_t high = ParseRangeField(fields[1]);
    min = low;
    max = high;
    return true;
}

bool SamplingRangeIsValid(std::uint64_t min, std::uint64_t max)
{
    // An equal pair such as "8~8" is a valid single-size range; only min > max is refused.
    return min <= max;
}

}  // namespace qm_device

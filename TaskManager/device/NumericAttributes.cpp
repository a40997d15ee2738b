#include "TaskManager/device/NumericAttributes.h"

#include <charconv>
#include <cmath>
#include <cstdint>
#include <limits>
#include <string_view>

#include <fmt/format.h>

#include "common/string_util.h"

namespace qm_device {

namespace {

enum class Form {
    Unsigned,         // decimal digits, fits 64 bits
    Unsigned32,       // decimal digits, fits 32 bits
    NonNegativeReal,  // finite real number >= 0
    PositiveReal,     // finite real number > 0
    Real,             // finite real number
    UnsignedRange,    // unsigned numbers separated by "~"
};

struct NumericAttribute {
    std::string_view name;
    Form form;
};

// Device attributes: the sampling settings the task server reads before a
// start, what a capture or an output reads when it starts, the sampling
// limits read when the device opens.
constexpr NumericAttribute kDeviceAttributes[] = {
    {"SamplingSize", Form::Unsigned},
    {"SamplingFrequency", Form::NonNegativeReal},
    {"PretriggerSampleSize", Form::Unsigned32},
    {"Resolution", Form::Unsigned},
    {"AoutResolution", Form::Unsigned},
    {"BufferSize", Form::Unsigned},
    {"SamplingSizeAvailable", Form::UnsignedRange},
};

// Channel attributes: the scale a capture or an output converts with, the
// shunt resistance the library reads when it makes a current channel.
constexpr NumericAttribute kChannelAttributes[] = {
    {"ScaleMultiplier", Form::Real},
    {"ScaleDivisor", Form::Real},
    {"Rsense", Form::PositiveReal},
};

std::string_view Trim(std::string_view text)
{
    const auto blank = [](char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; };
    while (!text.empty() && blank(text.front()))
        text.remove_prefix(1);
    while (!text.empty() && blank(text.back()))
        text.remove_suffix(1);
    return text;
}

bool IsUnsigned(std::string_view text, std::uint64_t max)
{
    text = Trim(text);
    std::uint64_t value = 0;
    const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
    return !text.empty() && ec == std::errc() && end == text.data() + text.size() && value <= max;
}

bool IsReal(std::string_view text, double min, bool min_allowed)
{
    text = Trim(text);
    if (!text.empty() && text.front() == '+') text.remove_prefix(1);
    double value = 0;
    const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (text.empty() || ec != std::errc() || end != text.data() + text.size() || !std::isfinite(value)) return false;
    return min_allowed ? value >= min : value > min;
}

bool Fits(Form form, const std::string& value)
{
    constexpr double kLowest = std::numeric_limits<double>::lowest();
    switch (form) {
    case Form::Unsigned:
        return IsUnsigned(value, std::numeric_limits<std::uint64_t>::max());
    case Form::Unsigned32:
        return IsUnsigned(value, std::numeric_limits<std::uint32_t>::max());
    case Form::NonNegativeReal:
        return IsReal(value, 0.0, true);
    case Form::PositiveReal:
        return IsReal(value, 0.0, false);
    case Form::Real:
        return IsReal(value, kLowest, true);
    case Form::UnsignedRange:
        for (const auto& field : Split(value, "~"))
            if (!IsUnsigned(field, std::numeric_limits<std::uint64_t>::max())) return false;
        return true;
    }
    return false;
}

const char* Expected(Form form)
{
    switch (form) {
    case Form::Unsigned:
        return "not an unsigned whole number";
    case Form::Unsigned32:
        return "not an unsigned 32-bit whole number";
    case Form::NonNegativeReal:
        return "not a finite number of at least 0";
    case Form::PositiveReal:
        return "not a finite number above 0";
    case Form::Real:
        return "not a finite number";
    case Form::UnsignedRange:
        return "not unsigned whole numbers separated by \"~\"";
    }
    return "not a number";
}

// A value quoted in a reply: long ones are cut.
std::string Quoted(const std::string& value)
{
    constexpr std::size_t kShown = 64;
    if (value.size() <= kShown) return value;
    std::size_t cut = kShown;
    // Never cut inside a UTF-8 sequence.
    while (cut > 0 && (static_cast<unsigned char>(value[cut]) & 0xC0) == 0x80)
        --cut;
    return value.substr(0, cut) + "\xE2\x80\xA6";
}

}  // namespace

std::optional<std::string> CheckNumericAttribute(const std::string& attr, const std::string& value, bool channel)
{
    const auto check = [&](const auto& table) -> std::optional<std::string> {
        for (const auto& entry : table) {
            if (entry.name != attr) continue;
            if (Fits(entry.form, value)) return std::nullopt;
            return fmt::format("attribute \"{}\" = \"{}\", {}.", attr, Quoted(value), Expected(entry.form));
        }
        return std::nullopt;
    };
    return channel ? check(kChannelAttributes) : check(kDeviceAttributes);
}

}  // namespace qm_device

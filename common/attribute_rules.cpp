/*
 * Parses attribute text strictly and checks parsed numbers against the ranges their uses accept.
 * Each check is a pure predicate, so writers and readers of an attribute can call the same one and
 * agree.
 */
#include "common/attribute_rules.h"

#include <charconv>
#include <cmath>
#include <limits>

namespace qm_attr {

namespace {

// Strips only space, tab, CR and LF from both ends; any other whitespace stays and then fails the
// parse.
std::string_view Trim(std::string_view text)
{
    const auto blank = [](char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; };
    while (!text.empty() && blank(text.front()))
        text.remove_prefix(1);
    while (!text.empty() && blank(text.back()))
        text.remove_suffix(1);
    return text;
}

}  // namespace

std::optional<double> ParseReal(std::string_view text)
{
    text = Trim(text);
    // std::from_chars takes no leading plus sign, so one is removed before parsing.
    if (!text.empty() && text.front() == '+') text.remove_prefix(1);
    double value = 0;
    const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
    // Rejects empty text, a parse error, trailing characters such as "5x", and the infinities and
    // NaN that from_chars itself reads.
    if (text.empty() || ec != std::errc() || end != text.data() + text.size() || !std::isfinite(value))
        return std::nullopt;
    return value;
}

std::optional<std::uint64_t> ParseUnsigned(std::string_view text)
{
    text = Trim(text);
    std::uint64_t value = 0;
    // Unsigned from_chars takes no sign at all, and a value past 2^64-1 gives an out-of-range
    // error, so both end as nothing.
    const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (text.empty() || ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
    return value;
}

bool ScaleIsValid(double value)
{
    return std::isfinite(value) && value != 0.0;
}

bool InputResolutionIsValid(long long bits)
{
    return bits >= 1 && bits <= 64;
}

unsigned InputElementBytes(long long bits)
{
    if (!InputResolutionIsValid(bits)) return 0;
    // For example 12 bits rounds up to a 2-byte element and 24 bits to a 4-byte one.
    if (bits <= 8) return 1;
    if (bits <= 16) return 2;
    if (bits <= 32) return 4;
    return 8;
}

bool InputResolutionFitsStorage(long long bits, unsigned storage_bytes)
{
    const unsigned element = InputElementBytes(bits);
    return element != 0 && element == storage_bytes;
}

bool OutputResolutionIsValid(long long bits)
{
    return bits >= 0 && bits <= 64;
}

bool BufferSizeIsValid(long long bytes)
{
    return bytes > 0;
}

bool SamplingFrequencyIsValid(double hertz)
{
    return std::isfinite(hertz) && hertz >= 0.0;
}

bool PretriggerIsValid(std::uint64_t samples)
{
    return samples <= std::numeric_limits<std::uint32_t>::max();
}

bool ShuntIsValid(double ohms)
{
    return std::isfinite(ohms) && ohms > 0.0;
}

}  // namespace qm_attr

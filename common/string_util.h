#pragma once
// Request text: the operation's name, then "," and each argument.
#include <fmt/format.h>

#include <iterator>

#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

template <class... Args>
std::string BuildCommand(std::string_view name, const Args&... args)
{
    std::string out(name);
    (out.append(fmt::format(",{}", args)), ...);
    return out;
}

// Fields of text cut at every character of delimiters, empty fields kept
// ("a,,b," gives "a", "", "b", ""); "" gives no field.
std::vector<std::string> Split(std::string_view text, std::string_view delimiters = ",");

// Split into any set type with insert() (std::set, concurrent sets, ...).
template <class Set>
Set SplitTo(std::string_view text, std::string_view delimiters = ",")
{
    Set out;
    for (auto& field : Split(text, delimiters))
        out.insert(std::move(field));
    return out;
}

std::unordered_set<std::string> SplitToSet(std::string_view text, std::string_view delimiters = ",");

// The items joined with "," ("" for none).
template <class It>
std::string Join(It first, It last)
{
    return fmt::format("{}", fmt::join(first, last, ","));
}

template <class Range>
std::string Join(const Range& items)
{
    return Join(std::begin(items), std::end(items));
}

// text with every ill-formed UTF-8 sequence (each maximal invalid part: a
// stray byte, a cut or overlong sequence, a surrogate) replaced by U+FFFD.
// Length of the well-formed UTF-8 sequence at text[at] (1 to 4), 0 when there is none.
std::size_t Utf8SequenceLength(std::string_view text, std::size_t at);
std::string ToValidUtf8(std::string_view text);
bool IsValidUtf8(std::string_view text);

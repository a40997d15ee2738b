#pragma once
// Helpers around Boost.PropertyTree's JSON reader and writer.
#include <boost/property_tree/ptree.hpp>

#include <charconv>
#include <stdexcept>
#include <string>

// Pretty form: four-space indentation, every value a string, final newline.
// Ill-formed UTF-8 in keys and values is written as U+FFFD. Throws what the
// writer throws.
std::string WritePrettyJson(const boost::property_tree::ptree& tree);

// Compact form (no indentation, no final newline), U+FFFD likewise. Throws
// what the writer throws.
std::string WriteCompactJson(const boost::property_tree::ptree& tree);

// Parses text; throws json_parser_error for bad text and for nesting deeper
// than kMaxJsonDepth (the reader recurses per level).
inline constexpr int kMaxJsonDepth = 64;
boost::property_tree::ptree ReadJson(const std::string& text);

// The member name of tree, a number of type T written as decimal digits.
// Throws ptree_bad_path when it is missing and std::invalid_argument
// ("<what>: "<name>" is not a number within its range: "<text>"") when it is
// not such a number.
template <class T>
T ReadJsonNumber(const boost::property_tree::ptree& tree, const char* name, const char* what)
{
    const std::string text = tree.get<std::string>(name);
    T value{};
    const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (ec != std::errc() || end != text.data() + text.size())
        throw std::invalid_argument(std::string(what) + ": \"" + name + "\" is not a number within its range: \"" +
                                    text + "\"");
    return value;
}

#pragma once
// Helpers around Boost.PropertyTree's JSON reader and writer.
#include <boost/property_tree/ptree.hpp>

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

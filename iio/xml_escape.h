/*
 * Replaces each of the five XML-special characters with its entity, either by appending to a
 * caller's string or by building a new one.
 */
#pragma once
// XML's five special characters as entities, for attribute values and text.
#include <string>
#include <string_view>

inline void AppendXmlEscaped(std::string &out, std::string_view text) {
  for (char c : text) {
    switch (c) {
    case '"':
      out += "&quot;";
      break;
    case '&':
      out += "&amp;";
      break;
    case '\'':
      out += "&apos;";
      break;
    case '<':
      out += "&lt;";
      break;
    case '>':
      out += "&gt;";
      break;
    default:
      out += c;
    }
  }
}

// Reserves only the input length, so escaped characters make the string grow further; for example
// "a<b" ends as the 6 bytes "a&lt;b".
inline std::string XmlEscaped(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  AppendXmlEscaped(out, text);
  return out;
}

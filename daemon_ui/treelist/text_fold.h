#pragma once
// Upper-casing for the tree list's case-insensitive texts: ASCII letters and
// the Latin-1 letters U+00E0-U+00FE (U+00F7, the division sign, stays). The
// same fold serves incremental search and sorting.
#include <cstddef>
#include <string>
#include <string_view>

namespace treelist {

constexpr char32_t FoldUpper(char32_t c)
{
    if (c >= U'a' && c <= U'z') return c - 32;
    if (c >= 0xE0 && c <= 0xFE && c != 0xF7) return c - 32;
    return c;
}

// Decodes one UTF-8 character at `i` and moves past it; a malformed byte
// reads as itself.
inline char32_t NextCodePoint(std::string_view s, size_t& i)
{
    const auto b = static_cast<unsigned char>(s[i]);
    const size_t n = b < 0xC0 ? 0 : b < 0xE0 ? 1 : b < 0xF0 ? 2 : b < 0xF8 ? 3 : 0;
    if (n == 0 || i + n >= s.size()) {
        ++i;
        return b;
    }
    char32_t c = b & (0x3Fu >> n);
    for (size_t k = 1; k <= n; ++k) {
        const auto x = static_cast<unsigned char>(s[i + k]);
        if ((x & 0xC0) != 0x80) {
            ++i;
            return b;
        }
        c = c << 6 | (x & 0x3Fu);
    }
    i += n + 1;
    return c;
}

inline void AppendUtf8(std::string& out, char32_t c)
{
    if (c < 0x80) {
        out.push_back(static_cast<char>(c));
    } else if (c < 0x800) {
        out.push_back(static_cast<char>(0xC0 | c >> 6));
        out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
    } else if (c < 0x10000) {
        out.push_back(static_cast<char>(0xE0 | c >> 12));
        out.push_back(static_cast<char>(0x80 | (c >> 6 & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
    } else {
        out.push_back(static_cast<char>(0xF0 | c >> 18));
        out.push_back(static_cast<char>(0x80 | (c >> 12 & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (c >> 6 & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
    }
}

// Compares two texts character by character after folding.
inline int CompareFolded(std::string_view a, std::string_view b)
{
    size_t i = 0, j = 0;
    while (i < a.size() && j < b.size()) {
        const char32_t x = FoldUpper(NextCodePoint(a, i)), y = FoldUpper(NextCodePoint(b, j));
        if (x != y) return x < y ? -1 : 1;
    }
    if (i < a.size()) return 1;
    if (j < b.size()) return -1;
    return 0;
}

}  // namespace treelist

/*
 * Splits delimited text into fields, and checks or repairs UTF-8. Split cuts at each delimiter
 * character found by find_first_of, and SplitToSet reaches it through the SplitTo template.
 * Utf8SequenceAt decodes one sequence, or reports the length of its maximal ill-formed part;
 * Utf8SequenceLength, IsValidUtf8 and ToValidUtf8 build on it, and the last replaces each such
 * part with one U+FFFD.
 */
#include "common/string_util.h"

std::vector<std::string> Split(std::string_view text, std::string_view delimiters)
{
    std::vector<std::string> out;
    if (text.empty()) return out;
    std::size_t start = 0;
    for (;;) {
        const std::size_t pos = text.find_first_of(delimiters, start);
        if (pos == std::string_view::npos) {
            out.emplace_back(text.substr(start));
            return out;
        }
        out.emplace_back(text.substr(start, pos - start));
        // After a trailing delimiter, start equals text.size(), so the next search misses and
        // substr(start) adds a final empty field: "a," gives "a", "".
        start = pos + 1;
    }
}

std::unordered_set<std::string> SplitToSet(std::string_view text, std::string_view delimiters)
{
    return SplitTo<std::unordered_set<std::string>>(text, delimiters);
}

namespace {

// Length of the well-formed sequence at text[i], or 0 with *bad set to the
// bytes of its maximal ill-formed part.
std::size_t Utf8SequenceAt(std::string_view text, std::size_t i, std::size_t* bad)
{
    const auto c = static_cast<unsigned char>(text[i]);
    if (c < 0x80) return 1;
    std::size_t len = 0;
    unsigned char lo = 0x80;
    unsigned char hi = 0xBF;
    if (c >= 0xC2 && c <= 0xDF) {
        len = 2;
    } else if (c >= 0xE0 && c <= 0xEF) {
        len = 3;
        lo = c == 0xE0 ? 0xA0 : 0x80;  // no overlong forms
        hi = c == 0xED ? 0x9F : 0xBF;  // no surrogates
    } else if (c >= 0xF0 && c <= 0xF4) {
        len = 4;
        lo = c == 0xF0 ? 0x90 : 0x80;
        hi = c == 0xF4 ? 0x8F : 0xBF;  // nothing above U+10FFFF
    } else {
        *bad = 1;
        return 0;
    }
    // Only the first continuation byte uses the narrowed lo..hi range. On a missing or bad byte,
    // bad is k: the lead byte plus the k-1 good bytes before it. For example, E0 80 fails at k = 1
    // with bad 1.
    for (std::size_t k = 1; k < len; ++k) {
        if (i + k >= text.size()) {
            *bad = k;
            return 0;
        }
        const auto d = static_cast<unsigned char>(text[i + k]);
        if (d < (k == 1 ? lo : 0x80) || d > (k == 1 ? hi : 0xBF)) {
            *bad = k;
            return 0;
        }
    }
    return len;
}

}  // namespace

std::size_t Utf8SequenceLength(std::string_view text, std::size_t at)
{
    std::size_t bad = 0;
    return at < text.size() ? Utf8SequenceAt(text, at, &bad) : 0;
}

bool IsValidUtf8(std::string_view text)
{
    for (std::size_t i = 0, bad = 0; i < text.size();) {
        const std::size_t n = Utf8SequenceAt(text, i, &bad);
        if (n == 0) return false;
        i += n;
    }
    return true;
}

std::string ToValidUtf8(std::string_view text)
{
    std::string out;
    out.reserve(text.size());
    for (std::size_t i = 0, bad = 0; i < text.size();) {
        const std::size_t n = Utf8SequenceAt(text, i, &bad);
        if (n == 0) {
            out += "\xEF\xBF\xBD";
            // bad is at least 1, so the scan always moves on: E2 82 41 becomes U+FFFD followed by
            // "A".
            i += bad;
        } else {
            out.append(text.substr(i, n));
            i += n;
        }
    }
    return out;
}

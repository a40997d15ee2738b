/*
 * Converts between UTF-8 narrow strings and wide strings, storing each decoded code point in one
 * wchar_t. Both directions check every unit and reject surrogates and values above U+10FFFF. On
 * any error, or when the output passes kMaxConvertUnits, they return an empty string. A result is
 * cut at its first NUL.
 */
#include "platform/codepage.h"

#include <cstdint>

namespace {

// Encodes c in 1 to 4 bytes chosen by range; for example U+00E9 gives 0xC3 0xA9. Returns false
// without appending anything for surrogates and for values above 0x10FFFF.
bool AppendUtf8(std::string& out, char32_t c)
{
    if (c < 0x80) {
        out += static_cast<char>(c);
    } else if (c < 0x800) {
        out += static_cast<char>(0xC0 | (c >> 6));
        out += static_cast<char>(0x80 | (c & 0x3F));
    } else if (c < 0x10000) {
        if (c >= 0xD800 && c <= 0xDFFF) return false;
        out += static_cast<char>(0xE0 | (c >> 12));
        out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (c & 0x3F));
    } else if (c <= 0x10FFFF) {
        out += static_cast<char>(0xF0 | (c >> 18));
        out += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
        out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (c & 0x3F));
    } else {
        return false;
    }
    return true;
}

// Decodes one UTF-8 sequence at text[i]; advances i. False on malformed input.
bool NextCodePoint(std::string_view text, std::size_t& i, char32_t& c)
{
    const auto b0 = static_cast<unsigned char>(text[i]);
    std::size_t len = 0;
    char32_t min = 0;
    if (b0 < 0x80) {
        c = b0;
        ++i;
        return true;
    } else if ((b0 & 0xE0) == 0xC0) {
        len = 2;
        c = b0 & 0x1F;
        min = 0x80;
    } else if ((b0 & 0xF0) == 0xE0) {
        len = 3;
        c = b0 & 0x0F;
        min = 0x800;
    } else if ((b0 & 0xF8) == 0xF0) {
        len = 4;
        c = b0 & 0x07;
        min = 0x10000;
    } else {
        return false;
    }
    // len includes the lead byte, so this checks that all continuation bytes are present; for
    // example 0xE2 with only one byte after it fails.
    if (text.size() - i < len) return false;
    for (std::size_t k = 1; k < len; ++k) {
        const auto b = static_cast<unsigned char>(text[i + k]);
        if ((b & 0xC0) != 0x80) return false;
        c = (c << 6) | (b & 0x3F);
    }
    // min rejects overlong forms: 0xC0 0x80 decodes to 0, which is below 0x80.
    if (c < min || c > 0x10FFFF || (c >= 0xD800 && c <= 0xDFFF)) return false;
    i += len;
    return true;
}

}  // namespace

std::wstring AcpToWide(std::string_view text)
{
    std::wstring out;
    for (std::size_t i = 0; i < text.size();) {
        char32_t c = 0;
        if (!NextCodePoint(text, i, c)) return {};
        // Checked before appending, so the output holds at most kMaxConvertUnits wide units.
        if (out.size() == kMaxConvertUnits) return {};
        out += static_cast<wchar_t>(c);
    }
    const auto nul = out.find(L'\0');
    if (nul != std::wstring::npos) out.resize(nul);
    return out;
}

std::string WideToAcp(std::wstring_view text)
{
    std::string out;
    for (wchar_t w : text) {
        // A negative wchar_t has no code point and fails the whole conversion.
        if (w < 0 || !AppendUtf8(out, static_cast<char32_t>(w))) return {};
        // Checked after a whole sequence is appended, so an output of up to kMaxConvertUnits bytes
        // passes even though one code point adds up to four bytes.
        if (out.size() > kMaxConvertUnits) return {};
    }
    const auto nul = out.find('\0');
    if (nul != std::string::npos) out.resize(nul);
    return out;
}

/*
 * Tests conversion between the ANSI code page and wide strings. It covers empty input, a round
 * trip through one- to four-byte encodings, stopping at an embedded NUL, the 4095-unit limit on
 * both sides, and empty results for malformed input.
 */
#include <gtest/gtest.h>

#include <string>

#include "platform/codepage.h"

TEST(CodePage, EmptyGivesEmpty)
{
    EXPECT_EQ(AcpToWide(""), L"");
    EXPECT_EQ(WideToAcp(L""), "");
}

TEST(CodePage, RoundTripOfEveryEncodedLength)
{
    const std::string text = "A\xC3\xBC\xE2\x82\xAC\xF0\x9D\x84\x9E/qmdaqdaemon/";  // A ü € 𝄞
    const std::wstring wide = AcpToWide(text);
    EXPECT_EQ(wide, std::wstring(L"A\u00FC\u20AC\U0001D11E/qmdaqdaemon/"));
    EXPECT_EQ(WideToAcp(wide), text);
}

TEST(CodePage, StopsAtTheFirstNul)
{
    EXPECT_EQ(AcpToWide(std::string("ab\0cd", 5)), L"ab");
    EXPECT_EQ(WideToAcp(std::wstring(L"ab\0cd", 5)), "ab");
}

TEST(CodePage, LimitOf4095Units)
{
    // Past 4095 units the whole result is empty rather than cut short.
    EXPECT_EQ(AcpToWide(std::string(4095, 'x')).size(), 4095u);
    EXPECT_EQ(AcpToWide(std::string(4096, 'x')), L"");
    EXPECT_EQ(WideToAcp(std::wstring(4095, L'x')).size(), 4095u);
    EXPECT_EQ(WideToAcp(std::wstring(4096, L'x')), "");
    // 2048 two-byte characters need 4096 bytes.
    EXPECT_EQ(WideToAcp(std::wstring(2048, L'\u00FC')), "");
    EXPECT_EQ(WideToAcp(std::wstring(2047, L'\u00FC')).size(), 4094u);
}

TEST(CodePage, MalformedTextGivesEmpty)
{
    // Each byte string is malformed in its own way, and each must give an empty wide string.
    for (const char* bad : {"\xC3", "\x80", "\xC0\xAF", "\xED\xA0\x80", "\xF4\x90\x80\x80", "ok\xFF"}) {
        SCOPED_TRACE(bad);
        EXPECT_EQ(AcpToWide(bad), L"");
    }
    // A lone surrogate and a value above the Unicode range fail the same way on the wide side.
    EXPECT_EQ(WideToAcp(std::wstring(1, static_cast<wchar_t>(0xD800))), "");
    EXPECT_EQ(WideToAcp(std::wstring(1, static_cast<wchar_t>(0x110000))), "");
}

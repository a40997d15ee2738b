// Number texts: device attribute values read as std::stoull does, and the
// strict client pid form.
#include "TaskManager/taskserver/TaskNumberText.h"

#include <gtest/gtest.h>

#include <stdexcept>

using qm_taskserver::ParseClientPid;
using qm_taskserver::StoullText;

TEST(TaskServerNumbers, StoullTextReadsLikeStoull)
{
    struct Case {
        const char* text;
        std::uint64_t value;
    };
    // Each text is read as std::stoull reads it: leading spaces and a "+" are accepted, reading
    // stops at the first non-digit, and "-1" wraps to UINT64_MAX.
    const Case cases[] = {
        {"1000", 1000}, {"1000.5", 1000},   {"  42abc", 42},
        {"+7", 7},      {"-1", UINT64_MAX}, {"18446744073709551615", UINT64_MAX},
        {"0", 0},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(StoullText(c.text), c.value) << c.text;
    }
}

TEST(TaskServerNumbers, StoullTextThrowsWithItsOwnTexts)
{
    // None of these texts has a digit where reading begins, so each must throw
    // std::invalid_argument carrying exactly this message.
    for (const char* text : {"abc", "", " ", "-", ".5"}) {
        try {
            StoullText(text);
            ADD_FAILURE() << "no exception for \"" << text << "\"";
        } catch (const std::invalid_argument& e) {
            EXPECT_STREQ(e.what(), "invalid stoull argument");
        }
    }
    try {
        // One more than UINT64_MAX (2^64), so out_of_range is expected.
        StoullText("18446744073709551616");
        ADD_FAILURE() << "no exception";
    } catch (const std::out_of_range& e) {
        EXPECT_STREQ(e.what(), "stoull argument out of range");
    }
}

TEST(TaskServerNumbers, ClientPidMustBeCanonical)
{
    EXPECT_EQ(ParseClientPid("1"), 1);
    EXPECT_EQ(ParseClientPid("4242"), 4242);
    EXPECT_EQ(ParseClientPid("2147483647"), 2147483647);
    // Only plain digits with no leading zero, sign, space or trailing text pass, and only up to
    // 2147483647, the largest value of a 32-bit int.
    for (const char* text : {"", "0", "04242", "-1", "+5", " 42", "42 ", "42x", "2147483648", "99999999999", "4.2"}) {
        EXPECT_FALSE(ParseClientPid(text).has_value()) << "\"" << text << "\"";
    }
}

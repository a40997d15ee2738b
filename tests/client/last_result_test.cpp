// The thread's last result and the argument checks of the exports.
#include <gtest/gtest.h>

#include <cstring>
#include <thread>

#include "client/last_result.h"
#include "small_stack.h"

namespace {

// The cases cover a null buffer, sizes of zero or below, the exact length, the length plus one,
// and more. The null, zero and negative cases return the size needed, 5 for "abcd" (four letters
// and the NUL). A size of 4 gets BufferTooSmall. Whatever is returned is also stored as the
// thread's last result code.
TEST(ClientCopyResultMessage, CopiesOnlyIntoABufferThatHoldsTheTextAndItsNul)
{
    struct Case {
        const char* name;
        bool null_buffer;
        int size;
        int want;
    };
    const Case cases[] = {
        {"null buffer", true, 10, 5},       {"size 0", false, 0, 5},
        {"negative size", false, -3, 5},    {"size = length", false, 4, Code(ErrorCode::BufferTooSmall)},
        {"size = length + 1", false, 5, 5}, {"larger", false, 8, 5},
    };
    for (const auto& c : cases) {
        // Nine bytes filled with '#', one more than the largest size used, so any byte written
        // past what a case allows shows.
        char buffer[9];
        std::memset(buffer, '#', sizeof buffer);
        const int got = CopyResultMessage("abcd", c.null_buffer ? nullptr : buffer, c.size);
        EXPECT_EQ(got, c.want) << c.name;
        // The returned value and the stored last result must agree in every case, failures
        // included.
        EXPECT_EQ(ThreadLastResult().code, c.want) << c.name;
        if (c.want > 0) {
            EXPECT_EQ(ThreadLastResult().message, "success") << c.name;
        }
        // Only the size-5 and size-8 cases copy.
        if (c.want > 0 && !c.null_buffer && c.size > 0) {
            EXPECT_STREQ(buffer, "abcd") << c.name;
            // Never a byte past what the text needs.
            for (int i = 5; i < 9; ++i)
                EXPECT_EQ(buffer[i], '#') << c.name;
        } else {
            // The size-queries and BufferTooSmall cases must not write a single byte, not even a
            // partial copy.
            for (char b : buffer)
                EXPECT_EQ(b, '#') << c.name;
        }
    }
    EXPECT_EQ(ThreadLastResult().message, "success");
}

// The last result is kept per thread: a new thread starts from code 0, and what it stores never
// reaches another thread.
TEST(ClientThreadLastResult, EachThreadStartsWithSuccessAndKeepsItsOwn)
{
    // Set on the main thread before the other thread starts, so a shared value would show up in
    // other.
    StoreLastResult(ErrorCode::TaskNotFound);
    invoke_result other;
    // The other thread reads its own result before storing anything, then stores a different code
    // that must not overwrite the main thread's.
    std::thread([&] {
        other = ThreadLastResult();
        StoreLastResult(ErrorCode::InvalidFillMode);
    }).join();
    EXPECT_EQ(other.code, 0);
    EXPECT_EQ(other.message, "success.");
    EXPECT_EQ(ThreadLastResult().code, Code(ErrorCode::TaskNotFound));
    EXPECT_EQ(ThreadLastResult().message, "the task does not exist.");
}

TEST(ClientNormalizeChannelSpec, ExpandsRangesAndUpperCasesChannelsOnly)
{
    // Ranges expand both ways ("3:1" counts down), and leading zeros are dropped ("02:02" gives
    // "2"). The device part before the first slash keeps its case, and everything after it is
    // upper-cased. Texts without a slash, and empty entries, pass through unchanged.
    const std::pair<const char*, const char*> cases[] = {
        {"dev0/ain0:2", "dev0/AIN0,dev0/AIN1,dev0/AIN2"},
        {"dev0/ai3:1", "dev0/AI3,dev0/AI2,dev0/AI1"},
        {"dev0/ai02:02", "dev0/AI2"},
        {"Dev0/din1", "Dev0/DIN1"},
        {"dev0/ain0:1,dev0/aout0", "dev0/AIN0,dev0/AIN1,dev0/AOUT0"},
        {"no slash here", "no slash here"},
        {"a,,b", "a,,b"},
        {"", ""},
        {"d/ain0:x", "d/AIN0:X"},
        {"d/a/b", "d/A/B"},
        // Only letters, digits, ":", digits is a range.
        {"d/0:1", "d/0:1"},
        {"d/ain:1", "d/AIN:1"},
        {"d/ain1:", "d/AIN1:"},
        {"d/ain1:2x", "d/AIN1:2X"},
        {"d/ain1:2:3", "d/AIN1:2:3"},
        {"d/a-1:2", "d/A-1:2"},
        {"d/ain1-2", "d/AIN1-2"},
    };
    for (const auto& [in, want] : cases) {
        const auto got = NormalizeChannelSpec(in);
        ASSERT_TRUE(got.has_value()) << in;
        EXPECT_EQ(*got, want) << in;
    }
}

TEST(ClientNormalizeChannelSpec, RefusesBoundsBeyondInt32AndHugeRanges)
{
    // 2147483648 is one past INT32_MAX, and the next case overflows in the start, so both are
    // refused while parsing.
    EXPECT_FALSE(NormalizeChannelSpec("dev0/ain0:2147483648").has_value());
    EXPECT_FALSE(NormalizeChannelSpec("dev0/ain99999999999:1").has_value());
    // A span of 0 to INT32_MAX is within int32 but far above the range limit; a one-name range at
    // INT32_MAX is accepted.
    EXPECT_FALSE(NormalizeChannelSpec("dev0/ain0:2147483647").has_value());
    ASSERT_TRUE(NormalizeChannelSpec("dev0/ain2147483647:2147483647").has_value());
    EXPECT_EQ(*NormalizeChannelSpec("dev0/ain2147483647:2147483647"), "dev0/AIN2147483647");
    // At most kMaxChannelRange names, in one range or over the whole list.
    EXPECT_TRUE(NormalizeChannelSpec("dev0/ain1:4096").has_value());
    EXPECT_FALSE(NormalizeChannelSpec("dev0/ain0:4096").has_value());
    // The limit counts the whole list: 4096 + 1 = 4097 names, and 2048 + 2049 = 4097, are refused.
    EXPECT_FALSE(NormalizeChannelSpec("dev0/ain1:4096,dev0/din0").has_value());
    EXPECT_FALSE(NormalizeChannelSpec("dev0/ain0:2047,dev0/din0:2048").has_value());
    std::string many;
    // The loop runs kMaxChannelRange + 1 times, one entry over the limit, without any range.
    for (int i = 0; i <= kMaxChannelRange; ++i)
        many += "x,";
    EXPECT_FALSE(NormalizeChannelSpec(many).has_value());
}

// Read in one pass: no recursion with the length of the text, on a thread
// with a small stack too; the result stays within one request's argument.
TEST(ClientNormalizeChannelSpec, LongTextsOnASmallStack)
{
    // 30,000 letters: long enough to break a per-character recursion on a small stack, short
    // enough that the expanded result stays within the argument bound.
    const std::string prefix(30000, 'a');
    const std::string megabyte(std::size_t{1} << 20, 'A');
    ASSERT_TRUE(qm_test::RunOnSmallStack([&] {
        const auto range = NormalizeChannelSpec("dev1/" + prefix + "0:1");
        ASSERT_TRUE(range.has_value());
        const std::string upper = AsciiUpper(prefix);
        EXPECT_EQ(*range, "dev1/" + upper + "0,dev1/" + upper + "1");
        // ExpandChannelRange applies no length bound: a megabyte name with ":1" yields two names,
        // and a megabyte name without a range comes back as itself.
        const auto one = ExpandChannelRange(megabyte + "0:1");
        ASSERT_TRUE(one.has_value());
        EXPECT_EQ(one->size(), 2u);
        EXPECT_EQ(*ExpandChannelRange(megabyte), std::vector<std::string>{megabyte});
        // Longer than an argument may be, expanded or not.
        EXPECT_FALSE(NormalizeChannelSpec("dev1/" + megabyte + "0:1").has_value());
        EXPECT_FALSE(NormalizeChannelSpec("dev1/" + megabyte).has_value());
        EXPECT_FALSE(NormalizeChannelSpec(megabyte).has_value());
        EXPECT_FALSE(NormalizeChannelSpec("dev1/" + std::string(kMaxTextArgumentBytes / 2, 'a') + "0:2").has_value());
    }));
}

// A valid list names one device and no channel twice. It has no empty entries and one slash per
// entry, and output channels come after inputs. The empty list is valid.
TEST(ClientCheckTaskChannels, OneDeviceNoRepeatsOutputsLast)
{
    const std::pair<const char*, bool> cases[] = {
        {"", true},
        {"d/AIN0", true},
        {"d/AIN0,d/AOUT0", true},
        {"d/AIN0,d/AOUT0,d/AOUT1", true},
        {"d/AOUT0,d/AIN0", false},
        {"d/AIN0,e/AIN1", false},
        {"d/AIN0,d/AIN0", false},
        {"d/AIN0,,d/AIN1", false},
        {"d/AIN0/x", false},
        {"AIN0", false},
        {"d/AOU,d/AIN0", true},  // "AOU" is not an output channel
    };
    for (const auto& [text, want] : cases)
        EXPECT_EQ(CheckTaskChannels(text), want) << text;
}

}  // namespace

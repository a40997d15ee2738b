// The task-name rule: the characters the library refuses, and what the
// daemon refuses on top of them.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "common/task_name.h"

TEST(TaskName, TheLibraryRefusesTheEmptyNameAndTheTenCharacters)
{
    EXPECT_TRUE(IsValidTaskName("my task"));
    EXPECT_TRUE(IsValidTaskName("t-1_{x}"));
    EXPECT_TRUE(IsValidTaskName(std::string(100, 't')));
    EXPECT_FALSE(IsValidTaskName(""));
    for (char c : std::string(",\\/:*?\"<>|"))
        EXPECT_FALSE(IsValidTaskName(std::string("a") + c + "b")) << c;
}

// IsCreatableTaskName is stricter. It also refuses "..", braces, a newline, DEL and names longer
// than kMaxTaskNameLength, while accepting non-ASCII text. Every good name passes both checks.
TEST(TaskName, TheDaemonCreatesOnlyNamesThatMakeEndpoints)
{
    for (const std::string& good :
         std::vector<std::string>{"t1", "my task", "Task-1_x.y", "ünicode", std::string(kMaxTaskNameLength, 't')}) {
        EXPECT_TRUE(IsValidTaskName(good)) << good;
        EXPECT_TRUE(IsCreatableTaskName(good)) << good;
    }
    for (const std::string& bad :
         std::vector<std::string>{"", "a,b", "a/b", "..", "x..y", "a\\b", "{}", "a:b", "a*", "a?", "a\"b", "a<b", "a>b",
                                  "a|b", "a\nb", "a\x7f", std::string(kMaxTaskNameLength + 1, 't')}) {
        EXPECT_FALSE(IsCreatableTaskName(bad)) << bad;
    }
}

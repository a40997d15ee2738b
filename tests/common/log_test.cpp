#include <gtest/gtest.h>

#include <regex>
#include <string>

#include "common/log.h"
#include "test_util.h"

TEST(LogFile, OneLinePerRecordInTheDaemonFormat)
{
    LogDebug("first record");
    LogInfo("second {} with {}", "record", 2);
    LogError("third record");
    const auto files = qmtest::LogFiles();
    ASSERT_EQ(files.size(), 1u);
    EXPECT_TRUE(std::regex_match(files[0].filename().string(),
                                 std::regex(R"(QmDaqDaemon_\d{4}-\d{2}-\d{2}_00000\.log)")));
    const std::string text = qmtest::ReadFile(files[0]);
    const std::string stamp = R"(\[\d{4}-\d{2}-\d{2} \d{2}:\d{2}:\d{2}\.\d{6}\])";
    EXPECT_TRUE(std::regex_match(text, std::regex(stamp + R"( \[debug\] : first record\n)" +
                                                  stamp + R"( \[info\] : second record with 2\n)" +
                                                  stamp + R"( \[error\] : third record\n)")))
        << text;
}

TEST(LogFile, RotatesAt10MiBIntoTheNextCounter)
{
    const std::string chunk(64 * 1024, 'x');
    for (int i = 0; i < 161; ++i)  // a little over 10 MiB
        LogInfo(chunk);
    LogInfo("after rotation");
    const auto files = qmtest::LogFiles();
    ASSERT_EQ(files.size(), 2u);
    EXPECT_NE(files[0].filename().string().find("_00000.log"), std::string::npos);
    EXPECT_NE(files[1].filename().string().find("_00001.log"), std::string::npos);
    EXPECT_LE(std::filesystem::file_size(files[0]), 10485760u + chunk.size() + 100);
    EXPECT_NE(qmtest::ReadFile(files[1]).find("after rotation"), std::string::npos);
}

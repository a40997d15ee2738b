// Each test process must run with a private, existing data root.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <string>

TEST(Isolation, EachProcessHasItsOwnPublicFolder)
{
    const char* pub = std::getenv("PUBLIC");
    ASSERT_NE(pub, nullptr);
    EXPECT_TRUE(std::filesystem::is_directory(pub));
    EXPECT_EQ(std::string(pub).rfind("/tmp/qmt.", 0), 0u);
    const char* reg = std::getenv("QMDAQ_REGISTRY_ROOT");
    ASSERT_NE(reg, nullptr);
    EXPECT_EQ(std::string(reg), std::string(pub) + "/registry");
}

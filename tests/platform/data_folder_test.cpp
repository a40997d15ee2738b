/*
 * Tests platform::MakeDataFolder and platform::PublicFolder inside QMDAQ_TEST_DIR, else /tmp. The
 * qmdaqdaemon folder is made or reused under a base with exactly one separator and mode 0700. It
 * is refused where a link, a plain file or a missing base stands in the way. The public folder
 * comes from PUBLIC, else from HOME's Public, which is created.
 */
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "platform/data_folder.h"

namespace fs = std::filesystem;

namespace {

std::string TestDir()
{
    const char* d = std::getenv("QMDAQ_TEST_DIR");
    return d ? d : "/tmp";
}

mode_t ModeOf(const std::string& path)
{
    struct stat st {};
    EXPECT_EQ(::stat(path.c_str(), &st), 0) << path;
    // Only the permission bits are kept, so 0700 compares without the file type bits.
    return st.st_mode & 0777;
}

}  // namespace

TEST(DataFolder, OneSeparatorBeforeTheFolderNameAndMode0700)
{
    const std::string base = TestDir() + "/pub";
    fs::create_directory(base);
    // A base with and without a trailing slash must give the same path.
    for (const std::string& b : {base, base + "/"}) {
        SCOPED_TRACE(b);
        const std::string folder = platform::MakeDataFolder(b);
        EXPECT_EQ(folder, base + "/qmdaqdaemon/");
        EXPECT_EQ(ModeOf(folder), 0700u);
    }
}

TEST(DataFolder, ExistingFolderIsNarrowedTo0700)
{
    const std::string base = TestDir();
    const std::string path = base + "/qmdaqdaemon";
    ASSERT_EQ(::mkdir(path.c_str(), 0777), 0);
    // chmod after mkdir makes the mode 0777 whatever the umask removed.
    ASSERT_EQ(::chmod(path.c_str(), 0777), 0);
    EXPECT_EQ(platform::MakeDataFolder(base), path + "/");
    EXPECT_EQ(ModeOf(path), 0700u);
}

TEST(DataFolder, RefusesWhatItCannotOwn)
{
    const std::string root = TestDir();
    // A symbolic link planted where the folder goes.
    fs::create_directory(root + "/elsewhere");
    fs::create_directory(root + "/linkbase");
    fs::create_directory_symlink(root + "/elsewhere", root + "/linkbase/qmdaqdaemon");
    // The folder must not be reached through a symbolic link, even one pointing at a real
    // directory.
    EXPECT_EQ(platform::MakeDataFolder(root + "/linkbase"), "");
    // A plain file of that name.
    fs::create_directory(root + "/filebase");
    std::ofstream(root + "/filebase/qmdaqdaemon") << "x";
    EXPECT_EQ(platform::MakeDataFolder(root + "/filebase"), "");
    // A base that does not exist (no parents are made).
    EXPECT_EQ(platform::MakeDataFolder(root + "/missing/deeper"), "");
    EXPECT_EQ(platform::MakeDataFolder(""), "");
}

TEST(DataFolder, PublicFolderPrefersPublicThenHome)
{
    const std::string root = TestDir();
    ASSERT_EQ(::setenv("PUBLIC", (root + "/p").c_str(), 1), 0);
    EXPECT_EQ(platform::PublicFolder(), root + "/p");

    // An empty PUBLIC counts as unset and falls through to HOME.
    ASSERT_EQ(::setenv("PUBLIC", "", 1), 0);
    fs::create_directory(root + "/home");
    ASSERT_EQ(::setenv("HOME", (root + "/home").c_str(), 1), 0);
    EXPECT_EQ(platform::PublicFolder(), root + "/home/Public");
    EXPECT_TRUE(fs::is_directory(root + "/home/Public"));

    ASSERT_EQ(::unsetenv("HOME"), 0);
    ASSERT_EQ(::unsetenv("PUBLIC"), 0);
    // With neither variable set the result is empty.
    EXPECT_EQ(platform::PublicFolder(), "");
}

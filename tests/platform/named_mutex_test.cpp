// The named mutex stand-in: one holder per lock file, released with the
// holder; names that would leave the folder are refused.
#include <gtest/gtest.h>

#include <cerrno>
#include <cstdlib>
#include <memory>
#include <string>

#include "platform/named_mutex.h"

namespace {

// The folder always ends with a slash, because the lock path is the folder followed directly by
// the name and ".lock".
std::string TestFolder()
{
    const char* dir = std::getenv("QMDAQ_TEST_DIR");
    return std::string(dir ? dir : "/tmp") + "/";
}

TEST(NamedMutex, OneHolderAtATimeAndReleasedWithIt)
{
    auto first = std::make_unique<platform::NamedMutex>(TestFolder(), "QmDaqDaemonIdentifier");
    ASSERT_EQ(first->state(), platform::NamedMutex::State::Held) << first->error();
    EXPECT_EQ(first->path(), TestFolder() + "QmDaqDaemonIdentifier.lock");
    // "Global\" names the same lock.
    platform::NamedMutex second(TestFolder(), "Global\\QmDaqDaemonIdentifier");
    // A lock held by another object in this same process still reads as HeldElsewhere, and that is
    // no error.
    EXPECT_EQ(second.state(), platform::NamedMutex::State::HeldElsewhere);
    EXPECT_EQ(second.error(), 0);
    // A different name gets its own lock file, held at the same time as the first.
    platform::NamedMutex other(TestFolder(), "Other");
    EXPECT_EQ(other.state(), platform::NamedMutex::State::Held);
    // Destroying the holder releases the lock, so a new object with the same name takes it.
    first.reset();
    platform::NamedMutex third(TestFolder(), "QmDaqDaemonIdentifier");
    EXPECT_EQ(third.state(), platform::NamedMutex::State::Held);
}

TEST(NamedMutex, NamesOutsideTheFolderAndMissingFoldersFail)
{
    for (const std::string name : {"", "a/b", "..", "Global\\"}) {
        platform::NamedMutex m(TestFolder(), name);
        EXPECT_EQ(m.state(), platform::NamedMutex::State::Failed) << name;
        EXPECT_EQ(m.error(), EINVAL) << name;
    }
    // A folder that does not exist gives ENOENT.
    platform::NamedMutex missing(TestFolder() + "no/such/", "x");
    EXPECT_EQ(missing.state(), platform::NamedMutex::State::Failed);
    EXPECT_EQ(missing.error(), ENOENT);
}

}  // namespace

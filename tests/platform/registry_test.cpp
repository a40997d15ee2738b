// The registry store's roots: the one of QMDAQ_REGISTRY_ROOT alone, else the
// system store and then this user's, which an install without root writes.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "platform/registry.h"

namespace {

namespace fs = std::filesystem;
using namespace platform;

constexpr char kHive[] = "HKEY_LOCAL_MACHINE";
constexpr char kKey[] = "SOFTWARE\\QmDaqTest";

std::string TestDir()
{
    return std::getenv("QMDAQ_TEST_DIR");
}

void Write(const std::string& file, const std::string& text)
{
    fs::create_directories(fs::path(file).parent_path());
    std::ofstream(file, std::ios::binary) << text;
}

TEST(RegistryStore, RootsInTheOrderTheyAreRead)
{
    const std::string home = TestDir() + "/home";
    const struct {
        const char* name;
        const char* root;    // QMDAQ_REGISTRY_ROOT, null: unset
        const char* config;  // XDG_CONFIG_HOME, null: unset
        std::vector<std::string> roots;
    } cases[] = {
        {"given root", "/r", "/c", {"/r"}},
        {"empty root", "", nullptr, {SystemRegistryRoot(), home + "/.config/qmdaq/registry"}},
        {"unset root", nullptr, nullptr, {SystemRegistryRoot(), home + "/.config/qmdaq/registry"}},
        {"config folder", nullptr, "/c", {SystemRegistryRoot(), "/c/qmdaq/registry"}},
        {"relative config folder", nullptr, "c", {SystemRegistryRoot(), home + "/.config/qmdaq/registry"}},
    };
    ::setenv("HOME", home.c_str(), 1);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        c.root ? ::setenv(kRegistryRootVariable, c.root, 1) : ::unsetenv(kRegistryRootVariable);
        c.config ? ::setenv("XDG_CONFIG_HOME", c.config, 1) : ::unsetenv("XDG_CONFIG_HOME");
        EXPECT_EQ(RegistryRoots(), c.roots);
        EXPECT_EQ(RegistryRoot(), c.roots.front());
    }
    EXPECT_EQ(SystemRegistryRoot().front(), '/');
}

// With nothing set, a value only this user's store has is read from there;
// the first store that has the value decides.
TEST(RegistryStore, TheUsersStoreAfterTheSystemOne)
{
    ::unsetenv(kRegistryRootVariable);
    ::setenv("XDG_CONFIG_HOME", (TestDir() + "/config").c_str(), 1);
    const std::string system = RegistryValuePath(SystemRegistryRoot(), kHive, kKey, "Value");
    if (fs::exists(system)) GTEST_SKIP() << "the system store holds " << system;
    const std::string user = RegistryValuePath(UserRegistryRoot(), kHive, kKey, "Value");
    EXPECT_EQ(user, TestDir() + "/config/qmdaq/registry/HKEY_LOCAL_MACHINE/SOFTWARE/QmDaqTest/Value");
    EXPECT_EQ(ReadRegistryString(kHive, kKey, "Value", 100), std::nullopt);

    Write(user, "REG_SZ\n/home/u/pfx/bin");
    std::string file;
    EXPECT_EQ(ReadRegistryString(kHive, kKey, "Value", 100, &file), "/home/u/pfx/bin");
    EXPECT_EQ(file, user);
    // A value of another type there is no string, and no later store is asked.
    Write(user, "REG_EXPAND_SZ\n/x");
    EXPECT_EQ(ReadRegistryString(kHive, kKey, "Value", 100, &file), std::nullopt);
    EXPECT_EQ(file, user);

    // A given root is the only one.
    ::setenv(kRegistryRootVariable, (TestDir() + "/given").c_str(), 1);
    EXPECT_EQ(ReadRegistryValue(kHive, kKey, "Value", 100), std::nullopt);
}

}  // namespace

// The registry store's roots: the one of QMDAQ_REGISTRY_ROOT alone, else the
// system store and then this user's, which an install without root writes.
#include <sys/stat.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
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

// A value that exists but cannot be used (no regular file, another type,
// too long, no type line) passes the turn to the next store; only a regular
// file is opened, so a FIFO never blocks the reader. With none usable, the
// first unusable file is named.
TEST(RegistryStore, AValueThatCannotBeUsedPassesToTheNextStore)
{
    const std::string first = TestDir() + "/first";
    const std::string second = TestDir() + "/second";
    const std::string value = RegistryValuePath(first, kHive, kKey, "Value");
    const std::string later = RegistryValuePath(second, kHive, kKey, "Value");
    Write(later, "REG_SZ\n/opt/qm/bin\n");
    const auto as_string = [](const RegistryValue& v) { return v.type == kRegistryString; };
    const struct {
        const char* name;
        std::function<void()> make;
    } cases[] = {
        {"a FIFO", [&] { ASSERT_EQ(::mkfifo(value.c_str(), 0600), 0); }},
        {"a folder", [&] { fs::create_directories(value); }},
        {"another type", [&] { Write(value, "REG_EXPAND_SZ\n/x"); }},
        {"too long", [&] { Write(value, "REG_SZ\n" + std::string(101, 'x')); }},
        {"no type line", [&] { Write(value, "REG_SZ"); }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        fs::remove_all(first);
        fs::create_directories(fs::path(value).parent_path());
        c.make();
        std::string file;
        const auto read = ReadRegistryValueFrom({first, second}, kHive, kKey, "Value", 100, as_string, &file);
        ASSERT_TRUE(read.has_value());
        EXPECT_EQ(read->data, "/opt/qm/bin");
        EXPECT_EQ(file, later);
        // Alone, it is named as the value that cannot be used.
        EXPECT_EQ(ReadRegistryValueFrom({first}, kHive, kKey, "Value", 100, as_string, &file), std::nullopt);
        EXPECT_EQ(file, value);
    }
    // Through the store in force: the FIFO is passed over without blocking.
    fs::remove_all(first);
    fs::create_directories(fs::path(value).parent_path());
    ASSERT_EQ(::mkfifo(value.c_str(), 0600), 0);
    ::setenv(kRegistryRootVariable, first.c_str(), 1);
    std::string file;
    EXPECT_EQ(ReadRegistryString(kHive, kKey, "Value", 100, &file), std::nullopt);
    EXPECT_EQ(file, value);
}

}  // namespace

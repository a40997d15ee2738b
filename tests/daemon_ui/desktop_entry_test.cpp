// The launcher entry: Exec quoting read back by the desktop entry rules and
// by GLib, desktop-file-validate on awkward program paths, and the
// create / check / correct cycle on a private data home.
#include <gtest/gtest.h>

#include <gio/gdesktopappinfo.h>
#include <glib.h>
#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "daemon_ui/desktop_entry.h"
#include "tests/common/test_util.h"

namespace {

using namespace daemon_ui;
namespace fs = std::filesystem;

// Returns QMDAQ_TEST_DIR when it is set, and /tmp otherwise; every file and folder these tests
// make lives under it.
std::string TestDir()
{
    const char* dir = std::getenv("QMDAQ_TEST_DIR");
    return dir ? dir : "/tmp";
}

// The first argument of an Exec value as a launcher reads it: the file's
// string escapes, then the quoting, then "%%".
std::string FirstExecArgument(const std::string& value)
{
    std::string text;
    for (size_t i = 0; i < value.size(); ++i) {
        // A backslash as the last character has nothing to escape, so it falls to the else branch
        // and is kept as it is.
        if (value[i] == '\\' && i + 1 < value.size()) {
            const char c = value[++i];
            // Only \s, \n, \t and \r are translated; any other escaped character, including a
            // second backslash, stands for itself.
            text += c == 's' ? ' ' : c == 'n' ? '\n' : c == 't' ? '\t' : c == 'r' ? '\r' : c;
        } else {
            text += value[i];
        }
    }
    std::string arg;
    bool quoted = false;
    // Second layer, run on the unescaped text: "%%" gives one percent sign, a backslash inside
    // double quotes takes the next character as it is, and an unquoted space ends the argument.
    // For example, the file text "/a\\\\b" becomes "/a\\b" after the first loop and /a\b after
    // this one.
    for (size_t i = 0; i < text.size(); ++i) {
        const char c = text[i];
        if (c == '%' && i + 1 < text.size() && text[i + 1] == '%') {
            arg += '%';
            ++i;
        } else if (quoted && c == '\\' && i + 1 < text.size()) {
            arg += text[++i];
        } else if (c == '"') {
            quoted = !quoted;
        } else if (c == ' ' && !quoted) {
            break;
        } else {
            arg += c;
        }
    }
    return arg;
}

std::string ExecValue(const std::string& text)
{
    // Searches for the key after a newline, so a key that is merely named Exec inside another line
    // cannot match, and neither can an Exec on the file's first line.
    const auto at = text.find("\nExec=");
    if (at == std::string::npos) return {};
    const auto end = text.find('\n', at + 1);
    // The 6 skips "\nExec=". With no newline after the value, end is npos and the length overflows
    // past the text's end, so substr takes the rest of the text.
    return text.substr(at + 6, end - at - 6);
}

int Validate(const std::string& path)
{
    const std::string tool = QM_DESKTOP_FILE_VALIDATE;
    // -1 is returned when no validator was configured, so a missing tool never reads as a pass
    // (0).
    if (tool.empty()) return -1;
    // Only the numbered entry path reaches the shell; the awkward program paths under test go into
    // the file's text, never into this command.
    const std::string command = tool + " '" + path + "' >/dev/null 2>&1";
    return std::system(command.c_str());
}

void WriteFile(const std::string& path, const std::string& text)
{
    fs::create_directories(fs::path(path).parent_path());
    std::ofstream(path) << text;
}

DesktopEntry Entry(const std::string& exec)
{
    return {"QmDaqAssistant", "QmDaqAssistant", exec, "QmDaqAssistant"};
}

TEST(DesktopEntry, ExecQuotingSurvivesAwkwardProgramPaths)
{
    ASSERT_FALSE(std::string(QM_DESKTOP_FILE_VALIDATE).empty()) << "desktop-file-validate is not installed";
    const std::string base = TestDir() + "/bin";
    // Each path has a different kind of character that must survive Exec quoting: spaces, both
    // quote kinds, shell expansion characters, doubled backslashes, percent signs that look like
    // field codes, a tab with shell operators, and non-ASCII letters.
    const std::string cases[] = {
        base + "/QmDaqAssistant",
        base + "/with space/QmDaqAssistant",
        base + "/quote\"d/it's/QmDaqAssistant",
        base + "/dollar$HOME/back`tick`/QmDaqAssistant",
        base + "/back\\slash\\\\twice/QmDaqAssistant",
        base + "/100%/%f %u/QmDaqAssistant",
        base + "/tab\there;(x)&|<>~*?#/QmDaqAssistant",
        base + "/ünïcødé 数据/QmDaqAssistant",
    };
    int n = 0;
    for (const std::string& exec : cases) {
        SCOPED_TRACE(exec);
        // Each case gets its own file e0.desktop, e1.desktop and so on, so a failing case's file
        // is left to inspect.
        const std::string path = TestDir() + "/entries/e" + std::to_string(n++) + ".desktop";
        const std::string text = DesktopEntryText(Entry(exec));
        WriteFile(path, text);
        EXPECT_EQ(Validate(path), 0) << text;
        // The first argument read back by the entry's own quoting rules must be the exact program
        // path.
        EXPECT_EQ(FirstExecArgument(ExecValue(text)), exec);

        // GLib's reading of the same file agrees; it wants the program to
        // exist and leaves field codes alone.
        if (exec.find('%') != std::string::npos) continue;
        fs::create_directories(fs::path(exec).parent_path());
        // A script with owner read, write and execute rights is enough for GLib to accept the
        // program.
        std::ofstream(exec) << "#!/bin/sh\n";
        fs::permissions(exec, fs::perms::owner_all);
        GDesktopAppInfo* info = g_desktop_app_info_new_from_filename(path.c_str());
        ASSERT_NE(info, nullptr);
        const char* commandline = g_app_info_get_commandline(G_APP_INFO(info));
        ASSERT_NE(commandline, nullptr);
        gchar** argv = nullptr;
        // GLib's command line is split with shell rules; argv[0] must equal the original path.
        ASSERT_TRUE(g_shell_parse_argv(commandline, nullptr, &argv, nullptr)) << commandline;
        EXPECT_EQ(std::string(argv[0]), exec);
        g_strfreev(argv);
        g_object_unref(info);
    }
}

TEST(DesktopEntry, TextsThatCannotBeWrittenAreRefused)
{
    // Each text QuoteExecArgument cannot write comes back as an empty string.
    EXPECT_EQ(QuoteExecArgument("/bin/a\x01"
                                "b"),
              "");
    EXPECT_EQ(QuoteExecArgument("/bin/\xff\xfe"), "");
    EXPECT_EQ(QuoteExecArgument("/bin/a\x7f"), "");
    // Even a path with nothing to escape is wrapped in double quotes.
    EXPECT_EQ(QuoteExecArgument("/bin/plain"), "\"/bin/plain\"");

    const std::string path = TestDir() + "/refused/QmDaqAssistant.desktop";
    // -4 is the refusal result; a relative program path is refused in the same way as one with an
    // unwritable byte.
    EXPECT_EQ(CreateOrCheckDesktopEntry(path, Entry("/bin/a\x01"), true), -4);
    EXPECT_EQ(CreateOrCheckDesktopEntry(path, Entry("relative/QmDaqAssistant"), true), -4);
    // A refusal writes nothing, not even the folder's file.
    EXPECT_FALSE(fs::exists(path));
}

TEST(DesktopEntry, CreatedWhenMissingCorrectedWhenDifferentLeftAloneWhenSame)
{
    const std::string path = TestDir() + "/data/applications/QmDaqAssistant.desktop";
    const DesktopEntry entry = Entry(TestDir() + "/bin dir/QmDaqAssistant");

    // Missing (and its folder too): created.
    ASSERT_EQ(CreateOrCheckDesktopEntry(path, entry, true), 2);
    const std::string created = qmtest::ReadFile(path);
    EXPECT_EQ(created, DesktopEntryText(entry));
    EXPECT_NE(created.find("\nStartupWMClass=QmDaqAssistant\n"), std::string::npos);
    EXPECT_NE(created.find("\nX-GNOME-UsesNotifications=true\n"), std::string::npos);
    EXPECT_EQ(Validate(path), 0);

    // Present and the same: untouched (not even rewritten).
    struct stat before {};
    ASSERT_EQ(::stat(path.c_str(), &before), 0);
    EXPECT_EQ(CreateOrCheckDesktopEntry(path, entry, true), 0);
    struct stat after {};
    ASSERT_EQ(::stat(path.c_str(), &after), 0);
    // An unchanged inode shows the file was not replaced by a new one, and the unchanged
    // modification time shows it was not written in place.
    EXPECT_EQ(before.st_ino, after.st_ino);
    EXPECT_EQ(before.st_mtim.tv_nsec, after.st_mtim.tv_nsec);
    EXPECT_EQ(before.st_mtim.tv_sec, after.st_mtim.tv_sec);

    // Another application id: that key corrected, the user's own keys and
    // comments kept.
    WriteFile(path,
              "# mine\n[Desktop Entry]\nType=Application\nName=Mine\nExec=/opt/x\n"
              "StartupWMClass=Other\nX-Mine=kept\n");
    // 1 means corrected: only the differing key changes, while foreign keys, comments and Name
    // stay.
    EXPECT_EQ(CreateOrCheckDesktopEntry(path, entry, true), 1);
    const std::string corrected = qmtest::ReadFile(path);
    EXPECT_NE(corrected.find("StartupWMClass=QmDaqAssistant"), std::string::npos);
    EXPECT_EQ(corrected.find("StartupWMClass=Other"), std::string::npos);
    EXPECT_NE(corrected.find("X-Mine=kept"), std::string::npos);
    EXPECT_NE(corrected.find("# mine"), std::string::npos);
    EXPECT_NE(corrected.find("Name=Mine"), std::string::npos);
    // A second call on the corrected file finds nothing to change and returns 0.
    EXPECT_EQ(CreateOrCheckDesktopEntry(path, entry, true), 0);

    // Unreadable or without its group: written anew, unless creating is not
    // allowed.
    for (const std::string garbage : {"\x01\x02 not a key file [[[", "[Other Group]\nKey=1\n", ""}) {
        WriteFile(path, garbage);
        // With creating not allowed, a file without a usable group gives -4 and keeps its bytes.
        EXPECT_EQ(CreateOrCheckDesktopEntry(path, entry, false), -4);
        EXPECT_EQ(qmtest::ReadFile(path), garbage);
        // With creating allowed, the same file is replaced whole by the generated text, and the
        // result is 2.
        EXPECT_EQ(CreateOrCheckDesktopEntry(path, entry, true), 2);
        EXPECT_EQ(qmtest::ReadFile(path), DesktopEntryText(entry));
    }
    // No temporary file left beside it.
    int files = 0;
    for ([[maybe_unused]] const auto& e : fs::directory_iterator(fs::path(path).parent_path()))
        ++files;
    EXPECT_EQ(files, 1);
}

TEST(DesktopEntry, WriteFailureIsReported)
{
    // The applications folder cannot be made: a file stands in its way.
    WriteFile(TestDir() + "/blocked/applications", "x");
    // -4 here comes from a failed write, the same result as a refused text.
    EXPECT_EQ(CreateOrCheckDesktopEntry(TestDir() + "/blocked/applications/QmDaqAssistant.desktop",
                                        Entry("/bin/QmDaqAssistant"), true),
              -4);
}

TEST(DesktopEntry, PathFollowsTheDataHome)
{
    const std::string dir = TestDir();
    const struct {
        const char* dataHome;
        const char* home;
        std::string name;
        std::string expected;
    } cases[] = {
        {"/x/data", "/h", "QmDaqAssistant", "/x/data/applications/QmDaqAssistant.desktop"},
        {"/x/data/", "/h", "QmDaqAssistant", "/x/data/applications/QmDaqAssistant.desktop"},
        {"relative", "/h", "QmDaqAssistant", "/h/.local/share/applications/QmDaqAssistant.desktop"},
        {nullptr, "/h", "QmDaqAssistant", "/h/.local/share/applications/QmDaqAssistant.desktop"},
        {"", "/h", "App", "/h/.local/share/applications/App.desktop"},
        {"/x", "/h", "", ""},
        {"/x", "/h", "a/b", ""},
        {"/x", "/h", "..", ""},
    };
    for (const auto& c : cases) {
        // XDG_DATA_HOME and HOME are overwritten for the whole process on each case.
        if (c.dataHome)
            setenv("XDG_DATA_HOME", c.dataHome, 1);
        else
            unsetenv("XDG_DATA_HOME");
        setenv("HOME", c.home, 1);
        EXPECT_EQ(DesktopEntryPath(c.name), c.expected) << (c.dataHome ? c.dataHome : "(unset)") << " " << c.name;
    }
}

}  // namespace

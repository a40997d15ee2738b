/*
 * Creates or checks the desktop launcher file for the daemon. DesktopEntryPath finds where the
 * file goes, from XDG_DATA_HOME, HOME or the password database. DesktopEntryText builds a new
 * file, escaping each value with EscapeValue and the Exec argument with QuoteExecArgument.
 * CreateOrCheckDesktopEntry reads an existing file with GKeyFile and rewrites only its
 * StartupWMClass, or writes a whole new file when none is found. Writable screens strings before
 * they go in, and WriteText makes the folder and then replaces the file atomically.
 */
#include "daemon_ui/desktop_entry.h"

#include <glib.h>
#include <pwd.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <exception>
#include <memory>
#include <vector>

#include "common/log.h"
#include "platform/atomic_file.h"

namespace daemon_ui {

namespace {

constexpr const char* kGroup = "Desktop Entry";

std::string HomeFolder()
{
    // HOME is used only when it is an absolute path; otherwise the home folder comes from the
    // password database entry for the real user id.
    if (const char* home = std::getenv("HOME"); home && *home == '/') return home;
    // The buffer holds the passwd strings. If it is too small, getpwuid_r fails and the function
    // returns empty.
    std::vector<char> buffer(16384);
    passwd pw{};
    passwd* found = nullptr;
    if (::getpwuid_r(::getuid(), &pw, buffer.data(), buffer.size(), &found) == 0 && found && found->pw_dir &&
        found->pw_dir[0] == '/')
        return found->pw_dir;
    return {};
}

// A value of the file: the string escapes of desktop entries.
std::string EscapeValue(const std::string& text)
{
    std::string out;
    for (size_t i = 0; i < text.size(); ++i) {
        const char c = text[i];
        switch (c) {
        case '\\':
            out += "\\\\";
            break;
        case '\n':
            out += "\\n";
            break;
        case '\t':
            out += "\\t";
            break;
        case '\r':
            out += "\\r";
            break;
        case ' ':
            // Only a leading space becomes \s, because a desktop-entry reader strips leading
            // whitespace from a value. For example, " a b" is written as "\sa b".
            out += i == 0 ? "\\s" : " ";
            break;
        default:
            out += c;
        }
    }
    return out;
}

bool Writable(const std::string& text)
{
    // Rejects invalid UTF-8, then any control byte except newline, tab and CR, and also DEL. Bytes
    // of 0x80 and above pass when they form valid UTF-8.
    if (!g_utf8_validate(text.data(), static_cast<gssize>(text.size()), nullptr)) return false;
    for (unsigned char c : text)
        if ((c < 0x20 && c != '\n' && c != '\t' && c != '\r') || c == 0x7F) return false;
    return true;
}

struct KeyFileFree {
    void operator()(GKeyFile* f) const { g_key_file_free(f); }
};

bool WriteText(const std::string& path, const std::string& text)
{
    std::unique_ptr<gchar, decltype(&g_free)> folder(g_path_get_dirname(path.c_str()), g_free);
    // Any missing folders are made with mode 0700. On failure, errno is logged and nothing is
    // written.
    if (g_mkdir_with_parents(folder.get(), 0700) != 0) {
        LogError("desktop entry \"{}\", the folder cannot be made, errno = {}", path, errno);
        return false;
    }
    try {
        platform::WriteFileAtomically(path, text);
    } catch (const std::exception& e) {
        LogError("desktop entry \"{}\", the file cannot be written, {}", path, e.what());
        return false;
    }
    return true;
}

}  // namespace

std::string DesktopEntryPath(const std::string& name)
{
    // Rejects names that could leave the applications folder, or that a C string would cut short
    // at a NUL.
    if (name.empty() || name == "." || name == ".." || name.find('/') != std::string::npos ||
        name.find('\0') != std::string::npos)
        return {};
    std::string base;
    if (const char* data = std::getenv("XDG_DATA_HOME"); data && data[0] == '/')
        base = data;
    else if (std::string home = HomeFolder(); !home.empty())
        base = home + "/.local/share";
    else
        return {};
    // Trailing slashes are trimmed, but a lone "/" is kept. For example, "/x/" gives
    // "/x/applications/<name>.desktop".
    while (base.size() > 1 && base.back() == '/')
        base.pop_back();
    return base + "/applications/" + name + ".desktop";
}

// Applies two layers of quoting. For the argument /o$%, the shell-style step gives "/o\$%". The
// string escape doubles the backslash, giving "/o\\$%". Finally % is doubled, giving "/o\\$%%".
// The leading quote means a space is never at position 0, so \s never appears.
std::string QuoteExecArgument(const std::string& arg)
{
    if (!Writable(arg)) return {};
    std::string quoted = "\"";
    for (char c : arg) {
        if (c == '"' || c == '`' || c == '$' || c == '\\') quoted += '\\';
        quoted += c;
    }
    quoted += '"';
    std::string out;
    for (char c : EscapeValue(quoted)) {
        if (c == '%') out += '%';
        out += c;
    }
    return out;
}

std::string DesktopEntryText(const DesktopEntry& entry)
{
    std::string text = "[Desktop Entry]\n";
    text += "Type=Application\n";
    text += "Name=" + EscapeValue(entry.name) + "\n";
    text += "Exec=" + QuoteExecArgument(entry.exec) + "\n";
    if (!entry.icon.empty()) text += "Icon=" + EscapeValue(entry.icon) + "\n";
    text += "Terminal=false\n";
    text += "Categories=Science;\n";
    text += "StartupWMClass=" + EscapeValue(entry.wmClass) + "\n";
    text += "X-GNOME-UsesNotifications=true\n";
    return text;
}

int CreateOrCheckDesktopEntry(const std::string& path, const DesktopEntry& entry, bool create)
{
    // An empty path, which is what DesktopEntryPath returns when it fails, is treated as
    // unwritable.
    if (path.empty()) return -4;
    std::unique_ptr<GKeyFile, KeyFileFree> file(g_key_file_new());
    GError* error = nullptr;
    // The file counts as loaded only if it parses and has the [Desktop Entry] group; anything else
    // takes the create path. Keeping comments and translations lets a rewrite preserve them.
    const bool loaded =
        g_key_file_load_from_file(file.get(), path.c_str(),
                                  static_cast<GKeyFileFlags>(G_KEY_FILE_KEEP_COMMENTS | G_KEY_FILE_KEEP_TRANSLATIONS),
                                  &error) &&
        g_key_file_has_group(file.get(), kGroup);
    if (error) g_error_free(error);
    if (loaded) {
        gchar* current = g_key_file_get_string(file.get(), kGroup, "StartupWMClass", nullptr);
        // A missing StartupWMClass key gives null, which counts as different, so the key gets
        // added.
        const bool same = current && entry.wmClass == current;
        g_free(current);
        if (same) return 0;
        if (!Writable(entry.wmClass)) return -4;
        g_key_file_set_string(file.get(), kGroup, "StartupWMClass", entry.wmClass.c_str());
        gsize size = 0;
        gchar* data = g_key_file_to_data(file.get(), &size, nullptr);
        const std::string text(data ? data : "", data ? size : 0);
        g_free(data);
        return WriteText(path, text) ? 1 : -4;
    }
    // In check-only mode, a missing file is reported as -4 and nothing is written.
    if (!create) return -4;
    // exec must be absolute and quotable. An empty icon passes, because Writable accepts "", and
    // DesktopEntryText then leaves out the Icon line.
    if (QuoteExecArgument(entry.exec).empty() || entry.exec.empty() || entry.exec[0] != '/' || !Writable(entry.name) ||
        !Writable(entry.wmClass) || !Writable(entry.icon)) {
        LogError("desktop entry \"{}\", the program's path or a name cannot be written into it", path);
        return -4;
    }
    return WriteText(path, DesktopEntryText(entry)) ? 2 : -4;
}

std::string CurrentExecutablePath()
{
    std::vector<char> buffer(PATH_MAX + 1);
    const ssize_t n = ::readlink("/proc/self/exe", buffer.data(), buffer.size() - 1);
    // A length equal to the space passed may mean the path was cut short, so that case also
    // returns empty.
    if (n <= 0 || static_cast<size_t>(n) >= buffer.size() - 1) return {};
    return std::string(buffer.data(), static_cast<size_t>(n));
}

}  // namespace daemon_ui

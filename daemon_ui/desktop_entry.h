#pragma once
// The launcher entry of the daemon: a desktop entry file in the user's
// applications folder whose StartupWMClass is the application id, so that
// launchers, windows and notifications are tied together.
#include <string>

namespace daemon_ui {

struct DesktopEntry {
    std::string name;     // Name=
    std::string wmClass;  // StartupWMClass= (the application id)
    std::string exec;     // the program's absolute path, quoted into Exec=
    std::string icon;     // Icon= (an icon name of the theme)
};

// ${XDG_DATA_HOME:-$HOME/.local/share}/applications/<name>.desktop; a
// relative XDG_DATA_HOME is ignored. Empty when there is no home folder or
// the name cannot be a file name.
std::string DesktopEntryPath(const std::string& name);

// One argument of Exec=, quoted by the desktop entry rules: in double quotes
// with `"`, `` ` ``, `$` and `\` escaped, then the string escapes of the file
// (`\` doubled, newline and tab as \n and \t) and `%` doubled. Empty when the
// text cannot be written (not UTF-8, or other control characters).
std::string QuoteExecArgument(const std::string& arg);

// The file's text.
std::string DesktopEntryText(const DesktopEntry& entry);

// Brings the file at path in line with entry: 0 present with the same
// StartupWMClass (left untouched); 1 present with another one, that key
// rewritten and everything else kept; 2 missing or unreadable, written anew
// (only when create is true, else -4); -4 when it cannot be written. Writes
// replace the file atomically; the folder is made when missing.
int CreateOrCheckDesktopEntry(const std::string& path, const DesktopEntry& entry, bool create);

// The running program's absolute path (/proc/self/exe); empty when unknown.
std::string CurrentExecutablePath();

}  // namespace daemon_ui

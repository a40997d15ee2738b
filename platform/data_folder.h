#pragma once
// Location of the per-user data folder that holds endpoints, logs and the
// device-name table.
#include <string>

namespace platform {

inline constexpr char kPathSeparator = '/';
inline constexpr char kDataFolderName[] = "qmdaqdaemon";

// $PUBLIC when set and non-empty, else $HOME/Public (created when missing);
// "" when neither is known.
std::string PublicFolder();

// The current directory, or "" when it cannot be read.
std::string CurrentDirectory();

// base + one separator + "qmdaqdaemon" + separator, created with mode 0700
// (one level). An existing folder must be a real directory owned by this
// user; its mode is narrowed to 0700. Returns "" for an empty base or on any
// failure.
std::string MakeDataFolder(const std::string& base);
// The same; on failure why says what was refused (path and reason).
std::string MakeDataFolder(const std::string& base, std::string& why);

}  // namespace platform

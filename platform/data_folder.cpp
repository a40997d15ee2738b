/*
 * Picks a base folder from environment variables or the working directory, and creates under it a
 * private per-user data folder, refusing an existing one that is unsafe to use. The two-argument
 * MakeDataFolder does the work; the one-argument form drops the reason.
 */
#include "platform/data_folder.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <sys/stat.h>
#include <unistd.h>

#include <vector>

namespace platform {

namespace {

std::string EnvValue(const char* name)
{
    const char* v = std::getenv(name);
    return v ? std::string(v) : std::string();
}

}  // namespace

std::string PublicFolder()
{
    std::string pub = EnvValue("PUBLIC");
    if (!pub.empty()) return pub;
    std::string home = EnvValue("HOME");
    if (home.empty()) return {};
    // Adds a separator only when one is missing, so HOME values of /home/u/ and /home/u both give
    // /home/u/Public.
    if (home.back() != kPathSeparator) home += kPathSeparator;
    std::string folder = home + "Public";
    // An existing Public entry (EEXIST) is accepted whatever its type; any other mkdir error gives
    // "".
    if (::mkdir(folder.c_str(), 0755) != 0 && errno != EEXIST) return {};
    return folder;
}

std::string CurrentDirectory()
{
    std::vector<char> buf(4096);
    // getcwd fails when the path plus its NUL exceeds 4096 bytes, and that case also yields "".
    if (::getcwd(buf.data(), buf.size()) == nullptr) return {};
    return std::string(buf.data());
}

std::string MakeDataFolder(const std::string& base)
{
    std::string why;
    return MakeDataFolder(base, why);
}

std::string MakeDataFolder(const std::string& base, std::string& why)
{
    if (base.empty()) {
        why = "no Public folder ($PUBLIC or $HOME) and no current directory";
        return {};
    }
    std::string folder = base;
    if (folder.back() != kPathSeparator) folder += kPathSeparator;
    folder += kDataFolderName;
    if (::mkdir(folder.c_str(), 0700) != 0) {
        if (errno != EEXIST) {
            why = "\"" + folder + "\" cannot be created: " + std::strerror(errno);
            return {};
        }
        // Already there: only a directory of our own, reachable by us alone.
        struct stat st {};
        // lstat rather than stat, so a symbolic link at this path is seen and refused instead of
        // followed.
        if (::lstat(folder.c_str(), &st) != 0) {
            why = "\"" + folder + "\" cannot be read: " + std::strerror(errno);
            return {};
        }
        if (S_ISLNK(st.st_mode)) {
            why = "\"" + folder + "\" is a symbolic link";
            return {};
        }
        if (!S_ISDIR(st.st_mode)) {
            why = "\"" + folder + "\" is not a directory";
            return {};
        }
        if (st.st_uid != ::geteuid()) {
            why = "\"" + folder + "\" is owned by another user (uid " + std::to_string(st.st_uid) + ")";
            return {};
        }
        // Only group or other permission bits trigger chmod; for example mode 0500 is left
        // unchanged.
        if ((st.st_mode & 077) != 0 && ::chmod(folder.c_str(), 0700) != 0) {
            why = "\"" + folder + "\" cannot be made private (mode 0700): " + std::strerror(errno);
            return {};
        }
    }
    // The result ends with a separator so callers can append file names directly.
    folder += kPathSeparator;
    return folder;
}

}  // namespace platform

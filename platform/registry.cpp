/*
 * Maps registry-style values onto files at root/hive/key/name, whose first line is the type and
 * whose remaining lines are the data. The roots come from an override variable, or else a system
 * root followed by a per-user one. Reads try the roots in order, take the first usable value and
 * report the file used or the first one rejected.
 */
#include "platform/registry.h"

#include <fcntl.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>

#ifndef QM_SYSTEM_REGISTRY_ROOT
#define QM_SYSTEM_REGISTRY_ROOT "/etc/qmdaq/registry"
#endif

namespace platform {

namespace {

std::string HomeFolder()
{
    // An empty HOME is skipped in favour of the password database entry.
    if (const char* home = std::getenv("HOME"); home && *home) return home;
    struct passwd entry {};
    struct passwd* found = nullptr;
    char buffer[4096];
    if (::getpwuid_r(::getuid(), &entry, buffer, sizeof buffer, &found) == 0 && found && found->pw_dir)
        return found->pw_dir;
    return {};
}

}  // namespace

std::string SystemRegistryRoot()
{
    return QM_SYSTEM_REGISTRY_ROOT;
}

std::string UserRegistryRoot()
{
    // A relative XDG_CONFIG_HOME is ignored.
    if (const char* config = std::getenv("XDG_CONFIG_HOME"); config && config[0] == '/')
        return std::string(config) + "/qmdaq/registry";
    const std::string home = HomeFolder();
    return home.empty() ? std::string() : home + "/.config/qmdaq/registry";
}

std::vector<std::string> RegistryRoots()
{
    const char* root = std::getenv(kRegistryRootVariable);
    // A set, non-empty override replaces both default roots.
    if (root && *root) return {root};
    std::vector<std::string> roots{SystemRegistryRoot()};
    if (std::string user = UserRegistryRoot(); !user.empty()) roots.push_back(std::move(user));
    return roots;
}

std::string RegistryRoot()
{
    // RegistryRoots always returns at least one root, so front() is defined; with no override it
    // is the system root.
    return RegistryRoots().front();
}

std::string RegistryValuePath(std::string_view root, std::string_view hive, std::string_view key, std::string_view name)
{
    std::string path(root);
    path += '/';
    path += hive;
    path += '/';
    // A backslash-separated key becomes nested folders; for example root "/r", hive "HKLM", key
    // "A\B" and name "v" give "/r/HKLM/A/B/v".
    for (const char c : key)
        path += c == '\\' ? '/' : c;
    path += '/';
    path += name;
    return path;
}

std::string RegistryValuePath(std::string_view hive, std::string_view key, std::string_view name)
{
    return RegistryValuePath(RegistryRoot(), hive, key, name);
}

namespace {

// The value of one file: a regular file only (a FIFO or device would block or
// never end), opened without waiting, read to at most max_data bytes of data.
std::optional<RegistryValue> ReadValueFile(const std::string& path, std::size_t max_data)
{
    const int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY);
    if (fd < 0) return std::nullopt;
    struct Closer {
        int fd;
        ~Closer() { ::close(fd); }
    } closer{fd};
    struct stat st {};
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
    // The type line, the data, a final line feed and one byte that tells "too long".
    constexpr std::size_t kTypeLine = 64;
    // Leaves room for a type line of up to 64 bytes, the data, a final line feed and one extra
    // byte. For example, max_data 10 reads at most 76 bytes, and nothing beyond that is read.
    std::string text(kTypeLine + max_data + 2, '\0');
    std::size_t got = 0;
    while (got < text.size()) {
        const ssize_t n = ::read(fd, text.data() + got, text.size() - got);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return std::nullopt;
        if (n == 0) break;
        got += static_cast<std::size_t>(n);
    }
    text.resize(got);
    const auto end_of_type = text.find('\n');
    if (end_of_type == std::string::npos) return std::nullopt;
    RegistryValue value;
    value.type = text.substr(0, end_of_type);
    std::string data = text.substr(end_of_type + 1);
    // Only one trailing line feed is removed, so data ending in two keeps one.
    if (!data.empty() && data.back() == '\n') data.pop_back();
    // Data longer than max_data makes the whole value unreadable rather than truncating it.
    if (data.size() > max_data) return std::nullopt;
    value.data = std::move(data);
    return value;
}

}  // namespace

std::optional<RegistryValue> ReadRegistryValueFrom(const std::vector<std::string>& roots, std::string_view hive,
                                                   std::string_view key, std::string_view name, std::size_t max_data,
                                                   const std::function<bool(const RegistryValue&)>& usable,
                                                   std::string* file)
{
    // The first store whose value can be used decides; one that has the value
    // but cannot be used is named when no later store has a usable one.
    std::string unusable;
    for (const auto& root : roots) {
        const std::string path = RegistryValuePath(root, hive, key, name);
        struct stat st {};
        if (::stat(path.c_str(), &st) != 0) continue;
        if (auto value = ReadValueFile(path, max_data); value && (!usable || usable(*value))) {
            if (file) *file = path;
            return value;
        }
        // Only the first rejected file is kept. *file stays empty when no root has the value at
        // all.
        if (unusable.empty()) unusable = path;
    }
    if (file) *file = unusable;
    return std::nullopt;
}

std::optional<RegistryValue> ReadRegistryValue(std::string_view hive, std::string_view key, std::string_view name,
                                               std::size_t max_data, std::string* file)
{
    // An empty predicate accepts any value that reads.
    return ReadRegistryValueFrom(RegistryRoots(), hive, key, name, max_data, {}, file);
}

std::optional<std::string> ReadRegistryString(std::string_view hive, std::string_view key, std::string_view name,
                                              std::size_t max_data, std::string* file)
{
    // A value of another type is unusable, so a string value in a later root wins over a
    // non-string value in an earlier one.
    auto value = ReadRegistryValueFrom(
        RegistryRoots(), hive, key, name, max_data, [](const RegistryValue& v) { return v.type == kRegistryString; },
        file);
    if (!value) return std::nullopt;
    // A string ends at its first NUL, and data without a NUL is returned whole.
    return value->data.substr(0, value->data.find('\0'));
}

}  // namespace platform

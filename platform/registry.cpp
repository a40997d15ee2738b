#include "platform/registry.h"

#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <iterator>

#ifndef QM_SYSTEM_REGISTRY_ROOT
#define QM_SYSTEM_REGISTRY_ROOT "/etc/qmdaq/registry"
#endif

namespace platform {

namespace {

std::string HomeFolder()
{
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
    if (const char* config = std::getenv("XDG_CONFIG_HOME"); config && config[0] == '/')
        return std::string(config) + "/qmdaq/registry";
    const std::string home = HomeFolder();
    return home.empty() ? std::string() : home + "/.config/qmdaq/registry";
}

std::vector<std::string> RegistryRoots()
{
    const char* root = std::getenv(kRegistryRootVariable);
    if (root && *root) return {root};
    std::vector<std::string> roots{SystemRegistryRoot()};
    if (std::string user = UserRegistryRoot(); !user.empty()) roots.push_back(std::move(user));
    return roots;
}

std::string RegistryRoot()
{
    return RegistryRoots().front();
}

std::string RegistryValuePath(std::string_view root, std::string_view hive, std::string_view key, std::string_view name)
{
    std::string path(root);
    path += '/';
    path += hive;
    path += '/';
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

std::optional<RegistryValue> ReadRegistryValue(std::string_view hive, std::string_view key, std::string_view name,
                                               std::size_t max_data, std::string* file)
{
    // The first store that has the value decides, whatever the value holds.
    std::string path;
    for (const auto& root : RegistryRoots()) {
        path = RegistryValuePath(root, hive, key, name);
        struct stat st {};
        if (::stat(path.c_str(), &st) == 0) break;
        path.clear();
    }
    if (path.empty()) return std::nullopt;
    if (file) *file = path;
    std::ifstream in(path, std::ios::binary);
    if (!in) return std::nullopt;
    RegistryValue value;
    if (!std::getline(in, value.type)) return std::nullopt;
    // One byte more than a final line feed and the limit tells "too long".
    std::string data(max_data + 2, '\0');
    in.read(data.data(), static_cast<std::streamsize>(data.size()));
    if (in.bad()) return std::nullopt;
    data.resize(static_cast<std::size_t>(in.gcount()));
    if (!data.empty() && data.back() == '\n') data.pop_back();
    if (data.size() > max_data) return std::nullopt;
    value.data = std::move(data);
    return value;
}

std::optional<std::string> ReadRegistryString(std::string_view hive, std::string_view key, std::string_view name,
                                              std::size_t max_data, std::string* file)
{
    auto value = ReadRegistryValue(hive, key, name, max_data, file);
    if (!value || value->type != kRegistryString) return std::nullopt;
    return value->data.substr(0, value->data.find('\0'));
}

}  // namespace platform

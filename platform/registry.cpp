#include "platform/registry.h"

#include <cstdlib>
#include <fstream>
#include <iterator>

namespace platform {

std::string RegistryRoot()
{
    const char* root = std::getenv(kRegistryRootVariable);
    return root && *root ? std::string(root) : std::string(kDefaultRegistryRoot);
}

std::string RegistryValuePath(std::string_view hive, std::string_view key, std::string_view name)
{
    std::string path = RegistryRoot();
    path += '/';
    path += hive;
    path += '/';
    for (const char c : key)
        path += c == '\\' ? '/' : c;
    path += '/';
    path += name;
    return path;
}

std::optional<RegistryValue> ReadRegistryValue(std::string_view hive, std::string_view key, std::string_view name,
                                               std::size_t max_data)
{
    std::ifstream in(RegistryValuePath(hive, key, name), std::ios::binary);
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
                                              std::size_t max_data)
{
    auto value = ReadRegistryValue(hive, key, name, max_data);
    if (!value || value->type != kRegistryString) return std::nullopt;
    return value->data.substr(0, value->data.find('\0'));
}

}  // namespace platform

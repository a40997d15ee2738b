#pragma once
// The registry store: one file per value,
// <root>/<hive>/<key path, "\" as "/">/<value name>, holding a first line
// with the value's type ("REG_SZ", "REG_EXPAND_SZ", ...) and then its bytes.
// The root is $QMDAQ_REGISTRY_ROOT when set and non-empty, else
// /etc/qmdaq/registry.
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace platform {

inline constexpr char kRegistryRootVariable[] = "QMDAQ_REGISTRY_ROOT";
inline constexpr char kDefaultRegistryRoot[] = "/etc/qmdaq/registry";
inline constexpr char kRegistryString[] = "REG_SZ";

struct RegistryValue {
    std::string type;
    std::string data;  // the bytes after the type line, one final line feed dropped
};

std::string RegistryRoot();

// The file that holds the value.
std::string RegistryValuePath(std::string_view hive, std::string_view key, std::string_view name);

// The value, or nullopt when it cannot be read or its data is longer than
// max_data bytes.
std::optional<RegistryValue> ReadRegistryValue(std::string_view hive, std::string_view key, std::string_view name,
                                               std::size_t max_data);

// A string value (type REG_SZ, data up to its first NUL); nullopt for a
// missing value, another type or data longer than max_data bytes.
std::optional<std::string> ReadRegistryString(std::string_view hive, std::string_view key, std::string_view name,
                                              std::size_t max_data);

}  // namespace platform

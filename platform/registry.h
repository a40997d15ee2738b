#pragma once
// The registry store: one file per value,
// <root>/<hive>/<key path, "\" as "/">/<value name>, holding a first line
// with the value's type ("REG_SZ", "REG_EXPAND_SZ", ...) and then its bytes.
// The roots read: $QMDAQ_REGISTRY_ROOT alone when set and non-empty; else
// the system store (/etc/qmdaq/registry unless configured otherwise), then
// this user's store ${XDG_CONFIG_HOME:-~/.config}/qmdaq/registry, which an
// install without root writes.
#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace platform {

inline constexpr char kRegistryRootVariable[] = "QMDAQ_REGISTRY_ROOT";
inline constexpr char kRegistryString[] = "REG_SZ";

struct RegistryValue {
    std::string type;
    std::string data;  // the bytes after the type line, one final line feed dropped
};

// The system store's root.
std::string SystemRegistryRoot();
// This user's store: XDG_CONFIG_HOME when it is an absolute path, else the
// home folder's .config, + "/qmdaq/registry"; "" without a home folder.
std::string UserRegistryRoot();
// The roots in the order they are read (see above).
std::vector<std::string> RegistryRoots();
// The first of them.
std::string RegistryRoot();

// The file that holds the value, under root (or the first root).
std::string RegistryValuePath(std::string_view root, std::string_view hive, std::string_view key,
                              std::string_view name);
std::string RegistryValuePath(std::string_view hive, std::string_view key, std::string_view name);

// The value from the first of roots whose file holds a usable one (file: that
// file): a regular file (nothing else is opened, and the file is read without
// waiting), with a type line and at most max_data bytes of data, that usable
// (when given) accepts. Nullopt when none has one; file is then the first
// file that exists but cannot be used ("" when none exists).
std::optional<RegistryValue> ReadRegistryValueFrom(const std::vector<std::string>& roots, std::string_view hive,
                                                   std::string_view key, std::string_view name, std::size_t max_data,
                                                   const std::function<bool(const RegistryValue&)>& usable = {},
                                                   std::string* file = nullptr);

// The same from RegistryRoots().
std::optional<RegistryValue> ReadRegistryValue(std::string_view hive, std::string_view key, std::string_view name,
                                               std::size_t max_data, std::string* file = nullptr);

// A string value (type REG_SZ, data up to its first NUL) from the first root
// that has a usable one; a value of another type or unusable otherwise is
// passed over as above.
std::optional<std::string> ReadRegistryString(std::string_view hive, std::string_view key, std::string_view name,
                                              std::size_t max_data, std::string* file = nullptr);

}  // namespace platform

#pragma once
#include <string>

// The data folder ending with "/", or "" when it cannot be made (names are
// then relative to the current directory). Computed once per process.
const std::string& GetDataFolder();

// Why the data folder is "" (a symbolic link, a folder of another user, …),
// or "" when it is usable. Neither the daemon nor the library may work
// without it: names would land in the current directory, reachable by others.
const std::string& DataFolderError();

inline constexpr char DeviceNameFileName[] = "device_name.ini";
inline constexpr char AoutPrefix[] = "Aout";

#pragma once
#include <string>

// The data folder ending with "/", or "" when it cannot be made (names are
// then relative to the current directory). Computed once per process.
const std::string& GetDataFolder();

inline constexpr char DeviceNameFileName[] = "device_name.ini";
inline constexpr char AoutPrefix[] = "Aout";

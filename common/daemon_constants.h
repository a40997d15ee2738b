#pragma once
#include <string>

extern const std::wstring DataFolderW;          // the data folder, wide
extern const std::wstring DeviceNameFileNameW;  // L"device_name.ini"
extern const std::string DeviceNameFilePath;    // data folder + "device_name.ini"

/*
 * Builds the device name file's paths from the data folder. When that folder is "", the path is
 * just the bare file name.
 */
#include "common/daemon_constants.h"

#include "common/data_folder.h"
#include "common/init_order.h"
#include "platform/codepage.h"

const std::wstring DataFolderW QM_INIT_CONSTANTS = AcpToWide(GetDataFolder());
const std::wstring DeviceNameFileNameW QM_INIT_CONSTANTS = L"device_name.ini";
const std::string DeviceNameFilePath QM_INIT_CONSTANTS = GetDataFolder() + DeviceNameFileName;

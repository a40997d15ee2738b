#include "common/endpoints.h"

#include "common/data_folder.h"
#include "common/init_order.h"

std::string MakeIpcEndpoint(std::string_view name, int placeholders)
{
    std::string out = "ipc://";
    out += GetDataFolder();
    out += name;
    for (int i = 0; i < placeholders; ++i)
        out += ",{}";
    return out;
}

std::size_t EndpointFixedPrefixLength(std::string_view endpoint)
{
    constexpr std::string_view ipc = "ipc://";
    if (endpoint.substr(0, ipc.size()) != ipc)
        return 0;
    const std::size_t slash = endpoint.rfind('/');
    return slash < ipc.size() ? ipc.size() : slash + 1;
}

const std::string QmDaqDeviceConfigEndpoint QM_INIT_ENDPOINTS = MakeIpcEndpoint("QmDaqDeviceConfig", 1);
const std::string QmDaqGlobalTaskEndpoint QM_INIT_ENDPOINTS = MakeIpcEndpoint("QmDaqGlobalTask", 0);
const std::string QmDaqDeviceManagerEndpoint QM_INIT_ENDPOINTS = MakeIpcEndpoint("QmDaqDeviceManager", 0);
const std::string QmDaqDeviceUpdateEndpoint QM_INIT_ENDPOINTS = MakeIpcEndpoint("QmDaqDeviceUpdate", 0);
const std::string QmDaqDaemonShowEndpoint QM_INIT_ENDPOINTS = MakeIpcEndpoint("QmDaqDaemonShow", 0);
const std::string QmDaqIioDevicesEndpoint QM_INIT_ENDPOINTS = MakeIpcEndpoint("QmDaqIioDevices", 0);
const std::string QmDaqTaskAdcEndpoint QM_INIT_ENDPOINTS = MakeIpcEndpoint("QmDaqTaskAdc", 3);
const std::string QmDaqTaskDacEndpoint QM_INIT_ENDPOINTS = MakeIpcEndpoint("QmDaqTaskDac", 3);
const std::string QmDaqTaskResultDacEndpoint QM_INIT_ENDPOINTS = MakeIpcEndpoint("QmDaqTaskResultDac", 2);

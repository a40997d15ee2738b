/*
 * Builds the shared endpoint name templates from the data folder, and computes how long a device
 * name may be so that each measured ipc path still fits a socket address. The templates are
 * created once and exported as references. FormatEndpoint relies on EndpointFixedPrefixLength to
 * fill only the part after the folder.
 */
#include "common/endpoints.h"

#include <algorithm>

#include "common/data_folder.h"
#include "common/init_order.h"
#include "common/task_name.h"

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
    if (endpoint.substr(0, ipc.size()) != ipc) return 0;
    const std::size_t slash = endpoint.rfind('/');
    return slash < ipc.size() ? ipc.size() : slash + 1;
}

std::size_t MaxDeviceNameLength()
{
    // Task and channel names are built at their largest allowed lengths, so each measured path is
    // the longest it can be apart from the device name.
    const std::string task(kMaxTaskNameLength, 't'), channel(kChannelNameRoom, 'c');
    // Each endpoint that carries a device name, the device's place empty.
    const std::string longest[] = {
        FormatEndpoint(QmDaqTaskAdcEndpoint, task, "", channel),
        FormatEndpoint(QmDaqTaskDacEndpoint, task, "", channel),
        FormatEndpoint(QmDaqTaskResultDacEndpoint, task, ""),
        FormatEndpoint(QmDaqDeviceConfigEndpoint, ""),
    };
    std::size_t room = platform::kMaxSocketPath;
    constexpr std::string_view ipc = "ipc://";
    for (const auto& endpoint : longest) {
        if (!endpoint.starts_with(ipc)) continue;
        const std::size_t path = endpoint.size() - ipc.size();
        // The room left is the socket limit minus the path. A limit of 100 and a path of 80 leave
        // 20 bytes, and a path at or past the limit leaves 0 instead of wrapping around.
        room = std::min(room, path >= platform::kMaxSocketPath ? 0 : platform::kMaxSocketPath - path);
    }
    return room;
}

namespace {
// Never destroyed: library threads may still read them while the host exits.
NeverDestroyed<std::string> QmDaqDeviceConfigEndpointValue QM_INIT_ENDPOINTS(MakeIpcEndpoint("QmDaqDeviceConfig", 1));
NeverDestroyed<std::string> QmDaqGlobalTaskEndpointValue QM_INIT_ENDPOINTS(MakeIpcEndpoint("QmDaqGlobalTask", 0));
NeverDestroyed<std::string> QmDaqDeviceManagerEndpointValue QM_INIT_ENDPOINTS(MakeIpcEndpoint("QmDaqDeviceManager", 0));
NeverDestroyed<std::string> QmDaqDeviceUpdateEndpointValue QM_INIT_ENDPOINTS(MakeIpcEndpoint("QmDaqDeviceUpdate", 0));
NeverDestroyed<std::string> QmDaqDaemonShowEndpointValue QM_INIT_ENDPOINTS(MakeIpcEndpoint("QmDaqDaemonShow", 0));
NeverDestroyed<std::string> QmDaqIioDevicesEndpointValue QM_INIT_ENDPOINTS(MakeIpcEndpoint("QmDaqIioDevices", 0));
NeverDestroyed<std::string> QmDaqTaskAdcEndpointValue QM_INIT_ENDPOINTS(MakeIpcEndpoint("QmDaqTaskAdc", 3));
NeverDestroyed<std::string> QmDaqTaskDacEndpointValue QM_INIT_ENDPOINTS(MakeIpcEndpoint("QmDaqTaskDac", 3));
NeverDestroyed<std::string> QmDaqTaskResultDacEndpointValue QM_INIT_ENDPOINTS(MakeIpcEndpoint("QmDaqTaskResultDac", 2));
// Shares the "QmDaqTaskDac" name with the unkeyed template but carries a fourth placeholder for
// the output key.
NeverDestroyed<std::string> QmDaqTaskKeyedDacEndpointValue QM_INIT_ENDPOINTS(MakeIpcEndpoint("QmDaqTaskDac", 4));
NeverDestroyed<std::string> QmDaqTaskKeyedResultDacEndpointValue QM_INIT_ENDPOINTS(MakeIpcEndpoint("QmDaqTaskResultDac",
                                                                                                   3));
}  // namespace

// Each reference is bound to a wrapper's value, so readers keep a stable string for the life of
// the process.
const std::string& QmDaqDeviceConfigEndpoint = QmDaqDeviceConfigEndpointValue.value;
const std::string& QmDaqGlobalTaskEndpoint = QmDaqGlobalTaskEndpointValue.value;
const std::string& QmDaqDeviceManagerEndpoint = QmDaqDeviceManagerEndpointValue.value;
const std::string& QmDaqDeviceUpdateEndpoint = QmDaqDeviceUpdateEndpointValue.value;
const std::string& QmDaqDaemonShowEndpoint = QmDaqDaemonShowEndpointValue.value;
const std::string& QmDaqIioDevicesEndpoint = QmDaqIioDevicesEndpointValue.value;
const std::string& QmDaqTaskAdcEndpoint = QmDaqTaskAdcEndpointValue.value;
const std::string& QmDaqTaskDacEndpoint = QmDaqTaskDacEndpointValue.value;
const std::string& QmDaqTaskResultDacEndpoint = QmDaqTaskResultDacEndpointValue.value;
const std::string& QmDaqTaskKeyedDacEndpoint = QmDaqTaskKeyedDacEndpointValue.value;
const std::string& QmDaqTaskKeyedResultDacEndpoint = QmDaqTaskKeyedResultDacEndpointValue.value;

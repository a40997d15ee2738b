#pragma once
// Endpoint names shared by the daemon and the library.
//
// An "ipc://" name is "ipc://" + data folder + a suffix such as
// "QmDaqTaskAdc,{},{},{}"; each "{}" is filled per task, device or channel
// with FormatEndpoint (which formats the suffix only, so a folder holding
// braces is never read as a format string). The daemon uses
// MakeCheckedEndpoint for names that come from outside.
#include <fmt/format.h>

#include <optional>
#include <string>
#include <string_view>

#include "platform/endpoint_name.h"

// Never destroyed (see endpoints.cpp).
extern const std::string& QmDaqDeviceConfigEndpoint;  // device
extern const std::string& QmDaqGlobalTaskEndpoint;
extern const std::string& QmDaqDeviceManagerEndpoint;
extern const std::string& QmDaqDeviceUpdateEndpoint;
extern const std::string& QmDaqDaemonShowEndpoint;
extern const std::string& QmDaqIioDevicesEndpoint;
extern const std::string& QmDaqTaskAdcEndpoint;        // task, device, channel
extern const std::string& QmDaqTaskDacEndpoint;        // task, device, channel
extern const std::string& QmDaqTaskResultDacEndpoint;  // task, device
// The same with the output key of the task's start (common/output_write.h).
extern const std::string& QmDaqTaskKeyedDacEndpoint;        // task, device, channel, key
extern const std::string& QmDaqTaskKeyedResultDacEndpoint;  // task, device, key

// In-process endpoints; each works only inside its one context of the
// daemon's (DaemonContexts, member named on the right).
inline constexpr char DeviceConfigInprocEndpoint[] = "inproc://device_config,{}";             // device_requests
inline constexpr char AdcConfigInprocEndpoint[] = "inproc://adc_config,{}";                   // device_requests
inline constexpr char DacConfigInprocEndpoint[] = "inproc://dac_config,{}";                   // device_requests
inline constexpr char DeviceTaskRequestInprocEndpoint[] = "inproc://device_task_request,{}";  // device_requests
inline constexpr char ChannelDataInprocEndpoint[] = "inproc://channel_data,{},{}";            // channel_data
inline constexpr char ChannelDataSyncInprocEndpoint[] = "inproc://channel_data_sync,{}";      // channel_data
inline constexpr char GlobalTaskEventServerEndpoint[] = "inproc://global_task_event_server";  // task_events
inline constexpr char UsbDeviceListScannerEndpoint[] = "inproc://QmDaqDaemonUsbDeviceListScanner";
inline constexpr char IpDeviceListScannerEndpoint[] = "inproc://QmDaqDaemonIpDeviceListScanner";

// "ipc://" + data folder + name + ",{}" per placeholder.
std::string MakeIpcEndpoint(std::string_view name, int placeholders);

// Room kept in endpoint paths for a channel name: a kind prefix and four
// digits ("AOUT4095").
inline constexpr std::size_t kChannelNameRoom = 8;

// Longest device name (in bytes) that every endpoint made with one fits,
// with a task name of kMaxTaskNameLength bytes and a channel name of
// kChannelNameRoom bytes beside it; 0 when the data folder leaves no room.
std::size_t MaxDeviceNameLength();

// Length of the part of an endpoint that is not formatted: for "ipc://"
// names everything up to the last "/", else 0.
std::size_t EndpointFixedPrefixLength(std::string_view endpoint);

// Fills the "{}" placeholders of an endpoint template with args in order.
template <class... Args>
std::string FormatEndpoint(std::string_view endpoint, const Args&... args)
{
    const std::size_t fixed = EndpointFixedPrefixLength(endpoint);
    std::string out(endpoint.substr(0, fixed));
    out += fmt::format(fmt::runtime(endpoint.substr(fixed)), args...);
    return out;
}

// As FormatEndpoint, for names from outside: every name must pass
// platform::IsValidEndpointName and an "ipc://" path must fit a Unix socket
// address; otherwise nullopt and nothing may be bound.
template <class... Names>
std::optional<std::string> MakeCheckedEndpoint(std::string_view endpoint, const Names&... names)
{
    if (!(platform::IsValidEndpointName(names) && ...)) return std::nullopt;
    std::string out = FormatEndpoint(endpoint, names...);
    if (!platform::EndpointPathFits(out)) return std::nullopt;
    return out;
}

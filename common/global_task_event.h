#pragma once
// Task events: JSON texts {"event_type", "event_data"} pushed to the task
// server's "inproc://global_task_event_server" in the task-event context.
#include <zmq.hpp>

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

inline constexpr char kDeviceAddEvent[] = "DeviceAdd";
inline constexpr char kDeviceRemoveEvent[] = "DeviceRemove";
inline constexpr char kDeviceChannelEvent[] = "DeviceChannel";
inline constexpr char kTaskPidTerminateEvent[] = "TaskPidTerminate";

// The daemon's one reporter is made by its application object and handed to
// whoever reports; it outlives them.
class GlobalTaskEventReporter {
public:
    // context: the one of the task server's event server.
    explicit GlobalTaskEventReporter(std::shared_ptr<zmq::context_t> context);

    // Sends text once on a new PUSH socket. ZeroMQ errors are logged; the
    // event is then lost. Thread-safe.
    void Report(const std::string& text);

    GlobalTaskEventReporter(const GlobalTaskEventReporter&) = delete;
    GlobalTaskEventReporter& operator=(const GlobalTaskEventReporter&) = delete;

private:
    std::string endpoint_;
    std::string name_;
    std::shared_ptr<zmq::context_t> context_;
};

// Input part of a device as "DeviceAdd" carries it.
struct AdcEventInfo {
    std::string device_hardware_channels;  // channel names joined by ","
    std::uint64_t sampling_size_min = 0;
    std::uint64_t sampling_size_max = 0;
};

// Output part of a device as "DeviceAdd" carries it.
struct DacEventInfo {
    std::string device_hardware_channels;
};

// Event texts in the pretty JSON form. They throw what the JSON writer throws.
// A part that is absent is written as "".
std::string MakeDeviceAddEvent(const std::string& device_name, const std::string& device_uri,
                               const std::string& device_model, const std::string& device_id,
                               const std::optional<AdcEventInfo>& adc_info,
                               const std::optional<DacEventInfo>& dac_info);
std::string MakeDeviceRemoveEvent(const std::string& device_name, const std::string& device_uri);
std::string MakeDeviceChannelEvent(const std::string& device_name, const std::string& device_uri,
                                   const std::string& device_available_channels);
std::string MakeTaskPidTerminateEvent(std::uint32_t pid);

// Builds an event with build() and reports it through reporter. A failure
// while building is logged with writer as the subject ("ReportDeviceAddEvent",
// ...) and nothing is sent. Returns whether the event was handed to the
// reporter.
bool ReportGlobalTaskEvent(GlobalTaskEventReporter& reporter, std::string_view writer,
                           const std::function<std::string()>& build);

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
#include <variant>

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

// The events, each written by WriteTaskEvent and read back by ReadTaskEvent
// only; kType is its "event_type". Every value is a JSON string.

// Input part of a device as DeviceAddEvent carries it ("adc_info").
struct AdcEventInfo {
    std::string device_hardware_channels;  // channel names joined by ","
    std::uint64_t sampling_size_min = 0;
    std::uint64_t sampling_size_max = 0;

    bool operator==(const AdcEventInfo&) const = default;
};

// Output part of a device as DeviceAddEvent carries it ("dac_info").
struct DacEventInfo {
    std::string device_hardware_channels;

    bool operator==(const DacEventInfo&) const = default;
};

// A device came online. A part that is absent is written as "".
struct DeviceAddEvent {
    static constexpr char kType[] = "DeviceAdd";
    std::string device_name;
    std::string device_uri;
    std::string device_model;
    std::string device_id;
    std::optional<AdcEventInfo> adc_info;
    std::optional<DacEventInfo> dac_info;

    bool operator==(const DeviceAddEvent&) const = default;
};

// A device went offline.
struct DeviceRemoveEvent {
    static constexpr char kType[] = "DeviceRemove";
    std::string device_name;
    std::string device_uri;

    bool operator==(const DeviceRemoveEvent&) const = default;
};

// The input channels of a device that no capture holds changed.
struct DeviceChannelEvent {
    static constexpr char kType[] = "DeviceChannel";
    std::string device_name;
    std::string device_uri;
    std::string device_available_channels;  // names joined by ","

    bool operator==(const DeviceChannelEvent&) const = default;
};

// A client process ended. pid is compared as text with the pid a task was
// created with: read back verbatim.
struct TaskPidTerminateEvent {
    static constexpr char kType[] = "TaskPidTerminate";
    std::string pid;

    bool operator==(const TaskPidTerminateEvent&) const = default;
};

using TaskEvent = std::variant<DeviceAddEvent, DeviceRemoveEvent, DeviceChannelEvent, TaskPidTerminateEvent>;

// The pretty JSON form {"event_type", "event_data"}. Throws what the JSON
// writer throws.
std::string WriteTaskEvent(const TaskEvent& event);

// Nothing for an event of a type not above. Throws json_parser_error for a
// text that is not JSON, ptree_bad_path for a member missing and
// std::invalid_argument naming the member for a number out of its range.
std::optional<TaskEvent> ReadTaskEvent(const std::string& text);

// Builds an event with build() and reports it through reporter. A failure
// while building is logged with writer as the subject ("ReportDeviceAddEvent",
// ...) and nothing is sent. Returns whether the event was handed to the
// reporter.
bool ReportGlobalTaskEvent(GlobalTaskEventReporter& reporter, std::string_view writer,
                           const std::function<std::string()>& build);

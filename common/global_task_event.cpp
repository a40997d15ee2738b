/*
 * Converts the four task events to JSON texts and back, and pushes those texts to the event
 * server. WriteTaskEvent writes {"event_type": kType, "event_data": ...}, with the Data overload
 * picked by the event's type. ReadTaskEvent reads the type and hands the data tree to the matching
 * Read function. Report opens a new PUSH socket in the shared context on each call, so the
 * reporter holds no socket between calls. ReportGlobalTaskEvent runs the builder, logs and drops
 * any exception it throws, and reports only after building succeeds.
 */
#include "common/global_task_event.h"

#include <boost/property_tree/json_parser.hpp>
#include <fmt/format.h>

#include "common/message_limits.h"
#include "common/endpoints.h"
#include "common/json_util.h"
#include "common/log.h"

namespace pt = boost::property_tree;

namespace {
// Long enough to hand the frame to a bound event server, short enough that a
// frame nobody takes cannot hold up the context's end.
constexpr int kEventLingerMs = 1000;
// An event server that stopped reading holds a reporting thread this long at most.
constexpr int kEventSendTimeoutMs = 5000;

// The members of the events, written and read here only.
constexpr char kEventType[] = "event_type";
constexpr char kEventData[] = "event_data";
constexpr char kDeviceName[] = "device_name";
constexpr char kDeviceUri[] = "device_uri";
constexpr char kDeviceModel[] = "device_model";
constexpr char kDeviceId[] = "device_id";
constexpr char kAdcInfo[] = "adc_info";
constexpr char kDacInfo[] = "dac_info";
// The same key names the channel list inside both the adc part and the dac part.
constexpr char kHardwareChannels[] = "device_hardware_channels";
constexpr char kSamplingSizeMin[] = "sampling_size_min";
constexpr char kSamplingSizeMax[] = "sampling_size_max";
constexpr char kAvailableChannels[] = "device_available_channels";
constexpr char kPid[] = "pid";

// The members every device event begins with.
pt::ptree DeviceData(const std::string& name, const std::string& uri)
{
    pt::ptree data;
    data.put(kDeviceName, name);
    data.put(kDeviceUri, uri);
    return data;
}

pt::ptree Data(const DeviceAddEvent& event)
{
    pt::ptree data = DeviceData(event.device_name, event.device_uri);
    data.put(kDeviceModel, event.device_model);
    data.put(kDeviceId, event.device_id);
    // An absent part is still written, as the string "", so the member is always present and
    // ReadDeviceAdd's get_child finds it.
    if (event.adc_info) {
        pt::ptree adc;
        adc.put(kHardwareChannels, event.adc_info->device_hardware_channels);
        // Numbers go out as decimal text (1024 becomes "1024") and are read back with
        // ReadJsonNumber.
        adc.put(kSamplingSizeMin, std::to_string(event.adc_info->sampling_size_min));
        adc.put(kSamplingSizeMax, std::to_string(event.adc_info->sampling_size_max));
        data.add_child(kAdcInfo, adc);
    } else {
        data.put(kAdcInfo, "");
    }
    if (event.dac_info) {
        pt::ptree dac;
        dac.put(kHardwareChannels, event.dac_info->device_hardware_channels);
        data.add_child(kDacInfo, dac);
    } else {
        data.put(kDacInfo, "");
    }
    return data;
}

pt::ptree Data(const DeviceRemoveEvent& event)
{
    return DeviceData(event.device_name, event.device_uri);
}

pt::ptree Data(const DeviceChannelEvent& event)
{
    pt::ptree data = DeviceData(event.device_name, event.device_uri);
    data.put(kAvailableChannels, event.device_available_channels);
    return data;
}

pt::ptree Data(const TaskPidTerminateEvent& event)
{
    pt::ptree data;
    data.put(kPid, event.pid);
    return data;
}

// A part written as "" (or without members) reads as none.
DeviceAddEvent ReadDeviceAdd(const pt::ptree& data)
{
    constexpr char what[] = "device add event";
    // Members are taken in the order the struct declares them; a missing member makes get throw
    // ptree_bad_path.
    DeviceAddEvent event{data.get<std::string>(kDeviceName),
                         data.get<std::string>(kDeviceUri),
                         data.get<std::string>(kDeviceModel),
                         data.get<std::string>(kDeviceId),
                         std::nullopt,
                         std::nullopt};
    // A part written as "" has no children, so empty() is true and the optional stays empty; a
    // part with members fills it.
    if (const auto& adc = data.get_child(kAdcInfo); !adc.empty())
        event.adc_info = AdcEventInfo{adc.get<std::string>(kHardwareChannels),
                                      ReadJsonNumber<std::uint64_t>(adc, kSamplingSizeMin, what),
                                      ReadJsonNumber<std::uint64_t>(adc, kSamplingSizeMax, what)};
    if (const auto& dac = data.get_child(kDacInfo); !dac.empty())
        event.dac_info = DacEventInfo{dac.get<std::string>(kHardwareChannels)};
    return event;
}

DeviceRemoveEvent ReadDeviceRemove(const pt::ptree& data)
{
    return {data.get<std::string>(kDeviceName), data.get<std::string>(kDeviceUri)};
}

DeviceChannelEvent ReadDeviceChannel(const pt::ptree& data)
{
    return {data.get<std::string>(kDeviceName), data.get<std::string>(kDeviceUri),
            data.get<std::string>(kAvailableChannels)};
}

TaskPidTerminateEvent ReadTaskPidTerminate(const pt::ptree& data)
{
    return {data.get<std::string>(kPid)};
}

}  // namespace

GlobalTaskEventReporter::GlobalTaskEventReporter(std::shared_ptr<zmq::context_t> context)
    : endpoint_(GlobalTaskEventServerEndpoint), name_("global_task_event_reporter"), context_(std::move(context))
{
}

void GlobalTaskEventReporter::Report(const std::string& text)
{
    try {
        // The socket lives for this call only; at scope end it is closed, and linger lets it hand
        // over the pending frame for up to kEventLingerMs.
        zmq::socket_t socket(*context_, zmq::socket_type::push);
        socket.set(zmq::sockopt::linger, kEventLingerMs);
        socket.set(zmq::sockopt::sndtimeo, kEventSendTimeoutMs);
        // Inbound messages are capped at kSendOnlyInboundBytes; this socket only sends.
        socket.set(zmq::sockopt::maxmsgsize, kSendOnlyInboundBytes);
        socket.connect(endpoint_);
        (void)socket.send(zmq::buffer(text), zmq::send_flags::none);
    } catch (const zmq::error_t& e) {
        // Failures from setting options, connecting and sending land here; the event is dropped
        // and the caller is not told.
        LogError("\"{}\", zmq::error_t, msg = \"{}\"", name_, e.what());
    }
}

std::string WriteTaskEvent(const TaskEvent& event)
{
    // The lambda is instantiated once per alternative, so Data(typed) resolves at compile time to
    // the overload for that event type.
    return std::visit(
        [](const auto& typed) {
            pt::ptree tree;
            tree.put(kEventType, typed.kType);
            // ptree copies what it is given: a child is added by reference.
            tree.add_child(kEventData, Data(typed));
            return WritePrettyJson(tree);
        },
        event);
}

std::optional<TaskEvent> ReadTaskEvent(const std::string& text)
{
    const pt::ptree tree = ReadJson(text);
    // get and get_child throw ptree_bad_path when either member is missing, before any type is
    // compared.
    const auto type = tree.get<std::string>(kEventType);
    const pt::ptree& data = tree.get_child(kEventData);
    if (type == DeviceAddEvent::kType) return ReadDeviceAdd(data);
    if (type == DeviceRemoveEvent::kType) return ReadDeviceRemove(data);
    if (type == DeviceChannelEvent::kType) return ReadDeviceChannel(data);
    if (type == TaskPidTerminateEvent::kType) return ReadTaskPidTerminate(data);
    // A type string that matches none of the four kType values gives no event rather than an
    // exception.
    return std::nullopt;
}

bool ReportGlobalTaskEvent(GlobalTaskEventReporter& reporter, std::string_view writer,
                           const std::function<std::string()>& build)
{
    std::string text;
    try {
        // Any exception from build is caught here, so nothing is sent for an event that failed to
        // build. json_parser_error is caught before std::exception so the log can name it.
        text = build();
    } catch (const pt::json_parser_error& e) {
        LogError("{}, boost::property_tree::json_parser_error, error = \"{}\"", writer, e.what());
        return false;
    } catch (const std::exception& e) {
        LogError("{}, std::exception, error = \"{}\"", writer, e.what());
        return false;
    } catch (...) {
        LogError("{}, unknown exception", writer);
        return false;
    }
    // Report sits outside the try because it handles its own ZeroMQ errors, so true means the text
    // was handed over, not that it was delivered.
    reporter.Report(text);
    return true;
}

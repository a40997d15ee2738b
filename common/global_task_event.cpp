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

// ptree copies what it is given: a child is added by reference.
std::string Event(const char* type, const pt::ptree& data)
{
    pt::ptree event;
    event.put("event_type", type);
    event.add_child("event_data", data);
    return WritePrettyJson(event);
}
}  // namespace

GlobalTaskEventReporter::GlobalTaskEventReporter(std::shared_ptr<zmq::context_t> context)
    : endpoint_(GlobalTaskEventServerEndpoint), name_("global_task_event_reporter"), context_(std::move(context))
{
}

void GlobalTaskEventReporter::Report(const std::string& text)
{
    try {
        zmq::socket_t socket(*context_, zmq::socket_type::push);
        socket.set(zmq::sockopt::linger, kEventLingerMs);
        socket.set(zmq::sockopt::sndtimeo, kEventSendTimeoutMs);
        socket.set(zmq::sockopt::maxmsgsize, kSendOnlyInboundBytes);
        socket.connect(endpoint_);
        (void)socket.send(zmq::buffer(text), zmq::send_flags::none);
    } catch (const zmq::error_t& e) {
        LogError("\"{}\", zmq::error_t, msg = \"{}\"", name_, e.what());
    }
}

std::string MakeDeviceAddEvent(const std::string& device_name, const std::string& device_uri,
                               const std::string& device_model, const std::string& device_id,
                               const std::optional<AdcEventInfo>& adc_info, const std::optional<DacEventInfo>& dac_info)
{
    pt::ptree data;
    data.put("device_name", device_name);
    data.put("device_uri", device_uri);
    data.put("device_model", device_model);
    data.put("device_id", device_id);
    if (adc_info) {
        pt::ptree adc;
        adc.put("device_hardware_channels", adc_info->device_hardware_channels);
        adc.put("sampling_size_min", std::to_string(adc_info->sampling_size_min));
        adc.put("sampling_size_max", std::to_string(adc_info->sampling_size_max));
        data.add_child("adc_info", adc);
    } else {
        data.put("adc_info", "");
    }
    if (dac_info) {
        pt::ptree dac;
        dac.put("device_hardware_channels", dac_info->device_hardware_channels);
        data.add_child("dac_info", dac);
    } else {
        data.put("dac_info", "");
    }
    return Event(kDeviceAddEvent, data);
}

std::string MakeDeviceRemoveEvent(const std::string& device_name, const std::string& device_uri)
{
    pt::ptree data;
    data.put("device_name", device_name);
    data.put("device_uri", device_uri);
    return Event(kDeviceRemoveEvent, data);
}

std::string MakeDeviceChannelEvent(const std::string& device_name, const std::string& device_uri,
                                   const std::string& device_available_channels)
{
    pt::ptree data;
    data.put("device_name", device_name);
    data.put("device_uri", device_uri);
    data.put("device_available_channels", device_available_channels);
    return Event(kDeviceChannelEvent, data);
}

std::string MakeTaskPidTerminateEvent(std::uint32_t pid)
{
    pt::ptree data;
    data.put("pid", std::to_string(pid));
    return Event(kTaskPidTerminateEvent, data);
}

bool ReportGlobalTaskEvent(GlobalTaskEventReporter& reporter, std::string_view writer,
                           const std::function<std::string()>& build)
{
    std::string text;
    try {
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
    reporter.Report(text);
    return true;
}

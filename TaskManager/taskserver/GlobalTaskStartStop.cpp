// "QmDaqStartTask" and "QmDaqStopTask", the start reply and the task
// collectors. A start runs every check before any device is told anything;
// when a later step fails, the device parts already started are stopped again
// and the task stays Stopped.
#include "TaskManager/taskserver/GlobalTask.h"

#include "TaskManager/capture/SampleRoadBudget.h"
#include "TaskManager/taskserver/QmDaqOnlineDeviceInfoManager.h"
#include "TaskManager/taskdata/TaskDataCollector.h"
#include "common/attribute_names.h"
#include "common/attribute_rules.h"
#include "common/catch_result.h"
#include "common/string_util.h"
#include "common/endpoints.h"
#include "common/error_codes.h"
#include "common/protocol.h"
#include "common/log.h"

#include <fmt/format.h>

#include <algorithm>
#include <cstdint>
#include <stdexcept>

namespace {

// The part's name in log lines.
const char* PartName(bool input)
{
    return input ? "adc" : "dac";
}

// The sampling values of the first input device with a trigger mode (a
// device without one counts while no other is met).
AdcStartInfo SamplingValues(const QmDaqOnlineDeviceInfoManager& view, const std::vector<std::string>& devices)
{
    AdcStartInfo values;
    for (const auto& device : devices) {
        if (!values.trigger_mode.empty()) {
            break;
        }
        const auto device_info = view.GetDeviceInfo(device);
        if (device_info && device_info->adc) {
            const auto& adc = *device_info->adc;
            values = AdcStartInfo{adc.sampling_size_min, adc.sampling_size_max,      adc.sampling_size,
                                  adc.trigger_mode,      adc.pretrigger_sample_size, {}};
        }
    }
    return values;
}

// The trigger, pretrigger count and sample count a start wrote to the
// device (values the device took, so checked already).
void TakeTaskSettings(AdcStartInfo& values, const TaskSettings& settings)
{
    if (const auto mode = SettingValue(settings, "", qm_attr::kTriggerMode)) values.trigger_mode = *mode;
    if (const auto text = SettingValue(settings, "", qm_attr::kPretriggerSampleSize)) {
        if (const auto count = qm_attr::ParseUnsigned(*text); count && *count <= UINT32_MAX)
            values.pretrigger_sample_size = static_cast<std::uint32_t>(*count);
    }
    if (const auto text = SettingValue(settings, "", qm_attr::kSamplingSize)) {
        // The device keeps at most its largest count: continuous sampling.
        if (const auto count = qm_attr::ParseUnsigned(*text))
            values.sampling_size = values.sampling_size_max > 0 ? std::min(*count, values.sampling_size_max) : *count;
    }
}

}  // namespace

invoke_result GlobalTask::InvokeQmDaqStartTask(const Arguments& arguments)
{
    const std::string& task = arguments[0];
    if (const auto it = tasks_.find(task); it != tasks_.end()) {
        if (auto refused = RefuseOtherCaller("task start", arguments, 1, it->second)) {
            return *refused;
        }
    }
    // The task's own settings (they may hold commas: the request table
    // rejoined them).
    const auto settings = ReadTaskSettings(arguments.size() > 2 ? arguments[2] : std::string());
    if (!settings) {
        const std::string text = fmt::format("the settings of task \"{}\" are not a list of attribute writes.", task);
        LogError(fmt::format("task : \"{}\", task start failed, {}", task, text));
        return make_exception_result(ErrorCode::InvalidArgument, text);
    }
    TaskInfo* info = nullptr;
    if (invoke_result refused = CheckStart(task, info, *settings); refused.code < 0) {
        return refused;
    }
    StartedParts started;
    invoke_result reply = StartDevices(task, *info, *settings, started);
    if (reply.code >= 0) {
        reply = StartCollector(task, *info, *settings, started);
    }
    if (reply.code < 0) {
        RollBackStart(task, started);
        return reply;
    }
    info->status = kStatusRunning;
    LogInfo(fmt::format("task : \"{}\", task started successfully", task));
    return reply;
}

invoke_result GlobalTask::CheckStart(const std::string& task, TaskInfo*& info, const TaskSettings& settings)
{
    const auto it = tasks_.find(task);
    if (it == tasks_.end()) return NoSuchTask(task, "task start");
    info = &it->second;
    if (info->status == kStatusRunning) {
        LogError(fmt::format("task : \"{}\", task start failed, the task has been already running", task));
        return make_invoke_result(ErrorCode::TaskAlreadyStarted);
    }
    if (info->adc.empty() && info->dac.empty()) {
        LogError(fmt::format("task : \"{}\", task start failed, the task has no channels", task));
        return make_invoke_result(ErrorCode::TaskHasNoChannel);
    }
    if (!AreOutputChannelsFree(info->dac, task)) {
        return make_invoke_result(ErrorCode::ChannelsUnavailable);
    }
    if (info->adc.empty()) {
        return make_invoke_result(0);
    }
    // The start writes the task's rate before its capture reads it.
    const bool writes_rate = SettingValue(settings, "", qm_attr::kSamplingFrequency).has_value();
    if (!CheckAdcChannels(info->adc, task, writes_rate)) {
        return make_invoke_result(ErrorCode::ChannelsUnavailable);
    }
    const std::size_t adc_devices = DistinctDevices(info->adc).size();
    if (adc_devices != 1) {
        // One collector reads one device's blocks.
        const std::string text =
            fmt::format("task \"{}\" reads input channels of {} devices; a task reads the inputs of one device only.",
                        task, adc_devices);
        LogError(fmt::format("task : \"{}\", task start failed, {}", task, text));
        return make_exception_result(ErrorCode::NotSupported, text);
    }
    for (const auto& entry : info->adc) {
        for (const auto& channel : entry.channels) {
            if (!MakeCheckedEndpoint(QmDaqTaskAdcEndpoint, task, entry.device, channel)) {
                LogError(
                    fmt::format("task : \"{}\", task start failed, device : \"{}\", channel : \"{}\", "
                                "the names make no valid data endpoint",
                                task, entry.device, channel));
                return make_invoke_result(ErrorCode::InvalidChannelFormat);
            }
        }
    }
    return make_invoke_result(0);
}

invoke_result GlobalTask::StartDevices(const std::string& task, const TaskInfo& info, const TaskSettings& settings,
                                       StartedParts& started)
{
    for (const bool input : {false, true}) {
        StartedParts::Part& part = input ? started.adc : started.dac;
        for (const auto& device : DistinctDevices(input ? info.adc : info.dac)) {
            std::string request = qm_protocol::kStartDacTask.Text(task);
            if (input) {
                // Read back by the device: every item was checked when read.
                const auto own = WriteTaskSettings(SettingsOf(settings, device));
                request = own && !own->empty() ? qm_protocol::kStartAdcTask.Text(task, *own)
                                               : qm_protocol::kStartAdcTask.Text(task);
            }
            invoke_result result = DoDeviceTaskRequest(device, request);
            if (result.code < 0) {
                LogError(fmt::format("start {} task failed, taskName = \"{}\", device = \"{}\", result = \"{}\"",
                                     PartName(input), task, device, result.message));
                return result;
            }
            part.devices.push_back(device);
            part.replies.push_back(std::move(result.message));
        }
    }
    return make_invoke_result(0);
}

invoke_result GlobalTask::StartCollector(const std::string& task, const TaskInfo& info, const TaskSettings& settings,
                                         const StartedParts& started)
{
    std::shared_ptr<qm_protocol::task_data_collector> collector;
    invoke_result reply = CatchAsResult<ZmqErrors::AsZmqError>(
        [&] {
            TaskStartReply start_reply;
            // The values per block of the capture that the collector reads.
            std::uint64_t block_values = 0;
            if (!started.adc.replies.empty()) {
                start_reply.adc = SamplingValues(view_, started.adc.devices);
                // What the task's start wrote, not what the device held before.
                TakeTaskSettings(*start_reply.adc, SettingsOf(settings, started.adc.devices.front()));
                for (const auto& text : started.adc.replies) {
                    const DeviceStartReply device = qm_protocol::kStartAdcTask.ReadReply(text);
                    if (device.block_values == 0)
                        throw std::invalid_argument(
                            fmt::format("device<{}>, the start reply carries no block size", device.device));
                    block_values = device.block_values;
                    start_reply.adc->device_channels.push_back({device.device, device.channels});
                }
            }
            if (!started.dac.replies.empty()) {
                start_reply.dac.emplace();
                for (const auto& text : started.dac.replies) {
                    const DeviceStartReply device = qm_protocol::kStartDacTask.ReadReply(text);
                    start_reply.dac->device_channels.push_back({device.device, device.channels, device.key});
                }
            }
            if (start_reply.adc) {
                // Bound before the reply goes out, so the client's pull sockets
                // find the endpoints.
                StopCollector(task);
                // Without a trigger every sample goes to the client.
                collector = qm_protocol::create_task_data_collector(
                    bus_, budget_, contexts_.channel_data, info, block_values,
                    {start_reply.adc->trigger_mode != qm_attr::kTriggerModeDefault,
                     start_reply.adc->pretrigger_sample_size});
                collector->start();
                // The client's hop of the task's share, now that the task holds one.
                start_reply.adc->sample_memory = budget_.HopBytes();
                start_reply.adc->block_values = block_values;
            }
            return invoke_result{0, qm_protocol::kStartTask.WriteReply(start_reply)};
        },
        [&](int code, const char* text) {
            if (code == Code(ErrorCode::UnknownException))
                LogError(fmt::format("task : \"{}\", task start failed, unknown exception", task));
            else if (!IsExceptionKind(code))
                LogError(fmt::format("task : \"{}\", task start failed, {}", task, text));
            else
                LogError(fmt::format("task : \"{}\", task start failed, {} : {}", task, ExceptionKindName(code), text));
        });
    if (collector && reply.code >= 0) {
        collectors_[task] = std::move(collector);
    }
    return reply;
}

void GlobalTask::RollBackStart(const std::string& task, const StartedParts& started)
{
    for (const auto& device : started.adc.devices) {
        StopDevicePart(task, device, true);
    }
    for (const auto& device : started.dac.devices) {
        StopDevicePart(task, device, false);
    }
}

invoke_result GlobalTask::StopDevicePart(const std::string& task, const std::string& device, bool input)
{
    invoke_result result =
        DoDeviceTaskRequest(device, (input ? qm_protocol::kStopAdcTask : qm_protocol::kStopDacTask).Text(task));
    if (result.code < 0 && result.code != Code(ErrorCode::TaskAlreadyStopped)) {
        LogError(fmt::format("{} task : \"{}\", device : \"{}\", stop failed, result = \"{}\"", PartName(input), task,
                             device, result.message));
    }
    return result;
}

invoke_result GlobalTask::InvokeQmDaqStopTask(const Arguments& arguments)
{
    const std::string& task = arguments[0];
    const auto it = tasks_.find(task);
    if (it == tasks_.end()) return NoSuchTask(task, "stop task");
    if (auto refused = RefuseOtherCaller("stop task", arguments, 1, it->second)) {
        return *refused;
    }
    TaskInfo& info = it->second;
    if (info.status == kStatusStopped) {
        LogError(fmt::format("task : \"{}\", stop task failed, the task already stopped", task));
        return make_invoke_result(ErrorCode::TaskAlreadyStopped);
    }
    // A device that answers "already stopped" kept its part of an earlier
    // partial stop: the stop goes on, so that a retry can finish it.
    for (const bool input : {true, false}) {
        for (const auto& device : DistinctDevices(input ? info.adc : info.dac)) {
            invoke_result result = StopDevicePart(task, device, input);
            if (result.code < 0 && result.code != Code(ErrorCode::TaskAlreadyStopped)) {
                NoteLateStop(info, task, device, result);
                return result;
            }
        }
    }
    info.status = kStatusStopped;
    info.stop_pending = false;
    LogInfo(fmt::format("task : \"{}\", task stopped successfully.", task));
    EndCollection(task);
    return make_invoke_result(0);
}

void GlobalTask::NoteLateStop(TaskInfo& info, const std::string& task, const std::string& device,
                              const invoke_result& result)
{
    if (result.code != Code(ErrorCode::RequestTimeout)) {
        return;
    }
    // The device goes on stopping after the wait gave up: a later stop or
    // clear finds it stopped and finishes.
    info.stop_pending = true;
    LogError(
        fmt::format("task : \"{}\", device : \"{}\", the stop did not finish within {} ms, the task stays "
                    "running until a later stop or clear finds the device stopped",
                    task, device, kRequestBudgetMs));
}

void GlobalTask::EndCollection(const std::string& task)
{
    const auto it = collectors_.find(task);
    if (it != collectors_.end() && it->second) {
        it->second->end_subscriptions();
    }
}

void GlobalTask::StopCollector(const std::string& task)
{
    const auto it = collectors_.find(task);
    if (it == collectors_.end()) {
        return;
    }
    auto collector = std::move(it->second);
    collectors_.erase(it);
    if (collector) {
        // Ends within one poll period plus the send in progress, which gives
        // up as soon as the run flag is clear.
        collector->stop();
        collector.reset();
    }
}

// "QmDaqStartTask" and "QmDaqStopTask", the start reply and the task
// collectors. A start runs every check before any device is told anything;
// when a later step fails, the device parts already started are stopped again
// and the task stays Stopped.
#include "TaskManager/taskserver/GlobalTask.h"

#include "TaskManager/capture/SampleRoadBudget.h"
#include "TaskManager/taskserver/QmDaqOnlineDeviceInfoManager.h"
#include "TaskManager/taskdata/TaskDataCollector.h"
#include "common/catch_result.h"
#include "common/endpoints.h"
#include "common/error_codes.h"
#include "common/start_reply.h"
#include "common/log.h"

#include <fmt/format.h>

#include <algorithm>
#include <stdexcept>

namespace {

// The device's trigger mode when no trigger is configured.
constexpr char kTriggerModeDefault[] = "Default";

}  // namespace

void GlobalTask::UndoDeviceStarts(const std::string& task, const std::vector<std::string>& adc_started,
                                  const std::vector<std::string>& dac_started)
{
    for (const auto& device : adc_started) {
        const invoke_result result = DoDeviceTaskRequest(device, "StopAdcTask", task);
        if (result.code < 0) {
            LogError(fmt::format("adc task : \"{}\", device : \"{}\", stop failed, result = \"{}\"", task, device,
                                 result.message));
        }
    }
    for (const auto& device : dac_started) {
        const invoke_result result = DoDeviceTaskRequest(device, "StopDacTask", task);
        if (result.code < 0) {
            LogError(fmt::format("dac task : \"{}\", device : \"{}\", stop failed, result = \"{}\"", task, device,
                                 result.message));
        }
    }
}

invoke_result GlobalTask::InvokeQmDaqStartTask(const Arguments& arguments)
{
    const std::string& task = arguments[0];
    const auto it = tasks_.find(task);
    if (it == tasks_.end()) {
        LogError(fmt::format("task : \"{}\", task start failed, the task does not exist!", task));
        return make_invoke_result(ErrorCode::TaskNotFound);
    }
    TaskInfo& info = it->second;
    if (info.status == kStatusRunning) {
        LogError(fmt::format("task : \"{}\", task start failed, the task has been already running", task));
        return make_invoke_result(ErrorCode::TaskAlreadyStarted);
    }
    if (info.adc.empty() && info.dac.empty()) {
        LogError(fmt::format("task : \"{}\", task start failed, the task has no channels", task));
        return make_invoke_result(ErrorCode::TaskHasNoChannel);
    }

    // Every check first: nothing is started for a task that cannot run.
    if (!AreOutputChannelsFree(info.dac, task)) {
        return make_invoke_result(ErrorCode::ChannelsUnavailable);
    }
    const std::vector<std::string> adc_devices = DistinctDevices(info.adc);
    const std::vector<std::string> dac_devices = DistinctDevices(info.dac);
    if (!info.adc.empty()) {
        if (!CheckAdcChannels(info.adc, task)) {
            return make_invoke_result(ErrorCode::ChannelsUnavailable);
        }
        if (adc_devices.size() != 1) {
            // One collector reads one device's blocks.
            const std::string text = fmt::format(
                "task \"{}\" reads input channels of {} devices; a task reads the inputs of one "
                "device only.",
                task, adc_devices.size());
            LogError(fmt::format("task : \"{}\", task start failed, {}", task, text));
            return make_exception_result(ErrorCode::NotSupported, text);
        }
        for (const auto& entry : info.adc) {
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
    }

    // The sampling values of the first input device with a trigger mode.
    std::uint64_t sampling_size_min = 0;
    std::uint64_t sampling_size_max = 0;
    std::uint64_t sampling_size = 0;
    std::string trigger_mode;
    std::uint32_t pretrigger_sample_size = 0;
    for (const auto& device : adc_devices) {
        if (!trigger_mode.empty()) {
            break;
        }
        const auto device_info = view_.GetDeviceInfo(device);
        if (device_info && device_info->adc) {
            const auto& adc = *device_info->adc;
            sampling_size_min = adc.sampling_size_min;
            sampling_size_max = adc.sampling_size_max;
            sampling_size = adc.sampling_size;
            trigger_mode = adc.trigger_mode;
            pretrigger_sample_size = adc.pretrigger_sample_size;
        }
    }

    std::vector<std::string> adc_started;
    std::vector<std::string> dac_started;
    std::vector<std::string> dac_replies;
    std::vector<std::string> adc_replies;
    for (const auto& device : dac_devices) {
        invoke_result result = DoDeviceTaskRequest(device, "StartDacTask", task);
        if (result.code < 0) {
            LogError(fmt::format("start dac task failed, taskName = \"{}\", device = \"{}\", result = \"{}\"", task,
                                 device, result.message));
            UndoDeviceStarts(task, adc_started, dac_started);
            return result;
        }
        dac_started.push_back(device);
        dac_replies.push_back(result.message);
    }
    for (const auto& device : adc_devices) {
        invoke_result result = DoDeviceTaskRequest(device, "StartAdcTask", task);
        if (result.code < 0) {
            LogError(fmt::format("start adc task failed, taskName = \"{}\", device = \"{}\", result = \"{}\"", task,
                                 device, result.message));
            UndoDeviceStarts(task, adc_started, dac_started);
            return result;
        }
        adc_started.push_back(device);
        adc_replies.push_back(result.message);
    }

    std::shared_ptr<qm_protocol::task_data_collector> collector;
    invoke_result reply = CatchAsResult<ZmqErrors::AsZmqError>(
        [&] {
            // The values per block of the capture that the collector reads.
            std::uint64_t block_values = 0;
            std::vector<DeviceStartReply> adc_devices_started;
            for (const auto& text : adc_replies) {
                adc_devices_started.push_back(ReadDeviceStartReply(text));
                if (adc_devices_started.back().block_values == 0)
                    throw std::invalid_argument(fmt::format("device<{}>, the start reply carries no block size",
                                                            adc_devices_started.back().device));
                block_values = adc_devices_started.back().block_values;
            }
            if (!info.adc.empty()) {
                // Bound before the reply goes out, so the client's pull sockets
                // find the endpoints.
                StopCollector(task);
                // Without a trigger every sample goes to the client.
                collector = qm_protocol::create_task_data_collector(
                    info, block_values, {trigger_mode != kTriggerModeDefault, pretrigger_sample_size});
                collector->start();
            }
            TaskStartReply start_reply;
            if (!adc_replies.empty()) {
                // The client's hop of the task's share, now that the task holds one.
                start_reply.adc = AdcStartInfo{sampling_size_min,
                                               sampling_size_max,
                                               sampling_size,
                                               trigger_mode,
                                               pretrigger_sample_size,
                                               {},
                                               collector ? qm_capture::SampleRoadShare::HopBytes() : 0,
                                               block_values};
                for (const auto& device : adc_devices_started) {
                    start_reply.adc->device_channels.push_back({device.device, device.channels});
                }
            }
            if (!dac_replies.empty()) {
                start_reply.dac.emplace();
                for (const auto& text : dac_replies) {
                    const DeviceStartReply device = ReadDeviceStartReply(text);
                    start_reply.dac->device_channels.push_back({device.device, device.channels});
                }
            }
            return invoke_result{0, WriteTaskStartReply(start_reply)};
        },
        [&](int code, const char* text) {
            if (code == Code(ErrorCode::UnknownException))
                LogError(fmt::format("task : \"{}\", task start failed, unknown exception", task));
            else
                LogError(fmt::format("task : \"{}\", task start failed, {} : {}", task, ExceptionKindName(code), text));
            collector.reset();
            UndoDeviceStarts(task, adc_started, dac_started);
        });
    if (reply.code < 0) {
        return reply;
    }
    if (collector) {
        collectors_[task] = std::move(collector);
    }

    info.status = kStatusRunning;
    LogInfo(fmt::format("task : \"{}\", task started successfully", task));
    return reply;
}

invoke_result GlobalTask::InvokeQmDaqStopTask(const Arguments& arguments)
{
    const std::string& task = arguments[0];
    const auto it = tasks_.find(task);
    if (it == tasks_.end()) {
        LogError(fmt::format("task : \"{}\", stop task failed, there is no this task.", task));
        return make_invoke_result(ErrorCode::TaskNotFound);
    }
    TaskInfo& info = it->second;
    if (info.status == kStatusStopped) {
        LogError(fmt::format("task : \"{}\", stop task failed, the task already stopped", task));
        return make_invoke_result(ErrorCode::TaskAlreadyStopped);
    }
    // A device that answers "already stopped" kept its part of an earlier
    // partial stop: the stop goes on, so that a retry can finish it.
    for (const auto& device : DistinctDevices(info.adc)) {
        invoke_result result = DoDeviceTaskRequest(device, "StopAdcTask", task);
        if (result.code < 0 && result.code != Code(ErrorCode::TaskAlreadyStopped)) {
            LogError(fmt::format("adc task : \"{}\", device : \"{}\", stop failed, result = \"{}\"", task, device,
                                 result.message));
            NoteLateStop(info, task, device, result);
            return result;
        }
    }
    for (const auto& device : DistinctDevices(info.dac)) {
        invoke_result result = DoDeviceTaskRequest(device, "StopDacTask", task);
        if (result.code < 0 && result.code != Code(ErrorCode::TaskAlreadyStopped)) {
            LogError(fmt::format("dac task : \"{}\", device : \"{}\", stop failed, result = \"{}\"", task, device,
                                 result.message));
            NoteLateStop(info, task, device, result);
            return result;
        }
    }
    info.status = kStatusStopped;
    info.stop_pending = false;
    LogInfo(fmt::format("task : \"{}\", task stopped successfully.", task));
    StopCollector(task);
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

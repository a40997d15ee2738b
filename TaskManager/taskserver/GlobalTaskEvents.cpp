// Event handling of the task server: dispatch of the event texts, removal of
// the tasks of a vanished device and of an ended client process.
#include "TaskManager/taskserver/GlobalTask.h"
#include "TaskManager/taskserver/QmDaqOnlineDeviceInfoManager.h"
#include "common/data_folder.h"
#include "common/global_task_event.h"
#include "common/log.h"
#include "common/thread_round.h"

#include <boost/property_tree/json_parser.hpp>
#include <fmt/format.h>

#include <algorithm>
#include <optional>
#include <type_traits>
#include <variant>

#include "platform/stale_sockets.h"

// Parse failures of an event text are named as such in the log.
template <>
struct RoundExceptionName<boost::property_tree::json_parser_error> {
    static constexpr const char* value = "json_parser_error";
};

void GlobalTask::OnEventMsg(const std::string& text)
{
    (void)RunLoggedRound<boost::property_tree::json_parser_error>("OnEventMsg", [&] {
        const std::optional<TaskEvent> event = ReadTaskEvent(text);
        if (!event) {
            LogError(fmt::format("{}, recved unknown event : \"{}\"", "OnEventMsg", text));
            return;
        }
        std::visit(
            [this](const auto& typed) {
                using Event = std::decay_t<decltype(typed)>;
                if constexpr (std::is_same_v<Event, DeviceAddEvent>) view_.DeviceAdd(typed);
                if constexpr (std::is_same_v<Event, DeviceRemoveEvent>) OnDeviceRemoveEvent(typed);
                if constexpr (std::is_same_v<Event, DeviceChannelEvent>) view_.DeviceAvailableChannelChanged(typed);
                if constexpr (std::is_same_v<Event, TaskPidTerminateEvent>) OnTaskPidTerminateEvent(typed);
            },
            *event);
    });
}

GlobalTask::TaskTable::iterator GlobalTask::FindTaskByDevice(TaskTable::iterator from, TaskTable::iterator to,
                                                             const std::string& device)
{
    const auto names = [&](const TaskDeviceChannels& entry) { return entry.device == device; };
    return std::find_if(from, to, [&](const auto& item) {
        const TaskInfo& task = item.second;
        return std::any_of(task.adc.begin(), task.adc.end(), names) ||
               std::any_of(task.dac.begin(), task.dac.end(), names);
    });
}

void GlobalTask::OnDeviceRemoveEvent(const DeviceRemoveEvent& event)
{
    const std::string& name = event.device_name;
    const std::string& uri = event.device_uri;
    LogInfo(fmt::format("recv device remove event : \"{},{}\"", name, uri));

    std::lock_guard lock(table_lock_);
    for (;;) {
        const auto it = FindTaskByDevice(tasks_.begin(), tasks_.end(), name);
        if (it == tasks_.end()) {
            break;
        }
        LogInfo(fmt::format("ready to terminate task<\"{}\">", it->first));
        const TaskInfo task = it->second;
        StopCollector(task.Name);
        tasks_.erase(it);
        NoteEnded(task, DeviceLeft(task.Name, name));
        // The vanished device's records went with it; the task's other
        // devices still hold theirs.
        TerminateOnDevices(task, name);
    }
    view_.DeviceRemoved(event);
}

void GlobalTask::OnTaskPidTerminateEvent(const TaskPidTerminateEvent& event)
{
    const std::string& pid = event.pid;

    std::lock_guard lock(table_lock_);
    for (;;) {
        const auto it =
            std::find_if(tasks_.begin(), tasks_.end(), [&](const auto& item) { return item.second.PID == pid; });
        if (it == tasks_.end()) {
            break;
        }
        const TaskInfo task = it->second;
        tasks_.erase(it);
        StopCollector(task.Name);
        TerminateOnDevices(task);
    }
    // Nobody is left to ask why that process's tasks ended.
    ForgetCreator(pid);
    LogInfo(fmt::format("PID : \"{}\", related task all terminated.", pid));
    // An ended client leaves the socket files of its output writes.
    const std::size_t removed = platform::RemoveStaleSockets(GetDataFolder(), "QmDaqTaskDac,");
    if (removed > 0) LogInfo(fmt::format("PID : \"{}\", removed {} socket files of ended writes.", pid, removed));
}

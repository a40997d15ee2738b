#pragma once
// Texts of the task server's replies that the library reads or passes on,
// declared beside their requests (common/protocol.h).
#include <string>
#include <string_view>

namespace qm_protocol {

// A task's state: the reply to kGetTaskState and the task attribute "Status".
inline constexpr char kTaskRunning[] = "Running";
inline constexpr char kTaskStopped[] = "Stopped";

// Why a task its program created is gone, as the task server answers its
// creator and as the library tells it when no daemon is left to ask.
namespace task_gone {
inline constexpr char kClearedElsewhere[] = "cleared by another program";
inline constexpr char kClearedInCreatorsName[] = "cleared by a request in its program's name";
inline constexpr char kCauseNoLongerKnown[] = "ended by the daemon, cause no longer known";
inline constexpr char kDaemonEnded[] = "the daemon ended";

inline std::string DeviceLeft(std::string_view device)
{
    return "device \"" + std::string(device) + "\" left";
}
}  // namespace task_gone

// task "<task>" is gone: <cause>.
inline std::string TaskGoneText(std::string_view task, std::string_view cause)
{
    return "task \"" + std::string(task) + "\" is gone: " + std::string(cause) + ".";
}

}  // namespace qm_protocol

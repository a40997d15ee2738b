#pragma once
// Every request the daemon's servers take, declared once: its name, its
// arguments in order and its reply's writer and reader. Senders build their
// texts with Text(); servers' request tables take the name and the count of
// required arguments from here (common/request_table.h, Serve).
//
// A request text is the name, then "," and each argument. A last argument
// that may hold commas (a channel list, a value) is declared so
// (kLastHoldsCommas): its server's table joins every field from it on again
// before the handler sees them.
#include <array>
#include <cstddef>
#include <string>
#include <string_view>

#include "common/start_reply.h"
#include "common/string_util.h"
#include "common/task_replies.h"

namespace qm_protocol {

// A reply whose message is the text itself.
struct TextReply {
    using Value = std::string;
    static std::string Write(const std::string& text) { return text; }
    static std::string Read(const std::string& text) { return text; }
};

// A task's start reply (common/start_reply.h).
struct TaskStartReplyText {
    using Value = TaskStartReply;
    static std::string Write(const TaskStartReply& reply) { return WriteTaskStartReply(reply); }
    static TaskStartReply Read(const std::string& text) { return ReadTaskStartReply(text); }
};

// A device part's start reply (common/start_reply.h).
struct DeviceStartReplyText {
    using Value = DeviceStartReply;
    static std::string Write(const DeviceStartReply& reply) { return WriteDeviceStartReply(reply); }
    static DeviceStartReply Read(const std::string& text) { return ReadDeviceStartReply(text); }
};

// A request's last argument may hold commas.
inline constexpr bool kLastHoldsCommas = true;

// Count arguments, the first Required of them needed by the server (fewer
// are refused); the rest may be left off by a sender.
template <std::size_t Count, std::size_t Required = Count, class Reply = TextReply>
struct Request {
    static_assert(Required <= Count);
    static constexpr std::size_t kCount = Count;
    static constexpr std::size_t kRequired = Required;
    using ReplyText = Reply;

    std::string_view name;
    std::array<std::string_view, Count> args;  // what each argument is, in order
    bool last_holds_commas = false;

    template <class... Args>
    std::string Text(const Args&... values) const
    {
        static_assert(sizeof...(Args) >= Required && sizeof...(Args) <= Count, "arguments of the declaration");
        return BuildCommand(name, values...);
    }
    static std::string WriteReply(const typename Reply::Value& value) { return Reply::Write(value); }
    static typename Reply::Value ReadReply(const std::string& text) { return Reply::Read(text); }
};

// The task server ("QmDaqGlobalTask"). pid and exe name the calling program.
// Its reply: the task names joined by ",".
inline constexpr Request<0> kGetTasks{"QmDaqGetTasks", {}};
inline constexpr Request<3> kCreateTask{"QmDaqCreateTask", {"task", "pid", "exe"}};
inline constexpr Request<2, 1> kClearTask{"QmDaqClearTask", {"task", "pid"}};
// settings: the task's own (common/task_settings.h); a start without them
// measures with what the device holds.
inline constexpr Request<3, 1, TaskStartReplyText> kStartTask{
    "QmDaqStartTask", {"task", "pid", "settings"}, kLastHoldsCommas};
inline constexpr Request<2, 1> kStopTask{"QmDaqStopTask", {"task", "pid"}};
inline constexpr Request<2> kGetTaskAttributes{"QmDaqGetTaskAttributes", {"task", "attribute"}};
// Its reply: kTaskRunning or kTaskStopped (common/task_replies.h).
inline constexpr Request<2> kGetTaskState{"QmDaqGetTaskState", {"task", "pid"}};
// value: for "Channels" the items "device/channel" joined by ","; pid, after
// them, holds no "/".
inline constexpr Request<4, 3> kSetTaskAttributes{"QmDaqSetTaskAttributes", {"task", "attribute", "value", "pid"}};
// Served by the task server and by each device's task table.
inline constexpr Request<1> kTerminateTask{"TerminateTask", {"task"}};

// A device's task table, asked by the task server. channels: names joined by ",".
inline constexpr Request<4> kSetTaskAdcAttribute{
    "SetTaskAdcAttribute", {"task", "pid", "exe", "channels"}, kLastHoldsCommas};
inline constexpr Request<4> kSetTaskDacAttribute{
    "SetTaskDacAttribute", {"task", "pid", "exe", "channels"}, kLastHoldsCommas};
// settings: the task's items of this device (common/task_settings.h).
inline constexpr Request<2, 1, DeviceStartReplyText> kStartAdcTask{
    "StartAdcTask", {"task", "settings"}, kLastHoldsCommas};
inline constexpr Request<1, 1, DeviceStartReplyText> kStartDacTask{"StartDacTask", {"task"}};
inline constexpr Request<1> kStopAdcTask{"StopAdcTask", {"task"}};
inline constexpr Request<1> kStopDacTask{"StopDacTask", {"task"}};
inline constexpr Request<1> kDestroyAdcTask{"DestroyAdcTask", {"task"}};
inline constexpr Request<1> kDestroyDacTask{"DestroyDacTask", {"task"}};

// A device's configuration ("QmDaqDeviceConfig"). A value may hold commas.
inline constexpr Request<1> kGetDeviceAttribute{"QmDaqGetDeviceAttribute", {"attribute"}};
inline constexpr Request<2> kSetDeviceAttribute{"QmDaqSetDeviceAttribute", {"attribute", "value"}, kLastHoldsCommas};
inline constexpr Request<2> kGetDeviceChannelAttribute{"QmDaqGetDeviceChannelAttribute", {"channel", "attribute"}};
inline constexpr Request<3> kSetDeviceChannelAttribute{
    "QmDaqSetDeviceChannelAttribute", {"channel", "attribute", "value"}, kLastHoldsCommas};

// The device manager ("QmDaqDeviceManager"). Its reply: the device names joined by ",".
inline constexpr Request<0> kGetDevices{"QmDaqGetDevices", {}};

// The network discovery ("QmDaqIioDevices").
inline constexpr Request<1> kAddDevice{"QmDaqAddDevice", {"address"}};

// The daemon's display ("QmDaqDaemonShow"): "Show" or "Hide" for each.
inline constexpr Request<2> kAssistantDisplay{"QmDaqAssistantDisplay", {"tray", "toast"}};
// A second start of the daemon asks the running one's window to show.
inline constexpr Request<0> kShowWindow{"QmDaqAssistantShowWindow", {}};

}  // namespace qm_protocol

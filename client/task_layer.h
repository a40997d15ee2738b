#pragma once
// Helpers of the task and channel exports (the upper layer over the QmDaqL1
// exports).
#include <fmt/format.h>

#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "client/api_invoker.h"
#include "client/last_result.h"
#include "client/library_state.h"
#include "client/task_data_queue.h"
#include "client/task_registry.h"
#include "common/error_codes.h"

namespace qm_task_layer {

// A number as "%f" writes it in the C locale: six decimals and ".", whatever
// the host's locale ("1000.000000").
inline std::string FormatFixed(double value)
{
    return fmt::format("{:.6f}", value);
}

// Stores {code, message} as the thread's last result and returns code.
inline int Fail(ErrorCode code, std::string message)
{
    return StoreLastResult(invoke_result{Code(code), std::move(message)});
}

// Writes attribute = value on each device in order. The first failure ends
// the walk and is returned (its call stored it); all written: {0, "success."}.
int SetDevicesAttribute(const std::set<std::string>& devices, const std::string& attribute, const std::string& value);

// Channel attribute of device/channel through the lower layer.
int SetChannelAttribute(const qm_module::functional_channel& channel, const std::string& attribute,
                        const std::string& value);

// The started task's channels are the definition's, in the same order.
bool SameChannels(const ChannelList& channels, const std::vector<TaskChannelEntry>& entries);

// Holds the task's configuration lock for the life of the guard.
class TaskGuard {
public:
    explicit TaskGuard(const std::string& task) : mutex_(Library().Tasks().TaskLock(task)), lock_(*mutex_) {}

private:
    std::shared_ptr<std::mutex> mutex_;
    std::lock_guard<std::mutex> lock_;
};

// The prologue of an export on a task of this program, after its text
// arguments are checked: waits for the daemon's start, holds the task's guard
// and looks its definition up. A task not defined here ends the export with
// TaskNotFound, one found gone with its verdict (nothing is written for it);
// else body(definition) gives the export's result.
template <class Body>
int WithDefinedTask(const std::string& name, Body&& body)
{
    WaitForDaemonStart();
    TaskGuard guard(name);
    if (auto verdict = Library().Invoker().Verdict(name)) return StoreLastResult(*verdict);
    const auto definition = Library().Tasks().Lookup(name);
    if (!definition) return StoreLastResult(ErrorCode::TaskNotFound);
    return body(*definition);
}

}  // namespace qm_task_layer

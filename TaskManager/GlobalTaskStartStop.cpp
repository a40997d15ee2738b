// Task start and stop and the task collectors. Until the collectors exist the
// two requests answer that the operation is not supported and no task has a
// collector to stop.
#include "TaskManager/GlobalTask.h"

invoke_result GlobalTask::InvokeQmDaqStartTask(const Arguments&)
{
    return make_invoke_result(-10032);
}

invoke_result GlobalTask::InvokeQmDaqStopTask(const Arguments&)
{
    return make_invoke_result(-10032);
}

void GlobalTask::StopCollector(const std::string& task)
{
    const auto it = collectors_.find(task);
    if (it == collectors_.end()) {
        return;
    }
    auto collector = std::move(it->second);
    collectors_.erase(it);
    // Clearing the collector's running flag and joining its thread belong here.
    collector.reset();
}

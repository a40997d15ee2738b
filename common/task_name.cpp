/*
 * Checks task names. IsValidTaskName rejects empty names and the listed characters;
 * IsCreatableTaskName adds the length limit, the platform's endpoint-name rule and a check that
 * the task's data endpoint path fits.
 */
#include "common/task_name.h"

#include "common/endpoints.h"
#include "platform/endpoint_name.h"

bool IsValidTaskName(std::string_view name)
{
    return !name.empty() && name.find_first_of(",\\/:*?\"<>|") == std::string_view::npos;
}

bool IsCreatableTaskName(std::string_view name)
{
    if (!IsValidTaskName(name) || name.size() > kMaxTaskNameLength || !platform::IsValidEndpointName(name)) {
        return false;
    }
    return platform::EndpointPathFits(FormatEndpoint(QmDaqTaskAdcEndpoint, name, "", ""));
}

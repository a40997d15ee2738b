/*
 * Keeps this process's task definitions by name, and each read or change takes one mutex, so
 * callers get copies or the shared channel list rather than references into the map. A second
 * mutex guards per-task locks, which are held weakly: a task's lock lives only while some guard
 * owns it. Install replaces any earlier definition, and Erase drops it.
 */
#include "client/task_registry.h"

bool TaskRegistry::Contains(std::string_view name) const
{
    std::lock_guard lock(mutex_);
    return definitions_.find(name) != definitions_.end();
}

std::optional<TaskDefinition> TaskRegistry::Lookup(std::string_view name) const
{
    std::lock_guard lock(mutex_);
    const auto it = definitions_.find(name);
    if (it == definitions_.end()) return std::nullopt;
    return it->second;
}

std::shared_ptr<const ChannelList> TaskRegistry::Channels(std::string_view name) const
{
    std::lock_guard lock(mutex_);
    const auto it = definitions_.find(name);
    if (it == definitions_.end() || !it->second.HasChannels()) return nullptr;
    return it->second.channels;
}

void TaskRegistry::Install(const std::string& name)
{
    TaskDefinition fresh;
    fresh.name = name;
    std::lock_guard lock(mutex_);
    // insert_or_assign discards whatever an earlier task of this name held, so the new definition
    // carries only its name.
    definitions_.insert_or_assign(name, std::move(fresh));
}

bool TaskRegistry::Erase(std::string_view name)
{
    std::lock_guard lock(mutex_);
    const auto it = definitions_.find(name);
    if (it == definitions_.end()) return false;
    definitions_.erase(it);
    return true;
}

bool TaskRegistry::IsChannelUsed(std::string_view address,
                                 const std::function<bool(const std::string& task)>& ignore) const
{
    std::lock_guard lock(mutex_);
    for (const auto& [name, definition] : definitions_) {
        // An empty ignore function skips no task, and a task without a channel list cannot hold
        // the address.
        if (!definition.channels || (ignore && ignore(name))) continue;
        for (const auto& channel : *definition.channels)
            if (channel->address() == address) return true;
    }
    return false;
}

std::shared_ptr<std::mutex> TaskRegistry::TaskLock(const std::string& name)
{
    std::lock_guard lock(locks_mutex_);
    auto& slot = task_locks_[name];
    // A lock that a live guard still owns is shared, so two guards on one name exclude each other.
    if (auto held = slot.lock()) return held;
    // Locks nobody holds any more go with the making of a new one.
    for (auto it = task_locks_.begin(); it != task_locks_.end();)
        it = it->second.expired() && it->first != name ? task_locks_.erase(it) : std::next(it);
    // The pruning above keeps this name's entry because slot refers to it, and erasing that entry
    // would leave slot dangling.
    auto made = std::make_shared<std::mutex>();
    slot = made;
    return made;
}

std::string JoinChannelNames(const TaskDefinition& definition, const ChannelList& added)
{
    std::string out;
    const auto append = [&](const ChannelList& list) {
        for (const auto& channel : list) {
            out += channel->address();
            out += ',';
        }
    };
    if (definition.channels) append(*definition.channels);
    append(added);
    // Drops the trailing comma, so A/AIN0 then B/AIN1 give "A/AIN0,B/AIN1", and no channels give
    // "".
    if (!out.empty()) out.pop_back();
    return out;
}

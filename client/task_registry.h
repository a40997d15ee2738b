#pragma once
// What the program configured for each task created through the task layer:
// the kind of its channels, the channel objects that scale its values, its
// devices, its sample clock and its reference trigger.
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "client/functional_channel.h"
#include "common/task_settings.h"

using ChannelHandle = std::shared_ptr<const qm_module::functional_channel>;
using ChannelList = std::vector<ChannelHandle>;

// Function kinds: set by the first channel creation, never changed back.
inline constexpr int kFunctionNone = 0;
inline constexpr int kFunctionInput = 1;
inline constexpr int kFunctionOutput = 2;

struct DigitalEdgeTrigger {
    std::string source;  // "device/channel" as the user wrote it
    int edge = 0;        // 0 falling, 1 rising
    int pretrigger = 0;  // samples before the trigger sample
};

struct AnalogEdgeTrigger {
    std::string source;
    int edge = 0;
    double level = 0;  // device units
    int pretrigger = 0;
};

using TaskTrigger = std::variant<DigitalEdgeTrigger, AnalogEdgeTrigger>;

struct SampleClockTiming {
    int device_mode = 0;  // 0 master, 1 slave
    double rate = 0;
    int option = 0;       // kept, read by nothing
    int sample_mode = 0;  // 0 continuous, 1 finite
    int samples_per_channel = 0;
};

struct TaskDefinition {
    std::string name;
    int function_kind = kFunctionNone;
    // In creation order; null until the first channel creation. The list is
    // never changed in place: an addition installs a new list.
    std::shared_ptr<const ChannelList> channels;
    std::optional<TaskTrigger> trigger;
    std::optional<SampleClockTiming> timing;
    // Devices of the channels, in name order: the first is "the task's device".
    std::optional<std::set<std::string>> devices;
    // The channel attributes the channels were created with (input type,
    // range, sensitivity), in creation order; written by the task's start.
    TaskSettings channel_settings;

    bool HasChannels() const { return channels && !channels->empty(); }
    bool HasDevices() const { return devices && !devices->empty(); }
};

class TaskRegistry {
public:
    // The library's registry is the library state's.

    bool Contains(std::string_view name) const;
    // A copy of the entry; nothing for a name without one (none is made).
    std::optional<TaskDefinition> Lookup(std::string_view name) const;
    // The entry's channel list; null without an entry or without channels.
    std::shared_ptr<const ChannelList> Channels(std::string_view name) const;
    // A fresh definition (kind 0, nothing configured) in place of any entry.
    void Install(const std::string& name);
    bool Erase(std::string_view name);
    // Applies change to the entry under the registry's mutex; false when the
    // name has no entry.
    template <class Change>
    bool Update(std::string_view name, Change&& change)
    {
        std::lock_guard lock(mutex_);
        const auto it = definitions_.find(name);
        if (it == definitions_.end()) return false;
        change(it->second);
        return true;
    }

    // Some entry holds a channel whose address is exactly this text; entries
    // that `ignore` names are left out.
    bool IsChannelUsed(std::string_view address, const std::function<bool(const std::string& task)>& ignore = {}) const;

    // The lock that keeps one task's configuration calls one at a time. Held
    // across requests, unlike the registry's own mutex.
    std::shared_ptr<std::mutex> TaskLock(const std::string& name);

private:
    mutable std::mutex mutex_;
    std::map<std::string, TaskDefinition, std::less<>> definitions_;
    std::mutex locks_mutex_;
    std::map<std::string, std::weak_ptr<std::mutex>> task_locks_;
};

// The addresses of the definition's channels, then those of added, joined by
// "," in that order: the task's "Channels" in the daemon.
std::string JoinChannelNames(const TaskDefinition& definition, const ChannelList& added);

// What the running capture of a device's input part measures with, claimed
// for the tasks that run on it. A start that makes or joins the capture and
// every attribute write to the input part take the claim's lock, so they run
// one at a time per device; while a capture runs, a write that would change
// a claimed setting is refused naming the running tasks.
//
// Claimed while a capture runs: the device's sampling and trigger
// attributes, and the conversion and input attributes of every channel the
// capture carries, plus every attribute the capture's start wrote.
#pragma once

#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "common/invoke_result.h"
#include "common/task_settings.h"

class SettingClaim {
public:
    using Hold = std::unique_lock<std::mutex>;
    // Reads an attribute's present value (channel "" for a device
    // attribute); nothing when it cannot be read.
    using Reader = std::function<std::optional<std::string>(const std::string& channel, const std::string& attribute)>;

    explicit SettingClaim(std::string device) : device_(std::move(device)) {}

    // Taken across a guarded write and across a start's apply and capture.
    Hold Lock() { return Hold(mutex_); }

    // The rest is called under Lock().

    // A capture started with these channels after the start wrote applied.
    void Claim(std::set<std::string> channels, const TaskSettings& applied);
    // The capture stopped: nothing is claimed.
    void Release();
    bool Claimed() const { return claimed_; }
    // The tasks that run on the capture (for messages) and the channels
    // they read.
    void SetTasks(std::vector<std::string> tasks, std::set<std::string> used)
    {
        tasks_ = std::move(tasks);
        used_ = std::move(used);
    }
    // A running task reads the channel.
    bool Used(const std::string& channel) const { return used_.count(channel) != 0; }
    // A setting written for a task that joins the capture.
    void Add(const SettingWrite& applied);

    // The claimed value the capture measures with that value would change:
    // {the running value, or "" when it cannot be read}; nothing when the
    // setting is not claimed or the value is the same.
    std::optional<std::string> Differs(const std::string& channel, const std::string& attribute,
                                       const std::string& value, const Reader& read) const;

    // The answer to a write that Differs: TaskRunningAttributeLocked naming
    // the running tasks.
    invoke_result RefuseWrite(const std::string& channel, const std::string& attribute, const std::string& value,
                              const std::string& running) const;
    // The answer to a start whose settings differ from the running capture's:
    // ChannelsUnavailable naming the running tasks and the setting.
    invoke_result RefuseStart(const std::string& task, const SettingWrite& asked, const std::string& running) const;

    // The running tasks as "\"a\", \"b\"".
    std::string TaskNames() const;

private:
    bool IsClaimed(const std::string& channel, const std::string& attribute) const;

    const std::string device_;
    std::mutex mutex_;
    bool claimed_ = false;
    std::set<std::string> channels_;
    // "channel/attribute" -> the value the capture's start wrote.
    std::map<std::string, std::string> applied_;
    std::vector<std::string> tasks_;
    std::set<std::string> used_;
};

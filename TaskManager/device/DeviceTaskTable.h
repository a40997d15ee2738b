// A device's task records and the nine device-task requests served on
// "inproc://device_task_request,{device}". What the requests start and stop
// on the device (the capture shared by all input tasks, one output per output
// task) is reached through DeviceTaskActions, which the device object
// implements over CollectData and SetData.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "TaskManager/device/SettingClaim.h"
#include "common/invoke_result.h"
#include "common/task_settings.h"

// A running capture of the device's input part.
class DeviceCapture {
public:
    virtual ~DeviceCapture() = default;
    // The capture thread has ended (device error or stop).
    virtual bool ended() const = 0;
    // Stops the capture thread; never throws.
    virtual void stop() noexcept = 0;
    // Values per channel in each block the capture publishes.
    virtual std::uint64_t block_values() const = 0;
};

// A running output of one task; releasing the last owner stops it.
class DeviceOutput {
public:
    virtual ~DeviceOutput() = default;
    // The key of its endpoints (common/output_write.h); "" for none.
    virtual std::string key() const { return std::string(); }
};

class DeviceTaskActions {
public:
    virtual ~DeviceTaskActions() = default;
    // Makes a capture of channel_text, enables its channels and starts it.
    // Throws on failure; nothing is left bound or running then.
    virtual std::unique_ptr<DeviceCapture> StartCapture(const std::string& channel_text) = 0;
    // Makes, prepares and starts the output of a task. Throws on failure.
    virtual std::shared_ptr<DeviceOutput> StartOutput(const std::string& task, const std::string& dac_channels) = 0;
    // Reports DeviceChannelEvent with the given available channels.
    virtual void ReportDeviceChannelEvent(const std::string& channels) = 0;
    // All channels of the input part, joined with ",".
    virtual std::string HardwareChannels() const = 0;
    // Writes a task's setting to the input part when the task starts (the
    // caller holds the claim's lock); a negative code when it cannot.
    virtual invoke_result WriteSetting(const std::string& channel, const std::string& attribute,
                                       const std::string& value)
    {
        (void)channel, (void)attribute, (void)value;
        return {0, "success"};
    }
    // The present value of a setting of the input part; nothing when it
    // cannot be read.
    virtual std::optional<std::string> ReadSetting(const std::string& channel, const std::string& attribute)
    {
        (void)channel, (void)attribute;
        return std::nullopt;
    }
};

// The device's record of one task.
struct Task {
    Task(std::string name, std::string device_name, std::string device_uri);

    std::string name;
    std::string device_name;
    std::string device_uri;
    std::string adc_channels;
    std::string dac_channels;
    std::string pid;
    std::string exe;
    int adc_status = 1;  // 1: input side not running, 0: running
    std::shared_ptr<DeviceOutput> output;
};

// What the device manager's task list shows of a record.
struct TaskRecordView {
    std::string name;
    std::string pid;
    std::string exe;
    int adc_status = 1;
};

// The channel text a capture is made with: the sorted union, then "DIN1"
// when it is not in it ("DIN1" alone for an empty union).
std::string MakeCaptureChannelText(const std::set<std::string>& channel_set);

class DeviceTaskTable {
public:
    DeviceTaskTable(std::string device_name, std::string device_uri, DeviceTaskActions& actions);
    ~DeviceTaskTable();
    DeviceTaskTable(const DeviceTaskTable&) = delete;
    DeviceTaskTable& operator=(const DeviceTaskTable&) = delete;

    // The RequestHandler of the device's task request server.
    std::string OnRequestMsg(const std::string& operation, const std::vector<std::string>& args);

    // Copies of the records in task-name order; safe from any thread.
    std::vector<TaskRecordView> GetTaskRecords() const;
    // The record of a task, copied; false when there is none.
    bool GetTask(const std::string& name, Task& out) const;
    std::string AdcChannelsText() const;
    bool Capturing() const;
    // A capture was started and its thread still runs.
    bool CaptureAlive() const;

    // Stops and deletes the capture, then releases the records (their
    // outputs stop). Called by the device once no request can arrive.
    void Release();

    // What the running capture measures with; the input part's attribute
    // server refuses writes that would change it.
    const std::shared_ptr<SettingClaim>& Claim() const { return claim_; }

private:
    // The nine requests, reached through OnRequestMsg's table, which has
    // checked the argument count.
    invoke_result InvokeSetTaskAdcAttribute(const std::vector<std::string>& args);
    invoke_result InvokeSetTaskDacAttribute(const std::vector<std::string>& args);
    invoke_result InvokeStartAdcTask(const std::vector<std::string>& args);
    invoke_result InvokeStartDacTask(const std::vector<std::string>& args);
    invoke_result InvokeStopAdcTask(const std::vector<std::string>& args);
    invoke_result InvokeStopDacTask(const std::vector<std::string>& args);
    invoke_result InvokeDestroyAdcTask(const std::vector<std::string>& args);
    invoke_result InvokeDestroyDacTask(const std::vector<std::string>& args);
    invoke_result InvokeTerminateTask(const std::vector<std::string>& args);
    // Both set requests: the task's pid, exe and the part's channels; an
    // input part also becomes not running and joins the channel union.
    invoke_result SetTaskAttribute(const std::vector<std::string>& args, bool input);

    std::shared_ptr<Task> Find(const std::string& name) const;
    std::shared_ptr<Task> FindOrInsert(const std::string& name);
    void Erase(const std::string& name);
    void RebuildUnion();
    void DropCapture();
    // The running tasks and their channels into the claim (its lock held).
    void UpdateClaimTasks();
    // A joining task's settings against the running capture's: the refusal
    // of the first that differs. Settings of channels that no running task
    // reads are left for WriteFreeSettings. The claim's lock is held.
    std::optional<invoke_result> RefuseSettings(const std::string& task, const TaskSettings& settings);
    // Writes a joining task's settings of channels no running task reads.
    std::optional<invoke_result> WriteFreeSettings(const std::string& task, const TaskSettings& settings);
    // Stops the capture once no record runs its input side.
    void StopCaptureWhenIdle();
    // "DestroyAdcTask" (adc) or "DestroyDacTask": drops that part's channels,
    // and the record once both parts have none.
    invoke_result DestroyPart(const std::vector<std::string>& args, bool adc);

    const std::string name_;
    const std::string uri_;
    DeviceTaskActions& actions_;
    const std::shared_ptr<SettingClaim> claim_;

    // Guards tasks_, every record's fields, the union and capturing_. The
    // request thread is the only writer; readers on other threads copy
    // under it.
    mutable std::mutex mutex_;
    std::map<std::string, std::shared_ptr<Task>> tasks_;
    std::set<std::string> adc_channel_set_;
    std::string adc_channels_text_;
    std::unique_ptr<DeviceCapture> capture_;
    // The task channels the running capture was started with.
    std::set<std::string> capture_channel_set_;
    bool capturing_ = false;
};

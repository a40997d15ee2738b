/*
 * Keeps one device's task records and answers the task requests sent to it: setting attributes,
 * and starting, stopping, destroying and terminating each task's ADC (input) and DAC (output)
 * sides. A task is created by a set-attribute request. Its ADC side joins one shared capture,
 * started on the union of every task's ADC channels plus the trigger channel. Its DAC side owns an
 * output of its own. The SettingClaim records the channels and attribute values the running
 * capture depends on, so a later task may join only when its settings agree and its channels were
 * captured. mutex_ guards the table, the union and the capture, claim_->Lock() serializes starts
 * with idle checks, and objects that stop hardware are moved out and destroyed outside mutex_.
 */
#include "TaskManager/device/DeviceTaskTable.h"

#include <algorithm>
#include <exception>
#include <utility>

#include "common/catch_result.h"
#include "common/channel_kind.h"
#include "common/error_codes.h"
#include "common/log.h"
#include "common/request_table.h"
#include "common/protocol.h"
#include "common/string_util.h"

namespace {

// Carries only a code; the message is whatever make_invoke_result gives for that code.
invoke_result Result(int code)
{
    return make_invoke_result(code);
}

// Code 0 with a reply payload as the message, for answers that carry data back to the caller.
invoke_result Success(std::string message)
{
    return invoke_result{0, std::move(message)};
}

// The channel list (the fourth argument, its fields rejoined by the request
// table) without the empty fields in front of its first channel: a comma
// goes only after a non-empty text.
std::string ChannelListArgument(const std::vector<std::string>& args)
{
    const std::string& list = args[3];
    // For example ",,ai0,ai1" gives "ai0,ai1". A list of only commas finds no position (npos),
    // which is clamped to the size, so the result is empty. The caller must pass at least four
    // fields, since args[3] is read unchecked.
    return list.substr(std::min(list.find_first_not_of(','), list.size()));
}

// The error lines of a guarded start or stop step, by result code; the
// placeholders are device name, URI, task and (but for UnknownException) the text.
using FailureLine = fmt::format_string<const std::string&, const std::string&, const std::string&, const char*>;
using UnknownFailureLine = fmt::format_string<const std::string&, const std::string&, const std::string&>;
struct FailureLines {
    FailureLine iiopp;           // IioError
    FailureLine standard;        // StdException
    UnknownFailureLine unknown;  // UnknownException
};

constexpr FailureLines kStartFailed{
    "  --> device<{},{}>, task<{}>, start failed, iiopp::error : {}",
    "  --> device<{},{}>, task<{}>, start failed, std::exception : {}",
    "  --> device<{},{}>, task<{}>, start failed, unknown exception",
};
constexpr FailureLines kStopFailed{
    "  --> device<{},{}>, task<{}>, stop failed. iiopp::error : \"{}\"",
    "  --> device<{},{}>, task<{}>, stop failed. std::exception : \"{}\"",
    "  --> device<{},{}>, task<{}>, stop failed. unknown exception",
};
constexpr FailureLines kAdcStopFailed{
    "  --> device<{},{}>, adc task<{}>, stop failed. iiopp error : \"{}\"",
    "  --> device<{},{}>, adc task<{}>, stop failed. std::exception : \"{}\"",
    "  --> device<{},{}>, adc task<{}>, stop failed. unknown exception",
};

// Runs body; what it throws is logged with the line for its kind and answered
// with that kind's code.
template <class Body>
invoke_result Guarded(const FailureLines& lines, const std::string& device, const std::string& uri,
                      const std::string& task, Body&& body)
{
    // The unknown-exception line has no text placeholder, so it is formatted with three arguments;
    // the IIO and standard lines take the exception text as a fourth.
    return CatchAsResult(std::forward<Body>(body), [&](int code, const char* text) {
        if (code == Code(ErrorCode::UnknownException))
            LogError(fmt::vformat(lines.unknown, fmt::make_format_args(device, uri, task)));
        else
            LogError(fmt::vformat(code == Code(ErrorCode::IioError) ? lines.iiopp : lines.standard,
                                  fmt::make_format_args(device, uri, task, text)));
    });
}

}  // namespace

Task::Task(std::string name_, std::string device_name_, std::string device_uri_)
    : name(std::move(name_)), device_name(std::move(device_name_)), device_uri(std::move(device_uri_))
{
}

// For example {ai0, ai1} gives the joined pair, then a comma and the trigger channel. An empty set
// gives the trigger channel alone with no leading comma, and a set that already holds it is left
// unchanged.
std::string MakeCaptureChannelText(const std::set<std::string>& channel_set)
{
    std::string text = Join(channel_set);
    if (channel_set.count(kTriggerChannel) == 0) {
        if (!text.empty()) text += ',';
        text += kTriggerChannel;
    }
    return text;
}

// actions_ is kept as a reference, so the actions object must outlive this table.
DeviceTaskTable::DeviceTaskTable(std::string device_name, std::string device_uri, DeviceTaskActions& actions)
    : name_(std::move(device_name)),
      uri_(std::move(device_uri)),
      actions_(actions),
      claim_(std::make_shared<SettingClaim>(name_))
{
}

DeviceTaskTable::~DeviceTaskTable()
{
    Release();
}

void DeviceTaskTable::Release()
{
    // Dropping the capture first means its stop() runs outside mutex_, before the records are
    // released.
    DropCapture();
    std::map<std::string, std::shared_ptr<Task>> tasks;
    {
        std::lock_guard lock(mutex_);
        // All records leave the map under the lock; their destruction, and any output they own,
        // happens after it is released.
        tasks.swap(tasks_);
        adc_channel_set_.clear();
        adc_channels_text_.clear();
    }
    tasks.clear();  // outputs stop here, outside the lock
}

std::string DeviceTaskTable::OnRequestMsg(const std::string& operation, const std::vector<std::string>& args)
{
    // A fixed table mapping each protocol operation to its handler; DispatchRequestReply picks the
    // entry for operation and returns its reply text.
    static constexpr RequestEntry<DeviceTaskTable> kRequests[] = {
        Serve(qm_protocol::kSetTaskAdcAttribute, &DeviceTaskTable::InvokeSetTaskAdcAttribute),
        Serve(qm_protocol::kSetTaskDacAttribute, &DeviceTaskTable::InvokeSetTaskDacAttribute),
        Serve(qm_protocol::kStartAdcTask, &DeviceTaskTable::InvokeStartAdcTask),
        Serve(qm_protocol::kStartDacTask, &DeviceTaskTable::InvokeStartDacTask),
        Serve(qm_protocol::kStopAdcTask, &DeviceTaskTable::InvokeStopAdcTask),
        Serve(qm_protocol::kStopDacTask, &DeviceTaskTable::InvokeStopDacTask),
        Serve(qm_protocol::kDestroyAdcTask, &DeviceTaskTable::InvokeDestroyAdcTask),
        Serve(qm_protocol::kDestroyDacTask, &DeviceTaskTable::InvokeDestroyDacTask),
        Serve(qm_protocol::kTerminateTask, &DeviceTaskTable::InvokeTerminateTask),
    };
    return DispatchRequestReply(kRequests, *this, operation, args);
}

// Returns a shared pointer, so the caller can use the record after the lock is released, even once
// Erase has removed it from the map.
std::shared_ptr<Task> DeviceTaskTable::Find(const std::string& name) const
{
    std::lock_guard lock(mutex_);
    auto it = tasks_.find(name);
    return it == tasks_.end() ? nullptr : it->second;
}

// Creates the record with this device's name and URI on first use. Later calls return the same
// record, so a repeated set-attribute request updates it rather than replacing it.
std::shared_ptr<Task> DeviceTaskTable::FindOrInsert(const std::string& name)
{
    std::lock_guard lock(mutex_);
    auto& slot = tasks_[name];
    if (!slot) slot = std::make_shared<Task>(name, name_, uri_);
    return slot;
}

void DeviceTaskTable::Erase(const std::string& name)
{
    std::shared_ptr<Task> record;
    {
        std::lock_guard lock(mutex_);
        auto it = tasks_.find(name);
        if (it == tasks_.end()) return;
        // Moved out so the map no longer owns it; callers still holding a pointer from Find keep
        // the record alive.
        record = std::move(it->second);
        tasks_.erase(it);
    }
    record.reset();  // a remaining output stops outside the lock
}

// The union covers the ADC channels of every task in the table, running or not, with empty fields
// skipped. For example, "ai0,ai1" and "ai1,ai2" give {ai0, ai1, ai2}. The joined text is cached
// for AdcChannelsText.
void DeviceTaskTable::RebuildUnion()
{
    std::lock_guard lock(mutex_);
    adc_channel_set_.clear();
    for (const auto& [name, record] : tasks_)
        for (auto& channel : Split(record->adc_channels, ","))
            if (!channel.empty()) adc_channel_set_.insert(std::move(channel));
    adc_channels_text_ = Join(adc_channel_set_);
}

// The capture state is cleared under the lock, but stop() is called after it is released, so
// stopping never runs under mutex_.
void DeviceTaskTable::DropCapture()
{
    std::unique_ptr<DeviceCapture> capture;
    {
        std::lock_guard lock(mutex_);
        capture = std::move(capture_);
        capture_channel_set_.clear();
        capturing_ = false;
    }
    if (capture) capture->stop();
}

// Tells the claim which tasks run (adc_status 0) and which channels they use, so Used() reflects
// running tasks only. The lists are built under mutex_ and handed over after it is released.
void DeviceTaskTable::UpdateClaimTasks()
{
    std::vector<std::string> running;
    std::set<std::string> used;
    {
        std::lock_guard lock(mutex_);
        for (const auto& [name, record] : tasks_) {
            if (record->adc_status != 0) continue;
            running.push_back(name);
            for (auto& channel : Split(record->adc_channels, ","))
                if (!channel.empty()) used.insert(std::move(channel));
        }
    }
    claim_->SetTasks(std::move(running), std::move(used));
}

// A device-level setting (empty channel) is always checked. A channel setting is checked only when
// a running task uses that channel, since a free channel may still be written. The first
// difference from the running capture is logged and returned as the refusal; nullopt means every
// setting agrees.
std::optional<invoke_result> DeviceTaskTable::RefuseSettings(const std::string& task, const TaskSettings& settings)
{
    const auto read = [this](const std::string& channel, const std::string& attribute) {
        return actions_.ReadSetting(channel, attribute);
    };
    for (const auto& s : settings) {
        if (!s.channel.empty() && !claim_->Used(s.channel)) continue;
        if (const auto running = claim_->Differs(s.channel, s.attribute, s.value, read)) {
            invoke_result refused = claim_->RefuseStart(task, s, *running);
            LogError("  --> device<{},{}>, task<{}>, start failed, {}", name_, uri_, task, refused.message);
            return refused;
        }
    }
    return std::nullopt;
}

// Complements RefuseSettings: it writes settings only on channels no running task uses and records
// each in the claim, skipping device-level ones. It stops at the first write with a negative code;
// writes done before that stay on the device and in the claim.
std::optional<invoke_result> DeviceTaskTable::WriteFreeSettings(const std::string& task, const TaskSettings& settings)
{
    for (const auto& s : settings) {
        if (s.channel.empty() || claim_->Used(s.channel)) continue;
        invoke_result written = actions_.WriteSetting(s.channel, s.attribute, s.value);
        if (written.code < 0) {
            LogError("  --> device<{},{}>, task<{}>, start failed, {} = \"{}\" not written: {}", name_, uri_, task,
                     SettingName(s.channel, s.attribute), s.value, written.message);
            return written;
        }
        claim_->Add(s);
    }
    return std::nullopt;
}

invoke_result DeviceTaskTable::SetTaskAttribute(const std::vector<std::string>& args, bool input)
{
    // args are task name, pid, exe and channel list; all four must be present.
    auto record = FindOrInsert(args[0]);
    {
        std::lock_guard lock(mutex_);
        record->pid = args[1];
        record->exe = args[2];
        (input ? record->adc_channels : record->dac_channels) = ChannelListArgument(args);
        // Setting the ADC side marks the task stopped and rebuilds the union; the DAC side leaves
        // both the status and the union alone.
        if (input) record->adc_status = 1;
    }
    if (input) RebuildUnion();
    return Result(0);
}

invoke_result DeviceTaskTable::InvokeSetTaskAdcAttribute(const std::vector<std::string>& args)
{
    return SetTaskAttribute(args, true);
}

invoke_result DeviceTaskTable::InvokeSetTaskDacAttribute(const std::vector<std::string>& args)
{
    return SetTaskAttribute(args, false);
}

invoke_result DeviceTaskTable::InvokeStartAdcTask(const std::vector<std::string>& args)
{
    const std::string& task = args[0];
    // The settings field is optional; when it is absent, an empty text is read instead.
    const auto all_settings = ReadTaskSettings(args.size() > 1 ? args[1] : std::string());
    if (!all_settings) {
        const std::string text = fmt::format("the settings of task \"{}\" are not a list of attribute writes.", task);
        LogError("  --> device<{},{}>, task<{}>, start failed, {}", name_, uri_, task, text);
        return make_exception_result(ErrorCode::InvalidArgument, text);
    }
    // Only the settings addressed to this device are kept.
    const TaskSettings settings = SettingsOf(*all_settings, name_);
    auto record = Find(task);
    if (!record) {
        LogError("  --> device<{},{}>, task<{}>, start failed, because no this task on this device", name_, uri_, task);
        return Result(Code(ErrorCode::TaskNotFound));
    }
    // adc_status 0 means the task's ADC side is running.
    if (record->adc_status == 0) {
        LogError("  --> device<{},{}>, task<{}>, start failed, the task has been already started", name_, uri_, task);
        return Result(Code(ErrorCode::TaskAlreadyStarted));
    }
    // One start or attribute write of the device at a time, from the check
    // of the running capture's settings to the task's place in it.
    const SettingClaim::Hold hold = claim_->Lock();
    // Sharing needs a capture that is flagged, present and whose thread has not ended; otherwise a
    // new capture is started below.
    const bool sharing = capturing_ && capture_ && !capture_->ended();
    if (sharing) {
        // A capture measures with one set of settings: a task that asks for
        // others waits until the tasks on it have stopped.
        if (auto refused = RefuseSettings(task, settings)) return *refused;
        // A running capture carries the channels it was started with: a task
        // whose channels were added later cannot join it.
        std::vector<std::string> missing;
        {
            std::lock_guard lock(mutex_);
            // Every field of the task's channel list must be in the set the capture was started
            // with, which includes the trigger channel.
            for (auto& channel : Split(record->adc_channels, ","))
                if (capture_channel_set_.count(channel) == 0) missing.push_back(std::move(channel));
        }
        if (!missing.empty()) {
            const std::string text = fmt::format(
                "device<{}>: channels {} are not in the capture that runs for task {}; start the task when "
                "the tasks on it have stopped.",
                name_, Join(missing), claim_->TaskNames());
            LogError("  --> device<{},{}>, task<{}>, start failed, {}", name_, uri_, task, text);
            return make_exception_result(ErrorCode::ChannelsUnavailable,
                                         make_invoke_result(ErrorCode::ChannelsUnavailable).message + " " + text);
        }
        // Free channels are written only after both checks have passed, so a refused start writes
        // nothing.
        if (auto refused = WriteFreeSettings(task, settings)) return *refused;
    }
    return Guarded(kStartFailed, name_, uri_, task, [&] {
        // A capture whose thread ended (the device dropped the connection) is
        // replaced rather than shared.
        if (!sharing) {
            std::string channel_text;
            std::string available;
            std::set<std::string> carried;
            {
                std::lock_guard lock(mutex_);
                // The new capture is built from the union of every task's channels, stopped ones
                // included, so those tasks can later join it without a restart.
                channel_text = MakeCaptureChannelText(adc_channel_set_);
                // available is the union without the trigger channel; this text is what gets
                // reported.
                available = adc_channels_text_;
                carried = adc_channel_set_;
                carried.insert(kTriggerChannel);  // always captured
            }
            // The old capture holds the device's channel endpoints: free them
            // before the new one binds.
            DropCapture();
            // Settings claimed for the old capture no longer bind once it is gone.
            claim_->Release();
            // The task's own settings, whatever another task wrote before.
            for (const auto& s : settings) {
                // Every setting is written, device-level ones included. If one fails, the old
                // capture is already dropped and nothing replaces it.
                invoke_result written = actions_.WriteSetting(s.channel, s.attribute, s.value);
                if (written.code < 0) {
                    LogError("  --> device<{},{}>, task<{}>, start failed, {} = \"{}\" not written: {}", name_, uri_,
                             task, SettingName(s.channel, s.attribute), s.value, written.message);
                    return written;
                }
            }
            // If StartCapture throws, Guarded answers with the exception's code and the table is
            // left with no capture.
            auto capture = actions_.StartCapture(channel_text);
            {
                std::lock_guard lock(mutex_);
                capture_ = std::move(capture);
                // carried includes the trigger channel, so the join check in a later start accepts
                // it.
                capture_channel_set_ = carried;
                capturing_ = true;
            }
            claim_->Claim(std::move(carried), settings);
            actions_.ReportDeviceChannelEvent(available);
        }
        std::uint64_t block_values = 0;
        {
            std::lock_guard lock(mutex_);
            // The task counts as running only once a capture is in place; UpdateClaimTasks then
            // adds its channels to the claim's used set.
            record->adc_status = 0;
            block_values = capture_->block_values();
        }
        UpdateClaimTasks();
        LogInfo("  --> device<{},{}>, task<{}>, started successfully", name_, uri_, task);
        // The task's collector sizes its queues by the capture's blocks.
        return Success(
            qm_protocol::kStartAdcTask.WriteReply({record->device_name, record->adc_channels, block_values}));
    });
}

invoke_result DeviceTaskTable::InvokeStartDacTask(const std::vector<std::string>& args)
{
    const std::string& task = args[0];
    auto record = Find(task);
    if (!record) {
        LogError("  --> device<{},{}>, task<{}>, start failed, because no this task on this device", name_, uri_, task);
        return Result(Code(ErrorCode::TaskNotFound));
    }
    // A non-null output marks the DAC side as running.
    if (record->output) {
        LogError("  --> device<{},{}>, task<{}>, start failed, the task has been already started", name_, uri_, task);
        return Result(Code(ErrorCode::TaskAlreadyStarted));
    }
    return Guarded(kStartFailed, name_, uri_, task, [&] {
        // Kept only once prepared and started, so a failed start leaves the
        // task stopped.
        auto output = actions_.StartOutput(task, record->dac_channels);
        // The key is read before the output is moved into the record.
        const std::string key = output->key();
        {
            std::lock_guard lock(mutex_);
            record->output = std::move(output);
        }
        DeviceStartReply reply{name_, record->dac_channels};
        reply.key = key;
        return Success(qm_protocol::kStartDacTask.WriteReply(reply));
    });
}

void DeviceTaskTable::StopCaptureWhenIdle()
{
    // The claim's hold keeps a start from joining the capture between the idle check and the drop.
    // The running list is refreshed first, and the method returns if any task still has status 0.
    const SettingClaim::Hold hold = claim_->Lock();
    UpdateClaimTasks();
    {
        std::lock_guard lock(mutex_);
        for (const auto& [name, record] : tasks_)
            if (record->adc_status == 0) return;
    }
    DropCapture();
    claim_->Release();
    LogInfo("  --> device<{},{}>, hardware collecting stopped, because all task stopped.", name_, uri_);
    // Once the capture is dropped, the device's full list of hardware channels is reported.
    actions_.ReportDeviceChannelEvent(actions_.HardwareChannels());
}

invoke_result DeviceTaskTable::InvokeStopAdcTask(const std::vector<std::string>& args)
{
    const std::string& task = args[0];
    auto record = Find(task);
    if (!record) return Result(Code(ErrorCode::TaskNotFound));
    if (record->adc_status == 1) return Result(Code(ErrorCode::TaskAlreadyStopped));
    {
        std::lock_guard lock(mutex_);
        // The task is marked stopped before StopCaptureWhenIdle, so it leaves the claim's running
        // list. If the stop then fails, the failure is answered, but the task stays marked
        // stopped.
        record->adc_status = 1;
    }
    LogInfo("  --> device<{},{}>, task<{}>, stopped.", name_, uri_, task);
    return Guarded(kStopFailed, name_, uri_, task, [&] {
        StopCaptureWhenIdle();
        return Result(0);
    });
}

invoke_result DeviceTaskTable::InvokeStopDacTask(const std::vector<std::string>& args)
{
    const std::string& task = args[0];
    auto record = Find(task);
    if (!record) return Result(Code(ErrorCode::TaskNotFound));
    if (!record->output) return Result(Code(ErrorCode::TaskAlreadyStopped));
    return Guarded(kStopFailed, name_, uri_, task, [&] {
        std::shared_ptr<DeviceOutput> output;
        {
            std::lock_guard lock(mutex_);
            output = std::move(record->output);
        }
        output.reset();  // stops and joins the output thread
        return Result(0);
    });
}

invoke_result DeviceTaskTable::InvokeDestroyAdcTask(const std::vector<std::string>& args)
{
    return DestroyPart(args, true);
}

invoke_result DeviceTaskTable::InvokeDestroyDacTask(const std::vector<std::string>& args)
{
    return DestroyPart(args, false);
}

// A running side refuses. Otherwise that side's channel list is cleared, and the record is erased
// once both lists are empty. For example, destroying the ADC side of a task with both lists keeps
// its record; destroying its DAC side afterwards erases it.
invoke_result DeviceTaskTable::DestroyPart(const std::vector<std::string>& args, bool adc)
{
    const std::string& task = args[0];
    const char* kind = adc ? "adc" : "dac";
    auto record = Find(task);
    if (!record) {
        LogError("  --> device<{},{}>, task<{}>, {} task destroy failed, no this task", name_, uri_, task, kind);
        return Result(Code(ErrorCode::TaskNotFound));
    }
    if (adc ? record->adc_status == 0 : record->output != nullptr) {
        LogError("  --> device<{},{}>, task<{}>, {} task destroy failed, task is now running", name_, uri_, task, kind);
        return Result(Code(ErrorCode::TaskRunningCannotDestroy));
    }
    bool both_empty = false;
    {
        std::lock_guard lock(mutex_);
        (adc ? record->adc_channels : record->dac_channels).clear();
        both_empty = record->adc_channels.empty() && record->dac_channels.empty();
    }
    LogInfo("  --> device<{},{}>, task<{}>, {} task destroy successfully", name_, uri_, task, adc ? "adc" : "dacc");
    if (both_empty) {
        Erase(task);
        LogInfo("  --> device<{},{}>, task<{}>, the task destroy successfully", name_, uri_, task);
    }
    return Result(0);
}

// An unknown task is answered with 0, so repeated termination succeeds. If stopping the capture
// fails, that result is returned at once: the task is neither erased nor its output stopped,
// though it is already marked stopped.
invoke_result DeviceTaskTable::InvokeTerminateTask(const std::vector<std::string>& args)
{
    const std::string& task = args[0];
    auto record = Find(task);
    if (!record) return Result(0);
    if (record->adc_status == 0) {
        {
            std::lock_guard lock(mutex_);
            record->adc_status = 1;
        }
        LogInfo("  --> device<{},{}>, adc task<{}>, stopped.", name_, uri_, task);
        invoke_result stopped = Guarded(kAdcStopFailed, name_, uri_, task, [&] {
            StopCaptureWhenIdle();
            return Result(0);
        });
        if (stopped.code != 0) return stopped;
    }
    std::shared_ptr<DeviceOutput> output;
    {
        std::lock_guard lock(mutex_);
        output = std::move(record->output);
    }
    if (output) {
        output.reset();
        LogInfo("  --> device<{},{}>, dac task<{}>, stopped.", name_, uri_, task);
    }
    LogInfo("  --> device<{},{}>, task<{}>, removed.", name_, uri_, task);
    Erase(task);
    return Result(0);
}

// A snapshot taken under mutex_, in the map's task-name order.
std::vector<TaskRecordView> DeviceTaskTable::GetTaskRecords() const
{
    std::lock_guard lock(mutex_);
    std::vector<TaskRecordView> rows;
    rows.reserve(tasks_.size());
    for (const auto& [name, record] : tasks_)
        rows.push_back({record->name, record->pid, record->exe, record->adc_status});
    return rows;
}

// Copies the whole record into out, including its output pointer.
bool DeviceTaskTable::GetTask(const std::string& name, Task& out) const
{
    std::lock_guard lock(mutex_);
    auto it = tasks_.find(name);
    if (it == tasks_.end()) return false;
    out = *it->second;
    return true;
}

// The cached text from RebuildUnion, which includes the channels of stopped tasks.
std::string DeviceTaskTable::AdcChannelsText() const
{
    std::lock_guard lock(mutex_);
    return adc_channels_text_;
}

// True from a capture start until DropCapture, even after the capture's thread has ended;
// CaptureAlive checks that as well.
bool DeviceTaskTable::Capturing() const
{
    std::lock_guard lock(mutex_);
    return capturing_;
}

bool DeviceTaskTable::CaptureAlive() const
{
    std::lock_guard lock(mutex_);
    return capturing_ && capture_ && !capture_->ended();
}

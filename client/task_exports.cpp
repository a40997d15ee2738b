// The task exports of the upper layer: create (with retries), start (with the
// re-arm of a finished finite acquisition), stop, clear, sample clock and
// reference triggers. Every argument is checked before anything is written;
// a device write that fails ends the call with that write's result.
#include <unistd.h>

#include <chrono>
#include <cmath>
#include <cstdint>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <variant>
#include <vector>

#include "client/api_invoker.h"
#include "client/export_guard.h"
#include "client/task_layer.h"
#include "common/channel_kind.h"
#include "common/string_util.h"
#include "qmdaq.h"

namespace qm_task_layer {

int SetDevicesAttribute(const std::set<std::string>& devices, const std::string& attribute, const std::string& value)
{
    for (const auto& device : devices) {
        const int rc = QmDaqL1SetDeviceAttribute(device.c_str(), attribute.c_str(), value.c_str());
        if (rc < 0) return rc;
    }
    return StoreLastResult(ErrorCode::Success);
}

int SetChannelAttribute(const qm_module::functional_channel& channel, const std::string& attribute,
                        const std::string& value)
{
    return QmDaqL1SetDeviceChannelAttribute(channel.device().c_str(), channel.channel().c_str(), attribute.c_str(),
                                            value.c_str());
}

bool SameChannels(const ChannelList& channels, const std::vector<TaskChannelEntry>& entries)
{
    if (channels.size() != entries.size()) return false;
    for (std::size_t i = 0; i < entries.size(); ++i)
        if (channels[i]->device() != entries[i].device || channels[i]->channel() != entries[i].channel) return false;
    return true;
}

}  // namespace qm_task_layer

namespace {

using namespace qm_task_layer;
using Clock = std::chrono::steady_clock;

constexpr int kCreateAttempts = 3;
constexpr auto kCreatePause = std::chrono::seconds(1);
constexpr char kContinuousSamplingSize[] = "4294967295";
constexpr int kTaskListBytes = 10240;

// The task names whose last creation got no answer: a later creation that
// finds the task asks whether this process made it.
class UnansweredCreationSet {
public:
    bool Has(const std::string& task)
    {
        std::lock_guard lock(mutex_);
        return names_.count(task) != 0;
    }
    void Note(const std::string& task)
    {
        std::lock_guard lock(mutex_);
        names_.insert(task);
    }
    void Forget(const std::string& task)
    {
        std::lock_guard lock(mutex_);
        names_.erase(task);
    }

private:
    std::mutex mutex_;
    std::set<std::string> names_;
};

UnansweredCreationSet& UnansweredCreations()
{
    static auto* const set = new UnansweredCreationSet;  // never destroyed
    return *set;
}

int SetDeviceAttribute(const std::string& device, const char* attribute, const std::string& value)
{
    return QmDaqL1SetDeviceAttribute(device.c_str(), attribute, value.c_str());
}

// The daemon holds the task with this process's id: a creation whose reply
// was lost made it.
bool CreatedByThisProcess(const std::string& task)
{
    char pid[32] = {};
    const invoke_result kept = ThreadLastResult();
    const bool ours = QmDaqL1GetTaskAttribute(task.c_str(), "PID", pid, sizeof pid) > 0 &&
                      std::string(pid) == std::to_string(::getpid());
    StoreLastResult(kept);
    return ours;
}

std::string EdgeMode(int edge)
{
    return edge == 0 ? "Negedge" : "Posedge";
}

// Device mode, edge and sample mode are 0 or 1; negative values are out of
// range too.
bool IsZeroOrOne(int value)
{
    return static_cast<unsigned>(value) <= 1;
}

// "device/channel" of the task's first device: the channel part; nothing
// when the text does not split so.
std::optional<std::string> TriggerChannel(const TaskDefinition& definition, const std::string& source)
{
    const auto fields = Split(source, "/");
    if (fields.size() != 2 || fields[0] != *definition.devices->begin()) return std::nullopt;
    return fields[1];
}

// A source that is not "device/channel" on the task's device.
int RefuseTriggerSource(const std::string& source, const TaskDefinition& definition)
{
    const std::string& device = *definition.devices->begin();
    return Fail(ErrorCode::InvalidArgument,
                fmt::format("the trigger source \"{}\" is not a channel of {}, the task's device.", source, device));
}

int RefusePretrigger(int pretrigger)
{
    return Fail(ErrorCode::InvalidArgument, fmt::format("the pretrigger sample count {} is negative.", pretrigger));
}

int PretriggerOf(const TaskTrigger& trigger)
{
    return std::visit([](const auto& t) { return t.pretrigger; }, trigger);
}

// A finite read holds at most the sample count: more samples before the
// trigger could never be returned (nor need they be kept).
bool PretriggerFits(int pretrigger, int sample_mode, int samples)
{
    return sample_mode != 1 || pretrigger <= samples;
}

int RefusePretriggerBeyond(int pretrigger, int samples)
{
    return Fail(
        ErrorCode::InvalidArgument,
        fmt::format("the pretrigger sample count {} is larger than the finite sample count {}.", pretrigger, samples));
}

// The timing's finite sample count must hold the pretrigger count.
std::optional<int> CheckPretriggerAgainstTiming(const TaskDefinition& definition, int pretrigger)
{
    if (definition.timing &&
        !PretriggerFits(pretrigger, definition.timing->sample_mode, definition.timing->samples_per_channel))
        return RefusePretriggerBeyond(pretrigger, definition.timing->samples_per_channel);
    return std::nullopt;
}

}  // namespace

extern "C" {

QMDAQ_API int QmDaqCreateTask(const char* task)
{
    return GuardExport([&] {
        const std::string name = TextArg(task, "task");
        ApiInvoker& invoker = ApiInvoker::AfterDaemonStart();
        TaskGuard guard(name);
        int rc = 0;
        // A creation whose answer did not come, in this call or in an earlier
        // one (the call's time may end with it), may have made the task.
        bool timed_out = UnansweredCreations().Has(name);
        for (int attempt = 0; attempt < kCreateAttempts; ++attempt) {
            rc = invoker.InvokeQmDaqCreateTask(name);
            const auto failed_at = Clock::now();
            if (rc == Code(ErrorCode::RequestTimeout)) UnansweredCreations().Note(name);
            if (rc >= 0) break;
            // A name refused here stays refused.
            if (rc == Code(ErrorCode::InvalidTaskName)) return rc;
            if (rc == Code(ErrorCode::TaskExists) && timed_out && CreatedByThisProcess(name)) {
                invoker.NoteTaskCreated(name);
                rc = StoreLastResult(ErrorCode::Success);
                break;
            }
            timed_out = timed_out || rc == Code(ErrorCode::RequestTimeout);
            // The attempts share the call's time: no pause it cannot follow.
            if (const auto end = CallDeadline::Current(); end && failed_at + kCreatePause >= *end) break;
            std::this_thread::sleep_until(failed_at + kCreatePause);
        }
        // The daemon's task is new: so is its definition, whatever an earlier
        // task of the name held.
        if (rc >= 0) TaskRegistry::GetInstance().Install(name);
        if (rc != Code(ErrorCode::RequestTimeout)) UnansweredCreations().Forget(name);
        return rc;
    });
}

QMDAQ_API int QmDaqStartTask(const char* task)
{
    return GuardExport([&] {
        const std::string name = TextArg(task, "task");
        ApiInvoker& invoker = ApiInvoker::AfterDaemonStart();
        const auto definition = TaskRegistry::GetInstance().Lookup(name);
        // The sample mode the timing configured decides how the data are read.
        std::string mode;
        if (definition && definition->timing) mode = definition->timing->sample_mode == 1 ? "Finite" : "Continuous";
        const int rc = invoker.InvokeQmDaqStartTask(name, mode);
        if (rc != Code(ErrorCode::TaskAlreadyStarted)) return rc;
        // A finished finite acquisition without a trigger runs again when the
        // devices count anew.
        if (!definition || !definition->timing || definition->timing->sample_mode != 1 || definition->trigger)
            return rc;
        const auto queue = ApiInvoker::WithoutWaiting().QueueOf(name);
        if (queue && queue->HasUnreadData()) return StoreLastResult(ErrorCode::TaskBusy);
        if (!definition->HasDevices()) return StoreLastResult(ErrorCode::TaskHasNoChannel);
        for (const auto& device : *definition->devices) {
            const int written = SetDeviceAttribute(device, "VirtualCounter", "0");
            if (written < 0) return written;
        }
        return StoreLastResult(ErrorCode::Success);
    });
}

QMDAQ_API int QmDaqStopTask(const char* task)
{
    return QmDaqL1StopTask(task);
}

QMDAQ_API int QmDaqClearTask(const char* task)
{
    return GuardExport([&] {
        // "" ends every task of the daemon: a null pointer must not mean that.
        if (task == nullptr)
            return Fail(ErrorCode::InvalidArgument,
                        "the task name is a null pointer (\"\" names every task of the daemon).");
        const std::string name = TextArg(task, "task");
        auto& registry = TaskRegistry::GetInstance();
        if (!name.empty()) {
            TaskGuard guard(name);
            const int rc = QmDaqL1ClearTask(task);
            // Not in the daemon (or found gone): its channels are free here as well.
            if (rc >= 0 || rc == Code(ErrorCode::TaskNotFound) || ApiInvoker::WithoutWaiting().Verdict(name))
                registry.Erase(name);
            return rc;
        }
        // Every task of the daemon, whichever program made it.
        std::vector<char> list(kTaskListBytes);
        int rc = QmDaqL1GetTasks(list.data(), kTaskListBytes);
        if (rc < 0) return rc;
        ApiInvoker& invoker = ApiInvoker::AfterDaemonStart();
        std::optional<invoke_result> first_failure;
        for (const auto& each : Split(list.data())) {
            TaskGuard guard(each);
            rc = invoker.InvokeTerminateTask(each);
            if (rc >= 0)
                registry.Erase(each);
            else if (!first_failure)
                first_failure = ThreadLastResult();
        }
        return first_failure ? StoreLastResult(*first_failure) : rc;
    });
}

QMDAQ_API int QmDaqCfgSampClkTiming(const char* task, int deviceMode, double rate, int option, int sampleMode,
                                    int samplesPerChannel)
{
    return GuardExport([&] {
        const std::string name = TextArg(task, "task");
        return WithDefinedTask(name, [&](const TaskDefinition& definition) {
            if (!definition.HasChannels() || definition.function_kind == kFunctionNone)
                return StoreLastResult(ErrorCode::TaskHasNoChannel);
            const bool input = definition.function_kind == kFunctionInput;
            if (input && !IsZeroOrOne(deviceMode)) return StoreLastResult(ErrorCode::InvalidArgument);
            if (!definition.HasDevices()) return StoreLastResult(ErrorCode::TaskHasNoChannel);
            if (!IsZeroOrOne(sampleMode)) return StoreLastResult(ErrorCode::InvalidArgument);
            if (sampleMode == 1 && samplesPerChannel < 0)
                return Fail(ErrorCode::InvalidArgument,
                            fmt::format("the finite sample count {} is negative.", samplesPerChannel));
            if (!std::isfinite(rate) || rate <= 0)
                return Fail(ErrorCode::InvalidArgument,
                            fmt::format("the sampling rate {} is not a positive finite number.", rate));
            if (input && definition.trigger &&
                !PretriggerFits(PretriggerOf(*definition.trigger), sampleMode, samplesPerChannel))
                return RefusePretriggerBeyond(PretriggerOf(*definition.trigger), samplesPerChannel);

            const std::string size = sampleMode == 0 ? kContinuousSamplingSize : std::to_string(samplesPerChannel);
            const std::string frequency = FormatFixed(rate);
            if (input) {
                for (const auto& device : *definition.devices) {
                    int rc = SetDeviceAttribute(device, "DeviceMode", deviceMode == 0 ? "Master" : "Slave");
                    if (rc >= 0) rc = SetDeviceAttribute(device, "SamplingSize", size);
                    if (rc >= 0) rc = SetDeviceAttribute(device, "SamplingFrequency", frequency);
                    if (rc < 0) return rc;
                }
            } else {
                for (const auto& device : *definition.devices) {
                    const int rc = SetDeviceAttribute(device, "AoutSamplingFrequency", frequency);
                    if (rc < 0) return rc;
                }
                for (const auto& channel : *definition.channels) {
                    const int rc = SetChannelAttribute(*channel, "SamplingSize", size);
                    if (rc < 0) return rc;
                }
            }
            TaskRegistry::GetInstance().Update(name, [&](TaskDefinition& d) {
                d.timing = SampleClockTiming{deviceMode, rate, option, sampleMode, samplesPerChannel};
            });
            return StoreLastResult(ErrorCode::Success);
        });
    });
}

QMDAQ_API int QmDaqCfgDigEdgeRefTrig(const char* task, const char* source, int edge, int pretriggerSamples)
{
    return GuardExport([&] {
        const std::string name = TextArg(task, "task");
        const std::string source_text = TextArg(source, "source");
        return WithDefinedTask(name, [&](const TaskDefinition& definition) {
            if (definition.function_kind != kFunctionInput) return StoreLastResult(ErrorCode::NotSupported);
            if (!definition.HasDevices()) return StoreLastResult(ErrorCode::TaskHasNoChannel);
            if (!IsZeroOrOne(edge)) return StoreLastResult(ErrorCode::InvalidArgument);
            if (pretriggerSamples < 0) return RefusePretrigger(pretriggerSamples);
            if (const auto refused = CheckPretriggerAgainstTiming(definition, pretriggerSamples)) return *refused;
            const auto channel = TriggerChannel(definition, source_text);
            if (!channel) return RefuseTriggerSource(source_text, definition);
            // A digital line "DIN<port>.<line>" is switched to input.
            std::optional<std::string> line;
            if (channel->starts_with(ChannelPrefix(ChannelKind::DigitalInput))) {
                const auto parts = Split(*channel, ".");
                if (parts.size() != 2) return StoreLastResult(ErrorCode::InvalidArgument);
                line = parts[1];
            }

            const std::string& device = *definition.devices->begin();
            int rc = SetDeviceAttribute(device, "TriggerSource", *channel);
            if (rc >= 0 && line)
                rc = SetDeviceAttribute(device, fmt::format("Dio1.{}Mode", *line).c_str(), "DigitalInput");
            if (rc >= 0) rc = SetDeviceAttribute(device, "TriggerMode", EdgeMode(edge));
            if (rc >= 0) rc = SetDeviceAttribute(device, "PretriggerSampleSize", std::to_string(pretriggerSamples));
            if (rc < 0) return rc;
            TaskRegistry::GetInstance().Update(name, [&](TaskDefinition& d) {
                d.trigger = DigitalEdgeTrigger{source_text, edge, pretriggerSamples};
            });
            return StoreLastResult(ErrorCode::Success);
        });
    });
}

QMDAQ_API int QmDaqCfgAnlgEdgeRefTrig(const char* task, const char* source, int edge, double level,
                                      int pretriggerSamples)
{
    return GuardExport([&] {
        const std::string name = TextArg(task, "task");
        // The channel part is case-insensitive, as in every channel list.
        const std::string given = TextArg(source, "source");
        std::string source_text = given;
        if (const auto slash = source_text.find('/'); slash != std::string::npos)
            source_text =
                source_text.substr(0, slash + 1) + AsciiUpper(std::string_view(source_text).substr(slash + 1));
        return WithDefinedTask(name, [&](const TaskDefinition& definition) {
            if (definition.function_kind != kFunctionInput) return StoreLastResult(ErrorCode::NotSupported);
            if (!definition.HasDevices() || !definition.HasChannels())
                return StoreLastResult(ErrorCode::TaskHasNoChannel);
            if (!IsZeroOrOne(edge)) return StoreLastResult(ErrorCode::InvalidArgument);
            if (pretriggerSamples < 0) return RefusePretrigger(pretriggerSamples);
            if (const auto refused = CheckPretriggerAgainstTiming(definition, pretriggerSamples)) return *refused;
            const auto channel = TriggerChannel(definition, source_text);
            if (!channel) return RefuseTriggerSource(given, definition);
            // The source is one of the task's analog inputs (stored upper-case).
            const qm_module::functional_ain_channel* analog = nullptr;
            for (const auto& each : *definition.channels) {
                if (each->address() == source_text) {
                    analog = dynamic_cast<const qm_module::functional_ain_channel*>(each.get());
                    break;
                }
            }
            if (!analog)
                return Fail(ErrorCode::InvalidArgument,
                            fmt::format("the trigger source \"{}\" is not an analog input channel of the task \"{}\".",
                                        given, name));
            const double device_level = analog->convert_level(level);
            if (!std::isfinite(device_level))
                return Fail(ErrorCode::InvalidArgument,
                            fmt::format("the trigger level {} gives no finite device level.", level));

            const std::string& device = *definition.devices->begin();
            int rc = SetDeviceAttribute(device, "TriggerSource", *channel);
            if (rc >= 0) rc = SetDeviceAttribute(device, "TriggerMode", EdgeMode(edge));
            if (rc >= 0) rc = SetChannelAttribute(*analog, "TriggerLevel", FormatFixed(device_level));
            if (rc >= 0) rc = SetDeviceAttribute(device, "PretriggerSampleSize", std::to_string(pretriggerSamples));
            if (rc < 0) return rc;
            TaskRegistry::GetInstance().Update(name, [&](TaskDefinition& d) {
                d.trigger = AnalogEdgeTrigger{source_text, edge, device_level, pretriggerSamples};
            });
            return StoreLastResult(ErrorCode::Success);
        });
    });
}

}  // extern "C"

// The task exports of the upper layer: create (with retries), start (with the
// re-arm of a finished finite acquisition), stop, clear, sample clock and
// reference triggers. Every argument is checked before anything is written;
// a device write that fails ends the call with that write's result.
//
// An input task's sample clock and trigger belong to the task: they are kept
// in its definition and go with its start, which has the daemon write them
// (with the channels' settings) when the task's capture starts, or compare
// them with a capture that already runs. An output task's clock is written
// to its devices when it is configured.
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
#include "client/library_state.h"
#include "client/task_layer.h"
#include "common/attribute_names.h"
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
    const bool ours = QmDaqL1GetTaskAttribute(task.c_str(), qm_attr::kTaskPid, pid, sizeof pid) > 0 &&
                      std::string(pid) == std::to_string(::getpid());
    StoreLastResult(kept);
    return ours;
}

std::string EdgeMode(int edge)
{
    return edge == 0 ? qm_attr::kTriggerModeNegedge : qm_attr::kTriggerModePosedge;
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

std::string SamplingSizeText(int sample_mode, int samples)
{
    return sample_mode == 0 ? qm_attr::kContinuousSamplingSize : std::to_string(samples);
}

// The device writes of a reference trigger on the task's first device, in
// the order the device takes them; nothing when the source is not one of the
// task's (the export checked it) or a digital line has no line number.
std::optional<TaskSettings> TriggerSettings(const TaskDefinition& definition, const TaskTrigger& trigger)
{
    const std::string& device = *definition.devices->begin();
    TaskSettings settings;
    const auto add = [&](std::string channel, std::string attribute, std::string value) {
        settings.push_back({device, std::move(channel), std::move(attribute), std::move(value)});
    };
    if (const auto* digital = std::get_if<DigitalEdgeTrigger>(&trigger)) {
        const auto channel = TriggerChannel(definition, digital->source);
        if (!channel) return std::nullopt;
        add("", qm_attr::kTriggerSource, *channel);
        // A digital line "DIN<port>.<line>" is switched to input.
        if (channel->starts_with(ChannelPrefix(ChannelKind::DigitalInput))) {
            const auto parts = Split(*channel, ".");
            if (parts.size() != 2) return std::nullopt;
            add("", fmt::format("Dio1.{}Mode", parts[1]), "DigitalInput");
        }
        add("", qm_attr::kTriggerMode, EdgeMode(digital->edge));
        add("", qm_attr::kPretriggerSampleSize, std::to_string(digital->pretrigger));
        return settings;
    }
    const auto& analog = std::get<AnalogEdgeTrigger>(trigger);
    const auto channel = TriggerChannel(definition, analog.source);
    if (!channel) return std::nullopt;
    add("", qm_attr::kTriggerSource, *channel);
    add("", qm_attr::kTriggerMode, EdgeMode(analog.edge));
    add(*channel, qm_attr::kTriggerLevel, FormatFixed(analog.level));
    add("", qm_attr::kPretriggerSampleSize, std::to_string(analog.pretrigger));
    return settings;
}

// What an input task measures with, as the device writes its start makes:
// its channels' settings, the transfer mode, its sample clock and its
// trigger (or none) on each device. Nothing for another kind of task.
std::optional<TaskSettings> InputTaskSettings(const TaskDefinition& definition)
{
    if (definition.function_kind != kFunctionInput || !definition.HasDevices()) return std::nullopt;
    TaskSettings settings = definition.channel_settings;
    for (const auto& device : *definition.devices)
        settings.push_back({device, "", qm_attr::kTransferMode, qm_attr::kTransferModeOnline});
    if (const auto& timing = definition.timing) {
        for (const auto& device : *definition.devices) {
            settings.push_back({device, "", qm_attr::kDeviceMode,
                                timing->device_mode == 0 ? qm_attr::kDeviceModeMaster : qm_attr::kDeviceModeSlave});
            settings.push_back({device, "", qm_attr::kSamplingSize,
                                SamplingSizeText(timing->sample_mode, timing->samples_per_channel)});
            settings.push_back({device, "", qm_attr::kSamplingFrequency, FormatFixed(timing->rate)});
        }
    }
    const auto triggered = definition.trigger ? TriggerSettings(definition, *definition.trigger) : std::nullopt;
    for (const auto& device : *definition.devices) {
        if (triggered && device == *definition.devices->begin()) {
            settings.insert(settings.end(), triggered->begin(), triggered->end());
        } else {
            settings.push_back({device, "", qm_attr::kTriggerMode, qm_attr::kTriggerModeDefault});
            settings.push_back({device, "", qm_attr::kPretriggerSampleSize, "0"});
        }
    }
    return settings;
}

}  // namespace

extern "C" {

QMDAQ_API int QmDaqCreateTask(const char* task)
{
    return GuardExport([&] {
        const std::string name = TextArg(task, "task");
        ApiInvoker& invoker = Library().AfterDaemonStart();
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
        if (rc >= 0) Library().Tasks().Install(name);
        if (rc != Code(ErrorCode::RequestTimeout)) UnansweredCreations().Forget(name);
        return rc;
    });
}

QMDAQ_API int QmDaqStartTask(const char* task)
{
    return GuardExport([&] {
        const std::string name = TextArg(task, "task");
        ApiInvoker& invoker = Library().AfterDaemonStart();
        const auto definition = Library().Tasks().Lookup(name);
        // The sample mode the timing configured decides how the data are read.
        std::string mode;
        if (definition && definition->timing)
            mode = definition->timing->sample_mode == 1 ? kSamplingFinite : kSamplingContinuous;
        // An input task's own settings go with its start.
        std::string settings;
        if (const auto own = definition ? InputTaskSettings(*definition) : std::nullopt) {
            const auto text = WriteTaskSettings(*own);
            if (!text)
                return Fail(ErrorCode::InvalidArgument,
                            fmt::format("the settings of task \"{}\" cannot be named to the device.", name));
            settings = *text;
        }
        const int rc = invoker.InvokeQmDaqStartTask(name, mode, settings);
        if (rc != Code(ErrorCode::TaskAlreadyStarted)) return rc;
        // A finished finite acquisition without a trigger runs again when the
        // devices count anew.
        if (!definition || !definition->timing || definition->timing->sample_mode != 1 || definition->trigger)
            return rc;
        const auto queue = Library().Invoker().QueueOf(name);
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
        auto& registry = Library().Tasks();
        if (!name.empty()) {
            TaskGuard guard(name);
            const int rc = QmDaqL1ClearTask(task);
            // Not in the daemon (or found gone): its channels are free here as well.
            if (rc >= 0 || rc == Code(ErrorCode::TaskNotFound) || Library().Invoker().Verdict(name))
                registry.Erase(name);
            return rc;
        }
        // Every task of the daemon, whichever program made it.
        std::vector<char> list(kTaskListBytes);
        int rc = QmDaqL1GetTasks(list.data(), kTaskListBytes);
        if (rc < 0) return rc;
        ApiInvoker& invoker = Library().AfterDaemonStart();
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

            const std::string size = SamplingSizeText(sampleMode, samplesPerChannel);
            const std::string frequency = FormatFixed(rate);
            // An input task's clock goes with its start.
            if (!input) {
                for (const auto& device : *definition.devices) {
                    const int rc = SetDeviceAttribute(device, "AoutSamplingFrequency", frequency);
                    if (rc < 0) return rc;
                }
                for (const auto& channel : *definition.channels) {
                    const int rc = SetChannelAttribute(*channel, qm_attr::kSamplingSize, size);
                    if (rc < 0) return rc;
                }
            }
            Library().Tasks().Update(name, [&](TaskDefinition& d) {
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
            const TaskTrigger trigger = DigitalEdgeTrigger{source_text, edge, pretriggerSamples};
            if (!TriggerChannel(definition, source_text)) return RefuseTriggerSource(source_text, definition);
            // A digital line "DIN<port>.<line>" must name its line.
            const auto settings = TriggerSettings(definition, trigger);
            if (!settings) return StoreLastResult(ErrorCode::InvalidArgument);
            if (!WriteTaskSettings(*settings))
                return Fail(ErrorCode::InvalidArgument,
                            fmt::format("the trigger source \"{}\" cannot be named to the device.", source_text));
            Library().Tasks().Update(name, [&](TaskDefinition& d) { d.trigger = trigger; });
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

            const TaskTrigger trigger = AnalogEdgeTrigger{source_text, edge, device_level, pretriggerSamples};
            const auto settings = TriggerSettings(definition, trigger);
            if (!settings || !WriteTaskSettings(*settings))
                return Fail(ErrorCode::InvalidArgument,
                            fmt::format("the trigger source \"{}\" cannot be named to the device.", given));
            Library().Tasks().Update(name, [&](TaskDefinition& d) { d.trigger = trigger; });
            return StoreLastResult(ErrorCode::Success);
        });
    });
}

}  // extern "C"

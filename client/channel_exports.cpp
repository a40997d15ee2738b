// The channel exports of the upper layer and the scaled data exports.
//
// A creation checks everything first (the task, the channel list, the
// creator's arguments, every channel's form and prefix, the task's whole
// channel list, the devices' shunt resistances), then sets the task's
// "Channels" in the daemon. The channel attributes an input channel measures
// with (input type, range, sensitivity) belong to the task: they are kept in
// its definition and written when it starts, so that a creation never changes
// what another task measures. A counter channel's source is written here.
// A request that fails ends the creation with its result; nothing is undone
// and the definition stays as it was.
#include <cmath>
#include <cstdint>
#include <cstring>
#include <functional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "client/api_invoker.h"
#include "client/export_guard.h"
#include "client/library_state.h"
#include "client/output_values.h"
#include "client/task_layer.h"
#include "common/attribute_names.h"
#include "common/attribute_rules.h"
#include "common/channel_kind.h"
#include "common/string_util.h"
#include "qmdaq.h"

namespace {

using namespace qm_task_layer;
using namespace qm_module;

// Size of the zeroed buffer a current channel's "Rsense" text is read into; the read also gets it
// as its limit.
constexpr int kRsenseBytes = 32;

// One channel of a creation, checked.
struct Planned {
    std::string address;  // device/CHANNEL
    std::string device;
    std::string channel;
    std::string name;
};

// How one export differs from the others: CreateChannels runs check once over all addresses, then
// make for each channel, then write for each made channel, and stops at the first negative result,
// which it returns as is.
struct Creator {
    int kind;                    // what the task becomes
    ChannelKind channel_kind;    // the upper-case channel names begin with its prefix
    ErrorCode prefix_code;       // when a channel lacks it
    const char* prefix_message;  // "{}" = the channel address
    bool input;                  // an input channel
    // The creator's own argument checks; a failure is stored and returned.
    std::function<int(const std::vector<std::string>& addresses)> check;
    // Reads and object construction (nothing written); a failure is stored
    // and returned.
    std::function<int(const Planned&, ChannelHandle&)> make;
    // The channel's settings (kept for the task's start), or its device
    // writes; a failure is stored and returned.
    std::function<int(const functional_channel&, TaskSettings&)> write;
};

// A task of this program found gone from the daemon holds no channel.
int RefuseUsedChannels(const std::vector<std::string>& addresses)
{
    auto& registry = Library().Tasks();
    auto& invoker = Library().Invoker();
    // The registry decides use; gone makes a channel of a task with a verdict count as free, so a
    // task found gone does not keep its channels from a new task. The first used address ends the
    // check.
    const auto gone = [&invoker](const std::string& task) { return invoker.Verdict(task).has_value(); };
    for (const auto& address : addresses)
        if (registry.IsChannelUsed(address, gone))
            return Fail(ErrorCode::ChannelInUse, fmt::format("channel {} has been already used", address));
    return 0;
}

int RefuseRange(double min, double max, int units, unsigned max_units)
{
    // min < max is false for equal bounds and for any NaN; casting units to unsigned turns a
    // negative value into a huge one, so -1 fails against max_units 2 just as 3 does.
    if (!(min < max) || static_cast<unsigned>(units) > max_units) return StoreLastResult(ErrorCode::InvalidArgument);
    return 0;
}

// A range written to the device as "InputRange" must be a number.
int RefuseInfiniteRange(double min, double max)
{
    // RefuseRange lets min -inf with max 10 pass, since -inf < 10; this refuses it.
    if (!std::isfinite(min) || !std::isfinite(max))
        return Fail(ErrorCode::InvalidArgument, fmt::format("the range {} to {} is not finite.", min, max));
    return 0;
}

// The shunt resistance a device gives as text, by the rule its write is
// checked with.
std::optional<double> ParseShunt(std::string_view text)
{
    // A text that is not a number or fails the shunt rule gives nullopt; the caller then refuses
    // the channel and quotes the text it got.
    const auto ohms = qm_attr::ParseReal(text);
    if (!ohms || !qm_attr::ShuntIsValid(*ohms)) return std::nullopt;
    return ohms;
}

// The local definition changes only in the Update at the end, after the daemon has taken the whole
// channel list.
int CreateChannels(const char* task, const char* channels, const char* names, const Creator& creator)
{
    const std::string name = TextArg(task, "task");
    const std::string channel_text = TextArg(channels, "channels");
    const std::string name_text = TextArg(names, "names");
    return WithDefinedTask(name, [&](const TaskDefinition& definition) {
        // A task takes the function of its first creation: a task holding input channels refuses
        // an output creator, and the reverse; kFunctionNone accepts any.
        if (definition.function_kind != kFunctionNone && definition.function_kind != creator.kind)
            return Fail(ErrorCode::InvalidArgument,
                        fmt::format("task \"{}\" has been already used for another function", name));

        // A list that does not normalise is a format error before the names or any address are
        // looked at.
        const auto normalised = NormalizeChannelSpec(channel_text);
        if (!normalised) return StoreLastResult(ErrorCode::InvalidChannelFormat);
        const std::vector<std::string> addresses = Split(*normalised);
        std::vector<std::string> user_names = Split(name_text);
        if (addresses.empty()) return StoreLastResult(ErrorCode::ArgumentEmpty);
        // Names are optional: with none, each channel gets an empty name through the resize below;
        // otherwise there must be one per channel, so two addresses with one name fail.
        if (!user_names.empty() && user_names.size() != addresses.size())
            return StoreLastResult(ErrorCode::ArgumentCountMismatch);
        user_names.resize(addresses.size());

        // The creator's own checks see the whole address list once, before any address is split
        // into device and channel.
        if (const int rc = creator.check(addresses); rc < 0) return rc;

        std::vector<Planned> planned;
        std::set<std::string> new_devices;
        for (std::size_t i = 0; i < addresses.size(); ++i) {
            // Each address must be exactly device/channel: "dev1/AI0" gives dev1 and AI0, while
            // "AI0" or "a/b/c" is a format error.
            const auto fields = Split(addresses[i], "/");
            if (fields.size() != 2) return StoreLastResult(ErrorCode::InvalidChannelFormat);
            if (!std::string_view(fields[1]).starts_with(ChannelPrefix(creator.channel_kind)))
                return Fail(creator.prefix_code, fmt::format(fmt::runtime(creator.prefix_message), addresses[i]));
            planned.push_back({addresses[i], fields[0], fields[1], user_names[i]});
            // A set, so several channels of one device add that device to the definition only
            // once.
            new_devices.insert(fields[0]);
        }
        // The daemon takes the whole list or nothing: refused here, before any
        // device is touched.
        std::string whole = JoinChannelNames(definition, {});
        // New addresses go after the definition's current channels, comma-separated, so the check
        // sees the list the task would end with.
        for (const auto& p : planned)
            whole += (whole.empty() ? "" : ",") + p.address;
        if (!CheckTaskChannels(whole)) return StoreLastResult(ErrorCode::InvalidChannelFormat);

        ChannelList added;
        for (const auto& p : planned) {
            ChannelHandle object;
            // make may read from the device (the current channel's "Rsense") but writes nothing,
            // so a failure here ends the creation before any write.
            if (const int rc = creator.make(p, object); rc < 0) return rc;
            added.push_back(std::move(object));
        }

        // Settings are collected locally and reach the definition only after the daemon has taken
        // the channels; the counter creator writes to the devices here instead and keeps nothing.
        TaskSettings settings;
        for (const auto& object : added)
            if (const int rc = creator.write(*object, settings); rc < 0) return rc;
        // The daemon gets the full list, old channels and new; a refusal returns its result and
        // skips the Update, so the new objects and settings are dropped.
        if (const int rc =
                QmDaqL1SetTaskAttribute(name.c_str(), qm_attr::kChannels, JoinChannelNames(definition, added).c_str());
            rc < 0)
            return rc;

        Library().Tasks().Update(name, [&](TaskDefinition& d) {
            // A new list copied from the old one rather than an append in place: anyone still
            // holding the previous list keeps seeing it unchanged.
            auto list = std::make_shared<ChannelList>(d.channels ? *d.channels : ChannelList{});
            list->insert(list->end(), added.begin(), added.end());
            d.channels = std::move(list);
            // A task without devices gets a set here; the set merges, so a device already listed
            // stays listed once.
            if (!d.devices) d.devices.emplace();
            d.devices->insert(new_devices.begin(), new_devices.end());
            // The function is fixed by the first successful creation, which matches the check at
            // the top.
            if (d.function_kind == kFunctionNone) d.function_kind = creator.kind;
            // The kept settings are appended to those of earlier creations and written when the
            // task starts.
            d.channel_settings.insert(d.channel_settings.end(), settings.begin(), settings.end());
        });
        return StoreLastResult(ErrorCode::Success);
    });
}

// The fields the three analog input exports share; each export fills in check, make and write
// itself.
Creator AnalogInput()
{
    Creator c;
    c.kind = kFunctionInput;
    c.channel_kind = ChannelKind::AnalogInput;
    c.prefix_code = ErrorCode::InvalidChannelFormat;
    c.prefix_message = "channel {} is not an analog input channel";
    c.input = true;
    return c;
}

// Records one attribute to write on the channel's device when the task starts, instead of writing
// it now.
void Keep(TaskSettings& settings, const functional_channel& channel, const char* attribute, std::string value)
{
    settings.push_back({channel.device(), channel.channel(), attribute, std::move(value)});
}

// Keeps the input type and the range the channel object derives for the device, as fixed-point
// text, both for the start.
int KeepAnalogInput(const functional_ain_channel& channel, const std::string& input_type, TaskSettings& settings)
{
    Keep(settings, channel, qm_attr::kInputType, input_type);
    Keep(settings, channel, qm_attr::kInputRange, FormatFixed(channel.device_range()));
    return 0;
}

// A data call on a task without channels here: the verdict of a task found
// gone (its definition went with its clear), else TaskHasNoChannel.
int RefuseWithoutChannels(ApiInvoker& invoker, const std::string& name)
{
    if (auto verdict = invoker.Verdict(name)) return StoreLastResult(*verdict);
    return StoreLastResult(ErrorCode::TaskHasNoChannel);
}

// The scaled data exports check that the daemon's channels of the started
// task are the definition's, in order, before they lay values out.
TaskChannelCheck SameAs(const ChannelList& channels)
{
    // The check holds a reference to channels, so the list must outlive it; each data export keeps
    // its channels for the whole call.
    return [&channels](const std::vector<TaskChannelEntry>& entries) { return SameChannels(channels, entries); };
}

}  // namespace

extern "C" {

QMDAQ_API int QmDaqCreateAIVoltageChan(const char* task, const char* channels, const char* names, int inputType,
                                       double min, double max, int units, const char* scaleName)
{
    return GuardExport([&] {
        Creator c = AnalogInput();
        const analog_channel_args args{min, max, units, TextArg(scaleName, "scaleName")};
        c.check = [&](const std::vector<std::string>& addresses) {
            if (const int rc = RefuseUsedChannels(addresses); rc < 0) return rc;
            // inputType 0 is kept as single-ended and 1 as differential in write below; any other
            // value is refused.
            if (inputType != 0 && inputType != 1) return StoreLastResult(ErrorCode::InvalidArgument);
            // Units run from 0 to 2; the finite check follows because RefuseRange alone lets an
            // infinite bound through.
            if (const int rc = RefuseRange(min, max, units, 2); rc < 0) return rc;
            return RefuseInfiniteRange(min, max);
        };
        c.make = [&](const Planned& p, ChannelHandle& object) {
            object = std::make_shared<functional_ain_channel_voltage>(p.address, p.name, args);
            return 0;
        };
        c.write = [&](const functional_channel& channel, TaskSettings& settings) {
            return KeepAnalogInput(static_cast<const functional_ain_channel&>(channel),
                                   inputType == 0 ? qm_attr::kInputTypeSingleEnded : qm_attr::kInputTypeDifferential,
                                   settings);
        };
        return CreateChannels(task, channels, names, c);
    });
}

QMDAQ_API int QmDaqCreateAICurrentChan(const char* task, const char* channels, const char* names, int inputType,
                                       double min, double max, int units, const char* scaleName)
{
    return GuardExport([&] {
        Creator c = AnalogInput();
        const analog_channel_args args{min, max, units, TextArg(scaleName, "scaleName")};
        c.check = [&](const std::vector<std::string>& addresses) {
            if (const int rc = RefuseUsedChannels(addresses); rc < 0) return rc;
            // A current channel has a single input type, which write below keeps as current.
            if (inputType != 0) return StoreLastResult(ErrorCode::InvalidArgument);
            if (const int rc = RefuseRange(min, max, units, 2); rc < 0) return rc;
            return RefuseInfiniteRange(min, max);
        };
        c.make = [&](const Planned& p, ChannelHandle& object) {
            // Each channel's shunt resistance is read from its device at creation, and its object
            // is built with the value as read then.
            char text[kRsenseBytes] = {};
            const int rc = QmDaqL1GetDeviceChannelAttribute(p.device.c_str(), p.channel.c_str(), qm_attr::kRsense, text,
                                                            kRsenseBytes);
            // A failed read returns its own result unchanged.
            if (rc < 0) return rc;
            const auto shunt = ParseShunt(text);
            // A text that does not parse, or fails the rule, is refused with the text quoted.
            if (!shunt)
                return Fail(
                    ErrorCode::InvalidArgument,
                    fmt::format("channel {}: \"Rsense\" is \"{}\", not a shunt resistance above 0.", p.address, text));
            object = std::make_shared<functional_ain_channel_current>(p.address, p.name, args, *shunt);
            return 0;
        };
        c.write = [&](const functional_channel& channel, TaskSettings& settings) {
            return KeepAnalogInput(static_cast<const functional_ain_channel&>(channel), qm_attr::kInputTypeCurrent,
                                   settings);
        };
        return CreateChannels(task, channels, names, c);
    });
}

QMDAQ_API int QmDaqCreateAIAccelChan(const char* task, const char* channels, const char* names, int inputType,
                                     double min, double max, int units, double sensitivity, int excitation,
                                     const char* scaleName)
{
    return GuardExport([&] {
        Creator c = AnalogInput();
        const accel_channel_args args{min, max, units, sensitivity, excitation, TextArg(scaleName, "scaleName")};
        // No used-channel check: one sensor may feed several tasks.
        c.check = [&](const std::vector<std::string>&) {
            // excitation must be 0 or 1 and units 0 to 3, with negative values caught by the
            // unsigned casts; equal or NaN bounds fail min < max.
            if (inputType != 0 || !(min < max) || static_cast<unsigned>(excitation) > 1 ||
                static_cast<unsigned>(units) > 3)
                return StoreLastResult(ErrorCode::InvalidArgument);
            // The sensitivity is kept as text and written when the task starts, so it must be a
            // finite number.
            if (!std::isfinite(sensitivity))
                return Fail(ErrorCode::InvalidArgument,
                            fmt::format("the sensitivity {} is not a finite number.", sensitivity));
            return 0;
        };
        c.make = [&](const Planned& p, ChannelHandle& object) {
            object = std::make_shared<functional_ain_channel_accel>(p.address, p.name, args);
            return 0;
        };
        c.write = [&](const functional_channel& channel, TaskSettings& settings) {
            // excitation 1 keeps the IEPE input type and 0 the PE one; the sensitivity and range
            // are kept in the same way as for the other analog inputs.
            Keep(settings, channel, qm_attr::kInputType,
                 excitation == 1 ? qm_attr::kInputTypeIepe : qm_attr::kInputTypePe);
            Keep(settings, channel, qm_attr::kAccelSensitivity, FormatFixed(sensitivity));
            Keep(settings, channel, qm_attr::kInputRange,
                 FormatFixed(static_cast<const functional_ain_channel&>(channel).device_range()));
            return 0;
        };
        return CreateChannels(task, channels, names, c);
    });
}

QMDAQ_API int QmDaqCreateDIChan(const char* task, const char* channels, const char* names, int mask)
{
    return GuardExport([&] {
        Creator c;
        c.kind = kFunctionInput;
        c.channel_kind = ChannelKind::DigitalInput;
        c.prefix_code = ErrorCode::InvalidChannelFormat;
        c.prefix_message = "channel {} is not a digital input channel";
        c.input = true;
        // A digital input has only the used-channel check; mask reaches the object as unsigned
        // bits, so -1 sets all 32.
        c.check = RefuseUsedChannels;
        c.make = [&](const Planned& p, ChannelHandle& object) {
            object = std::make_shared<functional_din_channel>(p.address, p.name, static_cast<std::uint32_t>(mask));
            return 0;
        };
        // A digital input adds neither settings nor device writes.
        c.write = [](const functional_channel&, TaskSettings&) { return 0; };
        return CreateChannels(task, channels, names, c);
    });
}

QMDAQ_API int QmDaqCreateMIChan(const char* task, const char* channels, const char* names, const char* source,
                                int maximum)
{
    return GuardExport([&] {
        const std::string source_text = TextArg(source, "source");
        Creator c;
        c.kind = kFunctionInput;
        c.channel_kind = ChannelKind::CounterInput;
        c.prefix_code = ErrorCode::InvalidArgument;
        c.prefix_message = "channel {} is not a miscellaneous input channel";
        c.input = true;
        // The source is refused here, before any device write, because write below builds two
        // device attribute names from it.
        c.check = [&](const std::vector<std::string>& addresses) {
            if (const int rc = RefuseUsedChannels(addresses); rc < 0) return rc;
            // The source names a device attribute.
            if (source_text.empty() || source_text.find(',') != std::string::npos)
                return Fail(ErrorCode::InvalidArgument,
                            fmt::format("the source \"{}\" is not an attribute name.", source_text));
            return 0;
        };
        c.make = [&](const Planned& p, ChannelHandle& object) {
            object = std::make_shared<functional_min_channel>(p.address, p.name, source_text, maximum);
            return 0;
        };
        c.write = [&](const functional_channel& channel, TaskSettings&) {
            // Unlike the input types, these go to the devices now: the channel's Source, then the
            // device attribute the source names reset to "0", then its "Max" attribute set to
            // maximum, each step only after the one before succeeded.
            int rc = QmDaqL1SetChannelAttribute(channel.address().c_str(), qm_attr::kSource, source_text.c_str());
            if (rc >= 0) rc = QmDaqL1SetDeviceAttribute(channel.device().c_str(), source_text.c_str(), "0");
            // maximum is written as unsigned, so -1 becomes 4294967295.
            if (rc >= 0)
                rc = QmDaqL1SetDeviceAttribute(channel.device().c_str(), (source_text + "Max").c_str(),
                                               std::to_string(static_cast<std::uint32_t>(maximum)).c_str());
            return rc;
        };
        return CreateChannels(task, channels, names, c);
    });
}

QMDAQ_API int QmDaqCreateAOVoltageChan(const char* task, const char* channels, const char* names, double min,
                                       double max, int units, const char* scaleName)
{
    return GuardExport([&] {
        const analog_channel_args args{min, max, units, TextArg(scaleName, "scaleName")};
        Creator c;
        c.kind = kFunctionOutput;
        c.channel_kind = ChannelKind::AnalogOutput;
        c.prefix_code = ErrorCode::InvalidArgument;
        c.prefix_message = "channel {} is not a analog output channel";
        c.input = false;
        // Only the range and the used channels are checked; write below keeps nothing for the
        // start.
        c.check = [&](const std::vector<std::string>& addresses) {
            if (const int rc = RefuseRange(min, max, units, 2); rc < 0) return rc;
            return RefuseUsedChannels(addresses);
        };
        c.make = [&](const Planned& p, ChannelHandle& object) {
            object = std::make_shared<functional_aout_channel_voltage>(p.address, p.name, args);
            return 0;
        };
        c.write = [](const functional_channel&, TaskSettings&) { return 0; };
        return CreateChannels(task, channels, names, c);
    });
}

QMDAQ_API int QmDaqGetTaskData(const char* task, double* data, int samplesPerChannel, int fillMode,
                               double timeoutSeconds)
{
    return GuardTimedExport([&] {
        ApiInvoker& invoker = Library().AfterDaemonStart();
        const std::string name = TextArg(task, "task");
        // The task's channels come from the local definition; a task without them is answered
        // without asking the daemon.
        const auto channels = Library().Tasks().Channels(name);
        if (!channels) return RefuseWithoutChannels(invoker, name);
        const TaskChannelCheck check = SameAs(*channels);
        // Each channel's values with its own object, before they are laid out.
        const TaskChannelConvert convert = [&channels](std::size_t c, double* values, std::size_t count,
                                                       std::size_t stride) {
            (*channels)[c]->convert_samples(values, count, stride);
        };
        // Both objects live on this frame and are passed by pointer, so they last exactly as long
        // as the read.
        return invoker.InvokeQmDaqGetTaskData(name, data, samplesPerChannel, fillMode, timeoutSeconds, &check,
                                              &convert);
    });
}

QMDAQ_API int QmDaqSetTaskData(const char* task, const double* data, int samplesPerChannel, int fillMode, int waveout,
                               double timeoutSeconds)
{
    return GuardTimedExport([&] {
        ApiInvoker& invoker = Library().AfterDaemonStart();
        const std::string name = TextArg(task, "task");
        const auto channels = Library().Tasks().Channels(name);
        if (!channels) return RefuseWithoutChannels(invoker, name);
        // fillMode and waveout must each be 0 or 1; the unsigned cast makes a negative value fail
        // too.
        if (static_cast<unsigned>(fillMode) > 1 || static_cast<unsigned>(waveout) > 1)
            return StoreLastResult(ErrorCode::InvalidArgument);
        // Refused before the "Waveout" writes: the count, the array and the time-out.
        const int ms = TimeoutMilliseconds(timeoutSeconds);
        // A count of 0 may come with a null array; a NaN or negative time-out makes ms -1 and is
        // refused.
        if (samplesPerChannel < 0 || (samplesPerChannel > 0 && data == nullptr) || ms < 0)
            return StoreLastResult(ErrorCode::InvalidArgument);
        // The write's one time-out, from here: the "Waveout" switch is part of it.
        const CallTime time = CallTime::After(ms);
        // A task found gone answers with its verdict before any device request is made.
        if (auto verdict = invoker.Verdict(name)) return StoreLastResult(*verdict);
        const TaskChannelCheck check = SameAs(*channels);
        // The output list exists only once the task has started; then the daemon's channels must
        // be this definition's, in order, or the write fails before the switches.
        if (const auto outputs = invoker.OutputsOf(name); outputs && !check(outputs->entries))
            return Fail(
                ErrorCode::InvalidArgument,
                fmt::format("the channels of task \"{}\" in the daemon are not those created for it here.", name));

        // Before anything goes out, and before the clamps would make an infinity finite.
        if (const auto refused =
                RefuseNonFiniteOutput(data, static_cast<std::size_t>(samplesPerChannel), channels->size(), fillMode,
                                      [&](std::size_t c) { return (*channels)[c]->address(); }))
            return StoreLastResult(*refused);

        // Each channel's "Waveout" is switched before any data goes, and every request is bounded
        // by what remains of the write's time-out; the first failed switch ends the write.
        for (const auto& channel : *channels) {
            const invoke_result switched = Library().Devices().set_device_channel_attribute(
                channel->device(), channel->channel(), qm_attr::kWaveout,
                waveout == 1 ? qm_attr::kWaveoutEnable : qm_attr::kWaveoutDisable,
                time.RequestMs(qm_module::online_device_manager::kDeviceRequestTimeoutMs));
            if (switched.code >= 0) continue;
            invoke_result result = invoker.ExplainFailure(name, switched, time, true);
            // A switch that the write's time-out cut short: the write timed out.
            if (!invoker.Verdict(name) && result.code == Code(ErrorCode::RequestTimeout) && time.Over())
                result = make_invoke_result(ErrorCode::OperationTimeout);
            return StoreLastResult(result);
        }

        const std::size_t count = static_cast<std::size_t>(samplesPerChannel);
        const std::size_t width = channels->size();
        // A copy is needed because data is const and each channel's values are converted in place
        // before they go.
        std::vector<double> values(count * width);
        // Skipped when there is nothing to copy, in which case data may be null.
        if (!values.empty()) std::memcpy(values.data(), data, values.size() * sizeof(double));
        // fillMode 1 holds each channel's count values together and 0 interleaves them: with 2
        // channels and 3 samples, channel 1 is values 3 to 5 in the first layout and 1, 3 and 5 in
        // the second.
        for (std::size_t c = 0; c < width; ++c) {
            if (fillMode == 1)
                (*channels)[c]->convert_samples(values.data() + c * count, count, 1);
            else
                (*channels)[c]->convert_samples(values.data() + c, count, width);
        }
        // The write gets the same check and the call's time bounds, so the switches above count
        // against its time-out.
        return invoker.InvokeQmDaqSetTaskData(name, values.data(), samplesPerChannel, fillMode, timeoutSeconds, &check,
                                              &time);
    });
}

}  // extern "C"

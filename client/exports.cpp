// The exported functions of the lower layer, their second names in the upper
// layer, the last-error text, and the load-time start of the daemon launcher.
// Every body runs behind GuardExport: no exception crosses into the host.
#include "qmdaq.h"

#include <algorithm>
#include <chrono>
#include <climits>
#include <cstring>
#include <string>

#include "client/api_invoker.h"
#include "client/export_guard.h"
#include "client/last_result.h"
#include "client/library_state.h"
#include "common/attribute_names.h"
#include "common/error_codes.h"
#include "common/protocol.h"
#include "common/string_util.h"

namespace {

// The load-time kick: makes the library state and starts the launcher thread
// without waiting for it. The values it uses (endpoint names, data folder,
// error table) are built by earlier initialisers or on first use.
__attribute__((constructor)) void StartLauncherAtLoad()
{
    // A constructor runs while the host loads the library, so no exception may leave it. The
    // returned reference is dropped, and only the side effect of making the state and kicking off
    // the launcher matters.
    try {
        (void)Library().AfterDaemonStart();
    } catch (...) {
        // The first exported call tries again.
    }
}

// The device of a device text: everything before the first "/".
std::string DeviceOf(const char* text)
{
    const std::string device = TextArg(text, "device");
    // find gives npos when there is no "/", and substr then keeps the whole text. For example,
    // "Dev1/ai0" gives "Dev1" and "Dev1" stays "Dev1".
    return device.substr(0, device.find('/'));
}

// A getter's result: a failure passes through, a text is copied out.
int CopyOrStore(const invoke_result& reply, char* buffer, int size)
{
    // A negative code is stored as the thread's last result and returned unchanged. Only a success
    // has its message copied into the caller's buffer.
    if (reply.code < 0) return StoreLastResult(reply);
    return CopyResultMessage(reply.message, buffer, size);
}

bool StartsWith(const std::string& text, const char* prefix)
{
    return text.rfind(prefix, 0) == 0;
}

}  // namespace

extern "C" {

QMDAQ_API int QmDaqL1AddDevice(const char* address)
{
    // The daemon's probe of the address has a longer time of its own.
    return GuardTimedExport([&] {
        // GuardTimedExport sets no deadline, so this one bounds the whole body with the longer
        // add-device time. That includes the wait for the launcher, because the deadline is made
        // first.
        const CallDeadline deadline{std::chrono::milliseconds(kAddDeviceRequestTimeoutMs)};
        WaitForDaemonStart();
        return StoreLastResult(Library().Devices().add_device(TextArg(address, "address")));
    });
}

// Fills two parallel comma lists, one of addresses and one of names, whose entries match position
// for position. The return value is the buffer size both need.
QMDAQ_API int QmDaqL1GetDevices(char* addressList, char* nameList, int size)
{
    return GuardExport([&] {
        // Like every export: the first call after load waits for the launcher.
        WaitForDaemonStart();
        auto& cache = Library().Devices();
        const invoke_result reply = cache.get_devices();
        if (reply.code < 0) return StoreLastResult(reply);
        std::string addresses;
        std::string names;
        for (const auto& name : Split(reply.message)) {
            const auto info = cache.find_device(name);
            // Failing the whole call keeps the two lists aligned. Skipping a name would shift
            // every later address against its name.
            if (!info) return StoreLastResult(ErrorCode::DeviceOffline);
            addresses += info->address + ",";
            names += name + ",";
        }
        // The loop leaves a trailing comma on each list. An empty device list stays "" and needs 1
        // byte.
        if (!addresses.empty()) addresses.pop_back();
        if (!names.empty()) names.pop_back();
        // One size serves both buffers, so the longer list decides it. For addresses "ip:1,usb:2"
        // (10 bytes) and names "A,B" (3 bytes), the result is needed = 11. The INT_MAX check keeps
        // the +1 from overflowing int.
        const std::size_t longer = std::max(addresses.size(), names.size());
        if (longer >= static_cast<std::size_t>(INT_MAX)) return StoreLastResult(ErrorCode::BufferTooSmall);
        const int needed = static_cast<int>(longer) + 1;
        // With a null buffer or a size of 0 or less, nothing is copied, and the caller just learns
        // the needed size. With a short buffer, nothing is written either.
        if (addressList && nameList && size > 0) {
            if (size < needed) return StoreLastResult(ErrorCode::BufferTooSmall);
            std::memcpy(addressList, addresses.c_str(), addresses.size() + 1);
            std::memcpy(nameList, names.c_str(), names.size() + 1);
        }
        // The positive return is the size including the NUL, not a count of devices.
        return StoreLastResult({needed, "success"});
    });
}

QMDAQ_API int QmDaqL1GetDeviceAttribute(const char* device, const char* attribute, char* buffer, int size)
{
    return GuardExport([&] {
        WaitForDaemonStart();
        // DeviceOf drops any channel part, so "Dev1/ai0" addresses the device Dev1.
        return CopyOrStore(Library().Devices().get_device_attribute(DeviceOf(device), TextArg(attribute, "attribute")),
                           buffer, size);
    });
}

QMDAQ_API int QmDaqL1SetDeviceAttribute(const char* device, const char* attribute, const char* value)
{
    return GuardExport([&] {
        WaitForDaemonStart();
        return StoreLastResult(Library().Devices().set_device_attribute(
            DeviceOf(device), TextArg(attribute, "attribute"), TextArg(value, "value")));
    });
}

QMDAQ_API int QmDaqL1GetDeviceChannelAttribute(const char* device, const char* channel, const char* attribute,
                                               char* buffer, int size)
{
    return GuardExport([&] {
        // Unlike the device getters above, this goes through the invoker that AfterDaemonStart
        // returns rather than through the device cache.
        return Library().AfterDaemonStart().InvokeQmDaqGetDeviceChannelAttribute(
            TextArg(device, "device"), TextArg(channel, "channel"), TextArg(attribute, "attribute"), buffer, size);
    });
}

QMDAQ_API int QmDaqL1SetDeviceChannelAttribute(const char* device, const char* channel, const char* attribute,
                                               const char* value)
{
    return GuardExport([&] {
        WaitForDaemonStart();
        // The channel is upper-cased before it is sent, so "ai0" and "AI0" set the same channel.
        return StoreLastResult(Library().Devices().set_device_channel_attribute(
            TextArg(device, "device"), AsciiUpper(TextArg(channel, "channel")), TextArg(attribute, "attribute"),
            TextArg(value, "value")));
    });
}

QMDAQ_API int QmDaqL1GetChannelAttribute(const char* channelAddress, const char* attribute, char* buffer, int size)
{
    return GuardExport([&] {
        // Like every export: the first call after load waits for the launcher.
        WaitForDaemonStart();
        // A channel address needs exactly one "/". "Dev1/ai0" splits into "Dev1" and "ai0"; "Dev1"
        // or "Dev1/ai0/x" give InvalidArgument.
        const auto fields = Split(TextArg(channelAddress, "channelAddress"), "/");
        if (fields.size() != 2) return StoreLastResult(ErrorCode::InvalidArgument);
        // The exported function is called directly, so its own guard stores the last result and
        // its return value passes through. The attribute is checked there, not here.
        return QmDaqL1GetDeviceChannelAttribute(fields[0].c_str(), fields[1].c_str(), attribute, buffer, size);
    });
}

QMDAQ_API int QmDaqL1SetChannelAttribute(const char* channelAddress, const char* attribute, const char* value)
{
    return GuardExport([&] {
        // Like every export: the first call after load waits for the launcher.
        WaitForDaemonStart();
        const auto fields = Split(TextArg(channelAddress, "channelAddress"), "/");
        if (fields.size() != 2) return StoreLastResult(ErrorCode::InvalidArgument);
        return QmDaqL1SetDeviceChannelAttribute(fields[0].c_str(), fields[1].c_str(), attribute, value);
    });
}

QMDAQ_API int QmDaqL1GetChannels(const char* device, char* buffer, int size)
{
    return GuardExport([&] {
        // Like every export: the first call after load waits for the launcher.
        WaitForDaemonStart();
        auto& cache = Library().Devices();
        const std::string text = TextArg(device, "device");
        std::vector<std::string> devices;
        // An empty device text means every device the daemon lists. The channels of all of them
        // are joined in list order.
        if (text.empty()) {
            const invoke_result reply = cache.get_devices();
            if (reply.code < 0) return StoreLastResult(reply);
            devices = Split(reply.message);
        } else if (StartsWith(text, "ip:") || StartsWith(text, "usb:")) {
            const auto info = cache.find_device_by_address(text);
            if (!info) return StoreLastResult(ErrorCode::DeviceOffline);
            devices.push_back(info->name);
        } else {
            devices.push_back(text);  // one name, commas and all
        }
        std::string channels;
        for (const auto& d : devices) {
            // The first device whose channel list cannot be read ends the call with that failure.
            // Channels gathered so far are not returned.
            const invoke_result reply = cache.get_device_attribute(d, qm_attr::kChannels);
            if (reply.code < 0) return StoreLastResult(reply);
            channels += reply.message + ",";
        }
        if (!channels.empty()) channels.pop_back();
        return CopyResultMessage(channels, buffer, size);
    });
}

QMDAQ_API int QmDaqL1AssistantDisplay(const char* tray, const char* toast)
{
    return GuardExport([&] {
        ApiInvoker& invoker = Library().AfterDaemonStart();
        const std::string tray_text = TextArg(tray, "tray");
        const std::string toast_text = TextArg(toast, "toast");
        // A comma would shift the second field into the first.
        if (tray_text.find(',') != std::string::npos || toast_text.find(',') != std::string::npos)
            return StoreLastResult(ErrorCode::InvalidArgument);
        return StoreLastResult(invoker.DisplayRequestor().DoRequestAndGetReplyMsg(
            qm_protocol::kAssistantDisplay.Text(tray_text, toast_text)));
    });
}

QMDAQ_API int QmDaqL1GetTasks(char* buffer, int size)
{
    return GuardExport([&] {
        // The reply to the task-list request is copied out like any getter's text, and a failed
        // reply becomes the last result.
        return CopyOrStore(
            Library().AfterDaemonStart().TaskRequestor().DoRequestAndGetReplyMsg(qm_protocol::kGetTasks.Text()), buffer,
            size);
    });
}

QMDAQ_API int QmDaqL1CreateTask(const char* task)
{
    return GuardExport([&] { return Library().AfterDaemonStart().InvokeQmDaqCreateTask(TextArg(task, "task")); });
}

QMDAQ_API int QmDaqL1ClearTask(const char* task)
{
    return GuardExport([&] { return Library().AfterDaemonStart().InvokeQmDaqClearTask(TextArg(task, "task")); });
}

QMDAQ_API int QmDaqL1StartTask(const char* task)
{
    return GuardExport([&] { return Library().AfterDaemonStart().InvokeQmDaqStartTask(TextArg(task, "task")); });
}

QMDAQ_API int QmDaqL1StopTask(const char* task)
{
    return GuardExport([&] { return Library().AfterDaemonStart().InvokeQmDaqStopTask(TextArg(task, "task")); });
}

QMDAQ_API int QmDaqL1GetTaskAttribute(const char* task, const char* attribute, char* buffer, int size)
{
    return GuardExport([&] {
        return Library().AfterDaemonStart().InvokeQmDaqGetTaskAttribute(TextArg(task, "task"),
                                                                        TextArg(attribute, "attribute"), buffer, size);
    });
}

QMDAQ_API int QmDaqL1SetTaskAttribute(const char* task, const char* attribute, const char* value)
{
    return GuardExport([&] {
        return Library().AfterDaemonStart().InvokeQmDaqSetTaskAttribute(
            TextArg(task, "task"), TextArg(attribute, "attribute"), TextArg(value, "value"));
    });
}

QMDAQ_API int QmDaqL1GetTaskData(const char* task, double* data, int samplesPerChannel, int fillMode,
                                 double timeoutSeconds)
{
    // A timed export: timeoutSeconds bounds the daemon waits itself, so no one-request deadline is
    // laid over the call.
    return GuardTimedExport([&] {
        return Library().AfterDaemonStart().InvokeQmDaqGetTaskData(TextArg(task, "task"), data, samplesPerChannel,
                                                                   fillMode, timeoutSeconds);
    });
}

QMDAQ_API int QmDaqL1SetTaskData(const char* task, const double* data, int samplesPerChannel, int fillMode,
                                 double timeoutSeconds)
{
    return GuardTimedExport([&] {
        return Library().AfterDaemonStart().InvokeQmDaqSetTaskData(TextArg(task, "task"), data, samplesPerChannel,
                                                                   fillMode, timeoutSeconds);
    });
}

QMDAQ_API const char* QmDaqGetLastErrorInfo(void)
{
    // One text per thread: valid until this thread's next call.
    thread_local std::string text;
    try {
        WaitForDaemonStart();
    } catch (...) {
        // The text is read all the same.
    }
    try {
        const invoke_result& last = ThreadLastResult();
        // A code of zero or more reports the success text, whatever message the last result
        // carried.
        text = last.code < 0 ? last.message : make_invoke_result(ErrorCode::Success).message;
    } catch (...) {
        // If building the text fails, an empty string is returned, and the pointer still points to
        // valid storage.
        text.clear();
    }
    return text.c_str();
}

// The upper layer's names of the same functions.
#define QMDAQ_ALIAS(name, target) __attribute__((alias(#target), visibility("default"))) decltype(target) name
// Each alias is a second symbol for the very same function, with no wrapper in between.
// decltype(target) makes its type match, and the visibility attribute exports it.
QMDAQ_ALIAS(QmDaqAddDevice, QmDaqL1AddDevice);
QMDAQ_ALIAS(QmDaqGetDevices, QmDaqL1GetDevices);
QMDAQ_ALIAS(QmDaqGetChannels, QmDaqL1GetChannels);
QMDAQ_ALIAS(QmDaqGetDeviceAttribute, QmDaqL1GetDeviceAttribute);
QMDAQ_ALIAS(QmDaqSetDeviceAttribute, QmDaqL1SetDeviceAttribute);
QMDAQ_ALIAS(QmDaqGetChannelAttribute, QmDaqL1GetChannelAttribute);
QMDAQ_ALIAS(QmDaqSetChannelAttribute, QmDaqL1SetChannelAttribute);
QMDAQ_ALIAS(QmDaqGetTasks, QmDaqL1GetTasks);
QMDAQ_ALIAS(QmDaqGetTaskAttribute, QmDaqL1GetTaskAttribute);
QMDAQ_ALIAS(QmDaqAssistantDisplay, QmDaqL1AssistantDisplay);

}  // extern "C"

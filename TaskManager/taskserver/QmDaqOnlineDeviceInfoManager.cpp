/*
 * Holds the table of online devices, keyed by name, under a shared mutex. Device events add
 * entries, remove them or replace an input part's available channels. Each change recomputes the
 * cached channels_available_ text while still holding the lock. UpdateAdcDeviceInfo queries a
 * device's sampling settings without holding the lock, then stores them only if the device still
 * has an input part. Readers take the shared lock, and GetDeviceInfo hands out deep copies, so
 * callers never touch the stored parts.
 */
#include "TaskManager/taskserver/QmDaqOnlineDeviceInfoManager.h"

#include "TaskManager/taskserver/TaskNumberText.h"
#include "common/attribute_names.h"
#include "common/coded_error.h"
#include "common/log.h"
#include "common/string_util.h"
#include "common/endpoints.h"
#include "common/protocol.h"
#include "common/zmq_requestor.h"

#include <fmt/format.h>

#include <algorithm>
#include <mutex>

namespace {

// An error reply yields an empty string rather than a failure.
std::string QueryAttribute(const ZmqRequestor& requestor, const char* attribute)
{
    const invoke_result result = requestor.DoRequestAndGetReplyMsg(qm_protocol::kGetDeviceAttribute.Text(attribute));
    return result.code < 0 ? std::string() : result.message;
}

// A reply that is not a number is refused with a text naming the device,
// the attribute and the value.
std::uint64_t QueryNumber(const ZmqRequestor& requestor, const std::string& device, const char* attribute)
{
    const invoke_result result = requestor.DoRequestAndGetReplyMsg(qm_protocol::kGetDeviceAttribute.Text(attribute));
    // An error reply gives 0; only a reply that is not a number throws. StoullText's
    // std::invalid_argument and std::out_of_range are both logic_errors.
    if (result.code < 0) return 0;
    try {
        return qm_taskserver::StoullText(result.message);
    } catch (const std::logic_error& e) {
        throw coded_error(ErrorCode::InvalidArgument,
                          fmt::format("device<{}>, attribute \"{}\" = \"{}\", not a number ({})", device, attribute,
                                      result.message, e.what()));
    }
}

}  // namespace

void QmDaqOnlineDeviceInfoManager::DeviceAdd(const DeviceAddEvent& event)
{
    DeviceInfo info;
    info.device_name = event.device_name;
    info.device_uri = event.device_uri;
    info.device_model = event.device_model;
    info.device_id = event.device_id;

    if (event.adc_info) {
        auto adc = std::make_shared<AdcDeviceInfo>();
        adc->hardware_channels = event.adc_info->device_hardware_channels;
        // The comma lists are also kept as sets for the per-channel lookups below.
        adc->hardware_channel_set = SplitToSet(adc->hardware_channels, ",");
        // Every hardware input channel counts as available until a DeviceChannelEvent narrows the
        // list.
        adc->available_channels = adc->hardware_channels;
        adc->available_channel_set = SplitToSet(adc->available_channels, ",");
        adc->sampling_size_min = event.adc_info->sampling_size_min;
        adc->sampling_size_max = event.adc_info->sampling_size_max;
        info.adc = std::move(adc);
    }
    // An output part keeps only its hardware channels; it has no separate available list.
    if (event.dac_info) {
        auto dac = std::make_shared<DacDeviceInfo>();
        dac->hardware_channels = event.dac_info->device_hardware_channels;
        dac->hardware_channel_set = SplitToSet(dac->hardware_channels, ",");
        info.dac = std::move(dac);
    }

    std::unique_lock lock(lock_);
    // Copied before the move below, for the log line.
    const std::string name = info.device_name;
    const std::string uri = info.device_uri;
    // A repeated name replaces the whole entry, including sampling values read earlier.
    devices_[name] = std::move(info);
    channels_available_ = UpdateChannelsAvailable();
    LogInfo(fmt::format("DeviceAdd : \"{},{}\"", name, uri));
}

void QmDaqOnlineDeviceInfoManager::DeviceRemoved(const DeviceRemoveEvent& event)
{
    const std::string& name = event.device_name;
    const std::string& uri = event.device_uri;

    std::unique_lock lock(lock_);
    // The cache is rebuilt only when an entry was actually erased; an unknown name is just logged.
    if (devices_.erase(name) > 0) {
        channels_available_ = UpdateChannelsAvailable();
    }
    LogInfo(fmt::format("DeviceRemoved : \"{},{}\"", name, uri));
}

void QmDaqOnlineDeviceInfoManager::DeviceAvailableChannelChanged(const DeviceChannelEvent& event)
{
    const std::string& name = event.device_name;
    const std::string& uri = event.device_uri;
    const std::string& channels = event.device_available_channels;

    std::string old_text;
    std::string new_text;
    {
        std::unique_lock lock(lock_);
        const auto it = devices_.find(name);
        // A device without an input part is left unchanged, and the log line then shows two empty
        // texts.
        if (it != devices_.end() && it->second.adc) {
            AdcDeviceInfo& adc = *it->second.adc;
            old_text = adc.available_channels;
            new_text = channels;
            adc.available_channels = channels;
            adc.available_channel_set = SplitToSet(channels, ",");
            channels_available_ = UpdateChannelsAvailable();
        }
    }
    LogInfo(fmt::format("DeviceAvailableChannelChanged : \"device<{},{}>\" : {{ \"{}\" }} -> {{ \"{}\" }}", name, uri,
                        old_text, new_text));
}

void QmDaqOnlineDeviceInfoManager::UpdateAdcDeviceInfo(const std::string& name, int timeout_ms, bool with_frequency)
{
    {
        // Existence is checked under a short shared lock. The queries below run unlocked, so
        // readers are not blocked for up to timeout_ms per request.
        std::shared_lock lock(lock_);
        const auto it = devices_.find(name);
        // A device without an input part has no sampling settings to read.
        if (it == devices_.end() || !it->second.adc) {
            return;
        }
    }

    const ZmqRequestor requestor(FormatEndpoint(DeviceConfigInprocEndpoint, name), "inproc_request", requests_,
                                 timeout_ms);
    // If any numeric reply is not a number, the throw happens before the write-back, so none of
    // the values is stored. A failed query stores 0 instead.
    const std::uint64_t sampling_size = QueryNumber(requestor, name, qm_attr::kSamplingSize);
    std::optional<std::uint64_t> sampling_frequency;
    if (with_frequency) sampling_frequency = QueryNumber(requestor, name, qm_attr::kSamplingFrequency);
    std::string trigger_mode = QueryAttribute(requestor, qm_attr::kTriggerMode);
    // Keeps only the low 32 bits of the reply.
    const auto pretrigger = static_cast<std::uint32_t>(QueryNumber(requestor, name, qm_attr::kPretriggerSampleSize));

    std::unique_lock lock(lock_);
    // Looked up again because the device may have been removed or replaced while the lock was
    // free.
    const auto it = devices_.find(name);
    if (it != devices_.end() && it->second.adc) {
        AdcDeviceInfo& adc = *it->second.adc;
        adc.sampling_size = sampling_size;
        // Without with_frequency, the frequency stored earlier is kept.
        if (sampling_frequency) adc.sampling_frequency = *sampling_frequency;
        adc.trigger_mode = std::move(trigger_mode);
        adc.pretrigger_sample_size = pretrigger;
    }
}

std::optional<QmDaqOnlineDeviceInfoManager::DeviceInfo> QmDaqOnlineDeviceInfoManager::GetDeviceInfo(
    const std::string& name) const
{
    std::shared_lock lock(lock_);
    const auto it = devices_.find(name);
    if (it == devices_.end()) {
        return std::nullopt;
    }
    // The parts are copied too: the stored ones change under the lock (event
    // thread, sampling update) while a reader uses its copy without it.
    DeviceInfo info = it->second;
    if (info.adc) {
        info.adc = std::make_shared<AdcDeviceInfo>(*info.adc);
    }
    if (info.dac) {
        info.dac = std::make_shared<DacDeviceInfo>(*info.dac);
    }
    return info;
}

bool QmDaqOnlineDeviceInfoManager::AreChannelsAvailable(const std::string& name,
                                                        const std::vector<std::string>& channels, bool adc) const
{
    std::shared_lock lock(lock_);
    const auto it = devices_.find(name);
    if (it == devices_.end()) {
        return false;
    }
    // Inputs are checked against the available set and outputs against the hardware set. An empty
    // channel list passes when the part exists.
    const std::unordered_set<std::string>* set = nullptr;
    if (adc) {
        if (!it->second.adc) {
            return false;
        }
        set = &it->second.adc->available_channel_set;
    } else {
        if (!it->second.dac) {
            return false;
        }
        set = &it->second.dac->hardware_channel_set;
    }
    for (const auto& channel : channels) {
        if (set->count(channel) == 0) {
            return false;
        }
    }
    return true;
}

std::string QmDaqOnlineDeviceInfoManager::GetChannelsAvailable() const
{
    std::shared_lock lock(lock_);
    return channels_available_;
}

bool QmDaqOnlineDeviceInfoManager::AreChannelsFree(const std::string& name, const std::vector<std::string>& channels,
                                                   bool adc, const std::set<std::string>& held) const
{
    std::shared_lock lock(lock_);
    const auto it = devices_.find(name);
    if (it == devices_.end()) {
        return false;
    }
    const std::unordered_set<std::string>* set = nullptr;
    // Unlike AreChannelsAvailable, inputs are checked against the hardware set here. A channel is
    // free only if it is not also in held.
    if (adc && it->second.adc) {
        set = &it->second.adc->hardware_channel_set;
    } else if (!adc && it->second.dac) {
        set = &it->second.dac->hardware_channel_set;
    }
    if (set == nullptr) {
        return false;
    }
    return std::all_of(channels.begin(), channels.end(), [&](const std::string& channel) {
        return set->count(channel) != 0 && held.count(channel) == 0;
    });
}

std::string QmDaqOnlineDeviceInfoManager::GetChannelsFree(const HeldChannels& held) const
{
    // Used for devices that have no entry in held.
    static const std::set<std::string> kNone;
    std::vector<std::string> items;
    std::shared_lock lock(lock_);
    for (const auto& [name, info] : devices_) {
        const auto found = held.find(name);
        const std::set<std::string>& taken = found == held.end() ? kNone : found->second;
        for (const std::string* channels :
             {info.adc ? &info.adc->hardware_channels : nullptr, info.dac ? &info.dac->hardware_channels : nullptr}) {
            if (channels == nullptr) continue;
            for (const auto& channel : Split(*channels, ","))
                if (taken.count(channel) == 0) items.push_back(name + "/" + channel);
        }
    }
    return Join(items);
}

// The caller must hold the exclusive lock. Inputs contribute their available channels and outputs
// their hardware channels, in the map's name order.
std::string QmDaqOnlineDeviceInfoManager::UpdateChannelsAvailable()
{
    std::vector<std::string> items;
    auto add = [&](const std::string& device, const std::string& channels) {
        for (const auto& channel : Split(channels, ","))
            items.push_back(device + "/" + channel);
    };
    for (const auto& [name, info] : devices_) {
        if (info.adc) add(name, info.adc->available_channels);
        if (info.dac) add(name, info.dac->hardware_channels);
    }
    return Join(items);
}

// The task server's view of the online devices: their parts, free input
// channels and sampling settings, fed by the device events and by attribute
// requests to each device's configuration endpoint.
#pragma once

#include <zmq.hpp>

#include "common/global_task_event.h"

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <shared_mutex>
#include <string>
#include <unordered_set>
#include <utility>
#include <vector>

#include "common/request_timeouts.h"

class QmDaqOnlineDeviceInfoManager {
public:
    struct AdcDeviceInfo {
        std::string hardware_channels;
        std::unordered_set<std::string> hardware_channel_set;
        std::string available_channels;
        std::unordered_set<std::string> available_channel_set;
        std::uint64_t sampling_size_min = 0;
        std::uint64_t sampling_size_max = 0;
        std::uint64_t sampling_size = 0;
        std::uint64_t sampling_frequency = 0;
        std::string trigger_mode;
        std::uint32_t pretrigger_sample_size = 0;
    };

    struct DacDeviceInfo {
        std::string hardware_channels;
        std::unordered_set<std::string> hardware_channel_set;
    };

    struct DeviceInfo {
        std::string device_name;
        std::string device_uri;
        std::string device_model;
        std::string device_id;
        std::shared_ptr<AdcDeviceInfo> adc;
        std::shared_ptr<DacDeviceInfo> dac;
    };

    // Per attribute request of UpdateAdcDeviceInfo; four of them run in a row
    // inside one task request and leave a fifth of its budget.
    static constexpr int kAttributeRequestTimeoutMs = kTaskRequestBudgetMs / 5;

    // requests: the context of the devices' config servers.
    explicit QmDaqOnlineDeviceInfoManager(std::shared_ptr<zmq::context_t> requests) : requests_(std::move(requests)) {}

    // Event handlers.
    void DeviceAdd(const DeviceAddEvent& event);
    void DeviceRemoved(const DeviceRemoveEvent& event);
    void DeviceAvailableChannelChanged(const DeviceChannelEvent& event);

    // Reads "SamplingSize", "SamplingFrequency" (unless with_frequency is
    // false; the stored one then stays), "TriggerMode" and
    // "PretriggerSampleSize" from the device; no lock is held while asking.
    void UpdateAdcDeviceInfo(const std::string& name, int timeout_ms = kAttributeRequestTimeoutMs,
                             bool with_frequency = true);

    // A snapshot of the record, parts included; later changes do not show
    // through it.
    std::optional<DeviceInfo> GetDeviceInfo(const std::string& name) const;
    bool AreChannelsAvailable(const std::string& name, const std::vector<std::string>& channels, bool adc) const;
    std::string GetChannelsAvailable() const;

    // Channels held by tasks, per device name.
    using HeldChannels = std::map<std::string, std::set<std::string>>;
    // True when the device has the part and every channel is one of the
    // part's channels and not in held.
    bool AreChannelsFree(const std::string& name, const std::vector<std::string>& channels, bool adc,
                         const std::set<std::string>& held) const;
    // Every online device's input and output channels that no task holds, as
    // "device/channel" items joined by ",".
    std::string GetChannelsFree(const HeldChannels& held) const;

    QmDaqOnlineDeviceInfoManager(const QmDaqOnlineDeviceInfoManager&) = delete;
    QmDaqOnlineDeviceInfoManager& operator=(const QmDaqOnlineDeviceInfoManager&) = delete;

private:
    // Rebuilds channels_available_; the caller holds the lock exclusively.
    std::string UpdateChannelsAvailable();

    const std::shared_ptr<zmq::context_t> requests_;
    mutable std::shared_mutex lock_;
    std::string channels_available_;
    std::map<std::string, DeviceInfo> devices_;
};

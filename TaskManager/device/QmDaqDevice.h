// One open device: its IIO context, the catalogues and attribute servers of
// its input ("_adc") and output ("_dac") parts, the device-task request server
// on "inproc://device_task_request,{name}" with the device's task records, the
// capture shared by its input tasks, and the configuration proxy on
// "inproc://device_config,{name}" and its "QmDaqDeviceConfig" endpoint.
//
// Use: construct from a device key, Open (throws on failure), keep while the
// device is online; the destructor closes everything and reports
// DeviceRemoveEvent. Made, opened and destroyed on one thread.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "TaskManager/device/DeviceTaskTable.h"
#include "common/coded_error.h"
#include "common/contexts.h"
#include "iio/iiopp.h"

namespace qm_capture {
class ChannelDataBus;
}

class DeviceConfigProxy;
class DeviceNameManager;
class GlobalTaskEventReporter;
class QmDeviceConfiger;
class QmDeviceInfo;
class ZmqReplier;

// The daemon's parts a device uses; they outlive it.
struct QmDaqDeviceServices {
    const DeviceNameManager& names;   // its name, looked up at construction
    GlobalTaskEventReporter& events;  // its DeviceAddEvent, DeviceChannelEvent and DeviceRemoveEvent
    qm_capture::ChannelDataBus& bus;  // where its capture publishes the channels' blocks
    const DaemonContexts& contexts;   // its requests' and its capture's sync
};

class QmDaqDevice : private DeviceTaskActions {
public:
    // Time-out of attribute traffic on the device connection. A device that
    // vanishes without closing then fails requests instead of holding them.
    static constexpr unsigned kDeviceTimeoutMs = 5000;
    // Longest "SamplingSizeAvailable" text read.
    static constexpr std::size_t kSamplingSizeAvailableMax = 128;

    // Receives "<model>,<id>" when the device's capture lost its connection:
    // the owner closes the device and opens it again. Runs on the capture
    // thread.
    using ReopenRequest = std::function<void(const std::string& model_and_id)>;

    // key: "model,id,kind,address". Takes the name from the device-name table.
    QmDaqDevice(const std::string& key, const QmDaqDeviceServices& services, ReopenRequest reopen_request = {});
    ~QmDaqDevice() override;
    QmDaqDevice(const QmDaqDevice&) = delete;
    QmDaqDevice& operator=(const QmDaqDevice&) = delete;

    // Opens the context, builds the parts' catalogues and servers, reports
    // DeviceAddEvent and starts the request servers. Throws std::invalid_argument
    // (key, name), iiopp::error, zmq::error_t or std::exception; the caller
    // then releases the object.
    void Open();

    // The RequestHandler of the task request server.
    std::string OnRequestMsg(const std::string& operation, const std::vector<std::string>& args);

    // The task records, copied; safe from any thread.
    std::vector<TaskRecordView> GetTaskRecords() const { return tasks_->GetTaskRecords(); }
    // The capture was started and its thread still runs.
    bool CaptureAlive() const { return tasks_->CaptureAlive(); }

    const std::string& Name() const { return name_; }
    const std::string& Uri() const { return uri_; }
    const std::string& Model() const { return model_; }
    std::uint64_t SamplingSizeMin() const { return sampling_size_min_; }
    std::uint64_t SamplingSizeMax() const { return sampling_size_max_; }
    int AdcIndex() const { return adc_index_; }
    int DacIndex() const { return dac_index_; }

    // "min~max" into the two limits; false for another count of fields.
    // Throws std::invalid_argument / std::out_of_range for a field that is
    // not an unsigned decimal number.
    static bool ParseSamplingSizeAvailable(const std::string& text, std::uint64_t& min, std::uint64_t& max);

private:
    void FindParts();
    // Reads the part's attributes and channels into info and starts its
    // attribute server (type: QmDeviceConfiger::kInputPart or kOutputPart).
    iiopp::Device StartPart(int index, int type, std::shared_ptr<QmDeviceInfo>& info,
                            std::shared_ptr<QmDeviceConfiger>& configer);
    void ReadSamplingLimits(const iiopp::Device& adc);
    void ReportDeviceAddEvent();
    void ReportDeviceRemoveEvent();

    // DeviceTaskActions
    std::unique_ptr<DeviceCapture> StartCapture(const std::string& channel_text) override;
    std::shared_ptr<DeviceOutput> StartOutput(const std::string& task, const std::string& dac_channels) override;
    void ReportDeviceChannelEvent(const std::string& channels) override;
    std::string HardwareChannels() const override;
    invoke_result WriteSetting(const std::string& channel, const std::string& attribute,
                               const std::string& value) override;
    std::optional<std::string> ReadSetting(const std::string& channel, const std::string& attribute) override;

    std::shared_ptr<iiopp::Context> context_;
    std::vector<std::string> key_fields_;
    // Asks for this device's reopen; empty without a reopen request.
    std::function<void()> ConnectionLost() const;

    GlobalTaskEventReporter& events_;
    qm_capture::ChannelDataBus& bus_;
    const DaemonContexts contexts_;
    ReopenRequest reopen_request_;
    std::string model_;
    std::string id_;
    std::string uri_;
    std::string name_;
    std::uint64_t sampling_size_min_ = 0;
    std::uint64_t sampling_size_max_ = 0;
    // Why the sampling range is unknown; an input start is refused with it.
    std::optional<coded_error> sampling_limits_error_;
    int adc_index_ = -1;
    int dac_index_ = -1;
    std::shared_ptr<QmDeviceInfo> adc_info_;
    std::shared_ptr<QmDeviceInfo> dac_info_;
    std::shared_ptr<QmDeviceConfiger> adc_configer_;
    std::shared_ptr<QmDeviceConfiger> dac_configer_;
    std::unique_ptr<DeviceTaskTable> tasks_;
    std::unique_ptr<ZmqReplier> task_replier_;
    std::unique_ptr<DeviceConfigProxy> proxy_;
};

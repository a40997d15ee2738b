/*
 * Drives one DAQ device reached through iiopp as a task host. The key "model,id,scheme,address"
 * provides the names and the URI. Open creates the context, finds the input and output parts by
 * name, starts an attribute server for each part, binds a config proxy and the task request
 * server, and reports the device as added. The object serves as DeviceTaskActions for its
 * DeviceTaskTable, wrapping CollectData as the capture and SetData as each output. The destructor
 * stops every server first, then reports removal, and only then frees the tasks and finally the
 * context they use.
 */
#include "TaskManager/device/QmDaqDevice.h"

#include <fmt/format.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstring>
#include <functional>
#include <initializer_list>
#include <optional>
#include <stdexcept>
#include <thread>

#include "TaskManager/capture/CollectData.h"
#include "TaskManager/device/DeviceConfigProxy.h"
#include "TaskManager/device/DeviceNameManager.h"
#include "TaskManager/device/NumericAttributes.h"
#include "TaskManager/device/QmDeviceConfiger.h"
#include "TaskManager/device/QmDeviceInfo.h"
#include "TaskManager/capture/SetData.h"
#include "common/attribute_names.h"
#include "common/output_write.h"
#include "common/coded_error.h"
#include "common/endpoints.h"
#include "common/global_task_event.h"
#include "common/log.h"
#include "common/string_util.h"
#include "common/zmq_replier.h"
#include "platform/endpoint_name.h"

namespace {

// Owns the CollectData and forwards the three DeviceCapture queries to it.
class CaptureRun : public DeviceCapture {
public:
    explicit CaptureRun(std::unique_ptr<CollectData> capture) : capture_(std::move(capture)) {}
    bool ended() const override { return capture_->ended(); }
    void stop() noexcept override { capture_->stop(); }
    std::uint64_t block_values() const override { return capture_->block_values(); }

private:
    std::unique_ptr<CollectData> capture_;
};

// Held through shared_ptr by the task record, so the SetData thread runs until the last owner lets
// go.
class OutputRun : public DeviceOutput {
public:
    explicit OutputRun(std::unique_ptr<SetData> output) : output_(std::move(output)) {}
    std::string key() const override { return output_->key(); }

private:
    std::unique_ptr<SetData> output_;  // its destructor stops and joins the thread
};

// Because of noexcept and the catch-all, an exception from a stop is logged and can never escape a
// thread function and end the process.
void RunLogged(const std::function<void()>& stop) noexcept
{
    try {
        stop();
    } catch (const std::exception& e) {
        LogError("QmDaqDevice, stop failed, std::exception, msg = \"{}\"", e.what());
    } catch (...) {
        LogError("QmDaqDevice, stop failed, unknown exception");
    }
}

// Runs the stops side by side and waits for all of them.
void StopTogether(std::initializer_list<std::function<void()>> stops) noexcept
{
    // Each thread copies its std::function, so the stops stay valid after the initializer list is
    // gone.
    std::vector<std::thread> threads;
    for (const auto& stop : stops) {
        try {
            threads.emplace_back(RunLogged, stop);
        } catch (...) {
            // If a thread cannot be created, this stop runs inline and finishes before the next
            // one is launched.
            RunLogged(stop);  // no thread to be had: stop it here
        }
    }
    for (auto& thread : threads)
        thread.join();
}

}  // namespace

QmDaqDevice::QmDaqDevice(const std::string& key, const QmDaqDeviceServices& services, ReopenRequest reopen_request)
    : key_fields_(Split(key, ",")),
      events_(services.events),
      bus_(services.bus),
      contexts_(services.contexts),
      reopen_request_(std::move(reopen_request))
{
    if (key_fields_.size() >= 1) model_ = key_fields_[0];
    if (key_fields_.size() >= 2) id_ = key_fields_[1];
    if (key_fields_.size() == 4) uri_ = fmt::format("{}:{}", key_fields_[2], key_fields_[3]);
    // A lookup failure leaves the name empty rather than partly set; Open then tests it as an
    // endpoint name.
    if (!services.names.GetDeviceName(model_, id_, name_)) name_.clear();
    // The table must exist before the replier is created, because the replier's handler forwards
    // every request to it.
    tasks_ = std::make_unique<DeviceTaskTable>(name_, uri_, static_cast<DeviceTaskActions&>(*this));
    // The replier is only created here; it is started in Open, after the parts and the proxy
    // exist.
    task_replier_ = std::make_unique<ZmqReplier>(
        FormatEndpoint(DeviceTaskRequestInprocEndpoint, name_), fmt::format("device<{},{}> task", name_, uri_),
        [this](const std::string& operation, const std::vector<std::string>& args) {
            return OnRequestMsg(operation, args);
        },
        contexts_.device_requests);
}

QmDaqDevice::~QmDaqDevice()
{
    // Each server notices a stop only after its receive time-out: wait for
    // them together rather than one after the other.
    StopTogether({
        [this] { task_replier_->Stop(); },
        [this] {
            if (proxy_) proxy_->Stop();
        },
        [this] {
            if (adc_configer_) adc_configer_->Stop();
        },
        [this] {
            if (dac_configer_) dac_configer_->Stop();
        },
    });
    // The proxy is destroyed only after all servers have stopped.
    proxy_.reset();  // frees its names
    ReportDeviceRemoveEvent();
    task_replier_.reset();
    adc_configer_.reset();
    dac_configer_.reset();
    adc_info_.reset();
    dac_info_.reset();
    // This runs after the task replier is stopped and reset, meeting Release's need that no
    // request can still arrive.
    tasks_->Release();  // the capture, then the records with their outputs
    // The context goes last, since the capture, the outputs and the configers were all made with
    // it.
    context_.reset();
}

void QmDaqDevice::Open()
{
    // A throw here or later in Open leaves the parts already started to the destructor, which
    // checks each one before stopping it.
    if (key_fields_.size() != 4) throw std::invalid_argument("invalid iioScanner device information.");
    // The name becomes part of endpoint paths.
    if (!platform::IsValidEndpointName(name_))
        throw std::invalid_argument(fmt::format("device<{},{}>, invalid device name", name_, uri_));

    context_ = iiopp::create_context_from_uri(uri_);
    // Keep a finite time-out: with none, a device that vanishes without
    // closing holds every request in flight, and the close waits on it.
    try {
        context_->set_timeout(kDeviceTimeoutMs);
    } catch (const iiopp::error& e) {
        if (e.code().value() != ENOSYS)  // a back end without time-outs
            throw;
    }
    // An index stays -1 when no part matches, which skips that part's setup below and makes
    // StartCapture or StartOutput throw.
    FindParts();

    // Only the input part has sampling limits; StartPart returns the iiopp device they are read
    // from.
    if (adc_index_ >= 0)
        ReadSamplingLimits(StartPart(adc_index_, QmDeviceConfiger::kInputPart, adc_info_, adc_configer_));
    if (dac_index_ >= 0) StartPart(dac_index_, QmDeviceConfiger::kOutputPart, dac_info_, dac_configer_);
    // Bound here, so that a name taken elsewhere fails the opening instead
    // of the proxy thread.
    proxy_ = std::make_unique<DeviceConfigProxy>(name_, uri_, adc_configer_ != nullptr, dac_configer_ != nullptr,
                                                 contexts_.device_requests);

    // The add event carries the sampling range, which is 0~0 when the limits could not be read.
    ReportDeviceAddEvent();
    task_replier_->Start();
    // Start does not throw when the bind fails, so serving is checked explicitly and the failure
    // turns into an exception from Open.
    if (!task_replier_->IsServing())
        throw std::runtime_error(fmt::format("device<{},{}>, task request server not bound", name_, uri_));
    proxy_->Start();
}

void QmDaqDevice::FindParts()
{
    const unsigned count = context_->devices_count();
    // The scan stops once both parts are found; for each part the first device whose name contains
    // the tag wins.
    for (unsigned i = 0; i < count && (adc_index_ < 0 || dac_index_ < 0); ++i) {
        const auto device = context_->device(i);
        // A device the context cannot give, or one without a name, is skipped.
        const char* name = device ? device->name() : nullptr;
        if (!name) continue;
        if (adc_index_ < 0 && std::strstr(name, "_adc")) adc_index_ = static_cast<int>(i);
        if (dac_index_ < 0 && std::strstr(name, "_dac")) dac_index_ = static_cast<int>(i);
    }
}

bool QmDaqDevice::ParseSamplingSizeAvailable(const std::string& text, std::uint64_t& min, std::uint64_t& max)
{
    return qm_device::ParseSamplingSizeAvailable(text, min, max);
}

iiopp::Device QmDaqDevice::StartPart(int index, int type, std::shared_ptr<QmDeviceInfo>& info,
                                     std::shared_ptr<QmDeviceConfiger>& configer)
{
    // A copy of the handle is kept, so it can be returned after the configer is set up.
    iiopp::Device device = *context_->device(static_cast<unsigned>(index));
    // The info is filled completely before it is published through the caller's pointer and shared
    // with the configer.
    auto read = std::make_shared<QmDeviceInfo>();
    read->SetDeviceAttributes(device);
    read->SetChannels(device);
    info = read;
    // ConnectionLost gives the configer a way to ask for a reopen without holding this object.
    configer = std::make_shared<QmDeviceConfiger>(contexts_.device_requests, name_, uri_, context_, index, info, type,
                                                  ConnectionLost());
    // The input part's writes are checked against the running capture.
    if (type == QmDeviceConfiger::kInputPart) configer->SetClaim(tasks_->Claim());
    configer->Start();
    // A part whose server did not bind fails the whole Open.
    if (!configer->IsServing())
        throw std::runtime_error(fmt::format("device<{},{}>, {} attribute server not bound", name_, uri_,
                                             type == QmDeviceConfiger::kInputPart ? "input" : "output"));
    return device;
}

void QmDaqDevice::ReadSamplingLimits(const iiopp::Device& adc)
{
    constexpr const char* kAttr = qm_attr::kSamplingSizeAvailable;
    const auto attr = adc.attr(kAttr);
    // A missing attribute does not fail Open: the error is stored and thrown by every later
    // StartCapture.
    if (!attr) {
        LogError("device<{},{}>, read attribute failed, attr = \"{}\"", name_, uri_, kAttr);
        sampling_limits_error_ =
            coded_error(ErrorCode::NoSuchDeviceAttribute,
                        fmt::format("device<{},{}>, attribute \"{}\" is missing: {}", name_, uri_, kAttr,
                                    make_invoke_result(ErrorCode::NoSuchDeviceAttribute).message));
        return;
    }
    // The extra zeroed byte guarantees a terminator; strnlen also caps the length at what may have
    // been read.
    char buffer[kSamplingSizeAvailableMax + 1] = {};
    attr->read(buffer, kSamplingSizeAvailableMax);
    const std::string text(buffer, strnlen(buffer, kSamplingSizeAvailableMax));
    bool parsed = false;
    try {
        parsed = ParseSamplingSizeAvailable(text, sampling_size_min_, sampling_size_max_);
    } catch (const std::exception& e) {
        // A field that is not a number, or too large, fails Open, unlike a missing attribute or a
        // bad range shape.
        throw std::invalid_argument(
            fmt::format("device<{},{}>, attribute \"{}\" = \"{}\", {}", name_, uri_, kAttr, text, e.what()));
    }
    if (!parsed) {
        LogError("device<{},{}>, parse SamplingSizeAvailable failed, value = \"{}\"", name_, uri_, text);
    } else if (!qm_device::SamplingRangeIsValid(sampling_size_min_, sampling_size_max_)) {
        LogError("device<{},{}>, SamplingSizeAvailable is an empty range, value = \"{}\"", name_, uri_, text);
        parsed = false;
    }
    if (!parsed) {
        // Zeroing keeps a half-parsed range from being reported in the add event.
        sampling_size_min_ = sampling_size_max_ = 0;
        sampling_limits_error_ = coded_error(
            ErrorCode::InvalidArgument,
            fmt::format("device<{},{}>, attribute \"{}\" = \"{}\", not a range \"min~max\"", name_, uri_, kAttr, text));
    }
}

std::string QmDaqDevice::OnRequestMsg(const std::string& operation, const std::vector<std::string>& args)
{
    return tasks_->OnRequestMsg(operation, args);
}

void QmDaqDevice::ReportDeviceAddEvent()
{
    ReportGlobalTaskEvent(events_, "ReportDeviceAddEvent", [this] {
        std::optional<AdcEventInfo> adc;
        std::optional<DacEventInfo> dac;
        // An event section is present only for the parts that were found.
        if (adc_info_) adc = AdcEventInfo{adc_info_->channels_text, sampling_size_min_, sampling_size_max_};
        if (dac_info_) dac = DacEventInfo{dac_info_->channels_text};
        return WriteTaskEvent(DeviceAddEvent{name_, uri_, model_, id_, adc, dac});
    });
}

void QmDaqDevice::ReportDeviceRemoveEvent()
{
    ReportGlobalTaskEvent(events_, "ReportDeviceRemoveEvent", [this] {
        return WriteTaskEvent(DeviceRemoveEvent{name_, uri_});
    });
}

void QmDaqDevice::ReportDeviceChannelEvent(const std::string& channels)
{
    ReportGlobalTaskEvent(events_, "ReportDeviceChannelEvent", [&] {
        return WriteTaskEvent(DeviceChannelEvent{name_, uri_, channels});
    });
}

std::string QmDaqDevice::HardwareChannels() const
{
    return adc_info_ ? adc_info_->channels_text : std::string();
}

invoke_result QmDaqDevice::WriteSetting(const std::string& channel, const std::string& attribute,
                                        const std::string& value)
{
    // Without an input part the write is refused with NotSupported.
    if (!adc_configer_) return make_exception_result(ErrorCode::NotSupported, "the device has no input part");
    return adc_configer_->WriteSetting(channel, attribute, value);
}

std::optional<std::string> QmDaqDevice::ReadSetting(const std::string& channel, const std::string& attribute)
{
    // With no input part, nothing can be read.
    if (!adc_configer_) return std::nullopt;
    return adc_configer_->ReadSetting(channel, attribute);
}

std::function<void()> QmDaqDevice::ConnectionLost() const
{
    if (!reopen_request_) return {};
    // The lambda captures copies of the request and of "model,id", so it can run after this object
    // is gone; an empty function means reopening is not possible.
    return [request = reopen_request_, model_and_id = model_ + "," + id_] { request(model_and_id); };
}

std::unique_ptr<DeviceCapture> QmDaqDevice::StartCapture(const std::string& channel_text)
{
    if (adc_index_ < 0) throw std::runtime_error(fmt::format("device<{},{}> has no input part", name_, uri_));
    // Without its sampling range no task can check its sampling size.
    if (sampling_limits_error_) throw *sampling_limits_error_;
    // Each capture uses the shared context and the input part's index.
    auto capture = std::make_unique<CollectData>(bus_, contexts_.channel_data, name_, uri_, channel_text, context_,
                                                 static_cast<unsigned>(adc_index_), ConnectionLost());
    // Channels are enabled before starting, so the capture thread begins with its channel set in
    // place; a throw from either step destroys the CollectData before it is wrapped.
    capture->enable_channels();
    capture->start();
    return std::make_unique<CaptureRun>(std::move(capture));
}

std::shared_ptr<DeviceOutput> QmDaqDevice::StartOutput(const std::string& task, const std::string& dac_channels)
{
    if (dac_index_ < 0) throw std::runtime_error(fmt::format("device<{},{}> has no output part", name_, uri_));
    // A key of this start alone: blocks written for an earlier task of the
    // name, in this daemon or one before, never reach this one.
    auto output = std::make_unique<SetData>(task, name_, uri_, dac_channels, context_,
                                            static_cast<unsigned>(dac_index_), qm_protocol::MakeOutputKey());
    // Prepare comes before start; a throw from either step destroys the SetData, so no output is
    // returned.
    output->prepare();
    output->start();
    return std::make_shared<OutputRun>(std::move(output));
}

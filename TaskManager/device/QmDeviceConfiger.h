// Attribute server of one part of an open device: answers the device and
// channel attribute requests on "inproc://adc_config,{}" (input part) or
// "inproc://dac_config,{}" (output part).
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "TaskManager/device/NumericAttributes.h"
#include "TaskManager/device/QmDeviceInfo.h"
#include "TaskManager/device/SettingClaim.h"
#include "common/invoke_result.h"
#include "common/zmq_replier.h"
#include "iio/iiopp.h"

class QmDeviceConfiger {
public:
    static constexpr int kInputPart = 0;
    static constexpr int kOutputPart = 1;

    // Throws std::logic_error("invalid device type") for a type other than 0 or 1.
    // The replier is made here and started by Start.
    // connection_lost runs when an exchange finds the device's connection
    // gone, so that its owner has the device closed and opened again.
    // requests: the context the replier serves in.
    QmDeviceConfiger(const std::shared_ptr<zmq::context_t>& requests, std::string name, std::string uri,
                     std::shared_ptr<iiopp::Context> context, uint64_t index, std::shared_ptr<const QmDeviceInfo> info,
                     int type, std::function<void()> connection_lost = {});

    // Writes that would change what a running capture measures are refused
    // (the input part's claim); without one every write goes through.
    void SetClaim(std::shared_ptr<SettingClaim> claim) { claim_ = std::move(claim); }

    // A task's setting written at its start by a caller that holds the
    // claim's lock; the checks of the set requests, no claim check.
    invoke_result WriteSetting(const std::string& channel, const std::string& attr, const std::string& value);
    // The present value of a setting; nothing when it cannot be read.
    std::optional<std::string> ReadSetting(const std::string& channel, const std::string& attr) const;

    QmDeviceConfiger(const QmDeviceConfiger&) = delete;
    QmDeviceConfiger& operator=(const QmDeviceConfiger&) = delete;

    void Start() { replier_->Start(); }
    void Stop() { replier_->Stop(); }
    // False when the replier could not bind its endpoint (or was stopped).
    bool IsServing() const { return replier_->IsServing(); }
    const std::string& Endpoint() const { return replier_->Endpoint(); }

    std::string OnRequestMsg(const std::string& operation, const std::vector<std::string>& args);

private:
    // The four requests, reached through OnRequestMsg's table, which has
    // checked the argument count.
    invoke_result InvokeQmDaqGetDeviceAttribute(const std::vector<std::string>& args);
    invoke_result InvokeQmDaqSetDeviceAttribute(const std::vector<std::string>& args);
    invoke_result InvokeQmDaqGetDeviceChannelAttribute(const std::vector<std::string>& args);
    invoke_result InvokeQmDaqSetDeviceChannelAttribute(const std::vector<std::string>& args);

    // The writes behind the set requests, checked, without the claim.
    invoke_result SetDeviceAttribute(const std::string& attr, const std::string& value);
    invoke_result SetChannelAttribute(const std::string& channel, const std::string& attr, const std::string& value);
    // Runs write under the claim's lock unless it would change a claimed
    // setting.
    template <class Write>
    invoke_result Guarded(const std::string& channel, const std::string& attr, const std::string& value, Write&& write);

    // Reads and writes of the part's attributes; failures throw iiopp::error.
    iiopp::Device PartDevice() const;
    // Name and storage bytes of every input scan channel of the part.
    std::vector<qm_device::StoredChannel> InputChannelStorage() const;
    iiopp::Channel PartChannel(int index) const;
    size_t ReadDeviceAttr(const std::string& attr, char* buffer, size_t size) const;
    size_t WriteDeviceAttr(const std::string& attr, const std::string& value) const;
    size_t ReadChannelAttr(int index, const std::string& attr, char* buffer, size_t size) const;
    size_t WriteChannelAttr(int index, const std::string& attr, const std::string& value) const;
    // Runs one device exchange; a lost connection asks for the device's reopen.
    template <class F>
    size_t Exchange(F&& exchange) const;

    std::string name_;
    std::string uri_;
    std::shared_ptr<iiopp::Context> context_;
    uint64_t index_;
    std::shared_ptr<const QmDeviceInfo> info_;
    int type_;
    std::function<void()> connection_lost_;
    std::shared_ptr<SettingClaim> claim_;
    std::unique_ptr<ZmqReplier> replier_;
};

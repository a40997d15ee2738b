/*
 * Serves one part (input or output) of a device: attribute requests arrive on an inproc endpoint
 * made from the device name, and OnRequestMsg dispatches four operations. Catalogue queries are
 * answered from the QmDeviceInfo text; other reads look up the IIO attribute and read it into a
 * zeroed buffer. Writes first check that the attribute exists, that the value is not empty, the
 * numeric rules and, for an input part's resolution, the channels' storage. Some writes then pass
 * the setting claim. Every device exchange goes through Exchange, which asks for a reopen on
 * connection loss and rethrows. WriteSetting and ReadSetting give direct access without the
 * request layer.
 */
#include "TaskManager/device/QmDeviceConfiger.h"

#include <cerrno>
#include <cstring>
#include <stdexcept>

#include <fmt/format.h>

#include "TaskManager/capture/ConnectionLoss.h"
#include "TaskManager/capture/IioAccess.h"
#include "TaskManager/device/NumericAttributes.h"
#include "common/catch_result.h"
#include "common/data_folder.h"
#include "common/endpoints.h"
#include "common/attribute_names.h"
#include "common/error_codes.h"
#include "common/log.h"
#include "common/request_table.h"
#include "common/string_util.h"

namespace {

// Reads fill a zeroed buffer of this size, and a read value is cut at this length.
constexpr size_t kReadBufferSize = 4096;

const std::string kAttributes = qm_attr::kAttributes;
const std::string kChannels = qm_attr::kChannels;
const std::string kAddress = qm_attr::kAddress;
const std::string kResolution = qm_attr::kResolution;
// The output-part names carry AoutPrefix; both parts accept both forms.
const std::string kAoutAttributes = std::string(AoutPrefix) + kAttributes;
const std::string kAoutChannels = std::string(AoutPrefix) + kChannels;
const std::string kAoutAddress = std::string(AoutPrefix) + kAddress;

// Changes ASCII letters only: "abc1" gives "ABC1".
std::string ToUpper(std::string text)
{
    for (char& c : text) {
        if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    }
    return text;
}
// The channel argument that asks for the channel list: the constants in upper case.
const std::string kChannelsUpper = ToUpper(kChannels);
const std::string kAoutChannelsUpper = ToUpper(kAoutChannels);

invoke_result TextResult(const std::string& text)
{
    // The result code is the text's length.
    return {static_cast<int32_t>(text.size()), text};
}

// The value read into a zeroed buffer, up to its first zero byte (at most the buffer).
std::string BufferText(const char* buffer)
{
    // strnlen bounds the scan: a buffer filled without a zero byte yields exactly kReadBufferSize
    // characters.
    return std::string(buffer, strnlen(buffer, kReadBufferSize));
}

// A written value (its fields rejoined by the request table) counts as empty
// when its first field is.
bool FirstFieldEmpty(const std::string& value)
{
    // Example: ",5" counts as empty, "5," does not.
    return value.empty() || value.front() == ',';
}

// Logs a failed attribute read or write: "<where>, <action>, <kind>, msg = \"<text>\"",
// or "<where>, <action>, unknown exception".
void LogAttrFailure(const std::string& where, const char* action, int code, const char* text)
{
    if (code == Code(ErrorCode::UnknownException))
        LogError(fmt::format("{}, {}, unknown exception", where, action));
    else
        LogError(fmt::format("{}, {}, {}, msg = \"{}\"", where, action, ExceptionKindName(code), text));
}

}  // namespace

// The part's IIO device, taken from the context by the part's index.
iiopp::Device QmDeviceConfiger::PartDevice() const
{
    // Looked up on every call rather than kept; a missing index raises ENODEV through throw_error.
    auto device = context_->device(static_cast<unsigned>(index_));
    if (!device) iiopp::impl::throw_error(ENODEV, "iio_context_get_device");
    return *device;
}

std::vector<qm_device::StoredChannel> QmDeviceConfiger::InputChannelStorage() const
{
    std::vector<qm_device::StoredChannel> stored;
    const iiopp::Device device = PartDevice();
    for (unsigned i = 0; i < device.channels_count(); ++i) {
        auto channel = device.channel(i);
        // Only input scan channels are listed, by name or, without one, by id, each with its
        // storage size.
        if (!channel || channel->is_output() || !capture_iio::IsScanChannel(*channel)) continue;
        stored.push_back({channel->name() ? channel->name() : channel->id(), capture_iio::StorageBytes(*channel)});
    }
    return stored;
}

iiopp::Channel QmDeviceConfiger::PartChannel(int index) const
{
    auto channel = PartDevice().channel(static_cast<unsigned>(index));
    if (!channel) iiopp::impl::throw_error(ENOENT, "iio_device_get_channel");
    return *channel;
}

// A broken control connection stays broken until the context is made anew:
// ask for the device to be closed and opened again, as a capture does.
template <class F>
size_t QmDeviceConfiger::Exchange(F&& exchange) const
{
    try {
        return exchange();
    } catch (const iiopp::error& e) {
        // The callback runs only for connection-loss codes and when one was given; the error is
        // rethrown in every case.
        if (qm_capture::IsConnectionLoss(e.code().value()) && connection_lost_) {
            LogError(fmt::format("device<{},{}>, control connection lost, reopen requested", name_, uri_));
            connection_lost_();
        }
        throw;
    }
}

// Attributes are looked up by their exact name before each read or write.
size_t QmDeviceConfiger::ReadDeviceAttr(const std::string& attr, char* buffer, size_t size) const
{
    auto found = PartDevice().attr(attr);
    // A missing attribute fails with ENOENT before any exchange, so it never requests a reopen.
    if (!found) iiopp::impl::throw_error(ENOENT, "iio_device_attr_read");
    return Exchange([&] { return found->read(buffer, size); });
}

size_t QmDeviceConfiger::WriteDeviceAttr(const std::string& attr, const std::string& value) const
{
    auto found = PartDevice().attr(attr);
    if (!found) iiopp::impl::throw_error(ENOENT, "iio_device_attr_write");
    return Exchange([&] { return found->write(value.c_str()); });
}

size_t QmDeviceConfiger::ReadChannelAttr(int index, const std::string& attr, char* buffer, size_t size) const
{
    auto found = PartChannel(index).attr(attr);
    if (!found) iiopp::impl::throw_error(ENOENT, "iio_channel_attr_read");
    return Exchange([&] { return found->read(buffer, size); });
}

size_t QmDeviceConfiger::WriteChannelAttr(int index, const std::string& attr, const std::string& value) const
{
    auto found = PartChannel(index).attr(attr);
    if (!found) iiopp::impl::throw_error(ENOENT, "iio_channel_attr_write");
    return Exchange([&] { return found->write(value.c_str()); });
}

QmDeviceConfiger::QmDeviceConfiger(const std::shared_ptr<zmq::context_t>& requests, std::string name, std::string uri,
                                   std::shared_ptr<iiopp::Context> context, uint64_t index,
                                   std::shared_ptr<const QmDeviceInfo> info, int type,
                                   std::function<void()> connection_lost)
    : name_(std::move(name)),
      uri_(std::move(uri)),
      context_(std::move(context)),
      index_(index),
      info_(std::move(info)),
      type_(type),
      connection_lost_(std::move(connection_lost))
{
    // Any type other than the two part kinds is refused before an endpoint is made.
    if (type_ != kInputPart && type_ != kOutputPart) throw std::logic_error("invalid device type");
    auto endpoint = MakeCheckedEndpoint(type_ == kInputPart ? AdcConfigInprocEndpoint : DacConfigInprocEndpoint, name_);
    // An empty endpoint from MakeCheckedEndpoint means the name cannot form one.
    if (!endpoint) throw std::invalid_argument(fmt::format("invalid device name \"{}\"", name_));
    std::string display = fmt::format("device<{},{},{}>", name_, uri_, type_ == kInputPart ? "adc" : "dac");
    // The handler captures this, so requests reach this object's members on the replier's thread.
    replier_ = std::make_unique<ZmqReplier>(
        *endpoint, std::move(display),
        [this](const std::string& operation, const std::vector<std::string>& args) {
            return OnRequestMsg(operation, args);
        },
        requests);
}

std::string QmDeviceConfiger::OnRequestMsg(const std::string& operation, const std::vector<std::string>& args)
{
    // The device read alone answers a missing argument with ArgumentEmpty.
    static constexpr RequestEntry<QmDeviceConfiger> kRequests[] = {
        Serve(qm_protocol::kGetDeviceAttribute, &QmDeviceConfiger::InvokeQmDaqGetDeviceAttribute,
              ErrorCode::ArgumentEmpty),
        Serve(qm_protocol::kSetDeviceAttribute, &QmDeviceConfiger::InvokeQmDaqSetDeviceAttribute),
        Serve(qm_protocol::kGetDeviceChannelAttribute, &QmDeviceConfiger::InvokeQmDaqGetDeviceChannelAttribute),
        Serve(qm_protocol::kSetDeviceChannelAttribute, &QmDeviceConfiger::InvokeQmDaqSetDeviceChannelAttribute),
    };
    return DispatchRequestReply(kRequests, *this, operation, args);
}

invoke_result QmDeviceConfiger::InvokeQmDaqGetDeviceAttribute(const std::vector<std::string>& args)
{
    const std::string& attr = args[0];
    // Catalogue names are answered from the cached text without touching the device.
    if (attr == kAttributes || attr == kAoutAttributes) return TextResult(info_->attributes_text);
    if (attr == kChannels || attr == kAoutChannels) return TextResult(info_->channels_text);
    if (attr == kAddress || attr == kAoutAddress) return TextResult(uri_);
    if (!info_->HasAttribute(attr)) {
        LogError(fmt::format("device<{},{}>, attrName<{}>, read, device has no such attribute.", name_, uri_,
                             LogText(attr)));
        return make_invoke_result(ErrorCode::NoSuchDeviceAttribute);
    }
    return CatchAsResult(
        [&]() -> invoke_result {
            // n, the count returned by the read, becomes the result code; the text stops at the
            // first zero byte.
            char buffer[kReadBufferSize] = {};
            size_t n = ReadDeviceAttr(attr, buffer, sizeof buffer);
            return {static_cast<int32_t>(n), BufferText(buffer)};
        },
        [&](int code, const char* text) {
            LogAttrFailure(fmt::format("device<{},{}>, attrName<{}>", name_, uri_, LogText(attr)), "read", code, text);
        });
}

invoke_result QmDeviceConfiger::InvokeQmDaqSetDeviceAttribute(const std::vector<std::string>& args)
{
    const std::string& attr = args[0];
    // Checks run in this order: the attribute exists, then the value's first field is not empty,
    // then the numeric rules.
    if (!info_->HasAttribute(attr)) return make_invoke_result(ErrorCode::NoSuchDeviceAttribute);
    const std::string& value = args[1];
    if (FirstFieldEmpty(value)) return make_invoke_result(ErrorCode::DeviceAttributeEmpty);
    // A value refused as such is refused before the claim is looked at.
    if (qm_device::CheckNumericAttribute(attr, value, false)) return SetDeviceAttribute(attr, value);
    // An empty channel marks a device attribute for the claim.
    return Guarded({}, attr, value, [&] { return SetDeviceAttribute(attr, value); });
}

invoke_result QmDeviceConfiger::SetDeviceAttribute(const std::string& attr, const std::string& value)
{
    // The checks are repeated here because WriteSetting reaches this method without the request
    // checks. Only a wholly empty value is refused here.
    if (!info_->HasAttribute(attr)) return make_invoke_result(ErrorCode::NoSuchDeviceAttribute);
    if (value.empty()) return make_invoke_result(ErrorCode::DeviceAttributeEmpty);
    auto refused = qm_device::CheckNumericAttribute(attr, value, false);
    // The storage check runs only on the input part, only for the resolution, and only after the
    // numeric rules passed.
    if (!refused && type_ == kInputPart && attr == kResolution) {
        // A resolution is of use only when the capture's element width is
        // the storage of every input channel a task may list.
        try {
            refused = qm_device::CheckResolutionForChannels(value, InputChannelStorage());
        } catch (const iiopp::error& e) {
            LogError(fmt::format("device<{},{}>, attrName<{}>, write, iiopp::error, msg = \"{}\"", name_, uri_,
                                 LogText(attr), e.what()));
            // An IIO failure while listing the channels answers IioError, and nothing is written.
            return make_exception_result(ErrorCode::IioError, e.what());
        }
    }
    if (refused) {
        LogError(fmt::format("device<{},{}>, attrName<{}>, write refused, {}", name_, uri_, LogText(attr), *refused));
        return make_exception_result(ErrorCode::InvalidArgument, *refused);
    }
    // CatchAsResult turns a thrown error into a result and passes its code and text to the logger;
    // success returns the written count with "success".
    return CatchAsResult(
        [&]() -> invoke_result {
            size_t n = WriteDeviceAttr(attr, value);
            return {static_cast<int32_t>(n), "success"};
        },
        [&](int code, const char* text) {
            LogAttrFailure(fmt::format("device<{},{}>, attrName<{}>", name_, uri_, LogText(attr)), "write", code, text);
        });
}

template <class Write>
invoke_result QmDeviceConfiger::Guarded(const std::string& channel, const std::string& attr, const std::string& value,
                                        Write&& write)
{
    // Without a claim the write goes straight through.
    if (!claim_) return write();
    // The hold lasts until return, covering both the comparison and the write.
    const SettingClaim::Hold hold = claim_->Lock();
    if (const auto running =
            claim_->Differs(channel, attr, value, [this](const auto& c, const auto& a) { return ReadSetting(c, a); })) {
        invoke_result refused = claim_->RefuseWrite(channel, attr, value, *running);
        LogError(fmt::format("device<{},{}>, write refused, {}", name_, uri_, refused.message));
        return refused;
    }
    return write();
}

invoke_result QmDeviceConfiger::WriteSetting(const std::string& channel, const std::string& attr,
                                             const std::string& value)
{
    // An empty channel selects the device attribute.
    return channel.empty() ? SetDeviceAttribute(attr, value) : SetChannelAttribute(channel, attr, value);
}

std::optional<std::string> QmDeviceConfiger::ReadSetting(const std::string& channel, const std::string& attr) const
{
    try {
        // Reads at most size - 1 bytes so the last byte of the zeroed buffer stays zero. An
        // unknown attribute or channel gives nothing without a log; a failed read gives nothing
        // and is logged.
        char buffer[kReadBufferSize] = {};
        if (channel.empty()) {
            if (!info_->HasAttribute(attr)) return std::nullopt;
            ReadDeviceAttr(attr, buffer, sizeof buffer - 1);
        } else {
            const int index = info_->GetChannelIndex(channel);
            if (index < 0 || !info_->ChannelHasAttribute(channel, attr)) return std::nullopt;
            ReadChannelAttr(index, attr, buffer, sizeof buffer - 1);
        }
        return BufferText(buffer);
    } catch (const std::exception& e) {
        LogError(fmt::format("device<{},{}>, {}, read failed, msg = \"{}\"", name_, uri_,
                             LogText(SettingName(channel, attr)), e.what()));
        return std::nullopt;
    }
}

invoke_result QmDeviceConfiger::InvokeQmDaqGetDeviceChannelAttribute(const std::vector<std::string>& args)
{
    const std::string& channel = args[0];
    const std::string& attr = args[1];
    // The channel argument is compared with the upper-case constants, and the channel list answers
    // it.
    if (channel == kChannelsUpper || channel == kAoutChannelsUpper) return TextResult(info_->channels_text);
    int index = info_->GetChannelIndex(channel);
    if (index < 0) return make_invoke_result(ErrorCode::NoSuchChannel);
    // The attribute name kAttributes asks for that channel's attribute list.
    if (attr == kAttributes) return TextResult(info_->GetChannelAttributes(channel));
    if (!info_->ChannelHasAttribute(channel, attr)) return make_invoke_result(ErrorCode::NoSuchChannelAttribute);
    return CatchAsResult(
        [&]() -> invoke_result {
            char buffer[kReadBufferSize] = {};
            size_t n = ReadChannelAttr(index, attr, buffer, sizeof buffer);
            return {static_cast<int32_t>(n), BufferText(buffer)};
        },
        [&](int code, const char* text) {
            LogAttrFailure(
                fmt::format("device<{},{}>, channel<{}>, attrName<{}>", name_, uri_, LogText(channel), LogText(attr)),
                "read", code, text);
        });
}

invoke_result QmDeviceConfiger::InvokeQmDaqSetDeviceChannelAttribute(const std::vector<std::string>& args)
{
    const std::string& channel = args[0];
    const std::string& attr = args[1];
    const std::string& value = args[2];
    // Checks run in this order: channel, attribute, first field of the value, then the numeric
    // rules, which bypass the claim on refusal as for device attributes.
    if (info_->GetChannelIndex(channel) < 0) return make_invoke_result(ErrorCode::NoSuchChannel);
    if (!info_->ChannelHasAttribute(channel, attr)) return make_invoke_result(ErrorCode::NoSuchChannelAttribute);
    if (FirstFieldEmpty(value)) return make_invoke_result(ErrorCode::ChannelAttributeEmpty);
    if (qm_device::CheckNumericAttribute(attr, value, true)) return SetChannelAttribute(channel, attr, value);
    return Guarded(channel, attr, value, [&] { return SetChannelAttribute(channel, attr, value); });
}

invoke_result QmDeviceConfiger::SetChannelAttribute(const std::string& channel, const std::string& attr,
                                                    const std::string& value)
{
    // The checks are repeated because WriteSetting calls this method directly; only a wholly empty
    // value is refused here.
    int index = info_->GetChannelIndex(channel);
    if (index < 0) return make_invoke_result(ErrorCode::NoSuchChannel);
    if (!info_->ChannelHasAttribute(channel, attr)) return make_invoke_result(ErrorCode::NoSuchChannelAttribute);
    if (value.empty()) return make_invoke_result(ErrorCode::ChannelAttributeEmpty);
    // The numeric rules run in channel mode, and a refusal returns InvalidArgument with its
    // message before any write.
    if (auto refused = qm_device::CheckNumericAttribute(attr, value, true)) {
        LogError(fmt::format("device<{},{}>, channel<{}>, attrName<{}>, write refused, {}", name_, uri_,
                             LogText(channel), LogText(attr), *refused));
        return make_exception_result(ErrorCode::InvalidArgument, *refused);
    }
    return CatchAsResult(
        [&]() -> invoke_result {
            size_t n = WriteChannelAttr(index, attr, value);
            return {static_cast<int32_t>(n), "success"};
        },
        [&](int code, const char* text) {
            LogAttrFailure(
                fmt::format("device<{},{}>, channel<{}>, attrName<{}>", name_, uri_, LogText(channel), LogText(attr)),
                "write", code, text);
        });
}

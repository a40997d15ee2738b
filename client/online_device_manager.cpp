/*
 * Keeps the cache of online device records. The constructor subscribes to device-list updates and
 * then fetches the list once. Every list, pushed or fetched, is compared with the previous one
 * under update_mutex_: removed names lose their record and the offline handler is told, and new
 * names or names without a record are queried over a fresh per-device requestor. Attribute calls
 * go through one cached requestor per device and require a record. Addresses given to add_device
 * are remembered so add_devices_again can send them to a later daemon.
 */
#include "client/online_device_manager.h"

#include <algorithm>
#include <atomic>
#include <iterator>
#include <regex>
#include <thread>

#include "common/data_folder.h"
#include "common/protocol.h"
#include "common/endpoints.h"
#include "common/error_codes.h"
#include "common/attribute_names.h"
#include "common/string_util.h"

namespace qm_module {

namespace {

using qm_attr::kAddress;
using qm_attr::kAttributes;
using qm_attr::kChannels;

std::string Aout(const std::string& name)
{
    return std::string(AoutPrefix) + name;
}

// The request text has no escaping: a comma would split the argument. (A
// device name is not sent; one with a comma has no record.)
bool AnyComma(std::initializer_list<const std::string*> texts)
{
    return std::any_of(texts.begin(), texts.end(),
                       [](const std::string* t) { return t->find(',') != std::string::npos; });
}

// This appends each channel as "device/channel".
void AppendChannels(std::vector<std::string>& out, const std::string& device, const std::vector<std::string>& names)
{
    for (const auto& c : names)
        out.push_back(device + "/" + c);
}

}  // namespace

device_endpoints device_endpoints::of_data_folder()
{
    return {QmDaqDeviceManagerEndpoint, QmDaqDeviceUpdateEndpoint, QmDaqIioDevicesEndpoint, QmDaqDeviceConfigEndpoint};
}

online_device_manager::online_device_manager(device_endpoints endpoints, offline_handler on_offline,
                                             RequestWatchMaker watch, TimeoutExplainer explain,
                                             std::shared_ptr<zmq::context_t> context)
    : endpoints_(std::move(endpoints)),
      on_offline_(std::move(on_offline)),
      watch_(std::move(watch)),
      explain_(std::move(explain)),
      context_(context ? std::move(context) : std::make_shared<zmq::context_t>(1))
{
    device_request_ =
        std::make_shared<ZmqRequestor>(endpoints_.device_manager, "device request", context_, kDeviceRequestTimeoutMs);
    device_request_->SetWatch(watch_);
    device_request_->SetTimeoutExplainer(explain_);
    device_update_ = std::make_unique<ZmqSubscriber>(
        endpoints_.device_update, "", "device update",
        [this](const std::string& names) { on_device_list_update(names); }, context_);
    iio_device_request_ = std::make_shared<ZmqRequestor>(endpoints_.iio_devices, "iio device request", context_,
                                                         kAddDeviceRequestTimeoutMs);
    iio_device_request_->SetWatch(watch_);
    iio_device_request_->SetTimeoutExplainer(explain_);
    // The subscriber starts before the first fetch, so an update published after that fetch is
    // still received.
    device_update_->Start();
    (void)get_devices();
}

online_device_manager::~online_device_manager()
{
    // The subscriber's thread ends before the records it updates go.
    device_update_.reset();
}

invoke_result online_device_manager::get_devices()
{
    // The tries share one request's time: a daemon that does not answer
    // costs it once.
    const CallDeadline deadline{std::chrono::milliseconds(kDeviceRequestTimeoutMs)};
    invoke_result reply;
    for (int i = 0; i < kGetDevicesTries; ++i) {
        // A daemon that ended meanwhile is followed by the next one: asked again.
        reply = device_request_->DoRequestAndGetReplyMsg(qm_protocol::kGetDevices.Text());
        // Retries happen only on failures other than DaemonNotStarted, and only while time
        // remains.
        if (reply.code >= 0 || reply.code == Code(ErrorCode::DaemonNotStarted) || CallDeadline::Over()) break;
    }
    // A daemon that did not answer says nothing about the devices: the
    // records (and the tasks reading from them) stay.
    if (reply.code >= 0) on_device_list_update(reply.message);
    return reply;
}

void online_device_manager::on_device_list_update(const std::string& names)
{
    // Pushed and fetched lists are serialised, so previous_names_ and the record set change
    // together.
    std::lock_guard update(update_mutex_);
    const auto current = SplitTo<std::set<std::string>>(names);
    std::vector<std::string> removed;
    // Both operands are std::set, so they are already sorted as set_difference needs.
    std::set_difference(previous_names_.begin(), previous_names_.end(), current.begin(), current.end(),
                        std::back_inserter(removed));
    // New names, and listed names whose first query failed: both are asked for.
    std::vector<std::string> to_query;
    for (const auto& name : current)
        if (!previous_names_.count(name) || !find_device(name)) to_query.push_back(name);
    previous_names_ = current;

    for (const auto& name : removed) {
        {
            std::unique_lock lock(records_mutex_);
            records_.erase(name);
        }
        // The handler runs after the record is gone and outside records_mutex_.
        if (on_offline_) on_offline_(name);
    }
    // The queries make network requests while update_mutex_ is still held, so a concurrent update
    // waits for them.
    for (const auto& name : to_query)
        query_new_device(name);
}

std::shared_ptr<ZmqRequestor> online_device_manager::make_device_requestor(const std::string& name) const
{
    // A name that MakeCheckedEndpoint refuses yields no requestor.
    const auto endpoint = MakeCheckedEndpoint(endpoints_.device_config, name);
    if (!endpoint) return nullptr;
    auto requestor =
        std::make_shared<ZmqRequestor>(*endpoint, "device<" + name + "> request", context_, kDeviceRequestTimeoutMs);
    requestor->SetWatch(watch_);
    requestor->SetTimeoutExplainer(explain_);
    return requestor;
}

void online_device_manager::query_new_device(const std::string& name)
{
    // A requestor of its own, not the cached one.
    const auto requestor = make_device_requestor(name);
    if (!requestor) return;  // a name no endpoint can carry has no record
    const auto ask = [&](const std::string& attribute) {
        return requestor->DoRequestAndGetReplyMsg(qm_protocol::kGetDeviceAttribute.Text(attribute));
    };
    invoke_result address = ask(kAddress);
    // The address is also tried under the AOUT prefix, for devices that answer only that way.
    // Without an address no record is made, and the next list update queries the name again.
    if (address.code < 0) {
        address = ask(Aout(kAddress));
        if (address.code < 0) return;
    }
    const auto text = [&](const std::string& attribute) {
        invoke_result r = ask(attribute);
        // A failed attribute query leaves its text empty rather than dropping the record.
        return r.code < 0 ? std::string() : std::move(r.message);
    };
    auto info = std::make_shared<online_device_info>();
    info->name = name;
    info->address = std::move(address.message);
    info->channels_reply = text(kChannels);
    info->attributes_reply = text(kAttributes);
    info->aout_channels_reply = text(Aout(kChannels));
    info->aout_attributes_reply = text(Aout(kAttributes));
    info->channels = Split(info->channels_reply);
    info->attributes = Split(info->attributes_reply);
    info->aout_channels = Split(info->aout_channels_reply);
    info->aout_attributes = Split(info->aout_attributes_reply);

    std::vector<std::string> channel_list;
    AppendChannels(channel_list, name, info->channels);
    AppendChannels(channel_list, name, info->aout_channels);
    info->channel_list = Join(channel_list);
    // The three built-in attribute names come first, then the device's own, then its AOUT ones.
    info->attribute_list = std::string(kAttributes) + "," + kChannels + "," + kAddress;
    if (!info->attributes_reply.empty()) info->attribute_list += "," + info->attributes_reply;
    if (!info->aout_attributes_reply.empty()) info->attribute_list += "," + info->aout_attributes_reply;

    std::unique_lock lock(records_mutex_);
    // emplace keeps an existing record if one is already stored under this name.
    records_.emplace(name, std::move(info));
}

std::shared_ptr<const online_device_info> online_device_manager::find_device(const std::string& name) const
{
    std::shared_lock lock(records_mutex_);
    const auto it = records_.find(name);
    // The shared_ptr keeps the record alive for the caller even if the name is erased meanwhile.
    return it == records_.end() ? nullptr : it->second;
}

std::shared_ptr<const online_device_info> online_device_manager::find_device_by_address(
    const std::string& address) const
{
    std::shared_lock lock(records_mutex_);
    // If two records share an address, the first by name is returned.
    for (const auto& [name, info] : records_)
        if (info->address == address) return info;
    return nullptr;
}

std::shared_ptr<ZmqRequestor> online_device_manager::get_device_requestor(const std::string& name)
{
    // Only a device with a record gets a requestor. It is made once per name and reused
    // afterwards.
    if (!find_device(name)) return nullptr;
    std::lock_guard lock(requestors_mutex_);
    auto& requestor = requestors_[name];
    if (!requestor) requestor = make_device_requestor(name);
    return requestor;
}

invoke_result online_device_manager::get_device_attribute(const std::string& device, const std::string& attribute)
{
    if (AnyComma({&attribute})) return make_invoke_result(ErrorCode::InvalidArgument);
    const auto requestor = get_device_requestor(device);
    if (!requestor) return make_invoke_result(ErrorCode::DeviceOffline);
    // These three are answered from the record, with the text length as the code.
    if (attribute == kAttributes || attribute == kChannels || attribute == kAddress) {
        const auto info = find_device(device);
        // The record can be erased between the two lookups.
        if (!info) return make_invoke_result(ErrorCode::DeviceOffline);
        const std::string& text = attribute == kAttributes ? info->attribute_list
                                  : attribute == kChannels ? info->channel_list
                                                           : info->address;
        return {static_cast<std::int32_t>(text.size()), text};
    }
    return requestor->DoRequestAndGetReplyMsg(qm_protocol::kGetDeviceAttribute.Text(attribute));
}

invoke_result online_device_manager::set_device_attribute(const std::string& device, const std::string& attribute,
                                                          const std::string& value)
{
    // The value may hold commas: the device joins its fields again.
    if (AnyComma({&attribute})) return make_invoke_result(ErrorCode::InvalidArgument);
    const auto requestor = get_device_requestor(device);
    if (!requestor) return make_invoke_result(ErrorCode::DeviceOffline);
    return requestor->DoRequestAndGetReplyMsg(qm_protocol::kSetDeviceAttribute.Text(attribute, value));
}

invoke_result online_device_manager::get_device_channel_attribute(const std::string& device, const std::string& channel,
                                                                  const std::string& attribute)
{
    if (AnyComma({&channel, &attribute})) return make_invoke_result(ErrorCode::InvalidArgument);
    const auto requestor = get_device_requestor(device);
    if (!requestor) return make_invoke_result(ErrorCode::DeviceOffline);
    return requestor->DoRequestAndGetReplyMsg(qm_protocol::kGetDeviceChannelAttribute.Text(channel, attribute));
}

invoke_result online_device_manager::set_device_channel_attribute(const std::string& device, const std::string& channel,
                                                                  const std::string& attribute,
                                                                  const std::string& value, int timeout_ms)
{
    // The value may hold commas: the device joins its fields again.
    if (AnyComma({&channel, &attribute})) return make_invoke_result(ErrorCode::InvalidArgument);
    const auto requestor = get_device_requestor(device);
    if (!requestor) return make_invoke_result(ErrorCode::DeviceOffline);
    const std::string request = qm_protocol::kSetDeviceChannelAttribute.Text(channel, attribute, value);
    // A negative timeout uses the requestor's own default.
    if (timeout_ms >= 0) return requestor->DoRequestWithin(request, timeout_ms);
    return requestor->DoRequestAndGetReplyMsg(request);
}

invoke_result online_device_manager::add_device(const std::string& address)
{
    static const std::regex ipv4(
        "^(?:[0-9]|[1-9][0-9]|1[0-9][0-9]|2[0-4][0-9]|25[0-5])"
        "(?:\\.(?:[0-9]|[1-9][0-9]|1[0-9][0-9]|2[0-4][0-9]|25[0-5])){3}$",
        std::regex::ECMAScript);
    // "255.255.255.255" at most; nothing longer reaches the pattern.
    constexpr std::size_t kLongestAddress = 15;
    if (address.size() > kLongestAddress || !std::regex_match(address, ipv4))
        return make_invoke_result(ErrorCode::InvalidIpv4Address);
    {
        std::lock_guard lock(added_mutex_);
        // The address is remembered before the request, and only once, even if the daemon then
        // fails to answer.
        if (std::find(added_.begin(), added_.end(), address) == added_.end()) added_.push_back(address);
    }
    return iio_device_request_->DoRequestAndGetReplyMsg(qm_protocol::kAddDevice.Text(address));
}

std::vector<std::string> online_device_manager::added_addresses() const
{
    std::lock_guard lock(added_mutex_);
    // The list is returned as a copy, so the caller iterates without holding added_mutex_.
    return added_;
}

void online_device_manager::add_devices_again(std::chrono::steady_clock::time_point deadline)
{
    for (const auto& address : added_addresses()) {
        // A daemon still coming up answers late or not yet: ask again until
        // it answers. Any answer counts: a device that is not there now is
        // kept by the daemon all the same and probed again later.
        for (;;) {
            const invoke_result reply =
                iio_device_request_->DoRequestAndGetReplyMsg(qm_protocol::kAddDevice.Text(address));
            // Only a timeout or socket error is retried. The one deadline covers all addresses, so
            // once it has passed each remaining address gets a single try.
            if ((reply.code != Code(ErrorCode::RequestTimeout) && reply.code != Code(ErrorCode::ZmqError)) ||
                std::chrono::steady_clock::now() >= deadline)
                break;
            std::this_thread::sleep_for(std::chrono::milliseconds(200));
        }
    }
}

}  // namespace qm_module

#pragma once
// The client's picture of the daemon's online devices: per device its address,
// channel list and attribute list, read once when the device comes online and
// kept current through the daemon's device-list publication. Also carries the
// device requests of the exported functions.
#include <zmq.hpp>

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <shared_mutex>
#include <string>
#include <vector>

#include "client/zmq_subscriber.h"
#include "common/invoke_result.h"
#include "common/zmq_requestor.h"

namespace qm_module {

// The record of one online device.
struct online_device_info {
    std::string name;
    std::string address;  // reply of "Address" (or "AoutAddress")
    std::string channels_reply, attributes_reply, aout_channels_reply, aout_attributes_reply;
    std::vector<std::string> channels, attributes, aout_channels, aout_attributes;
    std::string channel_list;    // "dev1/AIN0,dev1/AIN1,dev1/AOUT0"
    std::string attribute_list;  // "Attributes,Channels,Address" and the two replies
};

// Where the daemon serves the device list, its publication, the network
// discovery and (with one "{}" for the device name) each device's requests.
struct device_endpoints {
    std::string device_manager;
    std::string device_update;
    std::string iio_devices;
    std::string device_config;

    static device_endpoints of_data_folder();
};

class online_device_manager {
public:
    using offline_handler = std::function<void(const std::string& device)>;

    static constexpr int kDeviceRequestTimeoutMs = kDefaultRequestTimeoutMs;
    static constexpr int kGetDevicesTries = 3;

    // The library's cache is the library state's.
    //
    // Starts the subscriber and fetches the list once. Every request to the
    // daemon carries a watch of watch (none when empty), and its time-out
    // the text of explain. Its sockets use context (one of its own when empty).
    online_device_manager(device_endpoints endpoints, offline_handler on_offline, RequestWatchMaker watch = {},
                          TimeoutExplainer explain = {}, std::shared_ptr<zmq::context_t> context = {});
    ~online_device_manager();
    online_device_manager(const online_device_manager&) = delete;
    online_device_manager& operator=(const online_device_manager&) = delete;

    // Asks the daemon for the list (up to three times within one request's
    // time-out) and brings the records up to date. When every try failed the
    // records stay as they are.
    invoke_result get_devices();
    // Asks the daemon's scanner to probe an IPv4 address and keep it. Every
    // address sent is noted: a daemon keeps the addresses it was given only
    // while it runs.
    invoke_result add_device(const std::string& address);
    // The noted addresses, in the order first given.
    std::vector<std::string> added_addresses() const;
    // Gives the noted addresses to the daemon again (one that the library
    // has started anew), each once it answers or until deadline.
    void add_devices_again(std::chrono::steady_clock::time_point deadline);
    invoke_result get_device_attribute(const std::string& device, const std::string& attribute);
    invoke_result set_device_attribute(const std::string& device, const std::string& attribute,
                                       const std::string& value);
    invoke_result get_device_channel_attribute(const std::string& device, const std::string& channel,
                                               const std::string& attribute);
    // timeout_ms: a bound of the caller's below the request time-out (-1: none).
    invoke_result set_device_channel_attribute(const std::string& device, const std::string& channel,
                                               const std::string& attribute, const std::string& value,
                                               int timeout_ms = -1);

    // One published or fetched name list: vanished devices lose their record
    // (and are reported offline), new ones and listed ones still without a
    // record are queried. Updates run one at a time.
    void on_device_list_update(const std::string& names);
    // Builds and stores the record of one device; none when its address
    // cannot be read.
    void query_new_device(const std::string& name);
    // The device's cached requestor; none when the device has no record.
    std::shared_ptr<ZmqRequestor> get_device_requestor(const std::string& name);

    std::shared_ptr<const online_device_info> find_device(const std::string& name) const;
    // The first record (in name order) whose address is the whole text.
    std::shared_ptr<const online_device_info> find_device_by_address(const std::string& address) const;
    bool subscribed() const { return device_update_ && device_update_->IsConnected(); }

private:
    std::shared_ptr<ZmqRequestor> make_device_requestor(const std::string& name) const;

    device_endpoints endpoints_;
    offline_handler on_offline_;
    RequestWatchMaker watch_;
    TimeoutExplainer explain_;
    std::shared_ptr<zmq::context_t> context_;
    std::shared_ptr<ZmqRequestor> device_request_;
    std::shared_ptr<ZmqRequestor> iio_device_request_;

    std::mutex update_mutex_;  // one list update at a time
    std::set<std::string> previous_names_;

    mutable std::mutex added_mutex_;
    std::vector<std::string> added_;

    mutable std::shared_mutex records_mutex_;
    std::map<std::string, std::shared_ptr<const online_device_info>> records_;
    std::mutex requestors_mutex_;
    std::map<std::string, std::shared_ptr<ZmqRequestor>> requestors_;

    std::unique_ptr<ZmqSubscriber> device_update_;  // last: its thread uses everything above
};

}  // namespace qm_module

// A device's configuration proxy: the one entry point of its attribute
// requests. A REP socket bound at "inproc://device_config,{device}" and at the
// device's "QmDaqDeviceConfig" endpoint hands each request to the output
// part's server ("inproc://dac_config,{device}") when its first argument
// begins with "AOUT" in any letter case, else to the input part's
// ("inproc://adc_config,{device}"), and relays the reply.
#pragma once

#include <zmq.hpp>

#include <atomic>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "common/request_timeouts.h"

class DeviceConfigProxy {
public:
    static constexpr int kPollTimeoutMs = 500;
    // How long a forwarded request waits for its part's reply: less than its
    // caller waits for the proxy's answer.
    static constexpr int kForwardTimeoutMs = kConfigForwardTimeoutMs;

    enum class Part { Adc, Dac };

    // Binds the REP socket at both endpoints. Throws zmq::error_t when a bind
    // fails and std::invalid_argument when the device name cannot be part of
    // an endpoint. Sockets live in context.
    DeviceConfigProxy(std::string device_name, std::string device_uri, bool has_adc, bool has_dac,
                      std::shared_ptr<zmq::context_t> context, int forward_timeout_ms = kForwardTimeoutMs);
    ~DeviceConfigProxy();
    DeviceConfigProxy(const DeviceConfigProxy&) = delete;
    DeviceConfigProxy& operator=(const DeviceConfigProxy&) = delete;

    // Starts the proxy thread; throws std::system_error when it cannot.
    void Start();
    // Asks the thread to stop and joins it (within one poll time-out).
    void Stop();
    // The thread runs (false before Start, after Stop, and after a socket
    // error ended it).
    bool Running() const { return running_.load(); }

    // The part a request goes to: the output part when its first argument,
    // upper-cased, names an output channel.
    static Part Route(const std::vector<std::string>& args);

private:
    void Run();
    void ForwardConfigRequest();
    void Reply(const std::string& text);
    zmq::socket_t MakeRequestSocket(Part part) const;
    std::optional<zmq::socket_t>& SocketOf(Part part) { return part == Part::Dac ? dac_ : adc_; }

    const std::string name_;
    const std::string uri_;
    const std::string display_name_;
    const bool has_adc_;
    const bool has_dac_;
    const int forward_timeout_ms_;
    std::shared_ptr<zmq::context_t> context_;
    std::string inproc_endpoint_;
    std::string ipc_endpoint_;
    zmq::socket_t rep_;
    std::optional<zmq::socket_t> adc_;
    std::optional<zmq::socket_t> dac_;
    std::atomic<bool> stop_{false};
    std::atomic<bool> running_{false};
    std::thread thread_;
};

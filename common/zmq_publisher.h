#pragma once
// Publisher: a PUB socket bound from construction to destruction.
#include <zmq.hpp>

#include <cstddef>
#include <memory>
#include <string>

class ZmqPublisher {
public:
    // Binds at once; throws the ZeroMQ error when the socket cannot be made or
    // bound (an "inproc://" name already bound in the context included). An
    // empty context gives it its own; an "inproc://" endpoint then throws
    // std::logic_error. send_hwm: messages queued per subscriber before
    // further ones are dropped (0: ZeroMQ's default), set before the bind:
    // ZeroMQ would pass a later change on to pipes whose subscriber is going
    // away, and read freed memory.
    ZmqPublisher(std::string endpoint, std::string name, std::shared_ptr<zmq::context_t> context = {},
                 int send_hwm = 0);

    // Unbinds, so the endpoint is free again at once (closing alone frees an
    // "inproc://" name only later, on ZeroMQ's own thread).
    ~ZmqPublisher();

    ZmqPublisher(const ZmqPublisher&) = delete;
    ZmqPublisher& operator=(const ZmqPublisher&) = delete;

    // Sends one frame of n bytes (ZMQ_SNDMORE when more). Frames nobody can
    // take are dropped silently; other errors are logged. Never throws.
    void Publish(const void* data, std::size_t n, bool more) noexcept;
    // Sends the message itself, without a copy; same rules.
    void Publish(zmq::message_t& message, bool more) noexcept;

    const std::string& Endpoint() const { return endpoint_; }
    const std::string& Name() const { return name_; }

private:
    std::string endpoint_;
    std::string name_;
    std::shared_ptr<zmq::context_t> context_;
    std::shared_ptr<zmq::socket_t> socket_;
};

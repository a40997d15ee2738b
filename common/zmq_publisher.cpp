#include "common/zmq_publisher.h"

#include <fmt/format.h>

#include <cstring>

#include "common/happens_before.h"
#include "common/log.h"
#include "common/message_limits.h"
#include "common/ipc_endpoint.h"
#include "common/zmq_requestor.h"

ZmqPublisher::ZmqPublisher(std::string endpoint, std::string name, std::shared_ptr<zmq::context_t> context,
                           int send_hwm)
    : endpoint_(std::move(endpoint)),
      name_(std::move(name)),
      context_(ContextFor(endpoint_, std::move(context))),
      socket_(std::make_shared<zmq::socket_t>(*context_, zmq::socket_type::pub))
{
    // It only sends: inbound are the handshake and subscriptions.
    socket_->set(zmq::sockopt::maxmsgsize, kSendOnlyInboundBytes);
    if (send_hwm > 0) socket_->set(zmq::sockopt::sndhwm, send_hwm);
    socket_->bind(endpoint_);
}

ZmqPublisher::~ZmqPublisher()
{
    // The context may have ended already, or the bind never took: then
    // there is nothing to free.
    UnbindEndpoint(*socket_, endpoint_);
}

void ZmqPublisher::Publish(const void* data, std::size_t n, bool more) noexcept
{
    try {
        zmq::message_t message(n);
        if (n > 0) std::memcpy(message.data(), data, n);
        Publish(message, more);
    } catch (const zmq::error_t& e) {
        try {
            LogError("\"{}\", zmq::error_t, code = \"{}\", msg = \"{}\"", name_, e.num(), e.what());
        } catch (...) {
        }
    } catch (...) {
        // Formatting or logging failed: nothing more to do.
    }
}

void ZmqPublisher::Publish(zmq::message_t& message, bool more) noexcept
{
    try {
        try {
            MessageHandedOver(message);
            (void)socket_->send(message, more ? zmq::send_flags::sndmore : zmq::send_flags::none);
        } catch (const zmq::error_t& e) {
            LogError("\"{}\", zmq::error_t, code = \"{}\", msg = \"{}\"", name_, e.num(), e.what());
        }
    } catch (...) {
        // Formatting or logging failed: nothing more to do.
    }
}

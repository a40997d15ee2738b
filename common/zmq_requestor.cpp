#include "common/zmq_requestor.h"

#include <fmt/format.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <stdexcept>

#include "common/catch_result.h"
#include "common/common_log.h"
#include "common/message_limits.h"
#include "common/error_codes.h"

std::shared_ptr<zmq::context_t> ContextFor(const std::string& endpoint,
                                           std::shared_ptr<zmq::context_t> context)
{
    if (context)
        return context;
    if (endpoint.rfind("inproc://", 0) == 0)
        throw std::logic_error("inproc address must be used with inproc context");
    return std::make_shared<zmq::context_t>();
}

ZmqRequestor::ZmqRequestor(std::string endpoint, std::string name,
                           std::shared_ptr<zmq::context_t> context, int timeout)
    : endpoint_(std::move(endpoint)),
      name_(std::move(name)),
      context_(ContextFor(endpoint_, std::move(context))),
      timeout_(timeout)
{
}

invoke_result ZmqRequestor::DoRequestAndGetReplyMsg(const std::string& request) const
{
    return DoRequestAndGetReplyMsg(request, {});
}

invoke_result ZmqRequestor::DoRequestAndGetReplyMsg(const std::string& request,
                                                    const std::function<bool()>& go_on) const
{
    constexpr auto kSlice = std::chrono::milliseconds(100);
    return CatchAsResult<ZmqErrors::AsZmqError>(
        [&] {
            zmq::socket_t socket(*context_, zmq::socket_type::req);
            socket.set(zmq::sockopt::rcvtimeo, timeout_);
            socket.set(zmq::sockopt::sndtimeo, timeout_);
            socket.set(zmq::sockopt::linger, 0);
            socket.set(zmq::sockopt::maxmsgsize, kMaxReplyBytes);
            socket.connect(endpoint_);
            // A send that cannot go out in time ends in the receive's time-out.
            (void)socket.send(zmq::buffer(request), zmq::send_flags::none);
            if (go_on) {
                // The reply is awaited in slices, so that go_on is asked between them.
                const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_);
                for (;;) {
                    const auto left =
                        std::chrono::ceil<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
                    if (left.count() <= 0 || !go_on())
                        return make_invoke_result(ErrorCode::RequestTimeout);
                    zmq::pollitem_t item{socket.handle(), 0, ZMQ_POLLIN, 0};
                    try {
                        zmq::poll(&item, 1, std::min<std::chrono::milliseconds>(left, kSlice));
                    } catch (const zmq::error_t& e) {
                        if (e.num() != EINTR)
                            throw;
                    }
                    if (item.revents & ZMQ_POLLIN)
                        break;
                }
            }
            zmq::message_t reply;
            if (socket.recv(reply, zmq::recv_flags::none))
                return from_json_format_string(reply.to_string());
            return make_invoke_result(ErrorCode::RequestTimeout);
        },
        [&](int code, const char* text) {
            if (code == Code(ErrorCode::UnknownException))
                CommonLogError(fmt::format("{} -> ZmqRequestor::DoRequestAndGetReplyMsg, unknown exception", name_));
            else
                CommonLogError(fmt::format("{} -> ZmqRequestor::DoRequestAndGetReplyMsg, {}, msg = {}", name_,
                                           ExceptionKindName(code), text));
        });
}

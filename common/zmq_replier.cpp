#include "common/zmq_replier.h"

#include <fmt/format.h>

#include <cerrno>
#include <system_error>

#include "common/catch_result.h"
#include "common/ipc_endpoint.h"
#include "common/message_limits.h"
#include "common/invoke_result.h"
#include "common/log.h"
#include "common/thread_round.h"
#include "common/string_util.h"
#include "common/zmq_requestor.h"

ZmqReplier::ZmqReplier(std::string endpoint, std::string name, RequestHandler handler,
                       std::shared_ptr<zmq::context_t> context)
    : endpoint_(std::move(endpoint)),
      name_(std::move(name)),
      context_(ContextFor(endpoint_, std::move(context))),
      handler_(std::move(handler))
{
}

// Stop throws only on the replier's own thread; destroying it there ends the process.
ZmqReplier::~ZmqReplier()  // NOLINT(bugprone-exception-escape)
{
    Stop();
}

void ZmqReplier::Start()
{
    if (thread_.joinable()) {
        if (running_) return;
        thread_.join();  // ended on its own (bind failed or context ended): start anew
    }
    stop_ = false;
    running_ = true;
    std::promise<void> started;
    auto done = started.get_future();
    try {
        thread_ = std::thread(&ZmqReplier::Run, this, std::move(started));
    } catch (...) {
        running_ = false;
        throw;
    }
    done.wait();
}

void ZmqReplier::Stop()
{
    stop_ = true;
    if (!thread_.joinable()) return;
    if (thread_.get_id() == std::this_thread::get_id())
        throw std::system_error(std::make_error_code(std::errc::resource_deadlock_would_occur));
    thread_.join();
}

bool ZmqReplier::OpenSocket(zmq::socket_t& socket)
{
    try {
        socket = zmq::socket_t(*context_, zmq::socket_type::rep);
        socket.set(zmq::sockopt::rcvtimeo, kReplierReceiveTimeoutMs);
        socket.set(zmq::sockopt::maxmsgsize, kMaxRequestBytes);
        socket.bind(endpoint_);
        return true;
    } catch (const zmq::error_t& e) {
        LogError("\"{}\", zmq::error_t, msg = \"{}\"", name_, e.what());
        socket.close();
        return false;
    }
}

void ZmqReplier::Run(std::promise<void> started)
{
    zmq::socket_t socket;
    const bool bound = OpenSocket(socket);
    serving_ = bound;
    if (!bound) {
        running_ = false;
        started.set_value();
        return;
    }
    started.set_value();

    while (!stop_) {
        const RoundOutcome outcome = RunLoggedRound(
            [this] { return fmt::format("\"{}\"", name_); },
            [&] {
                zmq::message_t request;
                if (!socket.recv(request, zmq::recv_flags::none)) return;  // receive time-out: look at stop again
                // Take the first frame of a multi-frame request and drop the rest,
                // so the socket can answer.
                for (bool more = request.more(); more;) {
                    zmq::message_t part;
                    (void)socket.recv(part, zmq::recv_flags::none);
                    more = part.more();
                }
                const std::string text = request.to_string();
                LogDebug("\"{}\" recv request : \"{}\"", name_, LogText(text));
                // An empty frame still needs its one reply.
                const std::string reply = text.empty() ? to_json_format_string(make_invoke_result(ErrorCode::NoSuchApi))
                                                       : HandleRequest(text);
                LogDebug("\"{}\" send reply : \"{}\"", name_, LogText(reply));
                (void)socket.send(zmq::buffer(reply), zmq::send_flags::none);
            });
        if (outcome.kind == RoundOutcome::ContextEnded) break;
        if (outcome.zmq_error == EFSM) {
            // A reply that could not go out leaves REP unable to receive: start over.
            socket.close();
            if (!OpenSocket(socket)) break;
        }
    }
    // Unbind first: a closed socket frees its name only later, and a server
    // made right after may want it. The socket file goes with it.
    UnbindEndpoint(socket, endpoint_);
    socket.close();
    serving_ = false;
    running_ = false;
}

std::string ZmqReplier::HandleRequest(const std::string& request)
{
    std::vector<std::string> args = request.empty() ? std::vector<std::string>{std::string()} : Split(request, ",");
    const std::string operation = std::move(args.front());
    args.erase(args.begin());
    std::string reply;
    const invoke_result failed = CatchAsResult(
        [&] {
            reply = handler_(operation, args);
            return invoke_result{0, {}};
        },
        [&](int code, const char* text) {
            if (code == Code(ErrorCode::UnknownException))
                LogError("\"{}\", unknown exception", name_);
            else if (IsExceptionKind(code))
                LogError("\"{}\", {}, msg = \"{}\"", name_, ExceptionKindName(code), text);
            else
                LogError("\"{}\", coded error {}, msg = \"{}\"", name_, code, text);
        });
    return failed.code < 0 ? to_json_format_string(failed) : reply;
}

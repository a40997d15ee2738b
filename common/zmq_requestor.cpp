/*
 * Sends each request over a new REQ socket and turns the JSON reply into an invoke_result, within
 * a time-out that a thread-wide CallDeadline may shorten. All public ZmqRequestor calls go through
 * Request. It refuses oversized requests and unreachable ipc endpoints, asks the optional watch,
 * trims the wait to the call deadline, sends, then waits for the reply, in 100 ms poll slices when
 * go_on or a watch must be asked between them. CallDeadline scopes nest through one thread_local
 * optional: each constructor narrows it and each destructor puts back what it saw. A signal
 * interruption is retried with the time that is left instead of ending the request.
 */
#include "common/zmq_requestor.h"

#include <fmt/format.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <stdexcept>
#include <string_view>

#include <unistd.h>

#include "common/catch_result.h"
#include "common/common_log.h"
#include "common/data_folder.h"
#include "common/error_codes.h"
#include "common/message_limits.h"

namespace {

using Clock = std::chrono::steady_clock;

// Rounds up, so a deadline 0.3 ms away gives 1 rather than 0, which the socket options would read
// as no wait at all. A past deadline gives 0, and the upper clamp of five days keeps the count
// within an int.
int MillisecondsLeft(Clock::time_point deadline)
{
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now()).count();
    return static_cast<int>(std::clamp<long long>(left, 0, 5LL * 24 * 3600 * 1000));
}

// A call interrupted by a signal goes on with the time that is left.
template <class Left, class Call>
auto RetryInterrupted(zmq::socket_t& socket, int option, Left time_left, Call call)
{
    // Each EINTR re-arms the socket's time-out option with what time_left gives (-1 for an
    // unbounded wait) before the next try, so an interruption does not restart the full time-out.
    // Any other error propagates.
    for (;;) {
        try {
            return call();
        } catch (const zmq::error_t& e) {
            if (e.num() != EINTR) throw;
        }
        const int left = time_left();
        zmq_setsockopt(socket.handle(), option, &left, sizeof left);
    }
}

// The innermost deadline of this thread's open CallDeadline scopes; empty when none is open.
thread_local std::optional<Clock::time_point> t_call_deadline;

}  // namespace

// Installs the earlier of the enclosing deadline and now plus budget: with an outer deadline 300
// ms away and a budget of 1000 ms, the inner scope still ends at 300 ms.
CallDeadline::CallDeadline(std::chrono::milliseconds budget) : outer_(t_call_deadline)
{
    const auto own = Clock::now() + budget;
    t_call_deadline = outer_ ? std::min(*outer_, own) : own;
}

CallDeadline::~CallDeadline()
{
    // Each scope puts back only the deadline it saw, so scopes are expected to end in the reverse
    // order of their making.
    t_call_deadline = outer_;
}

std::optional<CallDeadline::Clock::time_point> CallDeadline::Current()
{
    return t_call_deadline;
}

std::optional<int> CallDeadline::MillisecondsLeft()
{
    if (!t_call_deadline) return std::nullopt;
    return ::MillisecondsLeft(*t_call_deadline);
}

bool CallDeadline::Over()
{
    // False without a deadline. True from the deadline's instant on, the same moment
    // MillisecondsLeft first gives 0.
    return t_call_deadline && Clock::now() >= *t_call_deadline;
}

std::optional<std::string> IpcEndpointRefused(const std::string& endpoint)
{
    constexpr std::string_view kIpc = "ipc://";
    // Only ipc endpoints are checked; any other endpoint goes straight to the socket.
    if (endpoint.compare(0, kIpc.size(), kIpc) != 0) return std::nullopt;
    // Every name is relative to a refused data folder: nothing of this user
    // listens there.
    if (GetDataFolder().empty() && !DataFolderError().empty())
        return fmt::format("\"{}\" cannot be reached, {}", endpoint, DataFolderError());
    // A socket of another user's daemon: a connect would only wait.
    const std::string path = endpoint.substr(kIpc.size());
    // access() may change errno; the caller's value is put back afterwards.
    const int saved = errno;
    // Only EACCES counts. Any other failure, such as a missing socket file, is left to the request
    // and its usual time-out.
    const bool denied = ::access(path.c_str(), W_OK) != 0 && errno == EACCES;
    errno = saved;
    if (denied)
        return fmt::format(
            "\"{}\" cannot be reached, permission denied (the socket or its folder belongs to "
            "another user)",
            endpoint);
    return std::nullopt;
}

std::shared_ptr<zmq::context_t> ContextFor(const std::string& endpoint, std::shared_ptr<zmq::context_t> context)
{
    if (context) return context;
    // An inproc endpoint is only reachable from the context it was bound in, so a newly made
    // context could never reach a binder.
    if (endpoint.rfind("inproc://", 0) == 0) throw std::logic_error("inproc address must be used with inproc context");
    return std::make_shared<zmq::context_t>();
}

// ContextFor reads endpoint_, which works because endpoint_ is declared, and so initialised,
// before context_. Reordering the members would hand it a moved-from string.
ZmqRequestor::ZmqRequestor(std::string endpoint, std::string name, std::shared_ptr<zmq::context_t> context, int timeout)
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
    // Passes within_call true, so the thread's CallDeadline also bounds the wait; DoRequestWithin
    // passes false because its caller has fitted the time already.
    return Request(request, go_on, timeout_, true);
}

invoke_result ZmqRequestor::DoRequestWithin(const std::string& request, int timeout_ms) const
{
    // A negative own time-out means no limit, so the caller's figure stands, floored at 0.
    // Otherwise the shorter wins: with timeout_ 3000, a wait of 5000 becomes 3000 and one of -10
    // becomes 0.
    const int timeout = timeout_ < 0 ? std::max(timeout_ms, 0) : std::clamp(timeout_ms, 0, timeout_);
    return Request(request, {}, timeout, false);
}

invoke_result ZmqRequestor::TimedOut(int timeout) const
{
    // An explainer that gives nullopt leaves the standard time-out text in place.
    invoke_result result = make_invoke_result(ErrorCode::RequestTimeout);
    if (explain_)
        if (auto text = explain_(timeout)) result.message = std::move(*text);
    return result;
}

invoke_result ZmqRequestor::Request(const std::string& request, const std::function<bool()>& go_on, int timeout,
                                    bool within_call) const
{
    constexpr auto kSlice = std::chrono::milliseconds(100);
    // The replier drops a longer request unread: refused here, not timed out.
    if (static_cast<std::int64_t>(request.size()) > kMaxRequestBytes)
        return {Code(ErrorCode::InvalidArgument),
                fmt::format("the request of {} bytes is longer than the {} bytes a request may have.", request.size(),
                            kMaxRequestBytes)};
    // Checked before any socket exists, so an unreachable ipc endpoint fails at once instead of
    // after the whole time-out.
    if (auto refused = IpcEndpointRefused(endpoint_)) {
        CommonLogError(fmt::format("{} -> ZmqRequestor::DoRequestAndGetReplyMsg, {}", name_, *refused));
        return invoke_result{Code(ErrorCode::ZmqError), *refused};
    }
    // Exceptions thrown in the body become the returned result through CatchAsResult; the second
    // lambda receives their code and text only to log them.
    return CatchAsResult<ZmqErrors::AsZmqError>(
        [&] {
            // A new watch is made for each request from the endpoint; a verdict before sending
            // ends the request unsent.
            const RequestWatch watch = watch_maker_ ? watch_maker_(endpoint_) : RequestWatch();
            if (watch)
                if (auto verdict = watch()) return *verdict;
            // The call's time bounds the wait; once it is over nothing is sent.
            if (const auto left = within_call ? CallDeadline::MillisecondsLeft() : std::nullopt) {
                if (*left == 0) return TimedOut(timeout_);
                // A negative timeout (no limit) takes the call's remaining time; otherwise the
                // smaller one wins: 5000 with 1200 ms left waits 1200.
                timeout = timeout < 0 ? *left : std::min(timeout, *left);
            }
            // A new REQ socket per request sidesteps REQ's strict send-then-receive alternation,
            // which a socket still waiting for a lost reply would break on its next send. Linger 0
            // drops an unsent request when the socket closes at scope end.
            zmq::socket_t socket(*context_, zmq::socket_type::req);
            socket.set(zmq::sockopt::rcvtimeo, timeout);
            socket.set(zmq::sockopt::sndtimeo, timeout);
            socket.set(zmq::sockopt::linger, 0);
            // A reply over kMaxReplyBytes is not delivered, so it ends as a time-out rather than a
            // huge allocation.
            socket.set(zmq::sockopt::maxmsgsize, kMaxReplyBytes);
            socket.connect(endpoint_);
            // With a negative timeout this deadline lies in the past, and time_left ignores it by
            // giving -1.
            const auto deadline = Clock::now() + std::chrono::milliseconds(timeout);
            const auto time_left = [&] { return timeout < 0 ? -1 : MillisecondsLeft(deadline); };
            // A send that cannot go out in time ends in the receive's time-out.
            (void)RetryInterrupted(socket, ZMQ_SNDTIMEO, time_left,
                                   [&] { return socket.send(zmq::buffer(request), zmq::send_flags::none); });
            // The receive gets only what the send left, so sending and receiving together stay
            // within one deadline.
            socket.set(zmq::sockopt::rcvtimeo, time_left());
            if (go_on || watch) {
                // The reply is awaited in slices, so that go_on and the watch
                // are asked between them.
                for (;;) {
                    const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now());
                    // A go_on that turns false gives the same RequestTimeout result as an expired
                    // deadline.
                    if (left.count() <= 0 || (go_on && !go_on())) return TimedOut(timeout_);
                    if (watch)
                        if (auto verdict = watch()) return *verdict;
                    zmq::pollitem_t item{socket.handle(), 0, ZMQ_POLLIN, 0};
                    try {
                        // Each poll waits 100 ms or the time left, whichever is less: with 250 ms
                        // left, polls of 100, 100 and 50 ms.
                        zmq::poll(&item, 1, std::min<std::chrono::milliseconds>(left, kSlice));
                    } catch (const zmq::error_t& e) {
                        // An interrupted poll just moves on to the next slice with a freshly
                        // computed time left.
                        if (e.num() != EINTR) throw;
                    }
                    if (item.revents & ZMQ_POLLIN) break;
                }
            }
            zmq::message_t reply;
            // An empty recv result means rcvtimeo expired. A received message is decoded by
            // from_json_format_string.
            if (RetryInterrupted(socket, ZMQ_RCVTIMEO, time_left,
                                 [&] { return socket.recv(reply, zmq::recv_flags::none); }))
                return from_json_format_string(reply.to_string());
            return TimedOut(timeout_);
        },
        [&](int code, const char* text) {
            // An unknown exception brings no usable text, so only the requestor's name goes to the
            // log.
            if (code == Code(ErrorCode::UnknownException))
                CommonLogError(fmt::format("{} -> ZmqRequestor::DoRequestAndGetReplyMsg, unknown exception", name_));
            else
                CommonLogError(fmt::format("{} -> ZmqRequestor::DoRequestAndGetReplyMsg, {}, msg = {}", name_,
                                           ExceptionKindName(code), text));
        });
}

#pragma once
// Request client: one fresh REQ socket per request, decoding the result JSON.
#include <zmq.hpp>

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "common/invoke_result.h"
#include "common/request_timeouts.h"

// Watches one request for a reason to give up on its reply: asked before the
// request is sent and every 100 ms while the reply is awaited; a result ends
// the request with that result.
using RequestWatch = std::function<std::optional<invoke_result>()>;
// Makes the watch of each request as it starts (given the endpoint).
using RequestWatchMaker = std::function<RequestWatch(const std::string& endpoint)>;

// Gives the text of a request that got no answer within timeout_ms (nullopt:
// the plain time-out text).
using TimeoutExplainer = std::function<std::optional<std::string>(int timeout_ms)>;

// The time one call may wait for answers on this thread: the requests made
// with a requestor's own time-out wait no longer than the time left, and one
// made once it is over fails at once unsent. Scopes nest; an inner one never
// reaches beyond the outer one.
class CallDeadline {
public:
    using Clock = std::chrono::steady_clock;
    explicit CallDeadline(std::chrono::milliseconds budget);
    ~CallDeadline();
    CallDeadline(const CallDeadline&) = delete;
    CallDeadline& operator=(const CallDeadline&) = delete;

    // The deadline in force on this thread, if any.
    static std::optional<Clock::time_point> Current();
    // Milliseconds left (0 when over); nullopt without a deadline.
    static std::optional<int> MillisecondsLeft();
    static bool Over();

private:
    std::optional<Clock::time_point> outer_;
};

class ZmqRequestor {
public:
    // An empty context gives the requestor its own; an "inproc://" endpoint
    // then throws std::logic_error.
    ZmqRequestor(std::string endpoint, std::string name, std::shared_ptr<zmq::context_t> context = {},
                 int timeout = kDefaultRequestTimeoutMs);

    // Sends request, waits at most the time-out for the reply. A request over
    // kMaxRequestBytes gives InvalidArgument at once. Never throws:
    // no reply gives RequestTimeout, a ZeroMQ error ZmqError, a bad reply Uncaught.
    // Safe to call from several threads at once.
    invoke_result DoRequestAndGetReplyMsg(const std::string& request) const;
    // The same, but the wait for the reply also ends, answered RequestTimeout, once
    // go_on() turns false (asked every 100 ms): a stop need not wait out the
    // time-out.
    invoke_result DoRequestAndGetReplyMsg(const std::string& request, const std::function<bool()>& go_on) const;
    // The same with a wait of at most timeout_ms (0 or more; the requestor's
    // own time-out when that is shorter), for a caller that has a deadline.
    invoke_result DoRequestWithin(const std::string& request, int timeout_ms) const;

    // Every later request carries a watch made by maker. Set before the
    // requestor is shared between threads.
    void SetWatch(RequestWatchMaker maker) { watch_maker_ = std::move(maker); }
    // A request that timed out gets the text explain gives. Set like the watch.
    void SetTimeoutExplainer(TimeoutExplainer explain) { explain_ = std::move(explain); }

    const std::string& Endpoint() const { return endpoint_; }
    const std::string& Name() const { return name_; }

private:
    invoke_result Request(const std::string& request, const std::function<bool()>& go_on, int timeout,
                          bool within_call) const;
    invoke_result TimedOut(int timeout) const;

    std::string endpoint_;
    std::string name_;
    std::shared_ptr<zmq::context_t> context_;
    int timeout_;
    RequestWatchMaker watch_maker_;
    TimeoutExplainer explain_;
};

// For an "ipc://" endpoint that this process cannot reach (its data folder
// was refused, or the socket file or its folder denies it access), the
// reason; a request to it fails at once with ZmqError and that text rather
// than wait for its time-out.
std::optional<std::string> IpcEndpointRefused(const std::string& endpoint);

// Makes a context of its own when context is empty; refuses "inproc://"
// endpoints then (std::logic_error).
std::shared_ptr<zmq::context_t> ContextFor(const std::string& endpoint, std::shared_ptr<zmq::context_t> context);

#pragma once
// Reply server: a thread with a REP socket bound at an endpoint, answering
// each request through a RequestHandler, one at a time.
#include <zmq.hpp>

#include <atomic>
#include <functional>
#include <future>
#include <memory>
#include <string>
#include <thread>
#include <vector>

// (operation name, arguments) -> reply text (a result JSON).
using RequestHandler = std::function<std::string(const std::string& operation, const std::vector<std::string>& args)>;

inline constexpr int kReplierReceiveTimeoutMs = 1000;

class ZmqReplier {
public:
    // An empty context gives the replier its own; an "inproc://" endpoint then
    // throws std::logic_error.
    ZmqReplier(std::string endpoint, std::string name, RequestHandler handler,
               std::shared_ptr<zmq::context_t> context = {});
    ~ZmqReplier();  // NOLINT(bugprone-exception-escape): see the definition

    ZmqReplier(const ZmqReplier&) = delete;
    ZmqReplier& operator=(const ZmqReplier&) = delete;

    // Starts the serving thread and returns once it has bound its socket or
    // failed to (see IsServing). A second Start while it runs does nothing;
    // after the thread ended on its own, Start runs it anew.
    void Start();
    // Stops and joins the thread (within about one receive time-out). Throws
    // std::system_error when called on the serving thread itself.
    void Stop();

    // True while the thread has its socket bound. False after a failed bind,
    // after Stop, and once the context has ended.
    bool IsServing() const { return serving_.load(); }

    // Splits the request, calls the handler and maps its exceptions to
    // replies: a coded_error's code and text, else IioError / StdException /
    // UnknownException.
    std::string HandleRequest(const std::string& request);

    const std::string& Endpoint() const { return endpoint_; }
    const std::string& Name() const { return name_; }

private:
    void Run(std::promise<void> started);
    bool OpenSocket(zmq::socket_t& socket);

    std::string endpoint_;
    std::string name_;
    std::shared_ptr<zmq::context_t> context_;
    std::thread thread_;
    RequestHandler handler_;
    std::atomic<bool> stop_{false};
    std::atomic<bool> serving_{false};
    std::atomic<bool> running_{false};
};

/*
 * Receives event texts on a pull socket on a thread of its own and passes each one to the handler.
 * start launches run and blocks until the first socket is bound or the first round has ended. run
 * repeats serve rounds, waiting about half a second after each failed one, until stop clears
 * running_ or a round reports Done or ContextEnded. Handler exceptions are logged in on_event and
 * never reach the loop. stop joins the thread and refuses to be called from that thread.
 */
#include "TaskManager/taskserver/GlobalTaskEventServer.h"

#include "common/log.h"
#include "common/message_limits.h"
#include "common/thread_round.h"

#include <fmt/format.h>

#include <cerrno>
#include <chrono>
#include <future>
#include <system_error>

namespace {

// run waits after a failed round in steps of this size, five steps (500 ms) at most, so stop is
// noticed within about one step.
constexpr auto kRetryDelay = std::chrono::milliseconds(100);

}  // namespace

GlobalTaskEventServer::GlobalTaskEventServer(std::string endpoint, std::string name,
                                             std::shared_ptr<zmq::context_t> context, Handler handler)
    : endpoint_(std::move(endpoint)), name_(std::move(name)), context_(std::move(context)), handler_(std::move(handler))
{
}

// stop throws only on the server's own thread; destroying it there ends the process.
GlobalTaskEventServer::~GlobalTaskEventServer()  // NOLINT(bugprone-exception-escape)
{
    stop();
}

void GlobalTaskEventServer::start()
{
    if (running_) {
        return;
    }
    running_ = true;
    // The promise is held by a shared_ptr because std::function needs a copyable callable and a
    // promise can only be moved.
    auto bound = std::make_shared<std::promise<void>>();
    auto done = bound->get_future();
    try {
        thread_ = std::make_unique<std::thread>(&GlobalTaskEventServer::run, this, [bound] { bound->set_value(); });
    } catch (...) {
        running_ = false;
        throw;
    }
    // Returns once bound() has run: after the bind in serve, after a failed first round, or when
    // run ends.
    done.wait();
}

void GlobalTaskEventServer::stop()
{
    // Only the caller that flips running_ from true goes on, so a second stop returns at once.
    if (!running_.exchange(false)) {
        return;
    }
    if (thread_ && thread_->joinable()) {
        // Joining its own thread would never return, for example when the handler calls stop, so
        // this throws instead.
        if (thread_->get_id() == std::this_thread::get_id()) {
            throw std::system_error(std::make_error_code(std::errc::resource_deadlock_would_occur));
        }
        thread_->join();
    }
    // Cleared so that a later start can create a fresh thread.
    thread_.reset();
}

void GlobalTaskEventServer::on_event(const std::string& text)
{
    try {
        handler_(text);
    } catch (const std::exception& e) {
        LogError(fmt::format("\"{}\", std::execption, msg = \"{}\"", name_, e.what()));
    } catch (...) {
        LogError(fmt::format("\"{}\", Unknown exception in on_event", name_));
    }
}

void GlobalTaskEventServer::run(std::function<void()> bound)
{
    // A failed socket is made anew while running, so that no single error
    // ends the reception of events for the life of the process.
    while (running_) {
        const RoundOutcome outcome =
            RunLoggedRound([this] { return fmt::format("\"{}\"", name_); }, [&] { serve(bound); });
        // These outcomes end the loop without retrying; the bound() call after the loop still
        // releases start.
        if (outcome.kind == RoundOutcome::Done || outcome.kind == RoundOutcome::ContextEnded) {
            break;
        }
        // A failed first round releases start, so it does not wait for a successful bind.
        if (bound) {
            bound();
            bound = nullptr;
        }
        for (auto waited = std::chrono::milliseconds(0); running_ && waited < kRetryDelay * 5; waited += kRetryDelay) {
            std::this_thread::sleep_for(kRetryDelay);
        }
    }
    if (bound) {
        bound();
    }
}

void GlobalTaskEventServer::serve(std::function<void()>& bound)
{
    zmq::socket_t socket(*context_, zmq::socket_type::pull);
    // With linger 0, closing the socket drops unread messages instead of waiting on them.
    socket.set(zmq::sockopt::linger, 0);
    socket.set(zmq::sockopt::maxmsgsize, kMaxEventBytes);
    socket.bind(endpoint_);
    // Unbound before the socket closes, so that the name is free at once for
    // the next socket (closing alone frees it later).
    struct Unbind {
        zmq::socket_t& socket;
        const std::string& endpoint;
        ~Unbind()
        {
            try {
                socket.unbind(endpoint);
            } catch (const zmq::error_t&) {
            }
        }
    } unbind{socket, endpoint_};
    // recv returns empty after 500 ms without a message, so the loop re-checks running_ at least
    // that often.
    socket.set(zmq::sockopt::rcvtimeo, kReceiveTimeoutMs);
    // Called only after the bind succeeded; if bind throws, bound stays set and run releases start
    // instead.
    if (bound) {
        bound();
        bound = nullptr;
    }
    while (running_) {
        zmq::message_t message;
        try {
            if (!socket.recv(message)) {
                continue;
            }
        } catch (const zmq::error_t& e) {
            // An interrupted recv is retried; any other error leaves serve, and run builds a new
            // socket.
            if (e.num() == EINTR) {
                continue;
            }
            throw;
        }
        on_event(message.to_string());
    }
}

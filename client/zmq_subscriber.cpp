#include "client/zmq_subscriber.h"

#include <cerrno>
#include <chrono>

#include "common/zmq_requestor.h"

namespace {
// How long one receive waits before the stop flag is read again.
constexpr int kReceiveSliceMs = 500;
// Pause after an unexpected error, so a lasting one cannot spin.
constexpr auto kErrorPause = std::chrono::milliseconds(100);
}  // namespace

ZmqSubscriber::ZmqSubscriber(std::string endpoint, std::string topic, std::string name, Handler handler,
                             std::shared_ptr<zmq::context_t> context)
    : endpoint_(std::move(endpoint)),
      topic_(std::move(topic)),
      name_(std::move(name)),
      context_(ContextFor(endpoint_, std::move(context))),
      handler_(std::move(handler))
{
}

ZmqSubscriber::~ZmqSubscriber()
{
    stop_ = true;
    std::lock_guard lock(start_mutex_);
    if (thread_.joinable()) {
        if (thread_.get_id() == std::this_thread::get_id())
            thread_.detach();
        else
            thread_.join();
    }
}

void ZmqSubscriber::Start()
{
    std::lock_guard lock(start_mutex_);
    if (thread_.joinable()) return;
    stop_ = false;
    thread_ = std::thread([this] { Run(); });
}

void ZmqSubscriber::Run()
{
    std::unique_ptr<zmq::socket_t> socket;
    try {
        socket = std::make_unique<zmq::socket_t>(*context_, zmq::socket_type::sub);
        socket->set(zmq::sockopt::linger, 0);
        socket->set(zmq::sockopt::rcvtimeo, kReceiveSliceMs);
        socket->set(zmq::sockopt::subscribe, topic_);
        socket->connect(endpoint_);
    } catch (...) {
        // No socket, nothing to receive: the thread ends, IsConnected stays false.
        return;
    }
    connected_ = true;
    while (!stop_) {
        try {
            zmq::message_t message;
            if (!socket->recv(message, zmq::recv_flags::none)) continue;  // time slice over: read the stop flag again
            if (handler_) handler_(message.to_string());
        } catch (const zmq::error_t& e) {
            if (e.num() == ETERM) break;  // the context is ending: nothing more will come
            if (e.num() != EINTR) std::this_thread::sleep_for(kErrorPause);
        } catch (...) {
            // A failing handler loses this message only.
        }
    }
    connected_ = false;
}

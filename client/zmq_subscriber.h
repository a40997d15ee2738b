#pragma once
// A SUB socket on a thread of its own: every received message is handed to
// the handler, on that thread.
#include <zmq.hpp>

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

class ZmqSubscriber {
public:
    using Handler = std::function<void(const std::string& message)>;

    // Without a context the subscriber makes its own; an "inproc://"
    // endpoint then throws std::logic_error. The thread starts in Start.
    ZmqSubscriber(std::string endpoint, std::string topic, std::string name, Handler handler,
                  std::shared_ptr<zmq::context_t> context = {});
    // Stops the thread (it sees the stop within one receive slice) and joins it.
    ~ZmqSubscriber();
    ZmqSubscriber(const ZmqSubscriber&) = delete;
    ZmqSubscriber& operator=(const ZmqSubscriber&) = delete;

    // Starts the thread; while it runs a second Start does nothing.
    void Start();
    // True once the socket is connected and subscribed.
    bool IsConnected() const { return connected_; }
    const std::string& Name() const { return name_; }

private:
    void Run();

    std::string endpoint_;
    std::string topic_;
    std::string name_;
    std::shared_ptr<zmq::context_t> context_;
    Handler handler_;
    std::atomic<bool> stop_{false};
    std::atomic<bool> connected_{false};
    std::mutex start_mutex_;
    std::thread thread_;
};

// Receives the device and client-process events pushed to
// "inproc://global_task_event_server" and hands each text to a handler, one
// at a time, on a thread of its own.
#pragma once

#include <zmq.hpp>

#include <atomic>
#include <functional>
#include <memory>
#include <string>
#include <thread>

class GlobalTaskEventServer {
public:
    using Handler = std::function<void(const std::string&)>;

    static constexpr int kReceiveTimeoutMs = 500;

    GlobalTaskEventServer(std::string endpoint, std::string name, std::shared_ptr<zmq::context_t> context,
                          Handler handler);
    ~GlobalTaskEventServer();  // NOLINT(bugprone-exception-escape): see the definition

    // Starts the thread and returns once its socket is bound (or failed to).
    void start();
    void stop();
    void on_event(const std::string& text);

    GlobalTaskEventServer(const GlobalTaskEventServer&) = delete;
    GlobalTaskEventServer& operator=(const GlobalTaskEventServer&) = delete;

private:
    void run(std::function<void()> bound);
    void serve(std::function<void()>& bound);

    std::string endpoint_;
    std::string name_;
    std::shared_ptr<zmq::context_t> context_;
    Handler handler_;
    std::unique_ptr<std::thread> thread_;
    std::atomic<bool> running_{false};
};

#pragma once
// The daemon's ZeroMQ contexts, owned by its application object and handed
// to the parts; "inproc://" names work only between sockets of one context.
#include <zmq.hpp>

#include <memory>

struct DaemonContexts {
    DaemonContexts();

    std::shared_ptr<zmq::context_t> device_requests;  // per-device requests and replies
    std::shared_ptr<zmq::context_t> channel_data;     // acquisition data path
    std::shared_ptr<zmq::context_t> task_events;      // task events
};

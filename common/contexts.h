#pragma once
// The daemon's shared ZeroMQ contexts; "inproc://" names work only between
// sockets of one context.
#include <zmq.hpp>

#include <memory>

extern const std::shared_ptr<zmq::context_t> DeviceRequestContext;  // per-device requests and replies
extern const std::shared_ptr<zmq::context_t> ChannelDataContext;    // acquisition data path
extern const std::shared_ptr<zmq::context_t> GlobalTaskContext;     // task events

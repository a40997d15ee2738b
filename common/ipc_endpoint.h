#pragma once
// Socket files of "ipc://" endpoints. ZeroMQ leaves them behind when a socket
// is closed: whatever binds one removes it again when it lets go.
#include <zmq.hpp>

#include <string>

// The socket file of an "ipc://" endpoint, "" for another transport.
std::string IpcSocketPath(const std::string& endpoint);

// Removes the endpoint's socket file when it is one. Never throws.
void RemoveIpcSocketFile(const std::string& endpoint) noexcept;

// Unbinds socket from endpoint (a failure is ignored: the context may have
// ended) and removes the endpoint's socket file. Never throws.
void UnbindEndpoint(zmq::socket_t& socket, const std::string& endpoint) noexcept;

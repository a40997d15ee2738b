// Message blocks that come back for reuse: a capture converts each cycle's
// values straight into a block and sends it as a ZeroMQ message without a
// copy; when ZeroMQ frees the message (on whatever thread drops the last
// reference) the block returns here instead of to the heap. Saves the
// allocation, the copy and the page faults of fresh large buffers per cycle.
//
// Thread-safe. Messages may outlive the pool: blocks that come back after
// its destruction are freed.
#pragma once

#include <zmq.hpp>

#include <chrono>
#include <cstddef>

namespace qm_capture {

class MessageBlockPool {
public:
    // Keeps `keep` idle blocks, and more while they hold at most keep_bytes
    // together; the rest are freed on return.
    explicit MessageBlockPool(std::size_t keep, std::size_t keep_bytes = 0);
    ~MessageBlockPool();
    MessageBlockPool(const MessageBlockPool&) = delete;
    MessageBlockPool& operator=(const MessageBlockPool&) = delete;

    // A message of n bytes on a block aligned for doubles (64 bytes).
    // Throws std::bad_alloc or zmq::error_t.
    zmq::message_t take(std::size_t n);

    // Idle blocks held now.
    std::size_t idle() const;
    // Blocks out in messages that are not freed yet.
    std::size_t out() const;
    // Waits until at most n blocks are out, or for the time-out; true when
    // they are.
    bool wait_out(std::size_t n, std::chrono::microseconds timeout);

    struct State;

private:
    State* state_;
};

}  // namespace qm_capture

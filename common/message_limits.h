#pragma once
// The largest inbound frame each kind of socket accepts (ZMQ_MAXMSGSIZE). A
// peer that announces more is disconnected before anything is allocated.
#include <algorithm>
#include <cstdint>

// Request texts: a name and its arguments (a channel list of some hundred
// items at most).
inline constexpr std::int64_t kMaxRequestBytes = std::int64_t{1} << 20;
// Result JSON: lists of tasks, channels and devices.
inline constexpr std::int64_t kMaxReplyBytes = std::int64_t{1} << 20;
// Task events between the daemon's threads.
inline constexpr std::int64_t kMaxEventBytes = std::int64_t{1} << 20;
// Sockets that only send (PUSH, PUB) still read their peer's handshake, whose
// READY command carries the socket type and an identity of up to 255 bytes,
// and a PUB reads subscriptions (the system subscribes to everything, one
// byte). Anything less than this refuses the handshake itself.
inline constexpr std::int64_t kSendOnlyInboundBytes = 512;
// Sample frames (capture to collector, collector to client, client to
// output): a device area holds at most 1 GiB, so a block has at most 2^30
// samples, 8 bytes each as doubles, and at most as many trigger records of
// 24 bytes.
inline constexpr std::int64_t kMaxSampleFrameBytes = std::int64_t{24} << 30;

// Socket queues count messages: a byte bound becomes a message count from
// the block size. A queued block of block_values doubles also costs its
// header and ZeroMQ's bookkeeping; 0 means the block size is not known.
inline constexpr std::uint64_t kQueuedMessageOverhead = 256;
inline constexpr std::uint64_t kDefaultBlockValues = 4096;
inline constexpr int kMaxHighWaterMark = 1000000;

inline std::uint64_t QueuedBlockBytes(std::uint64_t block_values)
{
    return (block_values == 0 ? kDefaultBlockValues : block_values) * sizeof(double) + kQueuedMessageOverhead;
}

// High-water mark (messages) of each of `sockets` sockets that share bytes:
// at least 1 (0 would mean no limit).
inline int HighWaterMarkForBytes(std::uint64_t bytes, std::uint64_t block_values, std::uint64_t sockets)
{
    const std::uint64_t per_socket = bytes / std::max<std::uint64_t>(sockets, 1);
    return static_cast<int>(std::clamp<std::uint64_t>(per_socket / QueuedBlockBytes(block_values), 1,
                                                      static_cast<std::uint64_t>(kMaxHighWaterMark)));
}

// Of its hop of a task's share, the client library keeps half in its queue
// and half in its sockets.
inline std::uint64_t ClientQueueBytes(std::uint64_t hop_bytes)
{
    return hop_bytes / 2;
}

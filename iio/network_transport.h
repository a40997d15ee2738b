// Network back end: the transport under the iiod client. One TCP connection
// with its receive buffer and cancel event, the client's transfer functions
// over it, and the host text with its resolution.
#pragma once

#include "iio/iiod-client.h"
#include "iio/network.h"

#include <netdb.h>
#include <sys/types.h>

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

namespace net_transport {

// One TCP connection and its transfer mode.
struct net_io {
  int fd = -1;
  // Set on a device connection while its buffer is open: transfers wait on
  // readiness or on the cancel event, with no time-out.
  bool cancellable = false;
  std::atomic<bool> cancelled{false};
  int cancel_fd = -1; // eventfd, lives as long as the device
  // Longest wait of a cancellable transfer (-1: none): a wait that passes
  // it ends the transfer with -EPIPE (wait limit, while closing) or
  // -ETIMEDOUT (stall limit of the open buffer).
  std::atomic<int> wait_limit_ms{-1};
  std::atomic<int> stall_limit_ms{-1};
  // The last receive was filled: more bytes are likely waiting already.
  bool more_waiting = false;
  // Bytes of the answer to the last send were received already, and
  // TCP_QUICKACK was set for the rest of it.
  bool mid_answer = false;
  bool acks_prompt = false;
  // The last line taken ended what had been received: it came alone.
  bool line_alone = false;
  // Set for the next receive wait: it measures how long it blocked (nothing
  // when the bytes were there already) into blocked.
  bool time_next_wait = false;
  std::chrono::steady_clock::duration blocked{};
  // Received and not taken yet: in[head, tail). Made at the first receive
  // of a connection and dropped with it.
  std::unique_ptr<char[]> in;
  size_t head = 0;
  size_t tail = 0;
  // Receive calls (those that found nothing included) and bytes received.
  std::atomic<uint64_t> receive_calls{0};
  std::atomic<uint64_t> received_bytes{0};
  std::atomic<uint64_t> sent_ahead{0};
};

// Forgets what was received ahead: the connection is gone or out of step.
void drop_input(net_io *io);
// Bytes received and not taken yet.
size_t buffered(const net_io *io);
// Closes the socket and forgets what was received.
void close_io(net_io *io);
// Sends all of src: its length or -errno.
ssize_t write_all(net_io *io, const char *src, size_t len);
// 0 or -errno.
int set_blocking(int fd, bool blocking);
// Reads an eventfd until it is empty.
void drain_event(int fd);

// The iiod client's transfer functions; the stream is a net_io.
extern const iiod_client_ops network_client_ops;

// Splits "host", "host:port", "[v6]:port" or a bare IPv6 address. 0 or -ENOENT.
int split_host(const std::string &text, std::string *host, uint16_t *port);
// The addresses of host (a stream socket on port), a few times while the
// name has none yet. 0 or -ENOENT.
int resolve(const std::string &host, uint16_t port, addrinfo **out);
// The text that connects to addr on port: the port only when not the
// default one, an IPv6 address then in brackets.
std::string connect_text(const std::string &addr, uint16_t port);

} // namespace net_transport

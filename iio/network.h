// Network back end: pieces shared by the TCP connection code and the DNS-SD
// search.
#pragma once

#include "iio/iio-private.h"

#include <netdb.h>
#include <sys/socket.h>

#include <cstdint>
#include <string>
#include <vector>

constexpr uint16_t IIOD_PORT = 30431;
constexpr unsigned NETWORK_TIMEOUT_MS = 5000;
// Bytes one receive of a connection takes ahead of the protocol: a whole
// reply of a paced capture; of a larger chunk, the lines and the start of the
// payload, the rest of which is received straight into the caller's memory.
constexpr size_t NETWORK_RECEIVE_BUFFER = 16 * 1024;

// Connects a TCP socket to one address: a non-blocking connect waited on for
// timeout_ms, then blocking with send/receive time-outs of timeout_ms and
// TCP_NODELAY.
// The socket, or -errno (-ETIMEDOUT when nobody answered).
int network_connect(const addrinfo *ai, unsigned timeout_ms = NETWORK_TIMEOUT_MS);

// Sets a socket's send and receive time-outs (0: none).
void network_set_socket_timeout(int fd, unsigned timeout_ms);

// What the buffer connections of a network device received so far: receive
// calls (those that found nothing included) and bytes; and the reads
// requested ahead of the caller. Zero for a device of another back end. For
// tests and benchmarks.
struct network_receive_stats {
  uint64_t calls = 0;
  uint64_t bytes = 0;
  uint64_t sent_ahead = 0;
};
network_receive_stats network_buffer_receive_stats(const iio_device *dev);

// Numeric text of an address; a link-local IPv6 address gets "%" and its
// interface name (or scope id). Empty on failure.
std::string network_address_text(const sockaddr *sa, socklen_t len);

// One server found by the DNS-SD search.
struct dnssd_host {
  bool is_ipv6 = false;
  std::string addr_str; // numeric address, at most 63 characters
  std::string hostname; // SRV target without its final "."
  uint16_t port = 0;
  uint16_t iface = 0; // interface index of a link-local IPv6 address
};

// Multicast DNS search for "_iio._tcp.local": the servers that answered and
// accept a TCP connection on their port. 0 or -errno.
int dnssd_find_hosts(std::vector<dnssd_host> *hosts);

// Fills a scan record (description and uri) for one server; 0 or -ENOMEM
// when no context could be opened.
int dnssd_fill_context_info(iio_context_info *info, const char *hostname, const char *addr_str,
                            uint16_t port);

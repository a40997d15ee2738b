// Network back end: the transport. Sends and receives on one connection,
// waiting on the socket or the cancel event, with the bytes received ahead
// kept in a buffer; and the host text and its resolution.
#include "iio/network_transport.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <net/if.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstring>
#include <new>
#include <thread>

namespace net_transport {

namespace {

constexpr int resolve_retries = 10;
constexpr auto resolve_pause = std::chrono::milliseconds(250);

// A read of at least this much, with nothing buffered, receives straight into
// the caller's memory.
constexpr size_t direct_read_min = 4 * 1024;

// One poll of the socket and the cancel event: 1 ready, 0 expired, -EBADF
// when cancelled.
int poll_ready(net_io *io, short events, int limit) {
  for (;;) {
    pollfd p[2] = {{io->fd, events, 0}, {io->cancel_fd, POLLIN, 0}};
    int r = ::poll(p, 2, limit);
    if (r < 0) {
      if (errno == EINTR)
        continue;
      return -errno;
    }
    if (r == 0)
      return 0;
    if (p[1].revents)
      return -EBADF;
    return 1;
  }
}

// Waits for the socket or the cancel event; 0, -EBADF when cancelled,
// -EPIPE when the wait limit passed, -ETIMEDOUT when the stall limit did.
int wait_ready(net_io *io, short events) {
  int limit = io->wait_limit_ms.load();
  int expired = -EPIPE;
  if (limit < 0) {
    limit = io->stall_limit_ms.load();
    expired = -ETIMEDOUT;
  }
  int r;
  if (events == POLLIN && io->time_next_wait) {
    io->time_next_wait = false;
    r = poll_ready(io, events, 0);
    if (r == 0) {
      const auto start = std::chrono::steady_clock::now();
      r = poll_ready(io, events, limit);
      io->blocked = std::chrono::steady_clock::now() - start;
    }
  } else {
    r = poll_ready(io, events, limit);
  }
  if (r < 0)
    return r;
  return r == 0 ? expired : 0;
}

// Before a receive for the rest of an answer. Linux delays the
// acknowledgement of what came (some 40 ms) once we have sent, expecting the
// answer to carry it, and Linux clears TCP_QUICKACK at each send. A server
// that writes an answer in pieces with Nagle's algorithm on holds the next
// piece until the last is acknowledged: set, TCP_QUICKACK sends the
// acknowledgement now (and each next one at once), once per answer. An
// answer received whole never gets here.
void ack_promptly(net_io *io) {
  if (!io->mid_answer || io->acks_prompt)
    return;
  int one = 1;
  ::setsockopt(io->fd, IPPROTO_TCP, TCP_QUICKACK, &one, sizeof one);
  io->acks_prompt = true;
}

// One send or receive. A cancellable receive waits for the socket (or the
// cancel event) before its attempt, unless more bytes are likely there; a
// send tries first.
ssize_t transfer(net_io *io, bool out, char *buf, size_t len) {
  if (io->fd < 0)
    return -EBADF;
  bool wait = io->cancellable && !out && !io->more_waiting;
  if (!out && (wait || !io->cancellable))
    ack_promptly(io);
  for (;;) {
    if (io->cancellable && io->cancelled.load())
      return -EBADF;
    if (wait) {
      int r = wait_ready(io, out ? POLLOUT : POLLIN);
      if (r < 0)
        return r;
    }
    int flags = io->cancellable ? MSG_DONTWAIT : 0;
    ssize_t n;
    if (out) {
      n = ::send(io->fd, buf, len, flags | MSG_NOSIGNAL);
    } else {
      n = ::recv(io->fd, buf, len, flags);
      io->receive_calls.fetch_add(1, std::memory_order_relaxed);
    }
    if (n > 0) {
      if (!out)
        io->received_bytes.fetch_add(static_cast<uint64_t>(n), std::memory_order_relaxed);
      io->more_waiting = out ? false : static_cast<size_t>(n) == len;
      io->mid_answer = !out;
      io->acks_prompt = io->acks_prompt && !out;
      return n;
    }
    if (n == 0)
      return -EPIPE;
    int e = errno;
    if (e == EINTR)
      return -EINTR;
    if (e != EAGAIN && e != EWOULDBLOCK)
      return -e;
    if (!io->cancellable)
      return -EPIPE; // the socket's time-out passed
    wait = true;
    ack_promptly(io);
  }
}

} // namespace

void drop_input(net_io *io) {
  io->head = 0;
  io->tail = 0;
  io->more_waiting = false;
  io->mid_answer = false;
  io->acks_prompt = false;
  io->line_alone = false;
}

size_t buffered(const net_io *io) { return io->tail - io->head; }

namespace {

// Moves up to len buffered bytes to dst.
size_t take_buffered(net_io *io, char *dst, size_t len) {
  size_t n = std::min(len, buffered(io));
  memcpy(dst, io->in.get() + io->head, n);
  io->head += n;
  if (io->head == io->tail)
    io->head = io->tail = 0;
  return n;
}

// One receive into the empty input buffer: bytes received or -errno.
ssize_t fill(net_io *io) {
  if (!io->in) {
    io->in.reset(new (std::nothrow) char[NETWORK_RECEIVE_BUFFER]);
    if (!io->in)
      return -ENOMEM;
  }
  ssize_t n = transfer(io, false, io->in.get(), NETWORK_RECEIVE_BUFFER);
  if (n > 0) {
    io->head = 0;
    io->tail = static_cast<size_t>(n);
  }
  return n;
}

// A closed or cancelled connection gives nothing, not even buffered bytes.
int check_readable(const net_io *io) {
  if (io->fd < 0 || (io->cancellable && io->cancelled.load()))
    return -EBADF;
  return 0;
}

ssize_t net_write(void *, void *stream, const char *src, size_t len) {
  return transfer(static_cast<net_io *>(stream), true, const_cast<char *>(src), len);
}

// Buffered bytes first, without any system call; then one receive: straight
// into dst for a large read, else into the buffer.
ssize_t net_read(void *, void *stream, char *dst, size_t len) {
  auto *io = static_cast<net_io *>(stream);
  if (int r = check_readable(io); r < 0)
    return r;
  if (buffered(io) == 0) {
    if (len >= direct_read_min)
      return transfer(io, false, dst, len);
    ssize_t r = fill(io);
    if (r < 0)
      return r;
  }
  return static_cast<ssize_t>(take_buffered(io, dst, len));
}

// Takes one line from the buffer, receiving when it runs dry; what follows
// the line stays buffered. Leading line feeds stay in the line.
ssize_t net_read_line(void *, void *stream, char *dst, size_t len) {
  auto *io = static_cast<net_io *>(stream);
  if (len <= 1)
    return -EIO;
  if (int r = check_readable(io); r < 0)
    return r;
  size_t n = 0;
  bool seen = false;
  while (n < len) {
    if (buffered(io) == 0) {
      ssize_t r = fill(io);
      if (r == -EINTR)
        continue;
      if (r < 0)
        return r;
    }
    const char *p = io->in.get() + io->head;
    const size_t avail = std::min(buffered(io), len - n);
    size_t take = 0;
    bool done = false;
    while (take < avail && !done) {
      char c = p[take++];
      done = c == '\n' && seen;
      seen = seen || c != '\n';
    }
    n += take_buffered(io, dst + n, take);
    if (done) {
      io->line_alone = buffered(io) == 0;
      return static_cast<ssize_t>(n);
    }
  }
  return -EIO;
}

void net_discard(void *, void *stream) {
  auto *io = static_cast<net_io *>(stream);
  if (io->fd >= 0)
    ::shutdown(io->fd, SHUT_RDWR);
  drop_input(io);
}

} // namespace

const iiod_client_ops network_client_ops = {net_write, net_read, net_read_line, net_discard};

ssize_t write_all(net_io *io, const char *src, size_t len) {
  size_t done = 0;
  while (done < len) {
    ssize_t r = transfer(io, true, const_cast<char *>(src) + done, len - done);
    if (r == -EINTR)
      continue;
    if (r < 0)
      return r;
    done += static_cast<size_t>(r);
  }
  return static_cast<ssize_t>(done);
}

int set_blocking(int fd, bool blocking) {
  int flags = ::fcntl(fd, F_GETFL);
  if (flags < 0)
    return -errno;
  flags = blocking ? flags & ~O_NONBLOCK : flags | O_NONBLOCK;
  return ::fcntl(fd, F_SETFL, flags) < 0 ? -errno : 0;
}

void drain_event(int fd) {
  uint64_t v;
  while (::read(fd, &v, sizeof v) > 0) {
  }
}

void close_io(net_io *io) {
  if (io->fd >= 0)
    ::close(io->fd);
  io->fd = -1;
  io->cancellable = false;
  drop_input(io);
  io->in.reset();
}

// ---- host text and resolution ----

int split_host(const std::string &text, std::string *host, uint16_t *port) {
  *port = IIOD_PORT;
  size_t colons = static_cast<size_t>(std::count(text.begin(), text.end(), ':'));
  std::string port_text;
  bool has_port = false;
  if (colons == 0) {
    *host = text;
  } else if (colons == 1) {
    size_t c = text.find(':');
    *host = text.substr(0, c);
    port_text = text.substr(c + 1);
    has_port = true;
  } else {
    size_t last = text.rfind(':');
    if (last > 0 && text[last - 1] == ']') {
      *host = text.substr(0, last - 1);
      port_text = text.substr(last + 1);
      has_port = true;
    } else {
      *host = text;
      if (!host->empty() && host->front() == '[' && host->back() == ']')
        host->pop_back();
    }
    if (!host->empty() && host->front() == '[')
      host->erase(0, 1);
  }
  if (!has_port)
    return 0;
  // Unsigned, base prefixes accepted, nothing after the number.
  if (port_text.empty() || !isdigit(static_cast<unsigned char>(port_text[0])))
    return -ENOENT;
  long long value;
  const char *stop;
  const char *begin = port_text.c_str();
  const char *end = begin + port_text.size();
  if (iio_parse_ll(begin, end, 0, &value, &stop) < 0 || stop != end || value < 0 || value > 65535)
    return -ENOENT;
  *port = static_cast<uint16_t>(value);
  return 0;
}

int resolve(const std::string &host, uint16_t port, addrinfo **out) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = AI_NUMERICSERV;
  std::string service = std::to_string(port);
  int ret = 0;
  for (int attempt = 0; attempt <= resolve_retries; ++attempt) {
    if (attempt)
      std::this_thread::sleep_for(resolve_pause);
    ret = ::getaddrinfo(host.c_str(), service.c_str(), &hints, out);
    if (ret != EAI_NODATA)
      break;
  }
  return ret == 0 ? 0 : -ENOENT;
}

std::string connect_text(const std::string &addr, uint16_t port) {
  if (port == IIOD_PORT)
    return addr;
  if (addr.find(':') != std::string::npos)
    return "[" + addr + "]:" + std::to_string(port);
  return addr + ":" + std::to_string(port);
}

} // namespace net_transport

using net_transport::set_blocking;

void network_set_socket_timeout(int fd, unsigned timeout_ms) {
  if (fd < 0)
    return;
  timeval tv{};
  tv.tv_sec = static_cast<time_t>(timeout_ms / 1000);
  tv.tv_usec = static_cast<suseconds_t>((timeout_ms % 1000) * 1000);
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
}

int network_connect(const addrinfo *ai, unsigned timeout_ms) {
  if (!ai)
    return -ENOENT;
  int fd = ::socket(ai->ai_family, ai->ai_socktype | SOCK_CLOEXEC | SOCK_NONBLOCK, ai->ai_protocol);
  if (fd < 0)
    return -errno;
  int ret = 0;
  if (::connect(fd, ai->ai_addr, ai->ai_addrlen) < 0) {
    if (errno != EINPROGRESS) {
      ret = -errno;
    } else {
      auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
      for (;;) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            deadline - std::chrono::steady_clock::now());
        pollfd p{fd, POLLOUT, 0};
        int r = ::poll(&p, 1, static_cast<int>(std::max<long long>(0, left.count())));
        if (r < 0 && errno == EINTR)
          continue;
        if (r < 0)
          ret = -errno;
        else if (r == 0)
          ret = -ETIMEDOUT;
        break;
      }
      if (ret == 0) {
        int err = 0;
        socklen_t len = sizeof err;
        if (::getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len) < 0)
          ret = -errno;
        else if (err)
          ret = -err;
      }
    }
  }
  if (ret == 0)
    ret = set_blocking(fd, true);
  if (ret < 0) {
    ::close(fd);
    return ret;
  }
  network_set_socket_timeout(fd, timeout_ms);
  int one = 1;
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  return fd;
}

std::string network_address_text(const sockaddr *sa, socklen_t len) {
  char text[INET6_ADDRSTRLEN] = "";
  if (sa->sa_family == AF_INET && len >= sizeof(sockaddr_in)) {
    if (!inet_ntop(AF_INET, &reinterpret_cast<const sockaddr_in *>(sa)->sin_addr, text,
                   sizeof text))
      return {};
    return text;
  }
  if (sa->sa_family == AF_INET6 && len >= sizeof(sockaddr_in6)) {
    auto *a6 = reinterpret_cast<const sockaddr_in6 *>(sa);
    if (!inet_ntop(AF_INET6, &a6->sin6_addr, text, sizeof text))
      return {};
    std::string out = text;
    if (IN6_IS_ADDR_LINKLOCAL(&a6->sin6_addr)) {
      char name[IF_NAMESIZE];
      out += '%';
      out += if_indextoname(a6->sin6_scope_id, name) ? std::string(name)
                                                     : std::to_string(a6->sin6_scope_id);
    }
    return out;
  }
  return {};
}

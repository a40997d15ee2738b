// The transport side of the simulated device: the TCP listener, a thread per
// connection, the byte stream the command engine reads and writes, and how a
// connection ends.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <system_error>

#include "internal.h"

namespace simdev {
namespace detail {
namespace {

// Longer command lines are cut to this length and flagged too_long, while the rest up to the
// newline is still consumed.
constexpr size_t kMaxLine = 4096;
// A stream whose far end is closed (a serial port nobody holds open) is
// looked at again after this long.
constexpr int kIdleMs = 5;

bool IsLoopback(const std::string &address, sockaddr_storage &ss, socklen_t &len, uint16_t port) {
  std::memset(&ss, 0, sizeof ss);
  in_addr a4{};
  in6_addr a6{};
  if (inet_pton(AF_INET, address.c_str(), &a4) == 1) {
    if ((ntohl(a4.s_addr) >> 24) != 127)
      return false;
    auto *sin = reinterpret_cast<sockaddr_in *>(&ss);
    sin->sin_family = AF_INET;
    sin->sin_port = htons(port);
    sin->sin_addr = a4;
    len = sizeof(sockaddr_in);
    return true;
  }
  if (inet_pton(AF_INET6, address.c_str(), &a6) == 1) {
    if (!IN6_IS_ADDR_LOOPBACK(&a6))
      return false;
    auto *sin6 = reinterpret_cast<sockaddr_in6 *>(&ss);
    sin6->sin6_family = AF_INET6;
    sin6->sin6_port = htons(port);
    sin6->sin6_addr = a6;
    len = sizeof(sockaddr_in6);
    return true;
  }
  return false;
}

// Reading an eventfd zeroes its counter, so the next poll blocks again. A failed read, such as
// EAGAIN on an empty counter, is ignored.
void Drain(int efd) {
  uint64_t v;
  [[maybe_unused]] ssize_t r = ::read(efd, &v, sizeof v);
}

// Sockets use recv and send, so MSG_NOSIGNAL keeps a closed peer from raising SIGPIPE. Other
// descriptors, such as a pty, use plain read and write.
ssize_t ReadSome(const Conn &c, void *buf, size_t len) {
  return c.is_socket ? ::recv(c.fd, buf, len, 0) : ::read(c.fd, buf, len);
}

ssize_t WriteSome(const Conn &c, const void *buf, size_t len) {
  return c.is_socket ? ::send(c.fd, buf, len, MSG_NOSIGNAL) : ::write(c.fd, buf, len);
}

// A pty master answers EIO while no one holds its far end open.
bool FarEndClosed(const Conn &c, int err) { return !c.is_socket && err == EIO; }

} // namespace

// A pacing congestion control (BBR) paces loopback at its estimate of the
// bandwidth once the connection looks busy, and Nagle's algorithm holding the
// samples behind an unacknowledged length line makes it look so: the device
// would then answer slower than it writes.
void Unpaced(int fd) {
  // Tries cubic, then reno; if the kernel allows neither, the socket keeps its default.
  for (const char *name : {"cubic", "reno"})
    if (::setsockopt(fd, IPPROTO_TCP, TCP_CONGESTION, name, std::strlen(name)) == 0)
      return;
}

// Adds 1 to the eventfd counter, making it readable for any poll on it. Write errors are ignored.
void Wake(int efd) {
  uint64_t one = 1;
  [[maybe_unused]] ssize_t r = ::write(efd, &one, sizeof one);
}

// A zero-timeout poll, so it never blocks. It is true on hangup, error or the peer shutting down
// its writing side. It is called with impl.mu held.
bool PeerGone(const Conn &c) {
  pollfd p{c.fd, POLLRDHUP, 0};
  return ::poll(&p, 1, 0) > 0 && (p.revents & (POLLRDHUP | POLLHUP | POLLERR));
}

// Waits for `events` on the connection or for its wake eventfd; a negative timeout_ms waits
// forever. It returns Woken on stop or drop, Gone on hangup or error, and Ok when ready or timed
// out, with *revents_out set to 0 on a timeout. `left` rounds up, so a sub-millisecond remainder
// still polls for 1 ms instead of spinning at 0.
Stream::Io Stream::Wait(short events, int timeout_ms, short *revents_out) {
  const auto deadline = Clock::now() + std::chrono::milliseconds(std::max(timeout_ms, 0));
  auto left = [&] {
    if (timeout_ms < 0)
      return -1;
    auto ms = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now()).count();
    return static_cast<int>(std::max<decltype(ms)>(ms, 0));
  };
  while (true) {
    if (StopAsked())
      return Io::Woken;
    // POLLRDHUP tells of a peer that has gone while we wait to read or idle.
    const short ev =
        (events & POLLOUT) || !c_.is_socket ? events : static_cast<short>(events | POLLRDHUP);
    pollfd p[2] = {{c_.fd, ev, 0}, {c_.wake, POLLIN, 0}};
    int r = ::poll(p, 2, left());
    // A pty with no far end reports POLLHUP on every poll. Instead of spinning, this waits on the
    // wake fd alone for at most kIdleMs and then polls again. The counter goes up once per
    // transition into this state.
    if (r > 0 && !c_.is_socket && (p[0].revents & POLLHUP) && !(p[0].revents & events) &&
        !p[1].revents) {
      // Nobody holds the far end open now: not an end, a line that is idle.
      if (!c_.far_end_closed) {
        c_.far_end_closed = true;
        std::lock_guard lk(impl_.mu);
        impl_.st.far_end_closed++;
      }
      const int t = left();
      r = ::poll(&p[1], 1, t < 0 ? kIdleMs : std::min(t, kIdleMs));
      if (r < 0 && errno != EINTR)
        return Io::Gone;
      if (r <= 0) {
        if (timeout_ms < 0 || left() > 0)
          continue;
        if (revents_out)
          *revents_out = 0;
        return Io::Ok;
      }
      // Cleared so the checks below do not take the idle line's POLLHUP as the end when the wake
      // fd fired.
      p[0].revents = 0;
    }
    if (r < 0) {
      if (errno == EINTR)
        continue;
      return Io::Gone;
    }
    // Any poll result without a hangup means the far end is back.
    if (r > 0 && !(p[0].revents & POLLHUP))
      c_.far_end_closed = false;
    if (p[1].revents) {
      Drain(c_.wake);
      if (StopAsked())
        return Io::Woken;
      // A wake that is neither a stop nor a drop returns Ok only when woken_hook_ is set;
      // otherwise the wait resumes.
      if (woken_hook_)
        return Io::Ok;
      continue;
    }
    if (r == 0) {
      if (revents_out)
        *revents_out = 0;
      return Io::Ok;
    }
    if (revents_out)
      *revents_out = p[0].revents;
    // The checks run in order: error or hangup is Gone; a peer that stopped writing while we only
    // write is Gone; a requested event is Ok; and POLLRDHUP while reading is Ok so the next read
    // sees EOF.
    if (p[0].revents & (POLLERR | POLLHUP))
      return Io::Gone;
    if ((p[0].revents & POLLRDHUP) && !(events & POLLIN))
      return Io::Gone;
    if (p[0].revents & events)
      return Io::Ok;
    if (p[0].revents & POLLRDHUP)
      return Io::Ok; // reading will see EOF
  }
}

// True once the server is stopping or DropConnections has marked this connection.
bool Stream::StopAsked() const {
  return impl_.stopping.load() || c_.drop.load() != static_cast<int>(Drop::None);
}

bool Stream::Fill() {
  // The buffer is compacted only once all of it has been consumed, so in_pos_ stays valid.
  if (in_pos_ > 0 && in_pos_ == in_.size()) {
    in_.clear();
    in_pos_ = 0;
  }
  while (true) {
    char buf[65536];
    // Appends at most one read's worth. It returns false on EOF, on hard errors, or when Wait
    // gives anything but Ok. EAGAIN and a pty's EIO wait for input.
    ssize_t n = ReadSome(c_, buf, sizeof buf);
    if (n > 0) {
      in_.append(buf, static_cast<size_t>(n));
      return true;
    }
    if (n == 0)
      return false;
    if (errno == EINTR)
      continue;
    if (errno != EAGAIN && errno != EWOULDBLOCK && !FarEndClosed(c_, errno))
      return false;
    if (Wait(POLLIN, -1) != Io::Ok)
      return false;
  }
}

// Accumulates input until a newline. A 5000-character line keeps its first 4096 characters, sets
// too_long and consumes everything up to the newline, so the next command stays aligned. One
// trailing CR is stripped. If the stream ends before a newline, it returns false and the partial
// line is lost.
bool Stream::ReadLine(std::string &line, bool &too_long) {
  line.clear();
  too_long = false;
  while (true) {
    size_t nl = in_.find('\n', in_pos_);
    size_t end = nl == std::string::npos ? in_.size() : nl;
    size_t take = end - in_pos_;
    if (line.size() + take > kMaxLine) {
      too_long = true;
      take = line.size() < kMaxLine ? kMaxLine - line.size() : 0;
    }
    line.append(in_, in_pos_, take);
    if (nl != std::string::npos) {
      in_pos_ = nl + 1;
      if (!line.empty() && line.back() == '\r')
        line.pop_back();
      return true;
    }
    in_pos_ = in_.size();
    if (!Fill())
      return false;
  }
}

bool Stream::Send(const void *data, size_t len, bool line) {
  if (c_.framed) {
    // Framed output puts an 8-byte header before the data: the length and a line flag, as two
    // uint32 values in host byte order.
    const uint32_t header[2] = {static_cast<uint32_t>(len), line ? 1u : 0u};
    if (len > UINT32_MAX || !SendRaw(header, sizeof header))
      return false;
  }
  return SendRaw(data, len);
}

// Unframed, both parts go in one sendmsg or writev. A partial write is finished by SendRaw. For
// example, with a 10-byte line, 1000 data bytes and 4 bytes written, the other 6 line bytes go
// first and then all the data. If 300 bytes were written, the last 710 data bytes follow. A failed
// call counts as 0 bytes written, so SendRaw sends everything.
bool Stream::SendLineAndBytes(std::string_view line, std::string_view bytes) {
  if (c_.framed)
    return Send(line, true) && Send(bytes);
  iovec iov[2] = {{const_cast<char *>(line.data()), line.size()},
                  {const_cast<char *>(bytes.data()), bytes.size()}};
  ssize_t n;
  do {
    if (c_.is_socket) {
      msghdr m{};
      m.msg_iov = iov;
      m.msg_iovlen = 2;
      n = ::sendmsg(c_.fd, &m, MSG_NOSIGNAL);
    } else {
      n = ::writev(c_.fd, iov, 2);
    }
  } while (n < 0 && errno == EINTR);
  // Whatever the one write left (or could not do) goes the ordinary way.
  const size_t done = n > 0 ? static_cast<size_t>(n) : 0;
  if (done < line.size())
    return SendRaw(line.data() + done, line.size() - done) && SendRaw(bytes.data(), bytes.size());
  const size_t in_bytes = done - line.size();
  return SendRaw(bytes.data() + in_bytes, bytes.size() - in_bytes);
}

// Loops until every byte is written, waiting for POLLOUT on EAGAIN. A write that returns 0 ends
// the send as false.
bool Stream::SendRaw(const void *data, size_t len) {
  const char *p = static_cast<const char *>(data);
  while (len > 0) {
    ssize_t n = WriteSome(c_, p, len);
    if (n > 0) {
      p += n;
      len -= static_cast<size_t>(n);
      continue;
    }
    if (n < 0 && errno == EINTR)
      continue;
    // A line nobody listens to loses what is sent on it.
    if (n < 0 && FarEndClosed(c_, errno))
      return true;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      if (Wait(POLLOUT, -1) != Io::Ok)
        return false;
      continue;
    }
    return false;
  }
  return true;
}

// Throws away input and returns only false: on EOF, on a hard error, or when Wait gives anything
// but Ok.
bool Stream::DiscardUntilClosed() {
  while (true) {
    char buf[4096];
    ssize_t r = ReadSome(c_, buf, sizeof buf);
    const bool idle = r < 0 && (errno == EAGAIN || errno == EINTR || FarEndClosed(c_, errno));
    if (r == 0 || (r < 0 && !idle))
      return false;
    if (r < 0 && Wait(POLLIN, -1) != Io::Ok)
      return false;
  }
}

} // namespace detail

using detail::Clock;
using detail::Conn;
using detail::Drain;
using detail::End;
using detail::IsLoopback;
using detail::Wake;

// Wakes every connection thread and the listener, under conns_mu so the list cannot change
// meanwhile.
void SimDevice::Impl::WakeAll() {
  std::lock_guard lk(conns_mu);
  for (auto &c : conns)
    Wake(c->wake);
  if (wake_fd >= 0)
    Wake(wake_fd);
}

// Runs on the connection's own thread. It decides how the connection ends, frees its buffer as a
// drop, ends the socket as chosen, then closes the fd. `done` is set last, so ReapFinished joins
// only a thread that no longer touches c.
void SimDevice::Impl::Serve(Conn &c) {
  End end = End::Quiet;
  try {
    detail::Stream io(*this, c);
    end = detail::ServeCommands(*this, c, io);
  } catch (...) {
    // Out of memory and the like: this connection ends, the server goes on.
  }
  // When the server is stopping, a pending drop is ignored and the connection ends Quiet.
  if (end == End::None) {
    // The stream ended: a drop asked from outside says how.
    switch (stopping.load() ? Drop::None : static_cast<Drop>(c.drop.load())) {
    case Drop::Reset:
      end = End::Reset;
      break;
    case Drop::Close:
      end = End::Close;
      break;
    case Drop::None:
      end = End::Quiet;
      break;
    }
  }
  // A dropped connection counts as CLOSE for its buffer.
  {
    std::lock_guard lk(mu);
    if (c.buf_dev >= 0 && owners[c.buf_dev] == &c) {
      owners[c.buf_dev] = nullptr;
      st.buffers_dropped++;
    }
    c.buf_dev = -1;
    c.has_buffer = false;
  }
  if (!c.is_socket) {
    // A byte stream has no FIN or RST: it just closes.
  } else if (end == End::Reset) {
    // A linger of zero makes close() send RST.
    linger lg{1, 0};
    ::setsockopt(c.fd, SOL_SOCKET, SO_LINGER, &lg, sizeof lg);
  } else if (end == End::Close) {
    // FIN first, then read away what the peer still sends so that close()
    // does not turn into a reset.
    ::shutdown(c.fd, SHUT_WR);
    // The FIN goes out, then for up to 500 ms the peer's data is read, waking every 50 ms or on
    // the wake fd.
    const auto until = Clock::now() + std::chrono::milliseconds(500);
    while (Clock::now() < until && !stopping.load()) {
      char buf[4096];
      ssize_t r = ::recv(c.fd, buf, sizeof buf, 0);
      if (r == 0 || (r < 0 && errno != EAGAIN && errno != EINTR))
        break;
      if (r < 0) {
        pollfd p[2] = {{c.fd, POLLIN, 0}, {c.wake, POLLIN, 0}};
        if (::poll(p, 2, 50) < 0 && errno != EINTR)
          break;
        if (p[1].revents)
          Drain(c.wake);
      }
    }
  }
  if (end == End::Quiet && c.is_socket) {
    // Read away what is pending so that close() sends FIN, not RST.
    ::shutdown(c.fd, SHUT_WR);
    char buf[4096];
    // The socket is non-blocking, so this reads only what is already pending and stops at EAGAIN.
    while (::recv(c.fd, buf, sizeof buf, 0) > 0) {
    }
  }
  ::close(c.fd);
  c.fd = -1;
  {
    std::lock_guard lk(mu);
    st.active--;
  }
  c.done = true;
}

// Polls at least every 200 ms so finished connections are reaped even when nothing happens. While
// pause_accept is on, listen_fd is polled for no events, so new connections wait in the backlog.
void SimDevice::Impl::ListenLoop() {
  while (!stopping.load()) {
    ReapFinished();
    bool paused;
    {
      std::lock_guard lk(mu);
      paused = faults.pause_accept;
    }
    pollfd p[2] = {{wake_fd, POLLIN, 0}, {listen_fd, static_cast<short>(paused ? 0 : POLLIN), 0}};
    int r = ::poll(p, 2, 200);
    if (r < 0 && errno != EINTR)
      break;
    if (p[0].revents)
      Drain(wake_fd);
    if (stopping.load())
      break;
    if (paused || !(p[1].revents & POLLIN))
      continue;
    {
      std::lock_guard lk(mu);
      // Checked again under mu because the fault may have been switched on during the poll.
      if (faults.pause_accept)
        continue; // switched on while we polled
    }
    int fd = ::accept4(listen_fd, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
    if (fd < 0)
      continue;
    // With split_answers, Nagle stays on so the length line and the samples leave in separate
    // writes.
    if (!cfg.split_answers) {
      int one = 1;
      ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    }
    detail::Unpaced(fd);
    AddConnection(fd);
  }
}

void SimDevice::Impl::ReapFinished() {
  std::lock_guard lk(conns_mu);
  // A thread marked done has finished Serve, so join returns at once even with conns_mu held.
  for (auto it = conns.begin(); it != conns.end();) {
    if ((*it)->done.load()) {
      (*it)->thread.join();
      ::close((*it)->wake);
      it = conns.erase(it);
    } else {
      ++it;
    }
  }
}

// fstat decides between socket and other stream, which selects recv/send or read/write. The thread
// gets a raw pointer, and the shared_ptr kept in conns holds the Conn alive until reaping or Stop.
// If the thread cannot start, fd and wake are closed and active is restored, while `connections`
// keeps its increment.
bool SimDevice::Impl::AddConnection(int fd, bool framed) {
  auto c = std::make_shared<Conn>();
  c->fd = fd;
  c->framed = framed;
  struct stat st_fd {};
  c->is_socket = ::fstat(fd, &st_fd) == 0 && S_ISSOCK(st_fd.st_mode);
  c->wake = ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
  if (c->wake < 0) {
    ::close(fd);
    return false;
  }
  {
    std::lock_guard lk(mu);
    st.connections++;
    st.active++;
  }
  std::lock_guard lk(conns_mu);
  Conn *raw = c.get();
  try {
    c->thread = std::thread([this, raw] { Serve(*raw); });
  } catch (const std::system_error &) {
    ::close(fd);
    ::close(c->wake);
    std::lock_guard lk2(mu);
    st.active--;
    return false;
  }
  conns.push_back(std::move(c));
  return true;
}

// Returns the bound port or a negative errno. Port 0 lets the kernel choose, and getsockname reads
// the choice back. A negative backlog becomes 0.
int SimDevice::Start(const std::string &address, uint16_t port) {
  Impl &m = *impl_;
  if (m.listen_fd >= 0)
    return -EALREADY;
  if (m.stopping.load())
    return -ESHUTDOWN;
  sockaddr_storage ss;
  socklen_t len = 0;
  if (!IsLoopback(address, ss, len, port))
    return -EADDRNOTAVAIL;
  int fd = ::socket(ss.ss_family, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0)
    return -errno;
  int one = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  if (::bind(fd, reinterpret_cast<sockaddr *>(&ss), len) < 0 ||
      ::listen(fd, std::max(0, m.cfg.listen_backlog)) < 0) {
    int e = errno;
    ::close(fd);
    return -e;
  }
  sockaddr_storage bound;
  socklen_t blen = sizeof bound;
  ::getsockname(fd, reinterpret_cast<sockaddr *>(&bound), &blen);
  m.port = ntohs(bound.ss_family == AF_INET ? reinterpret_cast<sockaddr_in *>(&bound)->sin_port
                                            : reinterpret_cast<sockaddr_in6 *>(&bound)->sin6_port);
  m.wake_fd = ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
  if (m.wake_fd < 0) {
    int e = errno;
    ::close(fd);
    return -e;
  }
  m.listen_fd = fd;
  // The listener holds m by reference; Stop joins it before anything it uses goes away.
  m.listener = std::thread([&m] { m.ListenLoop(); });
  return m.port;
}

bool SimDevice::ServeStream(int fd) { return ServeStreamAs(fd, false); }

bool SimDevice::ServeFramedStream(int fd) { return ServeStreamAs(fd, true); }

// Takes ownership of fd: every failure after the fd < 0 check closes it. O_NONBLOCK is required
// because Stream waits only after an EAGAIN. `framed` selects the length-header framing in
// Stream::Send.
bool SimDevice::ServeStreamAs(int fd, bool framed) {
  if (fd < 0)
    return false;
  if (impl_->stopping.load()) {
    ::close(fd);
    return false;
  }
  const int flags = ::fcntl(fd, F_GETFL);
  if (flags < 0 || ::fcntl(fd, F_SETFL, flags | O_NONBLOCK) < 0) {
    ::close(fd);
    return false;
  }
  impl_->ReapFinished();
  return impl_->AddConnection(fd, framed);
}

// The listener is joined first so no connection is added after the list is taken. The list is
// swapped out under conns_mu, woken again, and joined without holding the lock. `stopping` stays
// set, so a later Start returns -ESHUTDOWN.
void SimDevice::Stop() {
  Impl &m = *impl_;
  m.stopping = true;
  m.WakeAll();
  if (m.listener.joinable())
    m.listener.join();
  if (m.listen_fd >= 0)
    ::close(m.listen_fd);
  m.listen_fd = -1;
  std::list<std::shared_ptr<Conn>> conns;
  {
    std::lock_guard lk(m.conns_mu);
    conns.swap(m.conns);
  }
  for (auto &c : conns)
    Wake(c->wake);
  for (auto &c : conns) {
    if (c->thread.joinable())
      c->thread.join();
    ::close(c->wake);
  }
  if (m.wake_fd >= 0)
    ::close(m.wake_fd);
  m.wake_fd = -1;
}

uint16_t SimDevice::port() const { return impl_->port; }

// Marks each matching connection and wakes it. Its Stream then sees StopAsked, Wait returns Woken,
// and Serve turns the mark into Reset or Close. Matching follows Applies: All, Buffer for holders,
// any other scope for connections without a buffer.
void SimDevice::DropConnections(Drop how, Which which) {
  if (how == Drop::None)
    return;
  std::lock_guard lk(impl_->conns_mu);
  for (auto &c : impl_->conns) {
    const bool buffer = c->has_buffer.load();
    if (which == Which::All || (which == Which::Buffer) == buffer) {
      c->drop = static_cast<int>(how);
      Wake(c->wake);
    }
  }
}

} // namespace simdev

// A raw loopback TCP client for talking to the simulated device byte by byte.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <optional>
#include <string>

class RawClient {
public:
  RawClient() = default;
  RawClient(const std::string &address, int port) { Connect(address, port); }
  ~RawClient() { Close(); }
  RawClient(const RawClient &) = delete;
  RawClient &operator=(const RawClient &) = delete;

  bool Connect(const std::string &address, int port) {
    Close();
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_port = htons(static_cast<uint16_t>(port));
    ::inet_pton(AF_INET, address.c_str(), &sa.sin_addr);
    timeval tv{3, 0};
    ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    ::setsockopt(fd_, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
    return ::connect(fd_, reinterpret_cast<sockaddr *>(&sa), sizeof sa) == 0;
  }

  // Takes over a connected stream socket.
  void Adopt(int fd) {
    Close();
    fd_ = fd;
    timeval tv{3, 0};
    ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  }

  void Close() {
    if (fd_ >= 0)
      ::close(fd_);
    fd_ = -1;
    buf_.clear();
  }

  // Closes with a reset (what a cancelled client may look like to the peer).
  void Abort() {
    linger lg{1, 0};
    ::setsockopt(fd_, SOL_SOCKET, SO_LINGER, &lg, sizeof lg);
    Close();
  }

  bool Send(const std::string &s) {
    return ::send(fd_, s.data(), s.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(s.size());
  }

  // A line without its "\n"; nullopt on EOF, error or time-out (see last_error()).
  std::optional<std::string> Line(size_t max = 1 << 20) {
    while (true) {
      size_t nl = buf_.find('\n');
      if (nl != std::string::npos) {
        std::string line = buf_.substr(0, nl);
        buf_.erase(0, nl + 1);
        return line;
      }
      if (buf_.size() > max || !Fill())
        return std::nullopt;
    }
  }

  std::optional<long long> Int() {
    auto l = Line();
    if (!l)
      return std::nullopt;
    char *end = nullptr;
    long long v = std::strtoll(l->c_str(), &end, 10);
    if (end == l->c_str())
      return std::nullopt;
    return v;
  }

  std::optional<std::string> Exact(size_t n) {
    while (buf_.size() < n) {
      if (!Fill())
        return std::nullopt;
    }
    std::string out = buf_.substr(0, n);
    buf_.erase(0, n);
    return out;
  }

  // Sends a command and reads the reply integer.
  std::optional<long long> Exec(const std::string &cmd) {
    if (!Send(cmd))
      return std::nullopt;
    return Int();
  }

  // Reads a length-prefixed value ("n\n" + n bytes + "\n"); an errno reply as "ERR<n>".
  std::string ReadValue(const std::string &cmd) {
    auto n = Exec(cmd);
    if (!n)
      return "NOREPLY";
    if (*n < 0)
      return "ERR" + std::to_string(*n);
    auto v = Exact(static_cast<size_t>(*n) + 1);
    return v ? v->substr(0, static_cast<size_t>(*n)) : "SHORT";
  }

  // True when nothing arrives within `ms` (the peer keeps silent).
  bool Silent(int ms) {
    if (!buf_.empty())
      return false;
    pollfd p{fd_, POLLIN, 0};
    return ::poll(&p, 1, ms) == 0;
  }

  // Reads until EOF or error; returns 0 for EOF, else the errno (ECONNRESET).
  int WaitEnd() {
    buf_.clear();
    while (true) {
      char b[4096];
      ssize_t r = ::recv(fd_, b, sizeof b, 0);
      if (r == 0)
        return 0;
      if (r < 0)
        return errno;
    }
  }

  std::string &buffered() { return buf_; }
  int fd() const { return fd_; }
  int last_error() const { return last_error_; }

private:
  bool Fill() {
    char b[65536];
    ssize_t r = ::recv(fd_, b, sizeof b, 0);
    if (r <= 0) {
      last_error_ = r == 0 ? 0 : errno;
      return false;
    }
    buf_.append(b, static_cast<size_t>(r));
    return true;
  }

  int fd_ = -1;
  int last_error_ = 0;
  std::string buf_;
};

// A scripted byte transport for the iiod client: each step pairs the exact
// request bytes the client must send with the reply the server gives.
#pragma once

#include "iio/iiod-client.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <deque>
#include <string>
#include <vector>

class FakeTransport {
public:
  // A piece of a reply: bytes, or an error the next read returns.
  struct Piece {
    std::string bytes;
    int error = 0; // negative errno
  };
  struct Step {
    std::string request;
    std::vector<Piece> reply;
  };

  // read_line as a byte-wise line reader (network) or as one transfer that
  // returns whatever piece comes next (USB).
  enum class Lines { bytewise, per_piece };

  explicit FakeTransport(Lines lines = Lines::bytewise) : lines_(lines) {
    client_ = iiod_client_new(this, &ops_);
  }
  ~FakeTransport() { iiod_client_destroy(client_); }
  FakeTransport(const FakeTransport &) = delete;
  FakeTransport &operator=(const FakeTransport &) = delete;

  iiod_client *client() const { return client_; }
  void *stream() { return &stream_; }
  void *other_stream() { return &other_; }

  void expect(std::string request, std::string reply) {
    script_.push_back({std::move(request), {{std::move(reply)}}});
  }
  void expect(std::string request, std::vector<Piece> reply) {
    script_.push_back({std::move(request), std::move(reply)});
  }
  // The next write fails with this error.
  void fail_next_write(int error) { write_error_ = error; }

  // What the server still had queued is thrown away (a shut connection).
  void drop_pending() { pending_.clear(); }

  bool done() const { return script_.empty() && pending_.empty() && written_.empty(); }
  int calls() const { return calls_; }
  int discards() const { return discards_; }
  size_t pending_bytes() const {
    size_t n = 0;
    for (const auto &p : pending_)
      n += p.bytes.size();
    return n;
  }

private:
  ssize_t write(const char *src, size_t len) {
    ++calls_;
    if (write_error_) {
      int e = write_error_;
      write_error_ = 0;
      return e;
    }
    if (script_.empty()) {
      ADD_FAILURE() << "unexpected request: " << std::string(src, len);
      return -EIO;
    }
    // Accept at most up to the end of the expected request.
    const std::string &want = script_.front().request;
    size_t n = std::min(len, want.size() - written_.size());
    written_.append(src, n);
    if (want.compare(0, written_.size(), written_) != 0) {
      ADD_FAILURE() << "request " << testing::PrintToString(written_) << " does not match "
                    << testing::PrintToString(want);
      return -EIO;
    }
    if (written_.size() == want.size()) {
      for (auto &p : script_.front().reply)
        pending_.push_back(std::move(p));
      script_.pop_front();
      written_.clear();
    }
    return static_cast<ssize_t>(n);
  }

  // Takes up to len bytes from the next piece; an error piece is returned once.
  ssize_t take(char *dst, size_t len) {
    while (!pending_.empty() && pending_.front().error == 0 && pending_.front().bytes.empty())
      pending_.pop_front();
    if (pending_.empty())
      return -ETIMEDOUT; // the server says nothing more
    Piece &p = pending_.front();
    if (p.error) {
      int e = p.error;
      pending_.pop_front();
      return e;
    }
    size_t n = std::min(len, p.bytes.size());
    memcpy(dst, p.bytes.data(), n);
    p.bytes.erase(0, n);
    if (p.bytes.empty())
      pending_.pop_front();
    return static_cast<ssize_t>(n);
  }

  ssize_t read(char *dst, size_t len) {
    ++calls_;
    return take(dst, len);
  }

  ssize_t read_line(char *dst, size_t len) {
    ++calls_;
    if (lines_ == Lines::per_piece)
      return take(dst, len);
    if (len <= 1)
      return -EIO;
    size_t n = 0;
    bool seen = false;
    while (n < len) {
      ssize_t r = take(dst + n, 1);
      if (r < 0)
        return r;
      char c = dst[n++];
      if (c == '\n' && seen)
        return static_cast<ssize_t>(n);
      seen = seen || c != '\n';
    }
    return -EIO;
  }

  static ssize_t s_write(void *p, void *, const char *src, size_t len) {
    return static_cast<FakeTransport *>(p)->write(src, len);
  }
  static ssize_t s_read(void *p, void *, char *dst, size_t len) {
    return static_cast<FakeTransport *>(p)->read(dst, len);
  }
  static ssize_t s_read_line(void *p, void *, char *dst, size_t len) {
    return static_cast<FakeTransport *>(p)->read_line(dst, len);
  }
  static void s_discard(void *p, void *) { ++static_cast<FakeTransport *>(p)->discards_; }

  const iiod_client_ops ops_{s_write, s_read, s_read_line, s_discard};
  Lines lines_;
  iiod_client *client_ = nullptr;
  std::deque<Step> script_;
  std::deque<Piece> pending_;
  std::string written_;
  int write_error_ = 0;
  int calls_ = 0;
  int discards_ = 0;
  int stream_ = 0;
  int other_ = 0;
};

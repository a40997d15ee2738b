// The network back end's receive side against a scripted iiod server on a
// private loopback port: replies split at awkward places, several replies in
// one segment, payloads larger than the receive buffer, a peer that closes
// mid-reply, a cancel with bytes buffered and the connection made after it.
#include "iio/network.h"
#include "network_fixture.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <functional>
#include <future>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace {

// Bytes the watched device received so far; nothing when no device is
// watched (any more).
using ReceivedBytes = std::function<std::optional<uint64_t>()>;

// One accepted connection of the scripted server.
class Peer {
public:
  Peer(int fd, ReceivedBytes received) : fd_(fd), received_(std::move(received)) {
    base_ = received_ ? received_() : std::nullopt;
  }
  // Sends the bytes with one call; on a buffer connection then waits until
  // the device has received everything sent on it, so that the next Send
  // arrives on its own.
  void Send(std::string_view bytes) {
    for (size_t done = 0; done < bytes.size();) {
      ssize_t n = send(fd_, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL);
      if (n <= 0)
        return;
      done += static_cast<size_t>(n);
    }
    sent_ += bytes.size();
    if (base_)
      simdev::SimDevice::WaitFor([&] {
        std::optional<uint64_t> now = received_();
        return !now || *now - *base_ >= sent_;
      });
  }
  // The peer's end of the stream (FIN); commands are still read.
  void Close() { shutdown(fd_, SHUT_WR); }

private:
  int fd_;
  ReceivedBytes received_;
  std::optional<uint64_t> base_;
  uint64_t sent_ = 0;
};

// An iiod server that answers the description, TIMEOUT, OPEN2, CLOSE and
// EXIT itself and hands the n-th READBUF2 (from 0) of buffer connection conn
// (from 0, in the order they were made) to the script.
class ScriptedServer {
public:
  using Script = std::function<void(Peer &peer, int conn, int n)>;

  explicit ScriptedServer(Script script) : script_(std::move(script)) {
    lfd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    if (bind(lfd_, reinterpret_cast<sockaddr *>(&a), sizeof a) == 0 && listen(lfd_, 4) == 0 &&
        getsockname(lfd_, reinterpret_cast<sockaddr *>(&a), &len) == 0)
      port_ = ntohs(a.sin_port);
    accepter_ = std::thread([this] { Accept(); });
  }
  ~ScriptedServer() {
    shutdown(lfd_, SHUT_RDWR);
    accepter_.join();
    {
      std::lock_guard<std::mutex> g(mu_);
      for (int fd : fds_)
        shutdown(fd, SHUT_RDWR);
    }
    for (auto &t : conns_)
      t.join();
    for (int fd : fds_)
      close(fd);
    close(lfd_);
  }
  std::string Uri() const { return "ip:127.0.0.1:" + std::to_string(port_); }
  // The device whose buffer connections the script serves; nullptr before
  // its context goes.
  void Watch(const iio_device *dev) {
    std::lock_guard<std::mutex> g(watch_mu_);
    watched_ = dev;
  }

private:
  void Accept() {
    for (int index = 0;; ++index) {
      int fd = accept4(lfd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (fd < 0)
        return;
      int one = 1;
      setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
      std::lock_guard<std::mutex> g(mu_);
      fds_.push_back(fd);
      // The first connection is the context's.
      conns_.emplace_back([this, fd, index] { Serve(fd, index - 1); });
    }
  }
  void Serve(int fd, int conn) {
    ReceivedBytes received;
    if (conn >= 0)
      received = [this]() -> std::optional<uint64_t> {
        std::lock_guard<std::mutex> g(watch_mu_);
        if (!watched_)
          return std::nullopt;
        return network_buffer_receive_stats(watched_).bytes;
      };
    Peer peer(fd, received);
    std::string line;
    int readbufs = 0;
    char c;
    while (recv(fd, &c, 1, 0) == 1) {
      if (c != '\n') {
        line += c;
        continue;
      }
      if (line.rfind("PRINT", 0) == 0)
        peer.Send(std::to_string(xml_.size()) + "\n" + xml_ + "\n");
      else if (line.rfind("TIMEOUT", 0) == 0 || line.rfind("OPEN2", 0) == 0 ||
               line.rfind("CLOSE", 0) == 0)
        peer.Send("0\n");
      else if (line.rfind("READBUF2", 0) == 0)
        script_(peer, conn, readbufs++);
      else if (line.rfind("EXIT", 0) == 0)
        return;
      line.clear();
    }
  }

  Script script_;
  const std::string xml_ = simdev::MakeXml(simdev::MakeConfig());
  int lfd_ = -1;
  uint16_t port_ = 0;
  std::mutex watch_mu_;
  const iio_device *watched_ = nullptr;
  std::thread accepter_;
  std::mutex mu_;
  std::vector<int> fds_;
  std::vector<std::thread> conns_;
};

// The chunk of AIN0 alone: its length line, the mask line and payload bytes
// that differ from those of another seed.
struct Reply {
  std::string bytes;
  std::string payload;
};

std::string MaskLine(const iio_device *dev) {
  std::string text;
  char word[9];
  for (size_t i = dev->mask.size(); i-- > 0;) {
    snprintf(word, sizeof word, "%08x", dev->mask[i]);
    text += word;
  }
  return text + "\n";
}

Reply Chunk(const std::string &mask_line, size_t bytes, unsigned seed) {
  Reply r;
  r.payload.resize(bytes);
  for (size_t i = 0; i < bytes; ++i)
    r.payload[i] = static_cast<char>((i * 131 + seed * 17 + i / 251) & 0xff);
  r.bytes = std::to_string(bytes) + "\n" + mask_line + r.payload;
  return r;
}

Reply Text(std::string bytes) { return {std::move(bytes), {}}; }

Reply Prefixed(const std::string &before, Reply r) {
  r.bytes = before + r.bytes;
  return r;
}

// Cut points every step bytes in [from, to).
std::vector<size_t> Every(size_t from, size_t to, size_t step) {
  std::vector<size_t> cuts;
  for (size_t at = from; at < to; at += step)
    cuts.push_back(at);
  return cuts;
}

// The READBUF2 replies of one buffer connection as one stream, cut into
// segments: each READBUF2 gets the segments up to the end of its reply.
struct Split {
  const char *name;
  std::vector<Reply> replies;
  std::vector<size_t> cuts;  // ends of segments in the stream
  bool close_at_last_cut;    // the stream ends there with a FIN
  std::vector<ssize_t> want; // the read2 results, in order
  int receive_calls;         // from the first READBUF2 on; -1: not counted
};

// Serves a Split: each READBUF2 sends the next segments up to the end of its
// reply (all of a segment that runs into the next reply).
class SplitScript {
public:
  explicit SplitScript(const Split &s) : s_(s) {
    for (const auto &r : s.replies)
      stream_ += r.bytes;
    bounds_ = s.cuts;
    if (!s.close_at_last_cut)
      bounds_.push_back(stream_.size());
    size_t end = 0;
    for (const auto &r : s.replies)
      ends_.push_back(end += r.bytes.size());
  }
  void operator()(Peer &peer, int, int n) {
    if (n >= static_cast<int>(ends_.size()))
      return;
    for (size_t b : bounds_) {
      if (sent_ >= ends_[n])
        break;
      if (b <= sent_)
        continue;
      peer.Send(std::string_view(stream_).substr(sent_, b - sent_));
      sent_ = b;
    }
    if (s_.close_at_last_cut && !bounds_.empty() && sent_ == bounds_.back())
      peer.Close();
  }

private:
  const Split &s_;
  std::string stream_;
  std::vector<size_t> bounds_;
  std::vector<size_t> ends_;
  size_t sent_ = 0;
};

std::vector<Split> Splits(const std::string &m) {
  const size_t head = 4 + m.size(); // "400\n" and the mask line
  auto c = [&](size_t bytes, unsigned seed) { return Chunk(m, bytes, seed); };
  const size_t big = 200 * 1024; // larger than the receive buffer
  const size_t big_head = std::to_string(big).size() + 1 + m.size();
  const std::vector<size_t> pieces = Every(head, head + 400, 37);
  return {
      {"OneSegment", {c(400, 1)}, {}, false, {400}, 1},
      {"LinesSplitInsideAndBetween", {c(400, 1)}, {2, 6, head}, false, {400}, 4},
      {"LeadingLineFeedsSplit", {Prefixed("\n\n", c(400, 2))}, {1, 3}, false, {400}, 3},
      {"TwoRepliesInOneSegment", {c(400, 1), c(800, 2)}, {}, false, {400, 800}, 1},
      {"ErrorAndChunkInOneSegment", {Text("-22\n"), c(400, 3)}, {}, false, {-22, 400}, 1},
      {"SecondReplySplitAcrossSegments",
       {c(400, 1), c(400, 2)},
       {head + 400 + 5},
       false,
       {400, 400},
       2},
      {"PayloadInSmallPieces",
       {c(400, 4)},
       pieces,
       false,
       {400},
       static_cast<int>(pieces.size()) + 1},
      {"LinesAloneThenPayload", {c(8000, 13)}, {5 + m.size()}, false, {8000}, 2},
      {"PayloadLargerThanTheBuffer", {c(big, 5)}, {}, false, {static_cast<ssize_t>(big)}, -1},
      {"LargePayloadAfterAFewBytes",
       {c(big, 6), c(400, 7)},
       {big_head + 1000},
       false,
       {static_cast<ssize_t>(big), 400},
       -1},
      {"FirstSegmentFillsTheBuffer",
       {c(100000, 8), c(400, 9)},
       {NETWORK_RECEIVE_BUFFER},
       false,
       {100000, 400},
       -1},
      {"CloseInsideALine", {c(400, 10)}, {2}, true, {-EPIPE, -EPIPE}, 2},
      {"CloseMidPayload", {c(400, 11)}, {head + 100}, true, {-EPIPE, -EPIPE}, 2},
      {"CloseMidLargePayload", {c(big, 12)}, {big_head + 70000}, true, {-EPIPE, -EPIPE}, -1},
      {"OverLongLengthLine", {Text(std::string(2000, '1') + "\n")}, {}, false, {-EIO, -EPIPE}, 1},
  };
}

class NetworkReceive : public ::testing::Test {
protected:
  // A context on the server with AIN0 of the input device enabled.
  void Open(ScriptedServer &server) {
    ctx = OpenUri(server.Uri());
    ASSERT_NE(ctx, nullptr) << strerror(errno);
    adc = iio_context_find_device(ctx.get(), "qm100_adc");
    ASSERT_NE(adc, nullptr);
    iio_channel *ain0 = iio_device_find_channel(adc, "AIN0", false);
    ASSERT_NE(ain0, nullptr);
    iio_channel_enable(ain0);
    server.Watch(adc);
  }
  // Ends the context; the server no longer watches its device.
  void Release(ScriptedServer &server) {
    server.Watch(nullptr);
    ctx.reset();
    adc = nullptr;
  }
  // The mask line of a chunk of AIN0 alone, learnt from a first context.
  std::string ProbeMaskLine() {
    ScriptedServer probe([](Peer &, int, int) {});
    Open(probe);
    std::string line = adc ? MaskLine(adc) : std::string();
    Release(probe);
    return line;
  }
  ssize_t Read2() {
    return ctx->ops->read2(adc, area.data(), 400, area.size(), mask, adc->mask.size());
  }
  std::string Got(ssize_t n) const { return std::string(area.data(), static_cast<size_t>(n)); }

  ContextPtr ctx;
  iio_device *adc = nullptr;
  std::vector<char> area = std::vector<char>(1u << 20);
  uint32_t mask[4] = {};
};

// Every byte arrives once and in order, whatever the segments; a reply that
// arrived whole costs one receive, and each later piece one more.
TEST_F(NetworkReceive, EveryByteOnceInOrderWhateverTheSegments) {
  const std::string mask_line = ProbeMaskLine();
  ASSERT_FALSE(HasFatalFailure());
  for (const Split &s : Splits(mask_line)) {
    SCOPED_TRACE(s.name);
    SplitScript script(s);
    ScriptedServer server([&](Peer &peer, int conn, int n) {
      if (conn == 0)
        script(peer, conn, n);
    });
    Open(server);
    ASSERT_FALSE(HasFatalFailure());
    ASSERT_EQ(ctx->ops->open2(adc, 100, false), 0);
    const uint64_t calls = network_buffer_receive_stats(adc).calls;
    for (size_t i = 0; i < s.want.size(); ++i) {
      ssize_t n = Read2();
      ASSERT_EQ(n, s.want[i]) << "read " << i;
      if (n > 0) {
        ASSERT_TRUE(Got(n) == s.replies[i].payload) << "read " << i;
      }
    }
    if (s.receive_calls >= 0) {
      EXPECT_EQ(network_buffer_receive_stats(adc).calls - calls,
                static_cast<uint64_t>(s.receive_calls));
    }
    ctx->ops->close(adc);
    Release(server);
  }
}

// A cancel wins over bytes already buffered, and the next connection starts
// with nothing buffered: neither the rest of a reply nor a whole one left on
// the old connection is ever handed out.
TEST_F(NetworkReceive, CancelWithBytesBufferedAndTheNextConnection) {
  const std::string m = ProbeMaskLine();
  ASSERT_FALSE(HasFatalFailure());
  ScriptedServer server([&](Peer &peer, int conn, int n) {
    if (n != 0)
      return;
    if (conn == 0) // two replies at once: the second stays buffered
      peer.Send(Chunk(m, 400, 1).bytes + Chunk(m, 400, 2).bytes);
    else if (conn == 1) // the length and mask lines and part of the payload
      peer.Send(Chunk(m, 400, 3).bytes.substr(0, 4 + m.size() + 100));
    else
      peer.Send(Chunk(m, 400, 4).bytes);
  });
  Open(server);
  ASSERT_FALSE(HasFatalFailure());

  ASSERT_EQ(ctx->ops->open2(adc, 100, false), 0);
  ASSERT_EQ(Read2(), 400);
  EXPECT_TRUE(Got(400) == Chunk(m, 400, 1).payload);
  ctx->ops->cancel(adc);
  EXPECT_EQ(Read2(), -EBADF);
  EXPECT_EQ(ctx->ops->close(adc), 0);

  // Cancelled while waiting for the rest of a payload it partly holds.
  ASSERT_EQ(ctx->ops->open2(adc, 100, false), 0);
  const uint64_t before = network_buffer_receive_stats(adc).bytes;
  auto blocked = std::async(std::launch::async, [&] { return Read2(); });
  ASSERT_TRUE(simdev::SimDevice::WaitFor(
      [&] { return network_buffer_receive_stats(adc).bytes - before == 4 + m.size() + 100; }));
  ctx->ops->cancel(adc);
  EXPECT_EQ(blocked.get(), -EBADF);
  EXPECT_EQ(ctx->ops->close(adc), 0);

  ASSERT_EQ(ctx->ops->open2(adc, 100, false), 0);
  ASSERT_EQ(Read2(), 400);
  EXPECT_TRUE(Got(400) == Chunk(m, 400, 4).payload);
  EXPECT_EQ(ctx->ops->close(adc), 0);
  Release(server);
}

} // namespace

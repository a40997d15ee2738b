// The network back end's receive side against a scripted iiod server on a
// private loopback port: replies split at awkward places, several replies in
// one segment, payloads larger than the receive buffer, a peer that closes
// mid-reply, a cancel with bytes buffered and the connection made after it;
// the next read requested ahead of the caller from a device that keeps data
// ready, and never from a paced one.
#include "iio/network.h"
#include "network_fixture.h"
#include "tests/common/thread_state.h"

#include <arpa/inet.h>
#include <linux/sockios.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <fstream>
#include <cstring>
#include <filesystem>
#include <functional>
#include <future>
#include <iterator>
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
  int fd() const { return fd_; }
  // Waits until the client's side has taken in (acknowledged) everything
  // sent: a reply sent so is waiting there before the client asks for it.
  void Delivered() {
    simdev::SimDevice::WaitFor([&] {
      int unacked = 0;
      return ioctl(fd_, SIOCOUTQ, &unacked) == 0 && unacked == 0;
    });
  }
  // Ends the connection with a reset; the descriptor stays valid (an
  // unconnected socket) for the server's own clean-up.
  void Reset() {
    linger l{1, 0};
    setsockopt(fd_, SOL_SOCKET, SO_LINGER, &l, sizeof l);
    int spare = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (spare >= 0) {
      dup2(spare, fd_);
      close(spare);
    }
  }

private:
  int fd_;
  ReceivedBytes received_;
  std::optional<uint64_t> base_;
  uint64_t sent_ = 0;
};

// An iiod server that answers the description, TIMEOUT, OPEN2, CLOSE and
// EXIT itself and hands the n-th READBUF2 (from 0) of buffer connection conn
// (from 0, in the order they were made) to the script, and, when given, each
// answered OPEN2 to on_open (n 0). It keeps the command lines of each buffer
// connection.
class ScriptedServer {
public:
  using Script = std::function<void(Peer &peer, int conn, int n)>;

  explicit ScriptedServer(Script script, Script on_open = {})
      : script_(std::move(script)), on_open_(std::move(on_open)) {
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
  // The command lines buffer connection conn received so far.
  std::vector<std::string> Commands(int conn) {
    std::lock_guard<std::mutex> g(mu_);
    return conn < static_cast<int>(commands_.size()) ? commands_[conn] : std::vector<std::string>();
  }
  // Waits until buffer connection conn has received count READBUF2 lines.
  bool WaitForReadbufs(int conn, size_t count) {
    return simdev::SimDevice::WaitFor([&] {
      std::vector<std::string> lines = Commands(conn);
      return static_cast<size_t>(std::count_if(lines.begin(), lines.end(), [](const auto &l) {
               return l.rfind("READBUF2", 0) == 0;
             })) >= count;
    });
  }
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
      if (!line.empty() && line.back() == '\r')
        line.pop_back();
      if (conn >= 0) {
        std::lock_guard<std::mutex> g(mu_);
        if (commands_.size() <= static_cast<size_t>(conn))
          commands_.resize(static_cast<size_t>(conn) + 1);
        commands_[static_cast<size_t>(conn)].push_back(line);
      }
      if (line.rfind("PRINT", 0) == 0)
        peer.Send(std::to_string(xml_.size()) + "\n" + xml_ + "\n");
      else if (line.rfind("TIMEOUT", 0) == 0 || line.rfind("CLOSE", 0) == 0)
        peer.Send("0\n");
      else if (line.rfind("OPEN2", 0) == 0) {
        peer.Send("0\n");
        if (on_open_)
          on_open_(peer, conn, 0);
      } else if (line.rfind("READBUF2", 0) == 0)
        script_(peer, conn, readbufs++);
      else if (line.rfind("EXIT", 0) == 0)
        return;
      line.clear();
    }
  }

  Script script_;
  Script on_open_;
  const std::string xml_ = simdev::MakeXml(simdev::MakeConfig());
  int lfd_ = -1;
  uint16_t port_ = 0;
  std::mutex watch_mu_;
  const iio_device *watched_ = nullptr;
  std::thread accepter_;
  std::mutex mu_;
  std::vector<int> fds_;
  std::vector<std::thread> conns_;
  std::vector<std::vector<std::string>> commands_;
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

// The READBUF2 lines among a connection's commands.
std::vector<std::string> Readbufs(const std::vector<std::string> &lines) {
  std::vector<std::string> out;
  std::copy_if(lines.begin(), lines.end(), std::back_inserter(out),
               [](const std::string &l) { return l.rfind("READBUF2", 0) == 0; });
  return out;
}

// The last command line before "EXIT" (sent after a close was answered).
std::string LastBeforeExit(std::vector<std::string> lines) {
  while (!lines.empty() && (lines.back() == "EXIT" || lines.back().empty()))
    lines.pop_back();
  return lines.empty() ? std::string() : lines.back();
}

// A sleeping thread, in this code, waits in poll for the server.
using qmtest::Sleeping;
using qmtest::ThisThread;

// The descriptor of this process at the client's end of a server's
// connection (its local port is the peer's remote one), or -1.
int ClientEndOf(int server_fd) {
  sockaddr_in peer{};
  socklen_t len = sizeof peer;
  if (getpeername(server_fd, reinterpret_cast<sockaddr *>(&peer), &len) != 0)
    return -1;
  for (const auto &entry : std::filesystem::directory_iterator("/proc/self/fd")) {
    const int fd = std::atoi(entry.path().filename().c_str());
    sockaddr_in local{};
    socklen_t local_len = sizeof local;
    if (fd != server_fd && getsockname(fd, reinterpret_cast<sockaddr *>(&local), &local_len) == 0 &&
        local_len == sizeof local && local.sin_family == AF_INET && local.sin_port == peer.sin_port)
      return fd;
  }
  return -1;
}

// Whether a socket acknowledges what it receives at once (quick-ack mode)
// rather than after the delayed-acknowledgement time.
bool AcksAtOnce(int fd) {
  int on = 0;
  socklen_t len = sizeof on;
  return fd >= 0 && getsockopt(fd, IPPROTO_TCP, TCP_QUICKACK, &on, &len) == 0 && on == 1;
}

// A device that keeps data ready: the reply to a connection's first read is
// sent right after OPEN2 and each later read is answered at once, so every
// reply waits at the client before it is read. Reply n of connection conn
// carries seed conn * 100 + n; answered(conn) counts the replies that reached
// the client. on_read, when it returns true, serves a read instead.
struct ReadyDevice {
  explicit ReadyDevice(std::string mask_line) : m(std::move(mask_line)) {}

  static unsigned Seed(int conn, int n) { return static_cast<unsigned>(conn * 100 + n); }
  void Open(Peer &peer, int conn) {
    peer.Send(Chunk(m, 400, Seed(conn, 0)).bytes);
    peer.Delivered();
    Count(conn, 1);
  }
  void Read(Peer &peer, int conn, int n) {
    if (on_read && on_read(peer, conn, n))
      return;
    if (n == 0)
      return; // sent after OPEN2
    peer.Send(Chunk(m, 400, Seed(conn, n)).bytes);
    peer.Delivered();
    Count(conn, n + 1);
  }
  void Count(int conn, int replies) { answered[conn] = replies; }
  bool WaitAnswered(int conn, int replies) {
    return simdev::SimDevice::WaitFor([&] { return answered[conn].load() >= replies; });
  }
  std::string Payload(int conn, int n) const { return Chunk(m, 400, Seed(conn, n)).payload; }

  const std::string m;
  std::atomic<int> answered[2] = {};
  std::function<bool(Peer &, int conn, int n)> on_read;
};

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
    if (n >= static_cast<int>(ends_.size())) {
      peer.Send("0\n"); // a read requested ahead after the last reply
      return;
    }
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
  // Open without watching: the server's sends do not wait for the reads.
  void OpenUnwatched(ScriptedServer &server) {
    Open(server);
    server.Watch(nullptr);
  }
  // The buffer open on a ready device's server, unwatched.
  void OpenReady(ScriptedServer &server) {
    OpenUnwatched(server);
    ASSERT_FALSE(HasFatalFailure());
    ASSERT_EQ(ctx->ops->open2(adc, 100, false), 0);
  }
  ssize_t Read2(size_t len = 400, size_t capacity = 0) {
    return ctx->ops->read2(adc, area.data(), len, capacity ? capacity : area.size(), mask,
                           adc->mask.size());
  }
  uint64_t SentAhead() const { return network_buffer_receive_stats(adc).sent_ahead; }
  std::string ReadLine(size_t len) const {
    return "READBUF2 " + adc->id + " " + std::to_string(len);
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
    if (n != 0) {
      peer.Send("0\n"); // a read requested ahead
      return;
    }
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

// A device that keeps data ready gets each next read requested before the
// caller asks for it: the server sees request k before the k-th read starts,
// every chunk arrives once and in order, and a close reads the reply ahead
// (held until the closing thread waits for it) before "CLOSE" is answered.
TEST_F(NetworkReceive, ReadyDeviceGetsTheNextReadWhileTheCallerWorks) {
  ReadyDevice device(ProbeMaskLine());
  ASSERT_FALSE(HasFatalFailure());
  constexpr int refills = 20;
  std::atomic<pid_t> closer{0};
  device.on_read = [&](Peer &peer, int, int n) {
    if (n < refills)
      return false;
    simdev::SimDevice::WaitFor([&] { return Sleeping(closer.load()); });
    peer.Send(Chunk(device.m, 400, 999).bytes);
    return true;
  };
  ScriptedServer server([&](Peer &p, int conn, int n) { device.Read(p, conn, n); },
                        [&](Peer &p, int conn, int) { device.Open(p, conn); });
  OpenReady(server);
  ASSERT_FALSE(HasFatalFailure());
  for (int k = 0; k < refills; ++k) {
    // For k > 0 the server answered request k before this read began.
    ASSERT_TRUE(device.WaitAnswered(0, k + 1)) << k;
    ASSERT_EQ(Read2(), 400) << k;
    ASSERT_TRUE(Got(400) == device.Payload(0, k)) << k;
    EXPECT_EQ(SentAhead(), static_cast<uint64_t>(k + 1));
  }
  ASSERT_TRUE(server.WaitForReadbufs(0, refills + 1));
  auto closed = std::async(std::launch::async, [&] {
    closer = ThisThread();
    return ctx->ops->close(adc);
  });
  EXPECT_EQ(closed.get(), 0);
  const std::vector<std::string> lines = server.Commands(0);
  const std::vector<std::string> reads = Readbufs(lines);
  EXPECT_EQ(reads, std::vector<std::string>(refills + 1, ReadLine(400)));
  EXPECT_EQ(LastBeforeExit(lines).rfind("CLOSE", 0), 0u);
  Release(server);
}

// A paced device answers only after the reader has waited for it: no read is
// requested ahead, so a close never waits out a block of a paced device.
TEST_F(NetworkReceive, PacedDeviceGetsNoReadAhead) {
  const std::string m = ProbeMaskLine();
  ASSERT_FALSE(HasFatalFailure());
  std::atomic<pid_t> reader{0};
  ScriptedServer server([&](Peer &peer, int, int n) {
    simdev::SimDevice::WaitFor([&] { return Sleeping(reader.load()); });
    // The device's pace: it answers far later than a ready one.
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    peer.Send(Chunk(m, 400, static_cast<unsigned>(n)).bytes);
  });
  OpenUnwatched(server);
  ASSERT_FALSE(HasFatalFailure());
  ASSERT_EQ(ctx->ops->open2(adc, 100, false), 0);
  for (unsigned k = 0; k < 3; ++k) {
    reader = 0;
    auto read = std::async(std::launch::async, [&] {
      reader = ThisThread();
      return Read2();
    });
    ASSERT_EQ(read.get(), 400) << k;
    EXPECT_TRUE(Got(400) == Chunk(m, 400, k).payload) << k;
    EXPECT_EQ(SentAhead(), 0u) << k;
  }
  EXPECT_EQ(ctx->ops->close(adc), 0);
  const std::vector<std::string> lines = server.Commands(0);
  EXPECT_EQ(Readbufs(lines), std::vector<std::string>(3, ReadLine(400)));
  EXPECT_EQ(LastBeforeExit(lines).rfind("CLOSE", 0), 0u);
  Release(server);
}

// The caller may forbid the read ahead: then a ready answer brings no
// request ahead, and each read sends its own. A new open allows it again.
TEST_F(NetworkReceive, ReadAheadOnlyWhileTheCallerAllowsIt) {
  ReadyDevice device(ProbeMaskLine());
  ASSERT_FALSE(HasFatalFailure());
  ScriptedServer server([&](Peer &p, int conn, int n) { device.Read(p, conn, n); },
                        [&](Peer &p, int conn, int) { device.Open(p, conn); });
  OpenReady(server);
  ASSERT_FALSE(HasFatalFailure());
  ASSERT_TRUE(device.WaitAnswered(0, 1));
  ASSERT_EQ(Read2(), 400);
  EXPECT_EQ(SentAhead(), 1u);
  ASSERT_EQ(ctx->ops->set_read_ahead(adc, false), 0);
  // The request already sent is still this read's; no new one goes ahead.
  ASSERT_TRUE(device.WaitAnswered(0, 2));
  for (int k = 1; k < 4; ++k) {
    ASSERT_EQ(Read2(), 400) << k;
    EXPECT_TRUE(Got(400) == device.Payload(0, k)) << k;
  }
  EXPECT_EQ(SentAhead(), 1u);
  EXPECT_EQ(ctx->ops->close(adc), 0);
  EXPECT_EQ(Readbufs(server.Commands(0)), std::vector<std::string>(4, ReadLine(400)));

  ASSERT_EQ(ctx->ops->open2(adc, 100, false), 0);
  ASSERT_TRUE(device.WaitAnswered(1, 1));
  ASSERT_EQ(Read2(), 400);
  EXPECT_TRUE(Got(400) == device.Payload(1, 0));
  ASSERT_TRUE(server.WaitForReadbufs(1, 2));
  EXPECT_EQ(ctx->ops->close(adc), 0);
  EXPECT_EQ(Readbufs(server.Commands(1)), std::vector<std::string>(2, ReadLine(400)));
  Release(server);
}

// A cancel with a read requested ahead ends the connection without any
// exchange; the next connection starts with nothing outstanding and never
// hands out what the old one held.
TEST_F(NetworkReceive, CancelWithAReadRequestedAhead) {
  ReadyDevice device(ProbeMaskLine());
  ASSERT_FALSE(HasFatalFailure());
  ScriptedServer server([&](Peer &p, int conn, int n) { device.Read(p, conn, n); },
                        [&](Peer &p, int conn, int) { device.Open(p, conn); });
  OpenReady(server);
  ASSERT_FALSE(HasFatalFailure());
  ASSERT_TRUE(device.WaitAnswered(0, 1));
  ASSERT_EQ(Read2(), 400);
  ASSERT_TRUE(device.WaitAnswered(0, 2)); // the reply ahead waits at the client
  ctx->ops->cancel(adc);
  EXPECT_EQ(Read2(), -EBADF);
  EXPECT_EQ(ctx->ops->close(adc), 0);
  for (const std::string &l : server.Commands(0))
    EXPECT_NE(l.rfind("CLOSE", 0), 0u) << l;

  ASSERT_EQ(ctx->ops->open2(adc, 100, false), 0);
  ASSERT_TRUE(device.WaitAnswered(1, 1));
  ASSERT_EQ(Read2(), 400);
  EXPECT_TRUE(Got(400) == device.Payload(1, 0));
  EXPECT_EQ(ctx->ops->close(adc), 0);
  Release(server);
}

// A read that asks something else than the read requested ahead still gets
// that reply first when it fits its space; one that does not fit is read away
// as an error, and the stream stays in step for the next read.
TEST_F(NetworkReceive, ChangedReadWithAReadRequestedAhead) {
  struct Case {
    const char *name;
    size_t len, capacity;
    ssize_t want;
    uint64_t sent_ahead; // after that read
  };
  const Case cases[] = {
      {"LongerLength", 800, 1u << 20, 400, 2},
      {"ShorterLength", 200, 1u << 20, 400, 2},
      {"ReplyLargerThanTheSpace", 100, 200, -EIO, 1},
  };
  const std::string m = ProbeMaskLine();
  ASSERT_FALSE(HasFatalFailure());
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    ReadyDevice device(m);
    ScriptedServer server([&](Peer &p, int conn, int n) { device.Read(p, conn, n); },
                          [&](Peer &p, int conn, int) { device.Open(p, conn); });
    OpenReady(server);
    ASSERT_FALSE(HasFatalFailure());
    ASSERT_TRUE(device.WaitAnswered(0, 1));
    ASSERT_EQ(Read2(), 400);
    ASSERT_TRUE(device.WaitAnswered(0, 2));
    ASSERT_EQ(Read2(c.len, c.capacity), c.want);
    if (c.want > 0) {
      EXPECT_TRUE(Got(c.want) == device.Payload(0, 1));
    }
    EXPECT_EQ(SentAhead(), c.sent_ahead);
    // The next read gets reply 2, asked ahead with the changed length or
    // afresh with its own.
    ASSERT_EQ(Read2(), 400);
    EXPECT_TRUE(Got(400) == device.Payload(0, 2));
    std::vector<std::string> reads = Readbufs(server.Commands(0));
    ASSERT_GE(reads.size(), 3u);
    EXPECT_EQ(reads[2], ReadLine(c.want > 0 ? c.len : 400));
    EXPECT_EQ(ctx->ops->close(adc), 0);
    Release(server);
  }
}

// A ready device that writes a buffer read's length line apart from the rest
// (with Nagle's algorithm on, the rest waits until the line is acknowledged)
// gets three reads requested ahead once a line came alone, so that its next
// answers can follow the one held: every chunk arrives once and in order, and
// a close reads the replies ahead away before "CLOSE" is answered.
TEST_F(NetworkReceive, DeviceAnsweringInTwoWritesGetsThreeReadsAhead) {
  const std::string m = ProbeMaskLine();
  ASSERT_FALSE(HasFatalFailure());
  constexpr int refills = 5;
  std::atomic<const iio_device *> watched{nullptr};
  std::atomic<int> lines{0}; // length lines waiting at the client
  uint64_t sent = 2;         // on the buffer connection, OPEN2's answer first
  // Reply n: the length line, and the rest once the client took the line in.
  auto answer = [&](Peer &peer, int n) {
    const std::string bytes = Chunk(m, 400, static_cast<unsigned>(n)).bytes;
    peer.Send("400\n");
    peer.Delivered();
    sent += 4;
    lines = n + 1;
    simdev::SimDevice::WaitFor(
        [&] { return network_buffer_receive_stats(watched.load()).bytes >= sent; });
    peer.Send(std::string_view(bytes).substr(4));
    sent += bytes.size() - 4;
  };
  ScriptedServer server(
      [&](Peer &peer, int, int n) {
        if (n > 0) // reply 0 went after OPEN2
          answer(peer, n);
      },
      [&](Peer &peer, int, int) { answer(peer, 0); });
  OpenUnwatched(server);
  ASSERT_FALSE(HasFatalFailure());
  watched = adc;
  ASSERT_EQ(ctx->ops->open2(adc, 100, false), 0);
  for (int k = 0; k < refills; ++k) {
    ASSERT_TRUE(simdev::SimDevice::WaitFor([&] { return lines.load() > k; })) << k;
    ASSERT_EQ(Read2(), 400) << k;
    ASSERT_TRUE(Got(400) == Chunk(m, 400, static_cast<unsigned>(k)).payload) << k;
    EXPECT_EQ(SentAhead(), static_cast<uint64_t>(k + 3)) << k;
  }
  EXPECT_EQ(ctx->ops->close(adc), 0);
  const std::vector<std::string> commands = server.Commands(0);
  EXPECT_EQ(Readbufs(commands), std::vector<std::string>(refills + 3, ReadLine(400)));
  EXPECT_EQ(LastBeforeExit(commands).rfind("CLOSE", 0), 0u);
  watched = nullptr;
  Release(server);
}

// A server that writes an answer in pieces with Nagle's algorithm on sends
// the next piece only once the last one is acknowledged. While a read waits
// for the rest of an answer, its connection acknowledges at once, though
// Linux delays acknowledgements again after each request sent; a server
// that takes its time over the whole answer does not matter.
TEST_F(NetworkReceive, AReadWaitingForTheRestOfAnAnswerAcknowledgesAtOnce) {
  const std::string m = ProbeMaskLine();
  ASSERT_FALSE(HasFatalFailure());
  constexpr int reads = 3;
  std::atomic<pid_t> reader{0};
  std::atomic<bool> at_once[reads] = {};
  ScriptedServer server([&](Peer &peer, int, int n) {
    const std::string answer = Chunk(m, 400, static_cast<unsigned>(n)).bytes;
    const std::string line = "400\n";
    peer.Send(line); // waits until the client took it in
    simdev::SimDevice::WaitFor([&] { return Sleeping(reader.load()); });
    if (n < reads)
      at_once[n] = AcksAtOnce(ClientEndOf(peer.fd()));
    peer.Send(std::string_view(answer).substr(line.size()));
  });
  Open(server);
  ASSERT_FALSE(HasFatalFailure());
  ASSERT_EQ(ctx->ops->open2(adc, 100, false), 0);
  ASSERT_EQ(ctx->ops->set_read_ahead(adc, false), 0); // each read sends its own request
  for (int k = 0; k < reads; ++k) {
    reader = 0;
    auto read = std::async(std::launch::async, [&] {
      reader = ThisThread();
      return Read2();
    });
    ASSERT_EQ(read.get(), 400) << k;
    EXPECT_TRUE(Got(400) == Chunk(m, 400, static_cast<unsigned>(k)).payload) << k;
    EXPECT_TRUE(at_once[k]) << k;
  }
  EXPECT_EQ(ctx->ops->close(adc), 0);
  Release(server);
}

// A server that goes after a read was requested ahead: the reads that follow
// fail with the transport's error, a reset seen by the send ahead included,
// then with -EPIPE; nothing waits for ever.
TEST_F(NetworkReceive, ServerGoneAfterAReadRequestedAhead) {
  struct Case {
    const char *name;
    bool reset; // else a FIN instead of the reply ahead
    std::vector<ssize_t> want;
  };
  const Case cases[] = {
      {"EndOfStreamInsteadOfTheReply", false, {400, -EPIPE, -EPIPE}},
      {"ResetAfterTheReply", true, {400, 400, -ECONNRESET, -EPIPE}},
  };
  const std::string m = ProbeMaskLine();
  ASSERT_FALSE(HasFatalFailure());
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    ReadyDevice device(m);
    device.on_read = [&](Peer &peer, int conn, int n) {
      if (n != 1)
        return false;
      if (c.reset) {
        peer.Send(Chunk(m, 400, ReadyDevice::Seed(conn, n)).bytes);
        peer.Delivered();
        peer.Reset();
      } else {
        peer.Close();
      }
      device.Count(conn, 2);
      return true;
    };
    ScriptedServer server([&](Peer &p, int conn, int n) { device.Read(p, conn, n); },
                          [&](Peer &p, int conn, int) { device.Open(p, conn); });
    OpenReady(server);
    ASSERT_FALSE(HasFatalFailure());
    ASSERT_TRUE(device.WaitAnswered(0, 1));
    for (size_t i = 0; i < c.want.size(); ++i) {
      if (i == 1) {
        ASSERT_TRUE(device.WaitAnswered(0, 2));
      }
      ssize_t n = Read2();
      EXPECT_EQ(n, c.want[i]) << "read " << i;
      if (n > 0) {
        EXPECT_TRUE(Got(n) == device.Payload(0, static_cast<int>(i))) << "read " << i;
      }
    }
    EXPECT_EQ(ctx->ops->close(adc), -EPIPE);
    Release(server);
  }
}

} // namespace

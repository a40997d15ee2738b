// Refill throughput: iiopp::Buffer::refill2 over the network back end, at
// several chunk sizes, next to a raw socket client sending the same requests
// and reading the same bytes in the same lock-step pattern (one request, one
// chunk), measured in the same run, against two servers:
//   - the simulated device in free-run mode (it generates every sample, which
//     bounds both figures);
//   - a ready-chunk server that sends a chunk made once (the transport alone).
// Prints MB/s of each, the library's samples/s and the ratios library / raw.
//
//   refill_bench [--seconds S] [--channels N] [--rounds R]
#include "iio/iiopp.h"
#include "tools/simdev/simdev.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <fmt/format.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

using Clock = std::chrono::steady_clock;

namespace {

// One measured rate: bytes and chunks per second over the timed part of measure.
struct Figure {
  double bytes_per_s = 0;
  double chunks_per_s = 0;
};

int connect_loopback(int port) {
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0)
    throw std::runtime_error("socket");
  int one = 1;
  // Each small request line is sent at once rather than being held back to merge with later data.
  setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof(one));
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (connect(fd, reinterpret_cast<sockaddr *>(&a), sizeof(a)) < 0)
    throw std::runtime_error(fmt::format("connect: {}", strerror(errno)));
  return fd;
}

void send_all(int fd, const char *p, size_t n) {
  while (n) {
    // With MSG_NOSIGNAL, a closed peer gives an error here instead of SIGPIPE. A zero or failed
    // send throws, and partial sends continue from where they stopped.
    ssize_t w = send(fd, p, n, MSG_NOSIGNAL);
    if (w <= 0)
      throw std::runtime_error("send");
    p += w;
    n -= static_cast<size_t>(w);
  }
}

// A buffered reader for the raw clients: lines and exact byte counts.
class Reader {
 public:
  explicit Reader(int fd) : fd_(fd), buf_(1 << 16) {}
  // Returns the text before the next '\n', without it. A '\r' before the newline stays in the
  // result, and serve strips it. The buffer is refilled whenever it runs dry.
  std::string line() {
    std::string out;
    for (;;) {
      if (pos_ == end_)
        fill();
      char c = buf_[pos_++];
      if (c == '\n')
        return out;
      out += c;
    }
  }
  void exact(char *dst, size_t n) {
    // Bytes already buffered are used first, and the rest is received straight into dst. For
    // example, with 100 bytes buffered and n = 4096, 100 are copied and 3996 are received.
    size_t have = std::min(n, end_ - pos_);
    memcpy(dst, buf_.data() + pos_, have);
    pos_ += have;
    dst += have;
    n -= have;
    while (n) {
      ssize_t r = recv(fd_, dst, n, 0);
      if (r <= 0)
        throw std::runtime_error("recv");
      dst += r;
      n -= static_cast<size_t>(r);
    }
  }

 private:
  void fill() {
    ssize_t r = recv(fd_, buf_.data(), buf_.size(), 0);
    // A closed connection (0) or an error throws, which also ends line() and exact().
    if (r <= 0)
      throw std::runtime_error("recv");
    pos_ = 0;
    end_ = static_cast<size_t>(r);
  }
  int fd_;
  std::vector<char> buf_;
  size_t pos_ = 0, end_ = 0;
};

template <typename F>
Figure measure(double seconds, size_t chunk_bytes, F &&one_chunk) {
  // Ten chunks are run untimed before the clock starts.
  for (int i = 0; i < 10; ++i)
    one_chunk();
  uint64_t chunks = 0;
  auto t0 = Clock::now();
  auto until = t0 + std::chrono::duration<double>(seconds);
  Clock::time_point now;
  // The clock is read only after every 8 chunks, and s runs to that last reading, so it covers
  // every counted chunk. For example, 8000 chunks of 65536 bytes in 0.5 s give about 1.05e9
  // bytes/s.
  do {
    for (int i = 0; i < 8; ++i)
      one_chunk();
    chunks += 8;
    now = Clock::now();
  } while (now < until);
  double s = std::chrono::duration<double>(now - t0).count();
  return {static_cast<double>(chunks * chunk_bytes) / s, static_cast<double>(chunks) / s};
}

std::string mask_text(int channels) {
  // Sets one low bit per channel: 8 channels give "000000ff". From 32 channels up, all bits are
  // set, since that shift would overflow.
  uint32_t m = channels >= 32 ? 0xffffffffu : ((1u << channels) - 1u);
  return fmt::format("{:08x}", m);
}

// Library: refills of one buffer.
Figure library_run(int port, int channels, uint64_t samples, double seconds) {
  // Each call makes its own context, connection and buffer.
  auto ctx = iiopp::create_context_from_uri("ip:127.0.0.1:" + std::to_string(port));
  auto adc = ctx->find_device("qm100_adc");
  for (int c = 0; c < channels; ++c)
    adc->find_channel(fmt::format("AIN{}", c), false)->enable();
  auto buf = adc->create_buffer2(samples, true);
  // The buffer's byte length is the chunk size, and a refill2 returning any other count throws.
  size_t bytes = buf->length();
  return measure(seconds, bytes, [&] {
    if (buf->refill2() != bytes)
      throw std::runtime_error("short chunk");
  });
}

// Raw client: OPEN2, then READBUF2 in lock-step.
Figure raw_run(int port, int channels, uint64_t samples, double seconds) {
  int fd = connect_loopback(port);
  Reader in(fd);
  // AIN0.. are the device's first channels; its 11 channels fit one mask word.
  std::string open = fmt::format("OPEN2 iio:device0 {} {} CYCLIC\r\n", samples, mask_text(channels));
  send_all(fd, open.data(), open.size());
  if (in.line() != "0")
    throw std::runtime_error("OPEN2 refused");
  // Four bytes per sample per channel. For example, 2048 samples × 8 channels × 4 = 65536 bytes.
  size_t bytes = samples * 4u * static_cast<size_t>(channels);
  std::string req = fmt::format("READBUF2 iio:device0 {}\r\n", bytes);
  std::vector<char> area(bytes);
  // For each chunk: one READBUF2 is sent, then the count line, the mask line and exactly that many
  // bytes are read before the next request.
  Figure f = measure(seconds, bytes, [&] {
    send_all(fd, req.data(), req.size());
    if (std::stoull(in.line()) != bytes)
      throw std::runtime_error("short chunk");
    in.line();  // mask
    in.exact(area.data(), bytes);
  });
  close(fd);
  return f;
}

// A loopback server with ready chunks: a minimal stand-in for the device that
// answers what the network back end sends (the description, "TIMEOUT",
// "BufferSize", "OPEN2", "CLOSE") and each "READBUF2" with a chunk made once.
// Its cost per chunk is the transport's alone.
class ChunkServer {
 public:
  // The chunk is filled with 'x' once. At most max_chunk bytes of it are sent per READBUF2.
  ChunkServer(std::string xml, size_t max_chunk) : xml_(std::move(xml)), chunk_(max_chunk, 'x') {
    lfd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof(a);
    // sin_port is left at 0, so the system picks a free port, which getsockname reads back.
    if (bind(lfd_, reinterpret_cast<sockaddr *>(&a), sizeof(a)) < 0 || listen(lfd_, 8) < 0 ||
        getsockname(lfd_, reinterpret_cast<sockaddr *>(&a), &len) < 0)
      throw std::runtime_error("listen");
    port_ = ntohs(a.sin_port);
    // Accepts connections and gives each one its own serving thread. Each fd is kept so the
    // destructor can shut it down.
    accept_ = std::thread([this] {
      for (;;) {
        int fd = accept(lfd_, nullptr, nullptr);
        if (fd < 0)
          return;
        // A connection that arrives after stop_ is set is closed unserved.
        if (stop_) {
          close(fd);
          return;
        }
        std::lock_guard<std::mutex> g(lock_);
        fds_.push_back(fd);
        conns_.emplace_back([this, fd] { serve(fd); });
      }
    });
  }
  // stop_ is set and the listening socket is shut down before the accept thread is joined. The
  // connections are shut down before their threads are joined, so each Reader's recv fails and
  // serve returns. Only after that are the fds closed.
  ~ChunkServer() {
    stop_ = true;
    shutdown(lfd_, SHUT_RDWR);
    accept_.join();
    // The accept thread is already joined here, so fds_ and conns_ no longer grow.
    std::lock_guard<std::mutex> g(lock_);
    for (int fd : fds_)
      shutdown(fd, SHUT_RDWR);
    for (auto &t : conns_)
      t.join();
    for (int fd : fds_)
      close(fd);
    close(lfd_);
  }
  int port() const { return port_; }

 private:
  void serve(int fd) {
    int one = 1;
    setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof(one));
    Reader in(fd);
    auto reply = [&](const std::string &t) { send_all(fd, t.data(), t.size()); };
    try {
      for (;;) {
        std::string l = in.line();
        // Drops the '\r' of a "\r\n" line end.
        if (!l.empty() && l.back() == '\r')
          l.pop_back();
        if (l.empty())
          continue;
        std::vector<std::string> t;
        // Splits on single spaces, so repeated spaces give empty tokens. For example, "READBUF2
        // iio:device0 65536" gives 3 tokens.
        for (size_t p = 0; p <= l.size();) {
          size_t q = std::min(l.find(' ', p), l.size());
          t.push_back(l.substr(p, q - p));
          p = q + 1;
        }
        if (t[0] == "PRINT") {
          reply(fmt::format("{}\n{}\n", xml_.size(), xml_));
        } else if (t[0] == "VERSION") {
          reply("0.25.abc1234\n");
        } else if (t[0] == "READ" && t.size() == 3 && t[2] == "BufferSize") {
          // The reply gives the length of the value text, then the value. For a 1 MiB chunk this
          // is "7\n1048576\n".
          reply(fmt::format("{}\n{}\n", std::to_string(chunk_.size()).size(), chunk_.size()));
        } else if (t[0] == "READ") {
          reply("-22\n");
        } else if (t[0] == "READBUF2" && t.size() == 3) {
          // The request is capped at the chunk size. The reply is the count, a mask line, then the
          // bytes: the pattern raw_run reads.
          size_t n = std::min<size_t>(std::stoull(t[2]), chunk_.size());
          reply(fmt::format("{}\n000000ff\n", n));
          send_all(fd, chunk_.data(), n);
        } else if (t[0] == "EXIT") {
          break;
        } else {
          reply("0\n");  // TIMEOUT, OPEN2, CLOSE
        }
      }
    } catch (const std::exception &) {
    }
  }

  std::string xml_;
  std::vector<char> chunk_;
  int lfd_ = -1;
  int port_ = 0;
  std::atomic<bool> stop_{false};
  std::thread accept_;
  std::mutex lock_;
  std::vector<int> fds_;
  std::vector<std::thread> conns_;
};

}  // namespace

int main(int argc, char **argv) {
  double seconds = 0.5;
  int channels = 8;
  int rounds = 3;
  // Options are read in name/value pairs. Unknown names are skipped, and a trailing name with no
  // value is ignored.
  for (int i = 1; i + 1 < argc; i += 2) {
    std::string a = argv[i];
    if (a == "--seconds")
      seconds = std::atof(argv[i + 1]);
    else if (a == "--channels")
      channels = std::atoi(argv[i + 1]);
    else if (a == "--rounds")
      rounds = std::atoi(argv[i + 1]);
  }
  // Kept to 1..8 channels, so library_run asks only for AIN0..AIN7.
  channels = std::clamp(channels, 1, 8);

  auto config = simdev::MakeConfig();
  config.pacing = simdev::Pacing::FreeRun;
  simdev::SimDevice sim(config);
  // Port 0 asks for any free port. A non-positive result is read as a negated errno, hence
  // strerror(-port).
  int port = sim.Start("127.0.0.1", 0);
  if (port <= 0) {
    fmt::print(stderr, "simulated device: {}\n", strerror(-port));
    return 1;
  }

  const size_t sample = 4u * static_cast<size_t>(channels);
  fmt::print("refill throughput, {} x 32-bit channels ({} bytes a sample), best of {} x {:.2f} s\n", channels,
             sample, rounds, seconds);
  fmt::print("library: iiopp::Buffer::refill2 over \"ip:\"; raw: a socket client, same requests, same bytes\n");
  fmt::print("{:>7} | {:>28} | {:>28}\n", "", "simulated device (free-run)", "ready-chunk server");
  fmt::print("{:>7} | {:>9} {:>9} {:>8} | {:>9} {:>9} {:>8} | {:>11}\n", "chunk", "lib MB/s", "raw MB/s", "ratio",
             "lib MB/s", "raw MB/s", "ratio", "lib samp/s");
  try {
    // The server describes itself with the simulated device's XML, so the library finds the same
    // device and channels. Its 1 MiB chunk covers the largest size measured.
    ChunkServer ready(simdev::MakeXml(config), 1u << 20);
    for (size_t chunk : {4096u, 16384u, 65536u, 262144u, 1048576u}) {
      // For example, a 4096-byte chunk with 8 channels gives 4096 / 32 = 128 samples.
      uint64_t samples = chunk / sample;
      Figure lib_sim, raw_sim, lib_ready, raw_ready;
      // Keeps whichever figure has the higher bytes per second.
      auto best = [](Figure &b, Figure f) {
        if (f.bytes_per_s > b.bytes_per_s)
          b = f;
      };
      // The four runs alternate within each round, so they see similar machine load. The best of
      // all rounds is kept for each.
      for (int r = 0; r < rounds; ++r) {
        best(lib_sim, library_run(port, channels, samples, seconds));
        best(raw_sim, raw_run(port, channels, samples, seconds));
        best(lib_ready, library_run(ready.port(), channels, samples, seconds));
        best(raw_ready, raw_run(ready.port(), channels, samples, seconds));
      }
      // The last column is samples per second: library bytes per second on the simulated device
      // divided by bytes per sample.
      fmt::print("{:>6}K | {:>9.1f} {:>9.1f} {:>8.3f} | {:>9.1f} {:>9.1f} {:>8.3f} | {:>11.3e}\n", chunk / 1024,
                 lib_sim.bytes_per_s / 1e6, raw_sim.bytes_per_s / 1e6, lib_sim.bytes_per_s / raw_sim.bytes_per_s,
                 lib_ready.bytes_per_s / 1e6, raw_ready.bytes_per_s / 1e6,
                 lib_ready.bytes_per_s / raw_ready.bytes_per_s, lib_sim.bytes_per_s / static_cast<double>(sample));
    }
  } catch (const std::exception &e) {
    fmt::print(stderr, "failed: {}\n", e.what());
    return 1;
  }
  return 0;
}

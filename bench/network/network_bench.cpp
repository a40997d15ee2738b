// Refill throughput over the network back end against the simulated device
// (free-run), next to raw loopback TCP moving the same bytes in the same
// lock-step pattern: a request line, then a length line, a mask line and the
// chunk. Prints MB/s and samples/s of both and their ratio per chunk size.
#include "iio/iio-private.h"
#include "tools/simdev/simdev.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;
constexpr auto kRound = std::chrono::milliseconds(150);
constexpr int kRounds = 8;

struct Rate {
  double bytes_per_s = 0;
  double samples_per_s = 0;
};

// One timed round of `once` (one chunk of `bytes` each call); false when a
// call failed.
template <typename F>
bool Round(size_t bytes, size_t sample_size, Rate *best, F &&once) {
  uint64_t calls = 0;
  auto t0 = Clock::now();
  auto t1 = t0;
  do {
    for (int k = 0; k < 8; ++k)
      if (!once())
        return false;
    calls += 8;
    t1 = Clock::now();
  } while (t1 - t0 < kRound);
  double s = std::chrono::duration<double>(t1 - t0).count();
  double bps = static_cast<double>(calls * bytes) / s;
  if (bps > best->bytes_per_s)
    *best = {bps, bps / static_cast<double>(sample_size)};
  return true;
}

int Listen(uint16_t *port) {
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (bind(fd, reinterpret_cast<sockaddr *>(&a), sizeof a) < 0 || listen(fd, 1) < 0)
    return -1;
  socklen_t len = sizeof a;
  getsockname(fd, reinterpret_cast<sockaddr *>(&a), &len);
  *port = ntohs(a.sin_port);
  return fd;
}

bool SendAll(int fd, const char *p, size_t n) {
  while (n) {
    ssize_t r = send(fd, p, n, MSG_NOSIGNAL);
    if (r <= 0)
      return false;
    p += r;
    n -= static_cast<size_t>(r);
  }
  return true;
}

bool RecvAll(int fd, char *p, size_t n) {
  while (n) {
    ssize_t r = recv(fd, p, n, 0);
    if (r <= 0)
      return false;
    p += r;
    n -= static_cast<size_t>(r);
  }
  return true;
}

// An iiod server that replays one ready chunk: enough of the protocol for a
// context, a buffer and its refills, and nothing to compute per chunk. Both
// the raw reference and a second refill run use it, so their ratio is the
// cost of the client stack alone.
class ReplayServer {
 public:
  ReplayServer(std::string xml, std::string mask_line, size_t chunk)
      : xml_(std::move(xml)), mask_line_(std::move(mask_line)), data_(chunk, 0x5a) {
    lfd_ = Listen(&port_);
    if (lfd_ >= 0)
      accept_ = std::thread([this] { Accept(); });
  }
  ~ReplayServer() {
    if (lfd_ < 0)
      return;
    shutdown(lfd_, SHUT_RDWR);
    accept_.join();
    for (int fd : fds_)
      shutdown(fd, SHUT_RDWR);
    for (auto &t : conns_)
      t.join();
    for (int fd : fds_)
      close(fd);
    close(lfd_);
  }
  uint16_t port() const { return port_; }

 private:
  void Accept() {
    for (;;) {
      int fd = accept4(lfd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (fd < 0)
        return;
      int one = 1;
      setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
      fds_.push_back(fd);
      conns_.emplace_back([this, fd] { Serve(fd); });
    }
  }
  bool Reply(int fd, const std::string &text) { return SendAll(fd, text.data(), text.size()); }
  void Serve(int fd) {
    std::string line;
    char c;
    while (recv(fd, &c, 1, 0) == 1) {
      if (c != '\n') {
        if (c != '\r')
          line.push_back(c);
        continue;
      }
      std::string cmd = line.substr(0, line.find(' '));
      line.clear();
      bool ok = true;
      if (cmd.empty()) {
        continue;
      } else if (cmd == "PRINT") {
        ok = Reply(fd, std::to_string(xml_.size()) + "\n" + xml_ + "\n");
      } else if (cmd == "READ") {  // only "BufferSize" is asked for
        ok = Reply(fd, "8\n0x100000\n");
      } else if (cmd == "READBUF2") {
        const std::string length_line = std::to_string(data_.size()) + "\n";
        ok = Reply(fd, length_line) && Reply(fd, mask_line_) && SendAll(fd, data_.data(), data_.size());
      } else if (cmd == "EXIT") {
        break;
      } else {
        ok = Reply(fd, "0\n");
      }
      if (!ok)
        break;
    }
    shutdown(fd, SHUT_RDWR);
  }

  std::string xml_, mask_line_;
  std::vector<char> data_;
  uint16_t port_ = 0;
  int lfd_ = -1;
  std::thread accept_;
  std::vector<int> fds_;
  std::vector<std::thread> conns_;
};

// The reference: raw requests to the replay server, the reply read with plain
// blocking receives.
class RawClient {
 public:
  RawClient(uint16_t port, size_t chunk, size_t mask_line_size)
      : request_("READBUF2 iio:device0 " + std::to_string(chunk) + "\r\n"),
        area_(std::to_string(chunk).size() + 1 + mask_line_size + chunk) {
    fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    int one = 1;
    setsockopt(fd_, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    ok_ = connect(fd_, reinterpret_cast<sockaddr *>(&a), sizeof a) == 0;
  }
  ~RawClient() { close(fd_); }
  bool Once() {
    return ok_ && SendAll(fd_, request_.data(), request_.size()) && RecvAll(fd_, area_.data(), area_.size());
  }

 private:
  std::string request_;
  std::vector<char> area_;
  int fd_ = -1;
  bool ok_ = false;
};

const char *const kChannels[] = {"AIN0", "AIN1", "AIN2", "AIN3", "AIN4", "AIN5", "AIN6", "AIN7", "DIN1"};

// A context and a buffer of chunk bytes on the given port.
class RefillClient {
 public:
  RefillClient(int port, size_t chunk) : chunk_(chunk) {
    std::string uri = "ip:127.0.0.1:" + std::to_string(port);
    ctx_ = iio_create_context_from_uri(uri.c_str());
    if (!ctx_) {
      fprintf(stderr, "%s: %s\n", uri.c_str(), strerror(errno));
      return;
    }
    iio_device *adc = iio_context_find_device(ctx_, "qm100_adc");
    if (!adc)
      return;
    for (const char *name : kChannels)
      iio_channel_enable(iio_device_find_channel(adc, name, false));
    ssize_t ss = iio_device_get_sample_size(adc);
    if (ss <= 0)
      return;
    sample_size_ = static_cast<size_t>(ss);
    buf_ = iio_device_create_buffer2(adc, chunk / sample_size_, false);
    if (!buf_)
      fprintf(stderr, "buffer of %zu bytes: %s\n", chunk, strerror(errno));
  }
  ~RefillClient() {
    if (buf_)
      iio_buffer_destroy(buf_);
    if (ctx_)
      iio_context_destroy(ctx_);
  }
  size_t sample_size() const { return sample_size_; }
  bool Once() { return buf_ && iio_buffer_refill2(buf_) == static_cast<ssize_t>(chunk_); }

 private:
  size_t chunk_;
  size_t sample_size_ = 36;
  iio_context *ctx_ = nullptr;
  iio_buffer *buf_ = nullptr;
};

}  // namespace

int main() {
  simdev::SimDeviceConfig cfg = simdev::MakeConfig();
  cfg.pacing = simdev::Pacing::FreeRun;
  simdev::SimDevice sim(cfg);
  int port = sim.Start("127.0.0.1", 0);
  if (port < 0) {
    fprintf(stderr, "simulated device: %s\n", strerror(-port));
    return 1;
  }
  // Eight analog inputs and the trigger channel (numbers 0 to 8): 36 bytes a sample.
  const std::string mask_line = "000001ff\n";
  const std::string xml = simdev::MakeXml(cfg);

  printf("Refill over the network back end vs raw loopback TCP, lock-step chunks of whole 36-byte samples\n");
  printf("(best of %d rounds of %lld ms; sim: the simulated device in free-run, replay: a server sending a ready chunk)\n",
         kRounds, static_cast<long long>(kRound.count()));
  printf("%9s %11s %11s %11s %11s %11s %10s %13s\n", "chunk", "sim MB/s", "sim Msa/s", "replay MB/s", "raw MB/s",
         "raw Msa/s", "sim/raw", "replay/raw");
  for (size_t kib : {4, 16, 64, 256, 1008}) {
    const size_t chunk = kib * 1024 / 36 * 36;
    ReplayServer replay(xml, mask_line, chunk);
    RefillClient on_sim(port, chunk), on_replay(replay.port(), chunk);
    RawClient raw(replay.port(), chunk, mask_line.size());
    const size_t ss = on_sim.sample_size();
    Rate sim_rate, replay_rate, raw_rate;
    // Warm-up, then the three interleaved, so each sees the same machine load.
    bool ok = true;
    for (int i = 0; i < 20 && ok; ++i)
      ok = on_sim.Once() && on_replay.Once() && raw.Once();
    for (int r = 0; r < kRounds && ok; ++r) {
      ok = Round(chunk, ss, &sim_rate, [&] { return on_sim.Once(); }) &&
           Round(chunk, ss, &replay_rate, [&] { return on_replay.Once(); }) &&
           Round(chunk, ss, &raw_rate, [&] { return raw.Once(); });
    }
    if (!ok) {
      fprintf(stderr, "%zu KiB: a transfer failed\n", kib);
      return 1;
    }
    auto ratio = [&](const Rate &r) { return raw_rate.bytes_per_s > 0 ? r.bytes_per_s / raw_rate.bytes_per_s : 0.0; };
    printf("%5zu KiB %11.1f %11.2f %11.1f %11.1f %11.2f %10.3f %13.3f\n", kib, sim_rate.bytes_per_s / 1e6,
           sim_rate.samples_per_s / 1e6, replay_rate.bytes_per_s / 1e6, raw_rate.bytes_per_s / 1e6,
           raw_rate.samples_per_s / 1e6, ratio(sim_rate), ratio(replay_rate));
    fflush(stdout);
  }
  return 0;
}

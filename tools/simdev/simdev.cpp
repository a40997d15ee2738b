// The simulated device's TCP server: listener, connection threads and the
// command handlers.
#include "tools/simdev/simdev.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <charconv>
#include <cstring>
#include <list>
#include <mutex>
#include <thread>

#include <fmt/format.h>

#include "internal.h"

namespace simdev {
namespace {

using Clock = std::chrono::steady_clock;
using detail::Layout;
using detail::LoadElement;
using detail::LowMask;
using detail::MakeLayout;
using detail::Slot;

constexpr size_t kMaxLine = 4096;
constexpr size_t kMaxAttrValue = 64 * 1024;
constexpr size_t kMaxLog = 10000;
constexpr size_t kMaxOutputValues = 16u << 20;  // per channel; later values are dropped
constexpr uint64_t kMaxChunkBytes = 64u << 20;  // whatever BufferSize says

std::vector<std::string> SplitTokens(std::string_view line) {
  std::vector<std::string> out;
  size_t start = 0;
  while (true) {
    size_t sp = line.find(' ', start);
    if (sp == std::string_view::npos) {
      out.emplace_back(line.substr(start));
      return out;
    }
    out.emplace_back(line.substr(start, sp - start));
    start = sp + 1;
  }
}

bool ParseU64(std::string_view s, uint64_t& v, int base = 10) {
  if (s.empty()) return false;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v, base);
  return ec == std::errc() && p == s.data() + s.size();
}

// Base-0 integer as the client reads "BufferSize" ("0x100000", "010", "42").
std::optional<uint64_t> ParseBase0(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  int base = 10;
  if (s.size() > 2 && s[0] == '0' && (s[1] == 'x' || s[1] == 'X')) {
    base = 16;
    s.remove_prefix(2);
  } else if (s.size() > 1 && s[0] == '0') {
    base = 8;
    s.remove_prefix(1);
  }
  uint64_t v = 0;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v, base);
  if (ec != std::errc() || p == s.data()) return std::nullopt;
  return v;
}

std::optional<double> ParseDouble(const std::string& s) {
  char* end = nullptr;
  errno = 0;
  double v = std::strtod(s.c_str(), &end);
  if (end == s.c_str() || errno != 0) return std::nullopt;
  return v;
}

bool IsLoopback(const std::string& address, sockaddr_storage& ss, socklen_t& len, uint16_t port) {
  std::memset(&ss, 0, sizeof ss);
  in_addr a4{};
  in6_addr a6{};
  if (inet_pton(AF_INET, address.c_str(), &a4) == 1) {
    if ((ntohl(a4.s_addr) >> 24) != 127) return false;
    auto* sin = reinterpret_cast<sockaddr_in*>(&ss);
    sin->sin_family = AF_INET;
    sin->sin_port = htons(port);
    sin->sin_addr = a4;
    len = sizeof(sockaddr_in);
    return true;
  }
  if (inet_pton(AF_INET6, address.c_str(), &a6) == 1) {
    if (!IN6_IS_ADDR_LOOPBACK(&a6)) return false;
    auto* sin6 = reinterpret_cast<sockaddr_in6*>(&ss);
    sin6->sin6_family = AF_INET6;
    sin6->sin6_port = htons(port);
    sin6->sin6_addr = a6;
    len = sizeof(sockaddr_in6);
    return true;
  }
  return false;
}

void Wake(int efd) {
  uint64_t one = 1;
  [[maybe_unused]] ssize_t r = ::write(efd, &one, sizeof one);
}

void Drain(int efd) {
  uint64_t v;
  [[maybe_unused]] ssize_t r = ::read(efd, &v, sizeof v);
}

bool PeerGone(int fd) {
  pollfd p{fd, POLLRDHUP, 0};
  return ::poll(&p, 1, 0) > 0 && (p.revents & (POLLRDHUP | POLLHUP | POLLERR));
}

std::string MaskLine(const std::vector<uint32_t>& mask) {
  std::string s;
  for (size_t w = mask.size(); w-- > 0;) s += fmt::format("{:08x}", mask[w]);
  s += '\n';
  return s;
}

enum class End { None, Close, Reset, Quiet };  // Quiet: close at once (stop or peer gone)

}  // namespace

struct Conn {
  SimDevice::Impl* impl = nullptr;
  int fd = -1;
  int wake = -1;
  std::atomic<int> drop{0};  // Drop requested from outside
  std::atomic<bool> done{false};
  std::atomic<bool> has_buffer{false};
  std::thread thread;

  std::string in;
  size_t in_pos = 0;

  // The buffer opened on this connection.
  int buf_dev = -1;
  std::vector<uint32_t> mask;
  bool cyclic = false;
  uint64_t next_index = 0;
  Clock::time_point opened;
};

struct SimDevice::Impl {
  SimDeviceConfig cfg;  // attribute values live here, guarded by mu
  std::string xml;
  mutable std::mutex mu;
  Faults faults;
  std::vector<Conn*> owners;         // per device: connection holding its buffer
  std::vector<std::string> triggers; // per device: GETTRIG answer
  Stats st;
  std::vector<std::string> log;
  std::map<std::string, uint64_t, std::less<>> counts;
  std::map<std::string, std::vector<int64_t>, std::less<>> output;
  std::vector<OutputPush> pushes;

  int listen_fd = -1;
  int wake_fd = -1;
  uint16_t port = 0;
  std::atomic<bool> stopping{false};
  std::thread listener;
  std::mutex conns_mu;
  std::list<std::shared_ptr<Conn>> conns;

  // --- lookups (mu held) ---
  int FindDevice(std::string_view key) const {
    for (size_t d = 0; d < cfg.devices.size(); ++d) {
      if (cfg.devices[d].id == key) return static_cast<int>(d);
    }
    for (size_t d = 0; d < cfg.devices.size(); ++d) {
      if (!cfg.devices[d].name.empty() && cfg.devices[d].name == key) return static_cast<int>(d);
    }
    return -1;
  }
  static AttrSpec* FindIn(std::vector<AttrSpec>& v, std::string_view name) {
    for (auto& a : v) {
      if (a.name == name) return &a;
    }
    return nullptr;
  }
  ChannelSpec* FindChannel(DeviceSpec& d, std::string_view id, std::optional<bool> output) {
    for (auto& c : d.channels) {
      if (c.id == id && (!output || c.output == *output)) return &c;
    }
    return nullptr;
  }
  ChannelSpec* FindChannelAny(DeviceSpec& d, std::string_view key) {
    for (auto& c : d.channels) {
      if (c.id == key) return &c;
    }
    for (auto& c : d.channels) {
      if (!c.name.empty() && c.name == key) return &c;
    }
    return nullptr;
  }
  uint64_t BufferSizeOf(int dev) {
    AttrSpec* a = FindIn(cfg.devices[dev].attrs, "BufferSize");
    if (!a) return 0;
    return ParseBase0(a->value).value_or(0);
  }
  // The first input device holding an input channel `id`, with its number.
  std::pair<const DeviceSpec*, size_t> FindInput(std::string_view id) const {
    for (const auto& d : cfg.devices) {
      for (size_t n = 0; n < d.channels.size(); ++n) {
        if (!d.channels[n].output && d.channels[n].id == id) return {&d, n};
      }
    }
    return {nullptr, 0};
  }

  void WakeAll() {
    std::lock_guard lk(conns_mu);
    for (auto& c : conns) Wake(c->wake);
    if (wake_fd >= 0) Wake(wake_fd);
  }

  void ListenLoop();
  void ReapFinished();
  bool AddConnection(int fd);
  void Serve(Conn& c);
};

namespace {

// Per-connection protocol engine; runs on the connection's thread.
class Session {
 public:
  Session(SimDevice::Impl& impl, Conn& c) : impl_(impl), c_(c), gen_(impl.cfg) {}

  End Run();

 private:
  enum class Io { Ok, Gone, Woken };

  // Waits for `events` on the socket; Woken when a drop or stop was asked,
  // or, with `timeout_ms` >= 0, when it passed (then Ok with no event).
  Io Wait(short events, int timeout_ms, short* revents_out = nullptr) {
    while (true) {
      if (StopAsked()) return Io::Woken;
      // POLLRDHUP tells of a peer that has gone while we wait to read or idle.
      const short ev = (events & POLLOUT) ? events : static_cast<short>(events | POLLRDHUP);
      pollfd p[2] = {{c_.fd, ev, 0}, {c_.wake, POLLIN, 0}};
      int r = ::poll(p, 2, timeout_ms);
      if (r < 0) {
        if (errno == EINTR) continue;
        return Io::Gone;
      }
      if (p[1].revents) {
        Drain(c_.wake);
        if (StopAsked()) return Io::Woken;
        if (woken_hook_) return Io::Ok;
        continue;
      }
      if (r == 0) {
        if (revents_out) *revents_out = 0;
        return Io::Ok;
      }
      if (revents_out) *revents_out = p[0].revents;
      if (p[0].revents & (POLLERR | POLLHUP)) return Io::Gone;
      if ((p[0].revents & POLLRDHUP) && !(events & POLLIN)) return Io::Gone;
      if (p[0].revents & events) return Io::Ok;
      if (p[0].revents & POLLRDHUP) return Io::Ok;  // reading will see EOF
    }
  }

  // Whether a fault scoped to `which` concerns this connection now.
  bool Applies(Which which) const {
    return which == Which::All || (which == Which::Buffer) == (c_.buf_dev >= 0);
  }

  bool StopAsked() const {
    return impl_.stopping.load() || c_.drop.load() != static_cast<int>(Drop::None);
  }

  // Fills the input buffer; false when the peer is gone or a stop was asked.
  bool Fill() {
    if (c_.in_pos > 0 && c_.in_pos == c_.in.size()) {
      c_.in.clear();
      c_.in_pos = 0;
    }
    while (true) {
      char buf[65536];
      ssize_t n = ::recv(c_.fd, buf, sizeof buf, 0);
      if (n > 0) {
        c_.in.append(buf, static_cast<size_t>(n));
        return true;
      }
      if (n == 0) return false;
      if (errno == EINTR) continue;
      if (errno != EAGAIN && errno != EWOULDBLOCK) return false;
      if (Wait(POLLIN, -1) != Io::Ok) return false;
    }
  }

  // One line without its "\n" (and "\r"); a line longer than kMaxLine is
  // consumed whole and reported with too_long.
  bool ReadLine(std::string& line, bool& too_long) {
    line.clear();
    too_long = false;
    while (true) {
      size_t nl = c_.in.find('\n', c_.in_pos);
      size_t end = nl == std::string::npos ? c_.in.size() : nl;
      size_t take = end - c_.in_pos;
      if (line.size() + take > kMaxLine) {
        too_long = true;
        take = line.size() < kMaxLine ? kMaxLine - line.size() : 0;
      }
      line.append(c_.in, c_.in_pos, take);
      if (nl != std::string::npos) {
        c_.in_pos = nl + 1;
        if (!line.empty() && line.back() == '\r') line.pop_back();
        return true;
      }
      c_.in_pos = c_.in.size();
      if (!Fill()) return false;
    }
  }

  template <typename Sink>
  bool ReadExact(uint64_t n, Sink&& sink) {
    while (n > 0) {
      if (c_.in_pos == c_.in.size() && !Fill()) return false;
      size_t take = static_cast<size_t>(std::min<uint64_t>(n, c_.in.size() - c_.in_pos));
      sink(c_.in.data() + c_.in_pos, take);
      c_.in_pos += take;
      n -= take;
    }
    return true;
  }

  bool Send(const void* data, size_t len) {
    const char* p = static_cast<const char*>(data);
    while (len > 0) {
      ssize_t n = ::send(c_.fd, p, len, MSG_NOSIGNAL);
      if (n > 0) {
        p += n;
        len -= static_cast<size_t>(n);
        continue;
      }
      if (n < 0 && errno == EINTR) continue;
      if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
        if (Wait(POLLOUT, -1) != Io::Ok) return false;
        continue;
      }
      return false;
    }
    return true;
  }
  bool Send(std::string_view s) { return Send(s.data(), s.size()); }

  bool SendInt(long long v) {
    switch (Applies(faults_.integers_on) ? faults_.integers : IntFault::None) {
      case IntFault::Garbage: return Send("abc\n");
      case IntFault::Overflow: return Send("123456789012345678901234567890\n");
      case IntFault::LongLine: return Send(std::string(2000, '7'));
      case IntFault::None: break;
    }
    return Send(fmt::format("{}\n", v));
  }

  bool SendValue(std::string_view value) {
    return SendInt(static_cast<long long>(value.size())) && Send(value) && Send("\n");
  }

  // Holds the answer while `stalled()` holds; false when the connection must end.
  template <typename Pred>
  bool StallWhile(Pred stalled) {
    woken_hook_ = true;
    bool ok = true;
    while (stalled()) {
      if (Wait(0, -1) != Io::Ok) {
        ok = false;
        break;
      }
    }
    woken_hook_ = false;
    return ok;
  }

  Faults CurrentFaults() const {
    std::lock_guard lk(impl_.mu);
    return impl_.faults;
  }

  void Record(const std::string& line, const std::string& keyword) {
    std::lock_guard lk(impl_.mu);
    impl_.st.commands++;
    impl_.counts[keyword]++;
    if (impl_.log.size() < kMaxLog) impl_.log.push_back(line);
  }

  bool Handle(const std::vector<std::string>& t);
  bool DoRead(const std::vector<std::string>& t);
  bool DoWrite(const std::vector<std::string>& t);
  int StoreLocked(const std::vector<std::string>& t, std::string value, uint64_t len);
  bool DoOpen(const std::vector<std::string>& t);
  int OpenLocked(const std::string& device, const std::string& text, bool cyclic);
  bool DoReadBuf(const std::vector<std::string>& t, bool plain);
  bool DoWriteBuf(const std::vector<std::string>& t);
  bool DoGetId();
  void ReleaseBuffer(bool by_close);

  SimDevice::Impl& impl_;
  Conn& c_;
  Faults faults_;
  End end_ = End::None;
  bool woken_hook_ = false;
  detail::ChunkGenerator gen_;
  std::string chunk_;  // kept between reads
};

End Session::Run() {
  std::string line;
  bool too_long = false;
  while (true) {
    if (!ReadLine(line, too_long)) break;
    if (too_long) {
      faults_ = CurrentFaults();
      Record(line.substr(0, 64), "");
      if (!SendInt(-EINVAL)) break;
      continue;
    }
    if (line.empty()) continue;
    faults_ = CurrentFaults();
    std::vector<std::string> t = SplitTokens(line);
    Record(line, t[0]);
    if (t[0] != "GETID") {
      const bool readbuf = t[0] == "READBUF2" || t[0] == "READBUF";
      const Drop d = readbuf && faults_.on_readbuf != Drop::None ? faults_.on_readbuf
                     : Applies(faults_.on_command_on)                ? faults_.on_command
                                                                     : Drop::None;
      if (d != Drop::None) return d == Drop::Reset ? End::Reset : End::Close;
    }
    if (!Handle(t)) break;
    if (end_ != End::None) return end_;
  }
  if (impl_.stopping.load()) return End::Quiet;
  switch (static_cast<Drop>(c_.drop.load())) {
    case Drop::Reset: return End::Reset;
    case Drop::Close: return End::Close;
    case Drop::None: break;
  }
  return End::Quiet;
}

bool Session::Handle(const std::vector<std::string>& t) {
  const std::string& cmd = t[0];
  const size_t n = t.size();
  if (cmd == "GETID") return DoGetId();
  if (cmd == "EXIT" && n == 1) {
    end_ = End::Close;
    return true;
  }
  if (cmd == "VERSION" && n == 1) {
    const auto& cfg = impl_.cfg;
    return Send(fmt::format("{}.{}.{}\n", cfg.version_major, cfg.version_minor, cfg.version_git));
  }
  if (cmd == "PRINT" && n == 1) {
    if (faults_.print_length > 0) {
      return Send(fmt::format("{}\n", faults_.print_length)) && Send(impl_.xml) && Send("\n");
    }
    return SendValue(impl_.xml);
  }
  if (cmd == "TIMEOUT" && n == 2) {
    uint64_t ms;
    return SendInt(ParseU64(t[1], ms) && ms <= UINT32_MAX ? 0 : -EINVAL);
  }
  if (cmd == "READ") return DoRead(t);
  if (cmd == "WRITE") return DoWrite(t);
  if (cmd == "GETTRIG" && n == 2) {
    std::string trig;
    {
      std::lock_guard lk(impl_.mu);
      int d = impl_.FindDevice(t[1]);
      if (d < 0) return SendInt(-ENODEV);
      trig = impl_.triggers[d];
    }
    if (trig.empty()) return SendInt(0);
    return SendValue(trig);
  }
  if (cmd == "SETTRIG" && (n == 2 || n == 3)) {
    int result = 0;
    {
      std::lock_guard lk(impl_.mu);
      int d = impl_.FindDevice(t[1]);
      int tr = n == 3 ? impl_.FindDevice(t[2]) : -1;
      if (d < 0) {
        result = -ENODEV;
      } else if (n == 2) {
        impl_.triggers[d].clear();
      } else if (tr < 0 || !impl_.cfg.devices[tr].channels.empty() ||
                 !impl_.cfg.devices[tr].id.starts_with("trigger")) {
        result = -ENOENT;
      } else {
        impl_.triggers[d] = impl_.cfg.devices[tr].name;
      }
    }
    return SendInt(result);
  }
  if (cmd == "SET" && n == 4 && t[2] == "BUFFERS_COUNT") {
    uint64_t count;
    int d;
    {
      std::lock_guard lk(impl_.mu);
      d = impl_.FindDevice(t[1]);
    }
    if (d < 0) return SendInt(-ENODEV);
    return SendInt(ParseU64(t[3], count) && count >= 1 && count <= 1024 ? 0 : -EINVAL);
  }
  if (cmd == "OPEN" || cmd == "OPEN2") return DoOpen(t);
  if (cmd == "READBUF2") return DoReadBuf(t, false);
  if (cmd == "READBUF") return DoReadBuf(t, true);
  if (cmd == "WRITEBUF2" || cmd == "WRITEBUF") return DoWriteBuf(t);
  if (cmd == "CLOSE" && n == 2) {
    int d;
    {
      std::lock_guard lk(impl_.mu);
      d = impl_.FindDevice(t[1]);
    }
    if (d < 0) return SendInt(-ENODEV);
    if (c_.buf_dev != d) return SendInt(-EBADF);
    ReleaseBuffer(true);
    return SendInt(0);
  }
  return SendInt(-EINVAL);
}

bool Session::DoRead(const std::vector<std::string>& t) {
  const size_t n = t.size();
  if (n < 3 || n > 5) return SendInt(-EINVAL);
  std::string value;
  int err = 0;
  {
    std::lock_guard lk(impl_.mu);
    int d = impl_.FindDevice(t[1]);
    if (d < 0) {
      err = -ENODEV;
    } else {
      DeviceSpec& dev = impl_.cfg.devices[d];
      AttrSpec* a = nullptr;
      if (n == 3) {
        a = impl_.FindIn(dev.attrs, t[2]);
      } else if (n == 4) {
        if (t[2] == "DEBUG") a = impl_.FindIn(dev.debug_attrs, t[3]);
        else if (t[2] == "BUFFER") a = impl_.FindIn(dev.buffer_attrs, t[3]);
        else err = -EINVAL;
      } else {
        if (t[2] != "INPUT" && t[2] != "OUTPUT") {
          err = -EINVAL;
        } else if (ChannelSpec* ch = impl_.FindChannel(dev, t[3], t[2] == "OUTPUT")) {
          a = impl_.FindIn(ch->attrs, t[4]);
        }
      }
      if (!err && !a) err = -ENOENT;
      if (a) {
        if (a->read_error) err = a->read_error;
        else value = a->value;
      }
    }
  }
  if (faults_.stall_attr_read &&
      !StallWhile([&] { return CurrentFaults().stall_attr_read; })) {
    return false;
  }
  if (err) return SendInt(err);
  return SendValue(value);
}

bool Session::DoWrite(const std::vector<std::string>& t) {
  const size_t n = t.size();
  if (n < 4 || n > 6) return SendInt(-EINVAL);
  uint64_t len;
  if (!ParseU64(t.back(), len)) return SendInt(-EINVAL);
  std::string value;
  const bool too_big = len > kMaxAttrValue;
  if (!ReadExact(len, [&](const char* p, size_t k) {
        if (!too_big) value.append(p, k);
      })) {
    return false;
  }
  if (too_big) return SendInt(-EINVAL);
  if (size_t z = value.find('\0'); z != std::string::npos) value.resize(z);

  return SendInt(StoreLocked(t, std::move(value), len));
}

int Session::StoreLocked(const std::vector<std::string>& t, std::string value, uint64_t len) {
  const size_t n = t.size();
  std::lock_guard lk(impl_.mu);
  int d = impl_.FindDevice(t[1]);
  if (d < 0) return -ENODEV;
  DeviceSpec& dev = impl_.cfg.devices[d];
  AttrSpec* a = nullptr;
  if (n == 4) {
    a = impl_.FindIn(dev.attrs, t[2]);
  } else if (n == 5) {
    if (t[2] == "DEBUG") a = impl_.FindIn(dev.debug_attrs, t[3]);
    else if (t[2] == "BUFFER") a = impl_.FindIn(dev.buffer_attrs, t[3]);
    else return -EINVAL;
  } else {
    if (t[2] != "INPUT" && t[2] != "OUTPUT") return -EINVAL;
    if (ChannelSpec* ch = impl_.FindChannel(dev, t[3], t[2] == "OUTPUT")) {
      a = impl_.FindIn(ch->attrs, t[4]);
    }
  }
  if (!a) return -ENOENT;
  if (a->read_only) return -EACCES;
  if (!a->allowed.empty() &&
      std::find(a->allowed.begin(), a->allowed.end(), value) == a->allowed.end()) {
    return -EINVAL;
  }
  if (n == 4 && a->name == "SamplingSize" && impl_.cfg.clamp_sampling_size) {
    // The device keeps at most the largest size it offers (continuous mode
    // writes 4294967295 and reads back that maximum).
    AttrSpec* range = impl_.FindIn(dev.attrs, "SamplingSizeAvailable");
    uint64_t want = 0, lo = 0, hi = 0;
    size_t tilde = range ? range->value.find('~') : std::string::npos;
    if (tilde != std::string::npos && ParseU64(value, want) &&
        ParseU64(std::string_view(range->value).substr(0, tilde), lo) &&
        ParseU64(std::string_view(range->value).substr(tilde + 1), hi)) {
      value = fmt::format("{}", std::clamp(want, lo, std::max(lo, hi)));
    }
  }
  a->value = std::move(value);
  return static_cast<int>(len);
}

bool Session::DoOpen(const std::vector<std::string>& t) {
  const size_t n = t.size();
  if (n != 4 && n != 5) return SendInt(-EINVAL);
  if (n == 5 && t[4] != "CYCLIC") return SendInt(-EINVAL);
  uint64_t samples;
  if (!ParseU64(t[2], samples) || samples == 0) return SendInt(-EINVAL);
  return SendInt(OpenLocked(t[1], t[3], n == 5));
}

int Session::OpenLocked(const std::string& device, const std::string& text, bool cyclic) {
  std::lock_guard lk(impl_.mu);
  int d = impl_.FindDevice(device);
  if (d < 0) return -ENODEV;
  const DeviceSpec& dev = impl_.cfg.devices[d];
  const size_t words = (dev.channels.size() + 31) / 32;
  if (words == 0 || text.size() != 8 * words) return -EINVAL;
  std::vector<uint32_t> mask(words);
  for (size_t w = 0; w < words; ++w) {
    uint64_t v;
    if (!ParseU64(std::string_view(text).substr(8 * (words - 1 - w), 8), v, 16)) return -EINVAL;
    mask[w] = static_cast<uint32_t>(v);
  }
  bool any = false;
  for (size_t bit = 0; bit < 32 * words; ++bit) {
    if (!(mask[bit / 32] >> (bit % 32) & 1)) continue;
    if (bit >= dev.channels.size() || !dev.channels[bit].scan) return -EINVAL;
    any = true;
  }
  if (!any) return -EINVAL;
  if (c_.buf_dev >= 0) return -EBUSY;
  Conn* owner = impl_.owners[d];
  if (owner && owner != &c_) {
    // A holder whose peer has gone is a cancelled buffer: its CLOSE never comes.
    if (!PeerGone(owner->fd)) return -EBUSY;
    impl_.owners[d] = nullptr;
    impl_.st.buffers_dropped++;
  }
  impl_.owners[d] = &c_;
  impl_.st.buffers_opened++;
  c_.buf_dev = d;
  c_.mask = std::move(mask);
  c_.cyclic = cyclic;
  c_.next_index = 0;
  c_.opened = Clock::now();
  c_.has_buffer = true;
  return 0;
}

void Session::ReleaseBuffer(bool by_close) {
  if (c_.buf_dev < 0) return;
  std::lock_guard lk(impl_.mu);
  if (impl_.owners[c_.buf_dev] == &c_) {
    impl_.owners[c_.buf_dev] = nullptr;
    if (by_close) impl_.st.buffers_closed++;
    else impl_.st.buffers_dropped++;
  }
  c_.buf_dev = -1;
  c_.has_buffer = false;
}
bool Session::DoReadBuf(const std::vector<std::string>& t, bool plain) {
  if (t.size() != 3) return SendInt(-EINVAL);
  uint64_t bytes;
  if (!ParseU64(t[2], bytes) || bytes == 0) return SendInt(-EINVAL);
  int d;
  uint64_t buffer_size;
  double fs = 0;
  {
    std::lock_guard lk(impl_.mu);
    d = impl_.FindDevice(t[1]);
    if (d < 0) return SendInt(-ENODEV);
    if (c_.buf_dev != d || impl_.owners[d] != &c_) return SendInt(-EBADF);
    buffer_size = impl_.BufferSizeOf(d);
    if (AttrSpec* a = impl_.FindIn(impl_.cfg.devices[d].attrs, "SamplingFrequency")) {
      fs = ParseDouble(a->value).value_or(0);
    }
  }
  const DeviceSpec& dev = impl_.cfg.devices[d];
  for (size_t n = 0; n < dev.channels.size(); ++n) {
    if ((c_.mask[n / 32] >> (n % 32) & 1) && dev.channels[n].output) return SendInt(-EINVAL);
  }
  if (faults_.stall_readbuf && !StallWhile([&] { return CurrentFaults().stall_readbuf; })) {
    return false;
  }

  std::vector<uint32_t> mask = c_.mask;
  if (faults_.chunk == ChunkFault::MaskLacksChannel) {
    std::vector<size_t> on;
    for (size_t n = 0; n < dev.channels.size(); ++n) {
      if (mask[n / 32] >> (n % 32) & 1) on.push_back(n);
    }
    if (on.size() >= 2) {
      size_t drop = on.back();
      if (faults_.mask_drop_channel >= 0 &&
          std::find(on.begin(), on.end(), static_cast<size_t>(faults_.mask_drop_channel)) !=
              on.end()) {
        drop = static_cast<size_t>(faults_.mask_drop_channel);
      }
      mask[drop / 32] &= ~(uint32_t{1} << (drop % 32));
    }
  }
  const Layout l = MakeLayout(dev, mask);
  const size_t ss = l.sample_size;
  if (buffer_size == 0 || buffer_size > kMaxChunkBytes) buffer_size = kMaxChunkBytes;
  if (!plain) bytes = std::min(bytes, kMaxChunkBytes);

  uint64_t remaining = bytes;
  bool first_chunk = true;
  std::string& data = chunk_;
  while (true) {
    uint64_t samples = std::min(remaining, buffer_size) / ss;
    if (impl_.cfg.chunk_samples > 0) samples = std::min(samples, impl_.cfg.chunk_samples);
    if (samples == 0) {
      if (plain && !first_chunk) return SendInt(0);
      return SendInt(-EINVAL);
    }
    if (impl_.cfg.pacing == Pacing::RealTime && fs > 0) {
      const auto ready = c_.opened + std::chrono::duration_cast<Clock::duration>(
                                         std::chrono::duration<double>(
                                             static_cast<double>(c_.next_index + samples) / fs));
      while (Clock::now() < ready) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(ready - Clock::now());
        if (Wait(0, static_cast<int>(std::max<int64_t>(1, left.count()))) != Io::Ok) return false;
      }
    }
    if (faults_.chunk == ChunkFault::Zero) return SendInt(0);

    uint64_t announce = samples * ss;
    uint64_t make = samples;
    if (faults_.chunk == ChunkFault::Oversized) {
      announce = std::max(bytes, buffer_size) + ss;
      make = announce / ss + 1;
    } else if (faults_.chunk == ChunkFault::Unaligned && announce > 1) {
      announce -= 1;
    }
    gen_.Generate(l, d, c_.next_index, make, data);
    data.resize(announce);
    c_.next_index += samples;
    if (!SendInt(static_cast<long long>(announce))) return false;
    if (first_chunk && !Send(MaskLine(mask))) return false;
    if (!Send(data)) return false;
    if (!plain) return true;
    first_chunk = false;
    remaining -= std::min(remaining, announce);
    if (remaining == 0) return true;
  }
}

bool Session::DoWriteBuf(const std::vector<std::string>& t) {
  if (t.size() != 3) return SendInt(-EINVAL);
  uint64_t bytes;
  if (!ParseU64(t[2], bytes)) return SendInt(-EINVAL);
  int d;
  uint64_t buffer_size;
  {
    std::lock_guard lk(impl_.mu);
    d = impl_.FindDevice(t[1]);
    if (d < 0) return SendInt(-ENODEV);
    if (c_.buf_dev != d || impl_.owners[d] != &c_) return SendInt(-EBADF);
    buffer_size = impl_.BufferSizeOf(d);
  }
  const DeviceSpec& dev = impl_.cfg.devices[d];
  for (size_t n = 0; n < dev.channels.size(); ++n) {
    if ((c_.mask[n / 32] >> (n % 32) & 1) && !dev.channels[n].output) return SendInt(-EINVAL);
  }
  if (bytes > impl_.cfg.max_write_bytes || (buffer_size > 0 && bytes > buffer_size)) {
    return SendInt(-EINVAL);
  }
  if (!SendInt(static_cast<long long>(bytes))) return false;
  std::string data;
  data.reserve(bytes);
  if (!ReadExact(bytes, [&](const char* p, size_t k) { data.append(p, k); })) return false;

  const Layout l = MakeLayout(dev, c_.mask);
  const uint64_t samples = l.sample_size ? bytes / l.sample_size : 0;
  {
    std::lock_guard lk(impl_.mu);
    OutputPush push{dev.id, {}, samples, c_.cyclic};
    for (const Slot& slot : l.slots) {
      const ChannelSpec& ch = dev.channels[slot.number];
      push.channels.push_back(ch.id);
      auto& values = impl_.output[ch.id];
      const unsigned b = detail::SignificantBits(ch);
      for (uint64_t s = 0; s < samples && values.size() < kMaxOutputValues; ++s) {
        uint64_t v = LoadElement(data.data() + s * l.sample_size + slot.offset, slot.bytes,
                                 ch.big_endian) &
                     LowMask(b);
        if (ch.is_signed && b < 64 && (v >> (b - 1) & 1)) v |= ~LowMask(b);
        values.push_back(static_cast<int64_t>(v));
      }
    }
    impl_.pushes.push_back(std::move(push));
  }
  if (faults_.stall_writebuf && !StallWhile([&] { return CurrentFaults().stall_writebuf; })) {
    return false;
  }
  return SendInt(static_cast<long long>(bytes));
}

bool Session::DoGetId() {
  {
    std::lock_guard lk(impl_.mu);
    impl_.st.getid++;
  }
  const std::string id = impl_.cfg.model + "-" + impl_.cfg.machine_id;
  end_ = End::Close;
  switch (faults_.getid) {
    case GetIdFault::None: return Send(id + "\n");
    case GetIdFault::Empty: return Send("\n");
    case GetIdFault::CrLf: return Send(id + "\r\n");
    case GetIdFault::Garbage: return Send("hello, world\n");
    case GetIdFault::WrongModel: return Send("xx100-" + impl_.cfg.machine_id + "\n");
    case GetIdFault::Reset: end_ = End::Reset; return true;
    case GetIdFault::LongLine:
      if (!Send(std::string(64 * 1024, 'q'))) return false;
      [[fallthrough]];
    case GetIdFault::Silent:
      // Say nothing more until the peer gives up.
      while (true) {
        char buf[4096];
        ssize_t r = ::recv(c_.fd, buf, sizeof buf, 0);
        if (r == 0 || (r < 0 && errno != EAGAIN && errno != EINTR)) return false;
        if (r < 0 && Wait(POLLIN, -1) != Io::Ok) return false;
      }
  }
  return true;
}

}  // namespace

void SimDevice::Impl::Serve(Conn& c) {
  End end = End::Quiet;
  try {
    Session s(*this, c);
    end = s.Run();
  } catch (...) {
    // Out of memory and the like: this connection ends, the server goes on.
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
  if (end == End::Reset) {
    linger lg{1, 0};
    ::setsockopt(c.fd, SOL_SOCKET, SO_LINGER, &lg, sizeof lg);
  } else if (end == End::Close) {
    // FIN first, then read away what the peer still sends so that close()
    // does not turn into a reset.
    ::shutdown(c.fd, SHUT_WR);
    const auto until = Clock::now() + std::chrono::milliseconds(500);
    while (Clock::now() < until && !stopping.load()) {
      char buf[4096];
      ssize_t r = ::recv(c.fd, buf, sizeof buf, 0);
      if (r == 0 || (r < 0 && errno != EAGAIN && errno != EINTR)) break;
      if (r < 0) {
        pollfd p[2] = {{c.fd, POLLIN, 0}, {c.wake, POLLIN, 0}};
        if (::poll(p, 2, 50) < 0 && errno != EINTR) break;
        if (p[1].revents) Drain(c.wake);
      }
    }
  }
  if (end == End::Quiet) {
    // Read away what is pending so that close() sends FIN, not RST.
    ::shutdown(c.fd, SHUT_WR);
    char buf[4096];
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
    if (r < 0 && errno != EINTR) break;
    if (p[0].revents) Drain(wake_fd);
    if (stopping.load()) break;
    if (paused || !(p[1].revents & POLLIN)) continue;
    {
      std::lock_guard lk(mu);
      if (faults.pause_accept) continue;  // switched on while we polled
    }
    int fd = ::accept4(listen_fd, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
    if (fd < 0) continue;
    int one = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    AddConnection(fd);
  }
}

void SimDevice::Impl::ReapFinished() {
  std::lock_guard lk(conns_mu);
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

bool SimDevice::Impl::AddConnection(int fd) {
  auto c = std::make_shared<Conn>();
  c->impl = this;
  c->fd = fd;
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
  Conn* raw = c.get();
  try {
    c->thread = std::thread([this, raw] { Serve(*raw); });
  } catch (const std::system_error&) {
    ::close(fd);
    ::close(c->wake);
    std::lock_guard lk2(mu);
    st.active--;
    return false;
  }
  conns.push_back(std::move(c));
  return true;
}

SimDevice::SimDevice(SimDeviceConfig config) : impl_(std::make_unique<Impl>()) {
  impl_->cfg = std::move(config);
  impl_->xml = MakeXml(impl_->cfg);
  impl_->owners.assign(impl_->cfg.devices.size(), nullptr);
  impl_->triggers.resize(impl_->cfg.devices.size());
  for (size_t d = 0; d < impl_->cfg.devices.size(); ++d) {
    if (impl_->cfg.devices[d].name.find("_adc") != std::string::npos) {
      impl_->triggers[d] = impl_->cfg.adc_trigger;
    }
  }
}

SimDevice::~SimDevice() { Stop(); }

int SimDevice::Start(const std::string& address, uint16_t port) {
  Impl& m = *impl_;
  if (m.listen_fd >= 0) return -EALREADY;
  if (m.stopping.load()) return -ESHUTDOWN;
  sockaddr_storage ss;
  socklen_t len = 0;
  if (!IsLoopback(address, ss, len, port)) return -EADDRNOTAVAIL;
  int fd = ::socket(ss.ss_family, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -errno;
  int one = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  if (::bind(fd, reinterpret_cast<sockaddr*>(&ss), len) < 0 ||
      ::listen(fd, std::max(0, m.cfg.listen_backlog)) < 0) {
    int e = errno;
    ::close(fd);
    return -e;
  }
  sockaddr_storage bound;
  socklen_t blen = sizeof bound;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&bound), &blen);
  m.port = ntohs(bound.ss_family == AF_INET
                     ? reinterpret_cast<sockaddr_in*>(&bound)->sin_port
                     : reinterpret_cast<sockaddr_in6*>(&bound)->sin6_port);
  m.wake_fd = ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
  if (m.wake_fd < 0) {
    int e = errno;
    ::close(fd);
    return -e;
  }
  m.listen_fd = fd;
  m.listener = std::thread([&m] { m.ListenLoop(); });
  return m.port;
}

bool SimDevice::ServeStream(int fd) {
  if (fd < 0) return false;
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
  return impl_->AddConnection(fd);
}

void SimDevice::Stop() {
  Impl& m = *impl_;
  m.stopping = true;
  m.WakeAll();
  if (m.listener.joinable()) m.listener.join();
  if (m.listen_fd >= 0) ::close(m.listen_fd);
  m.listen_fd = -1;
  std::list<std::shared_ptr<Conn>> conns;
  {
    std::lock_guard lk(m.conns_mu);
    conns.swap(m.conns);
  }
  for (auto& c : conns) Wake(c->wake);
  for (auto& c : conns) {
    if (c->thread.joinable()) c->thread.join();
    ::close(c->wake);
  }
  if (m.wake_fd >= 0) ::close(m.wake_fd);
  m.wake_fd = -1;
}

uint16_t SimDevice::port() const { return impl_->port; }
const SimDeviceConfig& SimDevice::config() const { return impl_->cfg; }
std::string SimDevice::IdLine() const { return impl_->cfg.model + "-" + impl_->cfg.machine_id; }

std::optional<std::string> SimDevice::Attr(std::string_view device, std::string_view attr) const {
  std::lock_guard lk(impl_->mu);
  int d = impl_->FindDevice(device);
  if (d < 0) return std::nullopt;
  AttrSpec* a = Impl::FindIn(impl_->cfg.devices[d].attrs, attr);
  if (!a) return std::nullopt;
  return a->value;
}

bool SimDevice::SetAttr(std::string_view device, std::string_view attr, std::string value) {
  std::lock_guard lk(impl_->mu);
  int d = impl_->FindDevice(device);
  if (d < 0) return false;
  AttrSpec* a = Impl::FindIn(impl_->cfg.devices[d].attrs, attr);
  if (!a) return false;
  a->value = std::move(value);
  return true;
}

std::optional<std::string> SimDevice::ChannelAttr(std::string_view device,
                                                  std::string_view channel,
                                                  std::string_view attr) const {
  std::lock_guard lk(impl_->mu);
  int d = impl_->FindDevice(device);
  if (d < 0) return std::nullopt;
  ChannelSpec* c = impl_->FindChannelAny(impl_->cfg.devices[d], channel);
  AttrSpec* a = c ? Impl::FindIn(c->attrs, attr) : nullptr;
  if (!a) return std::nullopt;
  return a->value;
}

bool SimDevice::SetChannelAttr(std::string_view device, std::string_view channel,
                               std::string_view attr, std::string value) {
  std::lock_guard lk(impl_->mu);
  int d = impl_->FindDevice(device);
  if (d < 0) return false;
  ChannelSpec* c = impl_->FindChannelAny(impl_->cfg.devices[d], channel);
  AttrSpec* a = c ? Impl::FindIn(c->attrs, attr) : nullptr;
  if (!a) return false;
  a->value = std::move(value);
  return true;
}

void SimDevice::SetFaults(const Faults& faults) {
  {
    std::lock_guard lk(impl_->mu);
    impl_->faults = faults;
  }
  impl_->WakeAll();
}

Faults SimDevice::faults() const {
  std::lock_guard lk(impl_->mu);
  return impl_->faults;
}

void SimDevice::DropConnections(Drop how, Which which) {
  if (how == Drop::None) return;
  std::lock_guard lk(impl_->conns_mu);
  for (auto& c : impl_->conns) {
    const bool buffer = c->has_buffer.load();
    if (which == Which::All || (which == Which::Buffer) == buffer) {
      c->drop = static_cast<int>(how);
      Wake(c->wake);
    }
  }
}

uint64_t SimDevice::ExpectedRaw(std::string_view channel, uint64_t i) const {
  auto [dev, n] = impl_->FindInput(channel);
  if (!dev) return 0;
  return detail::RawSample(impl_->cfg, *dev, n, i);
}

int64_t SimDevice::ExpectedValue(std::string_view channel, uint64_t i) const {
  auto [dev, n] = impl_->FindInput(channel);
  if (!dev) return 0;
  return detail::SignificantValue(impl_->cfg, *dev, n, i);
}

bool SimDevice::Din1High(uint64_t i) const { return detail::Din1HighAt(impl_->cfg, i); }

std::vector<int64_t> SimDevice::OutputSamples(std::string_view channel) const {
  std::lock_guard lk(impl_->mu);
  auto it = impl_->output.find(channel);
  if (it == impl_->output.end()) return {};
  return it->second;
}

std::vector<OutputPush> SimDevice::OutputPushes() const {
  std::lock_guard lk(impl_->mu);
  return impl_->pushes;
}

void SimDevice::ClearOutput() {
  std::lock_guard lk(impl_->mu);
  impl_->output.clear();
  impl_->pushes.clear();
}

std::string SimDevice::DumpOutput() const {
  std::lock_guard lk(impl_->mu);
  std::string out;
  for (const auto& [channel, values] : impl_->output) {
    out += channel + ":";
    for (int64_t v : values) out += fmt::format(" {}", v);
    out += "\n";
  }
  return out;
}

Stats SimDevice::stats() const {
  std::lock_guard lk(impl_->mu);
  return impl_->st;
}

std::vector<std::string> SimDevice::CommandLog() const {
  std::lock_guard lk(impl_->mu);
  return impl_->log;
}

uint64_t SimDevice::CommandCount(std::string_view keyword) const {
  std::lock_guard lk(impl_->mu);
  auto it = impl_->counts.find(keyword);
  return it == impl_->counts.end() ? 0 : it->second;
}

bool SimDevice::WaitFor(const std::function<bool()>& pred, std::chrono::milliseconds timeout) {
  const auto until = Clock::now() + timeout;
  while (!pred()) {
    if (Clock::now() >= until) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  return true;
}

}  // namespace simdev

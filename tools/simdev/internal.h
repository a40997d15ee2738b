// Internals shared by the simulated device's files (not part of its interface).
//
//   profile.cpp   ready-made profiles and the context description
//   signal.cpp    waveforms, the DIN1 pattern, sample layouts and chunks
//   protocol.cpp  the command engine: iiod commands and their replies, served
//                 over any byte stream
//   session.cpp   transports and connections: the TCP listener, a thread per
//                 connection, the byte stream the engine reads and writes,
//                 how a connection ends (FIN, RST, drops)
//   simdev.cpp    SimDevice's state and inspection interface
//
// A transport other than the TCP listener hands each connected stream to
// Impl::AddConnection (from outside: SimDevice::ServeStream, or
// ServeFramedStream for a transport that needs message bounds); the connection
// then runs like a TCP one. Only Stream and the end of Impl::Serve touch the
// descriptor: socket calls on a socket, plain read/write on anything else
// (the master side of a pty for a serial line).
#pragma once

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <numbers>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "tools/simdev/simdev.h"

namespace simdev::detail {

inline uint64_t LowMask(unsigned bits) {
  return bits >= 64 ? ~uint64_t{0} : (uint64_t{1} << bits) - 1;
}

// Significant bits of a channel, clipped to its storage.
inline unsigned SignificantBits(const ChannelSpec &ch) {
  unsigned b = ch.bits == 0 ? ch.storage : ch.bits;
  return b > ch.storage ? ch.storage : b;
}

enum class ChannelKind { Analog, Trigger, Digital, Counter };
ChannelKind KindOf(const ChannelSpec &ch);

inline bool Din1HighAt(const SimDeviceConfig &cfg, uint64_t i) {
  switch (cfg.din1) {
  case Din1Pattern::HeldHigh:
    return true;
  case Din1Pattern::HeldLow:
    return false;
  case Din1Pattern::Square:
    if (i < cfg.din1_first_rise || cfg.din1_period == 0)
      return false;
    return (i - cfg.din1_first_rise) % cfg.din1_period < cfg.din1_high;
  }
  return false;
}

// Element of sample i of channel number `number` (inline: the server's
// generator loops over it).
inline uint64_t RawSampleOf(const SimDeviceConfig &cfg, const ChannelSpec &ch, ChannelKind kind,
                            size_t number, uint64_t i) {
  const uint64_t all = LowMask(ch.storage);
  const uint64_t c = number;
  if (kind == ChannelKind::Analog) {
    const unsigned b = SignificantBits(ch);
    uint64_t v;
    if (cfg.waveform == Waveform::Sine && b >= 2) {
      const double full = std::ldexp(1.0, static_cast<int>(b) - 1) - 1.0;
      const double phase = 2.0 * std::numbers::pi * static_cast<double>(i) / cfg.sine_period +
                           static_cast<double>(c) * std::numbers::pi / 8.0;
      v = static_cast<uint64_t>(static_cast<int64_t>(std::llround(0.8 * full * std::sin(phase))));
    } else {
      v = i + static_cast<uint64_t>(cfg.ramp_channel_offset) * c;
    }
    v &= LowMask(b);
    if (b < ch.storage) {
      const uint64_t junk = (0x5Au ^ (i * 37u + c * 11u)) & LowMask(ch.storage - b);
      v |= junk << b;
    }
    return v & all;
  }
  if (kind == ChannelKind::Trigger) {
    const unsigned top = ch.storage - 1;
    const uint64_t edge = Din1HighAt(cfg, i) ? uint64_t{1} << top : 0;
    return edge | (i & LowMask(top));
  }
  if (kind == ChannelKind::Counter)
    return i & all;
  return (i + static_cast<uint64_t>(cfg.ramp_channel_offset) * c) & all;
}

// Element of sample i of channel number `number` of device `dev`.
uint64_t RawSample(const SimDeviceConfig &cfg, const DeviceSpec &dev, size_t number, uint64_t i);
int64_t SignificantValue(const SimDeviceConfig &cfg, const DeviceSpec &dev, size_t number,
                         uint64_t i);

// --- Sample layout and chunks (signal.cpp) ---

// One enabled channel inside a sample.
struct Slot {
  size_t number;
  size_t offset;
  unsigned bytes;
  ChannelKind kind;
};

struct Layout {
  std::vector<Slot> slots;
  size_t sample_size = 0;
};

// Layout of the channels enabled in `mask`: each element at a multiple of its
// size, the sample padded to a multiple of its largest element.
Layout MakeLayout(const DeviceSpec &dev, const std::vector<uint32_t> &mask);
void StoreElement(char *p, uint64_t v, unsigned bytes, bool big_endian);
uint64_t LoadElement(const char *p, unsigned bytes, bool big_endian);

// One column of a chunk, generated without the per-element formula: every
// kind but the sine is v(i) = ((i + add) & low) | extra(i), where extra(i)
// is the analog junk (periodic in i with a period of 2^junk bits, kept in a
// table) or the DIN1 edge (followed by a phase counter).
struct ColumnPlan {
  bool fast = false;
  uint64_t add = 0;
  uint64_t low = 0;
  std::vector<uint64_t> table; // extra(i) = table[i & (table.size() - 1)]
  bool trigger = false;
  uint64_t edge = 0; // the DIN1 edge bit
};

// A chunk whose elements all have one width, as one flat array: a tile of
// `samples` samples starting at sample i0 holds at element j
//   ((base[j] + i0) & low[j]) | extra[(i0 % period) * columns + j],
// which the compiler vectorises. The DIN1 edge and the columns without a
// fast plan (sine, big-endian) are written over it afterwards.
struct FlatTile {
  int dev = -1;
  std::vector<size_t> numbers; // the channels of the layout it was made for
  unsigned bytes = 0;
  size_t columns = 0;
  uint64_t samples = 0; // per tile, a multiple of period
  uint64_t period = 1;  // a power of two
  std::string base, low, extra;
};

// Builds chunks of input samples for one connection. Column plans are made
// per channel on first use (the waveform settings are fixed while the device
// runs) and the flat tile is kept for the last layout.
class ChunkGenerator {
public:
  explicit ChunkGenerator(const SimDeviceConfig &cfg) : cfg_(cfg) {}

  // Builds `samples` samples of device `dev` in layout `l`, the first one
  // being sample `first`, into out.
  void Generate(const Layout &l, int dev, uint64_t first, uint64_t samples, std::string &out);

private:
  const ColumnPlan &ColumnPlanOf(const Slot &slot, const ChannelSpec &ch);
  const FlatTile *FlatTileOf(const Layout &l, int dev);

  const SimDeviceConfig &cfg_;
  std::map<const ChannelSpec *, ColumnPlan> plans_;
  FlatTile flat_;
};

// --- Connections (session.cpp) ---

using Clock = std::chrono::steady_clock;

// How a connection ends. Quiet: close at once (stop or peer gone).
enum class End { None, Close, Reset, Quiet };

struct Conn {
  int fd = -1;
  // false: a byte stream such as a pty master. Its far end may be closed and
  // opened again (a serial port); the connection lives on meanwhile.
  bool is_socket = true;
  int wake = -1;            // eventfd: a drop, stop or fault change
  std::atomic<int> drop{0}; // Drop requested from outside
  std::atomic<bool> done{false};
  std::atomic<bool> has_buffer{false};
  std::thread thread;
  // Each Send goes out as one message: an 8-byte header (length, then 1 for
  // a reply line or 0), then the bytes. The USB transport's framing.
  bool framed = false;
  // A byte stream whose far end nobody holds open now (seen by its thread).
  bool far_end_closed = false;

  // The buffer opened on this connection.
  int buf_dev = -1;
  std::vector<uint32_t> mask;
  bool cyclic = false;
  uint64_t next_index = 0;
  Clock::time_point opened;
};

void Wake(int efd);
// Gives an accepted TCP socket a congestion control that does not pace.
void Unpaced(int fd);
// Whether the peer of `c` has gone (checked without waiting).
bool PeerGone(const Conn &c);

} // namespace simdev::detail

namespace simdev {

struct SimDevice::Impl {
  SimDeviceConfig cfg; // attribute values live here, guarded by mu
  std::string xml;
  mutable std::mutex mu;
  Faults faults;
  std::vector<detail::Conn *> owners; // per device: connection holding its buffer
  std::vector<std::string> triggers;  // per device: GETTRIG answer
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
  std::list<std::shared_ptr<detail::Conn>> conns;

  // --- lookups (mu held) ---
  int FindDevice(std::string_view key) const {
    for (size_t d = 0; d < cfg.devices.size(); ++d) {
      if (cfg.devices[d].id == key)
        return static_cast<int>(d);
    }
    for (size_t d = 0; d < cfg.devices.size(); ++d) {
      if (!cfg.devices[d].name.empty() && cfg.devices[d].name == key)
        return static_cast<int>(d);
    }
    return -1;
  }
  static AttrSpec *FindIn(std::vector<AttrSpec> &v, std::string_view name) {
    for (auto &a : v) {
      if (a.name == name)
        return &a;
    }
    return nullptr;
  }
  ChannelSpec *FindChannel(DeviceSpec &d, std::string_view id, std::optional<bool> is_output) {
    for (auto &c : d.channels) {
      if (c.id == id && (!is_output || c.output == *is_output))
        return &c;
    }
    return nullptr;
  }
  ChannelSpec *FindChannelAny(DeviceSpec &d, std::string_view key) {
    for (auto &c : d.channels) {
      if (c.id == key)
        return &c;
    }
    for (auto &c : d.channels) {
      if (!c.name.empty() && c.name == key)
        return &c;
    }
    return nullptr;
  }
  // The first input device holding an input channel `id`, with its number.
  std::pair<const DeviceSpec *, size_t> FindInput(std::string_view id) const {
    for (const auto &d : cfg.devices) {
      for (size_t n = 0; n < d.channels.size(); ++n) {
        if (!d.channels[n].output && d.channels[n].id == id)
          return {&d, n};
      }
    }
    return {nullptr, 0};
  }

  // --- connections (session.cpp) ---
  void WakeAll();
  void ListenLoop();
  void ReapFinished();
  // Serves a connected, non-blocking stream descriptor on a thread of its
  // own; takes ownership of fd. False (fd closed) on failure.
  bool AddConnection(int fd, bool framed = false);
  void Serve(detail::Conn &c);
};

} // namespace simdev

namespace simdev::detail {

// The byte stream of one connection as the command engine sees it. Every
// wait ends early when the connection is to be dropped or the device stops;
// the calls then answer false.
class Stream {
public:
  Stream(SimDevice::Impl &impl, Conn &c) : impl_(impl), c_(c) {}

  // One line without its "\n" (and "\r"); a line longer than the limit is
  // consumed whole and reported with too_long.
  bool ReadLine(std::string &line, bool &too_long);
  // Passes the next n bytes to sink(const char*, size_t), piece by piece.
  template <typename Sink> bool ReadExact(uint64_t n, Sink &&sink) {
    while (n > 0) {
      if (in_pos_ == in_.size() && !Fill())
        return false;
      size_t take = static_cast<size_t>(std::min<uint64_t>(n, in_.size() - in_pos_));
      sink(in_.data() + in_pos_, take);
      in_pos_ += take;
      n -= take;
    }
    return true;
  }
  // line: the bytes are one reply line (told apart on a framed connection).
  bool Send(const void *data, size_t len, bool line = false);
  bool Send(std::string_view s, bool line = false) { return Send(s.data(), s.size(), line); }
  // Reply lines and the bytes after them in one write (a plain byte stream;
  // a framed connection gets them as a line packet and a data packet).
  bool SendLineAndBytes(std::string_view line, std::string_view bytes);
  // Waits timeout_ms; false when the connection must end meanwhile (peer
  // gone, drop or stop asked).
  bool Sleep(int timeout_ms) { return Wait(0, timeout_ms) == Io::Ok; }
  // Waits while `stalled()` holds, checking it again whenever woken; false
  // when the connection must end.
  template <typename Pred> bool StallWhile(Pred stalled) {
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
  // Reads and drops whatever comes until the peer closes; always false.
  bool DiscardUntilClosed();

private:
  enum class Io { Ok, Gone, Woken };

  // Waits for `events` on the descriptor; Woken when a drop or stop was asked,
  // or, with `timeout_ms` >= 0, when it passed (then Ok with no event).
  Io Wait(short events, int timeout_ms, short *revents_out = nullptr);
  bool StopAsked() const;
  // Fills the input buffer; false when the peer is gone or a stop was asked.
  bool Fill();
  bool SendRaw(const void *data, size_t len);

  SimDevice::Impl &impl_;
  Conn &c_;
  bool woken_hook_ = false;
  std::string in_;
  size_t in_pos_ = 0;
};

// --- The command engine (protocol.cpp) ---

// Serves commands from `io` until the connection is to end: the way it ends,
// or End::None when the stream ended (peer gone, drop or stop asked).
End ServeCommands(SimDevice::Impl &impl, Conn &c, Stream &io);

} // namespace simdev::detail

// The command engine of the simulated device: the iiod commands of one
// connection and their replies, with the faults that bend them. It reads and
// writes through a Stream and never touches the transport itself.
#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstdlib>
#include <cstring>

#include <fmt/format.h>

#include "internal.h"

namespace simdev::detail {
namespace {

// Largest WRITE payload that is stored. DoWrite still reads a larger payload in full, throws it
// away and answers -EINVAL, so the stream stays in step.
constexpr size_t kMaxAttrValue = 64 * 1024;
// Lines past this many are not logged, but the command counters in Record keep counting.
constexpr size_t kMaxLog = 10000;
// The cap applies to each channel id across all WRITEBUF calls and is checked sample by sample, so
// one push can stop partway while its OutputPush still records the full sample count.
constexpr size_t kMaxOutputValues = 16u << 20; // per channel; later values are dropped
// This also caps a READBUF2 request, and it stands in for a BufferSize that is missing, zero or
// unparsable.
constexpr uint64_t kMaxChunkBytes = 64u << 20; // whatever BufferSize says

// Splits on single spaces, so two spaces in a row give an empty token: "a  b" becomes {"a", "",
// "b"}. The result always has at least one element, which Run relies on when it reads t[0].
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

// The whole string must be digits in `base`, with no sign, no spaces and no trailing text. A value
// too large for 64 bits fails because from_chars reports out of range.
bool ParseU64(std::string_view s, uint64_t &v, int base = 10) {
  if (s.empty())
    return false;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v, base);
  return ec == std::errc() && p == s.data() + s.size();
}

// Base-0 integer as the client reads "BufferSize" ("0x100000", "010", "42").
std::optional<uint64_t> ParseBase0(std::string_view s) {
  // Leading spaces and tabs are skipped. Trailing text is accepted, because only p == s.data() is
  // rejected: "42 kB" parses as 42. "0x" alone takes the octal branch, leaves "x" and fails, while
  // "0" stays decimal and gives 0.
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t'))
    s.remove_prefix(1);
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
  if (ec != std::errc() || p == s.data())
    return std::nullopt;
  return v;
}

// Trailing text after the number is accepted. Out-of-range input sets errno to ERANGE and yields
// nullopt, which callers turn into 0.
std::optional<double> ParseDouble(const std::string &s) {
  char *end = nullptr;
  errno = 0;
  double v = std::strtod(s.c_str(), &end);
  if (end == s.c_str() || errno != 0)
    return std::nullopt;
  return v;
}

// Highest word first, each as 8 lowercase hex digits, the same order OpenLocked parses: mask {0x5,
// 0x1} gives "0000000100000005\n".
std::string MaskLine(const std::vector<uint32_t> &mask) {
  std::string s;
  for (size_t w = mask.size(); w-- > 0;)
    s += fmt::format("{:08x}", mask[w]);
  s += '\n';
  return s;
}

// Both callers hold impl.mu while calling this. A missing or unparsable attribute gives 0, which
// DoReadBuf treats as no limit and DoWriteBuf skips.
uint64_t BufferSizeOf(SimDevice::Impl &impl, int dev) {
  AttrSpec *a = SimDevice::Impl::FindIn(impl.cfg.devices[dev].attrs, "BufferSize");
  if (!a)
    return 0;
  return ParseBase0(a->value).value_or(0);
}

// Per-connection command engine; runs on the connection's thread.
class Engine {
public:
  Engine(SimDevice::Impl &impl, Conn &c, Stream &io)
      : impl_(impl), c_(c), io_(io), gen_(impl.cfg) {}

  End Run();

private:
  // Whether a fault scoped to `which` concerns this connection now.
  bool Applies(Which which) const {
    // Which::All always applies. Which::Buffer applies only while this connection has a buffer
    // open, and any other scope only while it has none.
    return which == Which::All || (which == Which::Buffer) == (c_.buf_dev >= 0);
  }

  template <typename Sink> bool ReadExact(uint64_t n, Sink &&sink) {
    return io_.ReadExact(n, std::forward<Sink>(sink));
  }
  bool Send(std::string_view s) { return io_.Send(s); }
  // A reply line (a message transport ends it with a packet of its own).
  bool SendLine(std::string_view s) { return io_.Send(s, true); }

  // When an integer fault applies, the fault's text replaces the number and v is lost. LongLine
  // sends 2000 digits with no newline.
  bool SendInt(long long v) {
    switch (Applies(faults_.integers_on) ? faults_.integers : IntFault::None) {
    case IntFault::Garbage:
      return SendLine("abc\n");
    case IntFault::Overflow:
      return SendLine("123456789012345678901234567890\n");
    case IntFault::LongLine:
      return SendLine(std::string(2000, '7'));
    case IntFault::None:
      break;
    }
    return SendLine(fmt::format("{}\n", v));
  }

  // The length line goes through SendInt, so an integer fault corrupts it while the value bytes
  // and the newline still follow.
  bool SendValue(std::string_view value) {
    return SendInt(static_cast<long long>(value.size())) && Send(value) && Send("\n");
  }

  // Holds the answer while `stalled()` holds; false when the connection must end.
  template <typename Pred> bool StallWhile(Pred stalled) {
    {
      // `held` counts connections that are stalled right now. It goes up before the wait and down
      // after it, both under mu.
      std::lock_guard lk(impl_.mu);
      impl_.st.held++;
    }
    const bool ok = io_.StallWhile(stalled);
    std::lock_guard lk(impl_.mu);
    impl_.st.held--;
    return ok;
  }

  // Run copies this snapshot into faults_ once per command, so each reply uses one consistent set
  // of faults. Stall predicates read the live faults instead, so a stall can be lifted while it is
  // in progress.
  Faults CurrentFaults() const {
    std::lock_guard lk(impl_.mu);
    return impl_.faults;
  }

  // The per-keyword count grows even after the log is full. An overlong line is recorded under the
  // empty keyword with only its first 64 characters.
  void Record(const std::string &line, const std::string &keyword) {
    std::lock_guard lk(impl_.mu);
    impl_.st.commands++;
    impl_.counts[keyword]++;
    if (impl_.log.size() < kMaxLog)
      impl_.log.push_back(line);
  }

  bool Handle(const std::vector<std::string> &t);
  bool DoRead(const std::vector<std::string> &t);
  bool DoWrite(const std::vector<std::string> &t);
  int StoreLocked(const std::vector<std::string> &t, std::string value, uint64_t len);
  bool DoOpen(const std::vector<std::string> &t);
  int OpenLocked(const std::string &device, const std::string &text, bool cyclic);
  bool DoReadBuf(const std::vector<std::string> &t, bool plain);
  bool DoWriteBuf(const std::vector<std::string> &t);
  bool DoGetId();
  void ReleaseBuffer(bool by_close);

  SimDevice::Impl &impl_;
  Conn &c_;
  Stream &io_;
  Faults faults_;
  End end_ = End::None;
  ChunkGenerator gen_;
  std::string chunk_; // kept between reads
};

// Reads one line per command. An overlong line gets -EINVAL without being parsed, and empty lines
// get no reply and are not recorded. A drop fault returns before Handle, so the command gets no
// answer. An end_ set by Handle ends the connection only after its reply is sent. End::None means
// the stream ended or a send failed.
End Engine::Run() {
  std::string line;
  bool too_long = false;
  while (true) {
    if (!io_.ReadLine(line, too_long))
      break;
    if (too_long) {
      faults_ = CurrentFaults();
      Record(line.substr(0, 64), "");
      if (!SendInt(-EINVAL))
        break;
      continue;
    }
    if (line.empty())
      continue;
    faults_ = CurrentFaults();
    std::vector<std::string> t = SplitTokens(line);
    Record(line, t[0]);
    // GETID is never dropped. READBUF and READBUF2 use on_readbuf when it is set, and otherwise
    // fall back to on_command under its scope.
    if (t[0] != "GETID") {
      const bool readbuf = t[0] == "READBUF2" || t[0] == "READBUF";
      const Drop d = readbuf && faults_.on_readbuf != Drop::None ? faults_.on_readbuf
                     : Applies(faults_.on_command_on)            ? faults_.on_command
                                                                 : Drop::None;
      if (d != Drop::None)
        return d == Drop::Reset ? End::Reset : End::Close;
    }
    if (!Handle(t))
      break;
    if (end_ != End::None)
      return end_;
  }
  return End::None;
}

// Commands are matched by keyword and token count. Anything unmatched gets -EINVAL, including a
// known keyword with the wrong count. GETID accepts any count, and READ, WRITE, OPEN, READBUF and
// WRITEBUF check their counts in their own handlers.
bool Engine::Handle(const std::vector<std::string> &t) {
  const std::string &cmd = t[0];
  const size_t n = t.size();
  if (cmd == "GETID")
    return DoGetId();
  if (cmd == "EXIT" && n == 1) {
    end_ = End::Close;
    return true;
  }
  if (cmd == "VERSION" && n == 1) {
    const auto &cfg = impl_.cfg;
    return SendLine(
        fmt::format("{}.{}.{}\n", cfg.version_major, cfg.version_minor, cfg.version_git));
  }
  if (cmd == "PRINT" && n == 1) {
    // The announced length is the fault's number while the full XML follows. It is sent with
    // SendLine, so integer faults do not touch it.
    if (faults_.print_length > 0) {
      return SendLine(fmt::format("{}\n", faults_.print_length)) && Send(impl_.xml) && Send("\n");
    }
    return SendValue(impl_.xml);
  }
  if (cmd == "TIMEOUT" && n == 2) {
    uint64_t ms;
    // The value is only checked, 0 to UINT32_MAX, and nothing is kept.
    return SendInt(ParseU64(t[1], ms) && ms <= UINT32_MAX ? 0 : -EINVAL);
  }
  if (cmd == "READ")
    return DoRead(t);
  if (cmd == "WRITE")
    return DoWrite(t);
  if (cmd == "GETTRIG" && n == 2) {
    std::string trig;
    {
      std::lock_guard lk(impl_.mu);
      int d = impl_.FindDevice(t[1]);
      if (d < 0)
        return SendInt(-ENODEV);
      trig = impl_.triggers[d];
    }
    // A device with no trigger answers 0 rather than an empty value.
    if (trig.empty())
      return SendInt(0);
    return SendValue(trig);
  }
  // With one argument the trigger is cleared. Otherwise the trigger must be a device with no
  // channels whose id starts with "trigger", and the device's name, not its id, is stored.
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
    if (d < 0)
      return SendInt(-ENODEV);
    // The count is only checked against 1..1024; nothing is stored.
    return SendInt(ParseU64(t[3], count) && count >= 1 && count <= 1024 ? 0 : -EINVAL);
  }
  if (cmd == "OPEN" || cmd == "OPEN2")
    return DoOpen(t);
  if (cmd == "READBUF2")
    return DoReadBuf(t, false);
  if (cmd == "READBUF")
    return DoReadBuf(t, true);
  if (cmd == "WRITEBUF2" || cmd == "WRITEBUF")
    return DoWriteBuf(t);
  if (cmd == "CLOSE" && n == 2) {
    int d;
    {
      std::lock_guard lk(impl_.mu);
      d = impl_.FindDevice(t[1]);
    }
    if (d < 0)
      return SendInt(-ENODEV);
    // -EBADF when this connection has no buffer or holds one on another device.
    if (c_.buf_dev != d)
      return SendInt(-EBADF);
    ReleaseBuffer(true);
    return SendInt(0);
  }
  return SendInt(-EINVAL);
}

// Three tokens name a device attribute. Four tokens take DEBUG or BUFFER and an attribute name.
// Five tokens take INPUT or OUTPUT, a channel and an attribute. A configured read_error is
// answered in place of the value, and an unknown channel leaves `a` null, which gives -ENOENT.
bool Engine::DoRead(const std::vector<std::string> &t) {
  const size_t n = t.size();
  if (n < 3 || n > 5)
    return SendInt(-EINVAL);
  std::string value;
  int err = 0;
  {
    std::lock_guard lk(impl_.mu);
    int d = impl_.FindDevice(t[1]);
    if (d < 0) {
      err = -ENODEV;
    } else {
      DeviceSpec &dev = impl_.cfg.devices[d];
      AttrSpec *a = nullptr;
      if (n == 3) {
        a = impl_.FindIn(dev.attrs, t[2]);
      } else if (n == 4) {
        if (t[2] == "DEBUG")
          a = impl_.FindIn(dev.debug_attrs, t[3]);
        else if (t[2] == "BUFFER")
          a = impl_.FindIn(dev.buffer_attrs, t[3]);
        else
          err = -EINVAL;
      } else {
        if (t[2] != "INPUT" && t[2] != "OUTPUT") {
          err = -EINVAL;
        } else if (ChannelSpec *ch = impl_.FindChannel(dev, t[3], t[2] == "OUTPUT")) {
          a = impl_.FindIn(ch->attrs, t[4]);
        }
      }
      if (!err && !a)
        err = -ENOENT;
      if (a) {
        if (a->read_error)
          err = a->read_error;
        else
          value = a->value;
      }
    }
  }
  // The stall happens after mu is released, so other connections go on, and it delays error
  // replies as well as values.
  if (faults_.stall_attr_read && !StallWhile([&] { return CurrentFaults().stall_attr_read; })) {
    return false;
  }
  if (err)
    return SendInt(err);
  return SendValue(value);
}

// The byte count is always the last token, so each form has one token more than its READ form. The
// payload is consumed even when the target is invalid.
bool Engine::DoWrite(const std::vector<std::string> &t) {
  const size_t n = t.size();
  if (n < 4 || n > 6)
    return SendInt(-EINVAL);
  uint64_t len;
  if (!ParseU64(t.back(), len))
    return SendInt(-EINVAL);
  std::string value;
  const bool too_big = len > kMaxAttrValue;
  if (!ReadExact(len, [&](const char *p, size_t k) {
        if (!too_big)
          value.append(p, k);
      })) {
    return false;
  }
  if (too_big)
    return SendInt(-EINVAL);
  // Stops at the first NUL: "abc\0def" is stored as "abc". The reply is still the full byte count.
  if (size_t z = value.find('\0'); z != std::string::npos)
    value.resize(z);

  return SendInt(StoreLocked(t, std::move(value), len));
}

// Runs with mu held for the whole lookup and store. The checks come in this order: device
// (-ENODEV), path form (-EINVAL), attribute (-ENOENT), read_only (-EACCES), then an exact match
// against `allowed` when that list is not empty.
int Engine::StoreLocked(const std::vector<std::string> &t, std::string value, uint64_t len) {
  const size_t n = t.size();
  std::lock_guard lk(impl_.mu);
  int d = impl_.FindDevice(t[1]);
  if (d < 0)
    return -ENODEV;
  DeviceSpec &dev = impl_.cfg.devices[d];
  AttrSpec *a = nullptr;
  if (n == 4) {
    a = impl_.FindIn(dev.attrs, t[2]);
  } else if (n == 5) {
    if (t[2] == "DEBUG")
      a = impl_.FindIn(dev.debug_attrs, t[3]);
    else if (t[2] == "BUFFER")
      a = impl_.FindIn(dev.buffer_attrs, t[3]);
    else
      return -EINVAL;
  } else {
    if (t[2] != "INPUT" && t[2] != "OUTPUT")
      return -EINVAL;
    if (ChannelSpec *ch = impl_.FindChannel(dev, t[3], t[2] == "OUTPUT")) {
      a = impl_.FindIn(ch->attrs, t[4]);
    }
  }
  if (!a)
    return -ENOENT;
  if (a->read_only)
    return -EACCES;
  if (!a->allowed.empty() &&
      std::find(a->allowed.begin(), a->allowed.end(), value) == a->allowed.end()) {
    return -EINVAL;
  }
  // Only the device-level attribute is clamped. With a range of "1~4096", writing 4294967295
  // stores "4096" and writing 0 stores "1". When hi < lo, max(lo, hi) keeps std::clamp's bounds
  // ordered and the value clamps to lo. An unparsable range or value is stored as written.
  if (n == 4 && a->name == "SamplingSize" && impl_.cfg.clamp_sampling_size) {
    // The device keeps at most the largest size it offers (continuous mode
    // writes 4294967295 and reads back that maximum).
    AttrSpec *range = impl_.FindIn(dev.attrs, "SamplingSizeAvailable");
    uint64_t want = 0, lo = 0, hi = 0;
    size_t tilde = range ? range->value.find('~') : std::string::npos;
    if (tilde != std::string::npos && ParseU64(value, want) &&
        ParseU64(std::string_view(range->value).substr(0, tilde), lo) &&
        ParseU64(std::string_view(range->value).substr(tilde + 1), hi)) {
      value = fmt::format("{}", std::clamp(want, lo, std::max(lo, hi)));
    }
  }
  a->value = std::move(value);
  // len is at most kMaxAttrValue here, so it fits in an int.
  return static_cast<int>(len);
}

bool Engine::DoOpen(const std::vector<std::string> &t) {
  const size_t n = t.size();
  if (n != 4 && n != 5)
    return SendInt(-EINVAL);
  if (n == 5 && t[4] != "CYCLIC")
    return SendInt(-EINVAL);
  uint64_t samples;
  // The sample count must be a nonzero number but is not kept.
  if (!ParseU64(t[2], samples) || samples == 0)
    return SendInt(-EINVAL);
  return SendInt(OpenLocked(t[1], t[3], n == 5));
}

// The mask text is exactly 8 hex digits per word of 32 channels, highest word first. With 40
// channels, 2 words mean 16 characters, and "0000000100000003" enables channels 0, 1 and 32. A
// device with no channels gives zero words and -EINVAL.
int Engine::OpenLocked(const std::string &device, const std::string &text, bool cyclic) {
  std::lock_guard lk(impl_.mu);
  int d = impl_.FindDevice(device);
  if (d < 0)
    return -ENODEV;
  const DeviceSpec &dev = impl_.cfg.devices[d];
  const size_t words = (dev.channels.size() + 31) / 32;
  if (words == 0 || text.size() != 8 * words)
    return -EINVAL;
  std::vector<uint32_t> mask(words);
  for (size_t w = 0; w < words; ++w) {
    uint64_t v;
    if (!ParseU64(std::string_view(text).substr(8 * (words - 1 - w), 8), v, 16))
      return -EINVAL;
    mask[w] = static_cast<uint32_t>(v);
  }
  bool any = false;
  // Setting a bit past the last channel, or for a channel without `scan`, is -EINVAL, and so is a
  // mask with no bits set.
  for (size_t bit = 0; bit < 32 * words; ++bit) {
    if (!(mask[bit / 32] >> (bit % 32) & 1))
      continue;
    if (bit >= dev.channels.size() || !dev.channels[bit].scan)
      return -EINVAL;
    any = true;
  }
  if (!any)
    return -EINVAL;
  // One buffer per connection. This is checked after the mask, so a bad mask gets -EINVAL rather
  // than -EBUSY.
  if (c_.buf_dev >= 0)
    return -EBUSY;
  // An evicted holder is counted dropped here. Its own buf_dev is left alone: it later fails the
  // owners check in DoReadBuf with -EBADF and counts nothing again when released.
  Conn *owner = impl_.owners[d];
  if (owner && owner != &c_) {
    // A holder whose peer has gone is a cancelled buffer: its CLOSE never comes.
    if (!PeerGone(*owner))
      return -EBUSY;
    impl_.owners[d] = nullptr;
    impl_.st.buffers_dropped++;
  }
  impl_.owners[d] = &c_;
  impl_.st.buffers_opened++;
  c_.buf_dev = d;
  c_.mask = std::move(mask);
  c_.cyclic = cyclic;
  // Resetting next_index and `opened` restarts both the sample sequence and the real-time pacing
  // clock.
  c_.next_index = 0;
  c_.opened = Clock::now();
  c_.has_buffer = true;
  return 0;
}

// Counts as closed or dropped only if this connection still owns the device. After an eviction it
// just clears its local state.
void Engine::ReleaseBuffer(bool by_close) {
  if (c_.buf_dev < 0)
    return;
  std::lock_guard lk(impl_.mu);
  if (impl_.owners[c_.buf_dev] == &c_) {
    impl_.owners[c_.buf_dev] = nullptr;
    if (by_close)
      impl_.st.buffers_closed++;
    else
      impl_.st.buffers_dropped++;
  }
  c_.buf_dev = -1;
  c_.has_buffer = false;
}

// `plain` (READBUF) keeps sending chunks until the requested bytes are covered and ends with 0
// when less than one sample is left. READBUF2 sends one chunk. Either form needs this connection
// to own the device's buffer and rejects masks that include output channels.
bool Engine::DoReadBuf(const std::vector<std::string> &t, bool plain) {
  if (t.size() != 3)
    return SendInt(-EINVAL);
  uint64_t bytes;
  if (!ParseU64(t[2], bytes) || bytes == 0)
    return SendInt(-EINVAL);
  int d;
  uint64_t buffer_size;
  double fs = 0;
  {
    std::lock_guard lk(impl_.mu);
    d = impl_.FindDevice(t[1]);
    if (d < 0)
      return SendInt(-ENODEV);
    if (c_.buf_dev != d || impl_.owners[d] != &c_)
      return SendInt(-EBADF);
    buffer_size = BufferSizeOf(impl_, d);
    if (AttrSpec *a = impl_.FindIn(impl_.cfg.devices[d].attrs, "SamplingFrequency")) {
      fs = ParseDouble(a->value).value_or(0);
    }
  }
  const DeviceSpec &dev = impl_.cfg.devices[d];
  for (size_t n = 0; n < dev.channels.size(); ++n) {
    if ((c_.mask[n / 32] >> (n % 32) & 1) && dev.channels[n].output)
      return SendInt(-EINVAL);
  }
  if (faults_.stall_readbuf && !StallWhile([&] { return CurrentFaults().stall_readbuf; })) {
    return false;
  }

  // A copy, so mask faults never change the mask kept from OPEN.
  std::vector<uint32_t> mask = c_.mask;
  if (faults_.chunk == ChunkFault::MaskLacksChannel) {
    std::vector<size_t> on;
    for (size_t n = 0; n < dev.channels.size(); ++n) {
      if (mask[n / 32] >> (n % 32) & 1)
        on.push_back(n);
    }
    // One enabled channel is cleared, the configured one if it is enabled and otherwise the
    // highest. This happens only when at least two are enabled, so the layout always keeps a
    // channel.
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
  // The mask line tells a lie the layout does not follow.
  std::vector<uint32_t> sent_mask = mask;
  // Sets the bit just past the last channel, but only when that bit lies in an existing word. With
  // 40 channels that is word 1, bit 8. With 64 channels, 64 / 32 = 2 is not below 2, so nothing
  // changes. The layout is already built and does not include this bit.
  if (faults_.chunk == ChunkFault::MaskForeign && dev.channels.size() / 32 < sent_mask.size())
    sent_mask[dev.channels.size() / 32] |= uint32_t{1} << (dev.channels.size() % 32);
  const size_t ss = l.sample_size;
  if (buffer_size == 0 || buffer_size > kMaxChunkBytes)
    buffer_size = kMaxChunkBytes;
  // READBUF's total is not capped; each of its chunks is limited by buffer_size alone.
  if (!plain)
    bytes = std::min(bytes, kMaxChunkBytes);

  uint64_t remaining = bytes;
  bool first_chunk = true;
  std::string &data = chunk_;
  while (true) {
    // For example, with bytes 1000, buffer_size 4096 and a sample size of 6, this gives 166
    // samples and 996 bytes. READBUF is then left with 4 bytes, which gives 0 samples and a final
    // 0.
    uint64_t samples = std::min(remaining, buffer_size) / ss;
    if (impl_.cfg.chunk_samples > 0)
      samples = std::min(samples, impl_.cfg.chunk_samples);
    if (samples == 0) {
      if (plain && !first_chunk)
        return SendInt(0);
      // A first request smaller than one sample is -EINVAL.
      return SendInt(-EINVAL);
    }
    if (impl_.cfg.pacing == Pacing::RealTime && fs > 0) {
      // A chunk is ready once next_index + samples samples would have been produced since OPEN at
      // rate fs. For example, fs 1000 with 500 samples from index 0 is ready 0.5 s after OPEN. The
      // wait sleeps in steps of at least 1 ms.
      const auto ready =
          c_.opened + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(
                          static_cast<double>(c_.next_index + samples) / fs));
      while (Clock::now() < ready) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(ready - Clock::now());
        if (!io_.Sleep(static_cast<int>(std::max<int64_t>(1, left.count()))))
          return false;
      }
    }
    // Answers 0 without sending data or advancing next_index.
    if (faults_.chunk == ChunkFault::Zero)
      return SendInt(0);

    uint64_t announce = samples * ss;
    uint64_t make = samples;
    // Oversized announces one sample more than both the request and the buffer size, and generates
    // enough samples to fill it. For example, 1000 and 4096 with a sample size of 6 announce 4102
    // bytes and generate 684 samples (4104 bytes), trimmed to 4102. Unaligned announces one byte
    // less than whole samples.
    if (faults_.chunk == ChunkFault::Oversized) {
      announce = std::max(bytes, buffer_size) + ss;
      make = announce / ss + 1;
    } else if (faults_.chunk == ChunkFault::Unaligned && announce > 1) {
      announce -= 1;
    }
    // chunk_ is reused across reads, so its storage survives between chunks.
    gen_.Generate(l, d, c_.next_index, make, data);
    data.resize(announce);
    if (faults_.chunk == ChunkFault::Short)
      data.resize(announce > ss ? announce - ss : 0);
    // Advances by the samples asked for whatever the fault, so later chunks continue the sequence.
    c_.next_index += samples;
    // Framed transports, and any active integer fault, send the length through SendInt so the
    // fault's text replaces it, then the mask line on the first chunk only, then the data, each as
    // a separate send.
    if (c_.framed || (Applies(faults_.integers_on) && faults_.integers != IntFault::None)) {
      if (!SendInt(static_cast<long long>(announce)))
        return false;
      if (first_chunk && !Send(MaskLine(sent_mask)))
        return false;
      if (!Send(data))
        return false;
    } else if (impl_.cfg.split_answers) {
      // The length line alone, then the rest: with Nagle on, the second
      // write waits until the reader acknowledges the first.
      if (!Send(fmt::format("{}\n", announce)) ||
          !io_.SendLineAndBytes(first_chunk ? MaskLine(sent_mask) : std::string(), data))
        return false;
    } else {
      // The answer's lines and its samples in one write: one segment for the
      // reader to take in one receive.
      std::string head = fmt::format("{}\n", announce);
      if (first_chunk)
        head += MaskLine(sent_mask);
      if (!io_.SendLineAndBytes(head, data))
        return false;
    }
    if (!plain)
      return true;
    first_chunk = false;
    // min keeps an Oversized announce from wrapping `remaining` below zero.
    remaining -= std::min(remaining, announce);
    if (remaining == 0)
      return true;
  }
}

// Checks the request, replies with the byte count before reading any payload, reads exactly that
// many bytes, decodes them into impl_.output, records one push, optionally stalls, then repeats
// the byte count. A rejection consumes nothing from the stream.
bool Engine::DoWriteBuf(const std::vector<std::string> &t) {
  if (t.size() != 3)
    return SendInt(-EINVAL);
  uint64_t bytes;
  if (!ParseU64(t[2], bytes))
    return SendInt(-EINVAL);
  int d;
  uint64_t buffer_size;
  {
    std::lock_guard lk(impl_.mu);
    d = impl_.FindDevice(t[1]);
    if (d < 0)
      return SendInt(-ENODEV);
    if (c_.buf_dev != d || impl_.owners[d] != &c_)
      return SendInt(-EBADF);
    buffer_size = BufferSizeOf(impl_, d);
  }
  const DeviceSpec &dev = impl_.cfg.devices[d];
  for (size_t n = 0; n < dev.channels.size(); ++n) {
    if ((c_.mask[n / 32] >> (n % 32) & 1) && !dev.channels[n].output)
      return SendInt(-EINVAL);
  }
  // Zero bytes is accepted. BufferSize limits writes only when it is set.
  if (bytes > impl_.cfg.max_write_bytes || (buffer_size > 0 && bytes > buffer_size)) {
    return SendInt(-EINVAL);
  }
  if (!SendInt(static_cast<long long>(bytes)))
    return false;
  std::string data;
  data.reserve(bytes);
  if (!ReadExact(bytes, [&](const char *p, size_t k) { data.append(p, k); }))
    return false;

  const Layout l = MakeLayout(dev, c_.mask);
  // Only whole samples are decoded: 10 bytes with a sample size of 4 give 2 samples, and the 2
  // trailing bytes are ignored.
  const uint64_t samples = l.sample_size ? bytes / l.sample_size : 0;
  {
    std::lock_guard lk(impl_.mu);
    OutputPush push{dev.id, {}, samples, c_.cyclic};
    for (const Slot &slot : l.slots) {
      const ChannelSpec &ch = dev.channels[slot.number];
      push.channels.push_back(ch.id);
      auto &values = impl_.output[ch.id];
      // Each element is masked to its significant bits and sign-extended when the channel is
      // signed. With 12 bits, raw 0xFFF becomes 4095, bit 11 is set, and the value becomes -1.
      const unsigned b = SignificantBits(ch);
      for (uint64_t s = 0; s < samples && values.size() < kMaxOutputValues; ++s) {
        uint64_t v =
            LoadElement(data.data() + s * l.sample_size + slot.offset, slot.bytes, ch.big_endian) &
            LowMask(b);
        if (ch.is_signed && b < 64 && (v >> (b - 1) & 1))
          v |= ~LowMask(b);
        values.push_back(static_cast<int64_t>(v));
      }
    }
    // Each WRITEBUF records a push even when the per-channel cap dropped its values.
    impl_.pushes.push_back(std::move(push));
  }
  if (faults_.stall_writebuf && !StallWhile([&] { return CurrentFaults().stall_writebuf; })) {
    return false;
  }
  // The final reply comes after the values are stored and after any stall.
  return SendInt(static_cast<long long>(bytes));
}

// Every GETID ends the connection after its answer, with Reset sending no answer at all. LongLine
// sends 64 KiB with no newline and then stays silent.
bool Engine::DoGetId() {
  {
    std::lock_guard lk(impl_.mu);
    impl_.st.getid++;
  }
  const std::string id = impl_.cfg.model + "-" + impl_.cfg.machine_id;
  end_ = End::Close;
  switch (faults_.getid) {
  case GetIdFault::None:
    return Send(id + "\n");
  case GetIdFault::Empty:
    return Send("\n");
  case GetIdFault::CrLf:
    return Send(id + "\r\n");
  case GetIdFault::Garbage:
    return Send("hello, world\n");
  case GetIdFault::WrongModel:
    return Send("xx100-" + impl_.cfg.machine_id + "\n");
  case GetIdFault::Reset:
    end_ = End::Reset;
    return true;
  case GetIdFault::LongLine:
    if (!Send(std::string(64 * 1024, 'q')))
      return false;
    [[fallthrough]];
  case GetIdFault::Silent:
    // Say nothing more until the peer gives up.
    return io_.DiscardUntilClosed();
  }
  return true;
}

} // namespace

// The Engine lives for one connection; its chunk buffer and generator state go with it.
End ServeCommands(SimDevice::Impl &impl, Conn &c, Stream &io) {
  Engine engine(impl, c, io);
  return engine.Run();
}

} // namespace simdev::detail

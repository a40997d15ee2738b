// Generated input: the waveforms, the DIN1 pattern, the sample layout of an
// enabled channel set and the chunks of samples a READBUF2 answers with.
#include <algorithm>
#include <bit>
#include <cstring>

#include "internal.h"

namespace simdev::detail {

// Generates the sample data of simulated input channels. KindOf sorts a channel into analog,
// trigger (DIN1), counter or digital, and MakeLayout turns an enabled-channel mask into byte
// offsets within one sample. Generate fills a chunk of samples for such a layout: first it tries a
// whole-sample FlatTile, which needs every slot to have the same width, then it goes column by
// column. There each channel's cached ColumnPlan picks either a table-driven fill or one
// RawSampleOf call per sample. RawSample and SignificantValue give single values from the same
// RawSampleOf.
ChannelKind KindOf(const ChannelSpec &ch) {
  const std::string_view id = ch.id;
  if (id.starts_with("AIN") || ch.output)
    return ChannelKind::Analog;
  if (id == "DIN1")
    return ChannelKind::Trigger;
  if (id.starts_with("MIN"))
    return ChannelKind::Counter;
  return ChannelKind::Digital;
}

// The channel is looked up with at(), so a number past the device's channels throws
// std::out_of_range.
uint64_t RawSample(const SimDeviceConfig &cfg, const DeviceSpec &dev, size_t number, uint64_t i) {
  const ChannelSpec &ch = dev.channels.at(number);
  return RawSampleOf(cfg, ch, KindOf(ch), number, i);
}

int64_t SignificantValue(const SimDeviceConfig &cfg, const DeviceSpec &dev, size_t number,
                         uint64_t i) {
  const ChannelSpec &ch = dev.channels.at(number);
  const uint64_t raw = RawSample(cfg, dev, number, i);
  // Only signed AIN channels are reinterpreted. Every other channel, including unsigned AIN and
  // output channels, returns the raw element with any bits above the significant ones left in.
  if (!std::string_view(ch.id).starts_with("AIN") || !ch.is_signed) {
    return static_cast<int64_t>(raw);
  }
  // Keeps the low b bits and sign-extends from bit b-1. Example: b = 24 with low bits 0xFFFFFE has
  // bit 23 set, so the upper 40 bits become ones and the value is -2. With b = 64 the mask keeps
  // everything and no extension happens.
  const unsigned b = SignificantBits(ch);
  uint64_t v = raw & LowMask(b);
  if (b < 64 && (v >> (b - 1)) & 1)
    v |= ~LowMask(b);
  return static_cast<int64_t>(v);
}

// The mask is read as 32-bit words, with channel n at bit n % 32 of word n / 32, so it must hold
// one word for every 32 channels of the device.
Layout MakeLayout(const DeviceSpec &dev, const std::vector<uint32_t> &mask) {
  Layout l;
  size_t largest = 1;
  size_t pos = 0;
  for (size_t n = 0; n < dev.channels.size(); ++n) {
    if (!(mask[n / 32] >> (n % 32) & 1))
      continue;
    // Each element sits at a multiple of its own size, and pos is rounded up before placing it.
    // Example: a 16-bit element at 0 followed by a 32-bit one rounds pos 2 up to 4, puts the slot
    // at 4 and leaves pos at 8.
    const unsigned bytes = dev.channels[n].storage / 8;
    if (pos % bytes)
      pos += bytes - pos % bytes;
    l.slots.push_back({n, pos, bytes, KindOf(dev.channels[n])});
    pos += bytes;
    largest = std::max<size_t>(largest, bytes);
  }
  // The sample size is rounded up to the widest element so that consecutive samples keep every
  // element aligned. An empty mask gives sample_size 0, since largest starts at 1.
  if (pos % largest)
    pos += largest - pos % largest;
  l.sample_size = pos;
  return l;
}

// Writes the low `bytes` bytes of v one at a time, most significant first when big_endian, so the
// result does not depend on the host's byte order. Example: v = 0x0102 with bytes 2, big-endian,
// gives 0x01 then 0x02.
void StoreElement(char *p, uint64_t v, unsigned bytes, bool big_endian) {
  for (unsigned b = 0; b < bytes; ++b) {
    const unsigned shift = 8 * (big_endian ? bytes - 1 - b : b);
    p[b] = static_cast<char>((v >> shift) & 0xff);
  }
}

// The inverse of StoreElement: it rebuilds an element from `bytes` bytes in the given order and
// leaves the higher bits zero.
uint64_t LoadElement(const char *p, unsigned bytes, bool big_endian) {
  uint64_t v = 0;
  for (unsigned b = 0; b < bytes; ++b) {
    const unsigned shift = 8 * (big_endian ? bytes - 1 - b : b);
    v |= uint64_t{static_cast<unsigned char>(p[b])} << shift;
  }
  return v;
}

namespace {

// Describes a column as ((i + add) & low) | table[i & (table.size() - 1)] for sample i, so the
// fill loops need no per-sample waveform call. fast stays false, sending the caller to
// RawSampleOf, wherever that form is not used.
ColumnPlan PlanColumn(const SimDeviceConfig &cfg, const ChannelSpec &ch, ChannelKind kind,
                      size_t number) {
  ColumnPlan c;
  // The fast fills memcpy native integers, so they are used only for little-endian elements on a
  // little-endian host.
  if (ch.big_endian || std::endian::native != std::endian::little)
    return c;
  const uint64_t all = LowMask(ch.storage);
  const uint64_t offset = static_cast<uint64_t>(cfg.ramp_channel_offset) * number;
  switch (kind) {
  case ChannelKind::Analog: {
    const unsigned b = SignificantBits(ch);
    // A sine with at least two significant bits is not expressed as counter plus table, so it
    // takes the per-sample path.
    if (cfg.waveform == Waveform::Sine && b >= 2)
      return c;
    // The bits above the significant ones come from a table indexed by the low junk_bits bits of
    // i. The limit of 16 caps that table at 65536 entries.
    const unsigned junk_bits = ch.storage - b;
    if (junk_bits > 16)
      return c;
    c.add = offset;
    c.low = LowMask(b);
    // The table size is a power of two so that it can be indexed with i & (size - 1). Each entry
    // keeps only the bits of RawSampleOf above the significant ones. Example: storage 32 with 24
    // significant bits gives 256 entries, and sample 300 reads entry 44.
    c.table.resize(size_t{1} << junk_bits);
    for (uint64_t i = 0; i < c.table.size(); ++i) {
      c.table[i] = RawSampleOf(cfg, ch, kind, number, i) & ~c.low;
    }
    break;
  }
  // For DIN1 the low storage-1 bits count samples with no channel offset. The top bit is the edge,
  // which the table cannot express, so trigger routes the column to FillTrigger or OrTriggerEdges.
  case ChannelKind::Trigger:
    c.low = LowMask(ch.storage - 1);
    c.trigger = true;
    c.edge = uint64_t{1} << (ch.storage - 1);
    c.table.assign(1, 0);
    break;
  // Counters are plain i over all storage bits, while digital channels add the channel offset.
  // Both need only a one-entry zero table.
  case ChannelKind::Counter:
    c.low = all;
    c.table.assign(1, 0);
    break;
  case ChannelKind::Digital:
    c.add = offset;
    c.low = all;
    c.table.assign(1, 0);
    break;
  }
  c.fast = true;
  return c;
}

// Writes n elements of type T, one per sample and stride bytes apart. The cast to T drops any bits
// above the element width.
template <typename T>
void FillColumn(const ColumnPlan &c, char *p, size_t stride, uint64_t first, uint64_t n) {
  const uint64_t *table = c.table.data();
  const uint64_t wrap = c.table.size() - 1;
  const uint64_t add = c.add, low = c.low;
  for (uint64_t s = 0; s < n; ++s, p += stride) {
    const uint64_t i = first + s;
    const T v = static_cast<T>(((i + add) & low) | table[i & wrap]);
    std::memcpy(p, &v, sizeof v);
  }
}

// DIN1: the low bits count samples, the edge bit follows the pattern through
// a phase counter instead of a division per sample.
template <typename T>
void FillTrigger(const SimDeviceConfig &cfg, const ColumnPlan &c, char *p, size_t stride,
                 uint64_t first, uint64_t n) {
  uint64_t s = 0;
  // run continues from the shared s and p, so successive calls lay down consecutive runs. Each run
  // writes the sample count in the low bits and sets the edge bit when high is true.
  const auto run = [&](uint64_t until, bool high) {
    const uint64_t top = high ? c.edge : 0;
    for (; s < until; ++s, p += stride) {
      const T v = static_cast<T>(((first + s) & c.low) | top);
      std::memcpy(p, &v, sizeof v);
    }
  };
  // Held patterns, and a square with period 0, are decided once for the whole chunk from its first
  // sample.
  if (cfg.din1 != Din1Pattern::Square || cfg.din1_period == 0) {
    run(n, Din1HighAt(cfg, first));
    return;
  }
  // Samples before the first rise are low. After this run, first + s is at or past
  // din1_first_rise, so the phase below never underflows.
  if (first < cfg.din1_first_rise)
    run(std::min(n, cfg.din1_first_rise - first), false);
  while (s < n) {
    // Within a period: high while the phase is below din1_high.
    const uint64_t phase = (first + s - cfg.din1_first_rise) % cfg.din1_period;
    const bool high = phase < cfg.din1_high;
    // left is the number of samples remaining in the current high or low stretch. Example:
    // first_rise 10, period 100, high 50, first 0, n 200 give runs of 10 low, 50 high, 50 low, 50
    // high and 40 low.
    const uint64_t left = high ? cfg.din1_high - phase : cfg.din1_period - phase;
    run(s + std::min(n - s, left), high);
  }
}

// Stores v, truncated to T, as element j of s. s must already hold j + 1 elements.
template <typename T> void PutElement(std::string &s, size_t j, uint64_t v) {
  const T t = static_cast<T>(v);
  std::memcpy(s.data() + j * sizeof(T), &t, sizeof t);
}

// Treats the samples-by-columns block as one flat array: element j becomes ((base[j] + i0) &
// low[j]) | extra[j]. base already carries the row offset plus add, so adding i0 gives i + add.
// The sums wrap at T's width, which drops only bits the element cannot hold.
template <typename T>
void FillFlat(const char *base, const char *low, const char *extra, char *out, size_t n, T i0) {
  for (size_t j = 0; j < n; ++j) {
    T b, m, x;
    std::memcpy(&b, base + j * sizeof(T), sizeof(T));
    std::memcpy(&m, low + j * sizeof(T), sizeof(T));
    std::memcpy(&x, extra + j * sizeof(T), sizeof(T));
    // The casts back to T are needed because 8- and 16-bit operands promote to int.
    const T v = static_cast<T>(static_cast<T>(static_cast<T>(b + i0) & m) | x);
    std::memcpy(out + j * sizeof(T), &v, sizeof(T));
  }
}

// The DIN1 edge bit ORed into the runs where the pattern is high.
template <typename T>
void OrTriggerEdges(const SimDeviceConfig &cfg, const ColumnPlan &c, char *p, size_t stride,
                    uint64_t first, uint64_t n) {
  // The column already holds the sample count from the flat tile. Only the stretches where DIN1 is
  // high are touched, split the same way as in FillTrigger.
  const T edge = static_cast<T>(c.edge);
  const auto mark = [&](uint64_t from, uint64_t until) {
    for (uint64_t s = from; s < until; ++s) {
      T v;
      std::memcpy(&v, p + s * stride, sizeof v);
      v = static_cast<T>(v | edge);
      std::memcpy(p + s * stride, &v, sizeof v);
    }
  };
  if (cfg.din1 != Din1Pattern::Square || cfg.din1_period == 0) {
    if (Din1HighAt(cfg, first))
      mark(0, n);
    return;
  }
  uint64_t s = first < cfg.din1_first_rise ? std::min(n, cfg.din1_first_rise - first) : 0;
  while (s < n) {
    const uint64_t phase = (first + s - cfg.din1_first_rise) % cfg.din1_period;
    const bool high = phase < cfg.din1_high;
    const uint64_t end =
        s + std::min(n - s, high ? cfg.din1_high - phase : cfg.din1_period - phase);
    if (high)
      mark(s, end);
    s = end;
  }
}

} // namespace

// Fills out with `samples` consecutive samples starting at index first, laid out as l for device
// dev.
void ChunkGenerator::Generate(const Layout &l, int dev, uint64_t first, uint64_t samples,
                              std::string &out) {
  const SimDeviceConfig &cfg = cfg_;
  const DeviceSpec &d = cfg.devices[dev];
  size_t covered = 0;
  for (const Slot &slot : l.slots)
    covered += slot.bytes;
  // Padding between or after elements must read as zero; without it every
  // byte is written below.
  if (covered == l.sample_size) {
    // resize may keep old bytes of a reused string, which is acceptable only because every byte is
    // overwritten below.
    out.resize(samples * l.sample_size);
  } else {
    out.assign(samples * l.sample_size, '\0');
  }
  char *base = out.data();
  const size_t stride = l.sample_size;
  if (const FlatTile *tile = FlatTileOf(l, dev)) {
    for (uint64_t done = 0; done < samples;) {
      const uint64_t i0 = first + done;
      const uint64_t len = std::min(tile->samples, samples - done);
      // Tile rows line up with output samples because equal-width slots leave no padding. period
      // is a power of two and extra holds samples + period rows, so starting at row i0 & (period -
      // 1) and reading len rows stays inside extra and keeps each column's table phase.
      const char *extra = tile->extra.data() + (i0 & (tile->period - 1)) * stride;
      char *o = base + done * stride;
      const size_t n = len * tile->columns;
      switch (tile->bytes) {
      case 1:
        // Only the low bits of i0 matter, because FillFlat's sums wrap at T's width.
        FillFlat<uint8_t>(tile->base.data(), tile->low.data(), extra, o, n,
                          static_cast<uint8_t>(i0));
        break;
      case 2:
        FillFlat<uint16_t>(tile->base.data(), tile->low.data(), extra, o, n,
                           static_cast<uint16_t>(i0));
        break;
      case 4:
        FillFlat<uint32_t>(tile->base.data(), tile->low.data(), extra, o, n,
                           static_cast<uint32_t>(i0));
        break;
      default:
        FillFlat<uint64_t>(tile->base.data(), tile->low.data(), extra, o, n, i0);
        break;
      }
      done += len;
    }
  }
  // Column by column: one channel's kind and width per loop.
  for (const Slot &slot : l.slots) {
    const ChannelSpec &ch = d.channels[slot.number];
    char *p = base + slot.offset;
    const ColumnPlan &c = ColumnPlanOf(slot, ch);
    // flat_.dev equals dev exactly when FlatTileOf returned a tile during this call, since a
    // failed lookup resets it to -1. In that case fast non-trigger columns are already complete,
    // DIN1 holds only its count, and non-fast columns hold zeros.
    if (c.fast && flat_.dev == dev && !c.trigger)
      continue; // done above
    if (c.fast && flat_.dev == dev) {
      switch (slot.bytes) {
      case 1:
        OrTriggerEdges<uint8_t>(cfg, c, p, stride, first, samples);
        break;
      case 2:
        OrTriggerEdges<uint16_t>(cfg, c, p, stride, first, samples);
        break;
      case 4:
        OrTriggerEdges<uint32_t>(cfg, c, p, stride, first, samples);
        break;
      default:
        OrTriggerEdges<uint64_t>(cfg, c, p, stride, first, samples);
        break;
      }
    } else if (c.fast) {
      switch (slot.bytes) {
      case 1:
        c.trigger ? FillTrigger<uint8_t>(cfg, c, p, stride, first, samples)
                  : FillColumn<uint8_t>(c, p, stride, first, samples);
        break;
      case 2:
        c.trigger ? FillTrigger<uint16_t>(cfg, c, p, stride, first, samples)
                  : FillColumn<uint16_t>(c, p, stride, first, samples);
        break;
      case 4:
        c.trigger ? FillTrigger<uint32_t>(cfg, c, p, stride, first, samples)
                  : FillColumn<uint32_t>(c, p, stride, first, samples);
        break;
      default:
        c.trigger ? FillTrigger<uint64_t>(cfg, c, p, stride, first, samples)
                  : FillColumn<uint64_t>(c, p, stride, first, samples);
        break;
      }
    } else if (std::endian::native == std::endian::little && !ch.big_endian) {
      for (uint64_t s = 0; s < samples; ++s, p += stride) {
        const uint64_t v = RawSampleOf(cfg, ch, slot.kind, slot.number, first + s);
        std::memcpy(p, &v, slot.bytes);
      }
    } else {
      for (uint64_t s = 0; s < samples; ++s, p += stride) {
        StoreElement(p, RawSampleOf(cfg, ch, slot.kind, slot.number, first + s), slot.bytes,
                     ch.big_endian);
      }
    }
  }
}

// Builds or reuses the base, low and extra rows that FillFlat combines. The cache is keyed by
// device and by the enabled channel numbers.
const FlatTile *ChunkGenerator::FlatTileOf(const Layout &l, int dev) {
  std::vector<size_t> numbers;
  for (const Slot &slot : l.slots)
    numbers.push_back(slot.number);
  if (flat_.dev == dev && flat_.numbers == numbers)
    return &flat_;
  // Reset before building so that a nullptr return leaves flat_.dev unequal to dev, which Generate
  // checks.
  flat_.dev = -1;
  const DeviceSpec &d = cfg_.devices[dev];
  const unsigned bytes = l.slots.empty() ? 0 : l.slots[0].bytes;
  uint64_t period = 1;
  for (const Slot &slot : l.slots) {
    if (slot.bytes != bytes)
      return nullptr;
    const ColumnPlan &c = ColumnPlanOf(slot, d.channels[slot.number]);
    // period is the largest fast table. Every table size is a power of two, so each one divides
    // period.
    if (c.fast)
      period = std::max<uint64_t>(period, c.table.size());
  }
  constexpr uint64_t kLongestPeriod = 4096;
  // An empty layout gives bytes 0 and no tile, and periods over 4096 get no tile either.
  if (bytes == 0 || period > kLongestPeriod)
    return nullptr;
  FlatTile t;
  t.dev = dev;
  t.numbers = std::move(numbers);
  t.bytes = bytes;
  t.columns = l.slots.size();
  t.period = period;
  // Both values are powers of two, so samples is a multiple of period.
  t.samples = std::max<uint64_t>(period, 256);
  const size_t n = t.samples * t.columns;
  t.base.assign(n * bytes, '\0');
  t.low.assign(n * bytes, '\0');
  // extra has period more rows than base, so any start phase from 0 to period - 1 can be followed
  // by samples rows.
  t.extra.assign((t.samples + period) * t.columns * bytes, '\0');
  const auto put = [bytes](std::string &to, size_t j, uint64_t v) {
    switch (bytes) {
    case 1:
      PutElement<uint8_t>(to, j, v);
      break;
    case 2:
      PutElement<uint16_t>(to, j, v);
      break;
    case 4:
      PutElement<uint32_t>(to, j, v);
      break;
    default:
      PutElement<uint64_t>(to, j, v);
      break;
    }
  };
  for (size_t k = 0; k < t.columns; ++k) {
    const ColumnPlan &c = ColumnPlanOf(l.slots[k], d.channels[l.slots[k].number]);
    if (!c.fast)
      continue; // zero here, written afterwards
    for (uint64_t s = 0; s < t.samples; ++s) {
      // Row s, column k. base holds s + add, so FillFlat only has to add the chunk's start.
      put(t.base, s * t.columns + k, s + c.add);
      put(t.low, s * t.columns + k, c.low);
    }
    for (uint64_t s = 0; s < t.samples + period; ++s) {
      // Because the column's table size divides period, row (i0 mod period) + r holds the table
      // value of sample i0 + r.
      put(t.extra, s * t.columns + k, c.table[s & (c.table.size() - 1)]);
    }
  }
  flat_ = std::move(t);
  return &flat_;
}

// Plans are cached by the ChannelSpec's address, so the kind and number of the first slot that
// asks decide the plan for all later calls.
const ColumnPlan &ChunkGenerator::ColumnPlanOf(const Slot &slot, const ChannelSpec &ch) {
  auto it = plans_.find(&ch);
  if (it == plans_.end()) {
    it = plans_.emplace(&ch, PlanColumn(cfg_, ch, slot.kind, slot.number)).first;
  }
  return it->second;
}

} // namespace simdev::detail

// Internals shared by the simulated device's files (not part of its interface).
#pragma once

#include <cmath>
#include <cstdint>
#include <map>
#include <numbers>
#include <string>
#include <string_view>
#include <vector>

#include "tools/simdev/simdev.h"

namespace simdev::detail {

inline uint64_t LowMask(unsigned bits) {
  return bits >= 64 ? ~uint64_t{0} : (uint64_t{1} << bits) - 1;
}

// Significant bits of a channel, clipped to its storage.
inline unsigned SignificantBits(const ChannelSpec& ch) {
  unsigned b = ch.bits == 0 ? ch.storage : ch.bits;
  return b > ch.storage ? ch.storage : b;
}

enum class ChannelKind { Analog, Trigger, Digital, Counter };
ChannelKind KindOf(const ChannelSpec& ch);

inline bool Din1HighAt(const SimDeviceConfig& cfg, uint64_t i) {
  switch (cfg.din1) {
    case Din1Pattern::HeldHigh: return true;
    case Din1Pattern::HeldLow: return false;
    case Din1Pattern::Square:
      if (i < cfg.din1_first_rise || cfg.din1_period == 0) return false;
      return (i - cfg.din1_first_rise) % cfg.din1_period < cfg.din1_high;
  }
  return false;
}

// Element of sample i of channel number `number` (inline: the server's
// generator loops over it).
inline uint64_t RawSampleOf(const SimDeviceConfig& cfg, const ChannelSpec& ch, ChannelKind kind,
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
  if (kind == ChannelKind::Counter) return i & all;
  return (i + static_cast<uint64_t>(cfg.ramp_channel_offset) * c) & all;
}

// Element of sample i of channel number `number` of device `dev`.
uint64_t RawSample(const SimDeviceConfig& cfg, const DeviceSpec& dev, size_t number, uint64_t i);
int64_t SignificantValue(const SimDeviceConfig& cfg, const DeviceSpec& dev, size_t number,
                         uint64_t i);
std::string XmlEscape(std::string_view text);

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
Layout MakeLayout(const DeviceSpec& dev, const std::vector<uint32_t>& mask);
void StoreElement(char* p, uint64_t v, unsigned bytes, bool big_endian);
uint64_t LoadElement(const char* p, unsigned bytes, bool big_endian);

// One column of a chunk, generated without the per-element formula: every
// kind but the sine is v(i) = ((i + add) & low) | extra(i), where extra(i)
// is the analog junk (periodic in i with a period of 2^junk bits, kept in a
// table) or the DIN1 edge (followed by a phase counter).
struct ColumnPlan {
  bool fast = false;
  uint64_t add = 0;
  uint64_t low = 0;
  std::vector<uint64_t> table;  // extra(i) = table[i & (table.size() - 1)]
  bool trigger = false;
  uint64_t edge = 0;            // the DIN1 edge bit
};

// A chunk whose elements all have one width, as one flat array: a tile of
// `samples` samples starting at sample i0 holds at element j
//   ((base[j] + i0) & low[j]) | extra[(i0 % period) * columns + j],
// which the compiler vectorises. The DIN1 edge and the columns without a
// fast plan (sine, big-endian) are written over it afterwards.
struct FlatTile {
  int dev = -1;
  std::vector<size_t> numbers;  // the channels of the layout it was made for
  unsigned bytes = 0;
  size_t columns = 0;
  uint64_t samples = 0;  // per tile, a multiple of period
  uint64_t period = 1;   // a power of two
  std::string base, low, extra;
};

// Builds chunks of input samples for one connection. Column plans are made
// per channel on first use (the waveform settings are fixed while the device
// runs) and the flat tile is kept for the last layout.
class ChunkGenerator {
 public:
  explicit ChunkGenerator(const SimDeviceConfig& cfg) : cfg_(cfg) {}

  // Builds `samples` samples of device `dev` in layout `l`, the first one
  // being sample `first`, into out.
  void Generate(const Layout& l, int dev, uint64_t first, uint64_t samples, std::string& out);

 private:
  const ColumnPlan& ColumnPlanOf(const Slot& slot, const ChannelSpec& ch);
  const FlatTile* FlatTileOf(const Layout& l, int dev);

  const SimDeviceConfig& cfg_;
  std::map<const ChannelSpec*, ColumnPlan> plans_;
  FlatTile flat_;
};

}  // namespace simdev::detail

// Shared helpers of the simulated device (not part of its interface).
#pragma once

#include <cmath>
#include <cstdint>
#include <numbers>
#include <string>
#include <string_view>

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

}  // namespace simdev::detail

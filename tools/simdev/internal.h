// Shared helpers of the simulated device (not part of its interface).
#pragma once

#include <cstdint>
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
uint64_t RawSampleOf(const SimDeviceConfig& cfg, const ChannelSpec& ch, ChannelKind kind,
                     size_t number, uint64_t i);

bool Din1HighAt(const SimDeviceConfig& cfg, uint64_t i);
// Element of sample i of channel number `number` of device `dev`.
uint64_t RawSample(const SimDeviceConfig& cfg, const DeviceSpec& dev, size_t number, uint64_t i);
int64_t SignificantValue(const SimDeviceConfig& cfg, const DeviceSpec& dev, size_t number,
                         uint64_t i);
std::string XmlEscape(std::string_view text);

}  // namespace simdev::detail

// The attributes whose values the daemon and the library read as numbers. A
// write of a value that such a read, or the use of what it read, would
// refuse is refused before it reaches the device, so that one bad write
// cannot stop every later task on the device. The rules are those of
// common/attribute_rules.h, which the uses apply too.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace qm_device {

// For a device attribute (channel false) or a channel attribute (channel
// true): nothing when the value may be written, else the reason, naming the
// attribute and the value, e.g. attribute "ScaleDivisor" = "0", not a finite
// number other than 0. Attributes not read as numbers take any value.
std::optional<std::string> CheckNumericAttribute(const std::string& attr, const std::string& value, bool channel);

// An input channel that a capture may read, and the bytes of its storage per
// sample (0 when a capture cannot read it at all, as big-endian storage).
struct StoredChannel {
    std::string name;
    unsigned bytes = 0;
};

// "Resolution" of an input part whose scan channels are these: nothing when
// every one of them is stored in elements of the width the resolution makes
// a capture read, else the reason, naming the value and a channel that does
// not fit. (The value itself passed CheckNumericAttribute.)
std::optional<std::string> CheckResolutionForChannels(const std::string& value,
                                                      const std::vector<StoredChannel>& channels);

// "SamplingSizeAvailable" as the device gives it: "min~max", each field
// decimal digits with blanks around them. False when the text has not two
// fields; std::invalid_argument when a field is no unsigned number,
// std::out_of_range when it does not fit 64 bits.
bool ParseSamplingSizeAvailable(const std::string& text, std::uint64_t& min, std::uint64_t& max);
// A range the device can sample: min <= max.
bool SamplingRangeIsValid(std::uint64_t min, std::uint64_t max);

}  // namespace qm_device

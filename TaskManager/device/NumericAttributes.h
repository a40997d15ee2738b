// The attributes whose values the daemon and the library read as numbers. A
// write of a value that such a read, or the use of what it read, would
// refuse is refused before it reaches the device, so that one bad write
// cannot stop every later task on the device. The rules are those of
// common/attribute_rules.h, which the uses apply too.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

namespace qm_device {

// For a device attribute (channel false) or a channel attribute (channel
// true): nothing when the value may be written, else the reason, naming the
// attribute and the value, e.g. attribute "ScaleDivisor" = "0", not a finite
// number other than 0. Attributes not read as numbers take any value.
std::optional<std::string> CheckNumericAttribute(const std::string& attr, const std::string& value, bool channel);

// "SamplingSizeAvailable" as the device gives it: "min~max", each field
// decimal digits with blanks around them. False when the text has not two
// fields; std::invalid_argument when a field is no unsigned number,
// std::out_of_range when it does not fit 64 bits.
bool ParseSamplingSizeAvailable(const std::string& text, std::uint64_t& min, std::uint64_t& max);
// A range the device can sample: min <= max.
bool SamplingRangeIsValid(std::uint64_t min, std::uint64_t max);

}  // namespace qm_device

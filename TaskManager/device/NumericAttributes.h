// The attributes whose values the daemon and the library read as numbers. A
// write of text that is not such a number is refused before it reaches the
// device, so that one bad write cannot stop every later task on the device.
#pragma once

#include <optional>
#include <string>

namespace qm_device {

// For a device attribute (channel false) or a channel attribute (channel
// true): nothing when the value may be written, else the reason, naming the
// attribute and the value, e.g. attribute "SamplingFrequency" = "abc", not a
// number. Attributes not read as numbers take any value.
std::optional<std::string> CheckNumericAttribute(const std::string& attr, const std::string& value, bool channel);

}  // namespace qm_device

// The values of an output write, checked before anything is sent: a device
// can be given numbers only, so NaN and infinities are refused here rather
// than by the daemon after the blocks went out.
#pragma once

#include <cstddef>
#include <functional>
#include <optional>
#include <string>

#include "common/invoke_result.h"

namespace qm_module {

// The first value of data that is not finite, as the write's result:
// InvalidArgument naming the array index, the sample and the channel
// (channel_name(c) for channel c). Nothing when every value is finite.
// fill_mode 1: channel by channel, else interleaved.
std::optional<invoke_result> RefuseNonFiniteOutput(const double* data, std::size_t samples, std::size_t channels,
                                                   int fill_mode,
                                                   const std::function<std::string(std::size_t)>& channel_name);

}  // namespace qm_module

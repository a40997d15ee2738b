/*
 * Scans an output write's values in array order and turns the first non-finite one into an
 * InvalidArgument result that locates it; channel_name is called only for that value.
 */
#include "client/output_values.h"

#include <cmath>

#include <fmt/format.h>

#include "common/error_codes.h"

namespace qm_module {

std::optional<invoke_result> RefuseNonFiniteOutput(const double* data, std::size_t samples, std::size_t channels,
                                                   int fill_mode,
                                                   const std::function<std::string(std::size_t)>& channel_name)
{
    const std::size_t count = samples * channels;
    for (std::size_t i = 0; i < count; ++i) {
        if (std::isfinite(data[i])) continue;
        // With 4 samples and 3 channels, index 9 is channel 2, sample 1 when fill_mode is 1
        // (channel by channel), but channel 0, sample 3 when interleaved.
        const std::size_t channel = fill_mode == 1 ? i / samples : i % channels;
        const std::size_t sample = fill_mode == 1 ? i % samples : i / channels;
        return make_exception_result(ErrorCode::InvalidArgument,
                                     fmt::format("output value data[{}] (sample {} of channel \"{}\") is {}; only "
                                                 "finite values can be written.",
                                                 i, sample, channel_name(channel), data[i]));
    }
    return std::nullopt;
}

}  // namespace qm_module

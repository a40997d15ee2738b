// Conversion of analog output values to the device's signed W-bit elements:
// raw = divisor * v / multiplier (the multiplication first), clamped to the
// width's range and truncated toward zero.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <limits>

#include "TaskManager/capture/SampleConversion.h"

namespace qm_capture {

// One value. NaN gives 0 and sets *nan. On 64 bits the range ends are
// saturated explicitly: 2^63 itself does not fit an int64.
template <unsigned W>
inline typename Element<W>::S ConvertOutputValue(double v, double multiplier, double divisor, bool* nan)
{
    using S = typename Element<W>::S;
    constexpr double lo = static_cast<double>(std::numeric_limits<S>::min());
    const double raw = divisor * v / multiplier;
    if (raw != raw) {
        *nan = true;
        return 0;
    }
    if constexpr (W == 64) {
        if (raw >= 0x1p63) return std::numeric_limits<S>::max();
        if (raw <= lo) return std::numeric_limits<S>::min();
        return static_cast<S>(raw);
    } else {
        constexpr double hi = static_cast<double>(std::numeric_limits<S>::max());
        const double c = raw < lo ? lo : (raw > hi ? hi : raw);
        return static_cast<S>(c);
    }
}

// Writes n values to the elements at out, out + stride, ... (stride in bytes).
// Returns the number of NaN values met (each written as 0).
template <unsigned W>
std::size_t ConvertOutput(const double* values, std::uint64_t n, double multiplier, double divisor, std::uint8_t* out,
                          std::size_t stride)
{
    using S = typename Element<W>::S;
    std::size_t nans = 0;
    for (std::uint64_t j = 0; j < n; ++j) {
        bool nan = false;
        const S s = ConvertOutputValue<W>(values[j], multiplier, divisor, &nan);
        nans += nan;
        std::memcpy(out + j * stride, &s, sizeof s);
    }
    return nans;
}

}  // namespace qm_capture

/*
 * Converts samples and trigger levels between device and user units for each channel kind, and
 * splits a channel address into device and channel parts. Each constructor fixes its factors,
 * ranges and clamp bounds once, so the conversion methods only read members afterwards. Analog
 * inputs multiply device values by a sample factor and then clamp to the user's min and max. The
 * analog output scales user values down and clamps to bounds prescaled the same way, and digital
 * inputs mask the integer value. Each convert_samples override walks the buffer through ForEach
 * with a qualified, non-virtual call per element.
 */
#include "client/functional_channel.h"

#include <algorithm>
#include <cmath>
#include <limits>

namespace qm_module {

namespace {

// lo when y < lo, hi when y > hi, else y: a NaN passes.
inline double Clamp(double y, double lo, double hi)
{
    return y < lo ? lo : (y > hi ? hi : y);
}

// The larger absolute bound serves as the symmetric range, so min -5 and max 2 give 5.
inline double Magnitude(const analog_channel_args& args)
{
    return std::max(std::fabs(args.min), std::fabs(args.max));
}

// The low 32 bits of the integer part of x (two's complement for negatives),
// AND mask. 2^63 <= x < 2^64 goes through the unsigned type, negatives down
// to -2^63 through the signed one; finite values beyond saturate.
inline double DigitalValue(double x, std::uint32_t mask)
{
    constexpr double kTwo63 = 9223372036854775808.0;
    constexpr double kTwo64 = 18446744073709551616.0;
    if (!std::isfinite(x)) return std::numeric_limits<double>::quiet_NaN();
    std::uint64_t bits;
    // Casting a double outside the target integer's range is undefined, so values at or above 2^64
    // saturate to all ones and values below -2^63 saturate to INT64_MIN. Negatives go through
    // int64 so that they keep their two's complement bits.
    if (x >= kTwo64)
        bits = std::numeric_limits<std::uint64_t>::max();
    else if (x >= 0)
        bits = static_cast<std::uint64_t>(x);
    else if (x >= -kTwo63)
        bits = static_cast<std::uint64_t>(static_cast<std::int64_t>(x));
    else
        bits = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::min());
    // Example: x = -1.7 truncates to int64 -1, giving all-ones bits and a low word of 0xFFFFFFFF;
    // with mask 0xFF the result is 255.
    return static_cast<double>(static_cast<std::uint32_t>(bits) & mask);
}

template <class Convert>
inline void ForEach(double* values, std::size_t count, std::size_t stride, Convert convert)
{
    // Element i sits at values[i * stride], so count 3 with stride 4 touches indexes 0, 4 and 8. A
    // count of 0 touches nothing.
    if (stride == 1) {
        for (std::size_t i = 0; i < count; ++i)
            values[i] = convert(values[i]);
    } else {
        for (std::size_t i = 0; i < count; ++i)
            values[i * stride] = convert(values[i * stride]);
    }
}

}  // namespace

functional_channel::functional_channel(std::string address, std::string name)
    : address_(std::move(address)), name_(std::move(name))
{
    // Only the first slash splits the address: "Dev1/ai0/x" gives channel "ai0/x", and "Dev1/"
    // gives an empty channel.
    const auto slash = address_.find('/');
    if (slash == std::string::npos) {
        device_ = address_;
        channel_ = address_;
    } else {
        device_ = address_.substr(0, slash);
        channel_ = address_.substr(slash + 1);
    }
}

void functional_channel::convert_samples(double* values, std::size_t count, std::size_t stride) const
{
    // The base version dispatches virtually for every element.
    ForEach(values, count, stride, [this](double x) { return convert_sample(x); });
}

functional_ain_channel_voltage::functional_ain_channel_voltage(std::string address, std::string name,
                                                               analog_channel_args args)
    : functional_ain_channel(std::move(address), std::move(name)), args_(std::move(args))
{
    // In milli units the device works in volts. Min -500 and max 200 mV give a range of 0.5, a 100
    // mV level becomes 0.1 V, and a 0.05 V sample becomes 50 mV before clamping to the mV bounds.
    if (args_.units == kUnitsMilli) {
        range_ = Magnitude(args_) / 1000;
        level_factor_ = 0.001;
        sample_factor_ = 1000.0;
    } else {
        range_ = Magnitude(args_);
        level_factor_ = 1.0;
        sample_factor_ = 1.0;
    }
}

double functional_ain_channel_voltage::convert_sample(double value) const
{
    return Clamp(value * sample_factor_, args_.min, args_.max);
}

void functional_ain_channel_voltage::convert_samples(double* values, std::size_t count, std::size_t stride) const
{
    ForEach(values, count, stride, [this](double x) { return functional_ain_channel_voltage::convert_sample(x); });
}

functional_ain_channel_current::functional_ain_channel_current(std::string address, std::string name,
                                                               analog_channel_args args, double shunt)
    : functional_ain_channel(std::move(address), std::move(name)), args_(std::move(args)), shunt_(shunt)
{
    if (args_.units == kUnitsMilli) {
        // The device reads the shunt voltage. With ±20 mA across 250 ohms the range is 20 * 250 /
        // 1000 = 5, and a 4 mA level becomes 1.
        range_ = Magnitude(args_) * shunt_ / 1000;
        level_factor_ = shunt_ / 1000;
        sample_factor_ = 1000.0;
    } else {
        range_ = Magnitude(args_) * shunt_;
        level_factor_ = shunt_;
        sample_factor_ = 1.0;
    }
}

double functional_ain_channel_current::convert_sample(double value) const
{
    return Clamp(value * sample_factor_, args_.min, args_.max);
}

void functional_ain_channel_current::convert_samples(double* values, std::size_t count, std::size_t stride) const
{
    ForEach(values, count, stride, [this](double x) { return functional_ain_channel_current::convert_sample(x); });
}

functional_ain_channel_accel::functional_ain_channel_accel(std::string address, std::string name,
                                                           accel_channel_args args)
    : functional_ain_channel(std::move(address), std::move(name)), args_(std::move(args))
{
}

double functional_ain_channel_accel::convert_sample(double value) const
{
    // Accelerometer samples are only clamped, never scaled.
    return Clamp(value, args_.min, args_.max);
}

void functional_ain_channel_accel::convert_samples(double* values, std::size_t count, std::size_t stride) const
{
    ForEach(values, count, stride, [this](double x) { return functional_ain_channel_accel::convert_sample(x); });
}

functional_din_channel::functional_din_channel(std::string address, std::string name, std::uint32_t mask)
    : functional_channel(std::move(address), std::move(name)), mask_(mask)
{
}

double functional_din_channel::convert_sample(double value) const
{
    return DigitalValue(value, mask_);
}

void functional_din_channel::convert_samples(double* values, std::size_t count, std::size_t stride) const
{
    // Calls DigitalValue directly, giving the same result as convert_sample.
    ForEach(values, count, stride, [this](double x) { return DigitalValue(x, mask_); });
}

functional_min_channel::functional_min_channel(std::string address, std::string name, std::string source, int maximum)
    : functional_channel(std::move(address), std::move(name)), source_(std::move(source)), maximum_(maximum)
{
}

functional_aout_channel_voltage::functional_aout_channel_voltage(std::string address, std::string name,
                                                                 analog_channel_args args)
    : functional_channel(std::move(address), std::move(name)), args_(std::move(args))
{
    // The bounds are prescaled into device units so that the clamp applies after scaling. Bounds
    // of -1000..1000 mV become -1..1, so 2500 mV scales to 2.5 and clamps to 1.
    factor_ = args_.units == kUnitsMilli ? 0.001 : 1.0;
    output_min_ = factor_ * args_.min;
    output_max_ = factor_ * args_.max;
}

double functional_aout_channel_voltage::convert_sample(double value) const
{
    return Clamp(value * factor_, output_min_, output_max_);
}

void functional_aout_channel_voltage::convert_samples(double* values, std::size_t count, std::size_t stride) const
{
    ForEach(values, count, stride, [this](double x) { return functional_aout_channel_voltage::convert_sample(x); });
}

}  // namespace qm_module

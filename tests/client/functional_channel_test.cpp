// Channel scaling: every kind's conversion of samples and levels, its clamps,
// units and device range, NaN and infinities, and digital values at and
// beyond the 64-bit integers.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <memory>
#include <string>
#include <vector>

#include "client/functional_channel.h"

namespace {

using namespace qm_module;

// These are shared by the sample cases; NaN is not equal to itself, so it needs Same to compare.
constexpr double kInf = std::numeric_limits<double>::infinity();
const double kNaN = std::numeric_limits<double>::quiet_NaN();

// Equal, with NaN equal to NaN.
bool Same(double a, double b)
{
    // Plain == would fail every NaN case because NaN is never equal to NaN; +0 and -0 still
    // compare equal.
    return (std::isnan(a) && std::isnan(b)) || a == b;
}

// One row: its label, the channel under test, the input sample and the expected converted value.
struct SampleCase {
    const char* what;
    std::shared_ptr<const functional_channel> channel;
    double in;
    double out;
};

// Fixed address and name; min, max and units are the only varying arguments.
std::shared_ptr<const functional_channel> Voltage(double min, double max, int units)
{
    return std::make_shared<functional_ain_channel_voltage>("dev0/AIN0", "v", analog_channel_args{min, max, units, ""});
}

// The shunt sets the level scale: with 250, a level of 0.01 A becomes 2.5 and a 0.02 A bound gives
// a range of 5.
std::shared_ptr<const functional_channel> Current(double min, double max, int units, double shunt)
{
    return std::make_shared<functional_ain_channel_current>("dev0/AIN1", "i", analog_channel_args{min, max, units, ""},
                                                            shunt);
}

// The sensitivity scales levels only: 0.5 × 0.1 = 0.05. Samples pass unscaled.
std::shared_ptr<const functional_channel> Accel(double min, double max, int units, double sensitivity)
{
    return std::make_shared<functional_ain_channel_accel>("dev0/AIN2", "a",
                                                          accel_channel_args{min, max, units, sensitivity, 1, ""});
}

// Only the mask varies; the expected values are the low 32 bits of the integer ANDed with it.
std::shared_ptr<const functional_channel> Digital(std::uint32_t mask)
{
    return std::make_shared<functional_din_channel>("dev0/DIN1", "d", mask);
}

std::shared_ptr<const functional_channel> Output(double min, double max, int units)
{
    return std::make_shared<functional_aout_channel_voltage>("dev0/AOUT0", "o",
                                                             analog_channel_args{min, max, units, ""});
}

TEST(ClientChannelScaling, SamplesOfEveryKind)
{
    // Both are powers of two, so they are exact as doubles, and their sums with small powers of
    // two stay exact.
    constexpr double kTwo63 = 9223372036854775808.0;
    constexpr double kTwo64 = 18446744073709551616.0;
    // Digital rows: -1 becomes all ones, so mask 0x0F gives 15. 2^32+5 keeps its low bits, 5. 2^63
    // has only bit 63 set, so its low 32 bits are 0. 2^64-4096 gives 0xFFFFF000 = 4294963200. 2^64
    // and 1e300 become all ones, while -2^63 and below give 0. Infinities give NaN, but NaN passes
    // through. Simulated rows: 16384 × 10 / 32768 = 5 V, or 5000 mV in units 1. Output rows turn
    // millivolts into volts: 2500 becomes 2.5, and -20000 becomes -20 V, clamped to the -10 V
    // bound.
    const SampleCase cases[] = {
        // Voltage, units 0 and 2: device values, clamped to the user's range.
        {"volt u0 clamp high", Voltage(-10, 10, 0), 12.5, 10},
        {"volt u0 inside", Voltage(-10, 10, 0), -3, -3},
        {"volt u0 clamp low", Voltage(-10, 10, 0), -11, -10},
        {"volt u2 as u0", Voltage(-10, 10, 2), 12.5, 10},
        {"volt NaN passes", Voltage(-10, 10, 0), kNaN, kNaN},
        {"volt +inf clamps", Voltage(-10, 10, 0), kInf, 10},
        {"volt -inf clamps", Voltage(-10, 10, 0), -kInf, -10},
        // Voltage, units 1: millivolts, clamped after scaling.
        {"volt u1 scaled", Voltage(-500, 500, 1), 0.25, 250},
        {"volt u1 clamp", Voltage(-500, 500, 1), 0.7, 500},
        {"volt u1 clamp low", Voltage(-500, 500, 1), -0.7, -500},
        {"volt u1 NaN", Voltage(-500, 500, 1), kNaN, kNaN},
        // The simulated device's scale: raw 0x4000 with m = 10, d = 32768.
        {"volt sim 5 V", Voltage(-10, 10, 0), 16384.0 * 10 / 32768, 5.0},
        {"volt sim 5000 mV", Voltage(-10000, 10000, 1), 16384.0 * 10 / 32768, 5000.0},
        {"volt sim top", Voltage(-10, 10, 0), 32767.0 * 10 / 32768, 9.99969482421875},
        {"volt sim top clamped", Voltage(-2, 2, 0), 32767.0 * 10 / 32768, 2.0},
        {"volt sim bottom clamped", Voltage(-2, 2, 0), -32768.0 * 10 / 32768, -2.0},
        // Current: amperes from the device; units 1 in milliamperes.
        {"current u0 clamp", Current(0, 0.02, 0, 250), 0.03, 0.02},
        {"current u0 inside", Current(0, 0.02, 0, 250), 0.01, 0.01},
        {"current u1", Current(0, 20, 1, 250), 0.004, 4},
        {"current u1 clamp low", Current(0, 20, 1, 250), -0.001, 0},
        {"current NaN", Current(0, 20, 1, 250), kNaN, kNaN},
        // Accelerometer: units change nothing.
        {"accel u0", Accel(-5, 5, 0, 0.1), 3, 3},
        {"accel u1 unscaled", Accel(-5, 5, 1, 0.1), 3, 3},
        {"accel u3 clamp", Accel(-5, 5, 3, 0.1), 7, 5},
        {"accel NaN", Accel(-5, 5, 0, 0.1), kNaN, kNaN},
        // Digital: the integer's low 32 bits AND the mask.
        {"din 255.9 mask F", Digital(0x0F), 255.9, 15},
        {"din -1 mask F", Digital(0x0F), -1.0, 15},
        {"din -1.9 truncates to -1", Digital(0xFF), -1.9, 255},
        {"din 129 full mask", Digital(0xFFFFFFFF), 129, 129},
        {"din 2^32+5", Digital(0xFFFFFFFF), 4294967301.0, 5},
        {"din 2^32-1", Digital(0xFFFFFFFF), 4294967295.0, 4294967295.0},
        {"din edge bit 63 set", Digital(0xFFFFFFFF), kTwo63, 0},
        {"din 2^63 + 2^12 + 2^11", Digital(0xFFFFFFFF), kTwo63 + 6144, 6144},
        {"din just below 2^64", Digital(0xFFFFFFFF), kTwo64 - 4096, 4294963200.0},
        {"din 2^64 (all ones rounded)", Digital(0xFFFFFFFF), kTwo64, 4294967295.0},
        {"din far beyond 2^64", Digital(0x0F), 1e300, 15},
        {"din -2^63", Digital(0xFFFFFFFF), -kTwo63, 0},
        {"din below -2^63", Digital(0xFFFFFFFF), -1e300, 0},
        {"din NaN", Digital(0xFF), kNaN, kNaN},
        {"din +inf", Digital(0xFF), kInf, kNaN},
        {"din -inf", Digital(0xFF), -kInf, kNaN},
        {"din mask 0", Digital(0), 255, 0},
        // Miscellaneous: unchanged.
        {"min unchanged", std::make_shared<functional_min_channel>("dev0/MIN0", "m", "VirtualCounter", 1000), 1234.5,
         1234.5},
        {"min NaN", std::make_shared<functional_min_channel>("dev0/MIN0", "m", "VirtualCounter", 1000), kNaN, kNaN},
        // Output: user units to device units, clamped to the range in device units.
        {"aout u1", Output(-5000, 5000, 1), 2500, 2.5},
        {"aout u1 clamp high", Output(-5000, 5000, 1), 7000, 5.0},
        {"aout u1 clamp low", Output(-5000, 5000, 1), -7000, -5.0},
        {"aout u1 small range", Output(-5, 5, 1), 100, 0.005},
        {"aout u1 small range low", Output(-5, 5, 1), -100, -0.005},
        {"aout u0 clamp", Output(0, 10, 0), -1, 0},
        {"aout u2 inside", Output(0, 10, 2), 3.5, 3.5},
        {"aout NaN", Output(0, 10, 0), kNaN, kNaN},
        {"aout +inf", Output(0, 10, 0), kInf, 10},
        {"aout sim", Output(-10000, 5000, 1), -20000, -10.0},
    };
    for (const auto& c : cases) {
        const double got = c.channel->convert_sample(c.in);
        EXPECT_TRUE(Same(got, c.out)) << c.what << ": " << got << " != " << c.out;
        // The batch conversion agrees, at any stride.
        std::vector<double> values = {c.in, -1, -1, c.in};
        // Two values with a stride of 3 convert indices 0 and 3 only.
        c.channel->convert_samples(values.data(), 2, 3);
        EXPECT_TRUE(Same(values[0], c.out) && Same(values[3], c.out)) << c.what << " (batch)";
        // A sentinel left at -1 shows the stride skipped the positions in between.
        EXPECT_EQ(values[1], -1) << c.what;
        c.channel->convert_samples(values.data() + 1, 1, 1);
        // A single value at stride 1 must match converting -1 by itself.
        EXPECT_TRUE(Same(values[1], c.channel->convert_sample(-1))) << c.what << " (stride 1)";
    }
}

// The device range is the larger absolute bound in device units: -3..1 V gives 3, and -40..20 mA
// through 250 Ω gives 0.04 × 250 = 10.
TEST(ClientChannelScaling, LevelsAndRangesOfAnalogInputs)
{
    const struct {
        const char* what;
        std::shared_ptr<const functional_ain_channel> channel;
        double range;
        double level_in;
        double level_out;
    } cases[] = {
        {"volt u0", std::make_shared<functional_ain_channel_voltage>("d/AIN0", "", analog_channel_args{-10, 10, 0, ""}),
         10, 2, 2},
        {"volt u0 asymmetric",
         std::make_shared<functional_ain_channel_voltage>("d/AIN0", "", analog_channel_args{-3, 1, 0, ""}), 3, -1.5,
         -1.5},
        {"volt u2", std::make_shared<functional_ain_channel_voltage>("d/AIN0", "", analog_channel_args{-10, 10, 2, ""}),
         10, 2, 2},
        {"volt u1",
         std::make_shared<functional_ain_channel_voltage>("d/AIN0", "", analog_channel_args{-500, 500, 1, ""}), 0.5,
         100, 0.1},
        {"current u0",
         std::make_shared<functional_ain_channel_current>("d/AIN0", "", analog_channel_args{0, 0.02, 0, ""}, 250), 5,
         0.01, 2.5},
        {"current u1",
         std::make_shared<functional_ain_channel_current>("d/AIN0", "", analog_channel_args{0, 20, 1, ""}, 250), 5, 10,
         2.5},
        {"current u1 negative bound",
         std::make_shared<functional_ain_channel_current>("d/AIN0", "", analog_channel_args{-40, 20, 1, ""}, 250), 10,
         -4, -1},
        {"accel",
         std::make_shared<functional_ain_channel_accel>("d/AIN0", "", accel_channel_args{-5, 5, 0, 0.1, 1, ""}), 10,
         0.5, 0.05},
        {"accel any range and units",
         std::make_shared<functional_ain_channel_accel>("d/AIN0", "", accel_channel_args{-500, 900, 3, 2, 0, ""}), 10,
         0.5, 1},
    };
    // The accelerometer range is 10 in both rows, whatever the bounds or units.
    for (const auto& c : cases) {
        EXPECT_DOUBLE_EQ(c.channel->device_range(), c.range) << c.what;
        EXPECT_DOUBLE_EQ(c.channel->convert_level(c.level_in), c.level_out) << c.what;
    }
    // A NaN level stays NaN.
    EXPECT_TRUE(std::isnan(cases[0].channel->convert_level(kNaN)));
}

TEST(ClientChannelScaling, AddressSplitsIntoDeviceAndChannel)
{
    const functional_din_channel din("dev0/DIN1", "trigger", 1);
    EXPECT_EQ(din.address(), "dev0/DIN1");
    EXPECT_EQ(din.device(), "dev0");
    EXPECT_EQ(din.channel(), "DIN1");
    EXPECT_EQ(din.name(), "trigger");
    // Without a slash, both device and channel are the whole address.
    const functional_din_channel bare("DIN1", "", 1);
    EXPECT_EQ(bare.device(), "DIN1");
    EXPECT_EQ(bare.channel(), "DIN1");
    const functional_aout_channel_voltage out("dev0/AOUT0", "", analog_channel_args{-5, 5, 1, ""});
    // Output bounds are kept in device units: ±5 mV gives ±0.005 V.
    EXPECT_DOUBLE_EQ(out.output_min(), -0.005);
    EXPECT_DOUBLE_EQ(out.output_max(), 0.005);
}

}  // namespace

#pragma once
// One channel of a task as the user created it: its address and name, and the
// conversions between the user's units and the device's (samples read or
// written, trigger levels) with the input range written to the device.
// Built once, read-only afterwards, shared between copies of a task's
// definition.
#include <cstddef>
#include <cstdint>
#include <string>

namespace qm_module {

// Units: 1 = a thousandth of the device unit (mV for V, mA for A); 0 and 2
// leave values as the device gives them.
inline constexpr int kUnitsMilli = 1;

struct analog_channel_args {
    double min = 0;
    double max = 0;
    int units = 0;
    std::string scale_name;
};

struct accel_channel_args {
    double min = 0;
    double max = 0;
    int units = 0;
    double sensitivity = 0;
    int excitation = 0;  // 1 IEPE, 0 other
    std::string scale_name;
};

class functional_channel {
public:
    // address: "device/CHANNEL"; device and channel are the text before and
    // after its first "/" (the whole address for both when there is none).
    functional_channel(std::string address, std::string name);
    virtual ~functional_channel() = default;
    functional_channel(const functional_channel&) = delete;
    functional_channel& operator=(const functional_channel&) = delete;

    // Inputs: a device value to the user's value; output: a user value to
    // the device value. A NaN passes the clamps unchanged.
    virtual double convert_sample(double value) const = 0;
    // convert_sample over count values at values[0], values[stride], ...
    virtual void convert_samples(double* values, std::size_t count, std::size_t stride) const;

    const std::string& address() const { return address_; }
    const std::string& device() const { return device_; }
    const std::string& channel() const { return channel_; }
    const std::string& name() const { return name_; }

private:
    std::string address_;
    std::string device_;
    std::string channel_;
    std::string name_;
};

// Analog inputs: they also scale a trigger level and give the input range.
class functional_ain_channel : public functional_channel {
public:
    using functional_channel::functional_channel;
    // A user trigger level in device units.
    virtual double convert_level(double level) const = 0;
    // The value of the channel's "InputRange".
    virtual double device_range() const = 0;
};

class functional_ain_channel_voltage final : public functional_ain_channel {
public:
    functional_ain_channel_voltage(std::string address, std::string name, analog_channel_args args);
    double convert_sample(double value) const override;
    void convert_samples(double* values, std::size_t count, std::size_t stride) const override;
    double convert_level(double level) const override { return level * level_factor_; }
    double device_range() const override { return range_; }

private:
    analog_channel_args args_;
    double range_;
    double level_factor_;
    double sample_factor_;
};

class functional_ain_channel_current final : public functional_ain_channel {
public:
    // shunt: the channel's "Rsense" in ohms; the device gives amperes.
    functional_ain_channel_current(std::string address, std::string name, analog_channel_args args, double shunt);
    double convert_sample(double value) const override;
    void convert_samples(double* values, std::size_t count, std::size_t stride) const override;
    double convert_level(double level) const override { return level * level_factor_; }
    double device_range() const override { return range_; }
    double shunt() const { return shunt_; }

private:
    analog_channel_args args_;
    double shunt_;
    double range_;
    double level_factor_;
    double sample_factor_;
};

// Units change nothing; the range is always 10.
class functional_ain_channel_accel final : public functional_ain_channel {
public:
    static constexpr double kDeviceRange = 10.0;

    functional_ain_channel_accel(std::string address, std::string name, accel_channel_args args);
    double convert_sample(double value) const override;
    void convert_samples(double* values, std::size_t count, std::size_t stride) const override;
    double convert_level(double level) const override { return level * args_.sensitivity; }
    double device_range() const override { return kDeviceRange; }
    const accel_channel_args& args() const { return args_; }

private:
    accel_channel_args args_;
};

// The integer value's low 32 bits AND the mask, as a non-negative double. NaN
// and infinities give NaN; finite values beyond the 64-bit integers saturate.
class functional_din_channel final : public functional_channel {
public:
    functional_din_channel(std::string address, std::string name, std::uint32_t mask);
    double convert_sample(double value) const override;
    void convert_samples(double* values, std::size_t count, std::size_t stride) const override;
    std::uint32_t mask() const { return mask_; }

private:
    std::uint32_t mask_;
};

class functional_min_channel final : public functional_channel {
public:
    functional_min_channel(std::string address, std::string name, std::string source, int maximum);
    double convert_sample(double value) const override { return value; }
    void convert_samples(double*, std::size_t, std::size_t) const override {}
    const std::string& source() const { return source_; }
    int maximum() const { return maximum_; }

private:
    std::string source_;
    int maximum_;
};

// User values to device values, clamped to the user's range in device units.
class functional_aout_channel_voltage final : public functional_channel {
public:
    functional_aout_channel_voltage(std::string address, std::string name, analog_channel_args args);
    double convert_sample(double value) const override;
    void convert_samples(double* values, std::size_t count, std::size_t stride) const override;
    double output_min() const { return output_min_; }
    double output_max() const { return output_max_; }

private:
    analog_channel_args args_;
    double factor_;
    double output_min_;
    double output_max_;
};

}  // namespace qm_module

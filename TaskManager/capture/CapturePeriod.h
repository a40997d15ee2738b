#pragma once
// The capture's cycle: each refill reads one period of samples, so that a
// channel's block holds a period's values.
#include <algorithm>
#include <chrono>
#include <cstdint>

inline constexpr std::chrono::milliseconds kCapturePeriod{10};

// Periods in a second.
inline constexpr std::uint64_t kCyclesPerSecond = std::chrono::milliseconds(std::chrono::seconds(1)) / kCapturePeriod;

// Values per channel in one period at whole_hz samples a second (the whole
// hertz, fractions dropped), at least 1.
constexpr std::uint64_t ValuesPerCycle(std::uint64_t whole_hz)
{
    return std::max<std::uint64_t>(1, whole_hz / kCyclesPerSecond);
}

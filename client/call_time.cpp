/*
 * Turns a caller's time-out into the bounds of one call: After sets end and hard kCallMarginMs
 * apart, and RequestMs gives each request the larger of the time left and kMinRequestMs, capped
 * and kept kCallFinishMs short of hard.
 */
#include "client/call_time.h"

#include <algorithm>
#include <climits>
#include <cmath>

namespace {

using Clock = std::chrono::steady_clock;

Clock::time_point DeadlineAfter(int ms)
{
    const auto now = Clock::now();
    // INT_MAX ms is about 25 days: no overflow of the clock.
    return now + std::chrono::milliseconds(ms);
}

}  // namespace

int MillisecondsLeft(Clock::time_point deadline)
{
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now()).count();
    return static_cast<int>(std::clamp<long long>(left, 0, INT_MAX));
}

int TimeoutMilliseconds(double seconds)
{
    if (std::isnan(seconds) || seconds < 0) return -1;
    const double ms = std::trunc(seconds * 1000.0);
    return ms >= static_cast<double>(INT_MAX) ? INT_MAX : static_cast<int>(ms);
}

CallTime CallTime::After(int ms)
{
    const auto end = DeadlineAfter(ms);
    return {end, end + std::chrono::milliseconds(kCallMarginMs)};
}

int CallTime::RequestMs(int cap) const
{
    // Whole milliseconds only: a request may not end past the bound.
    const auto to_hard = std::chrono::floor<std::chrono::milliseconds>(hard - Clock::now()).count() - kCallFinishMs;
    const int within = static_cast<int>(std::clamp<long long>(to_hard, 0, INT_MAX));
    // With end past and hard 300 ms away, to_hard is 275 and the time left of 0 rises to 250, so a
    // cap of 1000 gives 250.
    return std::min({cap, std::max(MillisecondsLeft(end), kMinRequestMs), within});
}

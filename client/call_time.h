#pragma once
// The time a call of the library may take: its bounds, and what each request
// it makes may wait within them.
#include <chrono>

// A call with a time-out returns within it plus kCallMarginMs: a request the
// call needs after its time-out has run out (the check whether the task is
// gone) still gets up to kMinRequestMs, and every request ends
// kCallFinishMs before that bound, the time the call needs to return after
// its last one.
inline constexpr int kCallMarginMs = 500;
inline constexpr int kMinRequestMs = 250;
inline constexpr int kCallFinishMs = 25;

// The bounds of one call.
struct CallTime {
    std::chrono::steady_clock::time_point end;   // the caller's time-out
    std::chrono::steady_clock::time_point hard;  // end + kCallMarginMs
    static CallTime After(int ms);
    // What a request made now may wait, at most cap; it ends kCallFinishMs
    // before hard at the latest.
    int RequestMs(int cap) const;
    bool Over() const { return std::chrono::steady_clock::now() >= end; }
};

// Whole milliseconds from now to deadline, rounded up; 0 once it is past.
int MillisecondsLeft(std::chrono::steady_clock::time_point deadline);

// Milliseconds of a time-out in seconds, truncated; NaN and negative times
// give -1, times beyond an int give INT_MAX.
int TimeoutMilliseconds(double seconds);

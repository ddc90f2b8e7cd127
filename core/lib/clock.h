#pragma once
// Time as a parameter: code that waits or measures takes a Clock, so tests can
// run years of waiting in microseconds.

#include <chrono>

namespace orlavine {

class Clock {
public:
    using duration = std::chrono::steady_clock::duration;
    using time_point = std::chrono::steady_clock::time_point;

    virtual ~Clock() = default;
    virtual time_point now() = 0;
    virtual void sleep_for(duration d) = 0;
};

// The real monotonic clock.
Clock& steady_clock();

}  // namespace orlavine

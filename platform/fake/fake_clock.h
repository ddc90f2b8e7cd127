#pragma once
// A clock that only moves when someone sleeps on it or advances it, so waiting
// code runs at once and its waits can be checked.

#include <mutex>
#include <vector>

#include "core/lib/clock.h"

namespace orlavine::platform::fake {

class FakeClock final : public Clock {
public:
    time_point now() override {
        std::lock_guard guard(lock_);
        return now_;
    }
    void sleep_for(duration d) override {
        std::lock_guard guard(lock_);
        sleeps_.push_back(d);
        now_ += d;
    }
    void advance(duration d) {
        std::lock_guard guard(lock_);
        now_ += d;
    }
    std::vector<duration> sleeps() {
        std::lock_guard guard(lock_);
        return sleeps_;
    }

private:
    std::mutex lock_;
    time_point now_{};
    std::vector<duration> sleeps_;
};

}  // namespace orlavine::platform::fake

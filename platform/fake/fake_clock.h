#pragma once
// A clock that only moves when someone sleeps on it or advances it, so waiting
// code runs at once and its waits can be checked.

#include <functional>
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
        std::function<void(duration)> hook;
        {
            std::lock_guard guard(lock_);
            sleeps_.push_back(d);
            now_ += d;
            hook = hook_;
        }
        if (hook) hook(d);
    }
    // Called at the end of every sleep, after the time moved on, on the
    // sleeping thread: a test's way to act while the code under test waits.
    void on_sleep(std::function<void(duration)> hook) {
        std::lock_guard guard(lock_);
        hook_ = std::move(hook);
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
    std::function<void(duration)> hook_;
};

}  // namespace orlavine::platform::fake

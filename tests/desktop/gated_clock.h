#pragma once
// The real clock, except that a wait of `kHeld` or longer lasts until the test
// opens the gate. A step timed that far off (the paste's restore, with
// `before_restore` set to `kHeld`) then comes after the test's own steps
// instead of racing them on a loaded machine.

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "core/lib/clock.h"

namespace orlavine::desktop_test {

class GatedClock final : public orlavine::Clock {
public:
    static constexpr duration kHeld = std::chrono::hours(1);

    time_point now() override { return std::chrono::steady_clock::now(); }

    void sleep_for(duration d) override {
        // A step timed `kHeld` after some instant sleeps a little less.
        if (d < kHeld / 2) {
            std::this_thread::sleep_for(d);
            return;
        }
        std::unique_lock guard(lock_);
        ++waiting_;
        changed_.notify_all();
        changed_.wait(guard, [&] { return open_; });
        --waiting_;
    }

    // Lets every held wait end, and the later ones pass at once.
    void open() {
        {
            std::lock_guard guard(lock_);
            open_ = true;
        }
        changed_.notify_all();
    }

    // Whether a wait is held now, looking at most `limit`.
    bool holding(std::chrono::milliseconds limit) {
        std::unique_lock guard(lock_);
        return changed_.wait_for(guard, limit, [&] { return waiting_ > 0; });
    }

private:
    std::mutex lock_;
    std::condition_variable changed_;
    bool open_ = false;
    int waiting_ = 0;
};

}  // namespace orlavine::desktop_test

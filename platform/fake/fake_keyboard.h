#pragma once
// Key synthesis that records each key event with the time of the clock it was
// given and plays scripted failures. A failed event changes nothing.

#include <functional>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "core/lib/clock.h"
#include "platform/keyboard.h"

namespace orlavine::platform::fake {

class FakeKeyboard final : public Keyboard {
public:
    struct Event {
        SynthKey key;
        bool down;
        Clock::time_point at;
        bool operator==(const Event&) const = default;
    };

    void set_clock(Clock* clock) {
        std::lock_guard guard(lock_);
        clock_ = clock;
    }
    // Every press (down) or release (!down) of that key fails with this error.
    void fail(SynthKey key, bool down, std::string error) {
        std::lock_guard guard(lock_);
        failures_[{key, down}] = std::move(error);
    }
    // Called with every event that went through, as the focused application
    // would see it; not with the keyboard's lock held.
    void on_event(std::function<void(const Event&)> listener) {
        std::lock_guard guard(lock_);
        listener_ = std::move(listener);
    }
    // The events that went through, in order.
    std::vector<Event> events() const {
        std::lock_guard guard(lock_);
        return events_;
    }
    // Keys pressed and not released.
    std::set<SynthKey> held() const {
        std::lock_guard guard(lock_);
        return held_;
    }

    std::expected<void, std::string> press(SynthKey key) override { return send(key, true); }
    std::expected<void, std::string> release(SynthKey key) override { return send(key, false); }

private:
    std::expected<void, std::string> send(SynthKey key, bool down) {
        Event event{key, down, {}};
        std::function<void(const Event&)> listener;
        {
            std::lock_guard guard(lock_);
            if (auto it = failures_.find({key, down}); it != failures_.end()) return std::unexpected(it->second);
            event.at = clock_ ? clock_->now() : Clock::time_point{};
            events_.push_back(event);
            if (down) {
                held_.insert(key);
            } else {
                held_.erase(key);
            }
            listener = listener_;
        }
        if (listener) listener(event);
        return {};
    }

    mutable std::mutex lock_;
    Clock* clock_ = nullptr;
    std::map<std::pair<SynthKey, bool>, std::string> failures_;
    std::vector<Event> events_;
    std::set<SynthKey> held_;
    std::function<void(const Event&)> listener_;
};

}  // namespace orlavine::platform::fake

/*
 * Single-instance claims played without the system: `claim` records each caller's launch, keeps
 * its callback and returns the scripted role; `withdraw` counts and drops the callback, after
 * which `deliver` does nothing.
 */
#pragma once

#include <mutex>

#include "platform/single_instance.h"

namespace orlavine::platform::fake {

// Plays the scripted role and keeps the callback, so a test can deliver a
// second launch with `deliver`.
class FakeSingleInstance final : public SingleInstance {
public:
    std::expected<InstanceRole, std::string> role = InstanceRole::Primary;
    std::vector<SecondLaunch> claims;

    std::expected<InstanceRole, std::string> claim(const SecondLaunch& self,
                                                   std::function<void(SecondLaunch)> on_second) override {
        std::lock_guard guard(lock_);
        claims.push_back(self);
        // A later claim replaces the callback kept from an earlier one.
        on_second_ = std::move(on_second);
        return role;
    }
    void withdraw() override {
        std::lock_guard guard(lock_);
        ++withdrawals;
        on_second_ = nullptr;
    }
    int withdrawn() {
        std::lock_guard guard(lock_);
        return withdrawals;
    }
    void deliver(SecondLaunch launch) {
        std::function<void(SecondLaunch)> callback;
        {
            std::lock_guard guard(lock_);
            callback = on_second_;
        }
        // The callback is copied under the lock and called without it, so it may itself call
        // `claim` or `withdraw`.
        if (callback) callback(std::move(launch));
    }

private:
    std::mutex lock_;
    std::function<void(SecondLaunch)> on_second_;
    int withdrawals = 0;
};

}  // namespace orlavine::platform::fake

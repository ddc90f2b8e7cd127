/*
 * A System for tests whose answers come from public fields a test sets: a queue of random bytes,
 * an environment map, a configuration folder, an executable path and a FakeClock that clock()
 * hands out by reference. Only random_bytes and env take the mutex; config_dir and own_path return
 * their fields without it.
 */
#pragma once

#include <algorithm>
#include <deque>
#include <map>
#include <mutex>

#include "platform/fake/fake_clock.h"
#include "platform/system.h"

namespace orlavine::platform::fake {

class FakeSystem final : public System {
public:
    // Random bytes are served from this queue first, then as zeros.
    std::deque<std::uint8_t> random_script;
    std::map<std::string, std::string> environment;
    std::optional<std::filesystem::path> config;
    std::filesystem::path exe = "/opt/orlavine/orlavine";
    FakeClock fake_clock;

    // Bytes are taken from the front of the queue in order, and once it is empty the rest are 0.
    // For example, 4 bytes asked of the queue {7, 9} come out as 7, 9, 0, 0 and leave the queue
    // empty.
    void random_bytes(std::span<std::uint8_t> out) override {
        std::lock_guard guard(lock_);
        for (auto& b : out) {
            if (random_script.empty()) {
                b = 0;
            } else {
                b = random_script.front();
                random_script.pop_front();
            }
        }
    }
    std::optional<std::string> env(const std::string& name) override {
        std::lock_guard guard(lock_);
        auto it = environment.find(name);
        if (it == environment.end()) return std::nullopt;
        return it->second;
    }
    std::optional<std::filesystem::path> config_dir() override { return config; }
    std::filesystem::path own_path() override { return exe; }
    Clock& clock() override { return fake_clock; }

private:
    std::mutex lock_;
};

}  // namespace orlavine::platform::fake

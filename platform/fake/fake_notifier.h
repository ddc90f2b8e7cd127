/*
 * Records each notification instead of showing it, with its title, its body and the id of the
 * thread that asked for it, so a test can check both what was shown and from which thread.
 */
#pragma once

#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "platform/notifier.h"

namespace orlavine::platform::fake {

class FakeNotifier final : public Notifier {
public:
    struct Shown {
        std::string title;
        std::string body;
        std::thread::id thread;
    };

    void show(const std::string& title, const std::string& body) override {
        std::lock_guard guard(lock_);
        shown_.push_back({title, body, std::this_thread::get_id()});
    }
    std::vector<Shown> shown() const {
        std::lock_guard guard(lock_);
        return shown_;
    }

private:
    mutable std::mutex lock_;
    std::vector<Shown> shown_;
};

}  // namespace orlavine::platform::fake

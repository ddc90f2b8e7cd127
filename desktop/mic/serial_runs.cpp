#include "desktop/mic/serial_runs.h"

#include <utility>

namespace orlavine::desktop {

void SerialRuns::start(ThreadBody body) {
    std::optional<ThreadBody> replaced;
    {
        std::lock_guard guard(mutex_);
        if (running_) {
            replaced = std::exchange(waiting_, std::move(body));
            return;  // the replaced start is released outside the lock
        }
        running_ = true;
    }
    spawn_detached(name_, [this, body = std::move(body)]() mutable { run(std::move(body)); });
}

bool SerialRuns::running() {
    std::lock_guard guard(mutex_);
    return running_;
}

void SerialRuns::run(ThreadBody first) {
    ThreadBody next = std::move(first);
    for (;;) {
        next();
        next = nullptr;  // its captures go before the next run begins
        std::lock_guard guard(mutex_);
        if (!waiting_) {
            running_ = false;
            return;
        }
        next = std::move(*waiting_);
        waiting_.reset();
    }
}

}  // namespace orlavine::desktop

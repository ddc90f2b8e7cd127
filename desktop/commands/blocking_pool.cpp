#include "desktop/commands/blocking_pool.h"

#include "core/lib/spawn.h"

namespace orlavine::desktop {

BlockingPool::BlockingPool(std::chrono::milliseconds keep_idle) : keep_idle_(keep_idle) {}

BlockingPool::~BlockingPool() {
    std::unique_lock guard(lock_);
    stopping_ = true;
    wake_.notify_all();
    gone_.wait(guard, [&] { return threads_ == 0; });
}

void BlockingPool::submit(std::function<void()> job) {
    std::unique_lock guard(lock_);
    jobs_.push_back(std::move(job));
    // Every queued job needs a waiting thread of its own; threads still
    // starting find their job in the queue like idle ones.
    if (jobs_.size() <= idle_) {
        wake_.notify_one();
        return;
    }
    ++threads_;
    guard.unlock();
    // The pool is never destroyed while a thread may use it.
    spawn_detached("blocking pool", [this] { work(); });
}

std::size_t BlockingPool::threads() const {
    std::lock_guard guard(lock_);
    return threads_;
}

void BlockingPool::work() {
    std::unique_lock guard(lock_);
    for (;;) {
        if (jobs_.empty()) {
            ++idle_;
            bool woken = wake_.wait_for(guard, keep_idle_, [&] { return !jobs_.empty() || stopping_; });
            --idle_;
            if (!woken || jobs_.empty()) {
                --threads_;
                gone_.notify_all();
                return;
            }
        }
        auto job = std::move(jobs_.front());
        jobs_.pop_front();
        guard.unlock();
        job();
        job = nullptr;
        guard.lock();
    }
}

BlockingPool& command_pool() {
    static auto* pool = new BlockingPool();
    return *pool;
}

}  // namespace orlavine::desktop

#pragma once
// Threads for the blocking work of the pages' asynchronous commands. A job
// never waits behind another: an idle thread takes it, or a new one starts
// (a browser sign-in may hold its thread for minutes). Idle threads end after
// a while; threads are never joined.

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <mutex>

namespace orlavine::desktop {

class BlockingPool {
public:
    explicit BlockingPool(std::chrono::milliseconds keep_idle = std::chrono::seconds(10));
    // Waits for running jobs to end; the program's own pool is never destroyed.
    ~BlockingPool();
    BlockingPool(const BlockingPool&) = delete;
    BlockingPool& operator=(const BlockingPool&) = delete;

    // Runs the job on a pool thread. Stops the program with "failed to spawn
    // thread: blocking pool" when a needed thread cannot be started.
    void submit(std::function<void()> job);
    // Threads alive now, busy or idle.
    std::size_t threads() const;

private:
    void work();

    const std::chrono::milliseconds keep_idle_;
    mutable std::mutex lock_;
    std::condition_variable wake_;
    std::condition_variable gone_;
    bool stopping_ = false;
    std::deque<std::function<void()>> jobs_;
    std::size_t idle_ = 0;  // threads waiting for a job
    std::size_t threads_ = 0;
};

// The pool of the pages' commands; lives until the process ends.
BlockingPool& command_pool();

}  // namespace orlavine::desktop

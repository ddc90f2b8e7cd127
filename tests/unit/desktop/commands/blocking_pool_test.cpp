// The pool for blocking work grows when every thread is busy and shrinks when idle.

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <latch>
#include <thread>

#include "desktop/commands/blocking_pool.h"

namespace {

using namespace std::chrono_literals;

bool eventually(const std::function<bool()>& done) {
    auto deadline = std::chrono::steady_clock::now() + 30s;
    while (!done()) {
        if (std::chrono::steady_clock::now() > deadline) return false;
        std::this_thread::sleep_for(1ms);
    }
    return true;
}

TEST(BlockingPool, ManyBlockedJobsEachGetAThread) {
    orlavine::desktop::BlockingPool pool(50ms);
    constexpr int kJobs = 8;
    // Every job waits for all others to start: only possible when none queues.
    std::latch all_started(kJobs);
    std::latch all_done(kJobs);
    // Counted while every job runs: once they are done, idle threads may end.
    std::atomic<std::size_t> threads_while_running{0};
    for (int i = 0; i < kJobs; ++i) {
        pool.submit([&] {
            all_started.arrive_and_wait();
            threads_while_running.store(pool.threads());
            all_done.count_down();
        });
    }
    all_done.wait();
    EXPECT_GE(threads_while_running.load(), static_cast<std::size_t>(kJobs));
    EXPECT_TRUE(eventually([&] { return pool.threads() == 0; })) << "idle threads must end";
}

}  // namespace

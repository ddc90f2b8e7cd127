// Every thread starts through spawn: bodies that own move-only inputs, a
// stack of the size asked for, join and let go, and the one fatal path.

#include <pthread.h>

#include <gtest/gtest.h>

#include <future>
#include <memory>

#include "core/lib/spawn.h"

namespace orlavine {
namespace {

TEST(SpawnDetached, RunsABodyThatOwnsMoveOnlyInputs) {
    std::promise<int> done;
    auto result = done.get_future();
    auto value = std::make_unique<int>(42);
    spawn_detached("test", [value = std::move(value), done = std::move(done)]() mutable { done.set_value(*value); });
    EXPECT_EQ(result.get(), 42);
}

std::size_t own_stack_size() {
    pthread_attr_t attr;
    std::size_t size = 0;
    if (pthread_getattr_np(pthread_self(), &attr) == 0) {
        pthread_attr_getstacksize(&attr, &size);
        pthread_attr_destroy(&attr);
    }
    return size;
}

TEST(SpawnJoinable, StackOfTheSizeAskedFor) {
    constexpr std::size_t kAsked = 8 * 1024 * 1024;
    constexpr std::size_t kLarger = 3 * kAsked;
    std::size_t asked = 0;
    std::size_t larger = 0;
    spawn_joinable("test", [&] { asked = own_stack_size(); }, kAsked).join();
    spawn_joinable("test", [&] { larger = own_stack_size(); }, kLarger).join();
    EXPECT_GE(asked, kAsked);
    EXPECT_GE(larger, kLarger);
    EXPECT_LT(asked, kLarger) << "the size follows the request, not a fixed large default";
}

TEST(SpawnJoinable, JoinWaitsAndLettingGoLeavesTheThreadRunning) {
    bool ran = false;
    auto thread = spawn_joinable("test", [&ran] { ran = true; });
    EXPECT_TRUE(thread.joinable());
    thread.join();
    EXPECT_TRUE(ran);
    EXPECT_FALSE(thread.joinable());
    thread.join();  // a second join does nothing

    std::promise<void> go;
    std::promise<void> finished;
    auto finished_future = finished.get_future();
    {
        auto let_go = spawn_joinable("test", [wait = go.get_future(), &finished]() mutable {
            wait.get();
            finished.set_value();
        });
        JoinableThread moved = std::move(let_go);
        EXPECT_FALSE(let_go.joinable());
        EXPECT_TRUE(moved.joinable());
    }  // destroyed unjoined while its body still waits
    go.set_value();
    finished_future.get();
}

TEST(SpawnDeathTest, RefusedThreadStopsTheProgramNamingIt) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // More stack than the address space holds: refused by every system.
    constexpr std::size_t kHuge = std::size_t{1} << 50;
    EXPECT_EXIT(spawn_joinable("huge descriptor", [] {}, kHuge), ::testing::ExitedWithCode(101),
                "^unable to create thread with 1073741824MiB stack: huge descriptor\n$");
    EXPECT_EXIT(spawn_joinable("odd", [] {}, kHuge + 1), ::testing::ExitedWithCode(101),
                "^unable to create thread with a 1125899906842625 byte stack: odd\n$");
}

}  // namespace
}  // namespace orlavine

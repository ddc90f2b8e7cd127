/*
 * Checks that each set_look emits a "look" event carrying the look's name, updates current_look
 * and counts a generation, and that Done alone later returns to Idle after a 750 ms sleep. The
 * fixture points the dictation values at a fake clock and queues spawned bodies instead of running
 * them, so each test makes its changes first and only then lets the return to idle run.
 */
#include "desktop/dictation/look.h"

#include <deque>
#include <functional>

#include <gtest/gtest.h>

#include "desktop/dictation/dictation_values.h"
#include "platform/fake/fake_backend.h"
#include "platform/fake/fake_clock.h"

namespace orlavine::desktop {
namespace {

using namespace std::chrono_literals;
using platform::fake::EmittedEvent;

// Fresh values whose return to idle waits on a fake clock and whose threads
// are held back until the test runs them.
class LookTest : public ::testing::Test {
protected:
    LookTest() {
        fakes_.install();
        auto& values = reset_dictation_values_for_tests();
        values.clock = &clock_;
        // Spawned work only lands in the queue; nothing runs until run_threads, so a set made
        // before that always precedes the return.
        values.spawn = [this](std::function<void()> body) { threads_.push_back(std::move(body)); };
    }

    void run_threads() {
        // Checks for emptiness on each pass, so a body that spawns more work has it run too,
        // oldest first.
        while (!threads_.empty()) {
            auto body = std::move(threads_.front());
            threads_.pop_front();
            body();
        }
    }

    std::vector<std::string> looks_emitted() {
        std::vector<std::string> out;
        for (const auto& e : fakes_.shell->emitted()) {
            // Any emitted event other than "look" fails the test, and its payload is read as the
            // look's name.
            EXPECT_EQ(e.event, "look");
            out.push_back(e.payload.get<std::string>());
        }
        return out;
    }

    platform::fake::FakeBackend fakes_;
    platform::fake::FakeClock clock_;
    std::deque<std::function<void()>> threads_;
};

TEST_F(LookTest, EveryChangeEmitsItsName) {
    for (Look look : {Look::Recording, Look::Sending, Look::Idle, Look::Done}) set_look(look);
    EXPECT_EQ(looks_emitted(), (std::vector<std::string>{"recording", "sending", "idle", "done"}));
    EXPECT_EQ(current_look(), Look::Done);
    // Four calls after the reset give a generation of 4.
    EXPECT_EQ(look_generation(), 4u);
}

TEST_F(LookTest, DoneReturnsToIdleAfter750Ms) {
    set_look(Look::Done);
    ASSERT_EQ(threads_.size(), 1u) << "only done starts a return to idle";
    run_threads();
    EXPECT_EQ(clock_.sleeps(), (std::vector<Clock::duration>{750ms}));
    EXPECT_EQ(current_look(), Look::Idle);
    EXPECT_EQ(looks_emitted(), (std::vector<std::string>{"done", "idle"}));
    EXPECT_TRUE(threads_.empty()) << "idle starts nothing";
}

TEST_F(LookTest, ALookSetWithinThe750MsStays) {
    set_look(Look::Done);
    // The queued return then runs after Recording, leaves it standing and emits nothing.
    set_look(Look::Recording);
    run_threads();
    EXPECT_EQ(current_look(), Look::Recording);
    EXPECT_EQ(looks_emitted(), (std::vector<std::string>{"done", "recording"}));
}

TEST_F(LookTest, OnlyTheLatestDoneReturnsToIdle) {
    set_look(Look::Done);
    // Each Done queues a return, yet only one idle follows both.
    set_look(Look::Done);
    run_threads();
    EXPECT_EQ(looks_emitted(), (std::vector<std::string>{"done", "done", "idle"}));
}

}  // namespace
}  // namespace orlavine::desktop

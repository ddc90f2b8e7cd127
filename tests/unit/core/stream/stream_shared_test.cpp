// The acknowledgement bookkeeping, driven by a clock that only moves when told.

#include <gtest/gtest.h>

#include <chrono>

#include "core/stream/stream_shared.h"
#include "platform/fake/fake_clock.h"

namespace orlavine::core {
namespace {

using namespace std::chrono_literals;
using platform::fake::FakeClock;

// Each test gets a fake clock that moves only when advanced, a StreamShared bound to that clock,
// and a running total of the bytes sent so far.
struct StreamSharedTest : ::testing::Test {
    FakeClock clock;
    StreamShared shared{clock};
    // The value in sent is a cumulative end offset, not a per-call count. Two calls of send(100)
    // record offsets 100 and then 200, and ack passes this total as the sent count.
    std::uint64_t sent = 0;

    void send(std::uint64_t bytes) {
        sent += bytes;
        stream_record_sent(shared, sent);
    }
    void ack(std::uint64_t bytes) { stream_on_ack(shared, bytes, sent); }
    void wait(Clock::duration d) { clock.advance(d); }
    // Returns how long the stall clock has run, or nullopt while the clock is stopped.
    std::optional<Clock::duration> stalled_for() {
        if (!shared.stall_since) return std::nullopt;
        return clock.now() - *shared.stall_since;
    }
};

// Threshold: three times the slowest ack, at least 3 s and at most 8 s.
struct ThresholdCase {
    const char* name;
    std::optional<Clock::duration> ack_delay;  // none: no ack measured yet
    Clock::duration threshold;
};

// The threshold is three times max_ack_delay, held between 3 s and 8 s. For example, 200 ms gives
// 600 ms, which is raised to 3 s. A delay of 2 s gives exactly 6 s. A delay of 2.7 s gives 8.1 s,
// which is capped at 8 s.
TEST_F(StreamSharedTest, StallThresholdFollowsSlowestAck) {
    const ThresholdCase cases[] = {
        {"no ack yet", std::nullopt, 3s},
        {"fast acks", 200ms, 3s},
        {"acks of one second", 1s, 3s},
        {"acks of two seconds", 2s, 6s},
        {"acks of 2.7 s", 2700ms, 8s},
        {"acks slower than the cap", 10s, 8s},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Each case builds its own clock and state instead of using the fixture's, so no case
        // inherits the max_ack_delay of another.
        FakeClock clock;
        StreamShared s{clock};
        std::uint64_t sent = 0;
        // A single 100-byte send, acknowledged exactly ack_delay later, sets max_ack_delay. With
        // no ack measured, the threshold stays at its floor.
        if (c.ack_delay) {
            stream_record_sent(s, sent += 100);
            clock.advance(*c.ack_delay);
            stream_on_ack(s, 100, sent);
            ASSERT_EQ(s.max_ack_delay, *c.ack_delay);
        }
        // After the earlier ack nothing is outstanding, so this send starts the stall clock again
        // at the current instant.
        stream_record_sent(s, sent += 100);
        ASSERT_TRUE(s.stall_since);
        // The comparison is strict: at the threshold the stream is not stalled, and 1 ms later it
        // is.
        clock.advance(c.threshold);
        EXPECT_FALSE(stream_is_stalled(s)) << "exactly at the threshold is not yet stalled";
        clock.advance(1ms);
        EXPECT_TRUE(stream_is_stalled(s));
    }
}

// Here stall_min and stall_max replace the 3 s floor and 8 s cap. No ack has been measured, so the
// threshold is stall_min: not stalled at 30 ms, stalled at 31 ms.
TEST_F(StreamSharedTest, ThresholdsComeFromTheTimingRecord) {
    StreamTiming timing;
    timing.stall_min = 30ms;
    timing.stall_max = 80ms;
    StreamShared s{clock, timing};
    stream_record_sent(s, 10);
    clock.advance(30ms);
    EXPECT_FALSE(stream_is_stalled(s));
    clock.advance(1ms);
    EXPECT_TRUE(stream_is_stalled(s));
}

// With nothing sent, stall_since is never set, so even an hour produces no stall.
TEST_F(StreamSharedTest, NothingSentIsNeverStalled) {
    wait(1h);
    EXPECT_FALSE(stream_is_stalled(shared));
}

// The clock keeps the first send's instant. A later send only adds another unacked entry.
TEST_F(StreamSharedTest, FirstSendStartsTheClockLaterSendsLeaveIt) {
    send(100);
    auto started = clock.now();
    wait(1s);
    send(100);
    EXPECT_EQ(shared.stall_since, started);
    EXPECT_EQ(shared.unacked.size(), 2u);
}

TEST_F(StreamSharedTest, OneAckCoversSeveralSends) {
    send(100);  // t = 0
    wait(100ms);
    send(100);  // t = 100 ms
    wait(100ms);
    send(100);  // t = 200 ms
    wait(300ms);
    ack(250);  // covers the first two only
    // Entries whose end offset is at most 250 are removed. Offsets 100 and 200 go and 300 stays.
    // Their delays at t = 500 ms were 500 ms and 400 ms, so the maximum is 500 ms.
    ASSERT_EQ(shared.unacked.size(), 1u);
    EXPECT_EQ(shared.unacked.front().end_offset, 300u);
    EXPECT_EQ(shared.max_ack_delay, 500ms) << "the largest delay of the removed sends";
    EXPECT_EQ(shared.acked_bytes, 250u);
}

// The second ack's 100 ms delay does not replace the 2 s measured earlier.
TEST_F(StreamSharedTest, SlowerEarlierAckIsKeptAsMaximum) {
    send(100);
    wait(2s);
    ack(100);
    send(100);
    wait(100ms);
    ack(200);
    EXPECT_EQ(shared.max_ack_delay, 2s);
}

// The stall clock after an ack.
struct AckCase {
    const char* name;
    std::uint64_t ack;
    bool stall_running_before;
    enum { Stopped, Restarted, Kept } expect;
};

// Every case starts with 100 of 300 bytes acked and the clock restarted at t = 0, then acks again
// 1 s later. A stopped clock with bytes still outstanding is started even when the count did not
// move.
TEST_F(StreamSharedTest, AckMovesTheStallClock) {
    const AckCase cases[] = {
        {"everything acknowledged stops it", 300, true, AckCase::Stopped},
        {"count moved restarts it", 200, true, AckCase::Restarted},
        {"same count keeps a running clock", 100, true, AckCase::Kept},
        {"lower count keeps a running clock", 50, true, AckCase::Kept},
        {"same count starts a stopped clock", 100, false, AckCase::Restarted},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        FakeClock clock;
        StreamShared s{clock};
        stream_record_sent(s, 100);
        stream_record_sent(s, 300);
        stream_on_ack(s, 100, 300);  // acked 100 of 300: clock restarted at t = 0
        // Clearing stall_since gives a stopped clock while 200 bytes are still outstanding.
        if (!c.stall_running_before) s.stall_since.reset();
        auto before = s.stall_since;
        clock.advance(1s);
        stream_on_ack(s, c.ack, 300);
        switch (c.expect) {
            case AckCase::Stopped:
                EXPECT_FALSE(s.stall_since);
                break;
            case AckCase::Restarted:
                EXPECT_EQ(s.stall_since, clock.now());
                break;
            case AckCase::Kept:
                EXPECT_EQ(s.stall_since, before);
                break;
        }
        // A lower ack never lowers acked_bytes: 50 leaves it at 100.
        EXPECT_EQ(s.acked_bytes, std::max<std::uint64_t>(100, c.ack));
    }
}

// The 2 s ack delay measured here sets the threshold for the next send to 6 s.
TEST_F(StreamSharedTest, ClockStopsWhenAllAckedAndRestartsWithNextSend) {
    send(100);
    wait(2s);
    ack(100);
    EXPECT_FALSE(shared.stall_since);
    wait(10s);
    EXPECT_FALSE(stream_is_stalled(shared)) << "a quiet, fully acknowledged stream is not stalled";
    send(100);
    EXPECT_EQ(shared.stall_since, clock.now());
    wait(6s);
    EXPECT_FALSE(stream_is_stalled(shared)) << "threshold is now 3 x 2 s";
    wait(1ms);
    EXPECT_TRUE(stream_is_stalled(shared));
}

// An ack of 500 against 100 sent leaves acked_bytes ahead. After the next send, sent is only 200,
// so nothing counts as outstanding and the clock stays stopped.
TEST_F(StreamSharedTest, SendAfterPartialAckStartsClockOnlyWhenAhead) {
    send(100);
    ack(100);
    shared.stall_since.reset();
    // An ack that ran ahead of what this connection has sent (a replay):
    stream_on_ack(shared, 500, sent);
    send(100);  // sent = 200, acked = 500: nothing outstanding
    EXPECT_FALSE(shared.stall_since);
}

// all_acked_at needs acks to reach queued_bytes, here 300, not just the bytes sent so far. It is
// set by the first such ack, and a repeated ack of 300 leaves it unchanged.
TEST_F(StreamSharedTest, AllAckedAtIsSetOnceWhenQueuedAudioIsSentAndAcked) {
    shared.queued_bytes = 300;
    send(200);
    ack(200);
    EXPECT_FALSE(shared.all_acked_at) << "the handle queued more than was sent";
    send(100);
    wait(1s);
    ack(250);
    EXPECT_FALSE(shared.all_acked_at);
    ack(300);
    auto first = clock.now();
    EXPECT_EQ(shared.all_acked_at, first);
    wait(1s);
    ack(300);
    EXPECT_EQ(shared.all_acked_at, first) << "keeps its first instant";
}

}  // namespace
}  // namespace orlavine::core

// The wait for the stream's result after "end", timed by the session's clock:
// the socket below plays the server's messages, each after a pause, and moves
// the clock only while a read waits. So the silence limit and the cap on the
// whole wait are checked to the millisecond, however busy the machine.
//
// The program links this socket in place of the WebSocket one, so only the
// reader and what it calls are compiled with the real sources.

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <string>
#include <vector>

#include "core/stream/stream_connect.h"
#include "core/stream/stream_session.h"
#include "core/stream/stream_shared.h"
#include "core/stream/stream_socket.h"

namespace orlavine::core {
namespace {

using namespace std::chrono_literals;

class StepClock final : public Clock {
public:
    time_point now() override { return at; }
    void sleep_for(duration d) override { at += d; }
    time_point at{};
};

// A text message from the server, `after` the previous one (or "end").
struct Arrival {
    Clock::duration after;
    std::string text;
};

}  // namespace

struct StreamSocket::Impl {
    std::deque<Arrival> script;  // then silence
    StepClock* clock = nullptr;
};

StreamSocket::StreamSocket(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
StreamSocket::~StreamSocket() = default;

// As the WebSocket does: a read that runs out of time leaves the message on
// its way, to arrive that much sooner on the next read.
std::expected<SocketMessage, SocketReadError> StreamSocket::read(Clock::duration limit) {
    auto& script = impl_->script;
    if (script.empty() || script.front().after > limit) {
        impl_->clock->sleep_for(limit);
        if (!script.empty()) script.front().after -= limit;
        return std::unexpected(SocketReadError{true, "timed out"});
    }
    Arrival next = std::move(script.front());
    script.pop_front();
    impl_->clock->sleep_for(next.after);
    return SocketMessage{SocketMessage::Kind::Text, std::move(next.text)};
}

std::expected<void, std::string> StreamSocket::send_text(std::string_view, Clock::duration) { return {}; }
std::expected<void, std::string> StreamSocket::send_binary(std::span<const std::uint8_t>, Clock::duration) {
    return {};
}
void StreamSocket::close(Clock::duration) {}
bool StreamSocket::peer_closed() const { return false; }
void close_in_background(std::unique_ptr<StreamSocket>, Clock::duration) {}

// The reader never connects.
void spawn_stream_connect(const ApiClient&, const Sender<ConnectReport>&, std::uint32_t&, std::uint32_t&,
                          const StreamTiming&) {
    std::fprintf(stderr, "the result reader tried to connect\n");
    std::abort();
}

namespace {

const std::string kAck = R"({"bytes":4,"type":"ack"})";
const std::string kResult = R"({"body":"{\"text\":\"hello\"}","status":200,"type":"result"})";
const StreamResult kHello{200, R"({"text":"hello"})"};

// `count` acks, `gap` apart.
std::vector<Arrival> acks(int count, Clock::duration gap) { return std::vector<Arrival>(count, Arrival{gap, kAck}); }

std::vector<Arrival> operator+(std::vector<Arrival> a, const std::vector<Arrival>& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

struct Waited {
    StreamOutcome outcome;
    Clock::duration time;
};

// The reader's outcome for the server's script, and how long it waited.
Waited wait_for_result(const std::vector<Arrival>& script, Clock::duration result_read, Clock::duration result_limit) {
    StepClock clock;
    StreamTiming timing;
    timing.result_read = result_read;
    timing.result_limit = result_limit;
    StreamShared shared(clock, timing);
    auto impl = std::make_unique<StreamSocket::Impl>();
    impl->script.assign(script.begin(), script.end());
    impl->clock = &clock;
    StreamSocket socket(std::move(impl));
    auto outcome = read_stream_result(socket, shared, 4);
    return {std::move(outcome), clock.at - Clock::time_point{}};
}

TEST(StreamResultWait, SilenceLimitAndCapOnTheSessionClock) {
    struct Case {
        const char* name;
        std::vector<Arrival> script;
        StreamOutcome outcome;
        Clock::duration waited;
    } cases[] = {
        // 300 ms of silence end the wait; the 60 s cap is never reached.
        {"acks keep the wait alive past the silence limit", acks(6, 150ms) + std::vector<Arrival>{{150ms, kResult}},
         kHello, 1050ms},
        {"each gap just inside the limit", acks(3, 299ms) + std::vector<Arrival>{{299ms, kResult}}, kHello, 1196ms},
        {"silence after the acks ends the wait", acks(2, 100ms), std::unexpected(std::string("read: timed out")),
         500ms},
        {"a result after the silence limit comes too late", {{300ms, kAck}, {301ms, kResult}},
         std::unexpected(std::string("read: timed out")), 600ms},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto waited = wait_for_result(c.script, 300ms, 60s);
        EXPECT_EQ(waited.outcome, c.outcome);
        EXPECT_EQ(waited.time, c.waited);
    }
}

// Acks alone would keep the wait going for ever; the whole wait is capped.
TEST(StreamResultWait, EndlessAcksAreCapped) {
    struct Case {
        const char* name;
        std::vector<Arrival> script;
    } cases[] = {
        {"acks every 50 ms", acks(1000, 50ms)},
        // The last read is cut to what is left of the cap, and its silence
        // counts against the cap, not as the silence limit.
        {"acks until 600 ms, then silence", acks(3, 200ms)},
        {"the result one moment after the cap", acks(16, 50ms) + std::vector<Arrival>{{1ms, kResult}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto waited = wait_for_result(c.script, 300ms, 800ms);
        EXPECT_EQ(waited.outcome, std::unexpected(std::string("read: no result in time")));
        EXPECT_EQ(waited.time, 800ms);
    }
}

}  // namespace
}  // namespace orlavine::core

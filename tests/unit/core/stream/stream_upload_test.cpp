// The streamed upload end to end against the fake service's WebSocket
// endpoint, with every delay scaled down. Each test ends by checking that no
// stream thread and no socket outlived its stream.

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <stdexcept>
#include <thread>

#include "core/api/builtin_roots.h"
#include "core/stream/stream_connect.h"
#include "core/stream/stream_upload.h"
#include "platform/fake/fake_clock.h"
#include "tests/fake_service/fake_service_fixture.h"
#include "tests/fake_service/stream_service.h"

namespace orlavine::core {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using testing::FakeService;
using testing::StreamConnection;
using testing::StreamScript;
using testing::StreamService;
using Connections = std::vector<StreamConnection>;

constexpr auto kWait = 10s;  // upper bound for things that happen promptly

// Every delay is shrunk so the suite runs in seconds. Tests that need one particular limit change
// a field of the fixture's own copy before calling start(), because start() reads `timing` only at
// that moment.
StreamTiming fast_timing() {
    StreamTiming t;
    t.open_deadline = 1s;
    t.retry_pause = 30ms;
    t.connect_wait = 5ms;
    t.command_wait = 15ms;
    t.poll_read = 1ms;
    t.result_read = 2s;
    t.stall_min = 300ms;
    t.stall_max = 800ms;
    t.attempt_limit = 2s;
    t.send_limit = 2s;
    t.result_limit = 5s;
    t.close_limit = 300ms;
    return t;
}

// Copies the characters as raw bytes with no terminator, so bytes("head") is four bytes and counts
// as 4 in every offset the tests check.
std::vector<std::uint8_t> bytes(std::string_view text) { return {text.begin(), text.end()}; }

// Polls the real steady clock, not the fake one, every 2 ms. The predicate is checked once even
// when the timeout is zero, and false is returned only after the deadline has passed with the
// predicate still false.
template <typename Predicate>
bool eventually(Predicate ready, std::chrono::steady_clock::duration timeout = kWait) {
    auto until = std::chrono::steady_clock::now() + timeout;
    while (!ready()) {
        if (std::chrono::steady_clock::now() > until) return false;
        std::this_thread::sleep_for(2ms);
    }
    return true;
}

// The worker thread writes `connected`, so it is read under the shared lock like every other field
// of the shared record.
bool is_connected(StreamUpload& upload) {
    std::lock_guard guard(upload.shared->lock);
    return upload.shared->connected;
}

// Keeps only text frames, in arrival order, and drops the binary audio frames. The JSON control
// messages can then be compared as exact strings, key order included.
std::vector<std::string> texts(const StreamConnection& c) {
    std::vector<std::string> out;
    for (const auto& f : c.frames) {
        if (f.text) out.push_back(f.data);
    }
    return out;
}

// Gives an empty string when the message has no "type" key, so a missing type never matches
// "speculate" or "abort".
std::string type_of(const json& message) { return message.value("type", ""); }

// Each test gets the base fixture's fake service. The test root CA is put back to the empty
// setting before and after every test, so no test's trusted root carries over to another.
class StreamUploadTest : public testing::FakeServiceTest {
protected:
    StreamUploadTest() { set_test_root_ca(""); }

    // The leak check allows attempt_limit plus slack because a hung handshake attempt may run
    // until its own limit. The service is stopped only after the leak and protocol checks.
    void TearDown() override {
        // Attempts may hang until their own limit; nothing may hang longer.
        EXPECT_TRUE(eventually([] { return stream_live_threads() == 0 && stream_live_sockets() == 0; },
                               timing.attempt_limit + 5s))
            << "threads " << stream_live_threads() << ", sockets " << stream_live_sockets();
        // The stream service records every protocol rule the client broke, and any entry fails the
        // test.
        EXPECT_EQ(stream.violations(), std::vector<std::string>{});
        service.stop();
        set_test_root_ca("");
    }

    // Takes a fresh client and the fixture's current `timing`, so a test that changes a limit must
    // do so before this call. The defaults are style "en" and no token.
    StreamUpload start(std::optional<std::string> style_lang = "en",
                       std::optional<std::string> token = std::nullopt) {
        return start_stream_upload(client(std::move(token)), std::move(style_lang), steady_clock(), timing);
    }

    void wait_connected(StreamUpload& upload) { ASSERT_TRUE(eventually([&] { return is_connected(upload); })); }

    // Waits until the service has seen `n` audio bytes on connection `number`.
    void wait_audio(std::size_t number, std::size_t n) {
        // `number` is 1-based and counts every connection the service has seen. wait_audio(2, 10)
        // waits until the second connection has received at least 10 audio bytes.
        ASSERT_TRUE(stream.wait_until(
            [&](const Connections& all) { return all.size() >= number && all[number - 1].audio().size() >= n; }, kWait));
    }

    StreamTiming timing = fast_timing();
    // Bound to the base fixture's service, which is built first because it belongs to the base
    // class.
    StreamService stream{service};
};

// The result the fake service sends by default. Tests whose script leaves `result` alone expect
// exactly this.
const StreamResult kHello{200, R"({"text":"hello"})"};

// Trailing slashes are dropped and the stream path is appended. http becomes ws and https becomes
// wss, but only in lower case: "HTTPS" is left as it stands, and a ws or wss base passes through
// unchanged.
TEST(StreamUrl, FromBaseUrl) {
    struct Case {
        const char* base;
        const char* url;
    } cases[] = {
        {"https://api.example.test/", "wss://api.example.test/v1/transcribe/stream"},
        {"https://api.example.test//", "wss://api.example.test/v1/transcribe/stream"},
        {"http://127.0.0.1:8080", "ws://127.0.0.1:8080/v1/transcribe/stream"},
        {"HTTPS://api.example.test", "HTTPS://api.example.test/v1/transcribe/stream"},
        {"wss://api.example.test", "wss://api.example.test/v1/transcribe/stream"},
    };
    for (const auto& c : cases) EXPECT_EQ(stream_url(c.base), c.url) << c.base;
}

// "WEBMHEAD" is handed over before the socket opens and still arrives first. The speculate after
// "cluster1" reports 8+8 = 16 bytes, and End reports 16+2 = 18 bytes with speculated_bytes 16.
TEST_F(StreamUploadTest, StreamsEveryMessageInOrderAndReadsTheResult) {
    auto upload = start("fr", "secret-token");
    stream_send_audio(upload, bytes("WEBMHEAD"));
    wait_connected(upload);
    stream_send_audio(upload, bytes("cluster1"));
    stream_speculate(upload);
    stream_send_audio(upload, bytes("c2"));
    auto outcome = finish_stream_upload(std::move(upload), "key-1");
    ASSERT_TRUE(outcome) << outcome.error();
    EXPECT_EQ(*outcome, kHello);

    ASSERT_TRUE(stream.wait_until([](const Connections& all) { return all.size() == 1 && all[0].ended; }, kWait));
    auto c = stream.connections()[0];
    EXPECT_EQ(c.request.target, "/v1/transcribe/stream");
    EXPECT_EQ(c.request.header("User-Agent"), "Orlavine-Desktop/0.1.67 (Linux)");
    // The token travels in the start message, never in the handshake; no
    // extension is offered.
    auto names = c.request.header_names();
    // Header names are case-insensitive, so they are lowercased and sorted before comparing. The
    // exact set shows that no authorization or extension header is sent.
    for (auto& n : names) std::transform(n.begin(), n.end(), n.begin(), ::tolower);
    std::sort(names.begin(), names.end());
    EXPECT_EQ(names, (std::vector<std::string>{"connection", "host", "sec-websocket-key", "sec-websocket-version",
                                               "upgrade", "user-agent"}));
    // The Host header carries the port because the fake service listens on a non-default one.
    EXPECT_EQ(c.request.header("Host"), "127.0.0.1:" + std::to_string(service.port()));

    // Each message's keys appear in sorted order, which makes this a byte-exact comparison. The
    // first connection carries attempt 1, and the token rides only in the start message.
    EXPECT_EQ(texts(c), (std::vector<std::string>{
                            R"({"attempt":1,"device_id":"0b6f1a8e-3c2d-4f5a-9e7b-1c2d3e4f5a6b","ext_version":"0.1.67",)"
                            R"("mime":"audio/webm","style_lang":"fr","token":"secret-token","type":"start","ui_lang":"en"})",
                            R"({"bytes":16,"type":"speculate"})",
                            R"({"bytes":18,"idempotency_key":"key-1","speculated_bytes":16,"type":"end"})",
                        }));
    EXPECT_EQ(c.audio(), "WEBMHEADcluster1c2");
    // The Close frame is checked after the result has been read, so the connection ends with a
    // closing handshake rather than a dropped socket.
    EXPECT_TRUE(c.close_received) << "a Close frame follows the result";
}

// operator[] on a non-const json inserts null for a missing key, so the two null checks pass
// whether the key is absent or sent as null.
TEST_F(StreamUploadTest, SignedOutWithoutStyleAndClearedSpeculation) {
    auto upload = start(std::nullopt, std::nullopt);
    stream_send_audio(upload, bytes("head"));
    wait_connected(upload);
    stream_speculate(upload);
    stream_speculate(upload);  // no new audio: nothing more
    // Makes sure the single speculate at offset 4 has reached the service before more audio moves
    // the offset.
    wait_audio(1, 4);
    stream_send_audio(upload, bytes("more"));
    // After clearing, End reports 4+4 = 8 bytes and carries no speculated_bytes key.
    clear_speculation(upload);
    auto outcome = finish_stream_upload(std::move(upload), "k");
    ASSERT_TRUE(outcome) << outcome.error();

    auto messages = stream.connections()[0].messages();
    ASSERT_EQ(messages.size(), 3u);
    EXPECT_TRUE(messages[0]["style_lang"].is_null());
    EXPECT_TRUE(messages[0]["token"].is_null());
    EXPECT_EQ(messages[1], json::parse(R"({"bytes":4,"type":"speculate"})"));
    EXPECT_EQ(messages[2], json::parse(R"({"bytes":8,"idempotency_key":"k","type":"end"})"));
}

// The speculate is issued during the 200 ms handshake delay. It is never sent, not even after the
// socket opens, and clearing it afterwards leaves nothing to send.
TEST_F(StreamUploadTest, SpeculationWhileConnectingIsNotSentLater) {
    StreamScript slow;
    slow.handshake_delay = 200ms;
    stream.script(slow);
    auto upload = start();
    stream_send_audio(upload, bytes("head"));
    stream_speculate(upload);
    wait_connected(upload);
    clear_speculation(upload);
    auto outcome = finish_stream_upload(std::move(upload), "k");
    ASSERT_TRUE(outcome) << outcome.error();
    for (const auto& m : stream.connections()[0].messages()) EXPECT_NE(type_of(m), "speculate");
}

// script() here shapes only the first connection, and the second one gets default behaviour.
// Nothing is sent on the refused socket; the retry carries attempt 2 and replays all the audio.
TEST_F(StreamUploadTest, RefusedFirstAttemptIsRetriedAsAttemptTwo) {
    StreamScript refuse;
    refuse.handshake = StreamScript::Handshake::Refuse;
    stream.script(refuse);
    auto upload = start();
    stream_send_audio(upload, bytes("head"));
    wait_connected(upload);
    auto outcome = finish_stream_upload(std::move(upload), "k");
    ASSERT_TRUE(outcome) << outcome.error();

    auto all = stream.connections();
    ASSERT_EQ(all.size(), 2u);
    EXPECT_TRUE(all[0].frames.empty());
    EXPECT_EQ(all[1].messages()[0]["attempt"], 2);
    EXPECT_EQ(all[1].audio(), "head");
}

// The first handshake never answers, and a second attempt is started while it still hangs. That
// second attempt is the one that gets the audio, including "tail" sent after it connected.
TEST_F(StreamUploadTest, HungHandshakeIsOvertakenByAParallelAttempt) {
    StreamScript hang;
    hang.handshake = StreamScript::Handshake::Hang;
    stream.script(hang);
    auto upload = start();
    stream_send_audio(upload, bytes("head"));
    wait_connected(upload);
    stream_send_audio(upload, bytes("tail"));
    auto outcome = finish_stream_upload(std::move(upload), "k");
    ASSERT_TRUE(outcome) << outcome.error();

    auto all = stream.connections();
    ASSERT_EQ(all.size(), 2u);
    EXPECT_FALSE(all[0].accepted);
    EXPECT_EQ(all[1].messages()[0]["attempt"], 2);
    EXPECT_EQ(all[1].audio(), "headtail");
}

// End is issued during the 300 ms handshake delay and held until the socket opens. Its bytes are
// 4+4 = 8. The speculate was dropped while connecting, so End has no speculated_bytes.
TEST_F(StreamUploadTest, EndDuringTheFirstAttemptIsHeldUntilTheSocketOpens) {
    StreamScript slow;
    slow.handshake_delay = 300ms;
    stream.script(slow);
    auto upload = start();
    stream_send_audio(upload, bytes("head"));
    stream_send_audio(upload, bytes("body"));
    stream_speculate(upload);
    auto outcome = finish_stream_upload(std::move(upload), "held");
    ASSERT_TRUE(outcome) << outcome.error();
    EXPECT_EQ(*outcome, kHello);

    auto c = stream.connections().at(0);
    EXPECT_EQ(c.audio(), "headbody");
    auto messages = c.messages();
    ASSERT_EQ(messages.size(), 2u);
    EXPECT_EQ(type_of(messages[0]), "start");
    EXPECT_EQ(messages[1], json::parse(R"({"bytes":8,"idempotency_key":"held","type":"end"})"))
        << "a held End carries no speculated_bytes";
}

// The first handshake answers 503 after the delay. The held End reports that failure, prefixed
// "connect: ", and no second connection is made.
TEST_F(StreamUploadTest, HeldEndFailsWithTheFirstAttemptsFailure) {
    StreamScript slow_refusal;
    slow_refusal.handshake = StreamScript::Handshake::Status;
    slow_refusal.status = 503;
    slow_refusal.handshake_delay = 300ms;
    stream.script(slow_refusal);
    auto upload = start();
    stream_send_audio(upload, bytes("head"));
    auto outcome = finish_stream_upload(std::move(upload), "k");
    ASSERT_FALSE(outcome);
    EXPECT_TRUE(outcome.error().starts_with("connect: ")) << outcome.error();
    EXPECT_NE(outcome.error().find("503"), std::string::npos) << outcome.error();
    EXPECT_EQ(stream.connections().size(), 1u);
}

// default_script() makes every connection hang. With no audio at all, End is held on the first
// attempt and fails as open_timeout once the 300 ms open deadline passes.
TEST_F(StreamUploadTest, HeldEndFailsWithOpenTimeoutWhenTheDeadlinePasses) {
    timing.open_deadline = 300ms;
    StreamScript hang;
    hang.handshake = StreamScript::Handshake::Hang;
    stream.default_script(hang);
    auto upload = start();
    auto outcome = finish_stream_upload(std::move(upload), "k");
    EXPECT_EQ(outcome, std::unexpected(std::string("open_timeout")));
    EXPECT_EQ(stream.connections().size(), 1u) << "no second attempt for a held End";
}

// With audio queued, a second hung attempt starts before End. End then reports open_timeout, and
// neither hung connection ever received a frame.
TEST_F(StreamUploadTest, EndWhileALaterAttemptIsPendingFailsAtOnce) {
    timing.open_deadline = 300ms;
    StreamScript hang;
    hang.handshake = StreamScript::Handshake::Hang;
    stream.default_script(hang);
    auto upload = start();
    stream_send_audio(upload, bytes("head"));
    ASSERT_TRUE(stream.wait_for_connections(2, kWait));
    auto outcome = finish_stream_upload(std::move(upload), "k");
    EXPECT_EQ(outcome, std::unexpected(std::string("open_timeout")));
    for (const auto& c : stream.connections()) EXPECT_TRUE(c.frames.empty());
}

// The wait allows attempt_limit plus slack because the hung attempt may run to its own limit.
// Nothing, not even the start message, reaches the service.
TEST_F(StreamUploadTest, AbortWhileConnectingSendsNothing) {
    StreamScript hang;
    hang.handshake = StreamScript::Handshake::Hang;
    stream.script(hang);
    auto upload = start();
    stream_send_audio(upload, bytes("head"));
    ASSERT_TRUE(stream.wait_for_connections(1, kWait));
    abort_stream_upload(std::move(upload));
    ASSERT_TRUE(eventually([] { return stream_live_threads() == 0; }, timing.attempt_limit + 5s));
    auto all = stream.connections();
    ASSERT_EQ(all.size(), 1u);
    EXPECT_TRUE(all[0].frames.empty());
}

// The first connection never acks, so the client treats it as stalled and reconnects.
// wait_audio(2, 10) sees "headonetwo" replayed on the second connection before "three" is sent.
TEST_F(StreamUploadTest, NoAcksMeansReconnectWithFullReplay) {
    StreamScript silent;
    silent.acks = false;
    stream.script(silent);
    auto upload = start();
    stream_send_audio(upload, bytes("head"));
    stream_send_audio(upload, bytes("one"));
    wait_audio(1, 7);
    stream_send_audio(upload, bytes("two"));
    wait_audio(2, 10);
    stream_send_audio(upload, bytes("three"));
    auto outcome = finish_stream_upload(std::move(upload), "k");
    ASSERT_TRUE(outcome) << outcome.error();

    auto all = stream.connections();
    ASSERT_EQ(all.size(), 2u);
    EXPECT_EQ(all[1].messages()[0]["attempt"], 2);
    EXPECT_EQ(all[1].audio(), "headonetwothree");
    // End's bytes is 4+3+3+5 = 15. Offsets count from the start of the stream, not from the point
    // where the replay began.
    EXPECT_EQ(all[1].messages().back()["bytes"], 15) << "offsets count the replayed bytes";
}

// The service closes the first connection once it has six bytes, "abcdef". The test waits until
// those six bytes are replayed on connection two and the handle reports connected again before
// sending "ghi".
TEST_F(StreamUploadTest, CloseMidStreamMeansReconnectAndReplay) {
    StreamScript closing;
    closing.close_after_bytes = 6;
    stream.script(closing);
    auto upload = start();
    stream_send_audio(upload, bytes("abc"));
    stream_send_audio(upload, bytes("def"));
    wait_audio(2, 6);
    wait_connected(upload);
    stream_send_audio(upload, bytes("ghi"));
    auto outcome = finish_stream_upload(std::move(upload), "k");
    ASSERT_TRUE(outcome) << outcome.error();
    auto all = stream.connections();
    ASSERT_EQ(all.size(), 2u);
    EXPECT_EQ(all[1].audio(), "abcdefghi");
}

TEST_F(StreamUploadTest, FinishWhileReconnectingGivesTheFailureAtOnce) {
    // Both rounds share one service, so the connection count keeps growing. `number` adds 2 to the
    // count so far: the closing connection plus one hung reconnect.
    for (bool hold_after_close : {false, true}) {
        SCOPED_TRACE(hold_after_close ? "Close frame, connection left open" : "closing handshake");
        StreamScript closing;
        closing.close_after_bytes = 1;
        closing.hold_after_close = hold_after_close;
        stream.script(closing);
        StreamScript hang;
        hang.handshake = StreamScript::Handshake::Hang;
        stream.default_script(hang);
        auto upload = start();
        stream_send_audio(upload, bytes("abc"));
        auto number = stream.connections().size() + 2;
        ASSERT_TRUE(stream.wait_for_connections(number, kWait));
        // Finish is called only once the failure is recorded, so the outcome is the recorded
        // "closed" and finish does not wait on the hung reconnect.
        ASSERT_TRUE(eventually([&] {
            std::lock_guard guard(upload.shared->lock);
            return upload.shared->last_error.has_value();
        }));
        auto outcome = finish_stream_upload(std::move(upload), "k");
        EXPECT_EQ(outcome, std::unexpected(std::string("closed")));
        // The next round counts connections: the hung attempts must be gone.
        ASSERT_TRUE(eventually([] { return stream_live_threads() == 0; }, timing.attempt_limit + 5s));
    }
}

// The first connection is silent and every later one hangs. Once the handle is stalled, or the
// worker has already recorded no_ack, finish gives "no_ack" instead of waiting for a reconnect.
TEST_F(StreamUploadTest, FinishWhileStalledGivesNoAckAtOnce) {
    StreamScript silent;
    silent.acks = false;
    stream.script(silent);
    StreamScript hang;
    hang.handshake = StreamScript::Handshake::Hang;
    stream.default_script(hang);
    auto upload = start();
    stream_send_audio(upload, bytes("head"));
    wait_connected(upload);
    ASSERT_TRUE(eventually([&] {
        std::lock_guard guard(upload.shared->lock);
        return stream_is_stalled(*upload.shared) || upload.shared->last_error == "no_ack";
    }));
    auto outcome = finish_stream_upload(std::move(upload), "k");
    EXPECT_EQ(outcome, std::unexpected(std::string("no_ack")));
}

// A result that arrives right after start, before End, is skipped. The outcome is still the
// default result, and no reconnect happens.
TEST_F(StreamUploadTest, ResultBeforeEndIsIgnored) {
    StreamScript early;
    early.after_start = R"({"body":"early","status":201,"type":"result"})";
    stream.script(early);
    auto upload = start();
    stream_send_audio(upload, bytes("head"));
    wait_audio(1, 4);
    stream_send_audio(upload, bytes("more"));
    auto outcome = finish_stream_upload(std::move(upload), "k");
    ASSERT_TRUE(outcome) << outcome.error();
    EXPECT_EQ(*outcome, kHello);
    EXPECT_EQ(stream.connections().size(), 1u);
}

// Each ack after End restarts the 300 ms read wait. Six acks 150 ms apart span 900 ms in all, yet
// no single gap reaches the limit.
TEST_F(StreamUploadTest, AcksAfterEndKeepTheWaitAlive) {
    timing.result_read = 300ms;
    StreamScript slow_result;
    slow_result.acks_after_end = 6;
    slow_result.ack_interval = 150ms;  // 900 ms in all, each gap well inside the limit
    stream.script(slow_result);
    auto upload = start();
    stream_send_audio(upload, bytes("head"));
    auto outcome = finish_stream_upload(std::move(upload), "k");
    ASSERT_TRUE(outcome) << outcome.error();
    EXPECT_EQ(*outcome, kHello);
}

// After the second ack, 100 ms in, nothing more arrives. The next read then runs the full 300 ms
// and the upload fails with a read timeout.
TEST_F(StreamUploadTest, SilenceAfterEndEndsTheWait) {
    timing.result_read = 300ms;
    StreamScript no_result;
    no_result.acks_after_end = 2;
    no_result.ack_interval = 100ms;
    no_result.result.reset();
    stream.script(no_result);
    auto upload = start();
    stream_send_audio(upload, bytes("head"));
    auto outcome = finish_stream_upload(std::move(upload), "k");
    ASSERT_FALSE(outcome);
    EXPECT_EQ(outcome.error(), "read: timed out");
}

// Acks every 50 ms keep each read alive indefinitely, so only the 800 ms result_limit ends the
// wait. That limit gives its own error text, distinct from a read timeout.
TEST_F(StreamUploadTest, EndlessAcksAfterEndAreCapped) {
    timing.result_read = 300ms;
    timing.result_limit = 800ms;
    StreamScript endless;
    endless.acks_after_end = -1;
    endless.ack_interval = 50ms;
    stream.script(endless);
    auto upload = start();
    stream_send_audio(upload, bytes("head"));
    auto outcome = finish_stream_upload(std::move(upload), "k");
    EXPECT_EQ(outcome, std::unexpected(std::string("read: no result in time")));
}

// A string code in an error message becomes "server: <code>", any other code gives "server:
// error", and a Close after End gives "closed".
TEST_F(StreamUploadTest, CloseOrErrorAfterEnd) {
    struct Case {
        const char* name;
        std::optional<std::string> result;
        bool close;
        bool hold_after_close;
        std::string failure;
    } cases[] = {
        {"error with a code", R"({"code":"quota","type":"error"})", false, false, "server: quota"},
        {"error without a code", R"({"code":7,"type":"error"})", false, false, "server: error"},
        {"Close frame", std::nullopt, true, false, "closed"},
        // A peer that sends Close and never drops the connection: the Close
        // alone decides, not a read that runs out of time.
        {"Close frame, connection left open", std::nullopt, true, true, "closed"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        StreamScript script;
        script.result = c.result;
        script.close_after_end = c.close;
        script.hold_after_close = c.hold_after_close;
        stream.script(script);
        auto upload = start();
        stream_send_audio(upload, bytes("head"));
        auto outcome = finish_stream_upload(std::move(upload), "k");
        EXPECT_EQ(outcome, std::unexpected(c.failure));
    }
}

// Status must be a JSON integer from 0 to 65535, and anything else reads as 500. A body that is
// missing or not a string reads as empty.
TEST_F(StreamUploadTest, ResultStatusAndBodyAreReadStrictly) {
    struct Case {
        const char* result;
        StreamResult expected;
    } cases[] = {
        {R"({"body":"x","status":204,"type":"result"})", {204, "x"}},
        {R"({"body":"x","type":"result"})", {500, "x"}},
        {R"({"body":"x","status":-1,"type":"result"})", {500, "x"}},
        {R"({"body":"x","status":"200","type":"result"})", {500, "x"}},
        {R"({"body":"x","status":200.5,"type":"result"})", {500, "x"}},
        // Not cut down to 16 bits: 65736 would otherwise read as 200.
        {R"({"body":"x","status":65736,"type":"result"})", {500, "x"}},
        {R"({"body":"x","status":65535,"type":"result"})", {65535, "x"}},
        {R"({"status":200,"type":"result"})", {200, ""}},
        {R"({"body":{"text":"x"},"status":200,"type":"result"})", {200, ""}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.result);
        StreamScript script;
        script.result = c.result;
        stream.script(script);
        auto upload = start();
        stream_send_audio(upload, bytes("head"));
        EXPECT_EQ(finish_stream_upload(std::move(upload), "k"), c.expected);
    }
}

// A text frame that is not JSON is skipped. With no acks after End, the one odd ack is followed by
// silence, and the 300 ms read wait expires.
TEST_F(StreamUploadTest, OddServerMessagesAreIgnored) {
    StreamScript odd;
    odd.after_start = "not json";
    odd.acks_after_end = 0;
    odd.result = R"({"type":"ack","bytes":-5})";  // counts as 0; then silence
    stream.script(odd);
    timing.result_read = 300ms;
    auto upload = start();
    stream_send_audio(upload, bytes("head"));
    wait_audio(1, 4);
    auto outcome = finish_stream_upload(std::move(upload), "k");
    EXPECT_EQ(outcome, std::unexpected(std::string("read: timed out")));
}

// Every connection answers 502. After eight failed attempts no ninth is started, and the last
// connect failure is what finish reports.
TEST_F(StreamUploadTest, EightFailedAttemptsReportTheLastConnectFailure) {
    StreamScript refuse;
    refuse.handshake = StreamScript::Handshake::Status;
    refuse.status = 502;
    stream.default_script(refuse);
    auto upload = start();
    stream_send_audio(upload, bytes("head"));
    ASSERT_TRUE(stream.wait_for_connections(8, kWait));
    auto shared = upload.shared;
    // Waits until every socket is closed and the eighth connection has ended, so finish sees the
    // settled failure.
    ASSERT_TRUE(eventually([&] {
        return stream_live_sockets() == 0 && stream.connections().back().ended;
    }));
    auto outcome = finish_stream_upload(std::move(upload), "k");
    ASSERT_FALSE(outcome);
    EXPECT_EQ(outcome.error(), "connect: HTTP status 502");
    ASSERT_TRUE(eventually([] { return stream_live_threads() == 0; }));
    EXPECT_EQ(stream.connections().size(), 8u);
}

// Abort on an open connection sends an abort message as the last text frame and then a Close
// frame.
TEST_F(StreamUploadTest, AbortWhileConnectedSendsAbortAndClose) {
    auto upload = start();
    stream_send_audio(upload, bytes("head"));
    wait_connected(upload);
    abort_stream_upload(std::move(upload));
    ASSERT_TRUE(stream.wait_until([](const Connections& all) { return all[0].ended; }, kWait));
    auto c = stream.connections()[0];
    EXPECT_EQ(type_of(c.messages().back()), "abort");
    EXPECT_TRUE(c.close_received);
}

// Dropping the handle at the end of the scope still ends the connection, but with neither an abort
// message nor a Close frame.
TEST_F(StreamUploadTest, DroppedHandleEndsTheStreamWithoutAbort) {
    {
        auto upload = start();
        stream_send_audio(upload, bytes("head"));
        wait_connected(upload);
    }
    ASSERT_TRUE(stream.wait_until([](const Connections& all) { return all[0].ended; }, kWait));
    auto c = stream.connections()[0];
    for (const auto& m : c.messages()) EXPECT_NE(type_of(m), "abort");
    EXPECT_FALSE(c.close_received);
}

// A server error while streaming stops the stream, but its outcome waits for
// the handle's End or Abort.
TEST_F(StreamUploadTest, ServerErrorIsReportedOnlyAfterEndOrAbort) {
    // Drives stream_worker_main directly with its own channel and shared record, bypassing
    // start_stream_upload. Connections from the first round still count, so `number` is one past
    // the count so far.
    for (bool abort : {false, true}) {
        SCOPED_TRACE(abort ? "abort" : "end");
        StreamScript failing;
        failing.error_after_bytes = 4;
        failing.error_code = "quota";
        stream.script(failing);
        auto [commands, receiver] = make_channel<StreamCommand>();
        auto shared = std::make_shared<StreamShared>(steady_clock(), timing);
        // The receiver is moved into a shared_ptr that the lambda owns, and the worker thread
        // moves it out into stream_worker_main.
        StreamWorker worker([&, receiver = std::make_shared<Receiver<StreamCommand>>(std::move(receiver))] {
            return stream_worker_main(client(), "en", std::move(*receiver), shared);
        });
        commands.send({StreamCommand::Audio{bytes("head")}});
        auto number = stream.connections().size() + 1;
        wait_audio(number, 4);
        // Give the session time to read the error (it polls every few ms).
        std::this_thread::sleep_for(300ms);
        // Audio after the error is discarded, and nothing ends the stream yet.
        commands.send({StreamCommand::Audio{bytes("more")}});
        std::this_thread::sleep_for(300ms);
        // After the server error there is no reconnect, and the later "more" never reaches the
        // service.
        EXPECT_EQ(stream.connections().size(), number);
        EXPECT_EQ(stream.connections().back().audio(), "head");
        // The worker thread is the only live stream thread; it stays blocked on the channel until
        // End or Abort arrives.
        EXPECT_EQ(stream_live_threads(), 1) << "the worker is still waiting";
        if (abort) {
            commands.send({StreamCommand::Abort{}});
        } else {
            commands.send({StreamCommand::End{std::nullopt, "k"}});
        }
        // End and Abort alike only release the stored server error; neither replaces it.
        EXPECT_EQ(worker.join(), std::unexpected(std::string("server: quota")));
    }
}

// The handle's own bookkeeping.
// A handle without a worker, its command channel read directly.
struct LoneHandle {
    // A StreamUpload with a command channel but no worker, whose shared record runs on the fake
    // clock. Tests advance time by hand and read the handle's commands straight from `receiver`.
    LoneHandle() {
        auto [tx, rx] = make_channel<StreamCommand>();
        upload.commands = std::move(tx);
        receiver = std::move(rx);
        upload.shared = std::make_shared<StreamShared>(clock);
    }
    // Drains, without blocking, every command queued so far, so each call sees only what was sent
    // since the last one.
    std::vector<StreamCommand> taken() {
        std::vector<StreamCommand> out;
        while (auto c = receiver.try_recv()) out.push_back(std::move(*c));
        return out;
    }
    platform::fake::FakeClock clock;
    StreamUpload upload;
    Receiver<StreamCommand> receiver;
};

struct HandleTest : ::testing::Test, LoneHandle {};

// An empty chunk queues no command, counts no bytes, and keeps the all-acked time.
TEST_F(HandleTest, EmptyChunkChangesNothing) {
    upload.shared->all_acked_at = clock.now();
    stream_send_audio(upload, {});
    EXPECT_EQ(upload.bytes_sent, 0u);
    EXPECT_TRUE(upload.shared->all_acked_at);
    EXPECT_TRUE(taken().empty());
}

// Before connecting, a chunk raises queued_bytes and clears all_acked_at but starts no stall
// clock. Once connected, the first chunk starts it. Bytes sum to 3+2+1 = 6.
TEST_F(HandleTest, AudioHandOverUpdatesTheSharedRecord) {
    upload.shared->all_acked_at = clock.now();
    stream_send_audio(upload, bytes("abc"));
    EXPECT_EQ(upload.shared->queued_bytes, 3u);
    EXPECT_FALSE(upload.shared->all_acked_at);
    EXPECT_FALSE(upload.shared->stall_since) << "not connected: no stall clock";

    upload.shared->connected = true;
    clock.advance(1s);
    stream_send_audio(upload, bytes("de"));
    EXPECT_EQ(upload.shared->stall_since, clock.now());
    auto started = clock.now();
    clock.advance(1s);
    stream_send_audio(upload, bytes("f"));
    EXPECT_EQ(upload.shared->stall_since, started) << "a running stall clock is left alone";
    EXPECT_EQ(upload.bytes_sent, 6u);
    EXPECT_EQ(upload.shared->queued_bytes, 6u);
    auto commands = taken();
    ASSERT_EQ(commands.size(), 3u);
    // commands[1] is the second audio command, "de", so audio is queued in the order it was handed
    // over.
    EXPECT_EQ(std::get<StreamCommand::Audio>(commands[1].value).bytes, bytes("de"));
}

// Speculate needs audio and sends at most once per audio position. With 3 bytes sent, two calls
// give one command and speculated_bytes 3.
TEST_F(HandleTest, SpeculateOnlyOncePerAudioPosition) {
    stream_speculate(upload);
    EXPECT_TRUE(taken().empty()) << "no audio yet";
    stream_send_audio(upload, bytes("abc"));
    stream_speculate(upload);
    stream_speculate(upload);
    EXPECT_EQ(upload.speculated_bytes, 3u);
    EXPECT_EQ(taken().size(), 2u) << "audio and one speculate";
    clear_speculation(upload);
    EXPECT_FALSE(upload.speculated_bytes);
    stream_speculate(upload);
    EXPECT_EQ(taken().size(), 1u) << "after clearing, the same position may be marked again";
}

// Each case gets a fresh handle. stall_since is set and the fake clock moved 1 ms past stall_min,
// which counts as stalled. In every case finish queues exactly one command, Abort, and no End.
TEST_F(HandleTest, FinishGivesUpAtOnceWhenStalledOrBetweenConnections) {
    struct Case {
        const char* name;
        bool connected;
        std::optional<std::string> last_error;
        bool stalled;
        std::string reason;
    } cases[] = {
        {"stalled", true, std::nullopt, true, "no_ack"},
        {"stalled wins over a failure", false, "closed", true, "no_ack"},
        {"reconnecting after a failure", false, "connect: refused", false, "connect: refused"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        LoneHandle fresh;
        auto& shared = *fresh.upload.shared;
        shared.connected = c.connected;
        shared.last_error = c.last_error;
        if (c.stalled) {
            shared.stall_since = fresh.clock.now();
            fresh.clock.advance(shared.timing.stall_min + 1ms);
        }
        auto outcome = finish_stream_upload(std::move(fresh.upload), "k");
        EXPECT_EQ(outcome, std::unexpected(c.reason));
        auto commands = fresh.taken();
        ASSERT_EQ(commands.size(), 1u);
        EXPECT_TRUE(std::holds_alternative<StreamCommand::Abort>(commands[0].value));
    }
}

// The worker returns a fixed result without reading any commands. The third queued command is the
// End, and it carries the 3 speculated bytes and the idempotency key.
TEST_F(HandleTest, FinishSendsEndAndWaitsForTheWorker) {
    upload.worker = StreamWorker([]() -> StreamOutcome { return StreamResult{201, "done"}; });
    stream_send_audio(upload, bytes("abc"));
    stream_speculate(upload);
    auto outcome = finish_stream_upload(std::move(upload), "key");
    EXPECT_EQ(outcome, (StreamResult{201, "done"}));
    auto commands = taken();
    ASSERT_EQ(commands.size(), 3u);
    auto& end = std::get<StreamCommand::End>(commands[2].value);
    EXPECT_EQ(end.speculated_bytes, 3u);
    EXPECT_EQ(end.idempotency_key, "key");
}

// With an outcome channel given, the worker's outcome is already on the channel when finish
// returns.
TEST_F(HandleTest, FinishDeliversOnTheOutcomeChannel) {
    upload.worker = StreamWorker([]() -> StreamOutcome { return std::unexpected(std::string("closed")); });
    auto [tx, rx] = make_channel<StreamOutcome>();
    finish_stream_upload(std::move(upload), "key", tx);
    auto delivered = rx.try_recv();
    ASSERT_TRUE(delivered);
    EXPECT_EQ(*delivered, StreamOutcome(std::unexpected(std::string("closed"))));
}

// An exception thrown in the worker becomes the "stream thread failed" outcome, and the thread
// still counts itself out.
TEST(StreamWorkerTest, FaultInTheWorkerIsReported) {
    StreamWorker worker([]() -> StreamOutcome { throw std::runtime_error("broken"); });
    EXPECT_EQ(worker.join(), std::unexpected(std::string("stream thread failed")));
    EXPECT_TRUE(eventually([] { return stream_live_threads() == 0; }));
}

// The connection attempt on its own.
class StreamSocketTest : public StreamUploadTest {};

// Each scripted redirect uses one connection, alternating a 301 to an absolute URL with a 307 to a
// relative path. Three redirects plus the final default handshake make four connections. With four
// redirects, the fourth is not followed.
TEST_F(StreamSocketTest, RedirectsAreFollowedThreeTimesNotFour) {
    for (int redirects : {3, 4}) {
        SCOPED_TRACE(redirects);
        auto before = stream.connections().size();
        for (int i = 0; i < redirects; ++i) {
            StreamScript redirect;
            redirect.handshake = StreamScript::Handshake::Redirect;
            redirect.status = i % 2 ? 307 : 301;
            redirect.location = i % 2 ? "/v1/transcribe/stream?hop=" + std::to_string(i)
                                      : "http://127.0.0.1:" + std::to_string(service.port()) + "/v1/transcribe/stream";
            stream.script(redirect);
        }
        auto socket = open_stream_socket(client(), timing);
        if (redirects == 3) {
            EXPECT_TRUE(socket) << socket.error();
            // reset() drops the held socket so the live-socket count can reach zero in the wait
            // below.
            socket->reset();
            EXPECT_EQ(stream.connections().size() - before, 4u);
        } else {
            EXPECT_EQ(socket, std::unexpected(std::string("too many redirects")));
            EXPECT_EQ(stream.connections().size() - before, 4u);
        }
        ASSERT_TRUE(eventually([] { return stream_live_sockets() == 0; }));
    }
}

// A CR LF inside the version would inject a header, so it is refused before any connection. An ftp
// scheme and a URL without a host are refused before connecting too.
TEST_F(StreamSocketTest, BadUserAgentAndBadUrlFailBeforeConnecting) {
    auto c = client();
    c.ext_version = "1.0\r\nX-Evil: 1";
    EXPECT_EQ(open_stream_socket(c, timing), std::unexpected(std::string("bad user agent")));
    c = client();
    c.base_url = "ftp://127.0.0.1";
    EXPECT_FALSE(open_stream_socket(c, timing));
    c.base_url = "http://";
    EXPECT_FALSE(open_stream_socket(c, timing));
    EXPECT_TRUE(stream.connections().empty());
}

// attempt_limit alone ends an attempt whose handshake never answers, and the socket is closed so
// the service sees the connection end.
TEST_F(StreamSocketTest, AnAttemptHasALimitOfItsOwn) {
    timing.attempt_limit = 300ms;
    StreamScript hang;
    hang.handshake = StreamScript::Handshake::Hang;
    stream.script(hang);
    auto socket = open_stream_socket(client(), timing);
    EXPECT_EQ(socket, std::unexpected(std::string("timed out")));
    ASSERT_TRUE(stream.wait_until([](const Connections& all) { return all.size() == 1 && all[0].ended; }, kWait))
        << "the service saw the connection go";
}

// The service never reads, so once the socket buffers fill, a 1 MiB send cannot finish within 200
// ms. After that timeout even a small text send fails.
TEST_F(StreamSocketTest, ASendThatCannotFinishBreaksTheConnection) {
    StreamScript deaf;
    deaf.read = false;
    stream.script(deaf);
    auto socket = open_stream_socket(client(), timing);
    ASSERT_TRUE(socket) << socket.error();
    std::vector<std::uint8_t> chunk(1 << 20, 0x55);
    std::expected<void, std::string> sent;
    for (int i = 0; i < 256 && sent; ++i) sent = (*socket)->send_binary(chunk, 200ms);
    EXPECT_EQ(sent, std::unexpected(std::string("timed out")));
    EXPECT_FALSE((*socket)->send_text("{}", 200ms)) << "the connection stays broken";
}

// The ack comes 200 ms late. A 1 ms read times out with the timed_out flag set, and later reads on
// the same socket still receive the ack for the 4 audio bytes.
TEST_F(StreamSocketTest, ReadThatTimesOutLeavesTheStreamIntact) {
    StreamScript delayed;
    delayed.ack_delay = 200ms;
    stream.script(delayed);
    auto socket = open_stream_socket(client(), timing);
    ASSERT_TRUE(socket) << socket.error();
    auto& s = **socket;
    ASSERT_TRUE(s.send_text(R"({"type":"start"})", 1s));
    ASSERT_TRUE(s.send_binary(bytes("abcd"), 1s));
    auto first = s.read(1ms);
    ASSERT_FALSE(first);
    EXPECT_TRUE(first.error().timed_out);
    std::expected<SocketMessage, SocketReadError> message;
    for (int i = 0; i < 1000; ++i) {
        message = s.read(10ms);
        if (message || !message.error().timed_out) break;
    }
    ASSERT_TRUE(message);
    EXPECT_EQ(message->kind, SocketMessage::Kind::Text);
    EXPECT_EQ(json::parse(message->data), json::parse(R"({"bytes":4,"type":"ack"})"));
}

// Runs against a TLS fake service and builds its own client. There is no constructor reset, so
// each test sets the trusted root it needs.
class SecureStreamTest : public ::testing::Test {
protected:
    void TearDown() override {
        EXPECT_TRUE(eventually([] { return stream_live_threads() == 0 && stream_live_sockets() == 0; }));
        EXPECT_EQ(stream.violations(), std::vector<std::string>{});
        service.stop();
        set_test_root_ca("");
    }
    ApiClient client() {
        ApiClient c;
        c.base_url = service.base_url();
        c.ext_version = "0.1.67";
        c.device_id = "d";
        c.ui_lang = "en";
        return c;
    }
    FakeService service{FakeService::Options{.tls = true}};
    StreamService stream{service};
    StreamTiming timing = fast_timing();
};

// With the service's CA as the trusted root, the whole upload runs over TLS.
TEST_F(SecureStreamTest, StreamsOverTlsWithTheTrustedRoots) {
    set_test_root_ca(service.certificates()->ca_cert_pem);
    auto upload = start_stream_upload(client(), std::nullopt, steady_clock(), timing);
    stream_send_audio(upload, bytes("head"));
    auto outcome = finish_stream_upload(std::move(upload), "k");
    ASSERT_TRUE(outcome) << outcome.error();
    EXPECT_EQ(*outcome, kHello);
    EXPECT_TRUE(stream.connections().at(0).request.tls);
}

// Over TLS the end of a connection after a Close includes the TLS close.
TEST_F(SecureStreamTest, CloseAfterEndFromAPeerThatKeepsTheConnection) {
    // The peer sends Close after End and keeps the connection open. Over TLS the outcome is still
    // "closed".
    set_test_root_ca(service.certificates()->ca_cert_pem);
    StreamScript script;
    script.close_after_end = true;
    script.hold_after_close = true;
    stream.script(script);
    auto upload = start_stream_upload(client(), std::nullopt, steady_clock(), timing);
    stream_send_audio(upload, bytes("head"));
    EXPECT_EQ(finish_stream_upload(std::move(upload), "k"), std::unexpected(std::string("closed")));
}

// Without the service's CA as the test root, opening fails with an error that mentions the
// certificate.
TEST_F(SecureStreamTest, UntrustedServerIsRefused) {
    set_test_root_ca("");
    auto socket = open_stream_socket(client(), timing);
    ASSERT_FALSE(socket);
    EXPECT_NE(socket.error().find("certificate"), std::string::npos) << socket.error();
}

// A redirect from wss to ws is refused and not followed, so the service sees only the one
// connection.
TEST_F(SecureStreamTest, RedirectFromWssToWsIsRefused) {
    set_test_root_ca(service.certificates()->ca_cert_pem);
    StreamScript redirect;
    redirect.handshake = StreamScript::Handshake::Redirect;
    redirect.location = "ws://127.0.0.1:" + std::to_string(service.port()) + "/v1/transcribe/stream";
    stream.script(redirect);
    EXPECT_EQ(open_stream_socket(client(), timing), std::unexpected(std::string("redirect from wss to ws refused")));
    EXPECT_EQ(stream.connections().size(), 1u);
}

}  // namespace
}  // namespace orlavine::core

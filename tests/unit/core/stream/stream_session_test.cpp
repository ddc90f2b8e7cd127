// The streamed upload end to end: messages, connection attempts, replay after
// a lost connection, the wait for the result, and abort.

#include <gtest/gtest.h>

#include <atomic>
#include <stdexcept>

#include "tests/unit/core/stream/stream_upload_fixture.h"

namespace orlavine::core::stream_test {
namespace {

// stream_url maps http to ws and https to wss, drops trailing slashes before the path, and keeps a
// ws or wss scheme. The scheme match is case-sensitive, so an upper-case scheme is left as it is.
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
    // Each failure names the base it came from.
    for (const auto& c : cases) EXPECT_EQ(stream_url(c.base), c.url) << c.base;
}

TEST_F(StreamUploadTest, StreamsEveryMessageInOrderAndReadsTheResult) {
    auto upload = start("fr", "secret-token");
    // This chunk is sent before the socket is open and must still reach the server first.
    stream_send_audio(upload, bytes("WEBMHEAD"));
    wait_connected(upload);
    stream_send_audio(upload, bytes("cluster1"));
    // Marks position 16, after WEBMHEAD and cluster1.
    stream_speculate(upload);
    stream_send_audio(upload, bytes("c2"));
    auto outcome = finish_stream_upload(std::move(upload), "key-1");
    ASSERT_TRUE(outcome) << outcome.error();
    EXPECT_EQ(*outcome, kHello);

    // Request and frames are read only once the fake has recorded the connection as ended.
    ASSERT_TRUE(stream.wait_until([](const Connections& all) { return all.size() == 1 && all[0].ended; }, kWait));
    auto c = stream.connections()[0];
    EXPECT_EQ(c.request.target, "/v1/transcribe/stream");
    // The expected version comes from the build's version macro, joined in by string-literal
    // concatenation.
    EXPECT_EQ(c.request.header("User-Agent"), "Orlavine-Desktop/" ORLAVINE_VERSION " (Linux)");
    // The token travels in the start message, never in the handshake; no
    // extension is offered.
    auto names = c.request.header_names();
    // Names are lowered and sorted, so only the set of header names is compared.
    for (auto& n : names) std::transform(n.begin(), n.end(), n.begin(), ::tolower);
    std::sort(names.begin(), names.end());
    EXPECT_EQ(names, (std::vector<std::string>{"connection", "host", "sec-websocket-key", "sec-websocket-version",
                                               "upgrade", "user-agent"}));
    // Host carries the fake service's port.
    EXPECT_EQ(c.request.header("Host"), "127.0.0.1:" + std::to_string(service.port()));

    // Text messages in order: start with attempt 1, speculate at 16, then end at 18 bytes (16 plus
    // c2), which repeats the speculated position with the key.
    EXPECT_EQ(texts(c), (std::vector<std::string>{
                            R"({"attempt":1,"device_id":"0b6f1a8e-3c2d-4f5a-9e7b-1c2d3e4f5a6b","ext_version":")" ORLAVINE_VERSION R"(",)"
                            R"("mime":"audio/webm","style_lang":"fr","token":"secret-token","type":"start","ui_lang":"en"})",
                            R"({"bytes":16,"type":"speculate"})",
                            R"({"bytes":18,"idempotency_key":"key-1","speculated_bytes":16,"type":"end"})",
                        }));
    // The binary frames, joined, give every chunk in send order.
    EXPECT_EQ(c.audio(), "WEBMHEADcluster1c2");
    EXPECT_TRUE(c.close_received) << "a Close frame follows the result";
}

TEST_F(StreamUploadTest, SignedOutWithoutStyleAndClearedSpeculation) {
    // No style language and no token: both go out as JSON null.
    auto upload = start(std::nullopt, std::nullopt);
    stream_send_audio(upload, bytes("head"));
    wait_connected(upload);
    stream_speculate(upload);
    stream_speculate(upload);  // no new audio: nothing more
    // The speculate at 4 goes out before more audio is queued.
    wait_audio(1, 4);
    stream_send_audio(upload, bytes("more"));
    // Cleared after more audio, so the end at 8 bytes carries no speculated_bytes.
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

// The real clock, counting how often the session looked at it. While
// connecting, only the session reads it, once per pass, after taking the
// commands that came in.
class CountingClock final : public Clock {
public:
    // The counter is atomic because the session thread calls now() while the test thread polls
    // reads.
    time_point now() override {
        ++reads;
        return steady_clock().now();
    }
    void sleep_for(duration d) override { steady_clock().sleep_for(d); }
    std::atomic<int> reads{0};
};

TEST_F(StreamUploadTest, SpeculationWhileConnectingIsNotSentLater) {
    // A speculation the session has taken while connecting is dropped. One
    // still queued when the socket opens is taken while connected and sent,
    // rightly, so the handshake is held until the session has certainly
    // taken it: two more reads of the clock mean at least one whole pass
    // began after the speculation was queued.
    StreamScript slow;
    // The fake holds the handshake until this gate is set to true.
    slow.handshake_gate = std::make_shared<std::atomic<bool>>(false);
    stream.script(slow);
    static CountingClock clock;  // the stream thread may outlive a failed test
    // Started directly instead of through start, so the session runs on the counting clock.
    auto upload = start_stream_upload(client(), "en", clock, timing);
    stream_send_audio(upload, bytes("head"));
    // Queued while the handshake is held, so the session takes it while still connecting.
    stream_speculate(upload);
    auto reads = clock.reads.load();
    ASSERT_TRUE(eventually([&] { return clock.reads.load() >= reads + 2; }));
    slow.handshake_gate->store(true);
    wait_connected(upload);
    // Cleared so the end has no speculated position either, and only a speculate message could
    // show the dropped one.
    clear_speculation(upload);
    auto outcome = finish_stream_upload(std::move(upload), "k");
    ASSERT_TRUE(outcome) << outcome.error();
    for (const auto& m : stream.connections()[0].messages()) EXPECT_NE(type_of(m), "speculate");
}

TEST_F(StreamUploadTest, RefusedFirstAttemptIsRetriedAsAttemptTwo) {
    StreamScript refuse;
    // The refused attempt is the first of two connections, and the second one succeeds.
    refuse.handshake = StreamScript::Handshake::Refuse;
    stream.script(refuse);
    auto upload = start();
    stream_send_audio(upload, bytes("head"));
    wait_connected(upload);
    auto outcome = finish_stream_upload(std::move(upload), "k");
    ASSERT_TRUE(outcome) << outcome.error();

    auto all = stream.connections();
    ASSERT_EQ(all.size(), 2u);
    // The refused attempt carried no frames. The retry sends start with attempt 2 and the audio
    // queued before it.
    EXPECT_TRUE(all[0].frames.empty());
    EXPECT_EQ(all[1].messages()[0]["attempt"], 2);
    EXPECT_EQ(all[1].audio(), "head");
}

TEST_F(StreamUploadTest, HungHandshakeIsOvertakenByAParallelAttempt) {
    StreamScript hang;
    // The first handshake hangs, and a second attempt started alongside it is the one that carries
    // the stream.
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
    // Audio from before and after connecting arrives on the second connection in order.
    EXPECT_EQ(all[1].audio(), "headtail");
}

TEST_F(StreamUploadTest, EndDuringTheFirstAttemptIsHeldUntilTheSocketOpens) {
    StreamScript slow;
    // With the handshake 300 ms slow, end is called before the socket opens.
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
    // The speculate taken while connecting never goes out: only start and end reach the server.
    EXPECT_EQ(c.audio(), "headbody");
    auto messages = c.messages();
    ASSERT_EQ(messages.size(), 2u);
    EXPECT_EQ(type_of(messages[0]), "start");
    EXPECT_EQ(messages[1], json::parse(R"({"bytes":8,"idempotency_key":"held","type":"end"})"))
        << "a held End carries no speculated_bytes";
}

TEST_F(StreamUploadTest, HeldEndFailsWithTheFirstAttemptsFailure) {
    StreamScript slow_refusal;
    slow_refusal.handshake = StreamScript::Handshake::Status;
    // The first attempt fails with status 503 after 300 ms, while end is held.
    slow_refusal.status = 503;
    slow_refusal.handshake_delay = 300ms;
    stream.script(slow_refusal);
    auto upload = start();
    stream_send_audio(upload, bytes("head"));
    auto outcome = finish_stream_upload(std::move(upload), "k");
    ASSERT_FALSE(outcome);
    EXPECT_TRUE(outcome.error().starts_with("connect: ")) << outcome.error();
    EXPECT_NE(outcome.error().find("503"), std::string::npos) << outcome.error();
    // The held end takes that attempt's connect error, and no second connection is made.
    EXPECT_EQ(stream.connections().size(), 1u);
}

TEST_F(StreamUploadTest, HeldEndFailsWithOpenTimeoutWhenTheDeadlinePasses) {
    // Every handshake hangs past a 300 ms open deadline, and end is called with no audio sent.
    timing.open_deadline = 300ms;
    StreamScript hang;
    hang.handshake = StreamScript::Handshake::Hang;
    stream.default_script(hang);
    auto upload = start();
    auto outcome = finish_stream_upload(std::move(upload), "k");
    EXPECT_EQ(outcome, std::unexpected(std::string("open_timeout")));
    EXPECT_EQ(stream.connections().size(), 1u) << "no second attempt for a held End";
}

TEST_F(StreamUploadTest, EndWhileALaterAttemptIsPendingFailsAtOnce) {
    timing.open_deadline = 300ms;
    StreamScript hang;
    hang.handshake = StreamScript::Handshake::Hang;
    stream.default_script(hang);
    auto upload = start();
    stream_send_audio(upload, bytes("head"));
    // With audio queued and handshakes hanging, a second attempt starts. End is called only once
    // both exist.
    ASSERT_TRUE(stream.wait_for_connections(2, kWait));
    auto outcome = finish_stream_upload(std::move(upload), "k");
    EXPECT_EQ(outcome, std::unexpected(std::string("open_timeout")));
    // Neither hung connection was sent anything.
    for (const auto& c : stream.connections()) EXPECT_TRUE(c.frames.empty());
}

TEST_F(StreamUploadTest, AbortWhileConnectingSendsNothing) {
    StreamScript hang;
    hang.handshake = StreamScript::Handshake::Hang;
    stream.script(hang);
    auto upload = start();
    stream_send_audio(upload, bytes("head"));
    // Abort while the one handshake still hangs.
    ASSERT_TRUE(stream.wait_for_connections(1, kWait));
    abort_stream_upload(std::move(upload));
    // The hung attempt may only go away when its attempt_limit runs out, so the wait is longer
    // than that limit.
    ASSERT_TRUE(eventually([] { return stream_live_threads() == 0; }, timing.attempt_limit + 5s));
    auto all = stream.connections();
    ASSERT_EQ(all.size(), 1u);
    EXPECT_TRUE(all[0].frames.empty());
}

TEST_F(StreamUploadTest, NoAcksMeansReconnectWithFullReplay) {
    StreamScript silent;
    // The server never acks, so the first connection stalls and the session reconnects.
    silent.acks = false;
    stream.script(silent);
    auto upload = start();
    stream_send_audio(upload, bytes("head"));
    stream_send_audio(upload, bytes("one"));
    // The first connection has head and one, 7 bytes.
    wait_audio(1, 7);
    stream_send_audio(upload, bytes("two"));
    // The second connection receives the full replay, head, one and two, 10 bytes.
    wait_audio(2, 10);
    // The replay's acks come back in their own time; a finish before them
    // would find the new connection stalled as well on a loaded machine.
    ASSERT_TRUE(eventually([&] {
        std::lock_guard guard(upload.shared->lock);
        return !upload.shared->stall_since;
    }));
    stream_send_audio(upload, bytes("three"));
    auto outcome = finish_stream_upload(std::move(upload), "k");
    ASSERT_TRUE(outcome) << outcome.error();

    auto all = stream.connections();
    ASSERT_EQ(all.size(), 2u);
    EXPECT_EQ(all[1].messages()[0]["attempt"], 2);
    EXPECT_EQ(all[1].audio(), "headonetwothree");
    // The end's offset counts from the start of the stream, replay included: 4 + 3 + 3 + 5 = 15.
    EXPECT_EQ(all[1].messages().back()["bytes"], 15) << "offsets count the replayed bytes";
}

TEST_F(StreamUploadTest, CloseMidStreamMeansReconnectAndReplay) {
    StreamScript closing;
    // The fake closes once 6 bytes have arrived, right after abc and def.
    closing.close_after_bytes = 6;
    stream.script(closing);
    auto upload = start();
    stream_send_audio(upload, bytes("abc"));
    stream_send_audio(upload, bytes("def"));
    // The second connection has the 6 bytes replayed before more audio is sent.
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
    // The first connection ends either with a full closing handshake or with a Close frame while
    // the connection is left open.
    for (bool hold_after_close : {false, true}) {
        SCOPED_TRACE(hold_after_close ? "Close frame, connection left open" : "closing handshake");
        StreamScript closing;
        closing.close_after_bytes = 1;
        closing.hold_after_close = hold_after_close;
        stream.script(closing);
        StreamScript hang;
        hang.handshake = StreamScript::Handshake::Hang;
        // The first connection closes after 1 byte and every later one hangs, so the session is
        // left reconnecting.
        stream.default_script(hang);
        auto upload = start();
        stream_send_audio(upload, bytes("abc"));
        // Connections add up across rounds, so the count waited for starts from those already
        // recorded.
        auto number = stream.connections().size() + 2;
        ASSERT_TRUE(stream.wait_for_connections(number, kWait));
        // finish is called only once the close has been recorded as last_error.
        ASSERT_TRUE(eventually([&] {
            std::lock_guard guard(upload.shared->lock);
            return upload.shared->last_error.has_value();
        }));
        auto outcome = finish_stream_upload(std::move(upload), "k");
        // The failure comes back at once, not after the hung retries time out.
        EXPECT_EQ(outcome, std::unexpected(std::string("closed")));
        // The next round counts connections: the hung attempts must be gone.
        ASSERT_TRUE(eventually([] { return stream_live_threads() == 0; }, timing.attempt_limit + 5s));
    }
}

TEST_F(StreamUploadTest, FinishWhileStalledGivesNoAckAtOnce) {
    StreamScript silent;
    silent.acks = false;
    stream.script(silent);
    StreamScript hang;
    hang.handshake = StreamScript::Handshake::Hang;
    // The first connection never acks and every reconnect hangs, so no new connection can clear
    // the stall.
    stream.default_script(hang);
    auto upload = start();
    stream_send_audio(upload, bytes("head"));
    wait_connected(upload);
    ASSERT_TRUE(eventually([&] {
        std::lock_guard guard(upload.shared->lock);
        // Either the stall is current or the session has already dropped the connection with
        // no_ack. finish must answer no_ack in both states.
        return stream_is_stalled(*upload.shared) || upload.shared->last_error == "no_ack";
    }));
    auto outcome = finish_stream_upload(std::move(upload), "k");
    EXPECT_EQ(outcome, std::unexpected(std::string("no_ack")));
}

TEST_F(StreamUploadTest, ResultBeforeEndIsIgnored) {
    StreamScript early;
    // A result sent right after start, before any end, must not become the outcome.
    early.after_start = R"({"body":"early","status":201,"type":"result"})";
    stream.script(early);
    auto upload = start();
    stream_send_audio(upload, bytes("head"));
    wait_audio(1, 4);
    stream_send_audio(upload, bytes("more"));
    auto outcome = finish_stream_upload(std::move(upload), "k");
    ASSERT_TRUE(outcome) << outcome.error();
    // The outcome is the result sent after end, on the single connection.
    EXPECT_EQ(*outcome, kHello);
    EXPECT_EQ(stream.connections().size(), 1u);
}

// How long the wait for the result goes on, acks or not, is checked on the
// session's own clock in stream_result_clock_test; here it runs over the wire.
TEST_F(StreamUploadTest, SilenceAfterEndEndsTheWait) {
    // A 300 ms silence limit, with two acks 100 ms apart after end and then nothing.
    timing.result_read = 300ms;
    StreamScript no_result;
    no_result.acks_after_end = 2;
    no_result.ack_interval = 100ms;
    // No result message is scripted.
    no_result.result.reset();
    stream.script(no_result);
    auto upload = start();
    stream_send_audio(upload, bytes("head"));
    auto outcome = finish_stream_upload(std::move(upload), "k");
    ASSERT_FALSE(outcome);
    EXPECT_EQ(outcome.error(), "read: timed out");
}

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
        // A string code follows server:, a code that is not a string gives server: error, and a
        // Close frame without a result gives closed.
        EXPECT_EQ(outcome, std::unexpected(c.failure));
    }
}

// The outcome is known once the result or the service's Close is read; a
// service that is slow to finish the closing handshake must not hold it up:
// the outcome arrives while the socket still waits out the handshake.
TEST_F(StreamUploadTest, OutcomeDoesNotWaitForTheClosingHandshake) {
    struct Case {
        const char* name;
        bool close_after_end;
        StreamOutcome expected;
    } cases[] = {
        {"result, our Close never answered", false, kHello},
        {"service's Close, connection left open", true, std::unexpected(std::string("closed"))},
    };
    // A 2 s close limit keeps the socket alive long enough for the live-socket count to catch an
    // outcome that waited for the handshake.
    timing.close_limit = 2s;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        StreamScript script;
        script.hold_after_result = true;
        script.close_after_end = c.close_after_end;
        // The service never answers our Close and never drops the connection.
        script.hold_after_close = true;
        stream.script(script);
        auto upload = start();
        stream_send_audio(upload, bytes("head"));
        auto outcome = finish_stream_upload(std::move(upload), "k");
        EXPECT_EQ(outcome, c.expected);
        EXPECT_EQ(stream_live_sockets(), 1) << "the outcome waited for the closing handshake";
        // The closing handshake still finishes (within its limit) in the background.
        EXPECT_TRUE(eventually([] { return stream_live_sockets() == 0; }, timing.close_limit + 2s));
    }
}

// A missing, negative, fractional, string or over-65535 status reads as 500. A body that is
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

TEST_F(StreamUploadTest, OddServerMessagesAreIgnored) {
    StreamScript odd;
    // A text that is not JSON arrives after start and is passed over.
    odd.after_start = "not json";
    odd.acks_after_end = 0;
    odd.result = R"({"type":"ack","bytes":-5})";  // counts as 0; then silence
    stream.script(odd);
    // A 300 ms limit, so the silence after the odd ack ends the wait quickly.
    timing.result_read = 300ms;
    auto upload = start();
    stream_send_audio(upload, bytes("head"));
    wait_audio(1, 4);
    auto outcome = finish_stream_upload(std::move(upload), "k");
    EXPECT_EQ(outcome, std::unexpected(std::string("read: timed out")));
}

TEST_F(StreamUploadTest, EightFailedAttemptsReportTheLastConnectFailure) {
    StreamScript refuse;
    refuse.handshake = StreamScript::Handshake::Status;
    // Every connection answers 502.
    refuse.status = 502;
    stream.default_script(refuse);
    auto upload = start();
    stream_send_audio(upload, bytes("head"));
    // The session stops at eight attempts.
    ASSERT_TRUE(stream.wait_for_connections(8, kWait));
    auto shared = upload.shared;
    // finish is called only after every socket is gone and the last connection has ended, so it
    // sees the final failure.
    ASSERT_TRUE(eventually([&] {
        return stream_live_sockets() == 0 && stream.connections().back().ended;
    }));
    auto outcome = finish_stream_upload(std::move(upload), "k");
    ASSERT_FALSE(outcome);
    // The error is the last attempt's connect failure with its HTTP status.
    EXPECT_EQ(outcome.error(), "connect: HTTP status 502");
    ASSERT_TRUE(eventually([] { return stream_live_threads() == 0; }));
    // No ninth attempt is made, even while finish runs.
    EXPECT_EQ(stream.connections().size(), 8u);
}

TEST_F(StreamUploadTest, AbortWhileConnectedSendsAbortAndClose) {
    auto upload = start();
    stream_send_audio(upload, bytes("head"));
    wait_connected(upload);
    abort_stream_upload(std::move(upload));
    ASSERT_TRUE(stream.wait_until([](const Connections& all) { return all[0].ended; }, kWait));
    auto c = stream.connections()[0];
    EXPECT_EQ(type_of(c.messages().back()), "abort");
    // Abort sends an abort message and then a Close frame.
    EXPECT_TRUE(c.close_received);
}

TEST_F(StreamUploadTest, DroppedHandleEndsTheStreamWithoutAbort) {
    {
        // The handle goes out of scope at the end of this block with neither finish nor abort.
        auto upload = start();
        stream_send_audio(upload, bytes("head"));
        wait_connected(upload);
    }
    ASSERT_TRUE(stream.wait_until([](const Connections& all) { return all[0].ended; }, kWait));
    auto c = stream.connections()[0];
    for (const auto& m : c.messages()) EXPECT_NE(type_of(m), "abort");
    // A dropped handle ends the stream with no abort message and no Close frame.
    EXPECT_FALSE(c.close_received);
}

// A server error while streaming stops the stream, but its outcome waits for
// the handle's End or Abort.
TEST_F(StreamUploadTest, ServerErrorIsReportedOnlyAfterEndOrAbort) {
    for (bool abort : {false, true}) {
        SCOPED_TRACE(abort ? "abort" : "end");
        StreamScript failing;
        failing.error_after_bytes = 4;
        failing.error_code = "quota";
        stream.script(failing);
        // Drives stream_worker_main directly through a command channel, so commands can still be
        // sent after the server's error.
        auto [commands, receiver] = make_channel<StreamCommand>();
        auto shared = std::make_shared<StreamShared>(steady_clock(), timing);
        // shared is captured by reference and outlives the worker, which is joined within this
        // iteration.
        StreamWorker worker([&, receiver = std::make_shared<Receiver<StreamCommand>>(std::move(receiver))] {
            return stream_worker_main(client(), "en", std::move(*receiver), shared);
        });
        // This round's connection is the next one after those already recorded.
        auto number = stream.connections().size() + 1;
        // The fake's error comes after 4 bytes, which head reaches exactly.
        commands.send({StreamCommand::Audio{bytes("head")}});
        // The session has read the error once it lets the connection go.
        ASSERT_TRUE(stream.wait_until(
            [&](const Connections& all) { return all.size() >= number && all[number - 1].ended; }, kWait));
        // Audio after the error is discarded, and nothing ends the stream yet.
        commands.send({StreamCommand::Audio{bytes("more")}});
        // The attempt that connected may still be on its way out.
        EXPECT_TRUE(eventually([] { return stream_live_threads() == 1; })) << "the worker is still waiting";
        if (abort) {
            commands.send({StreamCommand::Abort{}});
        } else {
            commands.send({StreamCommand::End{std::nullopt, "k"}});
        }
        // End and Abort both give the server's error as the outcome.
        EXPECT_EQ(worker.join(), std::unexpected(std::string("server: quota")));
        EXPECT_EQ(stream.connections().size(), number) << "no connection after the error";
        // No reconnect follows the error, and the audio sent after it never reaches the server.
        EXPECT_EQ(stream.connections().back().audio(), "head");
    }
}

}  // namespace
}  // namespace orlavine::core::stream_test

// The upload handle's own bookkeeping, and the stream worker's fault report.

#include <gtest/gtest.h>

#include <stdexcept>

#include "core/lib/channel.h"
#include "platform/fake/fake_clock.h"
#include "tests/unit/core/stream/stream_upload_fixture.h"

namespace orlavine::core::stream_test {
namespace {

// A handle without a worker, its command channel read directly.
struct LoneHandle {
    // The handle keeps the channel's sending end and the test keeps the receiving end, so every
    // command the handle functions send can be inspected. The shared record is built on the fake
    // clock, so stall and ack times follow the test's own clock moves.
    LoneHandle() {
        auto [tx, rx] = make_channel<StreamCommand>();
        upload.commands = std::move(tx);
        receiver = std::move(rx);
        upload.shared = std::make_shared<StreamShared>(clock);
    }
    // Drains the commands queued so far without blocking, so a later call sees only commands sent
    // after this one.
    std::vector<StreamCommand> taken() {
        std::vector<StreamCommand> out;
        while (auto c = receiver.try_recv()) out.push_back(std::move(*c));
        return out;
    }
    platform::fake::FakeClock clock;
    StreamUpload upload;
    Receiver<StreamCommand> receiver;
};

// Each test gets a fresh handle, clock and receiver from the LoneHandle base.
struct HandleTest : ::testing::Test, LoneHandle {};

TEST_F(HandleTest, EmptyChunkChangesNothing) {
    upload.shared->all_acked_at = clock.now();
    // An empty chunk sends no command, adds no bytes and leaves all_acked_at set.
    stream_send_audio(upload, {});
    EXPECT_EQ(upload.bytes_sent, 0u);
    EXPECT_TRUE(upload.shared->all_acked_at);
    EXPECT_TRUE(taken().empty());
}

TEST_F(HandleTest, AudioHandOverUpdatesTheSharedRecord) {
    upload.shared->all_acked_at = clock.now();
    stream_send_audio(upload, bytes("abc"));
    EXPECT_EQ(upload.shared->queued_bytes, 3u);
    // Queued audio clears all_acked_at, since there is now data not yet acknowledged.
    EXPECT_FALSE(upload.shared->all_acked_at);
    EXPECT_FALSE(upload.shared->stall_since) << "not connected: no stall clock";

    upload.shared->connected = true;
    clock.advance(1s);
    stream_send_audio(upload, bytes("de"));
    // Once connected, the first send starts the stall clock at the current time.
    EXPECT_EQ(upload.shared->stall_since, clock.now());
    auto started = clock.now();
    clock.advance(1s);
    stream_send_audio(upload, bytes("f"));
    EXPECT_EQ(upload.shared->stall_since, started) << "a running stall clock is left alone";
    EXPECT_EQ(upload.bytes_sent, 6u);
    // Both counts cover all three chunks: 3 + 2 + 1 = 6.
    EXPECT_EQ(upload.shared->queued_bytes, 6u);
    auto commands = taken();
    // One Audio command per chunk, in send order.
    ASSERT_EQ(commands.size(), 3u);
    EXPECT_EQ(std::get<StreamCommand::Audio>(commands[1].value).bytes, bytes("de"));
}

TEST_F(HandleTest, SpeculateOnlyOncePerAudioPosition) {
    stream_speculate(upload);
    EXPECT_TRUE(taken().empty()) << "no audio yet";
    stream_send_audio(upload, bytes("abc"));
    stream_speculate(upload);
    stream_speculate(upload);
    // speculated_bytes records the audio position that was marked, here 3. The second call at the
    // same position sends nothing.
    EXPECT_EQ(upload.speculated_bytes, 3u);
    EXPECT_EQ(taken().size(), 2u) << "audio and one speculate";
    clear_speculation(upload);
    EXPECT_FALSE(upload.speculated_bytes);
    stream_speculate(upload);
    // Clearing resets the record, so a speculate at the unchanged position is sent again.
    EXPECT_EQ(taken().size(), 1u) << "after clearing, the same position may be marked again";
}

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
    // Each case builds its own LoneHandle because finish consumes the upload.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        LoneHandle fresh;
        auto& shared = *fresh.upload.shared;
        shared.connected = c.connected;
        shared.last_error = c.last_error;
        if (c.stalled) {
            shared.stall_since = fresh.clock.now();
            // Moving the clock 1 ms past stall_min from the stall start makes the upload count as
            // stalled.
            fresh.clock.advance(shared.timing.stall_min + 1ms);
        }
        // No worker is set, so the outcome here comes from the shared record: a stall gives no_ack
        // even over a recorded error, and otherwise the last error is returned.
        auto outcome = finish_stream_upload(std::move(fresh.upload), "k");
        EXPECT_EQ(outcome, std::unexpected(c.reason));
        auto commands = fresh.taken();
        ASSERT_EQ(commands.size(), 1u);
        // Giving up still sends the worker exactly one Abort.
        EXPECT_TRUE(std::holds_alternative<StreamCommand::Abort>(commands[0].value));
    }
}

TEST_F(HandleTest, FinishSendsEndAndWaitsForTheWorker) {
    // The worker stub returns at once. finish still sends its End before taking the worker's
    // outcome.
    upload.worker = StreamWorker([]() -> StreamOutcome { return StreamResult{201, "done"}; });
    stream_send_audio(upload, bytes("abc"));
    stream_speculate(upload);
    auto outcome = finish_stream_upload(std::move(upload), "key");
    EXPECT_EQ(outcome, (StreamResult{201, "done"}));
    auto commands = taken();
    // Audio, Speculate and End, in that order.
    ASSERT_EQ(commands.size(), 3u);
    auto& end = std::get<StreamCommand::End>(commands[2].value);
    // The End carries the speculated position and the caller's idempotency key.
    EXPECT_EQ(end.speculated_bytes, 3u);
    EXPECT_EQ(end.idempotency_key, "key");
}

TEST_F(HandleTest, FinishDeliversOnTheOutcomeChannel) {
    upload.worker = StreamWorker([]() -> StreamOutcome { return std::unexpected(std::string("closed")); });
    auto [tx, rx] = make_channel<StreamOutcome>();
    // With an outcome sender, the outcome is delivered there. The receive below does not wait, so
    // the outcome must already be queued when finish returns.
    finish_stream_upload(std::move(upload), "key", tx);
    auto delivered = rx.try_recv();
    ASSERT_TRUE(delivered);
    EXPECT_EQ(*delivered, StreamOutcome(std::unexpected(std::string("closed"))));
}

TEST(StreamWorkerTest, FaultInTheWorkerIsReported) {
    StreamWorker worker([]() -> StreamOutcome { throw std::runtime_error("broken"); });
    // An exception thrown by the worker body turns into this fixed error on join.
    EXPECT_EQ(worker.join(), std::unexpected(std::string("stream thread failed")));
    // eventually polls until the worker's thread is no longer counted.
    EXPECT_TRUE(eventually([] { return stream_live_threads() == 0; }));
}

}  // namespace
}  // namespace orlavine::core::stream_test

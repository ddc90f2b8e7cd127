// The dictation's requests against the fake service, and the worker on the
// real stream and full upload.

#include "desktop/dictation/transcription.h"

#include <gtest/gtest.h>

#include <cmath>
#include <thread>

#include "core/api/builtin_roots.h"
#include "core/stream/stream_connect.h"
#include "core/stream/stream_socket.h"
#include "desktop/dictation/recording_worker.h"
#include "desktop/dictation/timing_log.h"
#include "desktop/mic/mic_state.h"
#include "platform/fake/fake_clock.h"
#include "tests/fake_service/fake_service_fixture.h"
#include "tests/fake_service/stream_service.h"
#include "tests/unit/core/stream/stream_upload_fixture.h"
#include "tests/support/desktop_fixture.h"

namespace orlavine::desktop {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using orlavine::service_fake::FakeReply;
using orlavine::service_fake::StreamScript;
using orlavine::service_fake::StreamService;
using Bytes = std::vector<std::uint8_t>;

// A successful transcription reply; its text is what the upload tests expect to get back.
const json kWords = {{"text", "hello there"}, {"transcription_id", 42}};
// The error body that makes transcribe_recording identify the device and upload again; the code
// has to match exactly.
const json kUnknownDevice = {{"code", "unknown_device"}, {"message", "who are you"}};

class TranscriptionTest : public orlavine::service_fake::FakeServiceTest {};

TEST_F(TranscriptionTest, UnknownDeviceIsIdentifiedOnceAndUploadedOnceMore) {
    struct Case {
        const char* name;
        std::vector<FakeReply> uploads;
        std::size_t identifies;
        std::size_t upload_count;
        bool ok;
    };
    // A plain answer means one upload; one unknown_device reply leads to one identify and a second
    // upload; a second unknown_device reply does not identify again, and the result fails; the
    // near-miss code "unknown_devices" is an ordinary error with no identify.
    const Case cases[] = {
        {"answered", {FakeReply::json(200, kWords)}, 0, 1, true},
        {"unknown, then answered", {FakeReply::json(401, kUnknownDevice), FakeReply::json(200, kWords)}, 1, 2, true},
        {"unknown twice", {FakeReply::json(401, kUnknownDevice), FakeReply::json(401, kUnknownDevice)}, 1, 2, false},
        {"other error", {FakeReply::json(401, {{"code", "unknown_devices"}})}, 0, 1, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Each case gets its own fake service, so queued replies and recorded requests do not
        // carry over between cases; reply_once replies are used up in order.
        orlavine::service_fake::FakeService fresh;
        for (const auto& reply : c.uploads) fresh.reply_once("POST", "/v1/transcribe", reply);
        // Identify always answers 500, so these cases show that the second upload goes ahead even
        // when identifying fails.
        fresh.reply("POST", "/v1/identify", FakeReply::json(500, json::object()));
        auto client = this->client();
        client.base_url = fresh.base_url();
        auto result = transcribe_recording(client, Bytes{1, 2, 3}, "en", "key-1", "no_ack");
        EXPECT_EQ(result.has_value(), c.ok);
        EXPECT_EQ(fresh.requests_to("/v1/identify").size(), c.identifies);
        auto uploads = fresh.requests_to("/v1/transcribe");
        ASSERT_EQ(uploads.size(), c.upload_count);
        // The idempotency key and the fallback label go out on every upload, the retry included.
        for (const auto& upload : uploads) {
            EXPECT_EQ(upload.header("X-Orlavine-Idempotency-Key"), "key-1");
            EXPECT_EQ(upload.header("X-Orlavine-Stream-Fallback"), "no_ack");
        }
        fresh.stop();
    }
}

TEST_F(TranscriptionTest, LanguageIsSentOnlyWhenKnown) {
    service.reply("POST", "/v1/transcribe", FakeReply::json(200, kWords));
    ASSERT_TRUE(transcribe_recording(client(), Bytes{1}, "en", "k", std::nullopt));
    ASSERT_TRUE(transcribe_recording(client(), Bytes{1}, std::nullopt, "k", std::nullopt));
    auto uploads = service.requests_to("/v1/transcribe");
    ASSERT_EQ(uploads.size(), 2u);
    // With a language, the multipart body has a style_lang field; without one, the field is left
    // out entirely.
    EXPECT_NE(uploads[0].body.find("name=\"style_lang\""), std::string::npos);
    EXPECT_EQ(uploads[1].body.find("name=\"style_lang\""), std::string::npos);
    // A nullopt fallback label means no header at all, not an empty one.
    EXPECT_EQ(uploads[1].header("X-Orlavine-Stream-Fallback"), std::nullopt);
}

TEST_F(TranscriptionTest, TimingReportBody) {
    // The service answers 500; the test checks only the bodies that were posted.
    service.reply("POST", "/v1/transcribe/timing", FakeReply::json(500, json::object()));
    report_timing(client(), TimingReport{.transcription_id = 42, .idempotency_key = "k1", .e2e_ms = 1234});
    report_timing(client(), TimingReport{.transcription_id = std::nullopt, .idempotency_key = "k2", .e2e_ms = 7});
    auto posts = service.requests_to("/v1/transcribe/timing");
    ASSERT_EQ(posts.size(), 2u);
    // Keys come out in alphabetical order, and a missing transcription id is written as JSON null
    // rather than left out.
    EXPECT_EQ(posts[0].body, R"({"e2e_ms":1234,"idempotency_key":"k1","transcription_id":42})");
    EXPECT_EQ(posts[1].body, R"({"e2e_ms":7,"idempotency_key":"k2","transcription_id":null})");
}

TEST_F(TranscriptionTest, WarmUpSendsOnlyTheUserAgent) {
    service.reply("GET", "/v1/warmup", FakeReply::empty(204));
    // Even with a token in the client, the warm-up request carries neither the device id nor an
    // Authorization header.
    warm_up_service(client("token"));
    auto gets = service.requests_to("/v1/warmup");
    ASSERT_EQ(gets.size(), 1u);
    EXPECT_TRUE(gets[0].header("User-Agent").has_value());
    EXPECT_FALSE(gets[0].header("X-Orlavine-Device-Id").has_value());
    EXPECT_FALSE(gets[0].header("Authorization").has_value());
}

TEST(TimingLine, Format) {
    struct Case {
        std::chrono::milliseconds since;
        const char* line;
    } cases[] = {
        {0ms, "\t[timing]     0 ms  encoder finished\n"},
        {123ms, "\t[timing]   123 ms  encoder finished\n"},
        {99999ms, "\t[timing] 99999 ms  encoder finished\n"},
        {123456ms, "\t[timing] 123456 ms  encoder finished\n"},
    };
    // The millisecond count is right-aligned in a field five characters wide and widens past 99999
    // without being cut; each line starts with a tab.
    for (const auto& c : cases) EXPECT_EQ(timing_line(c.since, "encoder finished"), c.line);
}

TEST(TimingLog, OnlyWhenAskedForAndAfterAStop) {
    // The returned values hold the shared timing mark, so each case can set or clear it.
    auto& values = reset_dictation_values_for_tests();
    struct Case {
        const char* name;
        const char* env;  // none: unset
        bool marked;
        bool written;
    } cases[] = {
        {"unset", nullptr, true, false},
        {"set, no stop yet", "1", false, false},
        {"set empty, after a stop", "", true, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        if (c.env) {
            ::setenv("ORLAVINE_TIMING", c.env, 1);
        } else {
            ::unsetenv("ORLAVINE_TIMING");
        }
        *values.timing_mark.lock() =
            c.marked ? std::optional(std::chrono::steady_clock::now()) : std::nullopt;
        ::testing::internal::CaptureStderr();
        // A line is written only when ORLAVINE_TIMING is set, even to an empty string, and a stop
        // has left a timing mark; either one alone writes nothing.
        timing_log("answer received");
        auto written = ::testing::internal::GetCapturedStderr();
        if (c.written) {
            EXPECT_TRUE(written.starts_with("\t[timing] ")) << written;
            EXPECT_TRUE(written.ends_with(" ms  answer received\n")) << written;
        } else {
            EXPECT_EQ(written, "");
        }
    }
    ::unsetenv("ORLAVINE_TIMING");
}

class OptionsTest : public test_support::DesktopFixture {};

TEST_F(OptionsTest, UnknownLanguageIsNone) {
    // With no language in the settings the options carry none, and once one is set it passes
    // through unchanged.
    EXPECT_EQ(dictation_options().language, std::nullopt);
    state().current_settings.lock()->language = "en";
    EXPECT_EQ(dictation_options().language, "en");
}

class RetryTest : public test_support::DesktopFixture {
protected:
    // Each retry test gets its own fake service in addition to the desktop fixture.
    orlavine::service_fake::FakeService service;
};

TEST_F(RetryTest, KeptRecordingGoesAgainWithItsKeyAndNoStop) {
    // Proxy variables are cleared before the client talks to the local fake service.
    orlavine::service_fake::clear_proxy_environment();
    state().current_settings.lock()->language = "de";
    service.reply("POST", "/v1/transcribe", FakeReply::json(200, kWords));
    core::ApiClient client;
    client.base_url = service.base_url();
    client.ext_version = "test";
    client.device_id = "0b6f1a8e-3c2d-4f5a-9e7b-1c2d3e4f5a6b";
    // Records what retry_dictation hands to the result handler: whether it succeeded, the audio
    // and the key.
    std::vector<std::tuple<bool, Bytes, std::string>> handed;
    retry_dictation({UnsentRecording{.audio = {7, 8, 9}, .idempotency_key = "kept-key"}},
                    [&](UploadResult outcome, Bytes audio, std::string key) {
                        handed.emplace_back(outcome.has_value(), std::move(audio), std::move(key));
                        // Returning false tells retry_dictation that the handler did not keep the
                        // recording.
                        return false;
                    },
                    client);
    ASSERT_EQ(handed.size(), 1u);
    EXPECT_EQ(handed[0], std::make_tuple(true, Bytes{7, 8, 9}, std::string("kept-key")));
    auto uploads = service.requests_to("/v1/transcribe");
    ASSERT_EQ(uploads.size(), 1u);
    EXPECT_EQ(uploads[0].header("X-Orlavine-Idempotency-Key"), "kept-key");
    // A retry carries its original key and no fallback header, and the language from the settings
    // reaches the body.
    EXPECT_EQ(uploads[0].header("X-Orlavine-Stream-Fallback"), std::nullopt);
    EXPECT_NE(uploads[0].body.find("de"), std::string::npos);
    service.stop();
}

TEST_F(RetryTest, SeveralGoOldestFirstAndStopAtOneKeptAgain) {
    orlavine::service_fake::clear_proxy_environment();
    // Clears the shared dictation values, including the unsent recordings, so only what this test
    // leaves behind is read back at the end.
    reset_dictation_values_for_tests();
    // Replies are used in order: the first upload succeeds, the second gets 500, and any later
    // upload would succeed, so the stop after the second comes from retry_dictation and not from
    // the service.
    service.reply_once("POST", "/v1/transcribe", FakeReply::json(200, kWords));
    service.reply_once("POST", "/v1/transcribe", FakeReply::json(500, json{{"error", "down"}}));
    service.reply("POST", "/v1/transcribe", FakeReply::json(200, kWords));
    core::ApiClient client;
    client.base_url = service.base_url();
    client.ext_version = "test";
    client.device_id = "0b6f1a8e-3c2d-4f5a-9e7b-1c2d3e4f5a6b";
    std::vector<std::string> handed;
    retry_dictation({UnsentRecording{{1}, "first"}, UnsentRecording{{2}, "second"}, UnsentRecording{{3}, "third"},
                     UnsentRecording{{4}, "fourth"}},
                    [&](UploadResult outcome, Bytes, std::string key) {
                        handed.push_back(key + (outcome ? " words" : " failed"));
                        return !outcome;  // as the result handler keeps a server failure
                    },
                    client);
    // Retrying stops at the first recording the handler keeps; the third and fourth are never
    // sent.
    EXPECT_EQ(handed, (std::vector<std::string>{"first words", "second failed"}));
    std::vector<std::string> keys;
    for (const auto& upload : service.requests_to("/v1/transcribe"))
        keys.push_back(upload.header("X-Orlavine-Idempotency-Key").value_or(""));
    EXPECT_EQ(keys, (std::vector<std::string>{"first", "second"})) << "nothing more while the service fails";
    std::vector<std::string> still_kept;
    // The recordings that were never tried are put back in their original order, and the kept
    // second one is not among them.
    for (const auto& r : take_unsent_recordings()) still_kept.push_back(r.idempotency_key);
    EXPECT_EQ(still_kept, (std::vector<std::string>{"third", "fourth"}));
    service.stop();
}

// The worker on the real stream and full upload against the fake service.
class WorkerServiceTest : public orlavine::service_fake::FakeServiceTest {
protected:
    WorkerServiceTest() { core::set_test_root_ca(""); }
    // Resets the shared microphone state before each test.
    void SetUp() override { reset_mic_state_for_tests(); }
    void TearDown() override {
        // Waits up to 10 s for the worker's stream threads and sockets to wind down, then requires
        // that no thread is left and that the stream service recorded no protocol violation.
        auto until = std::chrono::steady_clock::now() + 10s;
        while ((core::stream_live_threads() != 0 || core::stream_live_sockets() != 0) &&
               std::chrono::steady_clock::now() < until) {
            std::this_thread::sleep_for(5ms);
        }
        EXPECT_EQ(core::stream_live_threads(), 0);
        EXPECT_EQ(stream.violations(), std::vector<std::string>{});
        service.stop();
    }

    static core::StreamTiming fast() {
        core::StreamTiming t = core::stream_test::fast_timing();
        // Uses the fast stream timings, with the open deadline raised to 1 s.
        t.open_deadline = 1s;
        return t;
    }

    // One recording of a second of tone, stopped and handed to the worker.
    std::optional<UploadResult> record(std::size_t blocks = 100) {
        // The outcome callback holds its own copy of the sender, and the original is dropped right
        // after, so that copy is the only sender left.
        auto [outcomes_tx, outcomes_rx] = make_channel<UploadResult>();
        auto ports = default_worker_ports(
            [tx = outcomes_tx](UploadResult outcome, Bytes recording, std::string, StopInstant) {
                // kept is a static member so the callback, which captures only the sender, can
                // store the recording the worker handed over for later comparison with the
                // streamed bytes.
                kept = std::move(recording);
                tx.send(std::move(outcome));
            });
        { auto dropped = std::move(outcomes_tx); }
        auto fake_client = client();
        // The upload side uses the fixture's client, pointed at the fake service, together with
        // the fast stream timings.
        ports.upload = [fake_client] {
            return service_upload_side([fake_client] { return fake_client; }, steady_clock(), fast());
        };
        ports.make_chain = [](std::uint32_t rate) {
            return core::recording_chain_new(rate, 1, core::voice_gate_new(nullptr), core::audio_processor_new());
        };
        ports.timing.outcome_poll = 20ms;
        // The clock is read from the fixture member when record runs, so a test can swap it
        // beforehand.
        ports.clock = worker_clock;
        ports.options = [] { return DictationOptions{.language = "en"}; };
        ports.stored_gain = [](const std::string&) { return 0.0F; };
        ports.store_gain = [](const std::string&, float) {};
        ports.setup_done = [] { return true; };
        ports.input_state = [] { return InputState{}; };
        ports.notify = [this](const std::string& title, const std::string&) { notices.push_back(title); };
        ports.emit = [](std::string_view, const json&) {};
        ports.translate = [](std::string_view key) { return std::string(key); };
        ports.send_command = [this](DictationCommand) { ++commands; };
        ports.timing_log = [](std::string_view) {};

        auto [block_tx, block_rx] = make_channel<std::vector<float>>();
        auto [stop_tx, stop_rx] = make_channel<StopSignal>();
        std::vector<float> block(480);
        // With the default count, 100 blocks of 480 samples at 48000 Hz make one second; the tone
        // advances 0.05 rad per sample, about 382 Hz, at amplitude 0.2.
        for (std::size_t i = 0; i < block.size(); ++i) block[i] = 0.2F * std::sin(static_cast<float>(i) * 0.05F);
        for (std::size_t i = 0; i < blocks; ++i) block_tx.send(block);
        { auto closed = std::move(block_tx); }
        // The block channel is already closed and the stop is queued before the worker starts, so
        // dictation_worker runs to completion on this thread.
        stop_tx.send(std::chrono::steady_clock::now());
        dictation_worker(WorkerInputs{.blocks = std::move(block_rx), .stop = std::move(stop_rx),
                                      .device_name = "USB mic", .sample_rate = 48000, .is_default_device = false},
                         ports);
        // The worker has returned by now; an empty channel means it never delivered an outcome,
        // which is reported as nullopt.
        auto got = outcomes_rx.try_recv();
        if (!got) return std::nullopt;
        return std::move(*got);
    }

    StreamService stream{service};
    // The worker's own clock, which decides when it hedges.
    Clock* worker_clock = &steady_clock();
    static inline Bytes kept;
    std::vector<std::string> notices;
    int commands = 0;
};

TEST_F(WorkerServiceTest, WholeRecordingStreamedAndAnswered) {
    StreamScript script;
    script.result = R"({"body":"{\"text\":\"streamed words\"}","status":200,"type":"result"})";
    stream.script(script);
    auto outcome = record();
    ASSERT_TRUE(outcome);
    ASSERT_TRUE(outcome->has_value()) << outcome->error();
    EXPECT_EQ((*outcome)->transcript.text, "streamed words");
    auto connections = stream.connections();
    ASSERT_EQ(connections.size(), 1u);
    // The stream carried exactly the bytes the worker handed to the callback, and no full upload
    // was made.
    EXPECT_EQ(connections[0].audio(), std::string(kept.begin(), kept.end()));
    EXPECT_TRUE(service.requests_to("/v1/transcribe").empty());
}

TEST_F(WorkerServiceTest, RefusedStreamFallsBackToTheFullUpload) {
    StreamScript refused;
    refused.handshake = StreamScript::Handshake::Status;
    refused.status = 403;
    // Every stream connection is refused with status 403, so the worker falls back to one full
    // upload labelled "connect".
    stream.default_script(refused);
    service.reply("POST", "/v1/transcribe", FakeReply::json(200, kWords));
    // The worker's time stands still, so however slowly the eight refusals
    // come, no hedge goes ahead of the fallback.
    platform::fake::FakeClock still;
    worker_clock = &still;
    auto outcome = record();
    ASSERT_TRUE(outcome && outcome->has_value());
    EXPECT_EQ((*outcome)->transcript.text, "hello there");
    auto uploads = service.requests_to("/v1/transcribe");
    ASSERT_EQ(uploads.size(), 1u);
    EXPECT_EQ(uploads[0].header("X-Orlavine-Stream-Fallback"), "connect");
}

TEST_F(WorkerServiceTest, StalledStreamIsHedged) {
    StreamScript silent;
    silent.acks = false;
    // The stream connects but never acknowledges or answers; with the steady clock, the worker
    // hedges with a full upload labelled "hedged".
    silent.result = std::nullopt;
    stream.default_script(silent);
    service.reply("POST", "/v1/transcribe", FakeReply::json(200, kWords));
    auto outcome = record();
    ASSERT_TRUE(outcome && outcome->has_value());
    EXPECT_EQ((*outcome)->transcript.text, "hello there");
    auto uploads = service.requests_to("/v1/transcribe");
    ASSERT_EQ(uploads.size(), 1u);
    EXPECT_EQ(uploads[0].header("X-Orlavine-Stream-Fallback"), "hedged");
}

TEST_F(WorkerServiceTest, UnknownDeviceFromTheStreamIdentifiesAndUploadsOnce) {
    StreamScript script;
    script.result = R"({"body":"{\"code\":\"unknown_device\",\"message\":\"who\"}","status":401,"type":"result"})";
    stream.script(script);
    service.reply("POST", "/v1/identify", FakeReply::json(200, json::object()));
    service.reply("POST", "/v1/transcribe", FakeReply::json(200, kWords));
    auto outcome = record();
    ASSERT_TRUE(outcome && outcome->has_value());
    EXPECT_EQ(service.requests_to("/v1/identify").size(), 0u) << "the stream's answer goes straight to an upload";
    auto uploads = service.requests_to("/v1/transcribe");
    ASSERT_EQ(uploads.size(), 1u);
    // This upload has no fallback header, unlike the connect and hedged cases.
    EXPECT_EQ(uploads[0].header("X-Orlavine-Stream-Fallback"), std::nullopt);
}

}  // namespace
}  // namespace orlavine::desktop

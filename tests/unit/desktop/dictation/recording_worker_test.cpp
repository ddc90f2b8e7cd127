// The recording worker driven on the test thread: the real resampler,
// processor and encoder, a scripted view of the voice gate, a recording upload
// side and a fake clock that moves on only when the worker waits.

#include "desktop/dictation/recording_worker.h"

#include <gtest/gtest.h>

#include <cmath>
#include <deque>

#include "core/audio/recording_chain.h"
#include "desktop/mic/mic_state.h"
#include "platform/fake/fake_clock.h"

namespace orlavine::desktop {
namespace {

using namespace std::chrono_literals;
using platform::fake::FakeClock;
using Bytes = std::vector<std::uint8_t>;

// A server-side ApiError with a fixed message, the given status and an optional error code.
core::ApiError server_error(std::uint16_t status, std::optional<std::string> code) {
    return core::ApiError::server(status, "refused", std::move(code), nullptr);
}

// Runs a 200 JSON body with the given text through core::transcript_reply, as a real answer would
// be parsed.
core::TranscriptReply reply_with(std::string text) {
    auto reply = core::transcript_reply(200, nlohmann::json{{"text", text}}.dump());
    EXPECT_TRUE(reply.has_value());
    return *reply;
}

// Everything the worker asked of the network, and what it answers.
struct UploadLog {
    // Set by start_stream, which never happens when the recording chain cannot be built.
    bool started = false;
    std::optional<std::string> language;
    std::vector<Bytes> chunks;
    // speculations and clears count the calls, while speculated is the flag the worker reads back
    // through speculated().
    int speculations = 0;
    int clears = 0;
    bool speculated = false;
    int aborts = 0;
    std::optional<std::string> finish_key;
    // Clock time when finish_stream handed the stream over; hedge timing is measured from here.
    std::optional<Clock::time_point> handed_over_at;
    // Kept so on_poll can answer the stream; tests reset it to empty after sending so each stream
    // is answered once.
    Sender<UploadOutcome> outcomes;
    std::vector<std::pair<std::string, Clock::time_point>> full_uploads;  // reason, when
    // Copied from the UploadContext of the latest full upload, for the same purpose as outcomes.
    Sender<UploadOutcome> full_upload_outcomes;
    int transcribes = 0;
    // What transcribe returns: a network error until a test sets a reply.
    UploadResult transcribe_answer = std::unexpected(core::ApiError::network("unset"));
    // Returned by progress(): by default connected, not stalled, with no time yet at which every
    // chunk was acknowledged.
    StreamProgress progress{.stalled = false, .connected = true, .all_acked_at = std::nullopt};
};

// An UploadSide with no network that writes each request into the shared UploadLog, stamping times
// from the fake clock.
class RecordingUpload final : public UploadSide {
public:
    RecordingUpload(UploadLog& log, Clock& clock) : log_(log), clock_(clock) {}
    void start_stream(std::optional<std::string> language) override {
        log_.started = true;
        log_.language = std::move(language);
    }
    void send_audio(Bytes chunk) override {
        // Empty chunks are not logged, so joining the logged chunks gives exactly the bytes
        // streamed.
        if (!chunk.empty()) log_.chunks.push_back(std::move(chunk));
    }
    bool speculated() override { return log_.speculated; }
    void speculate() override {
        ++log_.speculations;
        log_.speculated = true;
    }
    void clear_speculation() override {
        ++log_.clears;
        log_.speculated = false;
    }
    void abort_stream() override { ++log_.aborts; }
    void finish_stream(std::string key, Sender<UploadOutcome> outcomes) override {
        log_.finish_key = std::move(key);
        log_.handed_over_at = clock_.now();
        log_.outcomes = std::move(outcomes);
    }
    StreamProgress progress() override { return log_.progress; }
    void start_full_upload(const UploadContext& context, std::string reason) override {
        log_.full_uploads.emplace_back(std::move(reason), clock_.now());
        // The context is a const reference, so the outcome sender is copied, not moved.
        log_.full_upload_outcomes = context.outcomes;
    }
    UploadResult transcribe(const UploadContext&) override {
        ++log_.transcribes;
        return log_.transcribe_answer;
    }

private:
    UploadLog& log_;
    Clock& clock_;
};

// Passes the audio through and recommends the level the test sets.
class ScriptedUnit final : public core::ProcessingUnit {
public:
    // The optional is shared with the fixture, which changes the recommended level between blocks.
    explicit ScriptedUnit(std::shared_ptr<std::optional<int>> recommended) : recommended_(std::move(recommended)) {}
    void set_applied_input_volume(int) override {}
    bool process_frame(std::span<const float, core::processing_frame_samples> in,
                       std::span<float, core::processing_frame_samples> out) override {
        // Frames pass through unchanged and every frame reports success.
        std::copy(in.begin(), in.end(), out.begin());
        return true;
    }
    std::optional<int> recommended_input_volume() override { return *recommended_; }

private:
    std::shared_ptr<std::optional<int>> recommended_;
};

// A sine of 0.05 radians per sample at the given amplitude; 480 samples make one 10 ms block at 48
// kHz.
std::vector<float> tone(std::size_t n, float amplitude = 0.2F) {
    std::vector<float> out(n);
    for (std::size_t i = 0; i < n; ++i) out[i] = amplitude * std::sin(static_cast<float>(i) * 0.05F);
    return out;
}

// One call of the result handler, with everything it received.
struct Handed {
    UploadResult outcome;
    Bytes recording;
    std::string key;
    StopInstant stop;
};

// SetUp wires every WorkerPorts callback to the script fields below or to the record fields that
// follow them; run() then drives dictation_worker to the end on the test thread.
class WorkerTest : public ::testing::Test {
protected:
    void SetUp() override {
        reset_mic_state_for_tests();
        ports.clock = &clock;
        // Each request for an upload side makes a new RecordingUpload over the same log and clock.
        ports.upload = [this] { return std::make_unique<RecordingUpload>(log, clock); };
        // When chain_failure is set the chain cannot be built; otherwise a real chain with a voice
        // gate built from nullptr and the ScriptedUnit as processor.
        ports.make_chain = [this](std::uint32_t rate) -> std::expected<core::RecordingChain, std::string> {
            if (chain_failure) return std::unexpected(*chain_failure);
            auto processor = core::audio_processor_new(std::make_unique<ScriptedUnit>(recommended));
            return core::recording_chain_new(rate, 1, core::voice_gate_new(nullptr), std::move(processor));
        };
        ports.push = [this](core::RecordingChain& chain, std::span<const float> block) {
            // Each block moves the fake clock by block_time, so clock time follows the audio: 20
            // blocks of 10 ms are 200 ms.
            clock.advance(block_time);
            // levels[pushed] becomes the recommendation before that block is processed; a nullopt
            // entry, or a block past the end of levels, keeps the earlier value.
            if (auto level = levels.size() > pushed ? levels[pushed] : std::optional<int>{}) *recommended = level;
            auto out = core::recording_chain_push(chain, block);
            // At fail_at_block the encoder reports a failure and the block's output is dropped, as
            // a failing encoder would leave it.
            if (fail_at_block && *fail_at_block == pushed) {
                chain.encoder_failure = "opus: encode: bad";
                out.clear();
            }
            // The gate view seen after block i is gates[i], and final_gate once the script runs
            // out.
            current_gate = gates.size() > pushed ? gates[pushed] : final_gate;
            ++pushed;
            return out;
        };
        ports.finish = [this](core::RecordingChain& chain) -> std::expected<Bytes, std::string> {
            if (fail_tail) return std::unexpected(std::string("opus: encode: tail"));
            // After the tail the gate shows final_gate, whatever the last scripted block showed.
            current_gate = final_gate;
            return core::recording_chain_finish(chain);
        };
        ports.gate = [this](const core::RecordingChain&) { return current_gate; };
        ports.receive = [this](Receiver<UploadOutcome>& outcomes,
                               Clock::duration wait) -> std::optional<UploadOutcome> {
            // Only an empty wait moves the clock: it advances by the full wait, counts a poll,
            // lets on_poll inject answers, then looks once more.
            if (auto got = outcomes.try_recv()) return std::move(*got);
            clock.advance(wait);
            ++polls;
            // Marks the test failed once 1000 polls pass without an outcome.
            if (polls > 1000) ADD_FAILURE() << "the outcome wait does not end";
            if (on_poll) on_poll();
            if (auto got = outcomes.try_recv()) return std::move(*got);
            return std::nullopt;
        };
        ports.options = [this] { return DictationOptions{.language = language}; };
        ports.stored_gain = [this](const std::string&) { return stored_gain; };
        ports.store_gain = [this](const std::string& device, float gain) { gains_stored.emplace_back(device, gain); };
        ports.setup_done = [this] { return setup_done; };
        ports.input_state = [this] { return input_state; };
        // Records the level together with the number of blocks pushed so far, so timing can be
        // checked in blocks.
        ports.apply_level = [this](std::int32_t level) { applied.emplace_back(level, pushed); };
        ports.mic_problem_title = [](bool muted, const std::string& device) {
            // The prefix tells the tests whether the muted or the silent title was chosen.
            return std::string(muted ? "muted " : "silent ") + device;
        };
        // Text keys come back unchanged, so tests compare against the keys.
        ports.translate = [](std::string_view key) { return std::string(key); };
        ports.notify = [this](const std::string& title, const std::string& body) {
            notices.emplace_back(title, body);
        };
        ports.emit = [this](std::string_view event, const nlohmann::json&) { events.emplace_back(event); };
        ports.open_settings_page = [this](std::string page) { pages.push_back(std::move(page)); };
        ports.send_command = [this](DictationCommand command) { commands.push_back(command); };
        ports.make_key = [] { return std::string("key-0123456789abcdefgh"); };
        ports.timing_log = [this](std::string_view label) { labels.emplace_back(label); };
        ports.notices = &notice_log;
        // The handler records its input and ends by sending Finished; finished() counts those
        // commands.
        ports.result_handler = [this](UploadResult outcome, Bytes recording, std::string key, StopInstant stop) {
            handed.push_back(Handed{std::move(outcome), std::move(recording), std::move(key), stop});
            commands.push_back(DictationCommand::Finished);  // what the result handler ends with
        };
    }

    // Runs one recording of `blocks` blocks of 10 ms at 48 kHz.
    void run(std::size_t blocks, StopInstant stop, std::vector<float> block = tone(480)) {
        // Every block is queued and the sender closed before the worker runs, so the worker finds
        // the end of the blocks after the last one; the stop signal is queued too.
        auto [block_tx, block_rx] = make_channel<std::vector<float>>();
        auto [stop_tx, stop_rx] = make_channel<StopSignal>();
        for (std::size_t i = 0; i < blocks; ++i) block_tx.send(block);
        { auto closed = std::move(block_tx); }
        stop_tx.send(stop);
        WorkerInputs inputs{.blocks = std::move(block_rx),
                            .stop = std::move(stop_rx),
                            .device_name = device,
                            .sample_rate = 48000,
                            .is_default_device = is_default};
        dictation_worker(std::move(inputs), ports);
    }
    // The stop instant is read before any block moves the clock, so it lies at the start of the
    // recording.
    void run_stopped(std::size_t blocks = 20) { run(blocks, clock.now()); }

    int finished() const { return static_cast<int>(std::count(commands.begin(), commands.end(), DictationCommand::Finished)); }

    FakeClock clock;
    WorkerPorts ports;
    UploadLog log;
    MicNoticeLog notice_log;
    // Shared with every ScriptedUnit that make_chain builds.
    std::shared_ptr<std::optional<int>> recommended = std::make_shared<std::optional<int>>();

    // Script.
    std::string device = "USB mic";
    bool is_default = false;
    std::optional<std::string> language = "en";
    Clock::duration block_time = 10ms;
    std::vector<GateView> gates;
    GateView final_gate{.has_model = false};
    GateView current_gate{.has_model = false};
    std::vector<std::optional<int>> levels;
    std::optional<std::size_t> fail_at_block;
    bool fail_tail = false;
    std::optional<std::string> chain_failure;
    float stored_gain = 0;
    bool setup_done = true;
    InputState input_state;
    std::function<void()> on_poll;

    // Record.
    std::size_t pushed = 0;
    int polls = 0;
    std::vector<std::pair<std::string, float>> gains_stored;
    std::vector<std::pair<std::int32_t, std::size_t>> applied;  // level, blocks pushed by then
    std::vector<std::pair<std::string, std::string>> notices;
    std::vector<std::string> events;
    std::vector<std::string> pages;
    std::vector<DictationCommand> commands;
    std::vector<std::string> labels;
    std::vector<Handed> handed;
};

TEST_F(WorkerTest, WholeRecordingIsStreamedKeptAndHandedOn) {
    // The first empty wait after finish_stream answers the stream with "hi" and drops the sender.
    on_poll = [this] {
        if (log.outcomes) log.outcomes.send(UploadOutcome(core::StreamOutcome(core::StreamResult{200, R"({"text":"hi"})"})));
        log.outcomes = {};
    };
    run_stopped(200);  // 2 s: several clusters while recording
    ASSERT_EQ(handed.size(), 1u);
    ASSERT_TRUE(handed[0].outcome.has_value());
    EXPECT_EQ(handed[0].outcome->transcript.text, "hi");
    EXPECT_EQ(handed[0].key, "key-0123456789abcdefgh");
    EXPECT_EQ(log.finish_key, handed[0].key);
    EXPECT_EQ(log.language, "en");
    // What was streamed is the kept recording, header first, byte for byte.
    Bytes streamed;
    for (const auto& c : log.chunks) streamed.insert(streamed.end(), c.begin(), c.end());
    // Joined in order, the streamed chunks equal the recording handed on, so the stream and the
    // kept copy never differ.
    EXPECT_EQ(streamed, handed[0].recording);
    EXPECT_GT(log.chunks.size(), 3u) << "clusters go out while the person speaks";
    EXPECT_EQ(log.aborts, 0);
    EXPECT_EQ(finished(), 1);
    // The timing labels come in this order, ending once the answer is in.
    EXPECT_EQ(labels, (std::vector<std::string>{"worker got the stop", "encoder finishing", "encoder tail written",
                                                "encoder finished", "answer received"}));
}

TEST_F(WorkerTest, SpeculationOncePerPauseAndAtMostSix) {
    struct Case {
        int pauses;
        int expected;
    } cases[] = {{3, 3}, {7, 6}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.pauses);
        // Fixture state carries over between cases, so the log, block index and records are reset.
        log = {};
        pushed = 0;
        commands.clear();
        handed.clear();
        gates.clear();
        GateView speaking{.has_model = true, .speech_heard = true, .silence_ms = 0, .speech_windows = 20};
        for (int p = 0; p < c.pauses; ++p) {
            // Each pause is five speaking blocks, then silence growing through 200, 500, 600 and
            // 700 ms in four blocks.
            for (int i = 0; i < 5; ++i) gates.push_back(speaking);
            for (std::uint32_t ms : {200u, 500u, 600u, 700u}) {
                auto paused = speaking;
                paused.silence_ms = ms;
                gates.push_back(paused);
            }
        }
        final_gate = speaking;
        on_poll = [this] {
            if (log.outcomes) log.outcomes.send(UploadOutcome(core::StreamOutcome(core::StreamResult{200, R"({"text":"x"})"})));
            log.outcomes = {};
        };
        run_stopped(gates.size());
        EXPECT_EQ(log.speculations, c.expected);
        // Speech after each speculated pause clears it.
        EXPECT_EQ(log.clears, std::min(c.pauses, 6));
        EXPECT_EQ(finished(), 1);
    }
}

// With a model and no speech heard the stream is aborted, nothing is handed on, one
// "dictation-silent" event and one label are logged, and Finished is still sent; without a model
// the recording is sent anyway.
TEST_F(WorkerTest, SilentRecordingSendsNothingUnlessThereIsNoModel) {
    struct Case {
        const char* name;
        GateView gate;
        bool sent;
    } cases[] = {
        {"model, no speech", {.has_model = true, .speech_heard = false}, false},
        {"model, speech", {.has_model = true, .speech_heard = true, .speech_windows = 3}, true},
        {"no model", {.has_model = false}, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        log = {};
        commands.clear();
        handed.clear();
        events.clear();
        labels.clear();
        final_gate = c.gate;
        on_poll = [this] {
            if (log.outcomes) log.outcomes.send(UploadOutcome(core::StreamOutcome(core::StreamResult{200, R"({"text":"x"})"})));
            log.outcomes = {};
        };
        run_stopped();
        EXPECT_EQ(handed.size(), c.sent ? 1u : 0u);
        EXPECT_EQ(log.finish_key.has_value(), c.sent);
        EXPECT_EQ(log.aborts, c.sent ? 0 : 1);
        EXPECT_EQ(std::count(events.begin(), events.end(), "dictation-silent"), c.sent ? 0 : 1);
        EXPECT_EQ(finished(), 1);
        EXPECT_EQ(std::count(labels.begin(), labels.end(), "no speech heard: nothing sent"), c.sent ? 0 : 1);
    }
}

// The wait is 3000 ms plus one millisecond per 240 bytes, rounded down, capped at 8000 ms: 240,000
// bytes give 3000 + 1000 = 4000 ms, 1,199,999 give 3000 + 4999 = 7999 ms.
TEST(HedgeWait, GrowsWithTheRecordingUpToEightSeconds) {
    struct Case {
        std::size_t bytes;
        std::chrono::milliseconds wait;
    } cases[] = {{0, 3000ms}, {239, 3000ms}, {240'000, 4000ms}, {1'199'999, 7999ms}, {1'200'000, 8000ms},
                 {50'000'000, 8000ms}};
    for (const auto& c : cases) EXPECT_EQ(hedge_wait(c.bytes), c.wait) << c.bytes;
}

// A stream that never connected is hedged at the first look after hedge_wait of the kept size; a
// stalled one is hedged at once; a connected stream with acks pending is not hedged and gives the
// stream's answer.
TEST_F(WorkerTest, HedgeStartsWhenTheWaitIsOver) {
    struct Case {
        const char* name;
        StreamProgress progress;
        bool hedge_at_wait;  // hedged right when the kept size's wait has passed
    } cases[] = {
        {"not connected", {.stalled = false, .connected = false}, true},
        {"stalled", {.stalled = true, .connected = true}, false},  // at once, before the wait
        {"connected, acks pending", {.stalled = false, .connected = true}, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        log = {};
        handed.clear();
        log.progress = c.progress;
        polls = 0;
        on_poll = [this] {
            // Any full upload started is answered at once with "hedge".
            if (!log.full_uploads.empty() && log.full_upload_outcomes) {
                log.full_upload_outcomes.send(UploadOutcome(UploadResult(reply_with("hedge"))));
                log.full_upload_outcomes = {};
            }
            if (polls > 80) {  // 20 s: the stream answers after all
                if (log.outcomes) log.outcomes.send(UploadOutcome(core::StreamOutcome(core::StreamResult{200, R"({"text":"s"})"})));
                log.outcomes = {};
            }
        };
        run_stopped();
        ASSERT_EQ(handed.size(), 1u);
        if (c.progress.stalled) {
            ASSERT_EQ(log.full_uploads.size(), 1u);
            EXPECT_EQ(log.full_uploads[0].first, "hedged");
            // Stalled: the hedge starts one outcome_poll after hand-over, at the first empty wait.
            EXPECT_EQ(log.full_uploads[0].second - *log.handed_over_at, ports.timing.outcome_poll);
            EXPECT_EQ(handed[0].outcome->transcript.text, "hedge");
        } else if (c.hedge_at_wait) {
            ASSERT_EQ(log.full_uploads.size(), 1u);
            EXPECT_EQ(log.full_uploads[0].first, "hedged");
            auto wait = hedge_wait(handed[0].recording.size());
            auto after = log.full_uploads[0].second - *log.handed_over_at;
            EXPECT_GE(after, wait);
            EXPECT_LT(after, wait + ports.timing.outcome_poll);
            EXPECT_EQ(handed[0].outcome->transcript.text, "hedge");
        } else {
            EXPECT_TRUE(log.full_uploads.empty());
            EXPECT_EQ(handed[0].outcome->transcript.text, "s");
        }
    }
}

TEST_F(WorkerTest, HedgeWhenAllAckedThreeSecondsAgo) {
    on_poll = [this] {
        if (!log.full_uploads.empty() && log.full_upload_outcomes) {
            log.full_upload_outcomes.send(UploadOutcome(UploadResult(reply_with("hedge"))));
            log.full_upload_outcomes = {};
        }
    };
    // The 200 ms is the 20 blocks of run_stopped, so the last ack arrives 6 s after the recording
    // ends.
    log.progress = {.stalled = false, .connected = true, .all_acked_at = clock.now() + 200ms + 6s};
    run_stopped();
    ASSERT_EQ(log.full_uploads.size(), 1u);
    EXPECT_EQ(log.full_uploads[0].first, "hedged");
    // At the first look once the last ack is three seconds old, not later.
    EXPECT_GE(log.full_uploads[0].second, *log.progress.all_acked_at + 3s);
    EXPECT_LT(log.full_uploads[0].second, *log.progress.all_acked_at + 3s + ports.timing.outcome_poll);
    ASSERT_EQ(handed.size(), 1u);
    EXPECT_EQ(handed[0].outcome->transcript.text, "hedge");
    EXPECT_EQ(finished(), 1);
}

// The reason is the text before the first colon, trimmed, with inner spaces turned to underscores:
// "  read : timed out" gives "read".
TEST(FallbackReason, FromTheStreamFailure) {
    struct Case {
        const char* failure;
        const char* reason;
    } cases[] = {
        {"no_ack", "no_ack"},
        {"server: quota", "server"},
        {"connect: refused", "connect"},
        {"stream thread failed", "stream_thread_failed"},
        {"  read : timed out", "read"},
        {"closed", "closed"},
        {"", ""},
    };
    for (const auto& c : cases) EXPECT_EQ(fallback_reason(c.failure), c.reason) << c.failure;
}

// Stream failures and full-upload answers in every order end in one outcome.
TEST_F(WorkerTest, StreamFailureFullUploadAndHedgeTogether) {
    using Step = std::function<void(UploadLog&)>;
    // Steps answer the stream or the full upload, one per empty wait, in the case's order.
    auto stream_fails = [](std::string text) {
        return Step([text](UploadLog& l) { l.outcomes.send(UploadOutcome(core::StreamOutcome(std::unexpected(text)))); });
    };
    auto upload_answers = [](UploadResult result) {
        return Step([result](UploadLog& l) { l.full_upload_outcomes.send(UploadOutcome(result)); });
    };
    auto stream_answers = Step([](UploadLog& l) {
        l.outcomes.send(UploadOutcome(core::StreamOutcome(core::StreamResult{200, R"({"text":"stream"})"})));
    });
    const auto refused = server_error(503, std::nullopt);
    // Without a hedge a stream failure starts one fallback upload whose reason is fallback_reason
    // of the failure; with a hedge already running no second upload starts; the outcome is the
    // first success, else the upload's error.
    struct Case {
        const char* name;
        bool stalled;  // hedge at once
        std::vector<Step> steps;
        std::vector<std::string> reasons;
        std::optional<std::string> text;  // none: the upload error
    } cases[] = {
        {"stream fails, fallback answers", false, {stream_fails("server: quota"), upload_answers(reply_with("full"))},
         {"server"}, "full"},
        {"stream fails, fallback fails", false, {stream_fails("connect: refused"), upload_answers(std::unexpected(refused))},
         {"connect"}, std::nullopt},
        {"hedge fails, then the stream answers", true, {upload_answers(std::unexpected(refused)), stream_answers},
         {"hedged"}, "stream"},
        {"hedge fails, then the stream fails", true, {upload_answers(std::unexpected(refused)), stream_fails("no_ack")},
         {"hedged"}, std::nullopt},
        {"stream fails, then the hedge fails", true, {stream_fails("no_ack"), upload_answers(std::unexpected(refused))},
         {"hedged"}, std::nullopt},
        {"stream fails, then the hedge answers", true, {stream_fails("no_ack"), upload_answers(reply_with("hedge"))},
         {"hedged"}, "hedge"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        log = {};
        handed.clear();
        commands.clear();
        log.progress.stalled = c.stalled;
        std::size_t next = 0;
        // Captures the case and next by reference; both outlive run_stopped.
        on_poll = [&] {
            // With a stalled stream the hedge starts after the first empty wait.
            bool ready = next > 0 || !c.stalled || !log.full_uploads.empty();
            if (next < c.steps.size() && ready) c.steps[next++](log);
        };
        run_stopped();
        ASSERT_EQ(handed.size(), 1u);
        std::vector<std::string> reasons;
        for (const auto& u : log.full_uploads) reasons.push_back(u.first);
        EXPECT_EQ(reasons, c.reasons);
        if (c.text) {
            ASSERT_TRUE(handed[0].outcome.has_value());
            EXPECT_EQ(handed[0].outcome->transcript.text, *c.text);
        } else {
            ASSERT_FALSE(handed[0].outcome.has_value());
            EXPECT_EQ(handed[0].outcome.error(), refused);
        }
        EXPECT_EQ(finished(), 1);
    }
}

// A 401 unknown_device answer on the stream leads to one plain transcribe, whose answer is what is
// handed on.
TEST_F(WorkerTest, UnknownDeviceFromTheStreamUploadsAgainOnce) {
    log.transcribe_answer = reply_with("again");
    on_poll = [this] {
        if (log.outcomes) {
            log.outcomes.send(UploadOutcome(core::StreamOutcome(
                core::StreamResult{401, R"({"code":"unknown_device","message":"who"})"})));
        }
        log.outcomes = {};
    };
    run_stopped();
    EXPECT_EQ(log.transcribes, 1);
    ASSERT_EQ(handed.size(), 1u);
    EXPECT_EQ(handed[0].outcome->transcript.text, "again");
}

TEST_F(WorkerTest, SlowNoticeOnceAfterFourSeconds) {
    on_poll = [this] {
        // The stream answers only at the fortieth empty wait.
        if (polls == 40) {  // 10 s
            log.outcomes.send(UploadOutcome(core::StreamOutcome(core::StreamResult{200, R"({"text":"late"})"})));
        }
    };
    log.progress = {.stalled = false, .connected = true};
    auto stop = clock.now();
    run(20, stop);
    // The slow notice is shown once, with the title "Orlavine", although many waits pass.
    std::vector<std::pair<std::string, std::string>> expected{{"Orlavine", "indicator.slow"}};
    EXPECT_EQ(notices, expected);
    EXPECT_EQ(finished(), 1);
}

// The clock, notice log and stored reported mic carry over between runs, so each run sees the
// notices of the earlier ones; the 1h, 0s and 24h steps add up.
TEST_F(WorkerTest, MicrophoneNoticeOncePerDayAndDevice) {
    struct Run {
        const char* device;
        Clock::duration later;
        bool setup_done;
        bool notice;
    } runs[] = {
        {"USB mic", 0s, true, true},
        {"USB mic", 1h, true, false},  // same device, same day
        {"Headset", 0s, true, true},   // another device
        {"USB mic", 24h, true, true},  // a day later
        {"Webcam", 0s, false, false},  // during the setup: events only
    };
    final_gate = {.has_model = true, .speech_heard = true, .speech_windows = 2};
    for (const auto& r : runs) {
        SCOPED_TRACE(r.device);
        clock.advance(r.later);
        notices.clear();
        events.clear();
        device = r.device;
        setup_done = r.setup_done;
        on_poll = [this] {
            if (log.outcomes) log.outcomes.send(UploadOutcome(core::StreamOutcome(core::StreamResult{200, R"({"text":"x"})"})));
            log.outcomes = {};
        };
        // Silent zero blocks while speech was heard count as a microphone problem.
        run(20, clock.now(), std::vector<float>(480, 0.0F));
        EXPECT_EQ(notices.size(), r.notice ? 1u : 0u);
        if (r.notice) {
            EXPECT_EQ(notices[0], std::make_pair(std::string("silent ") + r.device, std::string("desktop.notify.micPageSee")));
        }
        // A "mic-problem" event is emitted on every run, even during the setup when no notice is
        // shown.
        EXPECT_EQ(std::count(events.begin(), events.end(), "mic-problem"), 1);
        EXPECT_EQ(load_reported_mic(), r.device);
    }
}

// No speech from a muted input titles the notice as muted, with the open-page body, and opens the
// microphone check.
TEST_F(WorkerTest, SilentMicrophoneWithoutSpeechOpensTheCheck) {
    final_gate = {.has_model = true, .speech_heard = false};
    input_state = {.level = 0.5F, .muted = true};
    run(20, clock.now(), std::vector<float>(480, 0.0F));
    std::vector<std::pair<std::string, std::string>> expected{{"muted USB mic", "desktop.notify.micPageOpen"}};
    EXPECT_EQ(notices, expected);
    EXPECT_EQ(pages, std::vector<std::string>{"microphone-check"});
    EXPECT_EQ(finished(), 1);
}

// New gains are rounded to one decimal (1.26 gives 1.3) and written only if at least 0.5 away from
// a stored number; a stored NaN is replaced, while a non-finite gain or an empty name changes
// nothing.
TEST(WriteBackGain, KeepsAtMostTwentyAndOnlyNumbers) {
    std::map<std::string, float> twenty;
    for (int i = 0; i < 20; ++i) twenty["mic " + std::to_string(10 + i)] = 1.0F;
    struct Case {
        const char* name;
        std::map<std::string, float> before;
        std::string device;
        float gain;
        bool changed;
        std::map<std::string, float> after;
    } cases[] = {
        {"new", {}, "a", 1.26F, true, {{"a", 1.3F}}},
        {"close enough", {{"a", 1.0F}}, "a", 1.4F, false, {{"a", 1.0F}}},
        {"half apart", {{"a", 1.0F}}, "a", 1.5F, true, {{"a", 1.5F}}},
        {"stored value not a number", {{"a", NAN}}, "a", 2.0F, true, {{"a", 2.0F}}},
        {"gain not a number", {{"a", 1.0F}}, "a", NAN, false, {{"a", 1.0F}}},
        {"gain infinite", {}, "a", INFINITY, false, {}},
        {"no name", {}, "", 3.0F, false, {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto gains = c.before;
        EXPECT_EQ(write_back_gain(gains, c.device, c.gain), c.changed);
        EXPECT_EQ(gains, c.after);
    }
    // With 20 names stored, a new name evicts the first in byte order, "mic 10"; updating a stored
    // name evicts nothing.
    auto full = twenty;
    EXPECT_TRUE(write_back_gain(full, "new mic", 2.0F));
    EXPECT_EQ(full.size(), 20u);
    EXPECT_FALSE(full.contains("mic 10")) << "the first name in byte order goes";
    EXPECT_EQ(full["new mic"], 2.0F);
    full = twenty;
    EXPECT_TRUE(write_back_gain(full, "mic 15", 5.0F));
    EXPECT_EQ(full.size(), 20u);
    EXPECT_TRUE(full.contains("mic 10")) << "a known name makes no room";
}

// The stored gain is written back only with a model and at least ten speech windows (nine are too
// few), clamped to 20 (35 gives 20), with NaN written as 0.
TEST_F(WorkerTest, GainIsWrittenBackOnlyWhenSpeechWasMeasured) {
    struct Case {
        const char* name;
        float stored;
        GateView gate;
        std::vector<std::pair<std::string, float>> expected;
    } cases[] = {
        {"measured", 7.0F, {.has_model = true, .speech_heard = true, .speech_windows = 10}, {{"USB mic", 7.0F}}},
        {"too little speech", 7.0F, {.has_model = true, .speech_heard = true, .speech_windows = 9}, {}},
        {"no model", 7.0F, {.has_model = false, .speech_windows = 30}, {}},
        {"stored gain clamped", 35.0F, {.has_model = true, .speech_heard = true, .speech_windows = 10}, {{"USB mic", 20.0F}}},
        {"stored gain not a number", NAN, {.has_model = true, .speech_heard = true, .speech_windows = 10}, {{"USB mic", 0.0F}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        gains_stored.clear();
        stored_gain = c.stored;
        final_gate = c.gate;
        on_poll = [this] {
            if (log.outcomes) log.outcomes.send(UploadOutcome(core::StreamOutcome(core::StreamResult{200, R"({"text":"x"})"})));
            log.outcomes = {};
        };
        run_stopped();
        EXPECT_EQ(gains_stored, c.expected);
    }
}

// A stop without an instant cancels: the stream is aborted once and nothing is finished, handed
// on, commanded or notified, even after an encoder failure.
TEST_F(WorkerTest, CancelAbortsTheStreamAndSendsNothing) {
    struct Case {
        const char* name;
        std::optional<std::size_t> fail_at;
    } cases[] = {{"while encoding", std::nullopt}, {"after an encoder failure", 3}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        log = {};
        pushed = 0;
        fail_at_block = c.fail_at;
        run(50, std::nullopt);
        EXPECT_EQ(log.aborts, 1);
        EXPECT_FALSE(log.finish_key);
        EXPECT_TRUE(commands.empty());
        EXPECT_TRUE(handed.empty());
        EXPECT_TRUE(notices.empty());
    }
}

// Each failure sends Finished and hands nothing on; failures mid-recording or at set-up notify, a
// failing tail does not, and a chain that cannot be built never starts a stream, so nothing is
// aborted.
TEST_F(WorkerTest, EncoderFailures) {
    struct Case {
        const char* name;
        std::optional<std::size_t> fail_at;
        bool fail_tail;
        bool chain_fails;
        bool notice;
    } cases[] = {
        {"mid-recording", 5, false, false, true},
        {"in the tail", std::nullopt, true, false, false},
        {"at set-up", std::nullopt, false, true, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        log = {};
        pushed = 0;
        commands.clear();
        notices.clear();
        fail_at_block = c.fail_at;
        fail_tail = c.fail_tail;
        chain_failure = c.chain_fails ? std::optional<std::string>("opus: create: bad") : std::nullopt;
        run_stopped(100);
        EXPECT_EQ(finished(), 1);
        EXPECT_TRUE(handed.empty());
        EXPECT_FALSE(log.finish_key);
        EXPECT_EQ(log.started, !c.chain_fails);
        EXPECT_EQ(log.aborts, c.chain_fails ? 0 : 1);
        if (c.notice) {
            std::vector<std::pair<std::string, std::string>> expected{
                {"desktop.notify.failed", "desktop.notify.notPrepared"}};
            EXPECT_EQ(notices, expected);
        } else {
            EXPECT_TRUE(notices.empty());
        }
        if (c.fail_at) {
            // Nothing of the failing block or after it reaches the stream.
            Bytes streamed;
            for (const auto& chunk : log.chunks) streamed.insert(streamed.end(), chunk.begin(), chunk.end());
            // Only the blocks before the failing one, 5 of them, reach the stream, which stays
            // under 2000 bytes.
            EXPECT_LT(streamed.size(), 2000u);
        }
    }
}

TEST_F(WorkerTest, LevelFollowsAtMostEveryHalfSecond) {
    struct Case {
        const char* name;
        bool is_default;
        InputState state;
        std::vector<std::pair<std::int32_t, std::size_t>> applied;
    } cases[] = {
        // Blocks of 100 ms: the change at block 2 waits for 500 ms since the
        // start (block 5), the one at block 6 until block 10.
        {"default device", true, {.level = 0.5F, .muted = false}, {{200, 5}, {90, 10}}},
        {"muted", true, {.level = 0.5F, .muted = true}, {}},
        {"level unknown", true, {.level = std::nullopt, .muted = false}, {}},
        {"not the default", false, {.level = 0.5F, .muted = false}, {}},
    };
    block_time = 100ms;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        pushed = 0;
        applied.clear();
        is_default = c.is_default;
        input_state = c.state;
        *recommended = std::nullopt;
        // No recommendation for block 0, 200 from block 1 and 90 from block 6; a level is applied
        // only for the default device when its level is known and it is not muted.
        levels = {std::nullopt, 200, 200, 200, 200, 200, 90, 90, 90, 90, 90, 90};
        // The cancelled stop keeps the run short; levels are applied while blocks are pushed,
        // before the stop is read.
        run(12, std::nullopt);
        EXPECT_EQ(applied, c.applied);
    }
}

}  // namespace
}  // namespace orlavine::desktop

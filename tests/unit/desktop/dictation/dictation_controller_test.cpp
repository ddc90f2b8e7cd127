/*
 * Tests the dictation controller against a Recorder that stands in for every port, logging each
 * request as one text line in call order and playing scripted microphone openings. A table of
 * cases drives commands at set millisecond offsets on a fake clock, then compares the log, the
 * phase, any kept recordings and what the first worker's stop channel holds. Further tests cover a
 * microphone lost mid-recording, the elapsed-time rule, held recheck tokens, a microphone whose
 * opening hangs, and the controller on its own thread. The Recorder's mutex and condition variable
 * let a test wait for a logged line or hold a close open while commands queue.
 */
#include "desktop/dictation/dictation_controller.h"

#include <algorithm>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>

#include <gtest/gtest.h>

#include "desktop/base/i18n.h"
#include "platform/fake/fake_backend.h"
#include "platform/fake/fake_clock.h"

namespace orlavine::desktop {
namespace {

using namespace std::chrono_literals;
using Command = DictationCommand;
using Phase = DictationPhase;
using Log = std::vector<std::string>;

// Records what the controller asks for, in order, and plays the microphone's
// answers from a script (an open microphone when the script is empty).
class Recorder {
public:
    // A capture that logs its close, and logs "capture dropped" if it is destroyed without one;
    // two tests wait for that line to see a capture the controller let go without closing it.
    class Session final : public CaptureSession {
    public:
        Session(Recorder& recorder, Sender<std::vector<float>> blocks)
            : recorder_(recorder), blocks_(std::move(blocks)) {}
        ~Session() override {
            if (!closed_) recorder_.add("capture dropped");
        }
        // Close blocks in hold_close_if_asked when a test asked for it, so commands can queue
        // while the controller waits here. Resetting blocks_ drops the sender, so the worker's
        // blocks channel then reads as disconnected, as the Instant and Cancelled checks expect.
        void close() override {
            recorder_.add("close capture");
            recorder_.hold_close_if_asked();
            blocks_ = Sender<std::vector<float>>();
            closed_ = true;
        }

    private:
        Recorder& recorder_;
        Sender<std::vector<float>> blocks_;
        bool closed_ = false;
    };

    // Every port logs what it was asked, so one ordered list of lines shows both which requests
    // came and in what order; ports with results also keep what they got for later checks.
    DictationPorts ports() {
        return DictationPorts{
            .open_capture =
                [this](Sender<std::vector<float>> blocks,
                       std::function<void()> on_lost) -> std::expected<RecordingCapture, std::string> {
                    // The line is logged and on_lost kept before the scripted error is taken, so a
                    // failed opening still logs "open capture" and still takes an index in lost().
                    add("open capture");
                    {
                        std::lock_guard guard(lock_);
                        lost_.push_back(std::move(on_lost));
                    }
                    std::optional<std::string> error = next_capture_error();
                    if (error) return std::unexpected(*error);
                    // A successful opening always reports "USB Mic" at 44100 Hz as the default
                    // device, hence the worker line in kStart.
                    return RecordingCapture{std::make_unique<Session>(*this, std::move(blocks)), "USB Mic", 44100,
                                            true};
                },
            .start_worker =
                [this](WorkerInputs inputs) {
                    add("worker " + inputs.device_name + " " + std::to_string(inputs.sample_rate) +
                        (inputs.is_default_device ? " default" : ""));
                    std::lock_guard guard(lock_);
                    // The inputs are kept, not consumed, so the test can later read the stop and
                    // blocks receivers the controller fed.
                    workers_.push_back(std::move(inputs));
                },
            .start_warm_up = [this] { add("warm up"); },
            .start_retry =
                [this](std::vector<UnsentRecording> kept) {
                    std::string keys;
                    for (const auto& r : kept) keys += " " + r.idempotency_key;
                    add("retry" + keys);
                },
            .start_recheck =
                [this](std::string seen, RecheckToken running) {
                    add("recheck " + seen);
                    std::lock_guard guard(lock_);
                    // A held token keeps the recheck counted as running, so a second toggle starts
                    // none ("one recheck at a time"); finish_rechecks drops them.
                    rechecks_.push_back(std::move(running));
                },
            .play_cue = [this](Cue cue) { add("cue " + std::to_string(static_cast<int>(cue))); },
            .set_cancel_shortcut_active = [this](bool on) { add(on ? "cancel key on" : "cancel key off"); },
            .set_look = [this](Look look) { add("look " + std::string(look_name(look))); },
            .refresh_tray_menu = [this] { add("tray menu"); },
            .notify = [this](const std::string& title, const std::string& body) { add("notify " + title + " | " + body); },
            .emit = [this](std::string_view event, const nlohmann::json& payload) {
                add("emit " + std::string(event) + " " + payload.dump());
            },
            .sounds_enabled = [this] { return sounds; },
            .send_command = [this](Command c) { add("send " + std::to_string(static_cast<int>(c))); },
        };
    }

    void add(std::string line) {
        std::lock_guard guard(lock_);
        log_.push_back(std::move(line));
        // Every logged line wakes the waiters; hold_close_if_asked shares this condition variable,
        // but its predicate keeps it waiting until release_close.
        changed_.notify_all();
    }
    Log log() {
        std::lock_guard guard(lock_);
        return log_;
    }
    // Waits (without a limit: the test's own time-out guards it) until the line was logged.
    void wait_for(const std::string& line) {
        std::unique_lock guard(lock_);
        // The predicate scans the whole log, so a line logged before the call still counts and the
        // wait returns at once.
        changed_.wait(guard, [&] { return std::find(log_.begin(), log_.end(), line) != log_.end(); });
    }
    // Each opening consumes one entry in order, and an empty script means the microphone opens.
    // E.g. {"No input device", nullopt} fails the first toggle and opens on the second.
    std::optional<std::string> next_capture_error() {
        std::lock_guard guard(lock_);
        if (capture_errors.empty()) return std::nullopt;
        auto e = capture_errors.front();
        capture_errors.pop_front();
        return e;
    }
    WorkerInputs& worker(std::size_t i) { return workers_.at(i); }
    // What the capture of the i-th opening calls when its microphone is gone for good.
    std::function<void()> lost(std::size_t i) {
        std::lock_guard guard(lock_);
        return lost_.at(i);
    }
    std::size_t workers() { return workers_.size(); }
    void finish_rechecks() {
        std::lock_guard guard(lock_);
        rechecks_.clear();
    }

    // Makes the next close wait until `release_close`.
    void hold_close() {
        std::lock_guard guard(lock_);
        holding_ = true;
    }
    void release_close() {
        std::lock_guard guard(lock_);
        holding_ = false;
        changed_.notify_all();
    }

    // Read by sounds_enabled at each call, so a case's setting applies to every cue.
    bool sounds = true;
    // None: the microphone opens; a text: it fails with that text.
    std::deque<std::optional<std::string>> capture_errors;

private:
    void hold_close_if_asked() {
        std::unique_lock guard(lock_);
        changed_.wait(guard, [&] { return !holding_; });
    }

    std::mutex lock_;
    std::condition_variable changed_;
    std::vector<std::function<void()>> lost_;
    Log log_;
    std::vector<WorkerInputs> workers_;
    std::vector<RecheckToken> rechecks_;
    bool holding_ = false;
};

// A start: the microphone opens and the worker gets it before the cancel key is grabbed, and only
// then come the start cue, the look and the warm-up.
const Log kStart = {"open capture", "worker USB Mic 44100 default", "cancel key on", "cue 0", "look recording",
                    "warm up"};
// A stop plays its cue before closing the capture and lets the cancel key go only after the close.
const Log kStop = {"cue 1", "close capture", "cancel key off", "look sending"};
// A cancel lets the cancel key go first, closes the capture, then plays its cue and returns to
// idle.
const Log kCancel = {"cancel key off", "close capture", "cue 2", "look idle"};

Log join(std::initializer_list<Log> parts) {
    Log out;
    for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
    return out;
}

// What the first recording's stop channel holds after the steps: nothing sent; a message carrying
// a stop instant; or one empty message, then a closed channel.
enum class StopMessage { Nothing, Instant, Cancelled };

// A command handled at_ms after the time of the first step, not after the controller's start.
struct Step {
    int at_ms;
    Command command;
};

struct Case {
    std::string name;
    std::vector<Step> steps;
    Log log;
    Phase phase;
    StopMessage stop = StopMessage::Nothing;  // on the first recording's stop channel
    // Before the steps.
    std::optional<std::string> quota = std::nullopt;
    // When set, two unsent recordings, keys key-1 and key-2, are kept before the steps; a retry
    // then logs "retry key-1 key-2".
    bool kept_recording = false;
    bool words_pasted = false;
    bool sounds = true;
    std::deque<std::optional<std::string>> capture_errors = {};
    // After the steps.
    bool still_kept = false;
    // Whether a recording is still running after the steps, as after a successful start or a stray
    // finished.
    bool holds_recording = false;
};

class DictationControllerTest : public ::testing::Test {
protected:
    void SetUp() override {
        fakes_.install();  // the texts' language comes from the system
        reset_dictation_values_for_tests();
    }
    platform::fake::FakeBackend fakes_;
};

TEST_F(DictationControllerTest, Transitions) {
    const std::string mic_title = translate("desktop.notify.micUnavailable");
    const Case cases[] = {
        {"toggle at 500 ms stops and sends", {{0, Command::Toggle}, {500, Command::Toggle}},
         join({kStart, kStop}), Phase::Sending, StopMessage::Instant},
        {"toggle at 499 ms cancels", {{0, Command::Toggle}, {499, Command::Toggle}},
         join({kStart, kCancel}), Phase::Idle, StopMessage::Cancelled},
        {"cancel while recording", {{0, Command::Toggle}, {3000, Command::Cancel}},
         join({kStart, kCancel}), Phase::Idle, StopMessage::Cancelled},
        {"cancel while idle", {{0, Command::Cancel}}, {}, Phase::Idle},
        {"cancel while sending", {{0, Command::Toggle}, {600, Command::Toggle}, {700, Command::Cancel}},
         join({kStart, kStop}), Phase::Sending, StopMessage::Instant},
        {"toggle while sending", {{0, Command::Toggle}, {600, Command::Toggle}, {5000, Command::Toggle}},
         join({kStart, kStop}), Phase::Sending, StopMessage::Instant},
        {"no cues with sounds off", {{0, Command::Toggle}, {600, Command::Toggle}},
         {"open capture", "worker USB Mic 44100 default", "cancel key on", "look recording", "warm up",
          "close capture", "cancel key off", "look sending"},
         Phase::Sending, StopMessage::Instant, std::nullopt, false, false, /*sounds=*/false},
        {"retry with nothing kept", {{0, Command::Retry}}, {"tray menu"}, Phase::Idle},
        {"retry with a kept recording", {{0, Command::Retry}}, {"look sending", "retry key-1 key-2", "tray menu"},
         Phase::Sending, StopMessage::Nothing, std::nullopt, /*kept=*/true},
        {"retry while sending", {{0, Command::Toggle}, {600, Command::Toggle}, {700, Command::Retry}},
         join({kStart, kStop}), Phase::Sending, StopMessage::Instant, std::nullopt, /*kept=*/true, false, true, {},
         /*still_kept=*/true},
        {"retry while recording leaves the recording running",
         {{0, Command::Toggle}, {100, Command::Retry}, {700, Command::Toggle}}, join({kStart, kStop}),
         Phase::Sending, StopMessage::Instant, std::nullopt, /*kept=*/true, false, true, {}, /*still_kept=*/true},
        {"finished after pasted words", {{0, Command::Finished}}, {"look done", "tray menu"}, Phase::Idle,
         StopMessage::Nothing, std::nullopt, false, /*pasted=*/true},
        {"finished without pasted words", {{0, Command::Finished}}, {"look idle", "tray menu"}, Phase::Idle},
        {"pasted words show done once", {{0, Command::Finished}, {10, Command::Finished}},
         {"look done", "tray menu", "look idle", "tray menu"}, Phase::Idle, StopMessage::Nothing, std::nullopt,
         false, /*pasted=*/true},
        {"finished ends sending", {{0, Command::Toggle}, {600, Command::Toggle}, {900, Command::Finished}},
         join({kStart, kStop, {"look idle", "tray menu"}}), Phase::Idle, StopMessage::Instant},
        {"a stray finished while recording keeps the recording", {{0, Command::Toggle}, {100, Command::Finished}},
         kStart, Phase::Recording, StopMessage::Nothing, std::nullopt, false, false, true, {}, false,
         /*holds=*/true},
        {"out of free time: a recheck, no microphone, no cue", {{0, Command::Toggle}},
         {"recheck out_of_quota_anon"}, Phase::Idle, StopMessage::Nothing, "out_of_quota_anon"},
        {"out of time signed in", {{0, Command::Toggle}}, {"recheck out_of_quota_signed_in"}, Phase::Idle,
         StopMessage::Nothing, "out_of_quota_signed_in"},
        {"one recheck at a time", {{0, Command::Toggle}, {50, Command::Toggle}}, {"recheck out_of_quota"},
         Phase::Idle, StopMessage::Nothing, "out_of_quota"},
        {"time left: no gate", {{0, Command::Toggle}}, kStart, Phase::Recording, StopMessage::Nothing,
         "signed_in", false, false, true, {}, false, /*holds=*/true},
        {"a failing microphone, then one that opens", {{0, Command::Toggle}, {10, Command::Toggle}},
         join({{"open capture", "emit mic-error \"No input device\"", "notify " + mic_title + " | No input device"},
               kStart}),
         Phase::Recording, StopMessage::Nothing, std::nullopt, false, false, true, {"No input device", std::nullopt},
         false, /*holds=*/true},
    };

    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Reset per case: quota state, kept recordings and words_pasted are shared values an
        // earlier case may have changed.
        auto& values = reset_dictation_values_for_tests();
        *values.quota_state.lock() = c.quota;
        if (c.kept_recording) {
            keep_unsent_recording(UnsentRecording{{1, 2, 3}, "key-1"});
            keep_unsent_recording(UnsentRecording{{4, 5}, "key-2"});
        }
        values.words_pasted = c.words_pasted;

        Recorder recorder;
        recorder.sounds = c.sounds;
        recorder.capture_errors = c.capture_errors;
        platform::fake::FakeClock clock;
        // The controller starts 2000 ms before the first step with the clock far from zero, so
        // only the step offsets can decide the 500 ms rule.
        clock.advance(12345ms);  // the run began a while before
        const auto started_at = clock.now() - 2000ms;
        DictationController controller(recorder.ports(), clock, started_at);

        const auto first = clock.now();
        for (const auto& step : c.steps) {
            // Moves the clock to exactly first + at_ms; steps at 0 and 499 advance it by 0 and
            // then 499 ms, one short of the 500 ms that makes a second toggle a stop.
            clock.advance(first + std::chrono::milliseconds(step.at_ms) - clock.now());
            controller.handle(step.command);
        }

        EXPECT_EQ(recorder.log(), c.log);
        EXPECT_EQ(controller.phase(), c.phase);
        EXPECT_EQ(controller.holds_recording(), c.holds_recording);
        EXPECT_EQ(holds_unsent_recording(), c.still_kept);
        EXPECT_FALSE(values.words_pasted.load()) << "taken back by every finished";

        // With no worker started (idle, gated by quota, or a retry alone), no case may expect a
        // stop message.
        if (recorder.workers() == 0) {
            EXPECT_EQ(c.stop, StopMessage::Nothing);
            continue;
        }
        auto& worker = recorder.worker(0);
        // The result wraps an optional: no value means empty or closed, an empty optional is a
        // cancel, a time point is a stop.
        auto message = worker.stop.try_recv();
        switch (c.stop) {
            case StopMessage::Nothing:
                ASSERT_FALSE(message.has_value());
                EXPECT_EQ(message.error(), RecvError::Empty);
                break;
            case StopMessage::Cancelled:
                ASSERT_TRUE(message.has_value());
                EXPECT_FALSE(message->has_value()) << "no instant: cancelled";
                EXPECT_EQ(worker.stop.try_recv().error(), RecvError::Disconnected) << "one message, then closed";
                EXPECT_EQ(worker.blocks.try_recv().error(), RecvError::Disconnected);
                break;
            case StopMessage::Instant: {
                ASSERT_TRUE(message.has_value());
                ASSERT_TRUE(message->has_value());
                // The stop is the first toggle at 500 ms or later; for steps 0, 600, 700 it finds
                // 600, so the expected instant and timing mark are first + 600 ms.
                auto stop_step = std::find_if(c.steps.begin(), c.steps.end(), [](const Step& s) {
                    return s.command == Command::Toggle && s.at_ms >= 500;
                });
                auto expected = first + std::chrono::milliseconds(stop_step->at_ms);
                EXPECT_EQ(**message, expected);
                EXPECT_EQ(values.timing_mark.copy(), expected) << "the stop press is the timing mark";
                EXPECT_EQ(worker.stop.try_recv().error(), RecvError::Disconnected);
                EXPECT_EQ(worker.blocks.try_recv().error(), RecvError::Disconnected) << "capture closed first";
                break;
            }
        }
    }
}

// The microphone went away and none took its place: the recording ends as a
// stop ends it, even before the shortest recording (what was heard is sent),
// and the person is told. A word from an earlier recording's microphone
// changes nothing.
TEST_F(DictationControllerTest, AMicrophoneGoneForGoodEndsTheRecordingAsAStopWithANotice) {
    Recorder recorder;
    platform::fake::FakeClock clock;
    DictationController controller(recorder.ports(), clock, clock.now());
    controller.handle(Command::Toggle);
    clock.advance(100ms);
    // Plays the capture's loss callback as the capture would; it goes out through send_command,
    // logged as "send 4" before the stop lines.
    recorder.lost(0)();
    // At 100 ms, under the 500 ms that would make a toggle a cancel, the loss still stops and
    // sends.
    controller.handle(Command::MicrophoneLost);

    Log expected = kStart;
    expected.push_back("send 4");
    expected.insert(expected.end(), kStop.begin(), kStop.end());
    expected.push_back("notify " + translate("desktop.notify.micUnavailable") + " | The microphone stopped unexpectedly.");
    EXPECT_EQ(recorder.log(), expected);
    EXPECT_EQ(controller.phase(), Phase::Sending);
    auto stop = recorder.worker(0).stop.try_recv();
    ASSERT_TRUE(stop.has_value());
    EXPECT_TRUE(stop->has_value()) << "a stop instant: the recording is sent";

    controller.handle(Command::Finished);
    controller.handle(Command::Toggle);
    // No loss callback from the second capture stands behind this command, and the second
    // recording keeps running.
    controller.handle(Command::MicrophoneLost);  // the first recording's, late
    EXPECT_EQ(controller.phase(), Phase::Recording);
    EXPECT_TRUE(controller.holds_recording());
}

TEST_F(DictationControllerTest, TheElapsedTimeCountsFromTheStartToggle) {
    Recorder recorder;
    platform::fake::FakeClock clock;
    DictationController controller(recorder.ports(), clock, clock.now());
    // Ten seconds pass before the start toggle, so if the time counted from the controller's
    // creation, the 499 ms toggle would stop rather than cancel.
    clock.advance(10s);
    controller.handle(Command::Toggle);
    clock.advance(499ms);
    controller.handle(Command::Toggle);
    EXPECT_EQ(controller.phase(), Phase::Idle) << "499 ms after the start, however long the run";
    controller.handle(Command::Toggle);
    clock.advance(500ms);
    controller.handle(Command::Toggle);
    EXPECT_EQ(controller.phase(), Phase::Sending);
}

TEST_F(DictationControllerTest, AFinishedRecheckLetsTheNextToggleAskAgain) {
    *dictation_values().quota_state.lock() = "out_of_quota_anon";
    Recorder recorder;
    platform::fake::FakeClock clock;
    DictationController controller(recorder.ports(), clock, clock.now());
    controller.handle(Command::Toggle);
    // The first recheck's token is still held, so this toggle logs nothing.
    controller.handle(Command::Toggle);
    // Dropping the tokens marks the rechecks finished, so the third toggle logs a second recheck.
    recorder.finish_rechecks();
    controller.handle(Command::Toggle);
    EXPECT_EQ(recorder.log(), (Log{"recheck out_of_quota_anon", "recheck out_of_quota_anon"}));
}

TEST_F(DictationControllerTest, AMicrophoneThatDoesNotAnswerFailsTheStartAndIsClosedWhenItOpens) {
    Recorder recorder;
    std::mutex gate;
    // The test holds the gate, so the wrapped opening blocks on it until held.unlock.
    std::unique_lock held(gate);
    auto ports = recorder.ports();
    auto open = ports.open_capture;
    ports.open_capture = [&gate, open](Sender<std::vector<float>> blocks, std::function<void()> on_lost) {
        std::lock_guard wait(gate);  // a microphone stuck in its opening
        return open(std::move(blocks), std::move(on_lost));
    };
    platform::fake::FakeClock clock;
    // With a 20 ms limit the start gives up quickly instead of waiting on the stuck opening.
    DictationController controller(std::move(ports), clock, clock.now(),
                                   ControllerTiming{.capture_report_limit = 20ms});

    // handle returns while the opening is still blocked, so the opening runs on another thread;
    // the timeout is reported as a microphone error and the phase stays idle.
    controller.handle(Command::Toggle);
    EXPECT_EQ(controller.phase(), Phase::Idle);
    const std::string error =
        translate("desktop.mic.cantStart", {{"error", "the microphone did not answer in time"}});
    EXPECT_EQ(recorder.log(), (Log{"emit mic-error " + nlohmann::json(error).dump(),
                                   "notify " + translate("desktop.notify.micUnavailable") + " | " + error}));

    // Unlocking lets the stuck opening finish; the capture it returns is dropped unclosed, so the
    // Session logs "capture dropped" and no worker is started for it.
    held.unlock();
    recorder.wait_for("capture dropped");
    EXPECT_EQ(recorder.workers(), 0u);
}

// The controller on its thread: a stop waits for the capture to close, and
// what arrives meanwhile is handled afterwards in arrival order; when the
// channel closes, the recording is dropped and the thread ends.
TEST_F(DictationControllerTest, CommandsQueuedWhileTheCaptureClosesAreHandledInOrder) {
    Recorder recorder;
    platform::fake::FakeClock clock;
    DictationController controller(recorder.ports(), clock, clock.now());
    // The controller's thread reads this channel until every sender is gone.
    auto [commands, receiver] = make_channel<Command>();
    std::thread thread([&, receiver = std::move(receiver)]() mutable {
        run_dictation_controller(std::move(receiver), controller);
    });

    commands.send(Command::Toggle);
    // "warm up" is the last line of a start, so the recording is fully started before the clock
    // moves 600 ms, which makes the next toggle a stop.
    recorder.wait_for("warm up");
    clock.advance(600ms);
    // The next close blocks, keeping the controller inside the stop while the four commands below
    // queue behind it.
    recorder.hold_close();
    commands.send(Command::Toggle);
    recorder.wait_for("close capture");
    commands.send(Command::Finished);
    commands.send(Command::Toggle);
    commands.send(Command::Toggle);  // 0 ms after the second start: a cancel
    // The third start, still running when the channel closes.
    commands.send(Command::Toggle);
    recorder.release_close();
    // Replacing the only sender closes the channel; the controller drops the running third
    // recording without a close, logged as "capture dropped", and the thread ends.
    commands = Sender<Command>();
    thread.join();

    EXPECT_EQ(recorder.log(), join({kStart, kStop, {"look idle", "tray menu"}, kStart, kCancel, kStart,
                                    {"capture dropped"}}));
    ASSERT_EQ(recorder.workers(), 3u);
    EXPECT_EQ(recorder.worker(2).stop.try_recv().error(), RecvError::Disconnected)
        << "a closed stop channel: the worker takes it as a cancel";
    EXPECT_EQ(recorder.worker(2).blocks.try_recv().error(), RecvError::Disconnected);
}

}  // namespace
}  // namespace orlavine::desktop

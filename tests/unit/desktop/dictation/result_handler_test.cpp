// The result handler against the fake backend: a fake clipboard, keyboard
// and clock for the delivery, the fake shell and notifier for what the person
// sees, and the real command channel for "finished".

#include "desktop/dictation/result_handler.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <future>
#include <memory>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "desktop/base/i18n.h"
#include "desktop/base/service_texts.h"
#include "desktop/dictation/dictation_controller.h"
#include "desktop/dictation/dictation_ports.h"
#include "desktop/dictation/dictation_values.h"
#include "platform/fake/fake_clipboard.h"
#include "platform/fake/fake_paste_target.h"
#include "platform/fake/fake_clock.h"
#include "platform/fake/fake_keyboard.h"
#include "tests/support/desktop_fixture.h"

namespace orlavine::desktop {
namespace {

using namespace std::chrono_literals;
using core::ApiError;
using core::TranscriptReply;
using nlohmann::json;
using platform::ClipboardContent;
using platform::SynthKey;
using platform::fake::FakeClipboard;
using platform::fake::FakeClock;
using platform::fake::FakeKeyboard;
using Notice = std::pair<std::string, std::string>;

// Audio bytes handed to every outcome; tests compare kept recordings against them byte for byte to
// show that the exact audio is stored.
const std::vector<std::uint8_t> kRecording{0x1a, 0x45, 0xdf, 0xa3, 0x01};
// Idempotency key passed with kRecording; kept recordings and timing reports must carry it
// unchanged.
const std::string kKey = "0b7e7f5e-5d5c-4c1e-9a55-1f2a3b4c5d6e";

// Builds a successful outcome with the given text and body JSON; the provider is empty and the
// transcription id defaults to 42. Tests put "quota" and "code" fields in the body to drive the
// quota paths.
TranscriptReply reply(std::string text, json body = json::object(), std::optional<std::int64_t> id = 42) {
    return TranscriptReply{.transcript = {.text = std::move(text), .provider = std::nullopt, .transcription_id = id},
                           .body = std::move(body)};
}

// Each test drives the handler through a ResultContext wired to fakes. The clipboard and keyboard
// share the fake clock, so their waits advance time instead of sleeping, and restores and timing
// reports are caught in vectors for the test to inspect.
class ResultHandlerTest : public test_support::DesktopFixture {
protected:
    // Wiring happens here so every test starts ready; the table-driven tests call start_over again
    // for each case.
    ResultHandlerTest() { start_over(); }

    // A new run with fresh dictation values and a fresh command channel.
    void start_over() {
        start_run();
        // The pointer is taken again because the reset hands back the values object the handler
        // now uses; keeping the old pointer would read the previous case's state.
        values = &reset_dictation_values_for_tests();
        // emplace replaces the previous receiver, so Finished commands from an earlier case never
        // show up in sent().
        commands.emplace(open_dictation_channel());
        // New fakes give each case empty call and event logs; the context below is pointed at them
        // again.
        clipboard = std::make_unique<FakeClipboard>();
        keyboard = std::make_unique<FakeKeyboard>();
        // A shared clock lets tests measure the handler's waits through clock.now(), as the
        // "handler waited" checks do.
        clipboard->set_clock(&clock);
        keyboard->set_clock(&clock);
        // The focused application takes the words as the keys go down.
        platform::fake::play_paste_target(*keyboard, *clipboard, std::chrono::milliseconds(0));
        reports.clear();
        restores.clear();
        context.paste.clipboard = clipboard.get();
        context.paste.keyboard = keyboard.get();
        context.paste.clock = &clock;
        context.paste.shared = std::make_shared<ClipboardShared>();
        // Restore jobs are caught rather than started on a thread, so each test chooses when the
        // wait for the application, the Space and the restore happen.
        context.paste.start_restore = [this](std::function<void()> job) { restores.push_back(std::move(job)); };
        context.clock = &clock;
        // Reports are kept so tests can count them and read their ids, key and e2e_ms.
        context.start_timing_report = [this](TimingReport report) { reports.push_back(std::move(report)); };
    }

    // Finishes the pastes caught so far: the wait for the application, the
    // Space, the restore.
    void run_restores() {
        // The jobs are moved out before they run because a job can queue another restore, for
        // example the next dictation's words following on the same thread. That new job lands in
        // the emptied vector and needs a further run_restores call. The clear turns the moved-from
        // vector into a known empty one.
        auto jobs = std::move(restores);
        restores.clear();
        for (auto& job : jobs) job();
    }

    // stop is the stop press time from which e2e_ms is measured; leaving it empty gives an outcome
    // with no stop time, and in the copy-to-clipboard test no report follows.
    void handle(TranscriptionOutcome outcome, std::optional<Clock::time_point> stop = std::nullopt) {
        result_handler(std::move(outcome), kRecording, kKey, stop, context);
    }

    // run_pending runs the work posted to the shell first, so notices shown from there are
    // counted. Each notice is reduced to its title and body.
    std::vector<Notice> notices() {
        fakes.shell->run_pending();
        std::vector<Notice> out;
        for (const auto& n : fakes.notifier->shown()) out.emplace_back(n.title, n.body);
        return out;
    }
    // Same pending run as notices(); only the event names are compared.
    std::vector<std::string> events() {
        fakes.shell->run_pending();
        std::vector<std::string> out;
        for (const auto& e : fakes.shell->emitted()) out.push_back(e.event);
        return out;
    }
    // Windows are identified by the address they opened.
    std::vector<std::string> windows_opened() {
        fakes.shell->run_pending();
        std::vector<std::string> out;
        for (const auto& w : fakes.shell->created()) out.push_back(w.address);
        return out;
    }
    // Drains the channel without blocking, so a later call sees only commands sent since.
    std::vector<DictationCommand> sent() {
        std::vector<DictationCommand> out;
        while (auto c = commands->try_recv()) out.push_back(*c);
        return out;
    }
    // Reads the file on disk, so a test can show that a marker was saved and is not only held in
    // memory.
    std::string settings_file_text() {
        std::ifstream in(settings_file());
        std::stringstream s;
        s << in.rdbuf();
        return s.str();
    }

    // Ports of a controller whose microphone always opens (counted in
    // `opened`) and whose other ports do nothing; it hears the handler's
    // finished on the real command channel.
    static DictationPorts microphone_ports(std::atomic<int>& opened) {
        // The capture session has nothing to release, so close does nothing.
        class Session final : public CaptureSession {
        public:
            void close() override {}
        };
        return DictationPorts{
            .open_capture = [&opened](Sender<std::vector<float>>, std::function<void()>)
                -> std::expected<RecordingCapture, std::string> {
                // Counts each microphone open, so a test can tell how many recordings started.
                ++opened;
                return RecordingCapture{std::make_unique<Session>(), "USB Mic", 48000, true};
            },
            .start_worker = [](WorkerInputs) {},
            .start_warm_up = [] {},
            .start_retry = [](std::vector<UnsentRecording>) {},
            .start_recheck = [](std::string, RecheckToken) {},
            .play_cue = [](Cue) {},
            .set_cancel_shortcut_active = [](bool) {},
            .set_look = [](Look) {},
            .refresh_tray_menu = [] {},
            .notify = [](const std::string&, const std::string&) {},
            .emit = [](std::string_view, const nlohmann::json&) {},
            .sounds_enabled = [] { return false; },
            .send_command = send_dictation_command,
        };
    }
    // The controller handles what was sent to it.
    void handle_sent(DictationController& controller) {
        while (auto c = commands->try_recv()) controller.handle(*c);
    }
    // A start press, and the stop press 600 ms later.
    void record_and_stop(DictationController& controller) {
        // Start press; the clock then moves 600 ms so the recording has a length before the stop
        // press.
        controller.handle(DictationCommand::Toggle);
        clock.advance(600ms);
        controller.handle(DictationCommand::Toggle);
        // Sending means the controller is waiting for the result. This is an ASSERT inside a
        // helper, so callers wrap the call in ASSERT_NO_FATAL_FAILURE to stop the test too.
        ASSERT_EQ(controller.phase(), DictationPhase::Sending);
    }

    FakeClock clock;
    // Held by unique_ptr because start_over makes new ones for every case.
    std::unique_ptr<FakeClipboard> clipboard;
    std::unique_ptr<FakeKeyboard> keyboard;
    DictationValues* values = nullptr;
    // Optional so start_over can emplace a fresh receiver in place of the old one.
    std::optional<Receiver<DictationCommand>> commands;
    ResultContext context;
    std::vector<TimingReport> reports;
    // Restore jobs the handler started, waiting for run_restores.
    std::vector<std::function<void()>> restores;
};

// What sent() should hold after one outcome through result_handler: exactly one Finished.
const std::vector<DictationCommand> kFinishedOnce{DictationCommand::Finished};

TEST_F(ResultHandlerTest, EachErrorEndsInItsNoticeAndFinishedOnce) {
    const std::string unsent_text = "Choose \"Try sending again\" in the Orlavine menu.";
    // A server error with a fixed message; only the status, code and body vary between cases.
    auto server = [](std::uint16_t status, std::optional<std::string> code, json body = json::object()) {
        return ApiError::server(status, "the service's words", std::move(code), std::move(body));
    };
    struct Case {
        std::string name;
        ApiError error;
        std::vector<Notice> notices;  // a body of "" stands for map_service_error of the error
        bool kept;
        std::vector<std::string> windows = {};
    };
    const Notice unsent{"Couldn't send your dictation", unsent_text};
    // The code decides before the status. A 503 with "no_speech" shows no notice and drops the
    // recording, and a 429 with "ip_rate_limited" asks the person to sign in. A 429 with any other
    // code, a 408, a 5xx or a transport error keeps the recording for a retry. Of the codes under
    // 500, only quota exceeded also keeps it.
    const Case cases[] = {
        {"no speech, even with a server status", server(503, "no_speech"), {}, false},
        {"user blocked", server(403, "user_blocked"), {{"Dictation is not available", ""}}, false},
        {"device blocked", server(403, "device_blocked"), {{"Dictation is not available", ""}}, false},
        {"quota exceeded",
         server(402, "quota_exceeded", json{{"state", "out_of_quota_signed_in"}}),
         {{translate("desktop.notify.outOfTime.title"), translate("desktop.notify.outOfTime.text")}},
         /*kept, for a retry once there is time again=*/true,
         {"account"}},
        {"network's hourly limit, code before status",
         server(429, "ip_rate_limited"),
         {{"Sign in to keep dictating", "This network reached its hourly limit for signed-out dictation."}},
         false,
         {"account"}},
        {"bad request", server(400, std::nullopt), {{"Dictation failed", ""}}, false},
        {"other code under 500", server(499, "some_new_code"), {{"Dictation failed", ""}}, false},
        {"408 keeps", server(408, std::nullopt), {unsent}, true},
        {"429 keeps", server(429, "slow_down"), {unsent}, true},
        {"500 keeps", server(500, std::nullopt), {unsent}, true},
        {"503 with another code keeps", server(503, "all_providers_failed"), {unsent}, true},
        {"transport error keeps", ApiError::network("connection refused"), {unsent}, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Fresh fakes, values and channel, so each case is checked on its own.
        start_over();
        // The window the account page opens in is named by its address.
        handle(std::unexpected(c.error), clock.now());

        std::vector<Notice> expected = c.notices;
        // A blank body in the table stands for map_service_error's text, so the table need not
        // repeat it.
        for (auto& n : expected)
            if (n.second.empty()) n.second = map_service_error(c.error);
        EXPECT_EQ(notices(), expected);
        // Takes what the failure stored; a kept case must hold exactly this recording and key.
        auto kept = take_unsent_recordings();
        if (c.kept) {
            ASSERT_EQ(kept.size(), 1u);
            EXPECT_EQ(kept[0].audio, kRecording);
            EXPECT_EQ(kept[0].idempotency_key, kKey);
        } else {
            EXPECT_TRUE(kept.empty()) << "the recording is dropped";
        }
        // Only the number of windows is compared, not their addresses.
        EXPECT_EQ(windows_opened().size(), c.windows.size());
        EXPECT_EQ(sent(), kFinishedOnce);
        // Out of time is its own notice: the pages are not told of a failed send.
        const bool unsent_told = c.kept && c.name != "quota exceeded";
        EXPECT_EQ(events(), unsent_told ? std::vector<std::string>{"dictation-unsent"} : std::vector<std::string>{})
            << "no quota-changed for an error; the pages learn of a recording kept for a failed send";
        // An error produces no timing report, writes nothing to the clipboard and leaves
        // words_pasted false.
        EXPECT_TRUE(reports.empty());
        EXPECT_TRUE(clipboard->calls().empty());
        EXPECT_FALSE(values->words_pasted.load());
    }
}

TEST_F(ResultHandlerTest, FailuresAreKeptOldestFirstAndPastTheLimitTheOldestGoes) {
    auto fail = [&](std::string key) {
        result_handler(std::unexpected(ApiError::server(502, "bad gateway", std::nullopt, json::object())),
                       kRecording, std::move(key), std::nullopt, context);
    };
    ::testing::internal::CaptureStderr();
    // Five failed sends with distinct keys are all kept and log nothing.
    for (int i = 1; i <= 5; ++i) fail("key-" + std::to_string(i));
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), "") << "five fit";
    ::testing::internal::CaptureStderr();
    // The sixth goes past the limit of five; one line is logged and key-1, the oldest, is dropped.
    fail("key-6");
    EXPECT_EQ(::testing::internal::GetCapturedStderr(),
              "[orlavine] unsent recordings: more than 5 kept; the oldest one is dropped\n");

    std::vector<std::string> keys;
    for (auto& r : take_unsent_recordings()) keys.push_back(r.idempotency_key);
    // Kept oldest first, with key-1 gone.
    EXPECT_EQ(keys, (std::vector<std::string>{"key-2", "key-3", "key-4", "key-5", "key-6"}));
    // result_handler sends Finished after every outcome, failed or not, so six.
    EXPECT_EQ(sent().size(), 6u) << "finished after each";
}

TEST_F(ResultHandlerTest, AFailedRetryKeepsItsRecordingAgainWithItsKey) {
    // An earlier kept recording being sent again; it must come back with these bytes and this key.
    UnsentRecording taken{{9, 9, 9}, "older-key"};
    // handle_outcome returns true here, when the recording was kept, and false for the success
    // below; unlike result_handler it sends no Finished.
    EXPECT_TRUE(handle_outcome(std::unexpected(ApiError::network("timed out")), taken.audio, taken.idempotency_key,
                               std::nullopt, context));
    // A success for a different recording leaves the kept one untouched.
    EXPECT_FALSE(handle_outcome(reply("fine"), kRecording, kKey, std::nullopt, context));
    auto kept = take_unsent_recordings();
    ASSERT_EQ(kept.size(), 1u);
    EXPECT_EQ(kept[0].audio, (std::vector<std::uint8_t>{9, 9, 9}));
    EXPECT_EQ(kept[0].idempotency_key, "older-key");
    EXPECT_TRUE(sent().empty()) << "the retry sends finished itself, after the last";
}

TEST_F(ResultHandlerTest, WordsArePastedTrimmedWithOneSpaceAndTimed) {
    // A recording kept beforehand, to show a success does not drain the store.
    keep_unsent_recording(UnsentRecording{{1}, "kept"});
    auto stop = clock.now();
    // Leading and trailing blanks, newline and tab included, are trimmed to "hello world".
    handle(reply(" \n hello world\t ", json{{"quota", {{"state", "signed_in"}, {"percent_remaining", 80}}}}, 42),
           stop);

    auto calls = clipboard->calls();
    // Two clipboard calls; the second carries the trimmed words.
    ASSERT_EQ(calls.size(), 2u);
    EXPECT_EQ(calls[1].content, ClipboardContent(std::string("hello world")));
    EXPECT_TRUE(calls[1].keep_out_of_history) << "copy_to_clipboard is off by default";
    // last_text adds one space after the words, matching the Space typed after the paste.
    EXPECT_EQ(values->last_text.copy(), "hello world ");
    EXPECT_TRUE(values->words_pasted.load());
    ASSERT_EQ(reports.size(), 1u);
    EXPECT_EQ(reports[0].transcription_id, 42);
    EXPECT_EQ(reports[0].idempotency_key, kKey);
    // stop is the fake clock's now, so the 30 ms are the handler's own waits on the fake clock
    // before the keys went down.
    EXPECT_EQ(reports[0].e2e_ms, 30u) << "30 ms before the keys";
    // The paste's restore is queued, not run; the Space only appears after run_restores.
    ASSERT_EQ(restores.size(), 1u);
    run_restores();
    ASSERT_FALSE(keyboard->events().empty());
    EXPECT_EQ(keyboard->events().back().key, SynthKey::space);
    // The quota state comes from the body's "quota" object, and one quota-changed event tells the
    // pages.
    EXPECT_EQ(values->quota_state.copy(), "signed_in");
    EXPECT_EQ(events(), std::vector<std::string>{"quota-changed"});
    EXPECT_TRUE(notices().empty());
    EXPECT_TRUE(holds_unsent_recording()) << "a success leaves a kept recording alone";
    EXPECT_EQ(sent(), kFinishedOnce);
}

TEST_F(ResultHandlerTest, CopyToClipboardOnWritesAnOrdinaryEntryAndARetrySendsNoReport) {
    // Quiet changes the setting without announcing it; the lambda returns true to say it changed
    // something.
    update_settings([](Settings& s) { s.copy_to_clipboard = true; return true; }, SettingsEvent::Quiet);
    // No stop time is given, and no timing report follows.
    handle(reply("Hi."));
    auto calls = clipboard->calls();
    ASSERT_EQ(calls.size(), 2u);
    // With copy_to_clipboard on, the words go into the clipboard's history.
    EXPECT_FALSE(calls[1].keep_out_of_history);
    EXPECT_TRUE(reports.empty());
    EXPECT_EQ(sent(), kFinishedOnce);
}

TEST_F(ResultHandlerTest, AFailedPasteLeavesTheWordsAndSaysSo) {
    // Pressing "v" fails, so the paste shortcut cannot go out.
    keyboard->fail(SynthKey::v, true, "no keyboard");
    ::testing::internal::CaptureStderr();
    handle(reply("hello"), clock.now());
    ::testing::internal::GetCapturedStderr();

    // The words stay on the clipboard for a manual paste, and the notice says so.
    EXPECT_EQ(clipboard->calls().back().content, ClipboardContent(std::string("hello")));
    EXPECT_FALSE(values->words_pasted.load());
    EXPECT_EQ(values->last_text.copy(), "hello ");
    EXPECT_EQ(notices(), (std::vector<Notice>{{"Your words are copied", "Press Ctrl+V to paste them."}}));
    // A report is still made, and no restore is queued, so the words are not taken back off the
    // clipboard.
    EXPECT_EQ(reports.size(), 1u);
    EXPECT_TRUE(restores.empty());
    EXPECT_EQ(sent(), kFinishedOnce);
}

TEST_F(ResultHandlerTest, WordsNoApplicationTakesStayOnTheClipboardAndThePersonIsTold) {
    // No application takes the paste.
    platform::fake::play_paste_target(*keyboard, *clipboard, std::nullopt);
    // The person's own clipboard content, which would normally come back after the paste.
    clipboard->copy_by_other_program(std::string("the person's"));
    handle(reply("hello"), clock.now());

    // The dictation is over once the keys are out; the wait for the
    // application goes on beside the next one.
    EXPECT_EQ(sent(), kFinishedOnce);
    // The copied notice only comes once the restore job has given up waiting.
    EXPECT_TRUE(notices().empty());
    ::testing::internal::CaptureStderr();
    run_restores();
    ::testing::internal::GetCapturedStderr();

    // Since nothing took the paste, the person's content is not put back; the words stay, in the
    // history, so the notice is true.
    EXPECT_EQ(clipboard->content(), ClipboardContent(std::string("hello"))) << "the notice must be true";
    EXPECT_FALSE(clipboard->kept_out_of_history());
    EXPECT_EQ(values->last_text.copy(), "hello ");
    EXPECT_EQ(notices(), (std::vector<Notice>{{"Your words are copied", "Press Ctrl+V to paste them."}}));
    // No Space is typed after a paste nobody took.
    EXPECT_THAT(keyboard->events(), testing::Not(testing::Contains(testing::Field(&FakeKeyboard::Event::key,
                                                                                  SynthKey::space))));
}

TEST_F(ResultHandlerTest, ARetryKeepsTheWordsOfEveryRecordingForTheTray) {
    // Nothing takes the pastes: only the tray's copy can give the words back.
    platform::fake::play_paste_target(*keyboard, *clipboard, std::nullopt);
    // A shared string that gathers the words of every recording in one retry.
    context.retry_words = std::make_shared<std::string>();
    ::testing::internal::CaptureStderr();
    // The leading space is trimmed; run_restores lets this paste end before the next.
    EXPECT_FALSE(handle_outcome(reply(" first words"), kRecording, kKey, std::nullopt, context));
    run_restores();
    // Text without letters or digits adds nothing.
    EXPECT_FALSE(handle_outcome(reply("..."), kRecording, kKey, std::nullopt, context));
    EXPECT_FALSE(handle_outcome(reply("second words "), kRecording, "other-key", std::nullopt, context));
    run_restores();
    ::testing::internal::GetCapturedStderr();

    // Each recording's words are joined by one space, with a trailing space, so the tray can give
    // them all back.
    EXPECT_EQ(values->last_text.copy(), "first words second words ");
    // The clipboard holds the joined words without the trailing space.
    EXPECT_EQ(clipboard->content(), ClipboardContent(std::string("first words second words")));
}

// Two dictations in a row whose pastes nobody takes: the first one's words,
// which its notice said were copied, are not lost to the second.
TEST_F(ResultHandlerTest, TwoDictationsNobodyTakesKeepBothDictationsWords) {
    platform::fake::play_paste_target(*keyboard, *clipboard, std::nullopt);
    clipboard->copy_by_other_program(std::string("the person's"));
    ::testing::internal::CaptureStderr();
    handle(reply("First dictation."), clock.now());
    run_restores();
    // The first dictation's words stay on the clipboard.
    EXPECT_EQ(clipboard->content(), ClipboardContent(std::string("First dictation.")));
    handle(reply("Second dictation."), clock.now());
    run_restores();
    ::testing::internal::GetCapturedStderr();

    // The second paste's words are put after the first dictation's, since the first notice said
    // those were copied.
    EXPECT_EQ(clipboard->content(), ClipboardContent(std::string("First dictation. Second dictation.")))
        << "what both notices said was copied";
    EXPECT_EQ(values->last_text.copy(), "First dictation. Second dictation. ") << "what the tray copies";
    const Notice copied{"Your words are copied", "Press Ctrl+V to paste them."};
    // One copied notice per dictation.
    EXPECT_EQ(notices(), (std::vector<Notice>{copied, copied}));
    EXPECT_EQ(sent(), (std::vector<DictationCommand>{DictationCommand::Finished, DictationCommand::Finished}));
}

// The controller with the result handler: while the words of a dictation
// wait for an earlier paste still under way (one nobody takes, the longest
// wait there is), that dictation is over, and a press starts the next.
TEST_F(ResultHandlerTest, APressWhileTheWordsWaitForAnEarlierPasteStartsARecording) {
    std::atomic<int> opened{0};
    DictationController controller(microphone_ports(opened), clock, clock.now());
    // Feeds the handler's Finished on the channel to the controller.
    auto pump = [&] { handle_sent(controller); };
    auto record_and_stop = [&] { ASSERT_NO_FATAL_FAILURE(this->record_and_stop(controller)); };
    platform::fake::play_paste_target(*keyboard, *clipboard, std::nullopt);
    clipboard->copy_by_other_program(std::string("the person's"));
    ::testing::internal::CaptureStderr();

    // First dictation: recorded, handled, and the controller back at Idle once Finished is pumped.
    record_and_stop();
    handle(reply("First words."), clock.now());
    pump();
    ASSERT_EQ(controller.phase(), DictationPhase::Idle);
    record_and_stop();
    // The second stop press; its report is measured from here.
    const auto second_stop = clock.now();
    // The press comes while the second words are with the handler, or, as
    // soon as it hands them over, right after.
    bool pressed = false;
    // Fires once: the pending Finished is pumped first, then the start press.
    auto press = [&] {
        if (pressed) return;
        pressed = true;
        pump();
        controller.handle(DictationCommand::Toggle);
    };
    // The press comes at the handler's first sleep on the fake clock; if the handler never sleeps,
    // the press after it returns is the one that counts.
    clock.on_sleep([&](Clock::duration) { press(); });
    handle(reply("Second words."), second_stop);
    clock.on_sleep(nullptr);
    press();
    EXPECT_EQ(controller.phase(), DictationPhase::Recording) << "the press was ignored";
    // Three opens: the two recordings and the one the press started.
    EXPECT_EQ(opened.load(), 3);
    // The clock has not moved, so the handler returned without sleeping while the first paste was
    // still waiting.
    EXPECT_EQ(clock.now(), second_stop) << "the handler waited";
    // The second words must not reach the clipboard while the first paste is still running.
    for (const auto& call : clipboard->calls()) {
        EXPECT_NE(call.content, ClipboardContent(std::string("Second words."))) << "written before the first paste ended";
    }

    // The first paste is given up, then the second words follow on its
    // thread; nobody takes them either.
    run_restores();
    run_restores();
    ::testing::internal::GetCapturedStderr();
    EXPECT_EQ(clipboard->content(), ClipboardContent(std::string("First words. Second words.")));
    EXPECT_EQ(values->last_text.copy(), "First words. Second words. ");
    ASSERT_EQ(reports.size(), 2u);
    // The second keys went only after the first paste was given up, so the second report includes
    // that wait.
    EXPECT_GE(reports[1].e2e_ms, 3000u) << "from the stop press to the keys, which went after the first paste";
    // Leaves the controller out of the recording the press started.
    controller.handle(DictationCommand::Cancel);
}

// A person who keeps Ctrl down through stop and the next start: the first
// words wait for every key to be up on the paste's own thread, so the press
// starts the next recording; once Ctrl is let go, both dictations go in, in
// order, and the person's clipboard comes back.
TEST_F(ResultHandlerTest, APressWhileTheWordsWaitForTheShortcutsKeysStartsARecording) {
    std::atomic<int> opened{0};
    DictationController controller(microphone_ports(opened), clock, clock.now());
    auto pump = [&] { handle_sent(controller); };
    auto record_and_stop = [&] { ASSERT_NO_FATAL_FAILURE(this->record_and_stop(controller)); };
    bool ctrl_down = true;
    // The handler reads this to learn whether the shortcut's keys are still down; while it returns
    // true no key goes out.
    context.paste.shortcut_keys_down = [&]() -> std::optional<bool> { return ctrl_down; };
    // The field takes what the clipboard holds as "v" goes down.
    std::vector<ClipboardContent> pasted;
    // Acts as the focused field: on "v" down it records what the clipboard holds and fetches the
    // text, so the clipboard sees the paste as taken.
    keyboard->on_event([&](const FakeKeyboard::Event& event) {
        if (event.key != SynthKey::v || !event.down) return;
        pasted.push_back(clipboard->content());
        clipboard->fetch_text_at(event.at);
    });
    clipboard->copy_by_other_program(std::string("the person's"));

    record_and_stop();
    const auto first_stop = clock.now();
    // With Ctrl down, the handler returns within 30 ms and leaves the waiting to the paste's own
    // thread.
    handle(reply("First words."), first_stop);
    EXPECT_LE(clock.now() - first_stop, 30ms) << "the handler waited for the keys";
    pump();
    ASSERT_EQ(controller.phase(), DictationPhase::Idle);
    controller.handle(DictationCommand::Toggle);
    EXPECT_EQ(controller.phase(), DictationPhase::Recording) << "the press was ignored";
    EXPECT_EQ(opened.load(), 2);
    // No synthetic key went out while Ctrl was held.
    EXPECT_TRUE(keyboard->events().empty()) << "keys went while Ctrl was down";

    // The second recording stops, Ctrl still down; its words queue.
    clock.advance(600ms);
    controller.handle(DictationCommand::Toggle);
    handle(reply("Second words."), clock.now());
    pump();
    EXPECT_EQ(controller.phase(), DictationPhase::Idle);

    // Releasing Ctrl lets the queued pastes run: the first run does the first dictation, the
    // second the one queued behind it.
    ctrl_down = false;
    run_restores();
    run_restores();
    // Each field paste saw its own words, in order.
    EXPECT_EQ(pasted, (std::vector<ClipboardContent>{std::string("First words."), std::string("Second words.")}));
    int spaces = 0;
    for (const auto& e : keyboard->events()) spaces += e.key == SynthKey::space && e.down;
    // One Space after each dictation.
    EXPECT_EQ(spaces, 2);
    // No synthetic key is left down.
    EXPECT_TRUE(keyboard->held().empty());
    // Both pastes were taken, so the person's content comes back.
    EXPECT_EQ(clipboard->content(), ClipboardContent(std::string("the person's")));
    // Unlike the cases where nothing takes the paste, last_text holds only the latest words.
    EXPECT_EQ(values->last_text.copy(), "Second words. ");
    EXPECT_EQ(reports.size(), 2u);
}

TEST_F(ResultHandlerTest, TextWithoutLettersOrDigitsIsNotPastedButTheQuotaIsTaken) {
    *values->last_text.lock() = "earlier words ";
    // Dots, an empty string, blanks with a newline, and punctuation with a dash: none has a letter
    // or a digit.
    for (std::string text : {"...", "", "  \n", "?! —"}) {
        SCOPED_TRACE(text);
        handle(reply(text, json{{"quota", {{"state", "anonymous"}, {"percent_remaining", 90}}}}), clock.now());
        // Nothing reaches the clipboard or keyboard, last_text keeps the earlier words and no
        // report is made; the quota state is still taken.
        EXPECT_TRUE(clipboard->calls().empty());
        EXPECT_TRUE(keyboard->events().empty());
        EXPECT_EQ(values->last_text.copy(), "earlier words ");
        EXPECT_FALSE(values->words_pasted.load());
        EXPECT_TRUE(reports.empty());
        EXPECT_EQ(values->quota_state.copy(), "anonymous");
        EXPECT_EQ(sent(), kFinishedOnce);
    }
    // One quota-changed per answer, four in all.
    EXPECT_EQ(events(), std::vector<std::string>(4, "quota-changed"));
}

TEST_F(ResultHandlerTest, AnAnswerSayingQuotaExceededGivesTheOutOfTimeNotice) {
    // A success whose body carries the quota_exceeded code; 5% would otherwise fall in the
    // low-time warning range.
    handle(reply("...", json{{"code", "quota_exceeded"},
                             {"state", "out_of_quota_anon"},
                             {"quota", {{"state", "anonymous"}, {"percent_remaining", 5}}}}));
    EXPECT_EQ(notices(), (std::vector<Notice>{{translate("desktop.notify.outOfFree.title"),
                                               translate("desktop.notify.outOfFree.text")}}));
    // The out-of-time notice takes the place of the low-time warning, so no marker is saved.
    EXPECT_EQ(settings().low_time_warned, "") << "no low-time warning beside it";
    EXPECT_EQ(events(), std::vector<std::string>{"quota-changed"});
    EXPECT_EQ(sent(), kFinishedOnce);
}

// A warning comes only for a whole number from 1 to 20 in the anonymous or signed_in state, and
// the marker saved in low_time_warned stops a repeat. For anonymous the marker is "anon:none"
// whatever cycle_renews_at holds; for signed_in it carries the renewal text.
TEST_F(ResultHandlerTest, LowTimeWarningOncePerCycle) {
    struct Case {
        std::string name;
        json quota;
        std::optional<Notice> notice;
        std::string marker;  // what low_time_warned holds afterwards
    };
    // The body of every anonymous warning.
    const std::string signin = "Sign in for 40 more free minutes a month.";
    const Case cases[] = {
        {"20 warns", {{"state", "anonymous"}, {"percent_remaining", 20}},
         Notice{"You have 20% of your free time left.", signin}, "anon:none"},
        {"1 warns", {{"state", "anonymous"}, {"percent_remaining", 1}, {"cycle_renews_at", 7}},
         Notice{"You have 1% of your free time left.", signin}, "anon:none"},
        {"21 does not", {{"state", "anonymous"}, {"percent_remaining", 21}}, std::nullopt, ""},
        {"0 does not", {{"state", "anonymous"}, {"percent_remaining", 0}}, std::nullopt, ""},
        {"negative does not", {{"state", "anonymous"}, {"percent_remaining", -3}}, std::nullopt, ""},
        {"a fraction does not", {{"state", "anonymous"}, {"percent_remaining", 12.5}}, std::nullopt, ""},
        {"a text does not", {{"state", "anonymous"}, {"percent_remaining", "10"}}, std::nullopt, ""},
        {"beyond 64 bits counts as full",
         {{"state", "anonymous"}, {"percent_remaining", json(std::numeric_limits<std::uint64_t>::max())}},
         std::nullopt, ""},
        {"other state does not", {{"state", "out_of_quota"}, {"percent_remaining", 10}}, std::nullopt, ""},
        {"signed in names the renewal",
         {{"state", "signed_in"}, {"percent_remaining", 12}, {"cycle_renews_at", "2027-03-05T00:00:00Z"}},
         Notice{"You have 12% of your free time left.", "It renews on Mar 5."}, "signed_in:2027-03-05T00:00:00Z"},
        {"signed in with an unreadable date warns with an empty body",
         {{"state", "signed_in"}, {"percent_remaining", 12}, {"cycle_renews_at", "soon"}},
         Notice{"You have 12% of your free time left.", ""}, "signed_in:soon"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        start_over();
        // Only the quota matters here; "..." keeps the words out of the way.
        handle(reply("...", json{{"quota", c.quota}}));
        std::vector<Notice> expected;
        if (c.notice) expected.push_back(*c.notice);
        EXPECT_EQ(notices(), expected);
        EXPECT_EQ(settings().low_time_warned, c.marker);
        // Only a case that warned should have written its marker to the settings file.
        if (!c.marker.empty()) {
            EXPECT_NE(settings_file_text().find(c.marker), std::string::npos) << "saved";
        }
    }
}

TEST_F(ResultHandlerTest, TheSameCycleWarnsOnceAndANewCycleAgain) {
    // A signed-in answer at 10% whose renewal text identifies the cycle.
    auto answer = [](std::string renews) {
        json quota{{"state", "signed_in"}, {"percent_remaining", 10}, {"cycle_renews_at", renews}};
        return reply("...", json{{"quota", quota}});
    };
    handle(answer("2027-03-05"));
    // Same renewal text, so the marker matches and no second notice is shown.
    handle(answer("2027-03-05"));
    EXPECT_EQ(notices().size(), 1u);
    // A new renewal text means a new cycle, which warns again and replaces the marker.
    handle(answer("2027-04-05"));
    EXPECT_EQ(notices().size(), 2u);
    EXPECT_EQ(settings().low_time_warned, "signed_in:2027-04-05");
}

TEST_F(ResultHandlerTest, RenewalSentence) {
    // The month and day must each be two characters after the year and its dash, both read as
    // numbers. A leading plus is accepted, and day zero is not rejected. A month outside 1 to 12,
    // a one-digit field, non-digit or multibyte characters, a missing day, or no date at all give
    // no sentence.
    const std::pair<std::string, std::optional<std::string>> cases[] = {
        {"2027-03-05", "It renews on Mar 5."},
        {"2027-12-31T23:59:59Z", "It renews on Dec 31."},
        {"2027-01-10 08:00", "It renews on Jan 10."},
        {"2027-+3-+5", "It renews on Mar 5."},
        {"2027-03-00", "It renews on Mar 0."},
        {"2027-00-05", std::nullopt},
        {"2027-13-05", std::nullopt},
        {"2027-ab-05", std::nullopt},
        {"2027-03-x5", std::nullopt},
        {"2027-3-5", std::nullopt},
        {"2027-03-5", std::nullopt},
        {"2027-03", std::nullopt},
        {"2027-\xc3\xa9-05", std::nullopt},    // a character where the month is
        {"2027-0\xc3\xa9-05", std::nullopt},   // a cut inside a character
        {"2027-03-0\xc3\xa9", std::nullopt},
        {"none", std::nullopt},
        {"", std::nullopt},
    };
    for (const auto& [renewal, sentence] : cases) {
        SCOPED_TRACE(renewal);
        EXPECT_EQ(renewal_sentence(renewal), sentence);
    }
}

TEST_F(ResultHandlerTest, CopyLastWritesTheLastWordsAsAnOrdinaryEntry) {
    // With nothing delivered yet, the copy still succeeds and writes nothing.
    ASSERT_TRUE(copy_last_text(context.paste));
    EXPECT_TRUE(clipboard->calls().empty()) << "nothing delivered yet";

    handle(reply("hello"));
    // Read before the copy, to show the copy raises the generation by exactly one.
    auto generation = context.paste.shared->clipboard_generation.load();
    ASSERT_TRUE(copy_last_text(context.paste));
    auto calls = clipboard->calls();
    // The copy writes last_text as it stands, trailing space included.
    EXPECT_EQ(calls.back().content, ClipboardContent(std::string("hello ")));
    EXPECT_FALSE(calls.back().keep_out_of_history);
    EXPECT_EQ(context.paste.shared->clipboard_generation.load(), generation + 1) << "cancels a pending restore";
}

// A clipboard whose write asks for the last words from another thread, as a
// tray refresh on the event-loop thread would while the copy is written.
class ClipboardReadingLastText final : public platform::Clipboard {
public:
    // The content read is never looked at here, so it is empty.
    std::expected<ClipboardContent, std::string> read() override { return ClipboardContent{}; }
    std::expected<void, std::string> write_text(const std::string&, bool) override {
        // Kept past this call: a reader stuck on the lock finishes once the
        // copy returns, so a failing test ends instead of hanging.
        other = std::async(std::launch::async, [] { return last_text(); });
        // The bounded wait keeps the test from hanging; other_thread_got_it is only true if
        // last_text could be read while this write was still going on.
        other_thread_got_it = other.wait_for(10s) == std::future_status::ready;
        return {};
    }
    std::expected<void, std::string> write_image(const platform::ClipboardImage&) override { return {}; }
    std::expected<void, std::string> clear() override { return {}; }
    // The remaining members do nothing; only write_text matters to the test.
    bool holds_own_write() override { return true; }
    std::uint64_t text_fetches() override { return 0; }
    void hand_to_manager(std::chrono::milliseconds) override {}
    bool other_thread_got_it = false;
    std::future<std::string> other;
};

TEST_F(ResultHandlerTest, CopyLastHoldsNoLockOnTheLastWordsWhileWriting) {
    *values->last_text.lock() = "hello ";
    // Replaces the fake clipboard for this test only, since the context points at it.
    ClipboardReadingLastText slow;
    context.paste.clipboard = &slow;
    ASSERT_TRUE(copy_last_text(context.paste));
    // Shows the copy did not hold the last_text lock while writing.
    EXPECT_TRUE(slow.other_thread_got_it);
}

}  // namespace
}  // namespace orlavine::desktop

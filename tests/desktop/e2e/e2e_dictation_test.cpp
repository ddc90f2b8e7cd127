// One dictation end to end on the headless desktop: the real program, built
// against a local fake service, records speech played into the virtual
// microphone between two presses of its shortcut, streams it, and types the
// words the service answers into a text field of ours. The service answers
// only after checking what it received. Variants: the stream refused (the
// full upload carries the audio), silence only, the cancel key, the
// shortcut pressed while a window host is slow to answer, a field that takes
// its time to paste, two dictations the service fails that one retry
// delivers (into a field that takes the pastes, and into one that takes
// none), and the microphone unloaded mid-sentence.

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <expected>
#include <functional>
#include <future>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "tests/desktop/e2e/e2e_desktop.h"

namespace orlavine::e2e {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;

constexpr const char* kSentence = "Please send the quarterly report to the whole team before Friday.";
constexpr const char* kWords = "Please send the quarterly report to the whole team before Friday.";

// The module that made a source, by its name; empty when there is none.
std::string module_of(const std::string& source) {
    std::istringstream modules(run_command("pactl list short modules"));
    for (std::string line; std::getline(modules, line);)
        if (line.find("source_name=" + source + " ") != std::string::npos) return line.substr(0, line.find('\t'));
    return {};
}

// The words of a field, white space collapsed and trimmed: where the space
// after pasted words lands is the paste tests' concern, not these.
std::string words_in(const std::string& text) {
    std::istringstream in(text);
    std::string out;
    for (std::string word; in >> word;) out += (out.empty() ? "" : " ") + word;
    return out;
}

// The desktop's sound sources for a test that unloads some: the fed source
// (it sounds only while fed, so it must not take over) is unloaded at once;
// at the end the sources are as the desktop made them, the virtual
// microphone the default again.
class SourcesPutBack {
public:
    SourcesPutBack() {
        for (auto [value, name] : {std::pair{&sink, "ORLAVINE_TEST_SINK"}, std::pair{&mic, "ORLAVINE_TEST_MIC"},
                                   std::pair{&fed, "ORLAVINE_TEST_PIPE_SOURCE"}, std::pair{&fifo, "ORLAVINE_TEST_PIPE"}})
            *value = std::getenv(name) ? std::getenv(name) : "";
        if (const auto module = module_of(fed); !module.empty()) run_command("pactl unload-module " + module);
    }
    ~SourcesPutBack() {
        if (const auto module = module_of("orlavine_moving"); !module.empty())
            run_command("pactl unload-module " + module);
        if (module_of(mic).empty())
            run_command("pactl load-module module-remap-source source_name=" + mic + " master=" + sink +
                        ".monitor source_properties=device.description=Virtual_Microphone");
        run_command("pactl load-module module-pipe-source source_name=" + fed + " file=" + fifo +
                    " format=s16le rate=48000 channels=1 source_properties=device.description=Fed_Microphone");
        run_command("pactl set-default-source " + mic);
    }
    SourcesPutBack(const SourcesPutBack&) = delete;
    SourcesPutBack& operator=(const SourcesPutBack&) = delete;
    bool usable() const { return !sink.empty() && !mic.empty() && !fed.empty() && !fifo.empty(); }

    std::string sink, mic, fed, fifo;
};

// How many 20 ms frames of the audio are loud: above a tenth of its loudest
// frame's level. The switch to another microphone leaves a short gap, so the
// envelope check of a whole dictation is too strict; this one only asks how
// much of the speech was heard.
std::size_t loud_frames(const Pcm& pcm) {
    const std::size_t frame = static_cast<std::size_t>(pcm.rate / 50);
    std::vector<double> levels;
    for (std::size_t at = 0; frame > 0 && at + frame <= pcm.samples.size(); at += frame) {
        double sum = 0;
        for (std::size_t i = at; i < at + frame; ++i) sum += double(pcm.samples[i]) * pcm.samples[i];
        levels.push_back(std::sqrt(sum / double(frame)));
    }
    const double peak = levels.empty() ? 0 : *std::ranges::max_element(levels);
    return static_cast<std::size_t>(std::ranges::count_if(levels, [&](double l) { return l > peak / 10; }));
}

std::string result_message(const std::string& words) {
    return json{{"body", json{{"text", words}}.dump()}, {"status", 200}, {"type", "result"}}.dump();
}

class DictationEndToEnd : public testing::Test {
protected:
    void SetUp() override {
        desktop = std::make_unique<E2eDesktop>(ORLAVINE_E2E_PROGRAM);
        auto wav = desktop->speak_to_file(kSentence, "speech");
        ASSERT_TRUE(wav) << wav.error();
        speech_file = *wav;
        auto pcm = read_wav(speech_file);
        ASSERT_TRUE(pcm);
        speech = *pcm;
    }

    void TearDown() override {
        if (desktop) {
            // The words show as the Space after them goes down; stopped before
            // it lets go, the program would leave the key repeating into the
            // next test's field.
            EXPECT_TRUE(desktop->pump_until([&] { return desktop->keys_up(); }, 5s)) << "a key stays down";
            desktop->stop_and_report(testing::UnitTest::GetInstance()->current_test_info()->name(), HasFailure());
        }
        desktop.reset();
    }

    // Checks audio the service received against the speech; records what is wrong.
    bool audio_matches(const std::string& webm, const std::string& what) {
        auto heard = decode_webm(webm, desktop->dir() / ("decode-" + what));
        std::lock_guard lock(mutex);
        if (!heard) {
            problems.push_back(what + ": " + heard.error());
            return false;
        }
        // The recording also holds the moments around the speech: the press
        // before playing starts and the press after it ends.
        auto follows = check_follows(speech, *heard, 6.0);
        if (!follows) problems.push_back(what + ": " + follows.error());
        return follows.has_value();
    }

    // The stream is checked before the words go back: a "start" first, an
    // "end" whose byte count is the audio received, audio that decodes to the speech.
    void answer_checked_streams() {
        service_fake::StreamScript script;
        script.result_for = [this](const service_fake::StreamConnection& c) -> std::optional<std::string> {
            auto messages = c.messages();
            std::string audio = c.audio();
            {
                std::lock_guard<std::mutex> lock(mutex);
                if (messages.empty() || messages.front().value("type", "") != "start") {
                    problems.push_back("the stream does not begin with start");
                    return std::nullopt;
                }
                const auto& end = messages.back();
                if (end.value("type", "") != "end" || !end.contains("bytes") || end["bytes"] != audio.size()) {
                    problems.push_back("end " + end.dump() + " does not count the " + std::to_string(audio.size()) +
                                       " bytes received");
                    return std::nullopt;
                }
            }
            // The decoding runs without the lock held.
            if (!audio_matches(audio, "stream")) return std::nullopt;
            return result_message(kWords);
        };
        desktop->stream().default_script(script);
    }

    // Presses the shortcut, plays the speech, presses again.
    void dictate(const std::filesystem::path& wav) {
        ASSERT_TRUE(desktop->begin_recording()) << "the program did not record";
        ASSERT_TRUE(desktop->play(wav)) << "paplay failed";
        desktop->press_shortcut();
    }

    std::vector<std::string> problems_seen() {
        std::lock_guard lock(mutex);
        return problems;
    }

    bool logged(const std::string& label) { return times_logged(label) > 0; }
    std::size_t times_logged(const std::string& label) {
        std::size_t n = 0;
        for (const auto& line : desktop->timing_lines())
            if (line.find(label) != std::string::npos) ++n;
        return n;
    }

    // The audio of the stream that ended last; an error text when none did.
    std::expected<Pcm, std::string> last_ended_audio(const std::string& what) {
        std::optional<std::string> audio;
        for (const auto& c : desktop->stream().connections())
            for (const auto& m : c.messages())
                if (m.is_object() && m.value("type", "") == "end") audio = c.audio();
        if (!audio) return std::unexpected(std::string("no stream ended"));
        return decode_webm(*audio, desktop->dir() / ("decode-" + what));
    }

    std::size_t ends_received() {
        std::size_t n = 0;
        for (const auto& c : desktop->stream().connections())
            for (const auto& m : c.messages())
                if (m.is_object() && m.value("type", "") == "end") ++n;
        return n;
    }

    // Two dictations the service fails (the stream refused, the upload
    // answered 500), both kept for a retry; then the service is back and the
    // tray's retry sends both, answered "First dictation." and "Second
    // dictation." by the order the service first saw them (`retry_keys`).
    // The person copied "copied before" first.
    void fail_twice_then_retry() {
        service_fake::StreamScript refuse;
        refuse.handshake = service_fake::StreamScript::Handshake::Refuse;
        desktop->stream().default_script(refuse);
        desktop->service().handle("POST", "/v1/transcribe", [this](const service_fake::ReceivedRequest& r) {
            const std::string key = r.header("X-Orlavine-Idempotency-Key").value_or("");
            std::size_t index = 0;
            {
                std::lock_guard lock(mutex);
                auto seen = std::ranges::find(retry_keys, key);
                index = static_cast<std::size_t>(seen - retry_keys.begin());
                if (seen == retry_keys.end()) retry_keys.push_back(key);
            }
            if (!service_up) return service_fake::FakeReply::json(500, {{"error", "internal error"}});
            const std::string words = index == 0 ? "First dictation." : "Second dictation.";
            return service_fake::FakeReply::json(200, {{"text", words}, {"transcription_id", index + 1}});
        });
        ASSERT_TRUE(desktop->copy_to_clipboard("copied before"));
        ASSERT_TRUE(desktop->start_program()) << desktop->program_log();
        ASSERT_TRUE(desktop->focus_field());

        auto unsent_notices = [&] {
            return std::ranges::count(desktop->notifications(), std::string("Couldn't send your dictation"));
        };
        for (long failed = 1; failed <= 2; ++failed) {
            dictate(speech_file);
            if (HasFatalFailure()) return;
            ASSERT_TRUE(desktop->pump_until([&] { return unsent_notices() == failed; }, 60s))
                << "notices: " << testing::PrintToString(desktop->notifications());
        }
        EXPECT_EQ(desktop->field_text(), "");

        service_up = true;
        ASSERT_TRUE(desktop->choose_tray_item("Try sending again", 30s))
            << "no enabled retry item in the tray menu; notices: " << testing::PrintToString(desktop->notifications());
    }

    std::unique_ptr<E2eDesktop> desktop;
    std::filesystem::path speech_file;
    Pcm speech;
    std::mutex mutex;
    std::vector<std::string> problems;
    // Guarded by `mutex`.
    std::vector<std::string> retry_keys;
    std::atomic<bool> service_up{false};
};

TEST_F(DictationEndToEnd, SpokenWordsArriveInTheFocusedField) {
    answer_checked_streams();
    ASSERT_TRUE(desktop->copy_to_clipboard("copied before"));
    ASSERT_TRUE(desktop->start_program()) << desktop->program_log();
    ASSERT_TRUE(desktop->focus_field());

    dictate(speech_file);
    ASSERT_TRUE(desktop->pump_until([&] { return desktop->field_text() == std::string(kWords) + " "; }, 30s))
        << "field holds \"" << desktop->field_text() << "\"; " << testing::PrintToString(problems_seen());
    EXPECT_TRUE(desktop->pump_until([&] { return desktop->clipboard() == "copied before"; }, 10s))
        << "clipboard holds \"" << desktop->clipboard() << "\"";
    EXPECT_EQ(problems_seen(), std::vector<std::string>{});
    EXPECT_EQ(desktop->stream().violations(), std::vector<std::string>{});
    EXPECT_TRUE(desktop->service().requests_to("/v1/transcribe").empty()) << "the stream answered; nothing to upload";
}

TEST_F(DictationEndToEnd, ASlowFieldGetsTheWordsThenTheSpaceAndNeverTheOldClipboard) {
    answer_checked_streams();
    ASSERT_TRUE(desktop->copy_to_clipboard("copied before"));
    ASSERT_TRUE(desktop->start_program()) << desktop->program_log();
    ASSERT_TRUE(desktop->focus_field());
    desktop->paste_late(600ms);

    dictate(speech_file);
    const std::string expected = std::string(kWords) + " ";
    ASSERT_TRUE(desktop->pump_until([&] { return desktop->field_text() == expected; }, 30s))
        << "field holds \"" << desktop->field_text() << "\"; " << testing::PrintToString(problems_seen());
    EXPECT_TRUE(desktop->pump_until([&] { return desktop->clipboard() == "copied before"; }, 10s))
        << "clipboard holds \"" << desktop->clipboard() << "\"";
    // Nothing else arrives later: no second paste, no stray Space.
    desktop->pump_for(1000ms);
    EXPECT_EQ(desktop->field_text(), expected);
    EXPECT_EQ(desktop->notifications(), std::vector<std::string>{});
}

TEST_F(DictationEndToEnd, ARefusedStreamFallsBackToTheFullUpload) {
    service_fake::StreamScript refuse;
    refuse.handshake = service_fake::StreamScript::Handshake::Refuse;
    desktop->stream().default_script(refuse);
    desktop->service().handle("POST", "/v1/transcribe", [this](const service_fake::ReceivedRequest& r) {
        if (!audio_matches(webm_in_upload(r.body), "upload")) return service_fake::FakeReply::json(400, {{"error", "bad audio"}});
        return service_fake::FakeReply::json(200, {{"text", kWords}, {"transcription_id", 1}});
    });
    ASSERT_TRUE(desktop->start_program()) << desktop->program_log();
    ASSERT_TRUE(desktop->focus_field());

    dictate(speech_file);
    ASSERT_TRUE(desktop->pump_until([&] { return desktop->field_text() == std::string(kWords) + " "; }, 60s))
        << "field holds \"" << desktop->field_text() << "\"; " << testing::PrintToString(problems_seen());
    EXPECT_EQ(problems_seen(), std::vector<std::string>{});
    EXPECT_EQ(desktop->service().requests_to("/v1/transcribe").size(), 1u);
}

TEST_F(DictationEndToEnd, SilenceSendsNothingAndRaisesTheSilentNotice) {
    answer_checked_streams();
    ASSERT_TRUE(desktop->start_program()) << desktop->program_log();
    ASSERT_TRUE(desktop->focus_field());

    ASSERT_TRUE(desktop->begin_recording()) << "the program did not record";
    // Past the shortest recording, so that the second press sends rather than cancels.
    desktop->pump_for(1500ms);
    desktop->press_shortcut();

    ASSERT_TRUE(desktop->pump_until([&] { return logged("no speech heard: nothing sent"); }, 30s));
    EXPECT_TRUE(desktop->pump_until([&] { return !desktop->notifications().empty(); }, 20s)) << "no notice was raised";
    EXPECT_EQ(ends_received(), 0u);
    EXPECT_TRUE(desktop->service().requests_to("/v1/transcribe").empty());
    EXPECT_EQ(desktop->field_text(), "");
}

TEST_F(DictationEndToEnd, TheCancelKeySendsAndPastesNothing) {
    answer_checked_streams();
    ASSERT_TRUE(desktop->start_program()) << desktop->program_log();
    ASSERT_TRUE(desktop->focus_field());

    ASSERT_TRUE(desktop->begin_recording()) << "the program did not record";
    ASSERT_TRUE(desktop->play(speech_file));
    desktop->press_cancel();

    ASSERT_TRUE(desktop->pump_until([&] { return !desktop->recording(); }, 20s)) << "the recording went on: " << run_command("pactl list source-outputs 2>&1");
    // Long enough for words that were on their way to have arrived.
    desktop->pump_for(1500ms);
    EXPECT_EQ(ends_received(), 0u);
    EXPECT_TRUE(desktop->service().requests_to("/v1/transcribe").empty());
    EXPECT_EQ(desktop->field_text(), "");
}

// A window host that is slow to answer (held stopped for 2 s while its window
// opens) does not hold up the shortcut: two presses 800 ms apart make one
// recording (presses held up until the host answers would come together, and
// the second would cancel the first), and what reaches the service is what
// the microphone heard while the program's recording stream was open. How
// soon a press starts the recording is measured in bench/e2e_dictation.
TEST_F(DictationEndToEnd, TheShortcutDoesNotWaitForASlowWindowHost) {
    service_fake::StreamScript script;
    script.result_for = [](const service_fake::StreamConnection&) -> std::optional<std::string> {
        return result_message(kWords);
    };
    desktop->stream().default_script(script);
    ASSERT_TRUE(desktop->watch_recording_starts()) << "pactl subscribe does not answer";
    ASSERT_TRUE(desktop->start_program()) << desktop->program_log();
    ASSERT_TRUE(desktop->focus_field());

    // Once it records, the program holds its shortcut; this first recording
    // is silence and sends nothing.
    ASSERT_TRUE(desktop->begin_recording()) << "the program did not record";
    desktop->press_shortcut();
    ASSERT_TRUE(desktop->pump_until([&] { return !desktop->recording(); }, 20s));
    desktop->pump_for(2s);
    ASSERT_EQ(ends_received(), 0u);
    // On a busy machine that recording holds a few samples, all zeros, and the
    // program rightly opens its microphone page for a silent microphone, in a
    // window host of its own. That host is ended here, so that the settings
    // window below starts the host this test holds stopped.
    const auto window_hosts = [&] {
        std::vector<pid_t> found;
        for (const auto& p : desktop_test::descendants(desktop->program_pid()))
            if (p.state != 'Z' && p.command.starts_with("orlavine-window")) found.push_back(p.pid);
        return found;
    };
    if (const auto hosts = window_hosts(); !hosts.empty()) {
        std::printf("the silent recording opened a window; its host is ended\n");
        for (const pid_t pid : hosts) ::kill(pid, SIGKILL);
        ASSERT_TRUE(desktop->pump_until([&] { return window_hosts().empty(); }, 20s));
        desktop->pump_for(1s);
    }

    struct Dictation {
        std::chrono::milliseconds start;  // press to recording stream
        double open_seconds = 0;          // the recording stream was there
        // How long the stream can have been there at most and at least. The
        // test sees the sound server's news of it through another process,
        // some time after; so it was made after the first press began, and
        // seen made, and gone after the second began, and seen gone.
        double longest_open_seconds = 0;
        double shortest_open_seconds = 0;
        double seconds = 0;               // of audio the service received
    };
    // Speech flows into the microphone; the shortcut is pressed, then again
    // 800 ms later. `between` runs after the first press.
    auto dictate = [&](const std::string& what, std::size_t ends, const std::function<void()>& between) {
        Dictation got{};
        auto speaking = desktop->play_in_background(speech_file);
        // The speech flows once the sound server plays it, which a loaded
        // machine may take a while to come to: the presses wait for that.
        EXPECT_TRUE(desktop->pump_until(
            [] {
                return run_command("pactl list sink-inputs 2>/dev/null").find("application.name = \"paplay\"") !=
                       std::string::npos;
            },
            10s))
            << what << ": the speech does not play";
        desktop->pump_for(300ms);
        const auto before_first = std::chrono::steady_clock::now();
        const auto first = desktop->press_shortcut();
        desktop->pump_until([&] { return std::chrono::steady_clock::now() >= first + 800ms; }, 2s);
        const auto before_second = std::chrono::steady_clock::now();
        desktop->press_shortcut();
        between();
        EXPECT_TRUE(desktop->pump_until([&] { return ends_received() == ends; }, 20s))
            << what << ": " << ends_received() << " recordings reached the service, not " << ends;
        // The words pasted, the program is ready for the next dictation.
        EXPECT_TRUE(desktop->pump_until([&] { return times_logged("words pasted") == ends; }, 20s)) << what;
        auto started = desktop->recording_started_after(before_first);
        EXPECT_TRUE(started) << what << ": no recording started";
        if (started) got.start = std::chrono::duration_cast<std::chrono::milliseconds>(*started - first);
        // The stream ends as the stop is handled, before the upload's end.
        EXPECT_TRUE(desktop->pump_until([&] { return desktop->recording_span_after(before_first).has_value(); }, 10s))
            << what << ": the recording stream is still there";
        if (auto open = desktop->recording_span_after(before_first); open && started) {
            const auto seconds = [](auto span) { return std::chrono::duration<double>(span).count(); };
            got.open_seconds = seconds(*open);
            got.longest_open_seconds = seconds(*started + *open - before_first);
            got.shortest_open_seconds = seconds(before_second - *started);
        }
        auto heard = last_ended_audio(what);
        EXPECT_TRUE(heard) << what << ": " << heard.error();
        if (heard) got.seconds = heard->seconds();
        desktop->pump_until([&] { return speaking.wait_for(0s) == std::future_status::ready; }, 30s);
        std::printf("%s: press to recording start %lld ms, stream open %.2f s, %.2f s recorded\n", what.c_str(),
                    static_cast<long long>(got.start.count()), got.open_seconds, got.seconds);
        return got;
    };

    const auto quiet = dictate("no window opening", 1, [] {});

    // The program opens its settings window, and the host that makes it
    // stops as it starts.
    const auto stopped = desktop->open_settings_with_its_host_stopped();
    ASSERT_TRUE(stopped) << stopped.error();
    const pid_t host = stopped->pid;
    const auto stopped_at = std::chrono::steady_clock::now();
    struct Continue {
        pid_t pid;
        ~Continue() { ::kill(pid, SIGCONT); }
    } continue_host{host};
    desktop->pump_for(300ms);
    const auto slow = dictate("window host stopped", 2, [&] {
        desktop->pump_until([&] { return std::chrono::steady_clock::now() >= stopped_at + 2s; }, 3s);
        ::kill(host, SIGCONT);
    });

    // Nothing from before the press or after the stop; and most of what
    // the microphone heard meanwhile (its first blocks come a little after
    // the stream is made).
    for (const auto& [what, got] : {std::pair{"no window opening", quiet}, std::pair{"window host stopped", slow}}) {
        EXPECT_LE(got.seconds, got.longest_open_seconds + 0.3) << what;
        EXPECT_GE(got.seconds, got.shortest_open_seconds / 2) << what;
    }
    desktop->pump_for(1s);
    EXPECT_EQ(ends_received(), 2u) << "a press was taken for another";
}

// The microphone in use is unloaded mid-sentence: the recording goes on from
// the input that is the default now, and the words of the whole sentence arrive.
TEST_F(DictationEndToEnd, AMicrophoneUnloadedMidSentenceHandsOverToTheNewDefault) {
    // The virtual microphone is the one to take over.
    SourcesPutBack sources;
    ASSERT_TRUE(sources.usable()) << "needs scripts/headless-desktop";
    const std::string loaded = run_command("pactl load-module module-remap-source source_name=orlavine_moving master=" +
                                           sources.sink + ".monitor source_properties=device.description=Moving_Microphone");
    run_command("pactl set-default-source orlavine_moving");
    ASSERT_FALSE(module_of("orlavine_moving").empty()) << loaded;

    // Most of the sentence must be in what the service receives, not only
    // the second and a half before the switch.
    service_fake::StreamScript script;
    script.result_for = [this](const service_fake::StreamConnection& c) -> std::optional<std::string> {
        auto heard = decode_webm(c.audio(), desktop->dir() / "decode-moved");
        std::lock_guard lock(mutex);
        if (!heard) {
            problems.push_back("stream: " + heard.error());
        } else if (loud_frames(*heard) * 10 < loud_frames(speech) * 8) {
            problems.push_back("stream: " + std::to_string(loud_frames(*heard)) + " loud frames of the sentence's " +
                               std::to_string(loud_frames(speech)));
        }
        return result_message(kWords);
    };
    desktop->stream().default_script(script);
    ASSERT_TRUE(desktop->start_program()) << desktop->program_log();
    ASSERT_TRUE(desktop->focus_field());
    ASSERT_TRUE(desktop->begin_recording()) << "the program did not record";
    // Gone a second and a half into the sentence.
    std::system(("(sleep 1.5; pactl unload-module " + module_of("orlavine_moving") + ") >/dev/null 2>&1 &").c_str());
    ASSERT_TRUE(desktop->play(speech_file)) << "paplay failed";
    desktop->press_shortcut();

    ASSERT_TRUE(desktop->pump_until([&] { return words_in(desktop->field_text()) == kWords; }, 30s))
        << "field holds \"" << desktop->field_text() << "\"; " << testing::PrintToString(problems_seen());
    EXPECT_EQ(problems_seen(), std::vector<std::string>{});
    EXPECT_NE(desktop->program_log().find("going on with Virtual_Microphone"), std::string::npos)
        << "the recording should have moved to the virtual microphone";
    EXPECT_EQ(std::ranges::count(desktop->notifications(), std::string("Microphone not available")), 0);
}

// Every microphone is unloaded mid-sentence, leaving only the speaker's
// monitor: the recording ends by itself, the person is told, and the part
// recorded before is sent.
TEST_F(DictationEndToEnd, AMicrophoneGoneWithNoOtherEndsTheRecordingWithANotice) {
    SourcesPutBack sources;
    ASSERT_TRUE(sources.usable()) << "needs scripts/headless-desktop";
    const std::string mic = sources.mic;

    // Whatever part arrives is answered; what arrived is checked afterwards.
    service_fake::StreamScript script;
    script.result_for = [](const service_fake::StreamConnection&) -> std::optional<std::string> {
        return result_message("Please send the quarterly report.");
    };
    desktop->stream().default_script(script);
    ASSERT_TRUE(desktop->start_program()) << desktop->program_log();
    ASSERT_TRUE(desktop->focus_field());
    ASSERT_TRUE(desktop->begin_recording()) << "the program did not record";
    std::system(("(sleep 1.5; pactl unload-module " + module_of(mic) + ") >/dev/null 2>&1 &").c_str());
    ASSERT_TRUE(desktop->play(speech_file)) << "paplay failed";
    // No second press: the recording ends by itself.

    ASSERT_TRUE(desktop->pump_until(
        [&] { return words_in(desktop->field_text()) == "Please send the quarterly report."; }, 30s))
        << "field holds \"" << desktop->field_text() << "\"";
    EXPECT_EQ(std::ranges::count(desktop->notifications(), std::string("Microphone not available")), 1)
        << testing::PrintToString(desktop->notifications());
    EXPECT_NE(desktop->program_log().find("no other takes its place"), std::string::npos);
    ASSERT_EQ(ends_received(), 1u);
    auto heard = decode_webm(desktop->stream().connections().front().audio(), desktop->dir() / "decode-part");
    ASSERT_TRUE(heard) << heard.error();
    EXPECT_GT(heard->seconds(), 1.0) << "the part before the microphone went";
    EXPECT_LT(heard->seconds(), speech.seconds()) << "nothing after it";
}

TEST_F(DictationEndToEnd, TwoFailuresThenOneRetryDeliversBothInOrder) {
    fail_twice_then_retry();
    if (HasFatalFailure()) return;
    ASSERT_TRUE(desktop->pump_until(
        [&] { return words_in(desktop->field_text()) == "First dictation. Second dictation."; }, 60s))
        << "field holds \"" << desktop->field_text()
        << "\"; notices: " << testing::PrintToString(desktop->notifications());
    // Two pastes back to back: what the second saved before it pasted is the
    // first's words, not the person's content, which is what must come back.
    EXPECT_TRUE(desktop->pump_until([&] { return desktop->clipboard() == "copied before"; }, 10s))
        << "clipboard holds \"" << desktop->clipboard() << "\"";

    std::vector<std::string> sent;
    for (const auto& r : desktop->service().requests_to("/v1/transcribe"))
        sent.push_back(r.header("X-Orlavine-Idempotency-Key").value_or(""));
    std::lock_guard lock(mutex);
    ASSERT_EQ(retry_keys.size(), 2u);
    EXPECT_EQ(sent, (std::vector<std::string>{retry_keys[0], retry_keys[1], retry_keys[0], retry_keys[1]}))
        << "each failed once, then both went again, oldest first";
}

// The same into a field that takes no paste: neither dictation's words are
// lost. The second words wait for the first paste (3 s for a field that takes
// none) on that paste's thread, not in the retry: the shortcut answers
// meanwhile. Both notices stay true: the clipboard holds both dictations, and
// so does what the tray's "Copy last dictation" puts there.
TEST_F(DictationEndToEnd, TwoRetriedDictationsNoFieldTakesStayWithinReach) {
    desktop->never_paste(true);
    ASSERT_TRUE(desktop->watch_recording_starts()) << "pactl subscribe does not answer";
    fail_twice_then_retry();
    if (HasFatalFailure()) return;
    ASSERT_TRUE(desktop->pump_until([&] { return times_logged("paste keys pressed") == 1; }, 60s))
        << "notices: " << testing::PrintToString(desktop->notifications());
    // Pressed again until a recording starts (a press before the retry is
    // over is ignored), for as long as the second words still wait.
    const auto first_press = std::chrono::steady_clock::now();
    auto started = [&] { return desktop->recording_started_after(first_press).has_value(); };
    while (!started() && times_logged("paste keys pressed") == 1) {
        desktop->press_shortcut();
        desktop->pump_until([&] { return started() || times_logged("paste keys pressed") > 1; }, 1s);
    }
    EXPECT_TRUE(started()) << "no press started a recording before the second words' paste keys";
    if (started()) {
        desktop->press_cancel();
        EXPECT_TRUE(desktop->pump_until([&] { return !desktop->recording(); }, 10s)) << "the cancel key did not end it";
    }

    ASSERT_TRUE(desktop->pump_until([&] { return times_logged("words pasted") == 2; }, 60s))
        << "notices: " << testing::PrintToString(desktop->notifications());
    // The program waits 3 s for a field to take a paste; a read of the
    // clipboard before then would be taken for the paste.
    desktop->pump_for(4s);
    const std::string on_clipboard = desktop->clipboard();
    ASSERT_TRUE(desktop->copy_to_clipboard("copied meanwhile"));
    ASSERT_TRUE(desktop->choose_tray_item("Copy last dictation", 10s)) << "no enabled copy item in the tray menu";
    desktop->pump_until([&] { return desktop->clipboard() != "copied meanwhile"; }, 10s);
    EXPECT_EQ(on_clipboard, "First dictation. Second dictation.");
    EXPECT_EQ(desktop->clipboard(), "First dictation. Second dictation. ") << "what \"Copy last dictation\" copies";
    EXPECT_EQ(desktop->field_text(), "");
}

}  // namespace
}  // namespace orlavine::e2e

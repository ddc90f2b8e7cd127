// The microphone test on a fake clock and the scripted audio host: its phases
// and results from scripted blocks and a scripted voice gate, the trace of the
// raw signal, stops in every phase, and a replaced run that falls silent.

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "desktop/mic/input_level.h"
#include "desktop/mic/mic_check.h"
#include "desktop/mic/mic_state.h"
#include "desktop/mic/wave_frame.h"
#include "tests/unit/desktop/mic/mic_fixture.h"
#include "tests/unit/desktop/mic/mic_test_support.h"

namespace orlavine::desktop {
namespace {

using namespace std::chrono_literals;
using platform::fake::FakeClock;
using test_support::bytes_of;
using test_support::EventLog;
using test_support::ms_of;

// Each case fills all 1024 samples with one value, so every byte of the frame must equal that
// case's byte. The check below shows the mapping value·127+128, truncated: 0.5 gives 191.5, then
// 191, and -0.5 gives 64.5, then 64. The cases show 2.0 and -2.0 held at 255 and 0, and NaN giving
// 0.
TEST(WaveFrameTest, ScalesEveryThirtySecondSampleOfTheNewest1024) {
    struct Case {
        float value;
        std::uint8_t byte;
    };
    const std::vector<Case> cases{{0.0F, 128}, {1.0F, 255},  {-1.0F, 1},  {0.5F, 191},
                                  {-0.5F, 64}, {2.0F, 255}, {-2.0F, 0}, {std::nanf(""), 0}};
    for (const auto& c : cases) {
        const std::vector<float> samples(1024, c.value);
        const auto frame = wave_frame(samples);
        for (auto b : frame) EXPECT_EQ(b, c.byte) << c.value;
    }
    // Only sample 32·i of the newest 1024 counts: older samples and the ones
    // between are ignored.
    std::vector<float> run(1100, 1.0F);
    // The run holds 1100 samples, so the newest 1024 start at index 1100 − 1024 = 76. Writing i/64
    // at 76 + 32·i puts a distinct value at each place the frame reads. Every other sample stays
    // 1.0 and would give 255 if it were read.
    for (std::size_t i = 0; i < 32; ++i) run[76 + 32 * i] = static_cast<float>(i) / 64.0F;
    const auto frame = wave_frame(run);
    for (std::size_t i = 0; i < 32; ++i)
        EXPECT_EQ(frame[i], static_cast<std::uint8_t>(static_cast<float>(i) / 64.0F * 127.0F + 128.0F)) << i;
}

// The script of one test: what the device delivers and what the gate says,
// both as functions of the fake clock's time since the start.
struct Script {
    // When false, each receive call returns a timeout instead of a block, so the check sees time
    // pass with no audio at all.
    bool blocks = true;
    float amplitude = 0.1F;  // 0: the device delivers zeros
    // When set, the gate reports speech from this many milliseconds on the fake clock onward.
    std::optional<long long> speech_from_ms{};
    // Once speech has begun, this also makes the gate report silence_ms growing since the speech
    // began, rounded down to whole 32 ms steps.
    bool pause_after_speech = false;
    bool has_model = true;
    // The fake-clock time at which at_stop runs, once, from inside the receive port.
    std::optional<long long> stop_at_ms{};
    std::function<void()> at_stop{};
};

class MicCheckTest : public test_support::MicFixture {
protected:
    // One default device that is also the only listed one, at half volume and unmuted, so every
    // result names "Desk Mic".
    MicCheckTest() {
        audio().set_default(device("desk", "Desk Mic"));
        audio().set_devices({device("desk", "Desk Mic")});
        audio().set_volume(platform::SourceVolume{0.5F, false});
    }

    MicCheckPorts ports_for(const Script& script) {
        MicCheckPorts ports = mic_check_ports();
        ports.clock = &clock;
        // Each call to receive is one 10 ms tick. It moves the fake clock first, so the block and
        // any event from it carry the new time; the third call, for example, runs at 30 ms. The
        // copied script and the stopped flag live in the mutable lambda, so at_stop fires once
        // even though later ticks still pass stop_at_ms.
        ports.receive = [this, script, stopped = false](BlockReceiver& blocks,
                                                        Clock::duration) mutable -> std::expected<CaptureBlock, RecvError> {
            clock.advance(10ms);
            const long long t = ms_of(clock);
            if (script.stop_at_ms && t >= *script.stop_at_ms && !stopped) {
                stopped = true;
                script.at_stop();
            }
            if (!script.blocks) return std::unexpected(RecvError::Timeout);
            const auto samples = script.amplitude == 0.0F ? std::vector<float>(480, 0.0F)
                                                          : test_support::tone(480, script.amplitude, phase);
            // Feeds the block to the newest stream the check opened, then hands back whatever the
            // receiver already holds. The tone continues from the shared phase, so consecutive
            // blocks join without a jump.
            audio().deliver(audio().stream_count() - 1, bytes_of(samples));
            return blocks.try_recv();
        };
        ports.make_processor = test_support::pass_through_processor;
        ports.make_gate = [] { return core::voice_gate_new(core::VoiceModel{}); };
        // The gate's view is a function of fake time alone. Before speech_from_ms it reports no
        // speech; after it, 10 speech windows and speech heard. With a pause, silence_ms = (t −
        // start)/32·32: at 2470 ms with speech from 2000 that is 470/32 = 14 steps, so 448 ms.
        ports.gate_view = [this, script](const core::VoiceGate&) {
            MicGateView view{.has_model = script.has_model};
            const long long t = ms_of(clock);
            if (script.speech_from_ms && t >= *script.speech_from_ms) {
                view.speech_windows = 10;
                view.speech_heard = true;
                if (script.pause_after_speech) view.silence_ms = static_cast<std::uint32_t>((t - *script.speech_from_ms) / 32 * 32);
            }
            return view;
        };
        // Collects every level the check applies, in order.
        ports.apply_level = [this](std::int32_t level) { levels.push_back(level); };
        ports.emit = [this](std::string_view event, const nlohmann::json& payload) {
            log.add(ms_of(clock), event, payload);
        };
        // Not packaged, so an unavailable result carries the plain system text rather than the
        // Windows one.
        ports.packaged = [] { return false; };
        return ports;
    }

    void run(const Script& script) {
        auto ports = ports_for(script);
        // Runs the whole check on the calling thread under a fresh run from begin_mic_check, so
        // the log is complete when this returns.
        mic_test(begin_mic_check(), ports);
    }

    // Drops the trace frames, which arrive every few ticks, leaving the phase, result and problem
    // events whose count and order the tests check.
    std::vector<test_support::LoggedEvent> without_waves() const {
        std::vector<test_support::LoggedEvent> out;
        for (auto& e : log.all())
            if (e.event != "mic-wave") out.push_back(e);
        return out;
    }

    FakeClock clock;
    EventLog log;
    std::vector<std::int32_t> levels;
    // The tone phase is shared across receive calls; a test resets it when it must replay the same
    // signal.
    std::uint64_t phase = 0;
};

struct PhaseCase {
    std::string name;
    Script script;
    std::vector<std::string> expected;
};

class MicCheckPhases : public MicCheckTest, public ::testing::WithParamInterface<PhaseCase> {};

// Each run must open exactly one stream and release it before mic_test returns, whichever result
// it ends with.
TEST_P(MicCheckPhases, ShowsEachPhaseOnceAndEndsWithOneResult) {
    run(GetParam().script);
    EXPECT_EQ(log.lines(), GetParam().expected);
    ASSERT_EQ(audio().stream_count(), 1U);
    EXPECT_TRUE(audio().stream(0).released);
}

// Times are fake-clock milliseconds. The expected lists hold no mic-wave entries although these
// runs send traces, as the trace test shows for zeros, so lines() leaves the traces out.
INSTANTIATE_TEST_SUITE_P(
    Scripts, MicCheckPhases,
    ::testing::Values(
        PhaseCase{"zeros_are_silent_at_1500", Script{.amplitude = 0.0F},
                  {"0 mic-check checking", "1500 mic-result silent", "1500 mic-problem"}},
        PhaseCase{"sound_without_speech",
                  Script{},
                  {"0 mic-check checking", "900 mic-check speak", "9000 mic-check louder", "25000 mic-result nospeech"}},
        PhaseCase{"no_blocks_never_silent", Script{.blocks = false},
                  {"0 mic-check checking", "900 mic-check speak", "9000 mic-check louder", "25000 mic-result nospeech"}},
        // silence_ms passes 449 at its 480 ms step.
        PhaseCase{"speech_then_pause", Script{.speech_from_ms = 2000, .pause_after_speech = true},
                  {"0 mic-check checking", "900 mic-check speak", "2480 mic-result good", "2480 mic-problem"}},
        PhaseCase{"continuous_speech_good_after_3s", Script{.speech_from_ms = 2000},
                  {"0 mic-check checking", "900 mic-check speak", "5000 mic-result good", "5000 mic-problem"}},
        // A pending good result holds off the 25 s verdict.
        PhaseCase{"late_speech_outlives_25s", Script{.speech_from_ms = 20000},
                  {"0 mic-check checking", "900 mic-check speak", "9000 mic-check louder", "23000 mic-result good",
                   "23000 mic-problem"}},
        PhaseCase{"no_model_never_good", Script{.speech_from_ms = 2000, .has_model = false},
                  {"0 mic-check checking", "900 mic-check speak", "9000 mic-check louder",
                   "25000 mic-result nospeech"}}),
    [](const auto& info) { return info.param.name; });

TEST_F(MicCheckTest, ResultPayloadsAndTheReportedMicrophone) {
    run(Script{.amplitude = 0.0F});
    const auto events = without_waves();
    // A silent run gives three non-trace events: the checking phase, the silent result, and a
    // mic-problem whose payload is null.
    ASSERT_EQ(events.size(), 3U);
    const auto [title, text] = mic_problem_texts(false, "Desk Mic");
    EXPECT_EQ(events[0].payload, (nlohmann::json{{"mic", "Desk Mic"}, {"phase", "checking"}}));
    EXPECT_EQ(events[1].payload.dump(),
              nlohmann::json({{"kind", "silent"}, {"mic", "Desk Mic"}, {"text", text}, {"title", title}}).dump());
    EXPECT_TRUE(events[2].payload.is_null());
    // A silent result stores the microphone's label as the reported one, which the good run below
    // then clears.
    EXPECT_EQ(load_reported_mic(), "Desk Mic");

    // A good result clears the reported microphone and carries empty texts.
    log.clear();
    // With speech from 1000 ms, the good result is the second-to-last event, because a null
    // mic-problem follows it, as in the phase table.
    run(Script{.speech_from_ms = 1000});
    const auto good = without_waves();
    EXPECT_EQ(good[good.size() - 2].payload,
              (nlohmann::json{{"kind", "good"}, {"mic", "Desk Mic"}, {"text", ""}, {"title", ""}}));
    EXPECT_EQ(load_reported_mic(), std::nullopt);
}

TEST_F(MicCheckTest, MutedDefaultGivesTheMutedTexts) {
    // Same device but muted, so the silent result must use the muted variant of the texts.
    audio().set_volume(platform::SourceVolume{0.5F, true});
    run(Script{.amplitude = 0.0F});
    const auto [title, text] = mic_problem_texts(true, "Desk Mic");
    ASSERT_EQ(without_waves().size(), 3U);
    EXPECT_EQ(without_waves()[1].payload["title"], title);
    EXPECT_EQ(without_waves()[1].payload["text"], text);
}

TEST_F(MicCheckTest, NoSpeechNamesTheMicrophone) {
    run(Script{});
    const auto last = log.all().back().payload;
    EXPECT_EQ(last, (nlohmann::json{{"kind", "nospeech"},
                                    {"mic", "Desk Mic"},
                                    {"text", "Nothing that sounded like speech came from Desk Mic. Say the sentence "
                                             "again, a little closer to the microphone."},
                                    {"title", "We didn't hear you"}}));
    // A nospeech result is the last event and, unlike silent and good, is followed by no
    // mic-problem.
    EXPECT_EQ(log.count("mic-problem"), 0U);
}

TEST_F(MicCheckTest, UnreachableMicrophoneIsUnavailableAtOnce) {
    // Runs twice on one fixture, so the log is cleared each time. With no default and no devices,
    // the check must answer with a lone unavailable result and no phase event; its text depends
    // only on packaged.
    for (bool packaged : {false, true}) {
        log.clear();
        audio().set_default(std::nullopt);
        audio().set_devices({});
        auto ports = ports_for(Script{});
        ports.packaged = [packaged] { return packaged; };
        mic_test(begin_mic_check(), ports);
        const auto events = log.all();
        ASSERT_EQ(events.size(), 1U);
        EXPECT_EQ(events[0].event, "mic-result");
        EXPECT_EQ(events[0].payload,
                  (nlohmann::json{{"kind", "unavailable"},
                                  {"text", packaged ? "Windows is keeping Orlavine away from the microphone. Open "
                                                      "microphone settings, switch Orlavine on in the list of apps, "
                                                      "then come back here."
                                                    : "Your system is keeping Orlavine away from the microphone. "
                                                      "Check your sound settings, then come back here."},
                                  {"title", "Orlavine can't reach your microphone"}}));
    }
}

TEST_F(MicCheckTest, TraceShowsTheNewestRawSamplesEvery33ms) {
    run(Script{.amplitude = 0.0F});
    // 480-sample blocks every 10 ms: 1024 samples are there at 30 ms, and
    // later traces follow at the first pass at least 33 ms after the last.
    std::vector<long long> at;
    for (const auto& e : log.all())
        if (e.event == "mic-wave") at.push_back(e.at_ms);
    ASSERT_GE(at.size(), 3U);
    // The first 1024 samples exist after the third 480-sample block, at 30 ms. The next trace is
    // due at 30 + 33 = 63 ms and is first met by the pass at 70; then 70 + 33 = 103 is met at 110.
    EXPECT_EQ(at[0], 30);
    EXPECT_EQ(at[1], 70);
    EXPECT_EQ(at[2], 110);

    // On a known signal the frame is the formula applied to the raw window.
    log.clear();
    // Restarting the phase makes this run's tone identical to the replay below. Its 1440 samples
    // are the three blocks delivered by the first trace at 30 ms, and wave_frame keeps the newest
    // 1024 of them.
    phase = 0;
    run(Script{.amplitude = 0.5F});
    std::uint64_t replay = 0;
    const auto raw = test_support::tone(1440, 0.5F, replay);
    const auto events = log.all();
    const auto wave = std::find_if(events.begin(), events.end(), [](const auto& e) { return e.event == "mic-wave"; });
    ASSERT_NE(wave, events.end());
    EXPECT_EQ(wave->payload, wave_json(wave_frame(raw)));
    // One byte for every 32 of the 1024 samples gives 32 entries.
    EXPECT_EQ(wave->payload.size(), 32U);
}

struct StopCase {
    std::string name;
    Script script;
    long long stop_ms;
};

class MicCheckStops : public MicCheckTest, public ::testing::WithParamInterface<StopCase> {};

TEST_P(MicCheckStops, StopEndsWithoutResultAndReleasesTheMicrophone) {
    Script script = GetParam().script;
    script.stop_at_ms = GetParam().stop_ms;
    script.at_stop = [] { mic_check_stop(); };
    run(script);
    for (const auto& e : log.all()) {
        // The stop happens inside the receive at stop_ms, before that tick's block is handled, so
        // nothing from that tick or later may appear. The tick 10 ms earlier is the last that may
        // emit.
        EXPECT_LE(e.at_ms, GetParam().stop_ms - 10) << e.event;
        EXPECT_NE(e.event, "mic-result");
    }
    ASSERT_EQ(audio().stream_count(), 1U);
    EXPECT_TRUE(audio().stream(0).released);
}

// One stop per phase, each before the result that case's script would give: 500 ms during
// checking, 5000 during speak, 12000 during louder, 3000 while a good result is pending from
// speech at 2000, and 1500, the very time zeros would be judged silent.
INSTANTIATE_TEST_SUITE_P(Phases, MicCheckStops,
                         ::testing::Values(StopCase{"checking", Script{}, 500}, StopCase{"speak", Script{}, 5000},
                                           StopCase{"louder", Script{}, 12000},
                                           StopCase{"good_pending", Script{.speech_from_ms = 2000}, 3000},
                                           StopCase{"silent_due", Script{.amplitude = 0.0F}, 1500}),
                         [](const auto& info) { return info.param.name; });

// A new start while a test runs: the old run says nothing more, not even the
// trace of the block it was handling, and ends at its next stop check.
TEST_F(MicCheckTest, ReplacedRunFallsSilent) {
    // Filled in from inside the first run's receive at 1000 ms, so the first run is replaced
    // mid-test while it still holds its stream.
    MicCheckRun newer;
    Script script{.speech_from_ms = 2000};
    script.stop_at_ms = 1000;
    script.at_stop = [&newer] { newer = begin_mic_check(); };
    run(script);
    for (const auto& e : log.all()) EXPECT_LT(e.at_ms, 1000) << e.event;
    // The newer generation is still current after the old run ends, and the old run still released
    // its stream on the way out.
    EXPECT_TRUE(mic_check_current(newer.generation));
    EXPECT_TRUE(audio().stream(0).released);
    // The newer run got its stop channel; the old one's stop went to the old run.
    EXPECT_FALSE(newer.stop.try_recv().has_value());
}

// The commands on their threads: a start from inside a running test replaces
// it; the first run ends without another event while the second reports.
TEST_F(MicCheckTest, SecondStartOnItsThreadReplacesTheFirst) {
    // The second run's events are logged at time 0 because its own clock never advances.
    EventLog second_log;
    std::atomic<bool> second_started{false};
    FakeClock second_clock;
    auto second = std::make_shared<MicCheckPorts>(mic_check_ports());
    second->clock = &second_clock;
    // The second run's open fails, so it must report unavailable at once without opening a stream
    // on the scripted host.
    second->open = [](BlockSender) -> std::expected<CaptureHandle, std::string> { return std::unexpected("busy"); };
    second->packaged = [] { return false; };
    second->emit = [&second_log](std::string_view event, const nlohmann::json& payload) {
        second_log.add(0, event, payload);
    };

    Script script{};
    script.stop_at_ms = 1000;
    // Called on the first run's thread from inside its receive at 1000 ms, so the replacement
    // happens while that run is mid-test.
    script.at_stop = [&] {
        mic_check_start_with(second);
        second_started = true;
    };
    // The first run uses the scripted receive, the shared log and the host; its ports are shared
    // because the run goes on a thread of its own.
    auto first = std::make_shared<MicCheckPorts>(ports_for(script));
    mic_check_start_with(first);

    // Patience only keeps a broken run from hanging.
    const auto until = std::chrono::steady_clock::now() + 30s;
    // Waits until the second run has reported and the first has both opened and released its
    // stream.
    while ((second_log.count("mic-result") == 0 || audio().stream_count() == 0 || !audio().stream(0).released) &&
           std::chrono::steady_clock::now() < until)
        std::this_thread::sleep_for(1ms);
    EXPECT_TRUE(second_started);
    ASSERT_EQ(audio().stream_count(), 1U);
    EXPECT_TRUE(audio().stream(0).released);
    for (const auto& e : log.all()) EXPECT_LT(e.at_ms, 1000) << e.event;
    // The first run was replaced before any result was due, so it must send none at all.
    EXPECT_EQ(log.count("mic-result"), 0U);
    EXPECT_EQ(second_log.lines(), (std::vector<std::string>{"0 mic-result unavailable"}));
}

// Starts called over and over run one test after another on one thread: at
// most one runs and one more waits, one microphone at most is open, and only
// the newest run reports.
TEST_F(MicCheckTest, ManyStartsLeaveOneRun) {
    // Counts port objects not yet destroyed: the custom deleter decrements it, so it measures how
    // many starts a running or waiting run still holds.
    std::atomic<int> live{0};
    int most_live = 0;
    std::atomic<std::size_t> most_open{0};
    for (int i = 0; i < 60; ++i) {
        Script script{.amplitude = 0.0F};
        auto ports = std::shared_ptr<MicCheckPorts>(new MicCheckPorts(ports_for(script)), [&live](MicCheckPorts* p) {
            --live;
            delete p;
        });
        ++live;
        auto open = ports->open;
        ports->open = [this, open, &most_open](BlockSender blocks) {
            std::this_thread::sleep_for(2ms);  // a real device takes a while to open
            // Counts streams still open just before this one opens. Adding one for the stream
            // about to open gives the number open at once.
            std::size_t unreleased = 0;
            for (std::size_t s = 0; s < audio().stream_count(); ++s) unreleased += audio().stream(s).released ? 0 : 1;
            // Raises most_open to the new count if larger. compare_exchange_weak reloads seen on
            // failure, so the loop ends once the value is stored or another thread has stored one
            // at least as big.
            for (auto seen = most_open.load(); unreleased + 1 > seen && !most_open.compare_exchange_weak(seen, unreleased + 1);) {
            }
            return open(std::move(blocks));
        };
        mic_check_start_with(std::move(ports));
        // Sampled right after each start, so it sees how many runs hold ports at that moment.
        most_live = std::max(most_live, live.load());
    }
    const auto until = std::chrono::steady_clock::now() + 60s;  // only keeps a broken run from hanging
    while (mic_check_running() && std::chrono::steady_clock::now() < until) std::this_thread::sleep_for(1ms);
    EXPECT_FALSE(mic_check_running());
    EXPECT_LE(most_live, 2);
    EXPECT_LE(most_open.load(), 1U) << "more than one test had its microphone open";
    // Zero means every run let go of its ports, including runs replaced before they opened.
    EXPECT_EQ(live.load(), 0);
    // Zeros give a silent result, and only the newest start's run may send it.
    EXPECT_EQ(log.count("mic-result"), 1U);
}

}  // namespace
}  // namespace orlavine::desktop

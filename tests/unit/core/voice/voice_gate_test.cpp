/*
 * Checks VoiceGate against a scripted speech model. The gate averages the input in threes into
 * 512-sample windows and hands each window, with 64 samples of earlier context and the carried
 * recurrent state, to the model. The returned probability decides whether the gate opens, runs a
 * hang-over or closes. While the gate is closed, samples wait in a pre-roll ring and are released
 * when speech reopens it. The tests feed numbered samples, so any output sample traces back to its
 * input position.
 */
#include "core/voice/voice_gate.h"

#include <gtest/gtest.h>

#include <functional>
#include <numeric>

namespace orlavine::core {
namespace {

constexpr std::size_t window_48k = 3 * speech_window_samples;  // 1536 samples, 32 ms

// Answers each window from a script, remembers what it was given, and moves
// the recurrent state in a way the test can follow.
struct ScriptedModel : SpeechModel {
    // The window counter lives in the scratch object passed to run, not in the model itself.
    struct Scratch : SpeechScratch {
        std::size_t next_window = 0;
    };
    using Script = std::function<std::expected<float, std::string>(std::size_t window)>;

    explicit ScriptedModel(Script s) : script(std::move(s)) {}

    std::unique_ptr<SpeechScratch> new_scratch() const override { return std::make_unique<Scratch>(); }

    // Records the 576-sample input and the incoming state, then asks the script for this window's
    // probability and passes any script error through unchanged. The next state is the given one
    // with h[0] raised by 1 and c[127] lowered by 1, so a test can see whether the gate carries it
    // forward.
    std::expected<SpeechStep, std::string> run(SpeechScratch* scratch,
                                               std::span<const float, speech_input_samples> input,
                                               const SpeechState& state) const override {
        // The static_cast relies on the scratch having come from this model's new_scratch.
        const std::size_t window = static_cast<Scratch*>(scratch)->next_window++;
        inputs.emplace_back(input.begin(), input.end());
        states.push_back(state);
        const std::expected<float, std::string> p = script(window);
        if (!p) return std::unexpected(p.error());
        SpeechStep step{*p, state};
        step.next.h[0] += 1.0F;
        step.next.c[127] -= 1.0F;
        return step;
    }

    Script script;
    // These are mutable because run is const; each call adds one entry to both.
    mutable std::vector<std::vector<float>> inputs;
    mutable std::vector<SpeechState> states;
};

// Window w gets probabilities[w], and every window past the end of the list gets after.
std::shared_ptr<ScriptedModel> scripted(std::vector<float> probabilities, float after = 0.0F) {
    return std::make_shared<ScriptedModel>([probabilities, after](std::size_t w) -> std::expected<float, std::string> {
        return w < probabilities.size() ? probabilities[w] : after;
    });
}

// Samples numbered from `start`, so any sample in the output names its origin.
std::vector<float> numbered(std::size_t count, std::size_t start = 0) {
    // A float holds every integer up to 2^24 exactly, well above the 153,600 samples of the
    // largest test, so equality checks stay exact.
    std::vector<float> v(count);
    std::iota(v.begin(), v.end(), static_cast<float>(start));
    return v;
}

TEST(VoiceGate, WithoutModelKeepsEverythingAndCountsNothing) {
    VoiceGate gate = voice_gate_new(nullptr);
    // The sizes include empty and odd lengths plus exactly one window, so the pass-through cannot
    // depend on window alignment.
    const std::size_t sizes[] = {0, 1, 2, 5, 1536, 5000};
    std::size_t fed = 0;
    for (std::size_t n : sizes) {
        const std::vector<float> block = numbered(n, fed);
        EXPECT_EQ(voice_gate_push(gate, block), block);
        fed += n;
    }
    EXPECT_TRUE(gate.open);
    EXPECT_FALSE(gate.speech_heard);
    EXPECT_EQ(gate.hangover_ms, 0U);
    EXPECT_EQ(gate.silence_ms, 0U);
    EXPECT_EQ(gate.speech_windows, 0U);
    EXPECT_TRUE(gate.window.empty());
}

TEST(VoiceGate, OpenAtStartAndClosedAfter63LowWindows) {
    auto model = scripted({}, 0.1F);
    VoiceGate gate = voice_gate_new(model);
    const std::vector<float> in = numbered(70 * window_48k);
    const std::vector<float> out = voice_gate_push(gate, in);
    EXPECT_EQ(out, std::vector<float>(in.begin(), in.begin() + 63 * window_48k))
        << "63 windows (2016 ms) pass, the rest is held";
    EXPECT_FALSE(gate.open);
    EXPECT_EQ(gate.hangover_ms, 0U) << "no hang-over runs while closed";
    // Silence keeps counting while the gate is closed, 70 windows of 32 ms. The model also runs on
    // all 70 windows, the seven held ones included.
    EXPECT_EQ(gate.silence_ms, 70U * 32);
    EXPECT_EQ(gate.pre_roll.size, 7 * window_48k);
    EXPECT_FALSE(gate.speech_heard);
    EXPECT_EQ(model->inputs.size(), 70U);
}

TEST(VoiceGate, ReopeningReleasesTheLastHalfSecondThenLiveSamples) {
    // Closed after window 63; twenty more quiet windows overfill the ring; window 84 is speech.
    std::vector<float> script(83, 0.0F);
    // Index 83 is the 84th window and the first speech. Windows 64 to 83 held 20 * 1536 = 30720
    // samples, so only the newest samples fit in the ring. What comes out is the 24000 samples
    // ending with the speech window, then the live tail.
    script.push_back(0.9F);
    VoiceGate gate = voice_gate_new(scripted(script, 0.9F));
    const std::vector<float> in = numbered(90 * window_48k);
    const std::vector<float> out = voice_gate_push(gate, in);

    const std::size_t closed_at = 63 * window_48k;
    const std::size_t opened_at = 84 * window_48k;  // end of the speech window
    std::vector<float> want(in.begin(), in.begin() + closed_at);
    want.insert(want.end(), in.begin() + opened_at - pre_roll_samples, in.end());
    ASSERT_EQ(out.size(), want.size());
    EXPECT_EQ(out, want);
    EXPECT_EQ(out.size() - closed_at - (in.size() - opened_at), 24000U);
    EXPECT_TRUE(gate.open);
    EXPECT_TRUE(gate.speech_heard);
    EXPECT_EQ(gate.pre_roll.size, 0U);
}

TEST(VoiceGate, ShortPauseReleasesOnlyWhatWasHeld) {
    // Closes at window 63, speech at window 65: two windows held, fewer than 24000.
    std::vector<float> script(64, 0.0F);
    // The held windows together come to 3072 samples, under the 24000 cap, so the release starts
    // at the first held sample and nothing is dropped.
    script.push_back(0.7F);
    VoiceGate gate = voice_gate_new(scripted(script, 0.7F));
    const std::vector<float> in = numbered(66 * window_48k);
    EXPECT_EQ(voice_gate_push(gate, in), in) << "nothing is lost or repeated";
}

// The gate fields a threshold case checks once its script has run.
struct Counters {
    bool open;
    bool speech_heard;
    std::uint32_t hangover_ms;
    std::uint32_t silence_ms;
    std::uint32_t speech_windows;
};

TEST(VoiceGate, ThresholdEdges) {
    // 63 quiet windows close the gate; `prefix` then sets the scene.
    const std::vector<float> close(63, 0.0F);
    struct Case {
        const char* name;
        std::vector<float> prefix;
        std::vector<float> probabilities;
        Counters after;
    };
    auto closed_then = [&](std::vector<float> more) {
        std::vector<float> all = close;
        all.insert(all.end(), more.begin(), more.end());
        return all;
    };
    // Traced: 0.1, 0.1, 0.9, 0.35 ends with silence reset and one speech window, from the 0.9.
    // 0.9, 0.1, 0.4, 0.49 gives three hang-over windows (96 ms) and silence 0, because the 0.4
    // broke the silence. closed_then({0.1}) followed by 0.2 gives 63 + 1 + 1 = 65 silent windows.
    const Case cases[] = {
        {"exactly 0.5 opens a closed gate", close, {0.5F}, {true, true, 0, 0, 0}},
        {"just below 0.5 leaves it closed", close, {0.49999F}, {false, false, 0, 0, 0}},
        {"exactly 0.35 resets silence and starts no hang-over", {}, {0.1F, 0.1F, 0.9F, 0.35F},
         {true, true, 0, 0, 1}},
        {"just below 0.35 starts the hang-over", {}, {0.9F, 0.34999F}, {true, true, 32, 32, 1}},
        {"exactly 0.8 counts as a speech window", {}, {0.8F, 0.8F}, {true, true, 0, 0, 2}},
        {"just below 0.8 does not", {}, {0.79999F}, {true, true, 0, 0, 0}},
        {"a running hang-over continues through 0.35..0.5", {}, {0.9F, 0.1F, 0.4F, 0.49F},
         {true, true, 96, 0, 1}},
        {"0.5 resets a running hang-over", {}, {0.1F, 0.4F, 0.5F}, {true, true, 0, 0, 0}},
        {"0.35..0.5 neither opens nor counts while closed", closed_then({0.4F, 0.4F}), {0.4F},
         {false, false, 0, 0, 0}},
        {"silence keeps counting while closed", closed_then({0.1F}), {0.2F}, {false, false, 0, 65 * 32, 0}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<float> script = c.prefix;
        script.insert(script.end(), c.probabilities.begin(), c.probabilities.end());
        VoiceGate gate = voice_gate_new(scripted(script));
        // The input is exactly one window per script entry, so the after value is never used.
        voice_gate_push(gate, numbered(script.size() * window_48k));
        EXPECT_EQ(gate.open, c.after.open);
        EXPECT_EQ(gate.speech_heard, c.after.speech_heard);
        EXPECT_EQ(gate.hangover_ms, c.after.hangover_ms);
        EXPECT_EQ(gate.silence_ms, c.after.silence_ms);
        EXPECT_EQ(gate.speech_windows, c.after.speech_windows);
    }
}

TEST(VoiceGate, HangOverBetweenThresholdsStillCloses) {
    // One quiet window starts the hang-over; 62 more in the 0.35..0.5 band finish it.
    std::vector<float> script = {0.1F};
    script.insert(script.end(), 62, 0.45F);
    VoiceGate gate = voice_gate_new(scripted(script, 0.45F));
    const std::vector<float> in = numbered(64 * window_48k);
    EXPECT_EQ(voice_gate_push(gate, in).size(), 63 * window_48k);
    EXPECT_FALSE(gate.open);
    EXPECT_EQ(gate.silence_ms, 0U) << "0.45 is not silence";
}

TEST(VoiceGate, WindowsAreThreeSampleAveragesWithContextAndCarriedState) {
    auto model = scripted({}, 0.9F);
    VoiceGate gate = voice_gate_new(model);
    std::vector<float> in(2 * window_48k);
    // Each triple at 3k, 3k+1, 3k+2 holds k, k+1, k+2, which average to k+1. For example, samples
    // 3, 4, 5 hold 1, 2, 3 and give 2.
    for (std::size_t n = 0; n < in.size(); ++n) in[n] = static_cast<float>(n % 3) + static_cast<float>(n / 3);
    voice_gate_push(gate, in);
    ASSERT_EQ(model->inputs.size(), 2U);
    for (std::size_t w = 0; w < 2; ++w) {
        SCOPED_TRACE(w);
        const std::vector<float>& row = model->inputs[w];
        ASSERT_EQ(row.size(), 576U);
        for (std::size_t i = 0; i < 64; ++i) {
            // Zeros first, then the last 64 samples of the window before.
            const float want = w == 0 ? 0.0F : 1.0F + static_cast<float>(512 - 64 + i);
            ASSERT_EQ(row[i], want) << "context " << i;
        }
        for (std::size_t i = 0; i < 512; ++i) {
            // (k + k+1 + k+2) / 3 with k the 16 kHz index
            ASSERT_EQ(row[64 + i], 1.0F + static_cast<float>(w * 512 + i)) << "sample " << i;
        }
    }
    EXPECT_EQ(model->states[0].h[0], 0.0F) << "state starts at zero";
    EXPECT_EQ(model->states[1].h[0], 1.0F) << "hn becomes the next h";
    EXPECT_EQ(model->states[1].c[127], -1.0F) << "cn becomes the next c";
}

TEST(VoiceGate, SmallBlocksGiveTheSameResultAsOneBlock) {
    std::vector<float> script(63, 0.1F);
    script.insert(script.end(), 20, 0.2F);
    script.push_back(0.95F);
    // Seven extra samples leave a partial window, so decimation_count and window must also match
    // mid-window.
    const std::vector<float> in = numbered(90 * window_48k + 7);

    auto whole_model = scripted(script, 0.2F);
    VoiceGate whole = voice_gate_new(whole_model);
    const std::vector<float> want = voice_gate_push(whole, in);

    // Blocks of 2 and 5 do not divide 3, so averaging triples straddle pushes; blocks of 1 give
    // the finest split.
    for (std::size_t block : {1U, 2U, 5U}) {
        SCOPED_TRACE(block);
        // Each run gets a fresh model, because a model records every input it is given.
        auto model = scripted(script, 0.2F);
        VoiceGate gate = voice_gate_new(model);
        std::vector<float> got;
        for (std::size_t at = 0; at < in.size(); at += block) {
            const std::size_t n = std::min(block, in.size() - at);
            const std::vector<float> out = voice_gate_push(gate, std::span(in).subspan(at, n));
            got.insert(got.end(), out.begin(), out.end());
        }
        EXPECT_EQ(got, want);
        EXPECT_EQ(model->inputs, whole_model->inputs);
        EXPECT_EQ(gate.decimation_count, whole.decimation_count);
        EXPECT_EQ(gate.window, whole.window);
    }
}

// The window numbered bad_window, counting from 0, returns an error; every other window gets
// otherwise.
std::shared_ptr<ScriptedModel> failing_at(std::size_t bad_window, float otherwise) {
    return std::make_shared<ScriptedModel>([=](std::size_t w) -> std::expected<float, std::string> {
        if (w == bad_window) return std::unexpected(std::string("run failed"));
        return otherwise;
    });
}

TEST(VoiceGate, FailureOnTheThirdWindowKeepsEverythingFromThenOn) {
    VoiceGate gate = voice_gate_new(failing_at(2, 0.0F));
    const std::vector<float> in = numbered(100 * window_48k);
    testing::internal::CaptureStderr();
    // The failure comes during the first push. The second push shows the model stays dropped and
    // the message is printed only once.
    std::vector<float> got = voice_gate_push(gate, std::span(in).first(50 * window_48k));
    const std::vector<float> more = voice_gate_push(gate, std::span(in).subspan(50 * window_48k));
    got.insert(got.end(), more.begin(), more.end());
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
              "[orlavine] voice gate window failed; recording everything\n");
    EXPECT_EQ(got, in);
    EXPECT_EQ(gate.model, nullptr);
    EXPECT_TRUE(gate.open);
    // Windows 0 and 1 each added 32 ms of silence before the failure.
    EXPECT_EQ(gate.silence_ms, 64U) << "the two good windows still counted";
}

TEST(VoiceGate, FailureWhileClosedReleasesTheHeldSamples) {
    // Closed after window 63, fails on window 70 with 7 windows held.
    VoiceGate gate = voice_gate_new(failing_at(69, 0.0F));
    const std::vector<float> in = numbered(75 * window_48k);
    testing::internal::CaptureStderr();
    const std::vector<float> out = voice_gate_push(gate, in);
    // Stderr is captured only to keep the warning out of the test output.
    testing::internal::GetCapturedStderr();
    EXPECT_EQ(out, in) << "held samples come out in order, then the rest";
}

}  // namespace
}  // namespace orlavine::core

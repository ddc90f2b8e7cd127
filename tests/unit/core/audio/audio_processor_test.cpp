/*
 * Tests AudioProcessor, which cuts the samples it is fed into frames of processing_frame_samples,
 * runs each frame through a ProcessingUnit it owns, and keeps any remainder in pending until more
 * samples or a flush arrive. The first tests use FakeUnit, which doubles every sample and logs
 * through a Log kept outside it, to check framing, flush padding, failed frames, and how an
 * optional input_level is applied before each frame and replaced after it. The last two run the
 * default unit on synthetic sound as a loose check of gain and noise suppression.
 */
#include "core/audio/audio_processor.h"

#include <gtest/gtest.h>

#include <cmath>
#include <numbers>
#include <random>
#include <set>
#include <vector>

namespace orlavine::core {
namespace {

// Doubles each sample so processed output is told apart from input, records
// what the processor asked of it and fails the frames it is told to.
struct FakeUnit : ProcessingUnit {
    // Kept outside the unit because the processor takes ownership of it; the test reads the log
    // after the unit has been moved in.
    struct Log {
        std::vector<int> applied;
        int frames = 0;
        int recommendations_read = 0;
    };
    Log* log;
    std::set<int> failing_frames;
    std::optional<int> recommendation;

    explicit FakeUnit(Log* l) : log(l) {}
    void set_applied_input_volume(int level) override { log->applied.push_back(level); }
    bool process_frame(std::span<const float, processing_frame_samples> in,
                       std::span<float, processing_frame_samples> out) override {
        // The index counts every frame, failed ones included, so failing_frames names positions in
        // the stream.
        const int index = log->frames++;
        if (failing_frames.contains(index)) return false;
        for (std::size_t i = 0; i < in.size(); ++i) out[i] = 2.0F * in[i];
        return true;
    }
    std::optional<int> recommended_input_volume() override {
        ++log->recommendations_read;
        return recommendation;
    }
};

std::vector<float> ramp(std::size_t n, float start = 0.0F) {
    std::vector<float> v(n);
    // Every sample differs, so misplaced or repeated samples show; start lets a later block
    // continue the sequence.
    for (std::size_t i = 0; i < n; ++i) v[i] = start + static_cast<float>(i) * 1e-4F;
    return v;
}

TEST(AudioProcessor, ProcessesWholeFramesAndFlushesTheRest) {
    struct Step {
        std::size_t samples;
        bool flush;
        std::size_t returned;
        std::size_t pending_after;
    };
    struct Case {
        const char* name;
        std::vector<Step> steps;
        int frames_run;
    };
    // The figures imply 480-sample frames: 1000 samples run two frames, giving 960 and keeping 40,
    // and the flush pads the 40 into a third frame but returns only 40. 1500 samples with flush
    // are three frames plus a padded tail, four runs in all.
    const Case cases[] = {
        {"1000 give 960 and keep 40, flush returns the 40", {{1000, false, 960, 40}, {0, true, 40, 0}}, 3},
        {"flush with nothing pending returns nothing", {{0, true, 0, 0}}, 0},
        {"a whole frame needs no flush", {{480, false, 480, 0}, {0, true, 0, 0}}, 1},
        {"less than a frame waits", {{479, false, 0, 479}, {1, false, 480, 0}}, 1},
        {"flush pads and trims a short tail", {{100, true, 100, 0}}, 1},
        {"flush of several frames and a tail", {{1500, true, 1500, 0}}, 4},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        FakeUnit::Log log;
        AudioProcessor p = audio_processor_new(std::make_unique<FakeUnit>(&log));
        std::vector<float> fed;
        std::vector<float> got;
        for (const Step& s : c.steps) {
            const std::vector<float> block = ramp(s.samples, static_cast<float>(fed.size()) * 1e-4F);
            fed.insert(fed.end(), block.begin(), block.end());
            const std::vector<float> out = audio_processor_process(p, block, s.flush);
            EXPECT_EQ(out.size(), s.returned);
            EXPECT_EQ(p.pending.size(), s.pending_after);
            got.insert(got.end(), out.begin(), out.end());
        }
        EXPECT_EQ(log.frames, c.frames_run);
        ASSERT_EQ(got.size(), fed.size()) << "every sample fed comes out once";
        // Padding never leaks out: every returned sample is twice its own input.
        for (std::size_t i = 0; i < got.size(); ++i) ASSERT_FLOAT_EQ(got[i], 2.0F * fed[i]) << i;
    }
}

TEST(AudioProcessor, UnsetLevelIsNeverAppliedOrRead) {
    FakeUnit::Log log;
    auto unit = std::make_unique<FakeUnit>(&log);
    unit->recommendation = 200;
    AudioProcessor p = audio_processor_new(std::move(unit));
    // 2000 samples with flush make four whole frames and a padded tail, five runs, and no level is
    // touched even though a recommendation is waiting.
    audio_processor_process(p, ramp(2000), true);
    EXPECT_EQ(log.frames, 5);
    EXPECT_TRUE(log.applied.empty());
    EXPECT_EQ(log.recommendations_read, 0);
    EXPECT_FALSE(p.input_level.has_value());
}

TEST(AudioProcessor, SetLevelIsAppliedBeforeAndReplacedAfterEachFrame) {
    struct Case {
        const char* name;
        int start;
        std::optional<int> recommendation;
        std::vector<int> applied;
        int after;
    };
    // 960 samples are two frames: the start level is applied before the first, the clamped
    // recommendation before the second, each frame's recommendation is read, and the last one
    // stays in input_level. Levels clamp to 0..255, so 300 becomes 255 and -5 becomes 0.
    const Case cases[] = {
        {"recommendation taken", 100, 120, {100, 120}, 120},
        {"above the range is clamped", 100, 300, {100, 255}, 255},
        {"below the range is clamped", 100, -5, {100, 0}, 0},
        {"no recommendation keeps the applied level", 77, std::nullopt, {77, 77}, 77},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        FakeUnit::Log log;
        auto unit = std::make_unique<FakeUnit>(&log);
        unit->recommendation = c.recommendation;
        AudioProcessor p = audio_processor_new(std::move(unit));
        p.input_level = c.start;
        audio_processor_process(p, ramp(960), false);
        EXPECT_EQ(log.applied, c.applied);
        EXPECT_EQ(log.recommendations_read, 2);
        EXPECT_EQ(p.input_level, c.after);
    }
}

TEST(AudioProcessor, FailedFramePassesItsOwnInputThrough) {
    FakeUnit::Log log;
    auto unit = std::make_unique<FakeUnit>(&log);
    unit->failing_frames = {1};
    AudioProcessor p = audio_processor_new(std::move(unit));
    const std::vector<float> in = ramp(3 * processing_frame_samples, 0.01F);
    const std::vector<float> out = audio_processor_process(p, in, false);
    ASSERT_EQ(out.size(), in.size());
    for (std::size_t i = 0; i < in.size(); ++i) {
        // Frame 1 spans processing_frame_samples up to twice that, samples 480 to 959; only those
        // come back unchanged.
        const bool failed = i >= processing_frame_samples && i < 2 * processing_frame_samples;
        ASSERT_FLOAT_EQ(out[i], failed ? in[i] : 2.0F * in[i]) << "sample " << i;
    }
}

double rms(std::span<const float> v) {
    double sum = 0;
    for (float x : v) sum += static_cast<double>(x) * x;
    return std::sqrt(sum / static_cast<double>(v.size()));
}

// A loose check that the library really is configured to do its job: a quiet
// microphone gets a higher level recommended, and steady noise is suppressed.
TEST(AudioProcessorOnRealSound, QuietToneRaisesTheRecommendedLevel) {
    AudioProcessor p = audio_processor_new();
    p.input_level = 100;
    std::vector<float> tone(48000 * 6);
    for (std::size_t n = 0; n < tone.size(); ++n) {
        // Six seconds of a 300 Hz sine at 48 kHz with amplitude 0.003, quiet enough that the level
        // must rise above the starting 100.
        tone[n] = 0.003F * static_cast<float>(std::sin(2.0 * std::numbers::pi * 300.0 * n / 48000.0));
    }
    const std::vector<float> out = audio_processor_process(p, tone, true);
    EXPECT_EQ(out.size(), tone.size());
    ASSERT_TRUE(p.input_level.has_value());
    EXPECT_GT(*p.input_level, 100);
}

TEST(AudioProcessorOnRealSound, ReducesSteadyNoise) {
    AudioProcessor p = audio_processor_new();
    // The fixed seed keeps the noise, and so the result, the same on every run.
    std::mt19937 rng(7);
    std::normal_distribution<float> gauss(0.0F, 0.05F);
    std::vector<float> noise(48000 * 4);
    for (float& x : noise) x = gauss(rng);
    const std::vector<float> out = audio_processor_process(p, noise, true);
    ASSERT_EQ(out.size(), noise.size());
    const std::span<const float> last_second_in = std::span(noise).last(48000);
    const std::span<const float> last_second_out = std::span(out).last(48000);
    // Only the last second is compared, after the suppressor has had three seconds of the same
    // noise; it must at least halve the RMS.
    EXPECT_LT(rms(last_second_out), 0.5 * rms(last_second_in));
}

}  // namespace
}  // namespace orlavine::core

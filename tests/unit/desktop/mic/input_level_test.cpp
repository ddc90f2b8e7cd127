// Level and mute of the default input, the level rule of a recording, the
// problem texts and the reported microphone.

#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include "desktop/mic/input_level.h"
#include "desktop/mic/mic_state.h"
#include "tests/unit/desktop/mic/mic_fixture.h"

namespace orlavine::desktop {
namespace {

using namespace std::chrono_literals;

class InputLevelTest : public test_support::MicFixture {
protected:
    // Every test starts with the default input at level 0.3 and not muted.
    InputLevelTest() { audio().set_volume(platform::SourceVolume{0.3F, false}); }
};

TEST_F(InputLevelTest, SetLevelsAreClampedToTheScalarRange) {
    for (float level : {1.7F, -0.2F, 0.5F, std::numeric_limits<float>::quiet_NaN(),
                        std::numeric_limits<float>::infinity()})
        set_input_level(level);
    // apply_mic_level takes the 0..255 scale and sets level/255, so 255 gives 1.0 and 128 gives
    // 128/255.
    apply_mic_level(255);
    apply_mic_level(128);
    apply_mic_level(0);
    EXPECT_EQ(audio().level_sets(), (std::vector<float>{1.0F, 0.0F, 0.5F, 0.0F, 1.0F, 1.0F, 128.0F / 255.0F, 0.0F}));
}

TEST_F(InputLevelTest, FailuresToSetAreWrittenOnly) {
    audio().fail_level_set("No such entity");
    ::testing::internal::CaptureStderr();
    set_input_level(0.5F);
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), "[orlavine] input level: No such entity\n");
    // A refused set is only written to stderr; no level is recorded on the host.
    EXPECT_TRUE(audio().level_sets().empty());
}

TEST_F(InputLevelTest, ReadStateGivesWhatIsKnown) {
    audio().set_volume(platform::SourceVolume{0.75F, true});
    InputState state = read_input_state();
    EXPECT_EQ(state.level, 0.75F);
    EXPECT_EQ(state.muted, true);

    // An unreadable volume leaves both the level and the mute state unknown.
    audio().set_volume(std::unexpected(std::string("Connection refused")));
    state = read_input_state();
    EXPECT_FALSE(state.level.has_value());
    EXPECT_FALSE(state.muted.has_value());
}

TEST(StartingLevelTest, MapsTheScalarToTheProcessingScale) {
    struct Case {
        std::optional<float> level;
        std::optional<bool> muted;
        std::optional<std::int32_t> expected;
    };
    const float nan = std::numeric_limits<float>::quiet_NaN();
    // The level is clamped, scaled by 255 and rounded: 0.5 * 255 = 127.5 becomes 128, 100/255
    // comes back as 100, and NaN gives 0. A muted input or an unknown level gives no starting
    // level; an unknown mute state alone does not.
    const std::vector<Case> cases = {
        {0.5F, false, 128},  // 127.5: halves away from zero
        {1.0F, false, 255},
        {0.0F, std::nullopt, 0},  // unknown mute does not stop it
        {100.0F / 255.0F, false, 100},
        {1.7F, false, 255},
        {-0.3F, false, 0},
        {nan, false, 0},
        {0.5F, true, std::nullopt},
        {std::nullopt, false, std::nullopt},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(starting_input_level(InputState{c.level, c.muted}), c.expected)
            << (c.level ? std::to_string(*c.level) : "none") << " muted " << c.muted.value_or(false);
    }
}

TEST(LevelFollowerTest, AppliesOnlyChangesAndAtMostEveryHalfSecond) {
    // Starts ten seconds past the clock's epoch, so no time below is near zero.
    const auto t0 = LevelFollower::Clock::time_point{} + 10s;
    // The starting level counts as applied at t0, so the first half-second wait runs from t0.
    LevelFollower follower(100, t0);
    EXPECT_EQ(follower.after_block(100, t0 + 600ms), std::nullopt);    // no change
    EXPECT_EQ(follower.after_block(120, t0 + 499ms), std::nullopt);    // too soon: not remembered
    EXPECT_EQ(follower.after_block(120, t0 + 500ms), 120);
    EXPECT_EQ(follower.after_block(120, t0 + 2s), std::nullopt);       // that is the applied level now
    // Time may go backwards between calls; the wait counts from the last applied change at t0 +
    // 500 ms, not from the last call.
    EXPECT_EQ(follower.after_block(90, t0 + 900ms), std::nullopt);     // 400 ms after the last one
    EXPECT_EQ(follower.after_block(100, t0 + 1000ms), 100);
    EXPECT_EQ(follower.after_block(std::nullopt, t0 + 5s), std::nullopt);

    // Without a starting level (muted or unreadable) the level is never touched.
    LevelFollower idle(std::nullopt, t0);
    EXPECT_EQ(idle.after_block(200, t0 + 10s), std::nullopt);
}

TEST_F(InputLevelTest, ProblemTexts) {
    struct Case {
        bool muted;
        std::string name;
        std::string title;
        std::string body;
    };
    // An empty name reads as "your microphone"; any other name is put into the text as it is,
    // braces included.
    const std::vector<Case> cases = {
        {true, "", "Your microphone is muted",
         "No sound came from your microphone. Turn it on in your sound settings."},
        {true, "USB Mic", "Your microphone is muted", "No sound came from USB Mic. Turn it on in your sound settings."},
        {false, "", "No sound from your microphone",
         "No sound came from your microphone. Check that it is plugged in and not switched off, or choose another "
         "microphone in your system's sound settings."},
        {false, "Desk {name}", "No sound from your microphone",
         "No sound came from Desk {name}. Check that it is plugged in and not switched off, or choose another "
         "microphone in your system's sound settings."},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(mic_problem_texts(c.muted, c.name), std::make_pair(c.title, c.body)) << c.name;
    }
}

TEST_F(InputLevelTest, ReportedMicStartsEmptyAndHoldsTheLastName) {
    EXPECT_EQ(load_reported_mic(), std::nullopt);
    // Only the last stored name is kept; storing none clears it again.
    store_reported_mic("USB Mic");
    store_reported_mic("Desk Mic");
    EXPECT_EQ(load_reported_mic(), "Desk Mic");
    store_reported_mic(std::nullopt);
    EXPECT_EQ(load_reported_mic(), std::nullopt);
}

}  // namespace
}  // namespace orlavine::desktop

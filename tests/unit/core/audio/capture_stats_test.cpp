/*
 * Checks the clip meter's running sample count and largest magnitude, then the summary that
 * capture_stats builds from the speech window count, model presence, the meter and a stored gain.
 * The meter carries state across calls, so each update adds to the total and can only raise the
 * peak. Each table case fills a fresh meter with its own samples, so silence depends only on that
 * case's samples.
 */
#include "core/audio/capture_stats.h"

#include <gtest/gtest.h>

#include <limits>
#include <vector>

namespace orlavine::core {
namespace {

TEST(ClipMeter, TracksTotalAndLargestMagnitude) {
    ClipMeter meter;
    clip_meter_update(meter, std::vector<float>{});
    EXPECT_EQ(meter.total, 0U) << "an empty block changes nothing";
    EXPECT_EQ(meter.peak, 0.0F);

    clip_meter_update(meter, std::vector<float>{0.25F, -0.75F, 0.5F});
    EXPECT_EQ(meter.total, 3U);
    EXPECT_EQ(meter.peak, 0.75F) << "negative samples count by magnitude";

    // The total keeps counting across blocks: 3 from the previous block plus 2 gives 5. The peak
    // becomes max(0.75, 1.5) = 1.5.
    clip_meter_update(meter, std::vector<float>{0.1F, 1.5F});
    EXPECT_EQ(meter.total, 5U);
    EXPECT_EQ(meter.peak, 1.5F) << "values beyond full scale are kept";

    clip_meter_update(meter, std::vector<float>{-0.2F});
    EXPECT_EQ(meter.peak, 1.5F) << "the peak never falls";
}

TEST(CaptureStats, SummarisesTheRecording) {
    struct Case {
        const char* name;
        std::uint32_t speech_windows;
        bool model_present;
        std::vector<float> samples;
        float stored_gain;
        CaptureStats want;
    };
    // The table expects silence only when at least one sample was seen and the peak stays below
    // 0.000001, so 0.00000099 is silent and 0.000001 is not. Speech counts as measured from ten
    // windows, and only when a model is present. The gain is clamped to 0..20, with NaN mapped to
    // 0.
    const Case cases[] = {
        {"no samples is not silent", 0, true, {}, 0, {false, 0, false}},
        {"only zeros is silent", 0, true, {0, 0, 0}, 0, {false, 0, true}},
        {"just below the silence limit", 0, true, {0.00000099F}, 0, {false, 0, true}},
        {"at the silence limit", 0, true, {0.000001F}, 0, {false, 0, false}},
        {"ten speech windows with a model", 10, true, {0.5F}, 3.5F, {true, 3.5F, false}},
        {"nine speech windows", 9, true, {0.5F}, 3.5F, {false, 3.5F, false}},
        {"no model counts no speech", 40, false, {0.5F}, 1, {false, 1, false}},
        {"gain above 20 is clamped", 0, true, {0.5F}, 35, {false, 20, false}},
        {"negative gain gives 0", 0, true, {0.5F}, -2, {false, 0, false}},
        {"gain of exactly 20 stays", 0, true, {0.5F}, 20, {false, 20, false}},
        {"NaN gain gives 0", 0, true, {0.5F}, std::numeric_limits<float>::quiet_NaN(), {false, 0, false}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ClipMeter meter;
        clip_meter_update(meter, c.samples);
        const CaptureStats got = capture_stats(c.speech_windows, c.model_present, meter, c.stored_gain);
        EXPECT_EQ(got.speech_measured, c.want.speech_measured);
        EXPECT_EQ(got.gain, c.want.gain);
        EXPECT_EQ(got.silent, c.want.silent);
    }
}

}  // namespace
}  // namespace orlavine::core

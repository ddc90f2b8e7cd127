#include "core/audio/resampler.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <numbers>
#include <vector>

namespace orlavine::core {
namespace {

std::vector<float> push(Resampler& r, const std::vector<float>& block) {
    std::vector<float> out;
    resample_push(r, block, out);
    return out;
}

TEST(Resampler, PassesThroughAt48k) {
    Resampler r = resampler_new(48000);
    const std::vector<float> block = {0.1F, -0.2F, 0.3F};
    EXPECT_EQ(push(r, block), block);
    EXPECT_TRUE(r.buffer.empty()) << "pass-through buffers nothing";
    EXPECT_EQ(resample_finish(r), std::nullopt);
}

TEST(Resampler, InterpolatesHalfSteps) {
    Resampler r = resampler_new(24000);
    EXPECT_EQ(r.step, 0.5);
    EXPECT_EQ(push(r, {0, 2, 4}), (std::vector<float>{0, 1, 2, 3}));
    EXPECT_EQ(r.buffer, std::vector<float>{4}) << "the sample the next output needs is kept";
    EXPECT_EQ(r.position, 0.0);
    EXPECT_EQ(push(r, {6}), (std::vector<float>{4, 5}));
    EXPECT_EQ(resample_finish(r), 6.0F);
    EXPECT_TRUE(r.buffer.empty());
    EXPECT_EQ(resample_finish(r), std::nullopt) << "finish empties the buffer";
}

TEST(Resampler, FinishAfterNothingGivesNothing) {
    Resampler r = resampler_new(44100);
    EXPECT_EQ(resample_finish(r), std::nullopt);
}

TEST(Resampler, ZeroRateYieldsNothingInsteadOfSpinning) {
    Resampler r = resampler_new(0);
    EXPECT_TRUE(push(r, {1, 2, 3}).empty());
    EXPECT_EQ(resample_finish(r), std::nullopt);
}

// Block boundaries must not show in the output: the same signal pushed in
// uneven blocks gives the one-shot output, sample for sample.
TEST(Resampler, ContinuesSeamlesslyAcrossBlocks) {
    const std::uint32_t rates[] = {16000, 44100, 96000};
    const std::size_t block_sizes[] = {1, 2, 7, 160, 441, 1023};
    for (std::uint32_t rate : rates) {
        SCOPED_TRACE(rate);
        std::vector<float> input(rate / 2);  // half a second
        for (std::size_t n = 0; n < input.size(); ++n) {
            input[n] = 0.5F * static_cast<float>(std::sin(2.0 * std::numbers::pi * 440.0 * n / rate));
        }
        Resampler whole = resampler_new(rate);
        std::vector<float> expected = push(whole, input);
        const std::optional<float> expected_last = resample_finish(whole);

        Resampler pieces = resampler_new(rate);
        std::vector<float> got;
        std::size_t at = 0;
        for (std::size_t k = 0; at < input.size(); ++k) {
            const std::size_t n = std::min(block_sizes[k % std::size(block_sizes)], input.size() - at);
            resample_push(pieces, std::span(input).subspan(at, n), got);
            at += n;
        }
        const std::optional<float> got_last = resample_finish(pieces);

        // 48000 / rate output samples per input sample, give or take the edge.
        EXPECT_NEAR(static_cast<double>(expected.size()), input.size() * 48000.0 / rate, 2.0);
        // The position is kept relative to the buffer, so its rounding differs
        // from the one-shot run; at a step not exact in binary the very last
        // output may land one block later or not at all.
        ASSERT_LE(std::max(got.size(), expected.size()) - std::min(got.size(), expected.size()), 1U);
        for (std::size_t n = 0; n < std::min(got.size(), expected.size()); ++n) {
            ASSERT_NEAR(got[n], expected[n], 1e-6F) << "output sample " << n;
        }
        EXPECT_EQ(got_last, expected_last);
    }
}

}  // namespace
}  // namespace orlavine::core

/*
 * Checks that downmix_to_mono averages each frame of interleaved samples into one mono sample, and
 * that channel counts of 0 and 1 return the input unchanged.
 */
#include "core/audio/downmix.h"

#include <gtest/gtest.h>

#include <vector>

namespace orlavine::core {
namespace {

TEST(DownmixToMono, AveragesEachGroupOfChannels) {
    struct Case {
        const char* name;
        std::vector<float> in;
        std::size_t channels;
        std::vector<float> out;
    };
    // In the first case, {1, 3, 5} with two channels gives (1+3)/2 = 2. The short last group 5 is
    // still divided by 2, giving 2.5.
    const Case cases[] = {
        {"stereo with a short last group divided by the full count", {1, 3, 5}, 2, {2.0F, 2.5F}},
        {"mono is a copy", {0.25F, -1, 3}, 1, {0.25F, -1, 3}},
        {"zero channels is a copy", {0.25F, -1, 3}, 0, {0.25F, -1, 3}},
        {"three channels", {3, 6, 9, -3, -3, -3}, 3, {6, -3}},
        {"stereo opposites cancel", {0.5F, -0.5F, 1, -1}, 2, {0, 0}},
        {"nothing in, nothing out", {}, 2, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(downmix_to_mono(c.in, c.channels), c.out);
    }
}

}  // namespace
}  // namespace orlavine::core

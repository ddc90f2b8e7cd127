/*
 * Averages interleaved channel groups into a single signal.
 */
#include "core/audio/downmix.h"

#include <algorithm>

namespace orlavine::core {

std::vector<float> downmix_to_mono(std::span<const float> samples, std::size_t channels) {
    if (channels < 2) return {samples.begin(), samples.end()};
    std::vector<float> mono;
    // Rounding up gives a short last group its own slot: 7 samples in 2 channels reserve 4.
    mono.reserve((samples.size() + channels - 1) / channels);
    const auto divisor = static_cast<float>(channels);
    for (std::size_t start = 0; start < samples.size(); start += channels) {
        const std::size_t end = std::min(start + channels, samples.size());
        float sum = 0.0F;
        for (std::size_t i = start; i < end; ++i) sum += samples[i];
        // A short last group comes out quieter: a lone 0.8 in stereo gives 0.4.
        mono.push_back(sum / divisor);
    }
    return mono;
}

}  // namespace orlavine::core

/*
 * Converts float samples from a device rate to processing_rate by linear interpolation, keeping a
 * fractional read position and unused input in the Resampler between calls so that consecutive
 * blocks join without a gap. resample_push consumes each block; resample_finish takes the one
 * sample still owed and empties the buffer.
 */
#include "core/audio/resampler.h"

#include <algorithm>

namespace orlavine::core {

namespace {

// Truncates toward zero and maps negatives to 0, so the cast never sees a negative double.
std::size_t whole_part(double position) {
    return position <= 0.0 ? 0 : static_cast<std::size_t>(position);
}

}  // namespace

Resampler resampler_new(std::uint32_t input_rate) {
    Resampler resampler;
    resampler.input_rate = input_rate;
    resampler.step = static_cast<double>(input_rate) / static_cast<double>(processing_rate);
    return resampler;
}

void resample_push(Resampler& r, std::span<const float> block, std::vector<float>& out) {
    if (r.input_rate == processing_rate) {
        out.insert(out.end(), block.begin(), block.end());
        return;
    }
    // A zero step would never advance; there is no signal to resample.
    if (!(r.step > 0.0)) return;
    r.buffer.insert(r.buffer.end(), block.begin(), block.end());
    const std::vector<float>& x = r.buffer;
    std::size_t i = whole_part(r.position);
    // Each output needs x[i] and x[i+1]; with 3 buffered samples, position 0 and step 0.9, outputs
    // come at 0, 0.9 and 1.8, and the loop stops at 2.7.
    while (i + 1 < x.size()) {
        const auto f = static_cast<float>(r.position - static_cast<double>(i));
        out.push_back(x[i] + (x[i + 1] - x[i]) * f);
        r.position += r.step;
        i = whole_part(r.position);
    }
    // In that example 2 samples are dropped and position becomes 0.7, so the last sample waits for
    // the next block.
    const std::size_t used = std::min(i, r.buffer.size());
    r.buffer.erase(r.buffer.begin(), r.buffer.begin() + static_cast<std::ptrdiff_t>(used));
    r.position -= static_cast<double>(used);
}

std::optional<float> resample_finish(Resampler& r) {
    std::optional<float> last;
    if (r.input_rate != processing_rate) {
        const std::size_t i = whole_part(r.position);
        if (i < r.buffer.size()) last = r.buffer[i];
    }
    r.buffer.clear();
    return last;
}

}  // namespace orlavine::core

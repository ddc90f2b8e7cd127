#pragma once
// Linear-interpolation resampler from a device rate to 48 kHz. One per capture
// stream, owned by the thread that feeds it; output continues seamlessly
// across blocks.

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

namespace orlavine::core {

inline constexpr std::uint32_t processing_rate = 48000;

struct Resampler {
    std::vector<float> buffer;   // input samples not yet fully used
    double step = 1.0;           // input rate / 48000
    double position = 0.0;       // next output position, in input samples from buffer's start
    std::uint32_t input_rate = processing_rate;  // 48000 passes samples through
};

Resampler resampler_new(std::uint32_t input_rate);

// Appends the 48 kHz samples that `block` (at the resampler's rate) yields to
// `out`. A resampler made for a rate of 0 yields nothing rather than spinning.
void resample_push(Resampler& resampler, std::span<const float> block, std::vector<float>& out);

// The last sample the input still owes, if any; empties the buffer.
std::optional<float> resample_finish(Resampler& resampler);

}  // namespace orlavine::core

#pragma once
// Reduction of a device's interleaved channels to one.

#include <cstddef>
#include <span>
#include <vector>

namespace orlavine::core {

// Averages each group of `channels` interleaved samples. A short last group is
// still divided by the full channel count; fewer than two channels gives an
// unchanged copy.
std::vector<float> downmix_to_mono(std::span<const float> samples, std::size_t channels);

}  // namespace orlavine::core

#pragma once
// The live trace the microphone pages draw: 32 bytes sampled from a run of
// 1024 samples, 128 for silence.

#include <array>
#include <cstdint>
#include <span>

#include <nlohmann/json.hpp>

namespace orlavine::desktop {

inline constexpr std::size_t kWaveSamples = 1024;
using WaveFrame = std::array<std::uint8_t, 32>;

// Byte i is sample 32·i × 127 + 128, clamped to 0..255 and truncated toward
// zero. `samples` holds at least 1024 samples; the newest 1024 are used.
WaveFrame wave_frame(std::span<const float> samples);

// The frame as the pages take it: an array of 32 numbers.
nlohmann::json wave_json(const WaveFrame& frame);

}  // namespace orlavine::desktop

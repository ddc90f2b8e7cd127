#pragma once
// Peak of the raw device signal, for the silent-microphone and gain checks.

#include <cstdint>
#include <span>

namespace orlavine::core {

struct ClipMeter {
    std::uint64_t total = 0;  // samples seen
    float peak = 0.0F;        // largest absolute sample value seen
};

void clip_meter_update(ClipMeter& meter, std::span<const float> block);

}  // namespace orlavine::core

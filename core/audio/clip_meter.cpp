/*
 * Accumulates a running sample count and the largest absolute sample value over every block passed
 * in.
 */
#include "core/audio/clip_meter.h"

#include <cmath>

namespace orlavine::core {

void clip_meter_update(ClipMeter& meter, std::span<const float> block) {
    meter.total += block.size();
    for (float sample : block) {
        const float magnitude = std::fabs(sample);
        if (magnitude > meter.peak) meter.peak = magnitude;
    }
}

}  // namespace orlavine::core

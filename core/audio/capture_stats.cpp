#include "core/audio/capture_stats.h"

#include <algorithm>

namespace orlavine::core {

CaptureStats capture_stats(std::uint32_t speech_windows, bool model_present, const ClipMeter& meter,
                           float stored_gain) {
    CaptureStats stats;
    stats.speech_measured = model_present && speech_windows >= 10;
    // A NaN gain would survive std::clamp; treat it as no stored gain.
    stats.gain = stored_gain > 0.0F ? std::min(stored_gain, 20.0F) : 0.0F;
    stats.silent = meter.total != 0 && meter.peak < 0.000001F;
    return stats;
}

}  // namespace orlavine::core

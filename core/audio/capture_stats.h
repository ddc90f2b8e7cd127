#pragma once
// The summary of one recording's capture that the recording worker acts on.

#include <cstdint>

#include "core/audio/clip_meter.h"

namespace orlavine::core {

struct CaptureStats {
    bool speech_measured = false;  // model present and at least 10 speech windows
    float gain = 0.0F;             // the microphone's stored gain, clamped to 0..20
    bool silent = false;           // samples were seen and all stayed below 1e-6
};

CaptureStats capture_stats(std::uint32_t speech_windows, bool model_present, const ClipMeter& meter,
                           float stored_gain);

}  // namespace orlavine::core

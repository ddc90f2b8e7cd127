#include "desktop/mic/wave_frame.h"

#include <cmath>

namespace orlavine::desktop {

WaveFrame wave_frame(std::span<const float> samples) {
    WaveFrame frame{};
    const auto newest = samples.last(kWaveSamples);
    for (std::size_t i = 0; i < frame.size(); ++i) {
        const float value = newest[32 * i] * 127.0F + 128.0F;
        // NaN compares false both ways and ends at 0, like a clamp from below.
        const float clamped = value > 0.0F ? (value < 255.0F ? value : 255.0F) : 0.0F;
        frame[i] = static_cast<std::uint8_t>(clamped);
    }
    return frame;
}

nlohmann::json wave_json(const WaveFrame& frame) {
    auto out = nlohmann::json::array();
    for (auto byte : frame) out.push_back(byte);
    return out;
}

}  // namespace orlavine::desktop

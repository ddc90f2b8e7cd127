#pragma once
// The audio of the golden fixture: espeak-ng speech from the fixture folder,
// and silence, white and pink noise made exactly as tools/voice_model/noise.mjs
// makes them for the reference run.

#include <string>
#include <vector>

namespace orlavine::core::test {

struct GoldenSegment {
    std::string name;
    std::vector<float> samples;   // 16 kHz
};

struct GoldenWindow {
    std::string segment;
    std::size_t index = 0;
    float source = 0;      // the source network in the reference runtime
    float converted = 0;   // our converted model in the reference runtime
};

std::vector<GoldenSegment> golden_segments();
std::vector<GoldenWindow> golden_reference();

}  // namespace orlavine::core::test

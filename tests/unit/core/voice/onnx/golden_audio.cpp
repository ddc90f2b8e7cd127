/*
 * Builds the golden fixture's test audio and reads its reference table. golden_segments returns
 * four 16 kHz segments in a fixed order: speech decoded from 16-bit samples in the fixture folder,
 * then one second each of silence, white noise and pink noise, made from fixed seeds and rounded
 * to 16-bit steps. golden_reference parses reference.txt into one GoldenWindow per line, each
 * giving a segment, a window index and two probabilities. Both functions read through read_all,
 * which throws when a file cannot be opened.
 */
#include "tests/unit/core/voice/onnx/golden_audio.h"

#include <cmath>
#include <cstdint>
#include <cstring>
#include <fstream>
#include <iterator>
#include <sstream>
#include <stdexcept>

namespace orlavine::core::test {

namespace {

// One second at 16 kHz.
constexpr std::size_t second = 16000;

struct Uniform {
    std::uint32_t x;
    double operator()() {
        x ^= x << 13;
        x ^= x >> 17;
        x ^= x << 5;
        // The top 24 bits divided by 2^23, minus 1, give a value in [-1, 1).
        return static_cast<double>(x >> 8) / 8388608.0 - 1.0;
    }
};

// Math.round of the reference script: halves go up.
float quantize(double v) {
    // For example, v = 0.1 gives floor(3276.8 + 0.5) = 3277, and 3277 / 32768 is about 0.100006.
    // The result is clamped to the 16-bit range -32768 to 32767 before scaling back.
    double q = std::floor(v * 32768.0 + 0.5);
    q = std::fmax(-32768.0, std::fmin(32767.0, q));
    return static_cast<float>(q / 32768.0);
}

std::string read_all(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) throw std::runtime_error("cannot open " + path);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

}  // namespace

std::vector<GoldenSegment> golden_segments() {
    std::vector<GoldenSegment> segments;
    const std::string bytes = read_all(ORLAVINE_VOICE_GOLDEN_DIR "/speech_16k.s16");
    GoldenSegment speech{"speech", {}};
    // Each sample is two bytes copied into an int16 in host byte order. A trailing odd byte is
    // ignored.
    for (std::size_t i = 0; i + 1 < bytes.size(); i += 2) {
        std::int16_t s = 0;
        std::memcpy(&s, bytes.data() + i, 2);
        speech.samples.push_back(static_cast<float>(s) / 32768.0F);
    }
    segments.push_back(std::move(speech));
    segments.push_back({"silence", std::vector<float>(second, 0.0F)});

    GoldenSegment white{"white", {}};
    Uniform w{12345};
    for (std::size_t i = 0; i < second; ++i) white.samples.push_back(quantize(0.1 * w()));
    segments.push_back(std::move(white));

    GoldenSegment pink{"pink", {}};
    Uniform p{67890};
    double b0 = 0, b1 = 0, b2 = 0;
    for (std::size_t i = 0; i < second; ++i) {
        const double x = p();
        b0 = 0.99765 * b0 + x * 0.099046;
        b1 = 0.963 * b1 + x * 0.2965164;
        b2 = 0.57 * b2 + x * 1.0526913;
        pink.samples.push_back(quantize(0.05 * (b0 + b1 + b2 + x * 0.1848)));
    }
    segments.push_back(std::move(pink));
    return segments;
}

std::vector<GoldenWindow> golden_reference() {
    std::istringstream in(read_all(ORLAVINE_VOICE_GOLDEN_DIR "/reference.txt"));
    std::vector<GoldenWindow> windows;
    std::string line;
    while (std::getline(in, line)) {
        // Blank lines and lines starting with '#' are skipped. A line missing any of the four
        // fields throws with the line's text.
        if (line.empty() || line[0] == '#') continue;
        std::istringstream fields(line);
        GoldenWindow w;
        fields >> w.segment >> w.index >> w.source >> w.converted;
        if (!fields) throw std::runtime_error("bad reference line: " + line);
        windows.push_back(std::move(w));
    }
    return windows;
}

}  // namespace orlavine::core::test

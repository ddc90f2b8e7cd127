#pragma once
// Real speech for the microphone tools' tests: espeak-ng speaks a sentence
// into a WAV file at test time, read back as mono float samples.

#include <stdio.h>
#include <unistd.h>

#include <cstdint>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <string>
#include <vector>

namespace orlavine::desktop::test_support {

struct Speech {
    std::uint32_t rate = 0;
    std::vector<float> samples;
};

// The "data" chunk of a 16-bit mono PCM WAV file.
inline std::optional<Speech> read_wav(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::vector<char> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    if (bytes.size() < 12 || std::memcmp(bytes.data(), "RIFF", 4) != 0) return std::nullopt;
    auto u32 = [&](std::size_t at) {
        std::uint32_t v;
        std::memcpy(&v, bytes.data() + at, 4);
        return v;
    };
    Speech speech;
    std::size_t at = 12;
    while (at + 8 <= bytes.size()) {
        const std::string id(bytes.data() + at, 4);
        const std::uint32_t size = u32(at + 4);
        if (id == "fmt ") speech.rate = u32(at + 12);
        if (id == "data") {
            const std::size_t n = std::min<std::size_t>(size, bytes.size() - at - 8) / 2;
            speech.samples.resize(n);
            for (std::size_t i = 0; i < n; ++i) {
                std::int16_t s;
                std::memcpy(&s, bytes.data() + at + 8 + 2 * i, 2);
                speech.samples[i] = static_cast<float>(s) / 32768.0F;
            }
            return speech;
        }
        at += 8 + size + (size & 1);
    }
    return std::nullopt;
}

// espeak-ng's voice saying `text`; none when espeak-ng is missing.
inline std::optional<Speech> speak(const std::string& text, const std::filesystem::path& wav) {
    const std::string command = "espeak-ng -v en -s 150 -w '" + wav.string() + "' '" + text + "' 2>/dev/null";
    if (std::system(command.c_str()) != 0) return std::nullopt;
    return read_wav(wav);
}

inline constexpr const char* kSentence =
    "Hello, this is a test of my microphone. The quick brown fox jumps over the lazy dog.";

}  // namespace orlavine::desktop::test_support

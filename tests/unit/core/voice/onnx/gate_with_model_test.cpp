// The whole 48 kHz path with the real model: speech synthesised at 48 kHz,
// through the audio processor and the voice gate.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "core/audio/audio_processor.h"
#include "core/voice/voice_gate.h"
#include "core/voice/voice_model.h"

namespace orlavine::core {
namespace {

// This is the capture sample rate, and every duration in these tests is a multiple of it.
constexpr std::size_t rate = 48000;

// espeak-ng speech resampled by sox to 48 kHz float samples.
std::vector<float> synthesize(const std::string& text) {
    // mkdtemp rewrites the six X characters in place, so the array must be writable. Being a
    // local, it is fresh on each call.
    char dir[] = "/tmp/orlavine-voice-XXXXXX";
    if (mkdtemp(dir) == nullptr) return {};
    const std::string wav = std::string(dir) + "/speech.wav";
    const std::string raw = std::string(dir) + "/speech.f32";
    // espeak-ng writes a WAV file, and sox converts it to 48 kHz mono raw 32-bit floats that are
    // read back directly as float. The text sits inside single quotes in a shell command, so
    // callers pass text without single quotes.
    const std::string command = "espeak-ng -v en -s 160 -w " + wav + " '" + text + "' && sox " + wav +
                                " -r 48000 -c 1 -e floating-point -b 32 -t raw " + raw;
    std::vector<float> samples;
    // If either tool fails or is absent, samples stays empty, and the callers' size assertions
    // report it.
    if (std::system(command.c_str()) == 0) {
        if (FILE* f = std::fopen(raw.c_str(), "rb")) {
            float buffer[4096];
            std::size_t n = 0;
            while ((n = std::fread(buffer, sizeof(float), 4096, f)) > 0) samples.insert(samples.end(), buffer, buffer + n);
            std::fclose(f);
        }
    }
    // The files and the directory are removed whether or not the command succeeded.
    std::remove(raw.c_str());
    std::remove(wav.c_str());
    std::remove(dir);
    return samples;
}

// Makes deterministic noise: a xorshift generator with a fixed seed per kind, so every run and
// every thread sees the same samples.
std::vector<float> noise(bool pink, std::size_t count) {
    std::uint32_t x = pink ? 4242 : 777;
    double b0 = 0, b1 = 0, b2 = 0;
    std::vector<float> out;
    for (std::size_t i = 0; i < count; ++i) {
        x ^= x << 13;
        x ^= x >> 17;
        x ^= x << 5;
        // x >> 8 keeps 24 bits, 0 to 16777215. Dividing by 2^23 and subtracting 1 gives a value in
        // [-1, 1).
        const double w = static_cast<double>(x >> 8) / 8388608.0 - 1.0;
        if (!pink) {
            out.push_back(static_cast<float>(0.1 * w));
            continue;
        }
        // Three one-pole filters with different decay rates are summed with a little of the raw
        // value. This tilts the spectrum towards low frequencies.
        b0 = 0.99765 * b0 + w * 0.099046;
        b1 = 0.963 * b1 + w * 0.2965164;
        b2 = 0.57 * b2 + w * 1.0526913;
        out.push_back(static_cast<float>(0.05 * (b0 + b1 + b2 + w * 0.1848)));
    }
    return out;
}

// The processed signal, fed in 10 ms capture blocks as a microphone would.
std::vector<float> processed(const std::vector<float>& signal) {
    AudioProcessor processor = audio_processor_new();
    std::vector<float> out;
    // Each block is 480 samples, which is 10 ms at 48 kHz. The last block may be shorter.
    for (std::size_t at = 0; at < signal.size(); at += 480) {
        const std::size_t n = std::min<std::size_t>(480, signal.size() - at);
        auto block = audio_processor_process(processor, std::span(signal).subspan(at, n), false);
        out.insert(out.end(), block.begin(), block.end());
    }
    // A final call with an empty block and the flag set to true is made once, after all blocks,
    // and whatever it returns is appended.
    auto rest = audio_processor_process(processor, {}, true);
    out.insert(out.end(), rest.begin(), rest.end());
    return out;
}

// Holds one gate run: the samples the gate let through, and its counters as they stood after the
// last block.
struct GateRun {
    std::vector<float> kept;
    bool speech_heard = false;
    std::uint32_t speech_windows = 0;
    std::uint32_t silence_ms = 0;
};

GateRun gate(const std::vector<float>& signal) {
    VoiceGate g = voice_gate_new();
    EXPECT_TRUE(g.model);
    GateRun run;
    // The gate is fed 960-sample blocks, 20 ms at 48 kHz, which is a different block size from the
    // processor's.
    for (std::size_t at = 0; at < signal.size(); at += 960) {
        const std::size_t n = std::min<std::size_t>(960, signal.size() - at);
        auto kept = voice_gate_push(g, std::span(signal).subspan(at, n));
        run.kept.insert(run.kept.end(), kept.begin(), kept.end());
    }
    run.speech_heard = g.speech_heard;
    run.speech_windows = g.speech_windows;
    run.silence_ms = g.silence_ms;
    return run;
}

// First in this program, so the callers below really are the first.
TEST(GateWithModel, VoiceModelLoadsOnceForConcurrentFirstCallers) {
    // Eight threads call voice_model() at the same moment, and every result must be the same
    // pointer. A later preload must leave that pointer unchanged.
    std::vector<VoiceModel> seen(8);
    std::vector<std::thread> threads;
    for (auto& slot : seen) threads.emplace_back([&slot] { slot = voice_model(); });
    for (auto& t : threads) t.join();
    ASSERT_TRUE(seen[0]);
    for (const auto& m : seen) EXPECT_EQ(m.get(), seen[0].get());
    std::thread preload(preload_voice_model);
    preload.join();
    EXPECT_EQ(voice_model().get(), seen[0].get());
}

TEST(GateWithModel, HearsSpeechAndNotSilenceOrNoise) {
    ASSERT_TRUE(voice_model()) << "the embedded model did not load";
    auto speech = synthesize("Please send the report by Friday.");
    // At least one second of speech is required. An empty result means the synthesis tools did not
    // run.
    ASSERT_GT(speech.size(), rate) << "espeak-ng and sox must be installed";
    // Three seconds of quiet first, so the gate has closed when speech starts.
    std::vector<float> signal(3 * rate, 0.0F);
    signal.insert(signal.end(), speech.begin(), speech.end());

    const GateRun spoken = gate(processed(signal));
    EXPECT_TRUE(spoken.speech_heard);
    EXPECT_GT(spoken.speech_windows, 10U);
    // Closed through most of the quiet start, then reopened with its pre-roll:
    // less comes out than went in, but all of the speech does.
    EXPECT_LT(spoken.kept.size(), signal.size());
    EXPECT_GT(spoken.kept.size(), speech.size());

    struct Quiet {
        const char* what;
        std::vector<float> samples;
    };
    // Each quiet signal lasts four seconds. The gate must never count a speech window, must reach
    // at least 2000 ms of silence and must drop some samples.
    for (const Quiet& q : {Quiet{"silence", std::vector<float>(4 * rate, 0.0F)},
                           Quiet{"white noise", noise(false, 4 * rate)}, Quiet{"pink noise", noise(true, 4 * rate)}}) {
        const GateRun run = gate(processed(q.samples));
        EXPECT_FALSE(run.speech_heard) << q.what;
        EXPECT_EQ(run.speech_windows, 0U) << q.what;
        EXPECT_GE(run.silence_ms, 2000U) << q.what;
        EXPECT_LT(run.kept.size(), q.samples.size()) << q.what << ": the gate never closed";
    }
}

TEST(GateWithModel, TwoGatesOnTwoThreadsAgree) {
    auto speech = synthesize("The quick brown fox.");
    ASSERT_GT(speech.size(), rate / 2);
    std::vector<float> signal(2 * rate, 0.0F);
    signal.insert(signal.end(), speech.begin(), speech.end());
    const auto input = processed(signal);
    GateRun a, b;
    // Each thread has its own VoiceGate but the same input and the one shared model, so every
    // field of the two results must match exactly.
    std::thread first([&] { a = gate(input); });
    std::thread second([&] { b = gate(input); });
    first.join();
    second.join();
    EXPECT_TRUE(a.speech_heard);
    EXPECT_EQ(a.kept, b.kept);
    EXPECT_EQ(a.speech_windows, b.speech_windows);
    EXPECT_EQ(a.silence_ms, b.silence_ms);
}

}  // namespace
}  // namespace orlavine::core

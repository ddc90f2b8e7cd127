// The recording chain on 60 s of speech-like sound at 44.1 kHz, fed in 10 ms
// device blocks: resampler, audio processor and voice gate (stub model) as one
// stage, Opus and WebM as the other. Prints each stage's time and real-time
// factor (time / audio length), then runs opus-tools' opusenc on the same
// 48 kHz signal that our encoder stage received, so the two encoders can be
// compared in one run.
//
//   audio_chain_bench [seconds]

#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <numbers>
#include <random>
#include <string>
#include <vector>

#include "core/audio/audio_processor.h"
#include "core/audio/recording_chain.h"
#include "core/voice/voice_gate.h"

namespace {

using namespace orlavine::core;
using Clock = std::chrono::steady_clock;

// The generator writes its samples at this rate, so t = n / device_rate is in seconds, and the
// chain is built for this same rate.
constexpr std::uint32_t device_rate = 44100;
constexpr std::size_t device_block = 441;  // 10 ms

// Voiced buzz through two moving resonances, syllable-rate loudness, a pause of
// three seconds every ten (long enough for the gate to close), and a faint
// noise floor.
std::vector<float> speech_like(double seconds) {
    // The length truncates: 60 s gives 2,646,000 samples.
    std::vector<float> v(static_cast<std::size_t>(seconds * device_rate));
    // The fixed seed gives every round and every run the same noise, so rounds differ only in
    // timing.
    std::mt19937 rng(11);
    std::normal_distribution<float> noise(0.0F, 0.002F);
    double phase = 0;
    double y1 = 0, y2 = 0, z1 = 0, z2 = 0;
    for (std::size_t n = 0; n < v.size(); ++n) {
        const double t = static_cast<double>(n) / device_rate;
        // The pitch swings between 80 and 160 Hz, once every 2.5 s.
        const double pitch = 120.0 + 40.0 * std::sin(2 * std::numbers::pi * 0.4 * t);
        phase += pitch / device_rate;
        // phase counts pitch cycles. Its fractional part stays below 0.1 for a tenth of each
        // period, so at 120 Hz a pulse lasts about 37 of 367 samples.
        const double pulse = phase - std::floor(phase) < 0.1 ? 1.0 : 0.0;
        // Two-pole resonator: out = x + 2r·cos(ω)·a − r²·b, where a and b are its last two
        // outputs. The two resonances keep separate state in y1/y2 and z1/z2, and r below 1 keeps
        // each one decaying.
        auto resonate = [&](double x, double f, double& a, double& b) {
            const double r = 0.97;
            const double out = x + 2 * r * std::cos(2 * std::numbers::pi * f / device_rate) * a - r * r * b;
            b = a;
            a = out;
            return out;
        };
        // The first resonance moves between 200 and 800 Hz, and the second (next line) between 800
        // and 2200 Hz.
        const double f1 = 500 + 300 * std::sin(2 * std::numbers::pi * 1.3 * t);
        const double f2 = 1500 + 700 * std::sin(2 * std::numbers::pi * 0.9 * t);
        const double voiced = 0.004 * (resonate(pulse, f1, y1, y2) + 0.5 * resonate(pulse, f2, z1, z2));
        // A half-wave sine at 2.5 Hz: 0.2 s loud, then 0.2 s silent, five syllables a second.
        const double syllable = std::max(0.0, std::sin(2 * std::numbers::pi * 2.5 * t));
        // True for the last three seconds of each ten (7–10 s, 17–20 s, …).
        const bool pause = std::fmod(t, 10.0) > 7.0;
        // Noise is added even in pauses, so the gate hears a floor, not exact zeros.
        v[n] = static_cast<float>(pause ? 0.0 : voiced * syllable) + noise(rng);
    }
    return v;
}

// Answers from the window's loudness: cheap, and it opens and closes the gate
// the way speech and pauses would.
struct EnergyModel : SpeechModel {
    std::unique_ptr<SpeechScratch> new_scratch() const override { return nullptr; }
    std::expected<SpeechStep, std::string> run(SpeechScratch*, std::span<const float, speech_input_samples> input,
                                               const SpeechState& state) const override {
        float energy = 0;
        for (float x : input) energy += x * x;
        // This is a mean-square test. Noise alone (standard deviation 0.002) has a mean square of
        // 4e-6, below 1e-5, so pauses answer 0.1. The state passes through unchanged.
        return SpeechStep{energy / input.size() > 1e-5F ? 0.9F : 0.1F, state};
    }
};

// Accumulates the wall time of every call timed against this stage within one run.
struct Stage {
    const char* name;
    Clock::duration spent{};
};

// Runs work, adds its steady-clock time to the stage and returns its result; work must return a
// value.
template <typename F>
auto timed(Stage& stage, F&& work) {
    const auto start = Clock::now();
    auto result = work();
    stage.spent += Clock::now() - start;
    return result;
}

double seconds(Clock::duration d) { return std::chrono::duration<double>(d).count(); }

// Writes a mono 32-bit float WAV with a fixed 48 kHz header, so the samples must already be at 48
// kHz.
void write_float_wav(const std::filesystem::path& path, const std::vector<float>& samples) {
    std::ofstream out(path, std::ios::binary);
    auto u32 = [&](std::uint32_t v) { out.write(reinterpret_cast<const char*>(&v), 4); };
    auto u16 = [&](std::uint16_t v) { out.write(reinterpret_cast<const char*>(&v), 2); };
    const auto data_bytes = static_cast<std::uint32_t>(samples.size() * sizeof(float));
    out.write("RIFF", 4);
    // The RIFF size is 4 bytes for "WAVE", 24 for the fmt chunk with its header, and 8 for the
    // data chunk header, plus the data.
    u32(36 + data_bytes);
    out.write("WAVEfmt ", 8);
    u32(16);
    u16(3);  // IEEE float
    // The fields are: one channel, 48000 Hz, 4 bytes per frame in the byte rate and block align,
    // and 32 bits per sample.
    u16(1);
    u32(48000);
    u32(48000 * 4);
    u16(4);
    u16(32);
    out.write("data", 4);
    u32(data_bytes);
    out.write(reinterpret_cast<const char*>(samples.data()), data_bytes);
}

// Holds one pass: per-stage times, every sample handed to the encoder (concatenated over blocks),
// and the final WebM size.
struct Run {
    std::vector<Stage> stages;
    std::vector<float> encoder_input;
    std::size_t webm_bytes = 0;
};

Run run_chain(const std::vector<float>& input) {
    Run run;
    // Index 0 is conditioning and index 1 encoding; main reads index 1 as our encoder. The
    // references below stay valid because the vector is not resized afterwards.
    run.stages = {{"resample, processor, gate"}, {"Opus + WebM"}};
    Stage& condition = run.stages[0];
    Stage& encode = run.stages[1];

    AudioProcessor processor = audio_processor_new();
    processor.input_level = 128;
    // A new chain each round, so no state carries over between rounds.
    auto made = recording_chain_new(device_rate, 1, voice_gate_new(std::make_shared<EnergyModel>()),
                                    std::move(processor));
    if (!made) {
        std::fprintf(stderr, "%s\n", made.error().c_str());
        std::exit(1);
    }
    RecordingChain& chain = *made;

    // Kept samples are recorded before encoding, so encoder_input is exactly what the encoder
    // received; only the encode call is timed, and any encode failure ends the process.
    auto encode_kept = [&](const std::vector<float>& kept, bool last) {
        run.encoder_input.insert(run.encoder_input.end(), kept.begin(), kept.end());
        if (!timed(encode, [&] { return recording_chain_encode(chain, kept, last); })) std::exit(1);
    };
    // Steps of 441 samples; the last block may be shorter. For example, 1.005 s (44,320 samples)
    // gives 100 full blocks and one of 220.
    for (std::size_t at = 0; at < input.size(); at += device_block) {
        const std::size_t n = std::min(device_block, input.size() - at);
        encode_kept(timed(condition, [&] { return recording_chain_condition(chain, std::span(input).subspan(at, n)); }),
                    false);
    }
    // The tail must come after every device block. It flushes what the chain still holds and is
    // encoded with last set, which finishes the stream.
    encode_kept(timed(condition, [&] { return recording_chain_condition_tail(chain); }), true);
    // Read after the final encode, so this is the whole recording.
    run.webm_bytes = chain.recording.size();
    return run;
}

}  // namespace

int main(int argc, char** argv) {
    // A non-numeric argument reads as 0 seconds.
    const double length = argc > 1 ? std::atof(argv[1]) : 60.0;
    const std::vector<float> input = speech_like(length);
    constexpr int rounds = 3;

    // Best of three rounds per stage, to keep scheduler noise out.
    Run best = run_chain(input);
    for (int r = 1; r < rounds; ++r) {
        Run again = run_chain(input);
        for (std::size_t s = 0; s < best.stages.size(); ++s) {
            best.stages[s].spent = std::min(best.stages[s].spent, again.stages[s].spent);
        }
    }

    char pattern[] = "/tmp/orlavine-bench-XXXXXX";
    // mkdtemp fills in the X's in place, so pattern then names the created directory.
    if (mkdtemp(pattern) == nullptr) return 1;
    const std::filesystem::path dir = pattern;
    const auto wav = dir / "encoder_input.wav";
    write_float_wav(wav, best.encoder_input);
    const std::string command = "opusenc --quiet --bitrate 32 --framesize 20 " + wav.string() + " " +
                                (dir / "out.opus").string();
    // Starting at max lets the first measured time win the first min.
    Clock::duration opusenc = Clock::duration::max();
    bool opusenc_ran = true;
    // Up to three runs, stopping after the first non-zero exit. Each time includes starting the
    // process, since it is measured around std::system.
    for (int r = 0; r < rounds && opusenc_ran; ++r) {
        const auto start = Clock::now();
        opusenc_ran = std::system(command.c_str()) == 0;
        opusenc = std::min(opusenc, Clock::now() - start);
    }
    // The directory is removed whether or not opusenc ran.
    std::filesystem::remove_all(dir);

    // The encoder input is at 48 kHz, so 2,400,000 samples count as 50 s kept.
    const double kept_seconds = static_cast<double>(best.encoder_input.size()) / 48000.0;
    std::printf("audio: %.1f s at 44.1 kHz in 10 ms blocks; the gate kept %.1f s; WebM %zu bytes\n", length,
                kept_seconds, best.webm_bytes);
    std::printf("%-28s %10s %12s\n", "stage", "seconds", "RTF");
    Clock::duration total{};
    for (const Stage& s : best.stages) {
        // This RTF divides by the full input length, while the encoder comparison below divides by
        // the kept length.
        std::printf("%-28s %10.4f %12.5f\n", s.name, seconds(s.spent), seconds(s.spent) / length);
        total += s.spent;
    }
    std::printf("%-28s %10.4f %12.5f\n", "whole chain", seconds(total), seconds(total) / length);
    if (!opusenc_ran) {
        std::printf("opusenc (opus-tools) did not run; install opus-tools\n");
        return 1;
    }
    // RTF against the same kept audio for both encoders.
    const Clock::duration ours = best.stages[1].spent;
    std::printf("\nencoders on the same %.1f s of kept 48 kHz audio:\n", kept_seconds);
    std::printf("%-28s %10.4f %12.5f\n", "ours: Opus + WebM", seconds(ours), seconds(ours) / kept_seconds);
    std::printf("%-28s %10.4f %12.5f\n", "opusenc --bitrate 32 --framesize 20", seconds(opusenc),
                seconds(opusenc) / kept_seconds);
    // Above 1 means our encoder stage took longer than opusenc.
    std::printf("ours / opusenc: %.2f\n", seconds(ours) / seconds(opusenc));
    return 0;
}

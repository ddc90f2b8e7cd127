#pragma once
// The voice gate: keeps out of a recording the stretches in which nobody
// speaks. It reduces the processed 48 kHz signal to 16 kHz, asks the voice
// model about each 32 ms window, opens at once when speech is likely (with the
// half second before), and closes after two seconds without speech. One per
// recording or microphone test, owned by the thread that feeds it.

#include <array>
#include <cstdint>
#include <memory>
#include <span>
#include <vector>

#include "core/voice/speech_model.h"
#include "core/voice/voice_model.h"

namespace orlavine::core {

// Samples held back while the gate is closed: 0.5 s at 48 kHz.
inline constexpr std::size_t pre_roll_samples = 24000;

// Fixed-capacity ring of the most recent held-back samples.
struct PreRoll {
    std::vector<float> ring = std::vector<float>(pre_roll_samples);
    std::size_t first = 0;  // index of the oldest sample
    std::size_t size = 0;
};

struct VoiceGate {
    VoiceModel model;  // dropped for good after a failed window
    std::unique_ptr<SpeechScratch> scratch;
    SpeechState state;  // h and c, carried from window to window
    std::array<float, speech_context_samples> context{};
    std::vector<float> window;   // 16 kHz samples of the current window
    std::array<float, 3> decimation{};
    std::size_t decimation_count = 0;
    PreRoll pre_roll;
    bool open = true;
    bool speech_heard = false;
    std::uint32_t hangover_ms = 0;
    std::uint32_t silence_ms = 0;
    std::uint32_t speech_windows = 0;
    std::array<float, speech_input_samples> input{};  // the model's input row, reused
};

// A gate on the process's voice model (none while it did not load).
VoiceGate voice_gate_new();
// A gate on the given model; nullptr makes a gate that keeps everything.
VoiceGate voice_gate_new(VoiceModel model);

// Returns the samples of `block` to keep, in order, preceded by held-back
// samples when the gate opens in this block.
std::vector<float> voice_gate_push(VoiceGate& gate, std::span<const float> block);

// Opens the gate, releasing what it held into `out`, and resets the hang-over.
void voice_gate_open(VoiceGate& gate, std::vector<float>& out);

}  // namespace orlavine::core

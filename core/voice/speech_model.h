#pragma once
// What the voice gate asks of a speech-detection network: one step over a
// 32 ms window of 16 kHz audio, carrying a recurrent state from window to
// window. The network itself (weights, inference engine) lives behind this
// interface so the gate can be driven by a scripted model in tests.

#include <array>
#include <cstddef>
#include <expected>
#include <memory>
#include <span>
#include <string>

namespace orlavine::core {

// Samples the gate collects per window (16 kHz, 32 ms).
inline constexpr std::size_t speech_window_samples = 512;
// Samples of the previous window prepended as context.
inline constexpr std::size_t speech_context_samples = 64;
// The model's `input` row: context followed by the window.
inline constexpr std::size_t speech_input_samples = speech_context_samples + speech_window_samples;  // 576
// Width of the recurrent state tensors `h` and `c`, each [1, 1, 128].
inline constexpr std::size_t speech_state_size = 128;

// The recurrent state: `h` and `c` on the way in, `hn` and `cn` on the way out.
struct SpeechState {
    std::array<float, speech_state_size> h{};
    std::array<float, speech_state_size> c{};
};

// The result of one successful step.
struct SpeechStep {
    float probability = 0.0F;  // first value of `speech_probs`, 0..1
    SpeechState next;          // `hn` and `cn`
};

// Per-caller working memory for one model. A model is shared read-only by
// every thread that runs it; everything a run writes lives here, and each gate
// owns its own.
class SpeechScratch {
public:
    virtual ~SpeechScratch() = default;
};

// A loaded, runnable speech model. Implementations must be safe to run from
// several threads at once, each with its own scratch.
class SpeechModel {
public:
    virtual ~SpeechModel() = default;

    // Working memory for run(); made once per gate. May return nullptr when the
    // model needs none.
    [[nodiscard]] virtual std::unique_ptr<SpeechScratch> new_scratch() const = 0;

    // One step: `input` [1, 576] with `h` and `c` from `state`. A failed run, or
    // a `speech_probs` output that is empty or not 32-bit floats, is an error
    // with the engine's description. `scratch` is what new_scratch() returned
    // for this caller (possibly nullptr).
    [[nodiscard]] virtual std::expected<SpeechStep, std::string> run(
        SpeechScratch* scratch, std::span<const float, speech_input_samples> input,
        const SpeechState& state) const = 0;
};

}  // namespace orlavine::core

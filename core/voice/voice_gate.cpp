/*
 * Filters each 48 kHz sample: it goes to the output while the gate is open and into the pre-roll
 * ring while closed, and every three samples are averaged into one 16 kHz window sample. Each full
 * 512-sample window runs the model once, and its probability opens the gate, extends or ends the
 * hang-over, and updates the speech counters. A failed run drops the model and opens the gate,
 * after which each block passes through whole.
 */
#include "core/voice/voice_gate.h"

#include <algorithm>
#include <limits>

#include "core/lib/diag.h"

namespace orlavine::core {

namespace {

// At or above this a window opens the gate; speech_probability, below it, is where silence starts
// to count.
constexpr float open_probability = 0.5F;
constexpr float speech_probability = 0.35F;
constexpr float strong_speech_probability = 0.8F;
constexpr std::uint32_t window_ms = 32;
constexpr std::uint32_t hangover_limit_ms = 2000;

// Clamps at the maximum instead of wrapping, so a long session cannot bring a counter back to
// zero.
void add_saturating(std::uint32_t& counter, std::uint32_t amount) {
    counter = counter > std::numeric_limits<std::uint32_t>::max() - amount
                  ? std::numeric_limits<std::uint32_t>::max()
                  : counter + amount;
}

// When full, the oldest sample is overwritten and first moves on, so the ring keeps the last
// 24000; otherwise the sample goes just past the newest.
void hold(PreRoll& p, float sample) {
    if (p.size == p.ring.size()) {
        p.ring[p.first] = sample;
        p.first = (p.first + 1) % p.ring.size();
    } else {
        p.ring[(p.first + p.size) % p.ring.size()] = sample;
        ++p.size;
    }
}

void release(PreRoll& p, std::vector<float>& out) {
    // Copies oldest to newest in at most two runs: from first to the end of storage, then the
    // wrapped part from 0. Example: size 24000, first 100 gives 23900 samples, then 100.
    const std::size_t tail = std::min(p.size, p.ring.size() - p.first);
    out.insert(out.end(), p.ring.begin() + static_cast<std::ptrdiff_t>(p.first),
               p.ring.begin() + static_cast<std::ptrdiff_t>(p.first + tail));
    out.insert(out.end(), p.ring.begin(), p.ring.begin() + static_cast<std::ptrdiff_t>(p.size - tail));
    p.first = 0;
    p.size = 0;
}

void handle_window(VoiceGate& g, std::vector<float>& out) {
    // The 576-sample input row: 64 context samples, then the 512 window samples.
    std::copy(g.context.begin(), g.context.end(), g.input.begin());
    std::copy(g.window.begin(), g.window.end(), g.input.begin() + speech_context_samples);
    const std::expected<SpeechStep, std::string> step = g.model->run(g.scratch.get(), g.input, g.state);
    if (!step) {
        diag_line("voice gate window failed; recording everything");
        // With the model gone every later push passes its block through unchanged, and opening
        // releases what the pre-roll held.
        g.model.reset();
        g.scratch.reset();
        voice_gate_open(g, out);
        return;
    }
    const float p = step->probability;
    g.state = step->next;
    // The last 64 samples of this window become the next window's context.
    std::copy(g.window.end() - speech_context_samples, g.window.end(), g.context.begin());

    if (p >= strong_speech_probability) add_saturating(g.speech_windows, 1);
    if (p >= speech_probability) {
        g.silence_ms = 0;
    } else {
        add_saturating(g.silence_ms, window_ms);
    }
    if (p >= open_probability) {
        g.speech_heard = true;
        voice_gate_open(g, out);
    } else if (g.open && (p < speech_probability || g.hangover_ms != 0)) {
        // Between the two thresholds a running hang-over goes on but none starts.
        add_saturating(g.hangover_ms, window_ms);
        if (g.hangover_ms >= hangover_limit_ms) {
            // Closing empties the pre-roll, so the next opening releases only samples held after
            // this close.
            g.open = false;
            g.pre_roll.first = 0;
            g.pre_roll.size = 0;
            g.hangover_ms = 0;
        }
    }
}

}  // namespace

VoiceGate voice_gate_new() { return voice_gate_new(voice_model()); }

VoiceGate voice_gate_new(VoiceModel model) {
    VoiceGate gate;
    gate.model = std::move(model);
    if (gate.model) gate.scratch = gate.model->new_scratch();
    gate.window.reserve(2 * speech_window_samples);
    return gate;
}

void voice_gate_open(VoiceGate& gate, std::vector<float>& out) {
    // Releasing only on the closed-to-open change keeps held samples from being emitted twice; the
    // hang-over resets on every call.
    if (!gate.open) {
        release(gate.pre_roll, out);
        gate.open = true;
    }
    gate.hangover_ms = 0;
}

std::vector<float> voice_gate_push(VoiceGate& g, std::span<const float> block) {
    if (!g.model) return {block.begin(), block.end()};
    std::vector<float> out;
    out.reserve(block.size());
    for (const float x : block) {
        if (g.open) {
            out.push_back(x);
        } else {
            hold(g.pre_roll, x);
        }
        g.decimation[g.decimation_count++] = x;
        if (g.decimation_count == g.decimation.size()) {
            g.window.push_back((g.decimation[0] + g.decimation[1] + g.decimation[2]) / 3.0F);
            g.decimation_count = 0;
        }
        if (g.window.size() == speech_window_samples) {
            // handle_window may drop the model mid-block; the rest of the block then goes to the
            // output, as the gate is left open.
            if (g.model) handle_window(g, out);
            g.window.clear();
        }
    }
    return out;
}

}  // namespace orlavine::core

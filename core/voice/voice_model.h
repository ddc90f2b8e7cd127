#pragma once
// The process-wide voice model: decoded once, shared read-only by every gate.

#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <vector>

#include "core/voice/speech_model.h"

namespace orlavine::core {

// A shared handle to the runnable model; nullptr when absent. The model is
// released when the last handle goes.
using VoiceModel = std::shared_ptr<const SpeechModel>;

// Builds the runnable model from the bytes of a model file, or describes why
// it cannot. Prints nothing; voice_model() reports the failure.
std::expected<VoiceModel, std::string> load_voice_model(std::span<const std::uint8_t> file);

// Where voice_model() finds the model file: returns its bytes or a description
// of why there are none. It is the model file built into the program unless
// replaced before anything asks for the model.
using VoiceModelSource = std::function<std::expected<std::vector<std::uint8_t>, std::string>()>;
void set_voice_model_source(VoiceModelSource source);

// A new handle to the shared model, loading it on the first call (from the
// source above, through load_voice_model). A failed load prints
// "[orlavine] voice gate off, model did not load: {}" once and is never
// retried; every later call returns nullptr, and every gate keeps all audio.
// Concurrent first callers wait for the one load.
VoiceModel voice_model();

// Body of the thread that the setup hook starts once: loads the model ahead
// of the first recording and drops the handle.
void preload_voice_model();

// The load-at-most-once cell behind voice_model(), usable on its own so the
// contract can be checked with a counting loader.
class VoiceModelCell {
public:
    using Loader = std::function<VoiceModel()>;
    explicit VoiceModelCell(Loader loader);

    // Runs the loader on the first call only; every caller, including those
    // that arrive while it runs, gets its result.
    VoiceModel get();

private:
    std::once_flag once_;
    Loader loader_;
    VoiceModel model_;
};

}  // namespace orlavine::core

#pragma once
// The voice gate's speech model run by our ONNX engine.

#include <cstdint>
#include <expected>
#include <memory>
#include <span>
#include <string>

#include "core/voice/speech_model.h"

namespace orlavine::core::onnx {

// Decodes the model file, fixes its inputs (`input` [1, 576], `h` and `c`
// [1, 1, 128], 32-bit float), checks it yields `speech_probs`, `hn` and `cn`,
// and builds its plan. Errors describe what is wrong with the file.
std::expected<std::shared_ptr<const SpeechModel>, std::string> load_onnx_speech_model(
    std::span<const std::uint8_t> file);

}  // namespace orlavine::core::onnx

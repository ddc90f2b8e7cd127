#pragma once
// The voice model file built into the program.

#include <cstdint>
#include <span>

namespace orlavine::core::onnx {

std::span<const std::uint8_t> embedded_voice_model();

}  // namespace orlavine::core::onnx

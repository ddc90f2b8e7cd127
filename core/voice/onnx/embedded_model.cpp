#include "core/voice/onnx/embedded_model.h"

// The file's bytes are placed in the read-only data by the assembler, so a
// 1.2 MB array never passes through the compiler.
asm(".pushsection .rodata.orlavine_voice_model, \"a\", @progbits\n"
    ".balign 16\n"
    ".globl orlavine_voice_model_begin\n"
    ".hidden orlavine_voice_model_begin\n"
    "orlavine_voice_model_begin:\n"
    ".incbin \"" ORLAVINE_VOICE_MODEL_FILE "\"\n"
    ".globl orlavine_voice_model_end\n"
    ".hidden orlavine_voice_model_end\n"
    "orlavine_voice_model_end:\n"
    ".popsection\n");

extern "C" const std::uint8_t orlavine_voice_model_begin[];
extern "C" const std::uint8_t orlavine_voice_model_end[];

namespace orlavine::core::onnx {

std::span<const std::uint8_t> embedded_voice_model() {
    return {orlavine_voice_model_begin, orlavine_voice_model_end};
}

}  // namespace orlavine::core::onnx

// A model file that does not load: one line on standard error, no retry, and
// gates that keep every sample.
#include <gtest/gtest.h>

#include <vector>

#include "core/voice/onnx/embedded_model.h"
#include "core/voice/voice_gate.h"
#include "core/voice/voice_model.h"

namespace orlavine::core {
namespace {

TEST(VoiceModelLoadFailure, DamagedFileTurnsTheGateOffOnce) {
    int loads = 0;
    // The source hook replaces the model bytes with the first 1000 embedded bytes. The counter
    // checks that the loader runs once even though voice_model() is called twice.
    set_voice_model_source([&loads]() -> std::expected<std::vector<std::uint8_t>, std::string> {
        ++loads;
        const auto bytes = onnx::embedded_voice_model();
        return std::vector<std::uint8_t>(bytes.begin(), bytes.begin() + 1000);   // truncated
    });
    testing::internal::CaptureStderr();
    EXPECT_FALSE(voice_model());
    EXPECT_FALSE(voice_model());
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(loads, 1);
    // rfind starting at position 0 only matches at the start, so this checks the message is a
    // prefix of the output.
    EXPECT_EQ(err.rfind("[orlavine] voice gate off, model did not load: cannot read the model file: ", 0), 0U) << err;
    EXPECT_EQ(err.find('\n'), err.size() - 1) << "exactly one line: " << err;

    VoiceGate gate = voice_gate_new();
    EXPECT_FALSE(gate.model);
    // Three seconds at 48 kHz of a nonzero repeating pattern. With no model the gate must hand
    // back every sample unchanged and leave all counters at zero.
    std::vector<float> block(48000 * 3);
    for (std::size_t i = 0; i < block.size(); ++i) block[i] = static_cast<float>(i % 7) * 0.01F;
    EXPECT_EQ(voice_gate_push(gate, block), block);
    EXPECT_FALSE(gate.speech_heard);
    EXPECT_EQ(gate.silence_ms, 0U);
    EXPECT_EQ(gate.speech_windows, 0U);
}

}  // namespace
}  // namespace orlavine::core

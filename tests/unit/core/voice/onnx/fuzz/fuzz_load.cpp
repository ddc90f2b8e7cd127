// libFuzzer target: any bytes given to the model loader are either refused
// with a description or give a plan that runs; never a crash.
#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "core/voice/onnx/onnx_speech_model.h"
#include "core/voice/onnx/plan.h"

using namespace orlavine::core;

// Both loaders see the same bytes, and the target returns 0 on every path. Only a crash or a
// sanitizer report marks an input as failing.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::span<const std::uint8_t> bytes(data, size);
    // The plan is built against these three input names and shapes. They are the same shapes the
    // seed models declare.
    const std::array<onnx::InputFact, 3> facts{onnx::InputFact{"input", {1, 576}}, onnx::InputFact{"h", {1, 1, 128}},
                                               onnx::InputFact{"c", {1, 1, 128}}};
    auto plan = onnx::load_plan(bytes, facts);
    if (plan) {
        // The scratch buffer takes the size the plan itself asks for, so every accepted plan runs
        // with exactly the scratch it requested.
        std::vector<float> scratch(plan->scratch_size());
        // There are 576 input samples and one 128-float state buffer, which is passed for both h
        // and c to match the facts above.
        std::vector<float> input(576, 0.25F), state(128, 0.5F);
        const std::array<std::span<const float>, 3> inputs{std::span<const float>(input), std::span<const float>(state),
                                                           std::span<const float>(state)};
        (void)plan->run(scratch, inputs);
    }
    // The same bytes go through the speech-model loader, and its errors are ignored too. A model
    // that loads is run once on a zeroed window with a default state.
    auto model = onnx::load_onnx_speech_model(bytes);
    if (model) {
        auto scratch = (*model)->new_scratch();
        std::array<float, speech_input_samples> input{};
        (void)(*model)->run(scratch.get(), input, SpeechState{});
    }
    return 0;
}

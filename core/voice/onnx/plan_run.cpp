/*
 * Runs a built plan over one caller-supplied float arena. run checks the arena size and input
 * lengths, copies each input to its slot, then executes the steps in plan order. output reads a
 * result back from the arena or the constant pool. Each Ref is an offset into either the constants
 * or the arena, so steps pass data to each other only through those offsets.
 */
#include "core/voice/onnx/plan_builder.h"

#include <type_traits>
#include <variant>

namespace orlavine::core::onnx {

using namespace plan_detail;

void Plan::execute(const Step& step, float* arena) const {
    // An absent ref resolves to null, which is how an omitted bias, recurrence weight or initial
    // state reaches the kernels.
    auto at = [&](const Ref& r) -> const float* {
        if (!r.present) return nullptr;
        return r.constant ? constants_.data() + r.offset : arena + r.offset;
    };
    float* out0 = arena + step.outputs[0].offset;
    // Scratch is another offset into the same arena, reserved for this step's temporary values.
    float* scratch = arena + step.scratch;
    std::visit(
        [&](const auto& kind) {
            using K = std::decay_t<decltype(kind)>;
            if constexpr (std::is_same_v<K, PadStep>) {
                pad_reflect(at(step.inputs[0]), kind.rows, kind.width, kind.before, kind.after, out0);
            } else if constexpr (std::is_same_v<K, ConvStep>) {
                conv1d(kind.shape, at(step.inputs[0]), at(step.inputs[1]), at(step.inputs[2]), scratch, out0);
            } else if constexpr (std::is_same_v<K, LstmStep>) {
                lstm(kind.shape, at(step.inputs[0]), at(step.inputs[1]), at(step.inputs[2]), at(step.inputs[3]),
                     at(step.inputs[4]), at(step.inputs[5]), out0, arena + step.outputs[1].offset,
                     arena + step.outputs[2].offset, scratch);
            } else if constexpr (std::is_same_v<K, UnaryStep>) {
                unary(kind.op, at(step.inputs[0]), kind.count, out0);
            } else if constexpr (std::is_same_v<K, BinaryStep>) {
                binary(kind.op, kind.shape, at(step.inputs[0]), at(step.inputs[1]), out0);
            } else {
                strided_copy(kind.copy, at(step.inputs[0]), out0);
            }
        },
        step.kind);
}

std::optional<std::size_t> Plan::find_output(std::string_view name) const {
    for (std::size_t i = 0; i < outputs_.size(); ++i) {
        if (outputs_[i].name == name) return i;
    }
    return std::nullopt;
}

std::expected<void, std::string> Plan::run(std::span<float> scratch,
                                           std::span<const std::span<const float>> inputs) const {
    // The arena must hold at least arena_size_ floats; a larger buffer is accepted.
    if (scratch.size() < arena_size_) return fail("working memory too small for the model");
    if (inputs.size() != inputs_.size()) {
        return fail("the model takes " + std::to_string(inputs_.size()) + " inputs, not " +
                    std::to_string(inputs.size()));
    }
    for (std::size_t i = 0; i < inputs.size(); ++i) {
        if (inputs[i].size() != inputs_[i].count) {
            return fail("input \"" + inputs_[i].name + "\" needs " + std::to_string(inputs_[i].count) +
                        " values, not " + std::to_string(inputs[i].size()));
        }
        // Inputs are copied into the arena, so the caller's input buffers are only read.
        std::copy(inputs[i].begin(), inputs[i].end(), scratch.begin() + static_cast<std::ptrdiff_t>(inputs_[i].ref.offset));
    }
    // Results stay in scratch, so the same buffer must be passed to output afterwards.
    for (const Step& step : steps_) execute(step, scratch.data());
    return {};
}

// Expects an index below the output count, such as one from find_output, and the scratch used by
// the last run.
std::span<const float> Plan::output(std::span<const float> scratch, std::size_t i) const {
    const Slot& slot = outputs_[i];
    // An output that resolves to a constant is read from the pool instead of the arena.
    const float* base = slot.ref.constant ? constants_.data() : scratch.data();
    return {base + slot.ref.offset, slot.count};
}

}  // namespace orlavine::core::onnx

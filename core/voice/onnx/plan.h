#pragma once
// A model turned into a runnable plan: operators in dependency order with
// every shape resolved once, constant parts computed ahead, and each value
// given a fixed place in the caller's working memory. A plan never changes
// after it is built, so any number of threads may run it at once, each with
// its own scratch memory.

#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "core/voice/onnx/kernels.h"
#include "core/voice/onnx/model_file.h"

namespace orlavine::core::onnx {

// A graph input fixed to a 32-bit float tensor of this shape.
struct InputFact {
    std::string name;
    std::vector<std::int64_t> shape;
};

class Plan {
public:
    // Floats of working memory one run needs.
    std::size_t scratch_size() const { return arena_size_; }

    std::size_t output_count() const { return outputs_.size(); }
    const std::string& output_name(std::size_t i) const { return outputs_[i].name; }
    const std::vector<std::int64_t>& output_shape(std::size_t i) const { return outputs_[i].shape; }
    std::optional<std::size_t> find_output(std::string_view name) const;

    // Runs the plan. `inputs` follow the order of the facts the plan was built
    // with, each holding exactly its fact's number of elements; `scratch`
    // holds at least scratch_size() floats.
    std::expected<void, std::string> run(std::span<float> scratch,
                                         std::span<const std::span<const float>> inputs) const;

    // Output i of the last run that used this scratch memory.
    std::span<const float> output(std::span<const float> scratch, std::size_t i) const;

    // Operators left to run per call (after constant parts were computed).
    std::size_t step_count() const { return steps_.size(); }

    // Where a value lives: the plan's own constants or the caller's scratch.
    struct Ref {
        bool present = false;
        bool constant = false;
        std::size_t offset = 0;
    };
    struct PadStep { std::size_t rows, width, before, after; };
    struct ConvStep { Conv1dShape shape; };
    struct LstmStep { LstmShape shape; };
    struct UnaryStep { Unary op; std::size_t count; };
    struct BinaryStep { Binary op; BroadcastShape shape; };
    struct CopyStep { StridedCopy copy; };
    using StepKind = std::variant<PadStep, ConvStep, LstmStep, UnaryStep, BinaryStep, CopyStep>;
    struct Step {
        StepKind kind;
        std::vector<Ref> inputs;
        std::vector<Ref> outputs;
        std::size_t scratch = 0;   // offset of the operator's own working memory
    };
    struct Slot {
        std::string name;
        std::vector<std::int64_t> shape;
        Ref ref;
        std::size_t count = 0;
    };

private:
    friend class PlanBuilder;

    void execute(const Step& step, float* arena) const;

    std::vector<float> constants_;
    std::vector<Step> steps_;
    std::vector<Slot> inputs_;
    std::vector<Slot> outputs_;
    std::size_t arena_size_ = 0;
};

std::expected<Plan, std::string> build_plan(const ModelFile& model, std::span<const InputFact> facts);

// Decodes model bytes and builds their plan.
std::expected<Plan, std::string> load_plan(std::span<const std::uint8_t> bytes, std::span<const InputFact> facts);

}  // namespace orlavine::core::onnx

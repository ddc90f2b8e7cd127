#pragma once
// What building a plan shares between its sources: plan_build.cpp (order,
// memory, constant folding), plan_operators.cpp (each operator turned into a
// kernel step) and plan_run.cpp (the plan run in the caller's scratch).
// Nothing outside the engine includes it.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <initializer_list>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/voice/onnx/plan.h"

namespace orlavine::core::onnx {

namespace plan_detail {

// Operator-set versions whose semantics the operators follow (axes
// given as inputs since 13; 18 only adds Pad's optional axes).
inline constexpr std::int64_t min_opset = 13;
inline constexpr std::int64_t max_opset = 18;
inline constexpr std::int64_t min_ir = 3;
inline constexpr std::int64_t max_ir = 10;
// Working memory beyond this means the shapes are not what a small network
// needs; refuse rather than allocate.
inline constexpr std::size_t max_arena = std::size_t{1} << 24;
// Bounds on element counts, strides, pads and sizes read from the file, far
// above anything real, so that no arithmetic on them can overflow.
inline constexpr std::size_t max_elements = std::size_t{1} << 32;
inline constexpr std::int64_t max_extent = std::int64_t{1} << 24;
// Weights and computed constants together, in floats.
inline constexpr std::size_t max_constants = std::size_t{1} << 25;

inline std::unexpected<std::string> fail(std::string text) { return std::unexpected(std::move(text)); }

inline std::string shape_text(const std::vector<std::int64_t>& shape) {
    std::string text = "[";
    for (std::size_t i = 0; i < shape.size(); ++i) text += (i ? ", " : "") + std::to_string(shape[i]);
    return text + "]";
}

inline std::optional<std::size_t> element_count(const std::vector<std::int64_t>& shape) {
    std::size_t count = 1;
    for (std::int64_t d : shape) {
        if (d < 0) return std::nullopt;
        if (d != 0 && count > max_elements / static_cast<std::size_t>(d)) return std::nullopt;
        count *= static_cast<std::size_t>(d);
    }
    return count;
}

// An empty tensor's element count says nothing of its other dimensions; the
// product of its non-zero dimensions is held to the same bound, so strides
// and lengths computed from any shape stay far from overflowing.
inline bool within_reach(const std::vector<std::int64_t>& shape) {
    std::size_t product = 1;
    for (std::int64_t d : shape) {
        if (d < 0) return false;
        if (d == 0) continue;
        if (product > max_elements / static_cast<std::size_t>(d)) return false;
        product *= static_cast<std::size_t>(d);
    }
    return true;
}

inline std::vector<std::size_t> to_sizes(const std::vector<std::int64_t>& shape) {
    return {shape.begin(), shape.end()};
}

inline std::vector<std::int64_t> strides_of(const std::vector<std::int64_t>& shape) {
    std::vector<std::int64_t> strides(shape.size(), 1);
    for (std::size_t k = shape.size(); k-- > 1;) strides[k - 1] = strides[k] * shape[k];
    return strides;
}

// Axes normalised to 0..rank-1, sorted, each once.
inline std::optional<std::vector<std::int64_t>> normal_axes(std::vector<std::int64_t> axes, std::size_t rank) {
    for (std::int64_t& a : axes) {
        if (a < 0) a += static_cast<std::int64_t>(rank);
        if (a < 0 || a >= static_cast<std::int64_t>(rank)) return std::nullopt;
    }
    std::sort(axes.begin(), axes.end());
    if (std::adjacent_find(axes.begin(), axes.end()) != axes.end()) return std::nullopt;
    return axes;
}

}  // namespace plan_detail

// Everything known about one named value while the plan is built.
struct Value {
    ElementType type = ElementType::float32;
    std::vector<std::int64_t> shape;
    Plan::Ref ref;                   // for float values
    std::vector<std::int64_t> ints;  // for int64 values, which must be constant
};

class PlanBuilder {
public:
    explicit PlanBuilder(Plan& plan) : plan_(plan) {}

    std::expected<void, std::string> build(const ModelFile& model, std::span<const InputFact> facts);

private:
    using Status = std::expected<void, std::string>;

    struct Context {
        const Node& node;
        std::string label;
        std::vector<const Value*> in;   // null for omitted optional inputs
    };

    Status check_header(const ModelFile& model);
    Status add_inputs(const Graph& graph, std::span<const InputFact> facts);
    std::expected<std::vector<const Node*>, std::string> order(const Graph& graph);
    Status add_node(const Node& node, std::size_t index);
    Status finish_outputs(const Graph& graph);
    void drop_dead_steps();

    // Operators.
    Status op_constant(Context& c);
    Status op_alias(Context& c, std::vector<std::int64_t> shape);
    Status op_reshape(Context& c);
    Status op_unsqueeze(Context& c);
    Status op_squeeze(Context& c);
    Status op_pad(Context& c);
    Status op_conv(Context& c);
    Status op_slice(Context& c);
    Status op_transpose(Context& c);
    Status op_unary(Context& c, Unary op);
    Status op_binary(Context& c, Binary op);
    Status op_lstm(Context& c);

    // Helpers.
    std::size_t allocate(std::size_t floats);
    Status define(const Context& c, std::size_t output, Value value);
    Status emit(Context& c, Plan::StepKind kind, std::vector<Plan::Ref> inputs,
                std::vector<std::vector<std::int64_t>> output_shapes, std::size_t scratch);
    Status need_inputs(const Context& c, std::size_t min, std::size_t max);
    Status need_float(const Context& c, std::size_t i, std::size_t rank = 0);
    std::expected<std::vector<std::int64_t>, std::string> const_ints(const Context& c, std::size_t i);
    Status only_attributes(const Context& c, std::initializer_list<std::string_view> names);
    const Attribute* attribute(const Context& c, std::string_view name);
    std::expected<std::int64_t, std::string> int_attribute(const Context& c, std::string_view name,
                                                            std::int64_t fallback);
    std::expected<std::vector<std::int64_t>, std::string> ints_attribute(const Context& c, std::string_view name,
                                                                          std::vector<std::int64_t> fallback);

    bool fold_slice_into_conv(Context& c, std::int64_t axis, std::int64_t start, std::int64_t count);

    Plan& plan_;
    std::map<std::string, Value, std::less<>> values_;
    std::map<std::string, std::size_t, std::less<>> readers_;   // nodes and graph outputs reading each value
};

}  // namespace orlavine::core::onnx

/*
 * Compiles a decoded model into a Plan: a list of kernel steps that read and write one float
 * arena, plus a block of constants. PlanBuilder checks versions, puts weights into the constants
 * and the fixed-shape inputs into the arena, orders the nodes, and turns each node into one of
 * three things: a shape change sharing its input's storage, a step computed at once when all its
 * inputs are constant, or a run-time step with fresh arena space. Once outputs are recorded, steps
 * that feed none of them are dropped. Plan::run copies the inputs to their offsets and executes
 * the steps in order.
 */
#include "core/voice/onnx/plan.h"

#include <algorithm>
#include <cstring>
#include <map>
#include <numeric>
#include <set>
#include <utility>

namespace orlavine::core::onnx {

namespace {

// Operator-set versions whose semantics the operators below follow (axes
// given as inputs since 13; 18 only adds Pad's optional axes).
constexpr std::int64_t min_opset = 13;
constexpr std::int64_t max_opset = 18;
constexpr std::int64_t min_ir = 3;
constexpr std::int64_t max_ir = 10;
// Working memory beyond this means the shapes are not what a small network
// needs; refuse rather than allocate.
constexpr std::size_t max_arena = std::size_t{1} << 24;
// Bounds on element counts, strides, pads and sizes read from the file, far
// above anything real, so that no arithmetic on them can overflow.
constexpr std::size_t max_elements = std::size_t{1} << 32;
constexpr std::int64_t max_extent = std::int64_t{1} << 24;
// Weights and computed constants together, in floats.
constexpr std::size_t max_constants = std::size_t{1} << 25;

std::unexpected<std::string> fail(std::string text) { return std::unexpected(std::move(text)); }

// Formats a shape for messages, for example [1, 576].
std::string shape_text(const std::vector<std::int64_t>& shape) {
    std::string text = "[";
    for (std::size_t i = 0; i < shape.size(); ++i) text += (i ? ", " : "") + std::to_string(shape[i]);
    return text + "]";
}

// Multiplies the dimensions with the bound checked before each product; a negative dimension or a
// product above 2^32 gives nullopt, and a zero dimension gives 0.
std::optional<std::size_t> element_count(const std::vector<std::int64_t>& shape) {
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
bool within_reach(const std::vector<std::int64_t>& shape) {
    // Example: [0, 2^20, 2^20] has 0 elements, but its non-zero product of 2^40 exceeds 2^32, so
    // the shape is refused.
    std::size_t product = 1;
    for (std::int64_t d : shape) {
        if (d < 0) return false;
        if (d == 0) continue;
        if (product > max_elements / static_cast<std::size_t>(d)) return false;
        product *= static_cast<std::size_t>(d);
    }
    return true;
}

// Callers pass shapes already checked to be non-negative, so each dimension converts without loss.
std::vector<std::size_t> to_sizes(const std::vector<std::int64_t>& shape) {
    return {shape.begin(), shape.end()};
}

// Row-major element strides: the last axis has stride 1 and each earlier stride is the product of
// the later dimensions. Example: [2, 3, 4] gives [12, 4, 1]; rank 0 gives an empty list.
std::vector<std::int64_t> strides_of(const std::vector<std::int64_t>& shape) {
    std::vector<std::int64_t> strides(shape.size(), 1);
    for (std::size_t k = shape.size(); k-- > 1;) strides[k - 1] = strides[k] * shape[k];
    return strides;
}

}  // namespace

// Everything known about one named value while the plan is built.
struct Value {
    ElementType type = ElementType::float32;
    std::vector<std::int64_t> shape;
    // Its offset points into the plan's constants when constant is set and into the arena
    // otherwise; aliases of the same storage share one ref.
    Plan::Ref ref;                   // for float values
    // Integer values come only from weights and Constant nodes, so they are known while the plan
    // is built and never take arena space.
    std::vector<std::int64_t> ints;  // for int64 values, which must be constant
};

// Fills one Plan in place. Context holds pointers into values_; std::map keeps them valid while
// define adds later entries.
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
    // Counted once for each occurrence of a name among node inputs and graph outputs, before any
    // node is added, so fold_slice_into_conv sees the whole graph's count.
    std::map<std::string, std::size_t, std::less<>> readers_;   // nodes and graph outputs reading each value
};

// Only imports of the default domain ("" or "ai.onnx") are version-checked; others are ignored
// here, and nodes outside the default domain are refused later in add_node. At least one default
// import must exist.
PlanBuilder::Status PlanBuilder::check_header(const ModelFile& model) {
    if (model.ir_version < min_ir || model.ir_version > max_ir) {
        return fail("IR version " + std::to_string(model.ir_version) + " is not supported (" +
                    std::to_string(min_ir) + " to " + std::to_string(max_ir) + ")");
    }
    bool has_default = false;
    for (const OperatorSet& set : model.operator_sets) {
        if (!set.domain.empty() && set.domain != "ai.onnx") continue;
        has_default = true;
        if (set.version < min_opset || set.version > max_opset) {
            return fail("operator set " + std::to_string(set.version) + " is not supported (" +
                        std::to_string(min_opset) + " to " + std::to_string(max_opset) + ")");
        }
    }
    if (!has_default) return fail("the model imports no standard operator set");
    return {};
}

// Three passes. Weights come first: float data is appended to the constants and integer data stays
// in the Value. Then each fact must name a declared graph input that is not a weight, is declared
// float32 and fits any declared shape, and it gets arena space. Last, every declared input must
// have become a value, either as a weight or through a fact.
PlanBuilder::Status PlanBuilder::add_inputs(const Graph& graph, std::span<const InputFact> facts) {
    for (const TensorValue& t : graph.initializers) {
        if (values_.contains(t.name)) return fail("weight \"" + t.name + "\" is defined twice");
        Value v;
        v.type = t.type;
        v.shape = t.dims;
        if (v.shape.size() > max_rank) return fail("weight \"" + t.name + "\" has too many dimensions");
        if (!within_reach(v.shape)) return fail("weight \"" + t.name + "\" is too large");
        if (t.type == ElementType::float32) {
            if (plan_.constants_.size() + t.floats.size() > max_constants) return fail("the weights are too large");
            v.ref = {.present = true, .constant = true, .offset = plan_.constants_.size()};
            plan_.constants_.insert(plan_.constants_.end(), t.floats.begin(), t.floats.end());
        } else {
            v.ints = t.ints;
        }
        values_.emplace(t.name, std::move(v));
    }
    for (const InputFact& fact : facts) {
        auto declared = std::find_if(graph.inputs.begin(), graph.inputs.end(),
                                     [&](const ValueInfo& info) { return info.name == fact.name; });
        if (declared == graph.inputs.end()) return fail("the model has no input \"" + fact.name + "\"");
        if (values_.contains(fact.name)) return fail("input \"" + fact.name + "\" is also a weight");
        if (declared->element_type != static_cast<std::int32_t>(ElementType::float32)) {
            return fail("input \"" + fact.name + "\" is not a 32-bit float tensor");
        }
        if (declared->has_shape) {
            bool fits = declared->dims.size() == fact.shape.size();
            for (std::size_t k = 0; fits && k < fact.shape.size(); ++k) {
                // A declared dimension of -1 matches any fixed size. Example: declared [1, -1]
                // fits [1, 576]; declared [1, 512] does not.
                fits = declared->dims[k] < 0 || declared->dims[k] == fact.shape[k];
            }
            if (!fits) {
                return fail("input \"" + fact.name + "\" is declared " + shape_text(declared->dims) +
                            ", not " + shape_text(fact.shape));
            }
        }
        auto count = element_count(fact.shape);
        if (!count || fact.shape.size() > max_rank) return fail("input \"" + fact.name + "\" has a bad shape");
        Value v;
        v.shape = fact.shape;
        // Input offsets are handed out in fact order, and inputs_ keeps that order, which
        // Plan::run relies on.
        v.ref = {.present = true, .constant = false, .offset = allocate(*count)};
        if (plan_.arena_size_ > max_arena) return fail("input \"" + fact.name + "\" is too large");
        plan_.inputs_.push_back({fact.name, fact.shape, v.ref, *count});
        values_.emplace(fact.name, std::move(v));
    }
    for (const ValueInfo& info : graph.inputs) {
        if (!values_.contains(info.name)) return fail("input \"" + info.name + "\" is given no shape");
    }
    return {};
}

std::expected<std::vector<const Node*>, std::string> PlanBuilder::order(const Graph& graph) {
    // Kahn's algorithm over value names; a node is ready once every input it
    // names is known.
    std::set<std::string, std::less<>> known;
    // Weights and fact inputs are available before any node runs.
    for (const auto& [name, value] : values_) known.insert(name);
    std::set<std::string, std::less<>> produced;
    for (const Node& node : graph.nodes) {
        for (const std::string& out : node.outputs) {
            if (out.empty()) continue;
            // An output name that repeats a weight, an input or another node's output is refused;
            // empty output names are skipped.
            if (known.contains(out) || !produced.insert(out).second) {
                return fail("value \"" + out + "\" is defined more than once");
            }
        }
    }
    // Each node waits for its inputs that other nodes produce; a node whose
    // count reaches zero is ready, and so on. Linear in nodes and inputs.
    std::map<std::string_view, std::vector<std::size_t>, std::less<>> waiting;
    std::vector<std::size_t> pending(graph.nodes.size(), 0);
    std::vector<std::size_t> ready;
    for (std::size_t i = 0; i < graph.nodes.size(); ++i) {
        for (const std::string& in : graph.nodes[i].inputs) {
            // Only names that another node produces are waited on. A name nothing defines adds no
            // wait, so its node becomes ready here and is skipped below.
            if (in.empty() || known.contains(in) || !produced.contains(in)) continue;
            waiting[in].push_back(i);
            ++pending[i];
        }
        if (pending[i] == 0) ready.push_back(i);
    }
    std::vector<const Node*> ordered;
    std::vector<bool> done(graph.nodes.size(), false);
    // ready grows while it is walked, so the loop uses an index; push_back would invalidate an
    // iterator.
    for (std::size_t next = 0; next < ready.size(); ++next) {
        const Node& node = graph.nodes[ready[next]];
        // A node reading a name nothing defines stays out of the order and is
        // reported below.
        const bool defined = std::all_of(node.inputs.begin(), node.inputs.end(), [&](const std::string& in) {
            return in.empty() || known.contains(in) || produced.contains(in);
        });
        // The skipped node's outputs are never released, so nodes waiting on them never become
        // ready and stay out of the order too.
        if (!defined) continue;
        done[ready[next]] = true;
        ordered.push_back(&node);
        for (const std::string& out : node.outputs) {
            auto w = waiting.find(out);
            if (w == waiting.end()) continue;
            for (std::size_t j : w->second) {
                if (--pending[j] == 0) ready.push_back(j);
            }
        }
    }
    // known is extended only with outputs of ordered nodes, so nodes left out, including every
    // member of a cycle, are reported by the first input that no ordered node or fact supplies.
    for (const Node* node : ordered) {
        for (const std::string& out : node->outputs) {
            if (!out.empty()) known.insert(out);
        }
    }
    for (std::size_t i = 0; i < graph.nodes.size(); ++i) {
        if (done[i]) continue;
        for (const std::string& in : graph.nodes[i].inputs) {
            if (!in.empty() && !known.contains(in)) {
                return fail("node " + std::to_string(i) + " (" + graph.nodes[i].op_type + ") reads \"" + in +
                            "\", which nothing defines or which depends on itself");
            }
        }
    }
    if (ordered.size() != graph.nodes.size()) return fail("the graph's nodes cannot be put in order");
    return ordered;
}

// A bump allocator: it returns the current end and grows the arena. It never fails; callers
// compare arena_size_ with max_arena afterwards.
std::size_t PlanBuilder::allocate(std::size_t floats) {
    std::size_t at = plan_.arena_size_;
    plan_.arena_size_ += floats;
    return at;
}

// An output the node leaves unnamed, or beyond its list, is silently not recorded. The rank and
// size bounds hold for every recorded value, which lets later code dereference element_count.
PlanBuilder::Status PlanBuilder::define(const Context& c, std::size_t output, Value value) {
    if (output >= c.node.outputs.size() || c.node.outputs[output].empty()) return {};
    if (value.shape.size() > max_rank) return fail(c.label + ": result has too many dimensions");
    if (!within_reach(value.shape)) return fail(c.label + ": result shape " + shape_text(value.shape) + " is too large");
    values_.insert_or_assign(c.node.outputs[output], std::move(value));
    return {};
}

// Output places and then scratch are allocated after mark. If every present input is constant, the
// step runs now on a temporary zeroed arena of the current size, its results are appended to the
// constants, and the arena shrinks back to mark. Otherwise the results are defined at their arena
// offsets and the step is recorded. Example: Sqrt of a weight becomes a new constant and leaves no
// run-time step.
PlanBuilder::Status PlanBuilder::emit(Context& c, Plan::StepKind kind, std::vector<Plan::Ref> inputs,
                                      std::vector<std::vector<std::int64_t>> output_shapes, std::size_t scratch) {
    const std::size_t mark = plan_.arena_size_;
    Plan::Step step{std::move(kind), std::move(inputs), {}, 0};
    std::vector<std::size_t> counts;
    for (const auto& shape : output_shapes) {
        auto count = element_count(shape);
        if (!count) return fail(c.label + ": result shape " + shape_text(shape) + " is too large");
        counts.push_back(*count);
        step.outputs.push_back({.present = true, .constant = false, .offset = allocate(*count)});
    }
    step.scratch = allocate(scratch);
    // The arena limit is checked even for a step that will be folded, because the temporary arena
    // below has this size.
    if (plan_.arena_size_ > max_arena) return fail(c.label + ": needs too much working memory");

    const bool all_constant = std::all_of(step.inputs.begin(), step.inputs.end(),
                                          [](const Plan::Ref& r) { return !r.present || r.constant; });
    if (all_constant) {
        // Computed now, once: its results become constants and the working
        // memory it used is given back.
        std::vector<float> arena(plan_.arena_size_);
        plan_.execute(step, arena.data());
        for (std::size_t i = 0; i < step.outputs.size(); ++i) {
            Value v;
            v.shape = output_shapes[i];
            v.ref = {.present = true, .constant = true, .offset = plan_.constants_.size()};
            const float* from = arena.data() + step.outputs[i].offset;
            if (plan_.constants_.size() + counts[i] > max_constants) return fail(c.label + ": constants too large");
            plan_.constants_.insert(plan_.constants_.end(), from, from + counts[i]);
            if (auto ok = define(c, i, std::move(v)); !ok) return ok;
        }
        // Later allocations reuse this space; nothing refers to it, since the results were copied
        // into the constants.
        plan_.arena_size_ = mark;
        return {};
    }
    for (std::size_t i = 0; i < step.outputs.size(); ++i) {
        Value v;
        v.shape = output_shapes[i];
        v.ref = step.outputs[i];
        if (auto ok = define(c, i, std::move(v)); !ok) return ok;
    }
    plan_.steps_.push_back(std::move(step));
    return {};
}

// The count includes trailing omitted inputs. Only the first min inputs must be present, and the
// node must name its first result.
PlanBuilder::Status PlanBuilder::need_inputs(const Context& c, std::size_t min, std::size_t max) {
    if (c.in.size() < min || c.in.size() > max) {
        return fail(c.label + ": takes " + std::to_string(min) + " to " + std::to_string(max) + " inputs, not " +
                    std::to_string(c.in.size()));
    }
    for (std::size_t i = 0; i < min; ++i) {
        if (c.in[i] == nullptr) return fail(c.label + ": input " + std::to_string(i) + " is required");
    }
    if (c.node.outputs.empty() || c.node.outputs[0].empty()) return fail(c.label + ": has no result");
    return {};
}

// rank 0 means any rank is accepted, so this check cannot demand a scalar.
PlanBuilder::Status PlanBuilder::need_float(const Context& c, std::size_t i, std::size_t rank) {
    const Value* v = c.in[i];
    if (v->type != ElementType::float32) return fail(c.label + ": input " + std::to_string(i) + " must be float");
    if (rank != 0 && v->shape.size() != rank) {
        return fail(c.label + ": input " + std::to_string(i) + " must have " + std::to_string(rank) +
                    " dimensions, not " + shape_text(v->shape));
    }
    return {};
}

// A scalar or a 1-D list is accepted. An int64 value is constant by construction, so its integers
// are always at hand.
std::expected<std::vector<std::int64_t>, std::string> PlanBuilder::const_ints(const Context& c, std::size_t i) {
    const Value* v = c.in[i];
    if (v->type != ElementType::int64 || v->shape.size() > 1) {
        return fail(c.label + ": input " + std::to_string(i) + " must be a constant list of integers");
    }
    return v->ints;
}

const Attribute* PlanBuilder::attribute(const Context& c, std::string_view name) {
    for (const Attribute& a : c.node.attributes) {
        if (a.name == name) return &a;
    }
    return nullptr;
}

// Any attribute outside the list is an error rather than ignored, so an unsupported option cannot
// quietly change what an operator computes.
PlanBuilder::Status PlanBuilder::only_attributes(const Context& c, std::initializer_list<std::string_view> names) {
    for (const Attribute& a : c.node.attributes) {
        if (std::find(names.begin(), names.end(), a.name) == names.end()) {
            return fail(c.label + ": attribute \"" + a.name + "\" is not supported");
        }
    }
    return {};
}

// An absent attribute gives the fallback; one present with another type is an error rather than a
// fallback.
std::expected<std::int64_t, std::string> PlanBuilder::int_attribute(const Context& c, std::string_view name,
                                                                    std::int64_t fallback) {
    const Attribute* a = attribute(c, name);
    if (a == nullptr) return fallback;
    if (a->type != AttributeType::int_) return fail(c.label + ": attribute \"" + a->name + "\" must be an integer");
    return a->i;
}

std::expected<std::vector<std::int64_t>, std::string> PlanBuilder::ints_attribute(
    const Context& c, std::string_view name, std::vector<std::int64_t> fallback) {
    const Attribute* a = attribute(c, name);
    if (a == nullptr) return fallback;
    if (a->type != AttributeType::ints) return fail(c.label + ": attribute \"" + a->name + "\" must be integers");
    return a->ints;
}

// Only the tensor form of "value" is supported; float data joins the constants and integer data
// stays in the Value, as with weights.
PlanBuilder::Status PlanBuilder::op_constant(Context& c) {
    if (auto ok = need_inputs(c, 0, 0); !ok) return ok;
    if (auto ok = only_attributes(c, {"value"}); !ok) return ok;
    const Attribute* a = attribute(c, "value");
    if (a == nullptr || !a->t) return fail(c.label + ": needs a tensor \"value\"");
    Value v;
    v.type = a->t->type;
    v.shape = a->t->dims;
    if (v.type == ElementType::float32) {
        if (plan_.constants_.size() + a->t->floats.size() > max_constants) return fail(c.label + ": too large");
        v.ref = {.present = true, .constant = true, .offset = plan_.constants_.size()};
        plan_.constants_.insert(plan_.constants_.end(), a->t->floats.begin(), a->t->floats.end());
    } else {
        v.ints = a->t->ints;
    }
    return define(c, 0, std::move(v));
}

// The whole Value is copied, ref and integers included, so the result shares its input's storage.
PlanBuilder::Status PlanBuilder::op_alias(Context& c, std::vector<std::int64_t> shape) {
    // Same elements in the same order under another shape: no work at run time.
    Value v = *c.in[0];
    v.shape = std::move(shape);
    return define(c, 0, std::move(v));
}

// A 0 in the target copies the input's dimension unless allowzero is set; one -1 is inferred from
// the remaining count. Example: input [1, 576] and target [1, -1, 64] give known = 64, then 576 /
// 64 = 9, so the result is [1, 9, 64].
PlanBuilder::Status PlanBuilder::op_reshape(Context& c) {
    if (auto ok = need_inputs(c, 2, 2); !ok) return ok;
    if (auto ok = only_attributes(c, {"allowzero"}); !ok) return ok;
    auto target = const_ints(c, 1);
    if (!target) return fail(target.error());
    auto allowzero = int_attribute(c, "allowzero", 0);
    if (!allowzero) return fail(allowzero.error());
    const auto& in = c.in[0]->shape;
    // Every recorded value passed within_reach, so its element count exists.
    const std::size_t count = *element_count(in);
    std::vector<std::int64_t> shape;
    std::optional<std::size_t> infer;
    std::size_t known = 1;
    for (std::size_t k = 0; k < target->size(); ++k) {
        std::int64_t d = (*target)[k];
        if (d == 0 && *allowzero == 0) {
            if (k >= in.size()) return fail(c.label + ": shape copies a dimension the input lacks");
            d = in[k];
        }
        if (d == -1) {
            if (infer) return fail(c.label + ": more than one -1 in the shape");
            infer = k;
            d = 1;
        } else if (d < 0) {
            return fail(c.label + ": negative dimension in the shape");
        }
        shape.push_back(d);
        if (d != 0 && known > max_elements / static_cast<std::size_t>(d)) return fail(c.label + ": shape too large");
        known *= static_cast<std::size_t>(d);
    }
    if (infer) {
        // An inferred -1 next to a zero dimension leaves nothing to divide by, so it is refused.
        if (known == 0 || count % known != 0) return fail(c.label + ": cannot infer the -1 dimension");
        shape[*infer] = static_cast<std::int64_t>(count / known);
        known = count;
    }
    if (known != count) {
        return fail(c.label + ": cannot reshape " + shape_text(in) + " to " + shape_text(*target));
    }
    return op_alias(c, std::move(shape));
}

namespace {

// Axes normalised to 0..rank-1, sorted, each once.
std::optional<std::vector<std::int64_t>> normal_axes(std::vector<std::int64_t> axes, std::size_t rank) {
    // Example: rank 3 and axes [-1, 0] become [0, 2]; axes [0, -3] both become 0 and are refused
    // as duplicates.
    for (std::int64_t& a : axes) {
        if (a < 0) a += static_cast<std::int64_t>(rank);
        if (a < 0 || a >= static_cast<std::int64_t>(rank)) return std::nullopt;
    }
    std::sort(axes.begin(), axes.end());
    if (std::adjacent_find(axes.begin(), axes.end()) != axes.end()) return std::nullopt;
    return axes;
}

}  // namespace

// Axes are read against the output rank. Example: input [3, 4] with axes [0, -1] gives rank 4 and
// axes [0, 3], so the result is [1, 3, 4, 1].
PlanBuilder::Status PlanBuilder::op_unsqueeze(Context& c) {
    if (auto ok = need_inputs(c, 2, 2); !ok) return ok;
    if (auto ok = only_attributes(c, {}); !ok) return ok;
    auto axes = const_ints(c, 1);
    if (!axes) return fail(axes.error());
    const auto& in = c.in[0]->shape;
    auto normal = normal_axes(*axes, in.size() + axes->size());
    if (!normal) return fail(c.label + ": bad axes");
    std::vector<std::int64_t> shape;
    std::size_t next = 0;
    for (std::size_t k = 0; k < in.size() + axes->size(); ++k) {
        if (std::binary_search(normal->begin(), normal->end(), static_cast<std::int64_t>(k))) shape.push_back(1);
        else shape.push_back(in[next++]);
    }
    return op_alias(c, std::move(shape));
}

PlanBuilder::Status PlanBuilder::op_squeeze(Context& c) {
    if (auto ok = need_inputs(c, 1, 2); !ok) return ok;
    if (auto ok = only_attributes(c, {}); !ok) return ok;
    const auto& in = c.in[0]->shape;
    std::vector<std::int64_t> axes;
    // Without axes, every dimension of size 1 is removed; with axes, each named dimension must be
    // 1.
    if (c.in.size() == 2 && c.in[1] != nullptr) {
        auto given = const_ints(c, 1);
        if (!given) return fail(given.error());
        auto normal = normal_axes(*given, in.size());
        if (!normal) return fail(c.label + ": bad axes");
        axes = *normal;
    } else {
        for (std::size_t k = 0; k < in.size(); ++k) {
            if (in[k] == 1) axes.push_back(static_cast<std::int64_t>(k));
        }
    }
    std::vector<std::int64_t> shape;
    for (std::size_t k = 0; k < in.size(); ++k) {
        if (std::binary_search(axes.begin(), axes.end(), static_cast<std::int64_t>(k))) {
            if (in[k] != 1) return fail(c.label + ": cannot remove a dimension of " + std::to_string(in[k]));
        } else {
            shape.push_back(in[k]);
        }
    }
    return op_alias(c, std::move(shape));
}

// Reflect mode only, on the last axis only. Pads list every axis's begin and then every axis's
// end. Given axes must already be in normal form, so [-1] is refused even for the last axis.
// Example: input [1, 1, 576] with pads [0, 0, 64, 0, 0, 64] gives [1, 1, 704] as one row of width
// 576.
PlanBuilder::Status PlanBuilder::op_pad(Context& c) {
    if (auto ok = need_inputs(c, 2, 4); !ok) return ok;
    if (auto ok = only_attributes(c, {"mode"}); !ok) return ok;
    if (auto ok = need_float(c, 0); !ok) return ok;
    const Attribute* mode = attribute(c, "mode");
    if (mode == nullptr || mode->s != "reflect") {
        return fail(c.label + ": only reflect padding is supported, not \"" + (mode ? mode->s : "constant") + "\"");
    }
    auto pads = const_ints(c, 1);
    if (!pads) return fail(pads.error());
    const auto& in = c.in[0]->shape;
    const std::size_t rank = in.size();
    if (rank == 0) return fail(c.label + ": cannot pad a scalar");
    std::vector<std::int64_t> axes(rank);
    std::iota(axes.begin(), axes.end(), 0);
    if (c.in.size() == 4 && c.in[3] != nullptr) {
        auto given = const_ints(c, 3);
        if (!given) return fail(given.error());
        auto normal = normal_axes(*given, rank);
        if (!normal || *normal != *given) return fail(c.label + ": bad axes");
        axes = *given;
    }
    if (pads->size() != 2 * axes.size()) return fail(c.label + ": needs two pads per axis");
    std::int64_t before = 0;
    std::int64_t after = 0;
    for (std::size_t k = 0; k < axes.size(); ++k) {
        std::int64_t b = (*pads)[k];
        std::int64_t e = (*pads)[k + axes.size()];
        if (b < 0 || e < 0) return fail(c.label + ": negative padding is not supported");
        if (axes[k] != static_cast<std::int64_t>(rank - 1)) {
            if (b != 0 || e != 0) return fail(c.label + ": only the last axis can be padded");
            continue;
        }
        before = b;
        after = e;
    }
    const std::int64_t width = in.back();
    // Reflection mirrors about the edge sample, so each side needs fewer pads than the width; this
    // also makes the width at least 1 for the division below.
    if (before >= width || after >= width) {
        return fail(c.label + ": reflect padding of " + std::to_string(std::max(before, after)) +
                    " needs more than " + std::to_string(width) + " samples");
    }
    std::vector<std::int64_t> shape = in;
    shape.back() = before + width + after;
    Plan::PadStep step{*element_count(in) / static_cast<std::size_t>(width), static_cast<std::size_t>(width),
                       static_cast<std::size_t>(before), static_cast<std::size_t>(after)};
    return emit(c, step, {c.in[0]->ref}, {shape}, 0);
}

// One-dimensional only: input [N, C, L], weight [M, C / group, K], optional bias [M]. The output
// length is (L + pad_begin + pad_end - span) / stride + 1, where span = dilation * (K - 1) + 1.
// Example: L = 704, K = 256, stride 128 and no padding give (704 - 256) / 128 + 1 = 4.
PlanBuilder::Status PlanBuilder::op_conv(Context& c) {
    if (auto ok = need_inputs(c, 2, 3); !ok) return ok;
    if (auto ok = only_attributes(c, {"auto_pad", "dilations", "group", "kernel_shape", "pads", "strides"}); !ok) {
        return ok;
    }
    for (std::size_t i = 0; i < c.in.size(); ++i) {
        if (c.in[i] == nullptr) continue;
        // The bias must have rank 1; the input and the weight must have rank 3.
        if (auto ok = need_float(c, i, i == 2 ? 1 : 3); !ok) return ok;
    }
    if (const Attribute* a = attribute(c, "auto_pad"); a != nullptr && a->s != "NOTSET") {
        return fail(c.label + ": automatic padding is not supported");
    }
    const auto& x = c.in[0]->shape;
    const auto& w = c.in[1]->shape;
    auto group = int_attribute(c, "group", 1);
    // The kernel shape defaults to the weight's length and, when given, must equal it.
    auto kernel = ints_attribute(c, "kernel_shape", {w[2]});
    auto strides = ints_attribute(c, "strides", {1});
    auto pads = ints_attribute(c, "pads", {0, 0});
    auto dilations = ints_attribute(c, "dilations", {1});
    if (!group) return fail(group.error());
    if (!kernel) return fail(kernel.error());
    if (!strides) return fail(strides.error());
    if (!pads) return fail(pads.error());
    if (!dilations) return fail(dilations.error());
    if (*kernel != std::vector<std::int64_t>{w[2]} || strides->size() != 1 || pads->size() != 2 ||
        dilations->size() != 1) {
        return fail(c.label + ": only 1-D convolution is supported");
    }
    const std::int64_t g = *group;
    const std::int64_t s = (*strides)[0];
    const std::int64_t d = (*dilations)[0];
    const std::int64_t pb = (*pads)[0];
    const std::int64_t pe = (*pads)[1];
    // These bounds keep span, padded and the output length far from overflow.
    if (g < 1 || g > max_extent || s < 1 || d < 1 || pb < 0 || pe < 0 || s > max_extent || d > max_extent || pb > max_extent ||
        pe > max_extent || w[2] < 1 || x[1] % g != 0 || w[0] % g != 0 ||
        w[1] * g != x[1]) {
        return fail(c.label + ": weight " + shape_text(w) + " does not fit input " + shape_text(x));
    }
    if (c.in.size() == 3 && c.in[2] != nullptr && c.in[2]->shape != std::vector<std::int64_t>{w[0]}) {
        return fail(c.label + ": bias must be [" + std::to_string(w[0]) + "]");
    }
    const std::int64_t span = d * (w[2] - 1) + 1;
    const std::int64_t padded = x[2] + pb + pe;
    if (padded < span) return fail(c.label + ": input shorter than the kernel");
    Conv1dShape shape;
    shape.batch = static_cast<std::size_t>(x[0]);
    shape.in_channels = static_cast<std::size_t>(x[1]);
    shape.in_length = static_cast<std::size_t>(x[2]);
    shape.out_channels = static_cast<std::size_t>(w[0]);
    shape.kernel = static_cast<std::size_t>(w[2]);
    shape.stride = static_cast<std::size_t>(s);
    shape.pad_begin = static_cast<std::size_t>(pb);
    shape.dilation = static_cast<std::size_t>(d);
    shape.groups = static_cast<std::size_t>(g);
    shape.out_length = static_cast<std::size_t>((padded - span) / s + 1);
    std::vector<Plan::Ref> refs{c.in[0]->ref, c.in[1]->ref};
    // An absent bias is an empty Ref, which execute passes to conv1d as null.
    refs.push_back(c.in.size() == 3 && c.in[2] != nullptr ? c.in[2]->ref : Plan::Ref{});
    return emit(c, Plan::ConvStep{shape}, std::move(refs),
                {{x[0], w[0], static_cast<std::int64_t>(shape.out_length)}}, conv1d_scratch(shape));
}

// Starts and ends are clamped to the axis: negatives count back from its end, and anything past it
// stops at its length. Each sliced axis adds start times its stride to the base offset and
// multiplies its stride by the step. Example: dim 10, start -3 becomes 7, end 100 becomes 10, step
// 2 gives (10 - 7 - 1) / 2 + 1 = 2 elements, at 7 and 9.
PlanBuilder::Status PlanBuilder::op_slice(Context& c) {
    if (auto ok = need_inputs(c, 3, 5); !ok) return ok;
    if (auto ok = only_attributes(c, {}); !ok) return ok;
    if (auto ok = need_float(c, 0); !ok) return ok;
    const auto& in = c.in[0]->shape;
    auto starts = const_ints(c, 1);
    auto ends = const_ints(c, 2);
    if (!starts) return fail(starts.error());
    if (!ends) return fail(ends.error());
    std::vector<std::int64_t> axes(starts->size());
    std::iota(axes.begin(), axes.end(), 0);
    std::vector<std::int64_t> steps(starts->size(), 1);
    if (c.in.size() > 3 && c.in[3] != nullptr) {
        auto given = const_ints(c, 3);
        if (!given) return fail(given.error());
        axes = *given;
    }
    if (c.in.size() > 4 && c.in[4] != nullptr) {
        auto given = const_ints(c, 4);
        if (!given) return fail(given.error());
        steps = *given;
    }
    if (ends->size() != starts->size() || axes.size() != starts->size() || steps.size() != starts->size()) {
        return fail(c.label + ": starts, ends, axes and steps differ in length");
    }
    // This only checks range and duplicates; the loop converts negative axes itself.
    if (!normal_axes(axes, in.size())) return fail(c.label + ": bad axes");
    const auto in_strides = strides_of(in);
    std::vector<std::int64_t> shape = in;
    std::vector<std::int64_t> begin(in.size(), 0);
    StridedCopy copy;
    copy.in_strides = in_strides;
    for (std::size_t k = 0; k < axes.size(); ++k) {
        const std::size_t axis = static_cast<std::size_t>(axes[k] < 0 ? axes[k] + static_cast<std::int64_t>(in.size())
                                                                      : axes[k]);
        const std::int64_t dim = in[axis];
        std::int64_t step = steps[k];
        if (step < 1) return fail(c.label + ": only positive steps are supported");
        // Example: dim 5 with step 100 becomes step 5, still taking only the start element.
        step = std::min(step, std::max<std::int64_t>(dim, 1));  // a longer step takes the same single element
        auto clamp = [dim](std::int64_t v) {
            if (v < 0) v = v < -dim ? 0 : v + dim;
            return std::min(v, dim);
        };
        const std::int64_t start = clamp((*starts)[k]);
        const std::int64_t end = clamp((*ends)[k]);
        shape[axis] = end > start ? (end - start - 1) / step + 1 : 0;
        copy.base += start * in_strides[axis];
        begin[axis] = start;
        copy.in_strides[axis] = in_strides[axis] * step;
    }
    copy.out_dims = to_sizes(shape);
    // Only a single unit-step slice of a rank-3 value is a candidate for folding into its
    // convolution.
    if (axes.size() == 1 && steps[0] == 1 && in.size() == 3) {
        const auto axis = static_cast<std::size_t>(axes[0] < 0 ? axes[0] + 3 : axes[0]);
        if (fold_slice_into_conv(c, static_cast<std::int64_t>(axis), begin[axis], shape[axis])) {
            // The result takes the convolution's own storage under the sliced shape, now that the
            // step writes only those positions.
            return define(c, 0, Value{ElementType::float32, shape, c.in[0]->ref, {}});
        }
    }
    return emit(c, Plan::CopyStep{copy}, {c.in[0]->ref}, {shape}, 0);
}

// A slice along time that is the only reader of a convolution's result needs
// no copy: the convolution computes just those positions, into its own result.
bool PlanBuilder::fold_slice_into_conv(Context& c, std::int64_t axis, std::int64_t start, std::int64_t count) {
    const Value& in = *c.in[0];
    if (axis != 2 || in.ref.constant || readers_[c.node.inputs[0]] != 1) return false;
    // Another name for the same result (Identity, Reshape...) has readers of
    // its own that need the whole of it.
    const auto aliases = std::count_if(values_.begin(), values_.end(), [&](const auto& entry) {
        const Plan::Ref& r = entry.second.ref;
        return r.present && !r.constant && r.offset == in.ref.offset;
    });
    if (aliases != 1) return false;
    // Searching from the newest step finds the one that writes this offset as its first output; if
    // that step is not a convolution, nothing is folded.
    for (auto step = plan_.steps_.rbegin(); step != plan_.steps_.rend(); ++step) {
        if (step->outputs.empty() || step->outputs[0].offset != in.ref.offset) continue;
        auto* conv = std::get_if<Plan::ConvStep>(&step->kind);
        // A length that differs means the value is not the convolution's whole result, so no fold
        // is made.
        if (conv == nullptr || conv->shape.out_length != static_cast<std::size_t>(in.shape[2])) return false;
        conv->shape.first += static_cast<std::size_t>(start);
        conv->shape.out_length = static_cast<std::size_t>(count);
        return true;
    }
    return false;
}

// The default perm reverses the axes. Output axis k takes the size and stride of input axis
// perm[k]. Example: [2, 3, 4] with perm [2, 0, 1] gives shape [4, 2, 3] and input strides [1, 12,
// 4].
PlanBuilder::Status PlanBuilder::op_transpose(Context& c) {
    if (auto ok = need_inputs(c, 1, 1); !ok) return ok;
    if (auto ok = only_attributes(c, {"perm"}); !ok) return ok;
    if (auto ok = need_float(c, 0); !ok) return ok;
    const auto& in = c.in[0]->shape;
    std::vector<std::int64_t> reversed(in.size());
    std::iota(reversed.rbegin(), reversed.rend(), 0);
    auto perm = ints_attribute(c, "perm", reversed);
    if (!perm) return fail(perm.error());
    auto sorted = normal_axes(*perm, in.size());
    // normal_axes checks range and duplicates but accepts negative entries, so those, and a perm
    // of the wrong length, are refused here.
    if (!sorted || perm->size() != in.size() || std::any_of(perm->begin(), perm->end(), [](auto p) { return p < 0; })) {
        return fail(c.label + ": perm is not a permutation of the input's axes");
    }
    const auto in_strides = strides_of(in);
    std::vector<std::int64_t> shape;
    StridedCopy copy;
    for (std::int64_t p : *perm) {
        shape.push_back(in[static_cast<std::size_t>(p)]);
        copy.in_strides.push_back(in_strides[static_cast<std::size_t>(p)]);
    }
    copy.out_dims = to_sizes(shape);
    return emit(c, Plan::CopyStep{copy}, {c.in[0]->ref}, {shape}, 0);
}

PlanBuilder::Status PlanBuilder::op_unary(Context& c, Unary op) {
    if (auto ok = need_inputs(c, 1, 1); !ok) return ok;
    if (auto ok = only_attributes(c, {}); !ok) return ok;
    if (auto ok = need_float(c, 0); !ok) return ok;
    const auto& shape = c.in[0]->shape;
    return emit(c, Plan::UnaryStep{op, *element_count(shape)}, {c.in[0]->ref}, {shape}, 0);
}

// Shapes are aligned from the right, and a dimension of 1 or a missing leading axis gets stride 0.
// Example: a [1, 64, 4] and b [64, 1] give shape [1, 64, 4], a_strides [0, 4, 1] and b_strides [0,
// 1, 0].
PlanBuilder::Status PlanBuilder::op_binary(Context& c, Binary op) {
    if (auto ok = need_inputs(c, 2, 2); !ok) return ok;
    if (auto ok = only_attributes(c, {}); !ok) return ok;
    if (auto ok = need_float(c, 0); !ok) return ok;
    if (auto ok = need_float(c, 1); !ok) return ok;
    const auto& a = c.in[0]->shape;
    const auto& b = c.in[1]->shape;
    const std::size_t rank = std::max(a.size(), b.size());
    std::vector<std::int64_t> shape(rank);
    BroadcastShape bs;
    bs.a_strides.assign(rank, 0);
    bs.b_strides.assign(rank, 0);
    const auto sa = strides_of(a);
    const auto sb = strides_of(b);
    for (std::size_t k = 0; k < rank; ++k) {
        // Align from the right, as broadcasting does.
        const std::size_t ka = k + a.size();
        const std::size_t kb = k + b.size();
        const std::int64_t da = ka >= rank ? a[ka - rank] : 1;
        const std::int64_t db = kb >= rank ? b[kb - rank] : 1;
        if (da != db && da != 1 && db != 1) {
            return fail(c.label + ": shapes " + shape_text(a) + " and " + shape_text(b) + " do not broadcast");
        }
        shape[k] = da == 1 ? db : da;
        if (ka >= rank && da != 1) bs.a_strides[k] = static_cast<std::size_t>(sa[ka - rank]);
        if (kb >= rank && db != 1) bs.b_strides[k] = static_cast<std::size_t>(sb[kb - rank]);
    }
    bs.out_dims = to_sizes(shape);
    bs.same = a == shape && b == shape;
    return emit(c, Plan::BinaryStep{op, bs}, {c.in[0]->ref, c.in[1]->ref}, {shape}, 0);
}

// Inputs by position: X, W, R, optional B, sequence lengths, initial h, initial c and peepholes;
// only forward direction with the default activations, layout and gates is taken. hidden_size
// defaults to 0, so leaving it out fails the range check. Results are Y [seq, 1, batch, h] and Y_h
// and Y_c [1, batch, h].
PlanBuilder::Status PlanBuilder::op_lstm(Context& c) {
    if (auto ok = need_inputs(c, 3, 8); !ok) return ok;
    if (auto ok = only_attributes(c, {"hidden_size", "direction", "activations", "layout", "input_forget"}); !ok) {
        return ok;
    }
    if (c.in.size() > 4 && c.in[4] != nullptr) return fail(c.label + ": sequence lengths are not supported");
    if (c.in.size() > 7 && c.in[7] != nullptr) return fail(c.label + ": peepholes are not supported");
    auto hidden = int_attribute(c, "hidden_size", 0);
    auto layout = int_attribute(c, "layout", 0);
    auto forget = int_attribute(c, "input_forget", 0);
    if (!hidden) return fail(hidden.error());
    if (!layout) return fail(layout.error());
    if (!forget) return fail(forget.error());
    if (*layout != 0 || *forget != 0) return fail(c.label + ": only the default layout without coupled gates");
    if (const Attribute* a = attribute(c, "direction"); a != nullptr && a->s != "forward") {
        return fail(c.label + ": only forward direction is supported, not \"" + a->s + "\"");
    }
    if (const Attribute* a = attribute(c, "activations");
        a != nullptr && a->strings != std::vector<std::string>{"Sigmoid", "Tanh", "Tanh"}) {
        return fail(c.label + ": only the default activations are supported");
    }
    if (auto ok = need_float(c, 0, 3); !ok) return ok;
    if (auto ok = need_float(c, 1, 3); !ok) return ok;
    if (auto ok = need_float(c, 2, 3); !ok) return ok;
    const auto& x = c.in[0]->shape;
    const std::int64_t h = *hidden;
    const std::int64_t seq = x[0];
    const std::int64_t batch = x[1];
    const std::int64_t input = x[2];
    // An absent optional input passes; a present one must be float with exactly the expected
    // shape.
    auto expect = [&](std::size_t i, std::vector<std::int64_t> shape) -> Status {
        if (c.in.size() <= i || c.in[i] == nullptr) return {};
        if (auto ok = need_float(c, i); !ok) return ok;
        if (c.in[i]->shape != shape) {
            return fail(c.label + ": input " + std::to_string(i) + " is " + shape_text(c.in[i]->shape) +
                        ", expected " + shape_text(shape));
        }
        return {};
    };
    if (h < 1 || h > max_extent) return fail(c.label + ": hidden_size " + std::to_string(h) + " is out of range");
    for (auto [i, shape] : {std::pair<std::size_t, std::vector<std::int64_t>>{1, {1, 4 * h, input}},
                            {2, {1, 4 * h, h}}, {3, {1, 8 * h}}, {5, {1, batch, h}}, {6, {1, batch, h}}}) {
        if (auto ok = expect(i, shape); !ok) return ok;
    }
    // An absent input becomes an empty Ref and reaches lstm as null, which kernels.h reads as zero
    // state or no bias.
    auto ref = [&](std::size_t i) { return c.in.size() > i && c.in[i] != nullptr ? c.in[i]->ref : Plan::Ref{}; };
    LstmShape shape{static_cast<std::size_t>(seq), static_cast<std::size_t>(batch), static_cast<std::size_t>(input),
                    static_cast<std::size_t>(h)};
    // All three results always get a place; the recurrence runs in Y_h and Y_c.
    return emit(c, Plan::LstmStep{shape}, {c.in[0]->ref, c.in[1]->ref, c.in[2]->ref, ref(3), ref(5), ref(6)},
                {{seq, 1, batch, h}, {1, batch, h}, {1, batch, h}}, lstm_scratch(shape));
}

PlanBuilder::Status PlanBuilder::add_node(const Node& node, std::size_t index) {
    // The label carries the node's position in the file, so every message names the node as it was
    // decoded. Empty input names become null entries that keep later inputs in place.
    Context c{node, "node " + std::to_string(index) + " (" + node.op_type + ")", {}};
    if (!node.domain.empty() && node.domain != "ai.onnx") {
        return fail(c.label + ": operator domain \"" + node.domain + "\" is not supported");
    }
    for (const std::string& name : node.inputs) {
        if (name.empty()) {
            c.in.push_back(nullptr);
            continue;
        }
        // Ordered after its producer, yet absent: the producer names more
        // results than its operator gives.
        auto found = values_.find(name);
        if (found == values_.end()) {
            return fail(c.label + ": input " + std::to_string(c.in.size()) + " (\"" + name + "\") is never computed");
        }
        c.in.push_back(&found->second);
    }
    const std::string& op = node.op_type;
    if (op == "Constant") return op_constant(c);
    // Identity shares its input's storage; its attributes are not checked.
    if (op == "Identity") {
        if (auto ok = need_inputs(c, 1, 1); !ok) return ok;
        return op_alias(c, c.in[0]->shape);
    }
    if (op == "Reshape") return op_reshape(c);
    if (op == "Unsqueeze") return op_unsqueeze(c);
    if (op == "Squeeze") return op_squeeze(c);
    if (op == "Pad") return op_pad(c);
    if (op == "Conv") return op_conv(c);
    if (op == "Slice") return op_slice(c);
    if (op == "Transpose") return op_transpose(c);
    if (op == "Sqrt") return op_unary(c, Unary::sqrt);
    if (op == "Relu") return op_unary(c, Unary::relu);
    if (op == "Sigmoid") return op_unary(c, Unary::sigmoid);
    if (op == "Add") return op_binary(c, Binary::add);
    if (op == "Mul") return op_binary(c, Binary::mul);
    if (op == "LSTM") return op_lstm(c);
    return fail(c.label + ": operator \"" + op + "\" is not supported");
}

// Outputs are recorded in graph order. An output that folded to a constant points into the plan's
// constants, and integer outputs are refused.
PlanBuilder::Status PlanBuilder::finish_outputs(const Graph& graph) {
    if (graph.outputs.empty()) return fail("the graph has no outputs");
    for (const ValueInfo& info : graph.outputs) {
        auto found = values_.find(info.name);
        if (found == values_.end()) return fail("output \"" + info.name + "\" is never computed");
        const Value& v = found->second;
        if (v.type != ElementType::float32) return fail("output \"" + info.name + "\" is not float");
        plan_.outputs_.push_back({info.name, v.shape, v.ref, *element_count(v.shape)});
    }
    return {};
}

// A backward pass keyed by arena offset: a step is kept when any of its outputs is needed, and
// then its run-time inputs become needed. Input offsets can end up needed even though no step
// writes them, which removes nothing.
void PlanBuilder::drop_dead_steps() {
    std::set<std::size_t> needed;
    for (const Plan::Slot& out : plan_.outputs_) {
        if (!out.ref.constant) needed.insert(out.ref.offset);
    }
    std::vector<Plan::Step> kept;
    for (auto step = plan_.steps_.rbegin(); step != plan_.steps_.rend(); ++step) {
        bool used = std::any_of(step->outputs.begin(), step->outputs.end(),
                                [&](const Plan::Ref& r) { return needed.contains(r.offset); });
        if (!used) continue;
        for (const Plan::Ref& r : step->inputs) {
            if (r.present && !r.constant) needed.insert(r.offset);
        }
        kept.push_back(std::move(*step));
    }
    std::reverse(kept.begin(), kept.end());
    plan_.steps_ = std::move(kept);
}

// The phases must run in this order: header checks, weights and inputs, node order, reader counts,
// node translation, outputs, then the pruning of dead steps.
std::expected<void, std::string> PlanBuilder::build(const ModelFile& model, std::span<const InputFact> facts) {
    if (auto ok = check_header(model); !ok) return ok;
    if (auto ok = add_inputs(model.graph, facts); !ok) return ok;
    auto nodes = order(model.graph);
    if (!nodes) return fail(nodes.error());
    for (const Node& node : model.graph.nodes) {
        for (const std::string& in : node.inputs) ++readers_[in];
    }
    for (const ValueInfo& out : model.graph.outputs) ++readers_[out.name];
    for (const Node* node : *nodes) {
        // The node's index in the file is recovered from its address, since order returns pointers
        // into graph.nodes.
        const auto index = static_cast<std::size_t>(node - model.graph.nodes.data());
        if (auto ok = add_node(*node, index); !ok) return ok;
    }
    if (auto ok = finish_outputs(model.graph); !ok) return ok;
    drop_dead_steps();
    return {};
}

// Absent refs become null pointers. Every kind other than the five named ones is handled by the
// final branch as a strided copy.
void Plan::execute(const Step& step, float* arena) const {
    auto at = [&](const Ref& r) -> const float* {
        if (!r.present) return nullptr;
        return r.constant ? constants_.data() + r.offset : arena + r.offset;
    };
    float* out0 = arena + step.outputs[0].offset;
    float* scratch = arena + step.scratch;
    std::visit(
        [&](const auto& kind) {
            using K = std::decay_t<decltype(kind)>;
            if constexpr (std::is_same_v<K, PadStep>) {
                pad_reflect(at(step.inputs[0]), kind.rows, kind.width, kind.before, kind.after, out0);
            } else if constexpr (std::is_same_v<K, ConvStep>) {
                conv1d(kind.shape, at(step.inputs[0]), at(step.inputs[1]), at(step.inputs[2]), scratch, out0);
            } else if constexpr (std::is_same_v<K, LstmStep>) {
                // LSTM is the one kind that writes three results, each at its own output offset.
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

// Checks the scratch size and each input's length, copies the inputs to their offsets in the order
// of inputs_, and runs the steps in order. Constants are read in place and never copied.
std::expected<void, std::string> Plan::run(std::span<float> scratch,
                                           std::span<const std::span<const float>> inputs) const {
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
        std::copy(inputs[i].begin(), inputs[i].end(), scratch.begin() + static_cast<std::ptrdiff_t>(inputs_[i].ref.offset));
    }
    for (const Step& step : steps_) execute(step, scratch.data());
    return {};
}

// i must be an index from find_output. A run-time output points into the given scratch and is
// overwritten by the next run on it; a constant output points into the plan itself.
std::span<const float> Plan::output(std::span<const float> scratch, std::size_t i) const {
    const Slot& slot = outputs_[i];
    const float* base = slot.ref.constant ? constants_.data() : scratch.data();
    return {base + slot.ref.offset, slot.count};
}

std::expected<Plan, std::string> build_plan(const ModelFile& model, std::span<const InputFact> facts) {
    Plan plan;
    PlanBuilder builder(plan);
    // The plan is filled in place and returned only when the whole build succeeds.
    if (auto ok = builder.build(model, facts); !ok) return fail(ok.error());
    return plan;
}

std::expected<Plan, std::string> load_plan(std::span<const std::uint8_t> bytes, std::span<const InputFact> facts) {
    // Decoding and building share one error channel, so every failure reaches the caller as a
    // single message.
    auto model = decode_model(bytes);
    if (!model) return fail(model.error());
    return build_plan(*model, facts);
}

}  // namespace orlavine::core::onnx

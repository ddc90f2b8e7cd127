/*
 * Builds a Plan from a decoded model. It checks the versions, places weights in the plan's
 * constants and each input fact in scratch memory, and orders the nodes by dependency. It then
 * turns each node into a step through add_node, records the graph outputs, and finally drops the
 * steps that no output needs. values_ maps every name to its shape and place, and readers_ counts
 * how many nodes and graph outputs read each name. Working memory grows only through allocate;
 * emit moves it back when it computes a step ahead of time from constants alone.
 */
#include "core/voice/onnx/plan_builder.h"

#include <set>

namespace orlavine::core::onnx {

using namespace plan_detail;

// Accepts only IR versions from min_ir to max_ir. Only operator sets of the default domain (empty
// or "ai.onnx") are checked, and at least one is required. For example, a model importing only
// operator set 12 is refused.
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

// Weights go in first, so a fact that names a weight is refused below. Each fact must then match a
// declared float input, and every declared input must end up with a value, either from a fact or
// from a weight of the same name.
PlanBuilder::Status PlanBuilder::add_inputs(const Graph& graph, std::span<const InputFact> facts) {
    for (const TensorValue& t : graph.initializers) {
        if (values_.contains(t.name)) return fail("weight \"" + t.name + "\" is defined twice");
        Value v;
        v.type = t.type;
        v.shape = t.dims;
        if (v.shape.size() > max_rank) return fail("weight \"" + t.name + "\" has too many dimensions");
        if (!within_reach(v.shape)) return fail("weight \"" + t.name + "\" is too large");
        // Float weights are appended to constants_. Other weights keep their integers in the Value
        // and no ref, which is what const_ints later reads.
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
                // A negative declared dimension is free. For example, declared [1, -1, 80] fits
                // the fact [1, 200, 80], while the fact [1, 200] fails on rank.
                fits = declared->dims[k] < 0 || declared->dims[k] == fact.shape[k];
            }
            if (!fits) {
                return fail("input \"" + fact.name + "\" is declared " + shape_text(declared->dims) +
                            ", not " + shape_text(fact.shape));
            }
        }
        auto count = element_count(fact.shape);
        // element_count fails on a negative dimension or on more than max_elements elements.
        if (!count || fact.shape.size() > max_rank) return fail("input \"" + fact.name + "\" has a bad shape");
        Value v;
        v.shape = fact.shape;
        v.ref = {.present = true, .constant = false, .offset = allocate(*count)};
        // Checked after allocate has already grown arena_size_. The failure ends the build, so the
        // overshoot never reaches a finished plan.
        if (plan_.arena_size_ > max_arena) return fail("input \"" + fact.name + "\" is too large");
        plan_.inputs_.push_back({fact.name, fact.shape, v.ref, *count});
        values_.emplace(fact.name, std::move(v));
    }
    for (const ValueInfo& info : graph.inputs) {
        if (!values_.contains(info.name)) return fail("input \"" + info.name + "\" is given no shape");
    }
    return {};
}

// Also refuses a name defined twice, including a node output that reuses a weight or input name;
// empty output names are skipped. A node whose inputs are all known, or not produced by any node,
// is ready at once. Names that nothing produces are caught by the check further on.
std::expected<std::vector<const Node*>, std::string> PlanBuilder::order(const Graph& graph) {
    // Kahn's algorithm over value names; a node is ready once every input it
    // names is known.
    std::set<std::string, std::less<>> known;
    for (const auto& [name, value] : values_) known.insert(name);
    std::set<std::string, std::less<>> produced;
    for (const Node& node : graph.nodes) {
        for (const std::string& out : node.outputs) {
            if (out.empty()) continue;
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
            // For example, a node reading "x" that no node produces gets no pending count. It is
            // ready at once, then skipped at the `defined` check and reported in the loop below.
            if (in.empty() || known.contains(in) || !produced.contains(in)) continue;
            waiting[in].push_back(i);
            ++pending[i];
        }
        if (pending[i] == 0) ready.push_back(i);
    }
    std::vector<const Node*> ordered;
    std::vector<bool> done(graph.nodes.size(), false);
    // Indexed rather than iterated because ready grows inside the loop.
    for (std::size_t next = 0; next < ready.size(); ++next) {
        const Node& node = graph.nodes[ready[next]];
        // A node reading a name nothing defines stays out of the order and is
        // reported below.
        const bool defined = std::all_of(node.inputs.begin(), node.inputs.end(), [&](const std::string& in) {
            return in.empty() || known.contains(in) || produced.contains(in);
        });
        // A skipped node never releases its waiters, so nodes that depend on it stay pending and
        // are reported too.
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
    // known gains the produced names only now, after ordering, so any name left unknown is read by
    // a node that was never ordered.
    for (const Node* node : ordered) {
        for (const std::string& out : node->outputs) {
            if (!out.empty()) known.insert(out);
        }
    }
    // Nodes in a cycle read names that only unordered nodes produce. Those names never become
    // known, so they fail here together with undefined names.
    for (std::size_t i = 0; i < graph.nodes.size(); ++i) {
        if (done[i]) continue;
        for (const std::string& in : graph.nodes[i].inputs) {
            if (!in.empty() && !known.contains(in)) {
                return fail("node " + std::to_string(i) + " (" + graph.nodes[i].op_type + ") reads \"" + in +
                            "\", which nothing defines or which depends on itself");
            }
        }
    }
    // Any node that was left out but reads only known names still leaves the order short, and this
    // catches it.
    if (ordered.size() != graph.nodes.size()) return fail("the graph's nodes cannot be put in order");
    return ordered;
}

// Bump allocation. For example, with arena_size_ at 100, allocate(30) returns 100 and leaves 130.
// allocate(0) returns the current end without growing it.
std::size_t PlanBuilder::allocate(std::size_t floats) {
    std::size_t at = plan_.arena_size_;
    plan_.arena_size_ += floats;
    return at;
}

// An output index past the node's list, or one with an empty name, is dropped without error, which
// is how omitted optional outputs are handled. insert_or_assign cannot clash across nodes, because
// order() already refused names defined twice.
PlanBuilder::Status PlanBuilder::define(const Context& c, std::size_t output, Value value) {
    if (output >= c.node.outputs.size() || c.node.outputs[output].empty()) return {};
    if (value.shape.size() > max_rank) return fail(c.label + ": result has too many dimensions");
    if (!within_reach(value.shape)) return fail(c.label + ": result shape " + shape_text(value.shape) + " is too large");
    values_.insert_or_assign(c.node.outputs[output], std::move(value));
    return {};
}

// Outputs and then the step's own scratch are placed after mark, one after another. Absent inputs
// count as constant, so a step with no present inputs is also computed at build time.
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
    if (plan_.arena_size_ > max_arena) return fail(c.label + ": needs too much working memory");

    const bool all_constant = std::all_of(step.inputs.begin(), step.inputs.end(),
                                          [](const Plan::Ref& r) { return !r.present || r.constant; });
    // For example, multiplying two [4] weights runs here once. It appends 4 floats to constants_,
    // and no step is kept.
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
        // The offsets from mark onward are handed out again. No kept step refers to them, because
        // this step's results now live in constants_.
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

// Only the first min inputs must be present; later optional ones may be null. The node must also
// name its first output.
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

// rank 0 means any rank. c.in[i] must not be null.
PlanBuilder::Status PlanBuilder::need_float(const Context& c, std::size_t i, std::size_t rank) {
    const Value* v = c.in[i];
    if (v->type != ElementType::float32) return fail(c.label + ": input " + std::to_string(i) + " must be float");
    if (rank != 0 && v->shape.size() != rank) {
        return fail(c.label + ": input " + std::to_string(i) + " must have " + std::to_string(rank) +
                    " dimensions, not " + shape_text(v->shape));
    }
    return {};
}

// Only int64 values of rank 0 or 1 are accepted; their integers are returned as stored.
std::expected<std::vector<std::int64_t>, std::string> PlanBuilder::const_ints(const Context& c, std::size_t i) {
    const Value* v = c.in[i];
    if (v->type != ElementType::int64 || v->shape.size() > 1) {
        return fail(c.label + ": input " + std::to_string(i) + " must be a constant list of integers");
    }
    return v->ints;
}

// The first attribute with that name wins; later duplicates are ignored.
const Attribute* PlanBuilder::attribute(const Context& c, std::string_view name) {
    for (const Attribute& a : c.node.attributes) {
        if (a.name == name) return &a;
    }
    return nullptr;
}

// An attribute outside names fails the node rather than being ignored.
PlanBuilder::Status PlanBuilder::only_attributes(const Context& c, std::initializer_list<std::string_view> names) {
    for (const Attribute& a : c.node.attributes) {
        if (std::find(names.begin(), names.end(), a.name) == names.end()) {
            return fail(c.label + ": attribute \"" + a.name + "\" is not supported");
        }
    }
    return {};
}

// An absent attribute gives the fallback; a present one of the wrong type is an error.
// ints_attribute below follows the same rule.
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

// A slice along time that is the only reader of a convolution's result needs
// no copy: the convolution computes just those positions, into its own result.
bool PlanBuilder::fold_slice_into_conv(Context& c, std::int64_t axis, std::int64_t start, std::int64_t count) {
    // Axis 2 is time. The result must be in scratch and have exactly one reader, where a graph
    // output also counts as a reader.
    const Value& in = *c.in[0];
    if (axis != 2 || in.ref.constant || readers_[c.node.inputs[0]] != 1) return false;
    // Another name for the same result (Identity, Reshape...) has readers of
    // its own that need the whole of it.
    const auto aliases = std::count_if(values_.begin(), values_.end(), [&](const auto& entry) {
        const Plan::Ref& r = entry.second.ref;
        return r.present && !r.constant && r.offset == in.ref.offset;
    });
    if (aliases != 1) return false;
    // The newest step whose first output starts at this offset decides. For example, a conv with
    // first 0 and out_length 100, sliced from start 10 for count 80, becomes first 10 and
    // out_length 80.
    for (auto step = plan_.steps_.rbegin(); step != plan_.steps_.rend(); ++step) {
        if (step->outputs.empty() || step->outputs[0].offset != in.ref.offset) continue;
        auto* conv = std::get_if<Plan::ConvStep>(&step->kind);
        // A producer that is not a convolution, or whose length no longer matches the value's time
        // dimension, leaves the slice to be copied.
        if (conv == nullptr || conv->shape.out_length != static_cast<std::size_t>(in.shape[2])) return false;
        conv->shape.first += static_cast<std::size_t>(start);
        conv->shape.out_length = static_cast<std::size_t>(count);
        return true;
    }
    return false;
}

// An output may be a constant or an input fact, in which case no step computes it.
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

// Works backward from the outputs' scratch offsets, comparing start offsets only. Each step that
// writes a needed offset is kept, and its scratch inputs become needed in turn. For example, with
// A feeding B feeding C and only B an output, C is dropped while B and A are kept.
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
    // kept was filled newest first; reversing it restores run order.
    std::reverse(kept.begin(), kept.end());
    plan_.steps_ = std::move(kept);
}

// readers_ is filled before any add_node, so fold_slice_into_conv sees the full count of every
// value's readers.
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
        // ordered holds pointers into graph.nodes, so the difference gives the node's index there.
        const auto index = static_cast<std::size_t>(node - model.graph.nodes.data());
        if (auto ok = add_node(*node, index); !ok) return ok;
    }
    if (auto ok = finish_outputs(model.graph); !ok) return ok;
    drop_dead_steps();
    return {};
}

// The builder fills plan through a reference; on failure the partly built plan is discarded.
std::expected<Plan, std::string> build_plan(const ModelFile& model, std::span<const InputFact> facts) {
    Plan plan;
    PlanBuilder builder(plan);
    if (auto ok = builder.build(model, facts); !ok) return fail(ok.error());
    return plan;
}

// A decoding error is passed on unchanged.
std::expected<Plan, std::string> load_plan(std::span<const std::uint8_t> bytes, std::span<const InputFact> facts) {
    auto model = decode_model(bytes);
    if (!model) return fail(model.error());
    return build_plan(*model, facts);
}

}  // namespace orlavine::core::onnx

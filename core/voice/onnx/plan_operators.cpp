/*
 * Translates graph nodes into plan steps. add_node resolves each named input to an already defined
 * value, keeping a null entry for an omitted optional input, and dispatches on the operator type
 * to one op_ handler. Each handler checks its input count, allowed attributes, element types and
 * shapes, then produces its result in one of two ways. It either defines the output as a value
 * with no run-time work (constants, identity, reshape, squeeze, unsqueeze and folded slices), or
 * emits a step carrying its inputs' refs, output shapes and a scratch size. Float constants are
 * appended to the plan's shared pool and referenced by offset. The first failed check returns an
 * error prefixed with the node's label.
 */
#include "core/voice/onnx/plan_builder.h"

#include <numeric>

namespace orlavine::core::onnx {

using namespace plan_detail;

PlanBuilder::Status PlanBuilder::op_constant(Context& c) {
    if (auto ok = need_inputs(c, 0, 0); !ok) return ok;
    if (auto ok = only_attributes(c, {"value"}); !ok) return ok;
    const Attribute* a = attribute(c, "value");
    if (a == nullptr || !a->t) return fail(c.label + ": needs a tensor \"value\"");
    Value v;
    v.type = a->t->type;
    v.shape = a->t->dims;
    if (v.type == ElementType::float32) {
        // The size check runs before the insert, so a rejected tensor leaves the pool unchanged;
        // max_constants bounds the whole pool, not one tensor.
        if (plan_.constants_.size() + a->t->floats.size() > max_constants) return fail(c.label + ": too large");
        // The offset is the pool size before the insert, which is where this tensor's first float
        // lands; for example, with 100 floats already pooled the tensor starts at offset 100.
        v.ref = {.present = true, .constant = true, .offset = plan_.constants_.size()};
        plan_.constants_.insert(plan_.constants_.end(), a->t->floats.begin(), a->t->floats.end());
    } else {
        // Non-float tensors take no pool space: their integers stay on the value, and its ref is
        // left as constructed.
        v.ints = a->t->ints;
    }
    return define(c, 0, std::move(v));
}

PlanBuilder::Status PlanBuilder::op_alias(Context& c, std::vector<std::int64_t> shape) {
    // Same elements in the same order under another shape: no work at run time.
    Value v = *c.in[0];
    // The ref is copied unchanged, so the result reads the same storage as the input; each caller
    // keeps the element count equal.
    v.shape = std::move(shape);
    return define(c, 0, std::move(v));
}

PlanBuilder::Status PlanBuilder::op_reshape(Context& c) {
    if (auto ok = need_inputs(c, 2, 2); !ok) return ok;
    if (auto ok = only_attributes(c, {"allowzero"}); !ok) return ok;
    auto target = const_ints(c, 1);
    if (!target) return fail(target.error());
    auto allowzero = int_attribute(c, "allowzero", 0);
    if (!allowzero) return fail(allowzero.error());
    const auto& in = c.in[0]->shape;
    const std::size_t count = *element_count(in);
    std::vector<std::int64_t> shape;
    std::optional<std::size_t> infer;
    // known is the product of the resolved target dimensions, with the -1 slot counted as 1 until
    // it is inferred.
    std::size_t known = 1;
    for (std::size_t k = 0; k < target->size(); ++k) {
        std::int64_t d = (*target)[k];
        // With allowzero at 0, a 0 in the target copies the input dimension at the same index;
        // with allowzero set, a 0 stays a real zero-length dimension.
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
        // The bound is checked before multiplying so the product never exceeds max_elements; a
        // zero dimension skips the division and makes known 0.
        if (d != 0 && known > max_elements / static_cast<std::size_t>(d)) return fail(c.label + ": shape too large");
        known *= static_cast<std::size_t>(d);
    }
    if (infer) {
        // Example: input [2,3,4] (24 elements) reshaped to [4,-1] gives known 4, so the -1 becomes
        // 24/4 = 6. A zero among the other dimensions makes known 0, and the -1 cannot be
        // inferred.
        if (known == 0 || count % known != 0) return fail(c.label + ": cannot infer the -1 dimension");
        shape[*infer] = static_cast<std::int64_t>(count / known);
        known = count;
    }
    // Without a -1, the product must match exactly; for example, [2,3,4] to [5,5] fails because 25
    // differs from 24.
    if (known != count) {
        return fail(c.label + ": cannot reshape " + shape_text(in) + " to " + shape_text(*target));
    }
    return op_alias(c, std::move(shape));
}

PlanBuilder::Status PlanBuilder::op_unsqueeze(Context& c) {
    if (auto ok = need_inputs(c, 2, 2); !ok) return ok;
    if (auto ok = only_attributes(c, {}); !ok) return ok;
    auto axes = const_ints(c, 1);
    if (!axes) return fail(axes.error());
    const auto& in = c.in[0]->shape;
    // Axes are normalized against the output rank, which is the input rank plus one for each
    // inserted axis.
    auto normal = normal_axes(*axes, in.size() + axes->size());
    if (!normal) return fail(c.label + ": bad axes");
    std::vector<std::int64_t> shape;
    std::size_t next = 0;
    // Walks the output positions in order: a listed axis gets a 1 and any other position takes the
    // next input dimension. For example, [3,4] with axes [0,-1] has output rank 4, axes 0 and 3,
    // and shape [1,3,4,1].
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
    // With the axes input omitted or given an empty name, every dimension of size 1 is removed.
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
            // A listed axis must have size 1; squeezing axis 1 of [1,3] fails.
            if (in[k] != 1) return fail(c.label + ": cannot remove a dimension of " + std::to_string(in[k]));
        } else {
            shape.push_back(in[k]);
        }
    }
    return op_alias(c, std::move(shape));
}

PlanBuilder::Status PlanBuilder::op_pad(Context& c) {
    if (auto ok = need_inputs(c, 2, 4); !ok) return ok;
    if (auto ok = only_attributes(c, {"mode"}); !ok) return ok;
    if (auto ok = need_float(c, 0); !ok) return ok;
    const Attribute* mode = attribute(c, "mode");
    // An absent mode attribute means constant padding, which is refused along with every mode
    // other than reflect.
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
        // Given axes must already equal their normal_axes form, so any other spelling of the same
        // axes is refused.
        if (!normal || *normal != *given) return fail(c.label + ": bad axes");
        axes = *given;
    }
    // The pads hold every axis's begin amount first, then every end amount, so axis k's pair sits
    // at k and k + axes.size().
    if (pads->size() != 2 * axes.size()) return fail(c.label + ": needs two pads per axis");
    std::int64_t before = 0;
    std::int64_t after = 0;
    for (std::size_t k = 0; k < axes.size(); ++k) {
        std::int64_t b = (*pads)[k];
        std::int64_t e = (*pads)[k + axes.size()];
        if (b < 0 || e < 0) return fail(c.label + ": negative padding is not supported");
        // Only the last axis may carry nonzero padding. If it is not among the axes, before and
        // after stay 0.
        if (axes[k] != static_cast<std::int64_t>(rank - 1)) {
            if (b != 0 || e != 0) return fail(c.label + ": only the last axis can be padded");
            continue;
        }
        before = b;
        after = e;
    }
    const std::int64_t width = in.back();
    // Reflect padding mirrors interior samples without repeating the edge, so each side must be
    // shorter than the row; a width of 4 allows at most 3 on either side.
    if (before >= width || after >= width) {
        return fail(c.label + ": reflect padding of " + std::to_string(std::max(before, after)) +
                    " needs more than " + std::to_string(width) + " samples");
    }
    std::vector<std::int64_t> shape = in;
    shape.back() = before + width + after;
    // All leading dimensions fold into rows; for example, [2,3,10] padded by 2 and 3 gives 6 rows
    // of width 10 and output [2,3,15], with no scratch.
    Plan::PadStep step{*element_count(in) / static_cast<std::size_t>(width), static_cast<std::size_t>(width),
                       static_cast<std::size_t>(before), static_cast<std::size_t>(after)};
    return emit(c, step, {c.in[0]->ref}, {shape}, 0);
}

PlanBuilder::Status PlanBuilder::op_conv(Context& c) {
    if (auto ok = need_inputs(c, 2, 3); !ok) return ok;
    if (auto ok = only_attributes(c, {"auto_pad", "dilations", "group", "kernel_shape", "pads", "strides"}); !ok) {
        return ok;
    }
    // The bias (input 2) passes 1 where the data and weight pass 3, matching a bias of [w[0]] and
    // 3-D data and weight. An empty bias name is skipped.
    for (std::size_t i = 0; i < c.in.size(); ++i) {
        if (c.in[i] == nullptr) continue;
        if (auto ok = need_float(c, i, i == 2 ? 1 : 3); !ok) return ok;
    }
    if (const Attribute* a = attribute(c, "auto_pad"); a != nullptr && a->s != "NOTSET") {
        return fail(c.label + ": automatic padding is not supported");
    }
    const auto& x = c.in[0]->shape;
    const auto& w = c.in[1]->shape;
    auto group = int_attribute(c, "group", 1);
    // Defaults describe the 1-D case: the kernel comes from the weight's last dimension, with unit
    // stride and dilation and no padding.
    auto kernel = ints_attribute(c, "kernel_shape", {w[2]});
    auto strides = ints_attribute(c, "strides", {1});
    auto pads = ints_attribute(c, "pads", {0, 0});
    auto dilations = ints_attribute(c, "dilations", {1});
    if (!group) return fail(group.error());
    if (!kernel) return fail(kernel.error());
    if (!strides) return fail(strides.error());
    if (!pads) return fail(pads.error());
    if (!dilations) return fail(dilations.error());
    // Any attribute sized for more than one spatial axis, or a kernel_shape that differs from the
    // weight's, is refused here.
    if (*kernel != std::vector<std::int64_t>{w[2]} || strides->size() != 1 || pads->size() != 2 ||
        dilations->size() != 1) {
        return fail(c.label + ": only 1-D convolution is supported");
    }
    const std::int64_t g = *group;
    const std::int64_t s = (*strides)[0];
    const std::int64_t d = (*dilations)[0];
    const std::int64_t pb = (*pads)[0];
    const std::int64_t pe = (*pads)[1];
    // Bounds each attribute by max_extent and checks grouping. Input channels x[1] must equal w[1]
    // * g, and both x[1] and w[0] must divide by g; for example, x [1,8,100] with w [16,4,3] needs
    // g = 2.
    if (g < 1 || g > max_extent || s < 1 || d < 1 || pb < 0 || pe < 0 || s > max_extent || d > max_extent || pb > max_extent ||
        pe > max_extent || w[2] < 1 || x[1] % g != 0 || w[0] % g != 0 ||
        w[1] * g != x[1]) {
        return fail(c.label + ": weight " + shape_text(w) + " does not fit input " + shape_text(x));
    }
    if (c.in.size() == 3 && c.in[2] != nullptr && c.in[2]->shape != std::vector<std::int64_t>{w[0]}) {
        return fail(c.label + ": bias must be [" + std::to_string(w[0]) + "]");
    }
    // span is the reach of the dilated kernel; kernel 3 with dilation 2 covers 5 samples.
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
    // Only the leading pad is stored; the trailing pad matters only through out_length.
    shape.pad_begin = static_cast<std::size_t>(pb);
    shape.dilation = static_cast<std::size_t>(d);
    shape.groups = static_cast<std::size_t>(g);
    // Length 100 with pads 1 and 1, span 5 and stride 2 gives (102 - 5) / 2 + 1 = 49 outputs.
    shape.out_length = static_cast<std::size_t>((padded - span) / s + 1);
    std::vector<Plan::Ref> refs{c.in[0]->ref, c.in[1]->ref};
    // An absent bias is passed as a value-initialized Ref, which execute turns into a null
    // pointer.
    refs.push_back(c.in.size() == 3 && c.in[2] != nullptr ? c.in[2]->ref : Plan::Ref{});
    return emit(c, Plan::ConvStep{shape}, std::move(refs),
                {{x[0], w[0], static_cast<std::int64_t>(shape.out_length)}}, conv1d_scratch(shape));
}

PlanBuilder::Status PlanBuilder::op_slice(Context& c) {
    if (auto ok = need_inputs(c, 3, 5); !ok) return ok;
    if (auto ok = only_attributes(c, {}); !ok) return ok;
    if (auto ok = need_float(c, 0); !ok) return ok;
    const auto& in = c.in[0]->shape;
    auto starts = const_ints(c, 1);
    auto ends = const_ints(c, 2);
    if (!starts) return fail(starts.error());
    if (!ends) return fail(ends.error());
    // Without explicit axes the k-th start and end apply to axis k; without steps every step is 1.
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
    // normal_axes only validates here: the loop reads the given axes and maps negative ones
    // itself.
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
        step = std::min(step, std::max<std::int64_t>(dim, 1));  // a longer step takes the same single element
        auto clamp = [dim](std::int64_t v) {
            // Negative indices count from the end, so -1 on a dimension of 10 becomes 9. Below
            // -dim clamps to 0 and past dim clamps to dim.
            if (v < 0) v = v < -dim ? 0 : v + dim;
            return std::min(v, dim);
        };
        const std::int64_t start = clamp((*starts)[k]);
        const std::int64_t end = clamp((*ends)[k]);
        // Counts start, start+step, ... below end; for example, start 1, end 8, step 3 gives
        // (8-1-1)/3+1 = 3 elements (1, 4, 7). An empty or reversed range gives 0.
        shape[axis] = end > start ? (end - start - 1) / step + 1 : 0;
        // The copy begins at the first kept element, and each sliced axis then advances step input
        // elements per output element.
        copy.base += start * in_strides[axis];
        begin[axis] = start;
        copy.in_strides[axis] = in_strides[axis] * step;
    }
    copy.out_dims = to_sizes(shape);
    // A single unit-step slice of a 3-D input is offered to fold_slice_into_conv. If accepted, the
    // value keeps the input's ref under the sliced shape and no step is emitted.
    if (axes.size() == 1 && steps[0] == 1 && in.size() == 3) {
        const auto axis = static_cast<std::size_t>(axes[0] < 0 ? axes[0] + 3 : axes[0]);
        if (fold_slice_into_conv(c, static_cast<std::int64_t>(axis), begin[axis], shape[axis])) {
            return define(c, 0, Value{ElementType::float32, shape, c.in[0]->ref, {}});
        }
    }
    return emit(c, Plan::CopyStep{copy}, {c.in[0]->ref}, {shape}, 0);
}

PlanBuilder::Status PlanBuilder::op_transpose(Context& c) {
    if (auto ok = need_inputs(c, 1, 1); !ok) return ok;
    if (auto ok = only_attributes(c, {"perm"}); !ok) return ok;
    if (auto ok = need_float(c, 0); !ok) return ok;
    const auto& in = c.in[0]->shape;
    std::vector<std::int64_t> reversed(in.size());
    // The default perm reverses the axes, for example [2,1,0] for rank 3.
    std::iota(reversed.rbegin(), reversed.rend(), 0);
    auto perm = ints_attribute(c, "perm", reversed);
    if (!perm) return fail(perm.error());
    auto sorted = normal_axes(*perm, in.size());
    // Refused if normal_axes rejects it, if its length differs from the rank, or if any entry is
    // negative, so -1 is not accepted as an axis here.
    if (!sorted || perm->size() != in.size() || std::any_of(perm->begin(), perm->end(), [](auto p) { return p < 0; })) {
        return fail(c.label + ": perm is not a permutation of the input's axes");
    }
    const auto in_strides = strides_of(in);
    std::vector<std::int64_t> shape;
    StridedCopy copy;
    // Output axis k takes the size and stride of input axis perm[k]. For example, [2,3,4] with
    // strides [12,4,1] and perm [0,2,1] gives shape [2,4,3] read with strides [12,1,4].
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
    // One elementwise step over the flattened element count; the output keeps the input's shape.
    return emit(c, Plan::UnaryStep{op, *element_count(shape)}, {c.in[0]->ref}, {shape}, 0);
}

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
        // A dimension missing on the left counts as 1; for example, a of [3,4] and b of [4] give
        // rank 2, with b's first dimension taken as 1.
        const std::int64_t da = ka >= rank ? a[ka - rank] : 1;
        const std::int64_t db = kb >= rank ? b[kb - rank] : 1;
        if (da != db && da != 1 && db != 1) {
            return fail(c.label + ": shapes " + shape_text(a) + " and " + shape_text(b) + " do not broadcast");
        }
        shape[k] = da == 1 ? db : da;
        // A broadcast dimension keeps stride 0, so one element is reread along it; b of [4]
        // against [3,4] gets strides [0,1].
        if (ka >= rank && da != 1) bs.a_strides[k] = static_cast<std::size_t>(sa[ka - rank]);
        if (kb >= rank && db != 1) bs.b_strides[k] = static_cast<std::size_t>(sb[kb - rank]);
    }
    bs.out_dims = to_sizes(shape);
    // same marks the case with no broadcasting at all, where both inputs already have the output
    // shape.
    bs.same = a == shape && b == shape;
    return emit(c, Plan::BinaryStep{op, bs}, {c.in[0]->ref, c.in[1]->ref}, {shape}, 0);
}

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
    // Only layout 0, with X as [seq, batch, input], and uncoupled input and forget gates are
    // accepted.
    if (*layout != 0 || *forget != 0) return fail(c.label + ": only the default layout without coupled gates");
    if (const Attribute* a = attribute(c, "direction"); a != nullptr && a->s != "forward") {
        return fail(c.label + ": only forward direction is supported, not \"" + a->s + "\"");
    }
    // The activations are compared as one whole list, so any other length or spelling is refused.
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
    auto expect = [&](std::size_t i, std::vector<std::int64_t> shape) -> Status {
        if (c.in.size() <= i || c.in[i] == nullptr) return {};
        if (auto ok = need_float(c, i); !ok) return ok;
        if (c.in[i]->shape != shape) {
            return fail(c.label + ": input " + std::to_string(i) + " is " + shape_text(c.in[i]->shape) +
                        ", expected " + shape_text(shape));
        }
        return {};
    };
    // hidden_size defaults to 0 when absent, and this range check then rejects it.
    if (h < 1 || h > max_extent) return fail(c.label + ": hidden_size " + std::to_string(h) + " is out of range");
    // Expected single-direction shapes: W [1,4h,input], R [1,4h,h], B [1,8h], and initial_h and
    // initial_c [1,batch,h]. For example, h 64 with input 80 needs W [1,256,80]; absent optional
    // inputs pass.
    for (auto [i, shape] : {std::pair<std::size_t, std::vector<std::int64_t>>{1, {1, 4 * h, input}},
                            {2, {1, 4 * h, h}}, {3, {1, 8 * h}}, {5, {1, batch, h}}, {6, {1, batch, h}}}) {
        if (auto ok = expect(i, shape); !ok) return ok;
    }
    // An absent optional input becomes a value-initialized Ref, which is read as a null pointer at
    // run time.
    auto ref = [&](std::size_t i) { return c.in.size() > i && c.in[i] != nullptr ? c.in[i]->ref : Plan::Ref{}; };
    LstmShape shape{static_cast<std::size_t>(seq), static_cast<std::size_t>(batch), static_cast<std::size_t>(input),
                    static_cast<std::size_t>(h)};
    // All three results always get a place; the recurrence runs in Y_h and Y_c.
    return emit(c, Plan::LstmStep{shape}, {c.in[0]->ref, c.in[1]->ref, c.in[2]->ref, ref(3), ref(5), ref(6)},
                {{seq, 1, batch, h}, {1, batch, h}, {1, batch, h}}, lstm_scratch(shape));
}

PlanBuilder::Status PlanBuilder::add_node(const Node& node, std::size_t index) {
    // The label names the node's index and operator and prefixes every error raised while handling
    // it.
    Context c{node, "node " + std::to_string(index) + " (" + node.op_type + ")", {}};
    // An empty domain counts as the default operator set.
    if (!node.domain.empty() && node.domain != "ai.onnx") {
        return fail(c.label + ": operator domain \"" + node.domain + "\" is not supported");
    }
    for (const std::string& name : node.inputs) {
        // An empty name marks an omitted optional input; the null entry keeps later inputs at
        // their positions.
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
    // Identity checks no attributes or element type; it only shares its input's storage under the
    // same shape.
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
    // Any operator not matched above stops the build.
    return fail(c.label + ": operator \"" + op + "\" is not supported");
}

}  // namespace orlavine::core::onnx

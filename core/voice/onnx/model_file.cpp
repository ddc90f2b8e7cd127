/*
 * Decodes the protobuf wire bytes of an ONNX model into the plain records of model_file.h by
 * nested walks. decode_model reads the top-level fields and passes the graph's bytes to
 * decode_graph, which passes nodes, weights and declared inputs and outputs to decode_node,
 * decode_tensor and decode_value_info; decode_attribute and decode_shape sit one level lower. Each
 * decoder is a lambda run by each_field, and the first reader or visitor error ends the walk and
 * becomes the outer result. Field numbers with no case are skipped, while the few features the
 * engine cannot represent fail with a description.
 */
#include "core/voice/onnx/model_file.h"

#include <cstring>
#include <utility>

#include "core/voice/onnx/wire_reader.h"

namespace orlavine::core::onnx {

namespace {

// No tensor in a model this engine runs comes near this; anything larger is
// treated as damage rather than allocated.
constexpr std::int64_t max_tensor_elements = std::int64_t{1} << 26;

using Status = std::expected<void, std::string>;

// The unexpected converts to any std::expected whose error is a string, so Status functions and
// the value-returning decoders can all write `return fail(...)`.
std::unexpected<std::string> fail(std::string text) { return std::unexpected(std::move(text)); }

// A field with a known number but the wrong encoding is an error rather than skipped, so bytes
// meant as one kind of value are never read as another.
Status expect_type(const WireField& f, WireType type, const char* what) {
    if (f.type != type) return fail(std::string(what) + " has the wrong wire type");
    return {};
}

// The field's bytes are copied as they are: no text encoding is checked, and embedded zero bytes
// are kept.
std::string as_string(const WireField& f) { return {reinterpret_cast<const char*>(f.bytes.data()), f.bytes.size()}; }

// Walks every field of a message, handing each to visit(field) -> Status.
template <typename Visit>
Status each_field(std::span<const std::uint8_t> bytes, Visit&& visit) {
    WireReader reader(bytes);
    while (!reader.at_end()) {
        auto field = reader.next();
        if (!field) return fail(field.error());
        // A failing visit returns its own Status unchanged, so an error raised several decoders
        // deep reaches decode_model with its text intact.
        if (auto ok = visit(*field); !ok) return ok;
    }
    return {};
}

// Fields may arrive in any order, so the walk only collects them; the element type, the dimensions
// and the payload are checked against each other afterwards. A raw byte payload (field 9) takes
// precedence over the typed packed lists. Example: dims [2, 3] give 6 elements, so float32 raw
// data must be exactly 24 bytes and int64 raw data exactly 48.
Status decode_tensor(std::span<const std::uint8_t> bytes, TensorValue& out) {
    std::int64_t data_type = 0;
    std::span<const std::uint8_t> raw;
    bool has_raw = false;
    bool external = false;
    std::vector<float> float_data;
    std::vector<std::int64_t> int64_data;
    auto ok = each_field(bytes, [&](const WireField& f) -> Status {
        switch (f.number) {
            case 1: return read_packed_varints(f, out.dims);
            case 2:
                if (auto t = expect_type(f, WireType::varint, "tensor element type"); !t) return t;
                data_type = static_cast<std::int64_t>(f.value);
                return {};
            // Field 3 always fails the whole tensor, and with it the attribute, graph or model
            // that holds it.
            case 3: return fail("segmented tensors are not supported");
            case 4: return read_packed_floats(f, float_data);
            case 7: return read_packed_varints(f, int64_data);
            case 8:
                if (auto t = expect_type(f, WireType::bytes, "tensor name"); !t) return t;
                out.name = as_string(f);
                return {};
            case 9:
                if (auto t = expect_type(f, WireType::bytes, "tensor data"); !t) return t;
                raw = f.bytes;
                has_raw = true;
                return {};
            // Field 13 in any form, or field 14 holding the varint 1, sets external; the refusal
            // waits until after the walk so that its message can name the tensor.
            case 13: external = true; return {};
            case 14:
                if (f.type == WireType::varint && f.value == 1) external = true;
                return {};
            default: return {};
        }
    });
    if (!ok) return ok;
    // The label is built after the walk because the name field may come after the dimensions or
    // the data.
    const std::string label = "tensor \"" + out.name + "\"";
    if (external) return fail(label + " keeps its data outside the model file");
    std::int64_t count = 1;
    for (std::int64_t d : out.dims) {
        if (d < 0) return fail(label + " has a negative dimension");
        // The bound is tested before multiplying, so count never exceeds 2^26 and the product
        // cannot overflow. Example: dims [8192, 8192] reach exactly 2^26 and pass; [8192, 8193]
        // fail because 8192 > 2^26 / 8193 = 8191. A zero dimension skips the test and makes count
        // 0.
        if (d != 0 && count > max_tensor_elements / d) return fail(label + " is too large");
        count *= d;
    }
    if (count > max_tensor_elements) return fail(label + " is too large");
    const auto n = static_cast<std::size_t>(count);
    if (data_type == static_cast<std::int64_t>(ElementType::float32)) {
        out.type = ElementType::float32;
        if (has_raw) {
            // Raw bytes are copied in host byte order and must match the element count exactly; an
            // empty tensor skips memcpy, since an empty span's pointer may be null.
            if (raw.size() != n * sizeof(float)) {
                return fail(label + " holds " + std::to_string(raw.size()) + " bytes for " + std::to_string(n) +
                            " floats");
            }
            out.floats.resize(n);
            if (n != 0) std::memcpy(out.floats.data(), raw.data(), raw.size());
        } else {
            // Without raw data, the packed float list must hold exactly one value per element and
            // is moved in whole.
            if (float_data.size() != n) return fail(label + " holds the wrong number of floats");
            out.floats = std::move(float_data);
        }
        return {};
    }
    if (data_type == static_cast<std::int64_t>(ElementType::int64)) {
        out.type = ElementType::int64;
        if (has_raw) {
            if (raw.size() != n * sizeof(std::int64_t)) {
                return fail(label + " holds " + std::to_string(raw.size()) + " bytes for " + std::to_string(n) +
                            " integers");
            }
            out.ints.resize(n);
            if (n != 0) std::memcpy(out.ints.data(), raw.data(), raw.size());
        } else {
            if (int64_data.size() != n) return fail(label + " holds the wrong number of integers");
            out.ints = std::move(int64_data);
        }
        return {};
    }
    // Every other element type is refused, and the message gives its number as found in the file.
    return fail(label + " has element type " + std::to_string(data_type) +
                "; only 32-bit float (1) and 64-bit integer (7) are supported");
}

// Fills whichever value members the fields carry and leaves the rest at their defaults. The
// declared type (field 20) is kept as read, except that any graph field forces
// AttributeType::graph after the walk, whatever order the fields came in. The subgraph's own bytes
// are never decoded.
Status decode_attribute(std::span<const std::uint8_t> bytes, Attribute& out) {
    bool has_graph = false;
    auto ok = each_field(bytes, [&](const WireField& f) -> Status {
        switch (f.number) {
            case 1:
                if (auto t = expect_type(f, WireType::bytes, "attribute name"); !t) return t;
                out.name = as_string(f);
                return {};
            case 2: {
                if (auto t = expect_type(f, WireType::fixed32, "float attribute"); !t) return t;
                std::vector<float> one;
                if (auto r = read_packed_floats(f, one); !r) return r;
                // A fixed32 field carries a single float, and the first decoded value is taken.
                out.f = one.front();
                return {};
            }
            case 3:
                if (auto t = expect_type(f, WireType::varint, "integer attribute"); !t) return t;
                out.i = static_cast<std::int64_t>(f.value);
                return {};
            case 4:
                if (auto t = expect_type(f, WireType::bytes, "string attribute"); !t) return t;
                out.s = as_string(f);
                return {};
            case 5: {
                if (auto t = expect_type(f, WireType::bytes, "tensor attribute"); !t) return t;
                TensorValue tensor;
                if (auto r = decode_tensor(f.bytes, tensor); !r) return r;
                out.t = std::move(tensor);
                return {};
            }
            // Graph fields are only noted; their bodies are skipped.
            case 6: case 11: has_graph = true; return {};
            case 7: return read_packed_floats(f, out.floats);
            case 8: return read_packed_varints(f, out.ints);
            case 9:
                if (auto t = expect_type(f, WireType::bytes, "string list attribute"); !t) return t;
                // Each string field adds one element, so repeated fields build the list in file
                // order.
                out.strings.push_back(as_string(f));
                return {};
            case 10: case 22: case 23: return fail("attribute lists of tensors are not supported");
            case 20:
                if (auto t = expect_type(f, WireType::varint, "attribute type"); !t) return t;
                // The number is cast through int32 and kept as is, even when it names none of the
                // enum's values.
                out.type = static_cast<AttributeType>(static_cast<std::int32_t>(f.value));
                return {};
            case 21: return fail("attribute references belong to functions, which are not supported");
            default: return {};
        }
    });
    if (!ok) return ok;
    if (has_graph) out.type = AttributeType::graph;
    return {};
}

// Input and output names (fields 1 and 2) repeat and are appended in file order, so each input
// keeps its position; an empty name is kept as a placeholder for an omitted optional input.
Status decode_node(std::span<const std::uint8_t> bytes, Node& out) {
    return each_field(bytes, [&](const WireField& f) -> Status {
        switch (f.number) {
            case 1: case 2: case 3: case 4: case 7: {
                if (auto t = expect_type(f, WireType::bytes, "node text field"); !t) return t;
                std::string text = as_string(f);
                if (f.number == 1) out.inputs.push_back(std::move(text));
                else if (f.number == 2) out.outputs.push_back(std::move(text));
                else if (f.number == 3) out.name = std::move(text);
                else if (f.number == 4) out.op_type = std::move(text);
                else out.domain = std::move(text);
                return {};
            }
            case 5: {
                if (auto t = expect_type(f, WireType::bytes, "node attribute"); !t) return t;
                Attribute attribute;
                if (auto r = decode_attribute(f.bytes, attribute); !r) return r;
                out.attributes.push_back(std::move(attribute));
                return {};
            }
            default: return {};
        }
    });
}

// has_shape is set before any dimension is read, so an empty shape message records a rank-0 shape
// rather than no shape. Each dimension starts at -1 and stays -1 unless it holds a value field, so
// symbolic or missing dimensions read as -1.
Status decode_shape(std::span<const std::uint8_t> bytes, ValueInfo& out) {
    out.has_shape = true;
    return each_field(bytes, [&](const WireField& f) -> Status {
        if (f.number != 1) return {};
        if (auto t = expect_type(f, WireType::bytes, "shape dimension"); !t) return t;
        std::int64_t dim = -1;
        auto ok = each_field(f.bytes, [&](const WireField& d) -> Status {
            if (d.number == 1) {
                if (auto t = expect_type(d, WireType::varint, "dimension value"); !t) return t;
                dim = static_cast<std::int64_t>(d.value);
                if (dim < 0) return fail("negative dimension in a declared shape");
            }
            return {};
        });
        if (!ok) return ok;
        out.dims.push_back(dim);
        return {};
    });
}

// Three nested walks: the value's type, then the tensor type inside it, then the element type and
// shape inside that. A type with no tensor field leaves element_type at 0.
Status decode_value_info(std::span<const std::uint8_t> bytes, ValueInfo& out) {
    return each_field(bytes, [&](const WireField& f) -> Status {
        if (f.number == 1) {
            if (auto t = expect_type(f, WireType::bytes, "value name"); !t) return t;
            out.name = as_string(f);
            return {};
        }
        if (f.number != 2) return {};
        if (auto t = expect_type(f, WireType::bytes, "value type"); !t) return t;
        return each_field(f.bytes, [&](const WireField& type) -> Status {
            if (type.number != 1) return {};  // not a plain tensor: element_type stays 0
            if (auto t = expect_type(type, WireType::bytes, "tensor type"); !t) return t;
            return each_field(type.bytes, [&](const WireField& tensor) -> Status {
                if (tensor.number == 1) {
                    if (auto t = expect_type(tensor, WireType::varint, "element type"); !t) return t;
                    out.element_type = static_cast<std::int32_t>(tensor.value);
                    return {};
                }
                if (tensor.number == 2) {
                    if (auto t = expect_type(tensor, WireType::bytes, "tensor shape"); !t) return t;
                    return decode_shape(tensor.bytes, out);
                }
                return {};
            });
        });
    });
}

Status decode_graph(std::span<const std::uint8_t> bytes, Graph& out) {
    return each_field(bytes, [&](const WireField& f) -> Status {
        switch (f.number) {
            case 1: {
                if (auto t = expect_type(f, WireType::bytes, "graph node"); !t) return t;
                Node node;
                // The prefix is the count of nodes already decoded, which is this node's position
                // in the file.
                if (auto r = decode_node(f.bytes, node); !r) return fail("node " + std::to_string(out.nodes.size()) + ": " + r.error());
                out.nodes.push_back(std::move(node));
                return {};
            }
            case 2:
                if (auto t = expect_type(f, WireType::bytes, "graph name"); !t) return t;
                out.name = as_string(f);
                return {};
            case 5: {
                if (auto t = expect_type(f, WireType::bytes, "graph weight"); !t) return t;
                TensorValue tensor;
                if (auto r = decode_tensor(f.bytes, tensor); !r) return r;
                out.initializers.push_back(std::move(tensor));
                return {};
            }
            case 11: case 12: {
                if (auto t = expect_type(f, WireType::bytes, "graph input or output"); !t) return t;
                ValueInfo info;
                if (auto r = decode_value_info(f.bytes, info); !r) return r;
                (f.number == 11 ? out.inputs : out.outputs).push_back(std::move(info));
                return {};
            }
            case 15: return fail("sparse weights are not supported");
            default: return {};
        }
    });
}

}  // namespace

// Reads the IR version, the operator-set imports in file order and exactly one graph; errors from
// any depth gain a common prefix.
std::expected<ModelFile, std::string> decode_model(std::span<const std::uint8_t> bytes) {
    ModelFile model;
    bool has_graph = false;
    auto ok = each_field(bytes, [&](const WireField& f) -> Status {
        switch (f.number) {
            case 1:
                if (auto t = expect_type(f, WireType::varint, "IR version"); !t) return t;
                model.ir_version = static_cast<std::int64_t>(f.value);
                return {};
            case 7:
                if (auto t = expect_type(f, WireType::bytes, "graph"); !t) return t;
                // A second graph is refused rather than merged with or replacing the first.
                if (has_graph) return fail("more than one graph");
                has_graph = true;
                return decode_graph(f.bytes, model.graph);
            case 8: {
                if (auto t = expect_type(f, WireType::bytes, "operator set"); !t) return t;
                OperatorSet set;
                auto r = each_field(f.bytes, [&](const WireField& g) -> Status {
                    if (g.number == 1) {
                        if (auto t = expect_type(g, WireType::bytes, "operator set domain"); !t) return t;
                        set.domain = as_string(g);
                    } else if (g.number == 2) {
                        if (auto t = expect_type(g, WireType::varint, "operator set version"); !t) return t;
                        set.version = static_cast<std::int64_t>(g.value);
                    }
                    return {};
                });
                if (!r) return r;
                model.operator_sets.push_back(std::move(set));
                return {};
            }
            default: return {};
        }
    });
    if (!ok) return fail("cannot read the model file: " + ok.error());
    // A file whose fields all decode but hold no graph is still refused.
    if (!has_graph) return fail("cannot read the model file: it holds no graph");
    return model;
}

}  // namespace orlavine::core::onnx

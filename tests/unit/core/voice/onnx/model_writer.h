/*
 * Encodes ONNX protobuf messages by hand. put_varint and put_key write the wire-format primitives,
 * and each tensor, attribute, node or value helper returns one serialized submessage in a fresh
 * string. Callers build larger messages by passing those results to put_bytes. model nests a
 * GraphDecl into a graph and then a model, and to_file hands the bytes over as the vector the
 * loader reads.
 */
#pragma once
// Writes small ONNX model files for the engine's tests, field by field in the
// protobuf wire format, so each test can hold exactly the graph it needs.

#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

namespace orlavine::core::onnx::test {

using Bytes = std::string;

// Writes seven bits per byte, lowest group first, with the high bit set on every byte but the
// last. For example, 300 becomes 0xAC 0x02, and 0 becomes a single zero byte.
inline void put_varint(Bytes& out, std::uint64_t v) {
    while (v >= 0x80) {
        out.push_back(static_cast<char>((v & 0x7F) | 0x80));
        v >>= 7;
    }
    out.push_back(static_cast<char>(v));
}
// The field number sits above the three-bit wire type: 0 is varint, 2 is length-delimited and 5 is
// fixed 32-bit. Field 20 with type 0 gives the key 160, which is itself a two-byte varint.
inline void put_key(Bytes& out, std::uint32_t field, std::uint32_t type) { put_varint(out, (field << 3) | type); }
// Negative values are cast to unsigned, not zigzag-encoded, so -1 takes ten bytes, as plain
// protobuf int64 fields do.
inline void put_int(Bytes& out, std::uint32_t field, std::int64_t v) {
    put_key(out, field, 0);
    put_varint(out, static_cast<std::uint64_t>(v));
}
inline void put_bytes(Bytes& out, std::uint32_t field, std::string_view v) {
    put_key(out, field, 2);
    put_varint(out, v.size());
    out.append(v);
}
inline void put_float(Bytes& out, std::uint32_t field, float v) {
    put_key(out, field, 5);
    char raw[4];
    std::memcpy(raw, &v, 4);
    out.append(raw, 4);
}

// The dims are never checked against the number of values, which lets tests declare empty tensors
// with huge dimensions. The values go into the raw-data field, four bytes per float.
inline Bytes float_tensor(std::string_view name, std::vector<std::int64_t> dims, std::vector<float> values) {
    Bytes t;
    for (auto d : dims) put_int(t, 1, d);
    put_int(t, 2, 1);
    put_bytes(t, 8, name);
    put_bytes(t, 9, std::string_view(reinterpret_cast<const char*>(values.data()), values.size() * 4));
    return t;
}
// Always one-dimensional, with the value count as its single dimension and eight raw bytes per
// value.
inline Bytes int_tensor(std::string_view name, std::vector<std::int64_t> values) {
    Bytes t;
    put_int(t, 1, static_cast<std::int64_t>(values.size()));
    put_int(t, 2, 7);
    put_bytes(t, 8, name);
    put_bytes(t, 9, std::string_view(reinterpret_cast<const char*>(values.data()), values.size() * 8));
    return t;
}

// Each attribute helper writes the name, then the value in the field for its kind, then field 20
// with a type code that differs per helper.
inline Bytes attr_int(std::string_view name, std::int64_t v) {
    Bytes a;
    put_bytes(a, 1, name);
    put_int(a, 3, v);
    put_int(a, 20, 2);
    return a;
}
inline Bytes attr_ints(std::string_view name, std::vector<std::int64_t> vs) {
    Bytes a;
    put_bytes(a, 1, name);
    for (auto v : vs) put_int(a, 8, v);
    put_int(a, 20, 7);
    return a;
}
inline Bytes attr_string(std::string_view name, std::string_view v) {
    Bytes a;
    put_bytes(a, 1, name);
    put_bytes(a, 4, v);
    put_int(a, 20, 3);
    return a;
}
inline Bytes attr_float(std::string_view name, float v) {
    Bytes a;
    put_bytes(a, 1, name);
    put_float(a, 2, v);
    put_int(a, 20, 1);
    return a;
}

// The order of the inputs and outputs fixes their positions in the node. Attributes arrive already
// serialized and are nested whole.
inline Bytes node(std::string_view op, std::vector<std::string> inputs, std::vector<std::string> outputs,
                  std::vector<Bytes> attributes = {}) {
    Bytes n;
    for (const auto& i : inputs) put_bytes(n, 1, i);
    for (const auto& o : outputs) put_bytes(n, 2, o);
    put_bytes(n, 4, op);
    for (const auto& a : attributes) put_bytes(n, 5, a);
    return n;
}

// A float tensor value declaration; a dimension of -1 is left symbolic.
inline Bytes value(std::string_view name, std::vector<std::int64_t> dims) {
    // An empty dims list still writes an empty shape message, so the value is declared with rank
    // zero.
    Bytes shape;
    for (auto d : dims) {
        Bytes dim;
        if (d >= 0) put_int(dim, 1, d);
        else put_bytes(dim, 2, "N");
        put_bytes(shape, 1, dim);
    }
    Bytes tensor;
    put_int(tensor, 1, 1);
    put_bytes(tensor, 2, shape);
    Bytes type;
    put_bytes(type, 1, tensor);
    Bytes info;
    put_bytes(info, 1, name);
    put_bytes(info, 2, type);
    return info;
}

// The defaults are versions the loader accepts; the tests raise ir_version or opset to reach the
// version refusals.
struct GraphDecl {
    std::vector<Bytes> nodes;
    std::vector<Bytes> weights;
    std::vector<Bytes> inputs;
    std::vector<Bytes> outputs;
    std::int64_t ir_version = 8;
    std::int64_t opset = 18;
};

// The graph fields are written in this order: nodes, name, weights, inputs, outputs. The model
// gets one operator-set import carrying g.opset.
inline Bytes model(const GraphDecl& g) {
    Bytes graph;
    for (const auto& n : g.nodes) put_bytes(graph, 1, n);
    put_bytes(graph, 2, "main_graph");
    for (const auto& w : g.weights) put_bytes(graph, 5, w);
    for (const auto& i : g.inputs) put_bytes(graph, 11, i);
    for (const auto& o : g.outputs) put_bytes(graph, 12, o);
    Bytes opset;
    put_bytes(opset, 1, "");
    put_int(opset, 2, g.opset);
    Bytes m;
    put_int(m, 1, g.ir_version);
    put_bytes(m, 7, graph);
    put_bytes(m, 8, opset);
    return m;
}

inline std::vector<std::uint8_t> to_file(const Bytes& b) { return {b.begin(), b.end()}; }

}  // namespace orlavine::core::onnx::test

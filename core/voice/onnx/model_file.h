#pragma once
// The parts of an ONNX model file the engine uses, decoded into plain records.
// Fields the engine has no use for are skipped; anything it would need but
// cannot represent (weights stored outside the file, element types other than
// 32-bit float and 64-bit integer) is refused with a description.

#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace orlavine::core::onnx {

// Element types by their number in the format.
enum class ElementType : std::int32_t { float32 = 1, int64 = 7 };

struct TensorValue {
    std::string name;
    ElementType type = ElementType::float32;
    std::vector<std::int64_t> dims;
    std::vector<float> floats;        // when type is float32
    std::vector<std::int64_t> ints;   // when type is int64
};

// Attribute types by their number in the format.
enum class AttributeType : std::int32_t {
    undefined = 0, float_ = 1, int_ = 2, string = 3, tensor = 4, graph = 5,
    floats = 6, ints = 7, strings = 8,
};

struct Attribute {
    std::string name;
    AttributeType type = AttributeType::undefined;
    float f = 0.0F;
    std::int64_t i = 0;
    std::string s;
    std::vector<float> floats;
    std::vector<std::int64_t> ints;
    std::vector<std::string> strings;
    std::optional<TensorValue> t;
};

struct Node {
    std::string name;
    std::string op_type;
    std::string domain;
    std::vector<std::string> inputs;   // "" marks an omitted optional input
    std::vector<std::string> outputs;
    std::vector<Attribute> attributes;
};

// A declared graph input or output. A dimension is -1 when it is symbolic or
// not given; has_shape is false when no shape is declared at all.
struct ValueInfo {
    std::string name;
    std::int32_t element_type = 0;   // 0 when the type is not a tensor
    bool has_shape = false;
    std::vector<std::int64_t> dims;
};

struct Graph {
    std::string name;
    std::vector<Node> nodes;
    std::vector<TensorValue> initializers;
    std::vector<ValueInfo> inputs;
    std::vector<ValueInfo> outputs;
};

struct OperatorSet {
    std::string domain;
    std::int64_t version = 0;
};

struct ModelFile {
    std::int64_t ir_version = 0;
    std::vector<OperatorSet> operator_sets;
    Graph graph;
};

std::expected<ModelFile, std::string> decode_model(std::span<const std::uint8_t> bytes);

}  // namespace orlavine::core::onnx

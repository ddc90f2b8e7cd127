#pragma once
// The protobuf wire format, read field by field with every length checked
// against what is left. Enough for the model file: varints, fixed 32/64-bit
// values and length-delimited fields; groups are refused.

#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <vector>

namespace orlavine::core::onnx {

enum class WireType : std::uint8_t { varint = 0, fixed64 = 1, bytes = 2, fixed32 = 5 };

struct WireField {
    std::uint32_t number = 0;
    WireType type = WireType::varint;
    std::uint64_t value = 0;               // varint, fixed64 or fixed32
    std::span<const std::uint8_t> bytes;   // length-delimited contents
};

class WireReader {
public:
    explicit WireReader(std::span<const std::uint8_t> data) : data_(data) {}

    bool at_end() const { return pos_ >= data_.size(); }

    // The next field; call only while !at_end().
    std::expected<WireField, std::string> next();

private:
    std::expected<std::uint64_t, std::string> varint();

    std::span<const std::uint8_t> data_;
    std::size_t pos_ = 0;
};

// Reads a packed or single value of a repeated scalar field into out.
// Varint fields give int64 values; fixed32 fields give floats.
std::expected<void, std::string> read_packed_varints(const WireField& field, std::vector<std::int64_t>& out);
std::expected<void, std::string> read_packed_floats(const WireField& field, std::vector<float>& out);

}  // namespace orlavine::core::onnx

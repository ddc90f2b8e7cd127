/*
 * Decodes the protocol buffer wire format from a byte span. WireReader::next reads one key, splits
 * it into field number and wire type, and returns the value or a view of the field's bytes while
 * advancing the shared position. The read_packed_ helpers turn one field into integers or floats,
 * accepting either one unpacked value or a packed byte run. Fixed-width values are copied byte for
 * byte, which is why a little-endian host is required.
 */
#include "core/voice/onnx/wire_reader.h"

#include <bit>
#include <cstring>

namespace orlavine::core::onnx {

static_assert(std::endian::native == std::endian::little, "the model reader assumes a little-endian machine");

namespace {

std::expected<std::uint64_t, std::string> read_varint(std::span<const std::uint8_t> data, std::size_t& pos) {
    std::uint64_t result = 0;
    // Each byte carries seven bits, lowest group first, and a clear top bit ends the number; for
    // example, 0x96 0x01 gives 0x16 + (1 << 7) = 150. Ten bytes cover the 64 bits.
    for (int shift = 0; shift < 64; shift += 7) {
        if (pos >= data.size()) return std::unexpected(std::string("truncated number"));
        std::uint8_t byte = data[pos++];
        result |= std::uint64_t{byte & 0x7FU} << shift;
        if ((byte & 0x80U) == 0) return result;
    }
    return std::unexpected(std::string("number longer than 10 bytes"));
}

}  // namespace

std::expected<std::uint64_t, std::string> WireReader::varint() { return read_varint(data_, pos_); }

std::expected<WireField, std::string> WireReader::next() {
    auto key = varint();
    if (!key) return std::unexpected(key.error());
    WireField field;
    // The low three bits of the key give the wire type and the rest the field number, which must
    // lie between 1 and 2^29 - 1.
    std::uint64_t number = *key >> 3;
    if (number == 0 || number > 0x1FFFFFFFU) return std::unexpected(std::string("bad field number"));
    field.number = static_cast<std::uint32_t>(number);
    std::size_t left = 0;
    switch (*key & 7U) {
        case 0: {
            field.type = WireType::varint;
            auto value = varint();
            if (!value) return std::unexpected(value.error());
            field.value = *value;
            return field;
        }
        case 1:
            field.type = WireType::fixed64;
            // pos_ never passes the data size, so this difference cannot wrap.
            left = data_.size() - pos_;
            if (left < 8) return std::unexpected(std::string("truncated 64-bit value"));
            std::memcpy(&field.value, data_.data() + pos_, 8);
            pos_ += 8;
            return field;
        case 5: {
            field.type = WireType::fixed32;
            left = data_.size() - pos_;
            if (left < 4) return std::unexpected(std::string("truncated 32-bit value"));
            std::uint32_t v = 0;
            std::memcpy(&v, data_.data() + pos_, 4);
            field.value = v;
            pos_ += 4;
            return field;
        }
        case 2: {
            field.type = WireType::bytes;
            auto length = varint();
            if (!length) return std::unexpected(length.error());
            left = data_.size() - pos_;
            // The claimed length is compared with what remains before it is narrowed to size_t, so
            // an oversized length fails here and is never cut by the cast.
            if (*length > left) {
                return std::unexpected("field " + std::to_string(field.number) + " claims " + std::to_string(*length) +
                                       " bytes but only " + std::to_string(left) + " are left");
            }
            // The bytes are a view into the reader's data, not a copy, and stay valid only as long
            // as that data does.
            field.bytes = data_.subspan(pos_, static_cast<std::size_t>(*length));
            pos_ += static_cast<std::size_t>(*length);
            return field;
        }
        default:
            return std::unexpected("unsupported wire type " + std::to_string(*key & 7U) + " in field " +
                                   std::to_string(field.number));
    }
}

std::expected<void, std::string> read_packed_varints(const WireField& field, std::vector<std::int64_t>& out) {
    if (field.type == WireType::varint) {
        // The cast keeps the bits, so a negative int64 written as a ten-byte varint comes back
        // negative.
        out.push_back(static_cast<std::int64_t>(field.value));
        return {};
    }
    if (field.type != WireType::bytes) return std::unexpected(std::string("integer list of the wrong wire type"));
    std::size_t pos = 0;
    // Reads until the run is used up. A varint cut off at the end fails the list, and entries
    // already appended stay in out.
    while (pos < field.bytes.size()) {
        auto value = read_varint(field.bytes, pos);
        if (!value) return std::unexpected(value.error());
        out.push_back(static_cast<std::int64_t>(*value));
    }
    return {};
}

std::expected<void, std::string> read_packed_floats(const WireField& field, std::vector<float>& out) {
    if (field.type == WireType::fixed32) {
        std::uint32_t v = static_cast<std::uint32_t>(field.value);
        out.push_back(std::bit_cast<float>(v));
        return {};
    }
    if (field.type != WireType::bytes || field.bytes.size() % 4 != 0) {
        return std::unexpected(std::string("float list of the wrong wire type or length"));
    }
    if (field.bytes.empty()) return {};  // an empty list: nothing to copy, and no buffer to copy into
    std::size_t first = out.size();
    // Appends after any floats already in out; a 12-byte run adds three.
    out.resize(first + field.bytes.size() / 4);
    std::memcpy(out.data() + first, field.bytes.data(), field.bytes.size());
    return {};
}

}  // namespace orlavine::core::onnx

/*
 * Encodes EBML elements as ID bytes, a variable-length size and the data; ebml_uint first turns a
 * number into its shortest big-endian bytes.
 */
#include "core/media/ebml.h"

#include "core/lib/fatal.h"

namespace orlavine::core {

namespace {

void append_size(Bytes& out, std::uint64_t length) {
    for (unsigned n = 1; n <= 8; ++n) {
        const std::uint64_t marker = std::uint64_t{1} << (7 * n);
        // n bytes carry 7n size bits and marker - 1 is the all-ones value, so 126 fits in one byte
        // as 0xFE while 127 needs two, 0x40 0x7F.
        if (length <= marker - 2) {
            const std::uint64_t field = length | marker;
            for (unsigned b = n; b-- > 0;) out.push_back(static_cast<std::uint8_t>(field >> (8 * b)));
            return;
        }
    }
    fatal("element too large for EBML");
}

}  // namespace

Bytes ebml_element(std::span<const std::uint8_t> id, std::span<const std::uint8_t> data) {
    Bytes out;
    out.reserve(id.size() + 8 + data.size());
    out.insert(out.end(), id.begin(), id.end());
    append_size(out, data.size());
    out.insert(out.end(), data.begin(), data.end());
    return out;
}

Bytes ebml_uint(std::span<const std::uint8_t> id, std::uint64_t value) {
    std::uint8_t digits[8];
    std::size_t count = 0;
    // The do-while makes 0 still yield one zero byte; 1000000 yields 0x0F 0x42 0x40.
    do {
        digits[count++] = static_cast<std::uint8_t>(value);
        value >>= 8;
    } while (value != 0);
    std::uint8_t data[8];
    for (std::size_t i = 0; i < count; ++i) data[i] = digits[count - 1 - i];
    return ebml_element(id, std::span(data, count));
}

}  // namespace orlavine::core

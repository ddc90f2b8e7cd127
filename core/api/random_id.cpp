/*
 * Encodes bytes as unpadded URL-safe base64, three input bytes to four characters, and draws
 * random bytes of a given count to encode them the same way.
 */
#include "core/api/random_id.h"

#include <cstdint>
#include <vector>

#include "core/lib/random.h"

namespace orlavine::core {

std::string base64url_nopad(const unsigned char* data, std::size_t size) {
    static constexpr char alphabet[] =
        "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
    std::string out;
    // Exact output length: 4 bytes give (16 + 2) / 3 = 6 characters, four for the full group and
    // two for the one byte left over.
    out.reserve((size * 4 + 2) / 3);
    std::size_t i = 0;
    // Each full group forms a 24-bit value that is cut into four 6-bit indices, from the highest
    // bits down.
    for (; i + 3 <= size; i += 3) {
        std::uint32_t v = (std::uint32_t{data[i]} << 16) | (std::uint32_t{data[i + 1]} << 8) |
                          std::uint32_t{data[i + 2]};
        out += alphabet[(v >> 18) & 63];
        out += alphabet[(v >> 12) & 63];
        out += alphabet[(v >> 6) & 63];
        out += alphabet[v & 63];
    }
    std::size_t rest = size - i;
    // A lone byte yields 8 bits, written as two characters; two bytes yield 16 bits, written as
    // three. No "=" is ever added.
    if (rest == 1) {
        std::uint32_t v = std::uint32_t{data[i]} << 16;
        out += alphabet[(v >> 18) & 63];
        out += alphabet[(v >> 12) & 63];
    } else if (rest == 2) {
        std::uint32_t v = (std::uint32_t{data[i]} << 16) | (std::uint32_t{data[i + 1]} << 8);
        out += alphabet[(v >> 18) & 63];
        out += alphabet[(v >> 12) & 63];
        out += alphabet[(v >> 6) & 63];
    }
    return out;
}

std::string random_id(std::size_t n) {
    std::vector<std::uint8_t> bytes(n);
    orlavine::random_bytes(bytes);
    return base64url_nopad(bytes.data(), bytes.size());
}

}  // namespace orlavine::core

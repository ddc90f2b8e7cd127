#pragma once
// The two EBML element forms the WebM writer needs.

#include <cstdint>
#include <span>
#include <vector>

namespace orlavine::core {

using Bytes = std::vector<std::uint8_t>;

// The ID bytes, the data size as the shortest EBML variable-length integer
// that is not the reserved all-ones "unknown size", then the data. A size
// beyond 2^56 - 2 bytes is a broken invariant.
Bytes ebml_element(std::span<const std::uint8_t> id, std::span<const std::uint8_t> data);

// An unsigned-integer element: the value big-endian without leading zero
// bytes, at least one byte.
Bytes ebml_uint(std::span<const std::uint8_t> id, std::uint64_t value);

}  // namespace orlavine::core

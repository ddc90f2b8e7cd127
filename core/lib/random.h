#pragma once
// The system's random generator. A generator that fails is not something the
// program can work around: it stops with "system randomness".

#include <cstdint>
#include <span>

namespace orlavine {

void random_bytes(std::span<std::uint8_t> out);

}  // namespace orlavine

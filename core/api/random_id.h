#pragma once
// Random identifiers: n bytes from the system's generator as URL-safe base64
// without padding (RFC 4648, section 5). 12 bytes give 16 characters, 16 give
// 22, 24 give 32, 32 give 43. A failing generator ends the process.

#include <cstddef>
#include <string>

namespace orlavine::core {

std::string random_id(std::size_t n);

// URL-safe base64 without padding of the given bytes.
std::string base64url_nopad(const unsigned char* data, std::size_t size);

}  // namespace orlavine::core

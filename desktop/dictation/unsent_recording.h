#pragma once
// A recording kept for a retry: its WebM bytes and the idempotency key it was sent with.

#include <cstdint>
#include <string>
#include <vector>

namespace orlavine::desktop {

struct UnsentRecording {
    std::vector<std::uint8_t> webm;
    std::string idempotency_key;
};

}  // namespace orlavine::desktop

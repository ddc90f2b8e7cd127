#pragma once
// What the upload handle tells the stream session, taken in the order sent.

#include <cstdint>
#include <optional>
#include <string>
#include <variant>
#include <vector>

namespace orlavine::core {

struct StreamCommand {
    // A chunk of the WebM byte stream; never empty.
    struct Audio {
        std::vector<std::uint8_t> bytes;
    };
    // A pause the service may use to start transcribing early.
    struct Speculate {};
    struct End {
        std::optional<std::uint64_t> speculated_bytes;
        std::string idempotency_key;
    };
    struct Abort {};

    std::variant<Audio, Speculate, End, Abort> value;
};

}  // namespace orlavine::core

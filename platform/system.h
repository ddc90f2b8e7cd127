#pragma once
// What the program asks of the operating system in general.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>

#include "core/lib/clock.h"

namespace orlavine::platform {

class System {
public:
    virtual ~System() = default;
    // Fills the buffer from the system's random generator; stops the program
    // with "system randomness" when the generator fails.
    virtual void random_bytes(std::span<std::uint8_t> out) = 0;
    // An environment variable, or none when unset.
    virtual std::optional<std::string> env(const std::string& name) = 0;
    // The user's configuration folder (the parent of the program's data
    // folder), or none when it cannot be resolved.
    virtual std::optional<std::filesystem::path> config_dir() = 0;
    // The path of the running executable.
    virtual std::filesystem::path own_path() = 0;
    virtual Clock& clock() = 0;
};

}  // namespace orlavine::platform

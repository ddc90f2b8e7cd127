#pragma once

#include "platform/system.h"

namespace orlavine::platform::linux_backend {

class LinuxSystem final : public System {
public:
    void random_bytes(std::span<std::uint8_t> out) override;
    std::optional<std::string> env(const std::string& name) override;
    // $XDG_CONFIG_HOME when it is an absolute path, else $HOME/.config.
    std::optional<std::filesystem::path> config_dir() override;
    std::filesystem::path own_path() override;
    Clock& clock() override;
};

}  // namespace orlavine::platform::linux_backend

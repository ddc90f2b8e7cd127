/*
 * Answers WindowsGlue's package and registry queries for a system that has neither. The package
 * name is empty, and activation and every registry call fail with a fixed text. Only run_and_wait
 * starts anything.
 */
#pragma once

#include "platform/windows_glue.h"

namespace orlavine::platform::linux_backend {

// Stand-ins: this system has no packages.
class LinuxWindowsGlue final : public WindowsGlue {
public:
    // Always empty: nothing here is installed as a package.
    std::optional<std::string> package_full_name() override { return std::nullopt; }
    std::expected<std::uint32_t, std::string> activation_kind() override {
        return std::unexpected(std::string("not packaged"));
    }
    std::expected<int, std::string> run_and_wait(const std::filesystem::path& program,
                                                 const std::vector<std::string>& args) override;
    // No registry here: every key is missing, so nothing is ever pinned.
    std::expected<std::vector<std::string>, std::string> registry_subkeys(const std::string&) override {
        return std::unexpected(std::string("no registry"));
    }
    // Reads fail with the same text as listing subkeys, so a missing key and a missing registry
    // look alike to a caller.
    std::expected<std::string, std::string> registry_string(const std::string&, const std::string&) override {
        return std::unexpected(std::string("no registry"));
    }
    std::expected<void, std::string> set_registry_dword(const std::string&, const std::string&,
                                                        std::uint32_t) override {
        // Writes fail too, so nothing set here is ever read back.
        return std::unexpected(std::string("no registry"));
    }
};

}  // namespace orlavine::platform::linux_backend

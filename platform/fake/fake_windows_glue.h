#pragma once

#include <functional>
#include <mutex>

#include "platform/windows_glue.h"

namespace orlavine::platform::fake {

class FakeWindowsGlue final : public WindowsGlue {
public:
    struct Run {
        std::filesystem::path program;
        std::vector<std::string> args;
    };

    std::optional<std::string> package_name;
    std::expected<std::uint32_t, std::string> activation = std::unexpected(std::string("not packaged"));
    std::expected<int, std::string> run_result = 0;

    std::vector<Run> runs;

    std::optional<std::string> package_full_name() override { return package_name; }
    std::expected<std::uint32_t, std::string> activation_kind() override { return activation; }
    std::expected<int, std::string> run_and_wait(const std::filesystem::path& program,
                                                 const std::vector<std::string>& args) override {
        runs.push_back({program, args});
        return run_result;
    }
};

}  // namespace orlavine::platform::fake

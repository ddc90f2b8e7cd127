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
    // The uninstaller stays present for this many more lookups after the
    // uninstaller ran; -1 means it never goes away.
    std::optional<std::filesystem::path> uninstaller;
    int lookups_until_gone_after_run = 0;
    std::expected<int, std::string> run_result = 0;

    std::vector<Run> runs;
    int lookups = 0;

    std::optional<std::string> package_full_name() override { return package_name; }
    std::expected<std::uint32_t, std::string> activation_kind() override { return activation; }
    std::optional<std::filesystem::path> website_copy_uninstaller() override {
        ++lookups;
        if (!uninstaller) return std::nullopt;
        if (runs.empty() || lookups_until_gone_after_run < 0) return uninstaller;
        if (lookups_until_gone_after_run == 0) return std::nullopt;
        --lookups_until_gone_after_run;
        return uninstaller;
    }
    std::expected<int, std::string> run_and_wait(const std::filesystem::path& program,
                                                 const std::vector<std::string>& args) override {
        runs.push_back({program, args});
        return run_result;
    }
};

}  // namespace orlavine::platform::fake

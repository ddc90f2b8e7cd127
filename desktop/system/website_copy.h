#pragma once
// A copy of the program installed from the website, found beside a packaged
// one, is removed by the packaged run so that only one copy starts at login.

#include <filesystem>
#include <functional>
#include <optional>

#include "core/lib/clock.h"
#include "platform/windows_glue.h"

namespace orlavine::desktop {

// Timing of the website-copy removal's checks.
struct RemovalTiming {
    int checks = 60;
    Clock::duration pause = std::chrono::milliseconds(500);
};

using UninstallerLookup = std::function<std::optional<std::filesystem::path>()>;

// A packaged run removes a copy installed from the website, found with
// `lookup`. Every failure is reported on standard error and the start goes on.
void remove_website_copy(platform::WindowsGlue& windows, const UninstallerLookup& lookup, Clock& clock,
                         RemovalTiming timing = {});

}  // namespace orlavine::desktop

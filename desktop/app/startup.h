#pragma once
// The start-up of the program up to the shell: what the command line asks
// for, the settings with their device id, and the session token.

#include <array>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "core/lib/clock.h"
#include "desktop/base/settings/settings.h"
#include "platform/system.h"
#include "platform/windows_glue.h"

namespace orlavine::desktop {

inline constexpr std::uint64_t kDefaultListenSeconds = 15;

struct OneShotMode {
    enum class Kind { None, ReportUninstall, MicFindTest };
    Kind kind = Kind::None;
    std::uint64_t listen_seconds = kDefaultListenSeconds;  // MicFindTest only
    bool operator==(const OneShotMode&) const = default;
};

// `argv` holds the program path first. "--report-uninstall" counts anywhere
// after it; "--mic-find-test" only as the first argument.
OneShotMode classify_args(const std::vector<std::string>& argv);

// An unsigned whole number of seconds with an optional leading "+"; anything
// else (missing, empty, negative, not a number, too large) gives 15.
std::uint64_t parse_listen_seconds(const std::optional<std::string>& text);

// The arguments without the program path, plus "--hidden" when a packaged
// app was launched by its start-up task.
std::vector<std::string> start_arguments(const std::vector<std::string>& argv, platform::WindowsGlue& windows);

// A random version-4 UUID in lower-case hexadecimal, grouped 8-4-4-4-12.
std::string device_id_from_bytes(std::array<std::uint8_t, 16> bytes);

// Gives the record a new device id when the stored one is not 36 bytes long.
// True when it made one (the caller saves).
bool ensure_device_id(Settings& settings, platform::System& system);

struct StartupCore {
    std::vector<std::string> start_args;
    Settings settings;
    std::optional<std::string> session_token;
};

// Steps before the shell: start arguments, website copy, settings, device id,
// paste method, session token.
StartupCore run_startup_core(const std::vector<std::string>& argv);

}  // namespace orlavine::desktop

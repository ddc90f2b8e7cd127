/*
 * Turns the command line and the stored files into what the run needs before the shell exists.
 * `classify_args` picks a one-shot mode from the arguments, and `parse_listen_seconds` supplies
 * the listening time for the microphone test. `run_startup_core` works in a fixed order: start
 * arguments, removal of the website copy, loading the settings, settling the device id (saved at
 * once when new), resetting the paste method, and reading the session token.
 */
#include "desktop/app/startup.h"

#include <charconv>

#include "core/lib/diag.h"
#include "desktop/account/session.h"
#include "desktop/base/data_files.h"
#include "desktop/base/settings/settings_store.h"
#include "desktop/system/start_at_login.h"
#include "desktop/system/website_copy.h"
#include "platform/platform.h"

namespace orlavine::desktop {

// "--report-uninstall" is checked across all arguments before anything else, so {"app",
// "--mic-find-test", "--report-uninstall"} gives ReportUninstall.
OneShotMode classify_args(const std::vector<std::string>& argv) {
    for (std::size_t i = 1; i < argv.size(); ++i)
        if (argv[i] == "--report-uninstall") return {OneShotMode::Kind::ReportUninstall};
    if (argv.size() > 1 && argv[1] == "--mic-find-test") {
        std::optional<std::string> seconds;
        // Only the argument right after the switch is read as seconds; without one,
        // `parse_listen_seconds` gets none and returns 15.
        if (argv.size() > 2) seconds = argv[2];
        return {OneShotMode::Kind::MicFindTest, parse_listen_seconds(seconds)};
    }
    return {};
}

std::uint64_t parse_listen_seconds(const std::optional<std::string>& text) {
    if (!text) return kDefaultListenSeconds;
    std::string_view digits = *text;
    // `from_chars` for an unsigned type accepts no sign, so one "+" is stripped first. "+30" gives
    // 30. "-5", "12s", "++5", a lone "+" and values past 2^64-1 all give 15.
    if (digits.starts_with('+')) digits.remove_prefix(1);
    if (digits.empty()) return kDefaultListenSeconds;
    std::uint64_t value = 0;
    auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
    if (ec != std::errc() || end != digits.data() + digits.size()) return kDefaultListenSeconds;
    return value;
}

std::vector<std::string> start_arguments(const std::vector<std::string>& argv, platform::WindowsGlue& windows) {
    std::vector<std::string> args;
    // Drops the program path; a path-only argv gives no arguments.
    if (argv.size() > 1) args.assign(argv.begin() + 1, argv.end());
    // The activation kind is asked for only when the run has a package name.
    if (windows.package_full_name()) {
        auto kind = windows.activation_kind();
        if (kind && *kind == platform::kActivationStartupTask) args.emplace_back("--hidden");
    }
    return args;
}

std::string device_id_from_bytes(std::array<std::uint8_t, 16> bytes) {
    // Sets the version nibble to 4 and the top variant bits to 10. Byte 6 = 0xAB becomes 0x4B, and
    // byte 8 = 0xFF becomes 0xBF.
    bytes[6] = static_cast<std::uint8_t>((bytes[6] & 0x0F) | 0x40);
    bytes[8] = static_cast<std::uint8_t>((bytes[8] & 0x3F) | 0x80);
    static constexpr char kHex[] = "0123456789abcdef";
    std::string out;
    out.reserve(36);
    for (std::size_t i = 0; i < bytes.size(); ++i) {
        // Dashes go before bytes 4, 6, 8 and 10, giving 8-4-4-4-12 groups: 32 hex digits plus 4
        // dashes make 36 characters. This matches the reserve and the length test in
        // `ensure_device_id`.
        if (i == 4 || i == 6 || i == 8 || i == 10) out.push_back('-');
        out.push_back(kHex[bytes[i] >> 4]);
        out.push_back(kHex[bytes[i] & 0xF]);
    }
    return out;
}

bool ensure_device_id(Settings& settings, platform::System& system) {
    // Only the length is tested, so any stored 36-byte text is kept unchanged.
    if (settings.device_id.size() == 36) return false;
    std::array<std::uint8_t, 16> bytes{};
    system.random_bytes(bytes);
    settings.device_id = device_id_from_bytes(bytes);
    return true;
}

StartupCore run_startup_core(const std::vector<std::string>& argv) {
    auto& backend = platform::current();
    StartupCore core;
    core.start_args = start_arguments(argv, *backend.windows);
    remove_website_copy(*backend.windows, website_copy_uninstaller, backend.system->clock());
    core.settings = load_settings();
    if (ensure_device_id(core.settings, *backend.system)) {
        // The new id lives in memory all the same; the next save stores it.
        if (auto saved = save_settings(core.settings); !saved) diag("settings", saved.error());
    }
    // The paste method is chosen anew in every run; the next save stores this.
    core.settings.paste_with = "ctrl_v";
    // Clearing the flag together with the method means no earlier run's choice carries over.
    core.settings.paste_with_chosen = false;
    core.session_token = read_session_token(session_path());
    return core;
}

}  // namespace orlavine::desktop

#pragma once
// The pages' commands that read and change the settings, describe the
// environment, finish the first-run setup, keep the window at its size, show
// the start-at-login state and open the system's, the service's and the web
// site's pages. All of them run on the event-loop thread.

#include <filesystem>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "desktop/commands/command_dispatch.h"

namespace orlavine::desktop {

// Where the distribution describes itself.
inline constexpr const char* kOsReleasePath = "/etc/os-release";
// The settings window's width, and the most a page may find it off by
// before `window_mode` sizes it again.
inline constexpr double kWindowModeTolerance = 1.5;

// The first of "budgie", "cinnamon", "xfce", "mate", "gnome", "kde" that the
// desktop's name holds in any letter case, or "other".
std::string desktop_family(std::string_view current_desktop);
// "fedora", "debian", "arch", "suse" or "" from the "ID=" and "ID_LIKE="
// lines of an os-release text.
std::string distro_family(std::string_view os_release);
// A label cut to its first `count` characters (not bytes).
std::string first_characters(std::string_view text, std::size_t count);

nlohmann::json app_info();
// `setup_info` with the os-release file read from `os_release`.
nlohmann::json setup_info_from(const std::filesystem::path& os_release);

CommandResult settings_get_command(const CommandArgs& args);
CommandResult settings_set_command(const CommandArgs& args);
CommandResult setup_finish_command(const CommandArgs& args);
CommandResult window_mode_command(const CommandArgs& args);
CommandResult startup_state_command(const CommandArgs& args);
CommandResult open_system_settings_command(const CommandArgs& args);
CommandResult mac_access_command(const CommandArgs& args);
CommandResult mac_front_app_command(const CommandArgs& args);
CommandResult mac_front_setup_command(const CommandArgs& args);
CommandResult app_info_command(const CommandArgs& args);
CommandResult setup_info_command(const CommandArgs& args);
CommandResult open_admin_command(const CommandArgs& args);
// Pauses the global shortcuts for one lease, or resumes them (`paused`).
CommandResult shortcuts_pause_command(const CommandArgs& args);
CommandResult open_help_command(const CommandArgs& args);

}  // namespace orlavine::desktop

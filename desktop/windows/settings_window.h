#pragma once
// The one window of the program, labelled "settings", in which the embedded
// pages show the settings and the first-run setup.

#include <optional>
#include <string>
#include <string_view>

#include "platform/shell.h"

namespace orlavine::desktop {

inline constexpr const char* kSettingsLabel = "settings";
inline constexpr double kSettingsWidth = 840;
inline constexpr double kSettingsHeight = 660;

// "account" is shown as "setup" until the setup is done.
std::string page_to_show(std::string_view page, bool setup_done);
// "settings.html#setup" for "setup", else "settings.html#" and the page.
std::string settings_address(std::string_view page);
// Sets the interface language before the page's own scripts run.
std::string settings_start_script(std::string_view language);
// The wanted height limited to a monitor: min(wanted, max(400, logical height - 80)).
double height_for_monitor(double wanted, const std::expected<platform::MonitorInfo, std::string>& monitor);
// The window options at creation; `primary` sizes it.
platform::WindowOptions settings_window_options(std::string_view page, std::string_view language,
                                                const std::expected<platform::MonitorInfo, std::string>& primary);

// From any thread once the application handle is set: opens or focuses the
// window at a page. The work runs on the event-loop thread.
void open_settings_page(std::string page);

// On the event-loop thread: focuses the window and tells its page where to
// go, or creates it at that page.
void show_settings_window(platform::Shell& shell, const std::string& page, std::string_view language);
// The label of the settings window while it exists.
std::optional<std::string> settings_window(platform::Shell& shell);
// The wanted height limited to the monitor that holds the window; unchanged
// when that monitor cannot be queried.
double fit_window_height(platform::Shell& shell, std::string_view window, double wanted);
// Gives the window the fixed logical size 840 x height; errors are ignored.
void set_fixed_window_size(platform::Shell& shell, std::string_view window, double height);

}  // namespace orlavine::desktop

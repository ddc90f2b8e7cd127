/*
 * Opens the settings window or focuses the one already open, on the event-loop thread. The window
 * is created frameless and at a fixed size, with its height limited to fit the monitor.
 * open_settings_page can be called from any thread and posts show_settings_window to the main
 * thread. That function either tells an existing window's page to navigate or creates the window.
 * It then shrinks the window if the monitor it actually opened on is too small.
 */
#include "desktop/windows/settings_window.h"

#include <algorithm>

#include "core/lib/diag.h"
#include "desktop/base/state.h"
#include "desktop/base/events.h"
#include "desktop/base/i18n.h"
#include "platform/platform.h"

namespace orlavine::desktop {

namespace {
constexpr double kSmallestHeight = 400;
constexpr double kMonitorMargin = 80;
}  // namespace

std::string page_to_show(std::string_view page, bool setup_done) {
    if (page == "account" && !setup_done) return "setup";
    return std::string(page);
}

std::string settings_address(std::string_view page) {
    if (page == "setup") return "settings.html#setup";
    return "settings.html#" + std::string(page);
}

std::string settings_start_script(std::string_view language) {
    // The language is written as a JSON string, so quotes and backslashes are escaped; "de" gives
    // globalThis.ORL_UI_LANG = "de";.
    return "globalThis.ORL_UI_LANG = " + nlohmann::json(std::string(language)).dump() + ";";
}

double height_for_monitor(double wanted, const std::expected<platform::MonitorInfo, std::string>& monitor) {
    // A failed query or a non-positive scale leaves the height unchanged, which also avoids
    // dividing by zero.
    if (!monitor || monitor->scale_factor <= 0) return wanted;
    double logical = monitor->physical_height / monitor->scale_factor;
    // For example, 1080 physical at scale 1.5 gives 720 logical, minus 80 is 640, so the 660
    // wanted becomes 640. At 768 and scale 2, 304 is raised to the floor of 400.
    return std::min(wanted, std::max(kSmallestHeight, logical - kMonitorMargin));
}

platform::WindowOptions settings_window_options(std::string_view page, std::string_view language,
                                                const std::expected<platform::MonitorInfo, std::string>& primary) {
    double height = height_for_monitor(kSettingsHeight, primary);
    platform::Size size{kSettingsWidth, height};
    // Equal min, max and size, together with no resizing, keep the window at one fixed size.
    return platform::WindowOptions{
        .label = kSettingsLabel,
        .address = settings_address(page),
        .title = "Orlavine",
        .size = size,
        .min_size = size,
        .max_size = size,
        .resizable = false,
        .maximizable = false,
        .decorations = false,
        .centered = true,
        .background = platform::Rgba{16, 16, 21, 255},
        .start_script = settings_start_script(language),
    };
}

void open_settings_page(std::string page) {
    // Only the account page depends on the setup state, so the settings lock is taken just for it.
    if (page == "account") {
        bool setup_done = app_state().current_settings.lock()->setup_done;
        page = page_to_show(page, setup_done);
    } else {
        // Stops the program when called before the handle is stored.
        (void)app_state();
    }
    auto& shell = platform::shell();
    // The page is moved into the posted task, while the language is read here on the calling
    // thread.
    shell.run_on_main([page = std::move(page), &shell] { show_settings_window(shell, page, current_language()); });
}

void show_settings_window(platform::Shell& shell, const std::string& page, std::string_view language) {
    // An open window is not recreated. Its page gets a navigate event, and failures to restore,
    // show or focus it are ignored.
    if (auto window = settings_window(shell)) {
        shell.emit(std::string(kEventNavigate), page);
        (void)shell.unminimize(*window);
        (void)shell.show(*window);
        (void)shell.focus(*window);
        return;
    }
    auto options = settings_window_options(page, language, shell.primary_monitor());
    // A failed creation is logged and nothing else happens.
    if (auto created = shell.create_window(options); !created) {
        diag("settings window", created.error());
        return;
    }
    double height = options.size.height;
    // The window is measured against the monitor it actually landed on, and only ever shrinks,
    // never grows.
    double fitted = fit_window_height(shell, kSettingsLabel, height);
    if (fitted < height) {
        // Opened on a monitor smaller than the primary one.
        set_fixed_window_size(shell, kSettingsLabel, fitted);
        (void)shell.center(kSettingsLabel);
    }
}

std::optional<std::string> settings_window(platform::Shell& shell) {
    if (!shell.has_window(kSettingsLabel)) return std::nullopt;
    return std::string(kSettingsLabel);
}

double fit_window_height(platform::Shell& shell, std::string_view window, double wanted) {
    return height_for_monitor(wanted, shell.current_monitor(window));
}

void set_fixed_window_size(platform::Shell& shell, std::string_view window, double height) {
    // Resizing is unlocked and the old limits cleared first, because limits equal to the old size
    // would hold set_size to it. The limits and the lock are then set to the new size.
    platform::Size size{kSettingsWidth, height};
    (void)shell.set_resizable(window, true);
    (void)shell.set_min_size(window, std::nullopt);
    (void)shell.set_max_size(window, std::nullopt);
    (void)shell.set_size(window, size);
    (void)shell.set_min_size(window, size);
    (void)shell.set_max_size(window, size);
    (void)shell.set_resizable(window, false);
}

}  // namespace orlavine::desktop

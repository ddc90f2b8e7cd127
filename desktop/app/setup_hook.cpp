#include "desktop/app/setup_hook.h"

#include <algorithm>

#include "core/lib/diag.h"
#include "core/lib/spawn.h"
#include "core/voice/voice_model.h"
#include "desktop/account/account.h"
#include "desktop/base/i18n.h"
#include "desktop/base/service_texts.h"
#include "desktop/base/state.h"
#include "desktop/dictation/dictation_controller.h"
#include "desktop/dictation/result_handler.h"
#include "desktop/shortcuts/shortcuts.h"
#include "desktop/system/notifications.h"
#include "desktop/system/start_at_login.h"
#include "desktop/tray/tray_icon.h"
#include "desktop/tray/tray_menu.h"
#include "desktop/tray/tray_pin.h"
#include "desktop/windows/settings_window.h"
#include "platform/platform.h"

namespace orlavine::desktop {

SetupJobs default_setup_jobs() {
    return SetupJobs{
        .spawn = spawn_detached,
        .dictation_controller = dictation_controller,
        .preload_voice_model = core::preload_voice_model,
        .apply_start_at_login = apply_start_at_login,
        .pin_tray_icon = [] { pin_tray_icon(); },
        .identify_device = [] { identify_device(); },
    };
}

bool opens_account_page(const std::vector<std::string>& start_args) {
    for (const auto& arg : start_args)
        if (arg.size() >= 2 && arg.starts_with("--")) return false;
    return true;
}

bool opens_window_at_start(const std::vector<std::string>& start_args) {
    return opens_account_page(start_args) || std::ranges::find(start_args, "--settings") != start_args.end();
}

std::expected<void, std::string> setup_hook(AppHandle handle, Receiver<DictationCommand> commands,
                                            std::vector<std::string> start_args, SetupJobs jobs) {
    set_app_handle(handle);
    // The window's host can get ready while the tray and the shortcut are set up.
    if (opens_window_at_start(start_args)) platform::shell().expect_window();

    // Dictation controller: started here. What was sent before waits in the
    // channel and is handled first, in order.
    jobs.spawn("dictation controller",
               [run = jobs.dictation_controller, receiver = std::move(commands)]() mutable { run(std::move(receiver)); });

    jobs.spawn("voice model preload", jobs.preload_voice_model);

    // Tray menu and icon: without them the program has no presence, so a
    // failure ends the start.
    set_last_text_access({
        .present = [] { return !last_text().empty(); },
        .copy_to_clipboard =
            [] {
                if (auto copied = copy_last_text(); !copied) diag("copy last", copied.error());
            },
    });
    if (auto tray = build_tray(); !tray) return std::unexpected("tray: " + tray.error());
    spawn_theme_watch();
    refresh_tray_menu();
    // Asked off the event-loop thread: the question goes over the session bus.
    jobs.spawn("tray host", report_missing_tray_host);
    // Main shortcut: registered here; a failure is shown and start-up goes on.
    register_main_shortcut();

    jobs.spawn("start at login", jobs.apply_start_at_login);

    if (should_pin_tray_icon()) jobs.spawn("tray pin", jobs.pin_tray_icon);
    jobs.spawn("identify", jobs.identify_device);

    if (opens_account_page(start_args)) open_settings_page("account");
    handle_instance_args(start_args);
    return {};
}

void handle_instance_args(const std::vector<std::string>& args) {
    for (const auto& arg : args) {
        if (arg == "--settings")
            open_settings_page("dictation");
        else if (arg == "--toggle")
            send_dictation_command(DictationCommand::Toggle);
        else if (arg == "--cancel")
            send_dictation_command(DictationCommand::Cancel);
    }
}

void on_second_instance(std::vector<std::string> args, std::string /*cwd*/) {
    if (!args.empty()) args.erase(args.begin());
    if (args.empty()) {
        open_settings_page("account");
        return;
    }
    // Another process's command line: only the first few arguments count, so
    // a launch with thousands of switches cannot keep the event loop busy.
    // Within them a switch given twice acts twice, as at start.
    if (args.size() > kMaxSecondLaunchArgs) args.resize(kMaxSecondLaunchArgs);
    handle_instance_args(args);
}

bool on_run_event(const platform::RunEvent& event) {
    using Kind = platform::RunEvent::Kind;
    switch (event.kind) {
        case Kind::ExitRequested:
            // The program lives in the tray: only an exit with a code ends it.
            if (!event.exit_code) return true;
            // From here on the loop runs nothing more: a launch handed over
            // now would be lost. It waits for this process to end instead
            // and runs as the instance itself.
            platform::single_instance().withdraw();
            return false;
        case Kind::WindowDestroyed: {
            if (event.window != kSettingsLabel) return false;
            std::string shortcut;
            bool first_close = update_settings(
                [&shortcut](Settings& settings) {
                    if (settings.close_hint_shown) return false;
                    settings.close_hint_shown = true;
                    shortcut = settings.shortcut;
                    return true;
                },
                SettingsEvent::Quiet);
            if (!first_close) return false;
            show_notification(translate("desktop.notify.stillRunning"), next_steps_text(shortcut));
            return false;
        }
        case Kind::ThemeChanged:
            refresh_tray_theme();
            return false;
        case Kind::EndRequested:
            // A session's end or `kill` is a quit like the tray's: the person's
            // clipboard content is put back and handed on before the process
            // goes (app_main, once the loop has ended).
            platform::shell().exit(0);
            return false;
    }
    return false;
}

}  // namespace orlavine::desktop

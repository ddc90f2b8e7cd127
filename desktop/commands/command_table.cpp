#include "desktop/commands/command_table.h"

#include "desktop/account/loopback_signin.h"

namespace orlavine::desktop {

namespace {

using enum ArgType;
using enum ExecKind;

std::vector<CommandDecl> make_table() {
    return {
        // Settings and setup.
        {"settings_get", {}, Sync, {}},
        {"settings_set", {{"patch", Object}}, Sync, {}},
        {"setup_finish", {{"then", Text}}, Sync, {}},
        {"window_mode", {{"mode", Text}}, Sync, {}},
        {"startup_state", {}, Sync, {}},
        {"open_system_settings", {{"which", Text}}, Sync, {}},
        {"mac_access", {{"prompt", Bool}}, Sync, {}},
        {"mac_front_app", {}, Sync, {}},
        {"mac_front_setup", {}, Sync, {}},
        {"app_info", {}, Sync, {}},
        {"setup_info", {}, Sync, {}},
        {"open_admin", {}, Sync, {}},
        {"open_help", {}, Sync, {}},
        // Account.
        {"account_load", {}, Async, {}},
        {"sign_out", {}, Async, {}},
        {"email_code_start", {{"email", Text}}, Async, {}},
        {"email_code_verify", {{"requestId", Text}, {"code", Text}}, Async, {}},
        {"google_sign_in", {}, Async,
         [](const CommandArgs&) -> CommandResult {
             return google_sign_in(loopback_signins(), default_google_sign_in_ports());
         }},
        {"google_cancel", {}, Sync,
         [](const CommandArgs&) -> CommandResult {
             loopback_signins().cancel();
             return nullptr;
         }},
        // Plan, billing and feedback.
        {"open_portal", {}, Async, {}},
        {"open_checkout", {}, Async, {}},
        {"free_month_start", {}, Async, {}},
        {"send_feedback", {{"message", Text}, {"rating", OptionalText}}, Async, {}},
        // Microphone.
        {"mic_list", {}, Async, {}},
        {"mic_info", {}, Async, {}},
        {"system_mic_status", {}, Sync, {}},
        {"system_mic_request", {}, Async, {}},
        {"mic_check_start", {}, Sync, {}},
        {"mic_check_stop", {}, Sync, {}},
        {"mic_find_start", {{"current", OptionalText}, {"timeoutMs", OptionalNumber, 15000}}, Sync, {}},
        {"mic_find_stop", {}, Sync, {}},
    };
}

}  // namespace

const std::vector<CommandDecl>& command_table() {
    static const auto* table = new std::vector<CommandDecl>(make_table());
    return *table;
}

}  // namespace orlavine::desktop

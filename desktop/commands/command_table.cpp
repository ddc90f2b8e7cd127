#include "desktop/commands/command_table.h"

#include "desktop/mic/mic_check.h"
#include "desktop/mic/mic_commands.h"
#include "desktop/mic/mic_finder.h"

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
        {"google_sign_in", {}, Async, {}},
        {"google_cancel", {}, Sync, {}},
        // Plan, billing and feedback.
        {"open_portal", {}, Async, {}},
        {"open_checkout", {}, Async, {}},
        {"free_month_start", {}, Async, {}},
        {"send_feedback", {{"message", Text}, {"rating", OptionalText}}, Async, {}},
        // Microphone.
        {"mic_list", {}, Async, [](const CommandArgs&) -> CommandResult { return mic_list(); }},
        {"mic_info", {}, Async, [](const CommandArgs&) -> CommandResult { return mic_info(); }},
        {"system_mic_status", {}, Sync,
         [](const CommandArgs&) -> CommandResult { return static_cast<int>(system_mic_status()); }},
        {"system_mic_request", {}, Async, [](const CommandArgs&) -> CommandResult { return system_mic_request(); }},
        {"mic_check_start", {}, Sync,
         [](const CommandArgs&) -> CommandResult {
             mic_check_start();
             return nullptr;
         }},
        {"mic_check_stop", {}, Sync,
         [](const CommandArgs&) -> CommandResult {
             mic_check_stop();
             return nullptr;
         }},
        {"mic_find_start", {{"current", OptionalText}, {"timeoutMs", OptionalNumber, 15000}}, Sync,
         [](const CommandArgs& args) -> CommandResult {
             mic_find_start(args.optional_text("current"), args.number("timeoutMs"));
             return nullptr;
         }},
        {"mic_find_stop", {}, Sync,
         [](const CommandArgs&) -> CommandResult {
             mic_find_stop();
             return nullptr;
         }},
    };
}

}  // namespace

const std::vector<CommandDecl>& command_table() {
    static const auto* table = new std::vector<CommandDecl>(make_table());
    return *table;
}

}  // namespace orlavine::desktop

/*
 * Builds the table that maps each page command's exact name to its argument declarations, where it
 * runs, and the function that serves it. Most entries point at command functions kept in other
 * modules. Short lambdas adapt calls that take no arguments or return nothing into a
 * CommandResult, answering null. The table is made once, on the first call to command_table, and
 * every later call returns that same vector.
 */
#include "desktop/commands/command_table.h"

#include "desktop/account/loopback_signin.h"
#include "desktop/commands/account_commands.h"
#include "desktop/commands/settings_commands.h"
#include "desktop/mic/mic_check.h"
#include "desktop/mic/mic_commands.h"
#include "desktop/mic/mic_finder.h"
#include "desktop/shortcuts/shortcut_pause.h"

namespace orlavine::desktop {

namespace {

using enum ArgType;
using enum ExecKind;

// Entry order has no effect on matching, since dispatch looks commands up by exact name; each
// entry lists its arguments in the order decode_args checks them.
std::vector<CommandDecl> make_table() {
    return {
        // Settings and setup.
        {"settings_get", {}, Sync, settings_get_command},
        {"settings_set", {{"patch", Object}}, Sync, settings_set_command},
        {"setup_finish", {{"then", Text}}, Sync, setup_finish_command},
        {"window_mode", {{"mode", Text}}, Sync, window_mode_command},
        {"startup_state", {}, Sync, startup_state_command},
        {"open_system_settings", {{"which", Text}}, Sync, open_system_settings_command},
        {"mac_access", {{"prompt", Bool}}, Sync, mac_access_command},
        {"mac_front_app", {}, Sync, mac_front_app_command},
        {"mac_front_setup", {}, Sync, mac_front_setup_command},
        {"app_info", {}, Sync, app_info_command},
        {"setup_info", {}, Sync, setup_info_command},
        {"open_admin", {}, Sync, open_admin_command},
        {"open_help", {}, Sync, open_help_command},
        {"shortcuts_pause", {{"paused", Bool}}, Sync, shortcuts_pause_command},
        // Account.
        {"account_load", {}, Async, run_account_load},
        {"sign_out", {}, Async, run_sign_out},
        {"email_code_start", {{"email", Text}}, Async, run_email_code_start},
        {"email_code_verify", {{"requestId", Text}, {"code", Text}}, Async, run_email_code_verify},
        {"google_sign_in", {}, Async,
         [](const CommandArgs&) -> CommandResult {
             // Async, so the sign-in occupies a blocking-pool thread rather than the event-loop
             // thread.
             return google_sign_in(loopback_signins(), default_google_sign_in_ports());
         }},
        {"google_cancel", {}, Sync,
         [](const CommandArgs&) -> CommandResult {
             // Sync on purpose: the cancel runs on the event-loop thread and can reach a sign-in
             // that is still running on the pool.
             loopback_signins().cancel();
             // A command with nothing to report answers JSON null.
             return nullptr;
         }},
        // Plan, billing and feedback.
        {"open_portal", {}, Async, run_open_portal},
        {"open_checkout", {}, Async, run_open_checkout},
        {"free_month_start", {}, Async, run_free_month_start},
        {"send_feedback", {{"message", Text}, {"rating", OptionalText}}, Async, run_send_feedback},
        // Microphone.
        {"mic_list", {}, Async, [](const CommandArgs&) -> CommandResult { return mic_list(); }},
        {"mic_info", {}, Async, [](const CommandArgs&) -> CommandResult { return mic_info(); }},
        {"system_mic_status", {}, Sync,
         [](const CommandArgs&) -> CommandResult { return static_cast<int>(system_mic_status()); }},
        {"system_mic_request", {}, Async, [](const CommandArgs&) -> CommandResult { return system_mic_request(); }},
        {"mic_check_start", {}, Sync,
         [](const CommandArgs&) -> CommandResult {
             // Starting and stopping the check return at once, so both run on the event-loop
             // thread and answer null.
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
             // timeoutMs is 15000 when the page sends null or leaves it out; a page-given number
             // passes through unchanged.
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

// Built on first use under the language's thread-safe static initialisation, and never freed, so
// the returned reference stays valid until the process ends.
const std::vector<CommandDecl>& command_table() {
    static const auto* table = new std::vector<CommandDecl>(make_table());
    return *table;
}

}  // namespace orlavine::desktop

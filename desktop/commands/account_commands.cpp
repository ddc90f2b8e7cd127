/*
 * Each command passes the program's default service access and its decoded arguments to the
 * account layer and returns that layer's result unchanged. The one exception is the email start,
 * which wraps its request id as a JSON value. Argument names read here must match those declared
 * in the command table, or reading them stops the program.
 */
#include "desktop/commands/account_commands.h"

#include "desktop/account/account.h"
#include "desktop/account/email_sign_in.h"
#include "desktop/commands/plan_commands.h"

namespace orlavine::desktop {

CommandResult run_account_load(const CommandArgs&) { return account_load(default_service_access()); }

CommandResult run_sign_out(const CommandArgs&) { return sign_out(default_service_access()); }

CommandResult run_email_code_start(const CommandArgs& args) {
    auto request_id = email_code_start(default_service_access(), args.text("email"));
    if (!request_id) return std::unexpected(std::move(request_id.error()));
    return nlohmann::json(std::move(*request_id));
}

CommandResult run_email_code_verify(const CommandArgs& args) {
    return email_code_verify(default_service_access(), args.text("requestId"), args.text("code"));
}

CommandResult run_open_portal(const CommandArgs&) { return open_portal(default_service_access()); }

CommandResult run_open_checkout(const CommandArgs&) { return open_checkout(default_service_access()); }

CommandResult run_free_month_start(const CommandArgs&) { return free_month_start(default_service_access()); }

CommandResult run_send_feedback(const CommandArgs& args) {
    // A missing or null rating arrives as an empty optional.
    return send_feedback(default_service_access(), args.text("message"), args.optional_text("rating"));
}

}  // namespace orlavine::desktop

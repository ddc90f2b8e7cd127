#pragma once
// The pages' account, sign-in, plan and feedback commands as the command
// table runs them: against the running program's service client.

#include "desktop/commands/command_dispatch.h"

namespace orlavine::desktop {

CommandResult run_account_load(const CommandArgs& args);
CommandResult run_sign_out(const CommandArgs& args);
CommandResult run_email_code_start(const CommandArgs& args);
CommandResult run_email_code_verify(const CommandArgs& args);
CommandResult run_open_portal(const CommandArgs& args);
CommandResult run_open_checkout(const CommandArgs& args);
CommandResult run_free_month_start(const CommandArgs& args);
CommandResult run_send_feedback(const CommandArgs& args);

}  // namespace orlavine::desktop

#pragma once
// Every command the pages may call, with its arguments and where it runs.

#include <vector>

#include "desktop/commands/command_dispatch.h"

namespace orlavine::desktop {

// The 32 commands. A command whose module is not built yet has no `run`,
// so the shell refuses it as an unknown command.
const std::vector<CommandDecl>& command_table();

}  // namespace orlavine::desktop

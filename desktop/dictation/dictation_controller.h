#pragma once
// Everyone who wants a dictation started, stopped, cancelled or retried sends
// one byte to the controller; the controller alone decides what it means.

#include "desktop/dictation/dictation_command.h"

namespace orlavine::desktop {

// Sends the byte on the running program's command channel. Never blocks;
// dropped silently when the controller is gone. Callable from any thread.
void send_dictation_command(DictationCommand command);

}  // namespace orlavine::desktop

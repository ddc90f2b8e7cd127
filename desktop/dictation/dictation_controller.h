#pragma once
// Everyone who wants a dictation started, stopped, cancelled or retried sends
// one byte to the controller; the controller alone decides what it means.

#include "core/lib/channel.h"
#include "desktop/dictation/dictation_command.h"

namespace orlavine::desktop {

// Makes the command channel of this run and keeps its sending end for
// `send_dictation_command`; the receiving end goes to the controller. A second
// call (tests) replaces the channel, so the old receiver sees it closed.
Receiver<DictationCommand> open_dictation_channel();

// Sends the byte on the running program's command channel. Never blocks;
// dropped silently when the controller is gone or no channel was opened.
// Callable from any thread.
void send_dictation_command(DictationCommand command);

}  // namespace orlavine::desktop

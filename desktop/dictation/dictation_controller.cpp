#include "desktop/dictation/dictation_controller.h"

#include "desktop/app/state.h"

namespace orlavine::desktop {

void send_dictation_command(DictationCommand command) { (void)app_state().commands.send(command); }

}  // namespace orlavine::desktop

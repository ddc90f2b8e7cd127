#include "desktop/app/app_main.h"

#include <chrono>
#include <cstdio>

#include "core/lib/channel.h"
#include "core/lib/diag.h"
#include "desktop/app/startup.h"
#include "desktop/app/state.h"
#include "desktop/app/uninstall_report.h"

namespace orlavine::desktop {

int app_main(const std::vector<std::string>& argv) {
    auto mode = classify_args(argv);
    if (mode.kind == OneShotMode::Kind::ReportUninstall) report_uninstall();
    if (mode.kind == OneShotMode::Kind::MicFindTest) {
        diag_line("the microphone finder is not built yet");
        return 0;
    }

    auto [commands, command_receiver] = make_channel<DictationCommand>();
    auto core = run_startup_core(argv);
    auto started_at = std::chrono::steady_clock::now();
    // Lives for the whole run; never destroyed.
    auto* state = new State(std::move(commands), started_at, std::move(core.settings), std::move(core.session_token));
    set_app_handle(AppHandle{state});
    (void)command_receiver;

    diag_line("started; the settings window and the tray are not built yet, so the program ends here");
    return 0;
}

}  // namespace orlavine::desktop

#include "desktop/app/app_main.h"

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <iostream>
#include <optional>

#include "core/lib/channel.h"
#include "core/lib/diag.h"
#include "core/lib/fatal.h"
#include "core/lib/spawn.h"
#include "desktop/app/setup_hook.h"
#include "desktop/app/startup.h"
#include "desktop/base/state.h"
#include "desktop/system/uninstall_report.h"
#include "desktop/commands/command_dispatch.h"
#include "desktop/dictation/dictation_controller.h"
#include "desktop/dictation/paste_delivery.h"
#include "desktop/mic/mic_finder.h"
#include "desktop/windows/app_context.h"
#include "desktop/base/i18n.h"
#include "platform/platform.h"

namespace orlavine::desktop {

namespace {

// The descriptor is built on a thread of its own with an 8 MiB stack, and
// waited for. Nothing in the build recurses: the stack is for size, not
// depth. The descriptor is one large record made in a single expression
// (identity, policy, capability, icon, file table), and a compiler lays out
// such an expression in one stack frame with a slot for every temporary; an
// unoptimised build does not share the slots, so a descriptor with its file
// table written out inline can outgrow a small default stack (1 MiB for the
// main thread on some systems). Here the table stays in static storage and
// the icon is decompressed on the heap, so the frame is small; the 8 MiB is
// the same headroom on every system and build, and costs nothing, since stack
// pages never touched are never backed by memory.
constexpr std::size_t kDescriptorStack = 8 * 1024 * 1024;
// Quitting waits at most this long for a clipboard manager to take over.
constexpr std::chrono::milliseconds kClipboardHandOverLimit{2000};

struct DescriptorJob {
    std::optional<AppContext> context;
    std::string error;
};

void run_build_app_context(DescriptorJob& job) {
    try {
        job.context = build_app_context(ui_files());
    } catch (const std::exception& e) {
        job.error = e.what();
    }
}

AppContext build_descriptor() {
    DescriptorJob job;
    spawn_joinable("application descriptor", [&job] { run_build_app_context(job); }, kDescriptorStack).join();
    if (!job.context) {
        diag("application descriptor", job.error.empty() ? "build failed" : job.error);
        std::fflush(nullptr);
        std::_Exit(101);
    }
    return std::move(*job.context);
}

std::string working_dir() {
    std::error_code ec;
    auto cwd = std::filesystem::current_path(ec);
    return ec ? std::string() : cwd.string();
}

}  // namespace

int app_main(const std::vector<std::string>& argv) {
    auto mode = classify_args(argv);
    if (mode.kind == OneShotMode::Kind::ReportUninstall) report_uninstall();
    if (mode.kind == OneShotMode::Kind::MicFindTest) {
        auto ports = finder_ports();
        (void)mic_find_console(mode.listen_seconds, ports, std::cout);
        return 0;
    }

    // The interface language comes from the environment, read before other threads exist.
    init_i18n();

    auto command_receiver = open_dictation_channel();
    auto core = run_startup_core(argv);
    auto started_at = std::chrono::steady_clock::now();
    // Lives for the whole run; never destroyed.
    auto* state = new State(started_at, std::move(core.settings), std::move(core.session_token));

    auto context = build_descriptor();

    // A second launch hands its command line to the running instance and ends here.
    auto role = platform::single_instance().claim({argv, working_dir()}, [](platform::SecondLaunch launch) {
        (void)platform::shell().run_on_main(
            [launch = std::move(launch)] { on_second_instance(launch.args, launch.cwd); });
    });
    if (!role) fatal("Orlavine failed to start: " + role.error());
    if (*role == platform::InstanceRole::HandedOver) return 0;

    auto& shell = platform::shell();
    if (auto started = shell.start(shell_config(context)); !started)
        fatal("Orlavine failed to start: " + started.error());
    shell.set_command_handler(invoke_handler);
    if (auto ready = setup_hook(AppHandle{state}, std::move(command_receiver), std::move(core.start_args)); !ready)
        fatal("Orlavine failed to start: " + ready.error());
    int code = shell.run(on_run_event);
    // Whatever ended the loop, later launches no longer come to this process.
    platform::single_instance().withdraw();
    // A paste under way may still be fetched, and a restore still pending
    // would go with the process: the person's own content is put back first.
    auto paste = paste_context();
    restore_clipboard_now(paste, paste.timing.longest_paste);
    // What the program owns on the clipboard (the person's restored content,
    // or words they chose to keep) would go with the process; a clipboard
    // manager, when one runs, keeps it.
    platform::clipboard().hand_to_manager(kClipboardHandOverLimit);
    return code;
}

}  // namespace orlavine::desktop

#pragma once
// Wiring the running program together once the shell is up, and keeping it
// alive afterwards: closing the window leaves it in the tray, and a second
// launch's switches are carried out here.

#include <cstddef>
#include <expected>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "core/lib/channel.h"
#include "core/lib/spawn.h"
#include "desktop/base/state.h"
#include "desktop/dictation/dictation_command.h"
#include "platform/shell.h"
#include "platform/single_instance.h"

namespace orlavine::desktop {

// The threads the setup starts. Tests replace them to see what was started, in order.
struct SetupJobs {
    // The thread's short name, then its body.
    std::function<void(std::string_view, ThreadBody)> spawn;
    std::function<void(Receiver<DictationCommand>)> dictation_controller;
    std::function<void()> preload_voice_model;
    std::function<void()> apply_start_at_login;
    std::function<void()> pin_tray_icon;
    std::function<void()> identify_device;
};
SetupJobs default_setup_jobs();

// On the event-loop thread, once, before the loop runs.
std::expected<void, std::string> setup_hook(AppHandle handle, Receiver<DictationCommand> commands,
                                            std::vector<std::string> start_args, SetupJobs jobs = default_setup_jobs());

// True when no start argument is at least two characters long and begins with "--".
bool opens_account_page(const std::vector<std::string>& start_args);

// True when the start opens the settings window: the account page, or "--settings".
bool opens_window_at_start(const std::vector<std::string>& start_args);

// Carries out "--settings", "--toggle" and "--cancel", in order, each as often as given.
void handle_instance_args(const std::vector<std::string>& args);

// Arguments of a second launch that are looked at; the rest are ignored.
inline constexpr std::size_t kMaxSecondLaunchArgs = 32;
// They all arrive: the hand-over carries the program path and more.
static_assert(kMaxSecondLaunchArgs < platform::kMaxLaunchArgs);

// A second launch's arguments (program path first) and working folder. Its
// switches act like start switches, each as often as given, within the first
// kMaxSecondLaunchArgs arguments.
void on_second_instance(std::vector<std::string> args, std::string cwd);

// Returns true to prevent an exit requested without a code.
bool on_run_event(const platform::RunEvent& event);

}  // namespace orlavine::desktop

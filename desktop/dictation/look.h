#pragma once
// The dictation's visible state, the same in every place that shows it: the
// pages get the event `look` with its name, the tray (when it exists) its
// image, texts and tooltip.

#include <chrono>
#include <cstdint>
#include <string_view>

namespace orlavine::desktop {

enum class Look : std::uint8_t {
    Idle = 0,
    Recording = 1,
    Sending = 2,
    Done = 3,
};

// "idle", "recording", "sending", "done"
std::string_view look_name(Look look);

// How long "done" stays before the look goes back to idle.
inline constexpr std::chrono::milliseconds kDoneShownFor{750};

// From any thread: stores the look, counts a new generation, emits `look` to
// every window and, for done, starts the return to idle.
void set_look(Look look);

// The last look set, and the generation of that setting.
Look current_look();
std::uint64_t look_generation();

// Thread body: waits `kDoneShownFor`, then goes back to idle only when no
// newer look was set meanwhile (the generation is still `generation`).
void idle_after_done(std::uint64_t generation);

// Emits the event `look` with the name to every window; a failure is ignored.
void emit_look(std::string_view name);

// The tray's side, put in by the tray once it is built so that this room does
// not depend on it: showing a look, and refreshing the items that follow the
// account, the last transcript and a kept recording. Before that both do nothing.
using TrayLookHook = void (*)(Look);
using TrayMenuHook = void (*)();
void install_tray_hooks(TrayLookHook show_look, TrayMenuHook refresh_menu);
// Calls the tray's menu refresh when there is one; any thread.
void refresh_tray_menu_hook();

}  // namespace orlavine::desktop

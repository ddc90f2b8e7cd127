#pragma once
// While the settings page waits for the keys of a new shortcut, the main
// shortcut lets go of its keys: a grabbed key never reaches the window, so
// the page could neither bind it elsewhere nor say it is taken, and pressing
// it would start a dictation. A pause lasts one lease unless the page renews
// it, so a page that dies while it waits cannot leave the program without
// its shortcut.

#include <chrono>
#include <cstdint>

namespace orlavine::desktop {

inline constexpr std::chrono::seconds kShortcutPauseLease{10};

// Any thread: whether the shortcuts are paused now. The handler drops presses
// that were on their way when the pause began.
bool shortcuts_paused();

// On the event-loop thread. The first call lets go of the main shortcut;
// every call starts a new lease, whose number it answers.
std::uint64_t pause_shortcuts();
// On the event-loop thread: takes the main shortcut back, unless the setting
// changed meanwhile (the settings change registered the new one itself).
void resume_shortcuts();
// On the event-loop thread: resumes when `lease` is still the newest one.
void end_shortcut_pause_lease(std::uint64_t lease);

// Tests only: back to not paused, without touching the hotkeys.
void reset_shortcut_pause_for_tests();

}  // namespace orlavine::desktop

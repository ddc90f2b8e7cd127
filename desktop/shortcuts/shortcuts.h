#pragma once
// The two global shortcuts of dictation. The main shortcut starts and stops a
// recording from any application and stays registered for the whole run; the
// cancel shortcut drops a running recording and is registered only while one
// runs, so that its key stays free for other applications the rest of the time.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <optional>

#include "desktop/base/state.h"
#include "desktop/shortcuts/shortcut_parser.h"

namespace orlavine::desktop {

// A press this soon after the main shortcut's release, by the keyboard's own
// times, is the same keystroke seen twice and is dropped.
inline constexpr std::chrono::milliseconds kRepressGap{40};

// Escape alone: the cancel shortcut when the setting names none we can use.
Hotkey escape_hotkey();

// The shortcuts' process-wide values, kept together so that a test can start
// from fresh ones.
struct ShortcutValues {
    // Identifier of the registered cancel hotkey; 0 while none is registered.
    // Read by the handler without the lock.
    std::atomic<std::uint32_t> cancel_hotkey_id{0};
    // The registered cancel hotkey. Its lock serialises registering and
    // unregistering it.
    Guarded<std::optional<Hotkey>> cancel_hotkey;
    // The keyboard's time (the hotkey layer's `time_ms`) of the main
    // shortcut's last release; none while none was seen.
    Guarded<std::optional<std::uint32_t>> shortcut_released_ms;
};

// The values of this run; callable from any thread.
ShortcutValues& shortcut_values();
// Tests only: replaces the values with fresh ones. The old ones are never
// freed, because a thread may still hold them.
ShortcutValues& reset_shortcut_values_for_tests();

// The hotkey layer's callback, on that layer's thread (never the event loop's,
// so that a press is not held up by a window opening); it only reads the
// settings and sends commands. The cancel hotkey's press cancels; any other
// press toggles, unless the keyboard made it less than `kRepressGap` after
// the main shortcut's release.
void shortcut_handler(const Hotkey& hotkey, platform::HotkeyState state, std::uint32_t time_ms);

// From any thread: whether a key of the main shortcut (the setting
// `shortcut`) is down now, its key or one of its modifiers, as the window
// system knows the keyboard. None when it cannot tell, or the setting names
// no shortcut.
std::optional<bool> main_shortcut_keys_down();

// On the dictation controller's thread: `register_cancel_shortcut`, done
// before it returns. The controller shows a recording (start cue, look) only
// after this, so that the person never sees one that the cancel key cannot
// end: a press of the key before its grab goes to the focused application.
// The hotkey layer grabs on a thread of its own that never waits on the event
// loop, so a start does not wait behind a busy loop either. One thread makes
// every call, so a stop right after a start still ends with no cancel hotkey.
void set_cancel_shortcut_active(bool active);

// Drops the registered cancel hotkey, and when `active` registers the setting
// `cancel_shortcut` (Escape when it does not parse). A hotkey the system
// refuses leaves this recording without one.
// The handler knows the cancel key by `cancel_hotkey_id`, which therefore
// names the key for as long as the key can be delivered.
void register_cancel_shortcut(bool active);

// On the event-loop thread at start: installs the handler and registers the
// setting `shortcut`. When it does not parse or cannot be registered, says so
// on standard error, asks the person for another in a notification and opens
// the settings page "dictation"; the program goes on without one.
void register_main_shortcut();

}  // namespace orlavine::desktop

#pragma once
// The two global shortcuts of dictation. The main shortcut starts and stops a
// recording from any application and stays registered for the whole run; the
// cancel shortcut drops a running recording and is registered only while one
// runs, so that its key stays free for other applications the rest of the time.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <optional>

#include "core/lib/clock.h"
#include "desktop/base/state.h"
#include "desktop/shortcuts/shortcut_parser.h"

namespace orlavine::desktop {

// A press this soon after the main shortcut's release is the same keystroke
// seen twice and is dropped.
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
    // Milliseconds since the start of the run of the main shortcut's last
    // release; 0 while none was seen.
    Guarded<std::uint64_t> shortcut_released_ms;
    // What the handler reads the time from; the run's start is the state's.
    Clock* clock = &steady_clock();
};

// The values of this run; callable from any thread.
ShortcutValues& shortcut_values();
// Tests only: replaces the values with fresh ones. The old ones are never
// freed, because a thread may still hold them.
ShortcutValues& reset_shortcut_values_for_tests();

// The hotkey layer's callback, on the event-loop thread. The cancel hotkey's
// press cancels; any other press toggles, unless it follows the main
// shortcut's release by less than `kRepressGap`.
void shortcut_handler(const Hotkey& hotkey, platform::HotkeyState state);

// From any thread (the dictation controller): posts `register_cancel_shortcut`
// to the event-loop thread and returns at once. Posted calls run in order, so
// a stop right after a start still ends with no cancel hotkey.
void set_cancel_shortcut_active(bool active);

// On the event-loop thread: drops the registered cancel hotkey, and when
// `active` registers the setting `cancel_shortcut` (Escape when it does not
// parse). A hotkey the system refuses leaves this recording without one.
void register_cancel_shortcut(bool active);

// On the event-loop thread at start: installs the handler and registers the
// setting `shortcut`. When it does not parse or cannot be registered, says so
// on standard error, asks the person for another in a notification and opens
// the settings page "dictation"; the program goes on without one.
void register_main_shortcut();

}  // namespace orlavine::desktop

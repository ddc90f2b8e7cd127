/*
 * Pauses and resumes the main global shortcut while the settings page waits for new keys.
 * `pause_shortcuts` counts leases in the shared `Pause` record. Only the call that begins a pause
 * unregisters the hotkey parsed from the current setting, remembering both the text and the
 * hotkey. `resume_shortcuts` clears the flag and registers that hotkey again only when the
 * setting's text is unchanged.
 */
#include "desktop/shortcuts/shortcut_pause.h"

#include <atomic>
#include <optional>
#include <string>
#include <utility>

#include "core/lib/diag.h"
#include "desktop/base/state.h"
#include "desktop/shortcuts/shortcut_parser.h"
#include "platform/platform.h"

namespace orlavine::desktop {

namespace {

std::atomic<bool> paused{false};

// Touched on the event-loop thread only.
struct Pause {
    // The setting's text and hotkey that were let go, when one was.
    std::optional<std::string> text;
    std::optional<Hotkey> hotkey;
    std::uint64_t lease = 0;
};

Pause& pause_state() {
    static Pause state;
    return state;
}

}  // namespace

bool shortcuts_paused() { return paused.load(); }

std::uint64_t pause_shortcuts() {
    auto& state = pause_state();
    // The count grows on every call, paused or not, so ending an older lease no longer matches and
    // leaves the pause in place.
    state.lease += 1;
    if (paused.load()) return state.lease;
    paused.store(true);
    const std::string text = app_state().current_settings.lock()->shortcut;
    if (auto hotkey = parse_shortcut(text)) {
        if (auto released = platform::hotkeys().unregister_hotkey(*hotkey)) {
            state.text = text;
            state.hotkey = *hotkey;
        } else {
            diag("pausing the shortcut", released.error());
        }
    }
    return state.lease;
}

void resume_shortcuts() {
    auto& state = pause_state();
    if (!paused.exchange(false)) return;
    auto text = std::exchange(state.text, std::nullopt);
    auto hotkey = std::exchange(state.hotkey, std::nullopt);
    if (!hotkey) return;
    if (app_state().current_settings.lock()->shortcut != *text) return;
    if (auto registered = platform::hotkeys().register_hotkey(*hotkey); !registered)
        diag("taking the shortcut back", registered.error());
}

void end_shortcut_pause_lease(std::uint64_t lease) {
    if (lease == pause_state().lease) resume_shortcuts();
}

void reset_shortcut_pause_for_tests() {
    paused.store(false);
    pause_state() = Pause{};
}

}  // namespace orlavine::desktop

#include "desktop/shortcuts/shortcuts.h"

#include <string>
#include <utility>

#include "core/lib/diag.h"
#include "core/lib/keep_until_exit.h"
#include "desktop/base/i18n.h"
#include "desktop/dictation/dictation_controller.h"
#include "desktop/shortcuts/shortcut_pause.h"
#include "desktop/system/notifications.h"
#include "desktop/windows/settings_window.h"
#include "platform/platform.h"

namespace orlavine::desktop {

namespace {

std::atomic<ShortcutValues*>& current_values() {
    static std::atomic<ShortcutValues*> values{keep_until_exit(new ShortcutValues())};
    return values;
}

// Whole milliseconds since the start of the run; 0 when the clock reads earlier.
std::uint64_t run_ms(ShortcutValues& values) {
    auto since = values.clock->now() - app_state().started_at;
    if (since.count() < 0) return 0;
    return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(since).count());
}

}  // namespace

Hotkey escape_hotkey() { return Hotkey{0, *platform::hotkey_key_code("Escape")}; }

ShortcutValues& shortcut_values() { return *current_values().load(); }

ShortcutValues& reset_shortcut_values_for_tests() {
    auto* fresh = keep_until_exit(new ShortcutValues());
    current_values().store(fresh);
    return *fresh;
}

void shortcut_handler(const Hotkey& hotkey, platform::HotkeyState state) {
    if (shortcuts_paused()) return;
    auto& values = shortcut_values();
    const bool pressed = state == platform::HotkeyState::Pressed;

    auto cancel_id = values.cancel_hotkey_id.load();
    if (cancel_id != 0 && cancel_id == hotkey.id()) {
        if (pressed) send_dictation_command(DictationCommand::Cancel);
        return;
    }

    if (!pressed) {
        auto text = app_state().current_settings.lock()->shortcut;
        auto main = parse_shortcut(text);
        if (main && main->id() != hotkey.id()) return;
        auto now = run_ms(values);
        *values.shortcut_released_ms.lock() = now;
        return;
    }

    auto released = values.shortcut_released_ms.copy();
    auto now = run_ms(values);
    auto since = now >= released ? now - released : 0;
    if (released != 0 && since < static_cast<std::uint64_t>(kRepressGap.count())) return;
    send_dictation_command(DictationCommand::Toggle);
}

void set_cancel_shortcut_active(bool active) {
    (void)platform::shell().run_on_main([active] { register_cancel_shortcut(active); });
}

void register_cancel_shortcut(bool active) {
    auto& values = shortcut_values();
    std::optional<Hotkey> previous;
    {
        auto held = values.cancel_hotkey.lock();
        previous = std::exchange(*held, std::nullopt);
    }
    values.cancel_hotkey_id.store(0);
    if (previous) (void)platform::hotkeys().unregister_hotkey(*previous);
    if (!active) return;

    auto text = app_state().current_settings.lock()->cancel_shortcut;
    auto hotkey = parse_shortcut(text).value_or(escape_hotkey());
    if (!platform::hotkeys().register_hotkey(hotkey)) return;
    *values.cancel_hotkey.lock() = hotkey;
    values.cancel_hotkey_id.store(hotkey.id());
}

void register_main_shortcut() {
    platform::hotkeys().set_handler(shortcut_handler);
    auto text = app_state().current_settings.lock()->shortcut;
    auto hotkey = parse_shortcut(text);
    std::expected<void, std::string> registered;
    if (hotkey)
        registered = platform::hotkeys().register_hotkey(*hotkey);
    else
        registered = std::unexpected(hotkey.error());
    if (registered) return;
    diag("shortcut " + text, registered.error());
    show_notification(translate("desktop.notify.chooseShortcut.title"),
                      translate("desktop.notify.chooseShortcut.text", {{"keys", text}}));
    open_settings_page("dictation");
}

}  // namespace orlavine::desktop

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

}  // namespace

Hotkey escape_hotkey() { return Hotkey{0, *platform::hotkey_key_code("Escape")}; }

ShortcutValues& shortcut_values() { return *current_values().load(); }

std::optional<bool> main_shortcut_keys_down() {
    auto text = app_state().current_settings.lock()->shortcut;
    auto hotkey = parse_shortcut(text);
    if (!hotkey) return std::nullopt;
    return platform::hotkeys().keys_down(*hotkey);
}

ShortcutValues& reset_shortcut_values_for_tests() {
    auto* fresh = keep_until_exit(new ShortcutValues());
    current_values().store(fresh);
    return *fresh;
}

void shortcut_handler(const Hotkey& hotkey, platform::HotkeyState state, std::uint32_t time_ms) {
    auto& values = shortcut_values();
    const bool pressed = state == platform::HotkeyState::Pressed;
    auto cancel_id = values.cancel_hotkey_id.load();
    const bool cancel = cancel_id != 0 && cancel_id == hotkey.id();

    if (shortcuts_paused()) return;
    if (cancel) {
        if (pressed) send_dictation_command(DictationCommand::Cancel);
        return;
    }

    if (!pressed) {
        auto text = app_state().current_settings.lock()->shortcut;
        auto main = parse_shortcut(text);
        if (main && main->id() != hotkey.id()) return;
        *values.shortcut_released_ms.lock() = time_ms;
        return;
    }

    // The keyboard's times, not the times the events are handled: a release
    // and a press handed over late, back to back, are still as far apart as
    // the person made them. The clock wraps, so the difference is taken
    // modulo 2^32 (a press weeks after the last release still acts).
    if (auto released = values.shortcut_released_ms.copy()) {
        std::uint32_t since = time_ms - *released;
        if (since < static_cast<std::uint32_t>(kRepressGap.count())) return;
    }
    send_dictation_command(DictationCommand::Toggle);
}

void set_cancel_shortcut_active(bool active) { register_cancel_shortcut(active); }

void register_cancel_shortcut(bool active) {
    auto& values = shortcut_values();
    std::optional<Hotkey> previous;
    {
        auto held = values.cancel_hotkey.lock();
        previous = std::exchange(*held, std::nullopt);
    }
    // The handler runs on the hotkey layer's thread: a press of the cancel
    // key that comes before its unregistration returns, or right after its
    // registration, must still be told from the main shortcut.
    if (previous) (void)platform::hotkeys().unregister_hotkey(*previous);
    values.cancel_hotkey_id.store(0);
    if (!active) return;

    auto text = app_state().current_settings.lock()->cancel_shortcut;
    auto hotkey = parse_shortcut(text).value_or(escape_hotkey());
    values.cancel_hotkey_id.store(hotkey.id());
    if (!platform::hotkeys().register_hotkey(hotkey)) {
        values.cancel_hotkey_id.store(0);
        return;
    }
    *values.cancel_hotkey.lock() = hotkey;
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

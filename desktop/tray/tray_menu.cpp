/*
 * Builds the tray icon and its menu once, then keeps them in step with the dictation look, the
 * account, the last transcript and a kept recording. build_tray hands the platform tray the idle
 * image and the menu from tray_menu_entries. Only after that succeeds does it store the handles
 * and install the hooks, so show_look_in_tray and refresh_tray_menu do nothing before the tray
 * exists. Chosen items come back through tray_menu_handler as their ids, which are turned into
 * dictation commands, settings pages or exit. The last-transcript access is shared state behind a
 * mutex and may be set from any thread.
 */
#include "desktop/tray/tray_menu.h"

#include <atomic>
#include <mutex>

#include "core/lib/diag.h"
#include "core/lib/keep_until_exit.h"
#include "desktop/base/i18n.h"
#include "desktop/base/state.h"
#include "desktop/dictation/dictation_controller.h"
#include "desktop/dictation/dictation_values.h"
#include "desktop/shortcuts/shortcut_parser.h"
#include "desktop/system/page_opener.h"
#include "desktop/tray/tray_icon.h"
#include "desktop/windows/settings_window.h"
#include "platform/platform.h"

namespace orlavine::desktop {

namespace {

// Set once, when the tray is built; never freed (threads may still read it).
std::atomic<const TrayHandles*> stored_handles{nullptr};

// Guards last_text_access, since set_last_text_access and the menu refresh may run on different
// threads.
std::mutex last_text_lock;
LastTextAccess last_text_access;

// Returns a copy, so the callbacks run after the lock is released and may themselves call
// set_last_text_access without blocking.
LastTextAccess last_text() {
    std::lock_guard guard(last_text_lock);
    return last_text_access;
}

// Yields no accelerator when the stored text does not parse as a shortcut; the item is then shown
// without one.
std::optional<platform::Hotkey> accelerator_of(const std::string& shortcut) {
    auto hotkey = parse_shortcut(shortcut);
    if (!hotkey) return std::nullopt;
    return *hotkey;
}

// Every visible item's label goes through translate at build time, so a language change is not
// reflected until a later set_item_text.
platform::TrayMenuEntry item(std::string id, std::string_view key, bool enabled,
                             std::optional<platform::Hotkey> accelerator = std::nullopt) {
    return platform::TrayMenuEntry{.id = std::move(id),
                                   .text = translate(key),
                                   .enabled = enabled,
                                   .accelerator = accelerator,
                                   .separator = false};
}

platform::TrayMenuEntry separator() {
    return platform::TrayMenuEntry{.id = {}, .text = {}, .enabled = true, .accelerator = std::nullopt, .separator = true};
}

// Recording gives the stop label, Sending the sending label, and Idle and Done share the start
// label.
std::string_view toggle_key(Look look) {
    switch (look) {
        case Look::Recording: return "desktop.tray.stop";
        case Look::Sending: return "desktop.tray.sending";
        case Look::Idle:
        case Look::Done: break;
    }
    return "desktop.tray.start";
}

// Idle and Done fall back to the untranslated product name.
std::string tooltip_of(Look look) {
    switch (look) {
        case Look::Recording: return translate("desktop.tray.tipListening");
        case Look::Sending: return translate("desktop.tray.tipTyping");
        case Look::Idle:
        case Look::Done: break;
    }
    return kTrayTooltip;
}

}  // namespace

// Returns a copy of the stored handles, so the caller never holds the shared pointer.
std::optional<TrayHandles> tray_handles() {
    const TrayHandles* handles = stored_handles.load();
    if (!handles) return std::nullopt;
    return *handles;
}

// Clears all three pieces of shared state so that a following build_tray starts as on a fresh run.
void reset_tray_for_tests() {
    stored_handles.store(nullptr);
    install_tray_hooks(nullptr, nullptr);
    set_last_text_access({});
}

void set_last_text_access(LastTextAccess access) {
    std::lock_guard guard(last_text_lock);
    last_text_access = std::move(access);
}

// Copy-last, retry and cancel start disabled. refresh_tray_menu and show_look_in_tray enable them
// later, so the order and ids here must match TrayHandles. Cancel gets a bare Escape accelerator
// (modifier 0) only when the platform knows that key.
std::vector<platform::TrayMenuEntry> tray_menu_entries(const std::string& shortcut) {
    auto escape = platform::hotkey_key_code("Escape");
    return {
        item("toggle", "desktop.tray.start", true, accelerator_of(shortcut)),
        item("cancel", "desktop.tray.cancel", false,
             escape ? std::optional(platform::Hotkey{0, *escape}) : std::nullopt),
        item("copy_last", "desktop.tray.copyLast", false),
        item("retry", "desktop.tray.retry", false),
        separator(),
        item("account", "common.signIn", true),
        item("settings", "common.settings", true),
        item("help", "settings.side.help", true),
        separator(),
        item("quit", "desktop.tray.quit", true),
    };
}

// The shortcut is copied out under the settings lock before any platform call, so the lock is not
// held while the tray is built.
std::expected<void, std::string> build_tray() {
    std::string shortcut = app_state().current_settings.lock()->shortcut;
    platform::TrayOptions options{
        .id = TrayHandles{}.icon,
        .image = tray_icon_image(Look::Idle),
        .tooltip = kTrayTooltip,
        .menu = tray_menu_entries(shortcut),
        .menu_on_left_click = true,
        .on_menu = tray_menu_handler,
        .on_icon_event = on_tray_icon_event,
    };
    auto& tray = platform::tray();
    // On failure nothing is stored and no hooks are installed, so every later tray update stays a
    // no-op.
    if (auto built = tray.build(std::move(options)); !built) return std::unexpected(built.error());
    // The handles and hooks are set only after the icon exists; installing hooks earlier would let
    // set_look reach a tray that was never built.
    stored_handles.store(keep_until_exit(new TrayHandles{}));
    install_tray_hooks(show_look_in_tray, refresh_tray_menu);
    return {};
}

void report_missing_tray_host() {
    if (platform::tray().host_present()) return;
    diag("tray",
         "no panel of this desktop shows tray icons, so Orlavine's icon cannot be shown (the shortcut works, and "
         "\"orlavine --settings\" opens the settings); on GNOME, install and turn on the AppIndicator extension "
         "(Debian package gnome-shell-extension-appindicator), then log in again");
}

// The account item shows the signed-in email or the sign-in label. Copy-last needs both a present
// callback and a true result from it; retry follows whether a recording is still held unsent.
void refresh_tray_menu() {
    auto handles = tray_handles();
    if (!handles) return;
    auto& tray = platform::tray();
    std::optional<std::string> email = app_state().current_settings.lock()->account_email;
    tray.set_item_text(handles->account, email ? translate("desktop.tray.account", {{"email", *email}})
                                                         : translate("common.signIn"));
    auto text = last_text();
    tray.set_item_enabled(handles->copy_last, text.present && text.present());
    bool kept = holds_unsent_recording();
    tray.set_item_enabled(handles->retry, kept);
}

void set_tray_toggle_shortcut(const std::string& shortcut) {
    auto handles = tray_handles();
    if (!handles) return;
    auto& tray = platform::tray();
    tray.set_item_accelerator(handles->toggle, accelerator_of(shortcut));
}

// The toggle is disabled while Sending, and cancel is enabled only while Recording. Example: Done
// gives the start label, an enabled toggle, a disabled cancel and the product-name tooltip.
void show_look_in_tray(Look look) {
    auto handles = tray_handles();
    if (!handles) return;
    auto& tray = platform::tray();
    tray.set_image(tray_icon_image(look));
    tray.set_item_text(handles->toggle, translate(toggle_key(look)));
    tray.set_item_enabled(handles->toggle, look != Look::Sending);
    tray.set_item_enabled(handles->cancel, look == Look::Recording);
    tray.set_tooltip(tooltip_of(look));
}

// Unknown ids are ignored. Copy-last does nothing when no copy callback was given, and the result
// of opening the help page is discarded.
void tray_menu_handler(const std::string& id) {
    if (id == "toggle") {
        send_dictation_command(DictationCommand::Toggle);
    } else if (id == "cancel") {
        send_dictation_command(DictationCommand::Cancel);
    } else if (id == "retry") {
        send_dictation_command(DictationCommand::Retry);
    } else if (id == "copy_last") {
        auto text = last_text();
        if (text.copy_to_clipboard) text.copy_to_clipboard();
    } else if (id == "account") {
        open_settings_page("account");
    } else if (id == "settings") {
        open_settings_page("dictation");
    } else if (id == "help") {
        (void)open_page(kHelpPageAddress);
    } else if (id == "quit") {
        platform::shell().exit(0);
    }
}

// Only the pointer entering the icon matters here; every other icon event is ignored.
void on_tray_icon_event(platform::TrayIconEvent event) {
    if (event == platform::TrayIconEvent::Enter) refresh_tray_theme();
}

}  // namespace orlavine::desktop

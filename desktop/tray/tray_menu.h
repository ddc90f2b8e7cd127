#pragma once
// The tray icon and its menu: built once at start, acting on the chosen items,
// and following the look, the account, the last transcript and a kept
// recording.

#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "desktop/dictation/look.h"
#include "platform/tray.h"

namespace orlavine::desktop {

// The product's name, the idle tooltip; never translated.
inline constexpr const char* kTrayTooltip = "Orlavine";

// The tray once it exists: the icon, then the items that change, by id.
struct TrayHandles {
    std::string icon = "orlavine";
    std::string toggle = "toggle";
    std::string copy_last = "copy_last";
    std::string retry = "retry";
    std::string cancel = "cancel";
    std::string account = "account";
};

// The handles, or none before the tray is built.
std::optional<TrayHandles> tray_handles();
// Tests only: forgets the tray so that the next build starts over.
void reset_tray_for_tests();

// What the tray knows of the last transcript, given by the module that keeps
// it: whether there is one, and putting a copy on the clipboard (a failure is
// ignored and nothing is shown). Until given, there is none.
struct LastTextAccess {
    std::function<bool()> present;
    std::function<void()> copy_to_clipboard;
};
void set_last_text_access(LastTextAccess access);

// The menu as it is built, top to bottom, for the stored shortcut text.
std::vector<platform::TrayMenuEntry> tray_menu_entries(const std::string& shortcut);

// On the event-loop thread, once: creates the icon with the idle image and the
// menu, stores the handles and lets the look and the menu refreshes reach it.
std::expected<void, std::string> build_tray();

// Any thread: when no panel of the desktop shows tray icons, one standard-error
// line says the icon cannot be shown and how to get a panel that shows it.
void report_missing_tray_host();

// Any thread: the account item's text, and copy_last and retry enabled when
// there is something to copy or send again. Nothing before the tray exists.
void refresh_tray_menu();

// The shortcut shown beside the toggle item, after the setting changed; no
// accelerator when the text is not a shortcut.
void set_tray_toggle_shortcut(const std::string& shortcut);

// The tray's part of `set_look`: image, toggle text and enablement, cancel
// enablement and tooltip. Nothing before the tray exists.
void show_look_in_tray(Look look);

// The menu callback, on the event-loop thread.
void tray_menu_handler(const std::string& id);
// The icon callback, on the event-loop thread: the pointer coming over the
// icon brings its theme up to date.
void on_tray_icon_event(platform::TrayIconEvent event);

}  // namespace orlavine::desktop

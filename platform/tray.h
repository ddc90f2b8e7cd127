#pragma once
// The notification-area icon: its image, tooltip and menu, and the desktop's
// light or dark theme that the image follows.
//
// Threads: `build` runs on the event-loop thread; the setters may be called
// from any thread and carry their work to the event-loop thread, where a
// failure is dropped; `system_dpi` and `light_theme` answer from any thread.

#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "platform/hotkeys.h"

namespace orlavine::platform {

// Size x size pixels, RGBA with 8 bits per channel, not premultiplied, rows top down.
struct TrayImage {
    std::uint32_t size = 0;
    std::vector<std::uint8_t> rgba;
    bool operator==(const TrayImage&) const = default;
};

// One line of the menu: an item, or a separator (no id).
struct TrayMenuEntry {
    std::string id;
    std::string text;
    bool enabled = true;
    // Shown beside the text; none shows nothing.
    std::optional<Hotkey> accelerator;
    bool separator = false;
    bool operator==(const TrayMenuEntry&) const = default;
};

enum class TrayIconEvent { Click, DoubleClick, Enter, Move, Leave };

struct TrayOptions {
    std::string id;
    TrayImage image;
    std::string tooltip;
    std::vector<TrayMenuEntry> menu;
    // The menu opens on a left click too, not only on a right one.
    bool menu_on_left_click = true;
    // On the event-loop thread: the chosen item's id, and the pointer's events over the icon.
    std::function<void(const std::string& id)> on_menu;
    std::function<void(TrayIconEvent)> on_icon_event;
};

class Tray {
public:
    virtual ~Tray() = default;
    // Creates the icon with its menu; at most once.
    virtual std::expected<void, std::string> build(TrayOptions options) = 0;

    virtual void set_image(TrayImage image) = 0;
    virtual void set_tooltip(std::string tooltip) = 0;
    virtual void set_item_text(std::string id, std::string text) = 0;
    virtual void set_item_enabled(std::string id, bool enabled) = 0;
    virtual void set_item_accelerator(std::string id, std::optional<Hotkey> accelerator) = 0;

    // The screen's resolution in dots per inch; 0 when unknown.
    virtual double system_dpi() = 0;
    // True only when the desktop asks for a light appearance; unknown is dark.
    virtual bool light_theme() = 0;
    // Calls `on_change` on the event-loop thread whenever the desktop's
    // appearance may have changed; false when it cannot be watched.
    virtual bool watch_theme(std::function<void()> on_change) = 0;
    // True when the desktop has something that shows tray icons; without it
    // the icon exists but is drawn nowhere. Asked afresh on every call.
    virtual bool host_present() = 0;
};

}  // namespace orlavine::platform

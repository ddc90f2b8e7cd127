/*
 * Every setter writes into one stored TrayOptions under the mutex, so what build received and what
 * later calls changed are read back together through options(), menu() and item(). choose,
 * icon_event and theme_changed first copy what they will call and then call it outside the lock. A
 * handler may therefore call back into the tray without waiting on the mutex it would otherwise
 * already hold.
 */
#pragma once
// A tray held in memory: a test reads the menu and what was set on it, plays
// menu choices and icon events as the event-loop thread would, and scripts the
// screen's resolution and the desktop's theme.

#include <algorithm>
#include <atomic>
#include <mutex>
#include <string>
#include <vector>

#include "platform/tray.h"

namespace orlavine::platform::fake {

class FakeTray final : public Tray {
public:
    // Scripts.
    std::atomic<double> dpi{96};
    std::atomic<bool> light{false};
    // When set, build fails with this text and leaves the stored options, the built flag and the
    // build count as they were.
    std::optional<std::string> build_error;
    // A plain field read under lock_: when false, watch_theme refuses and keeps no watcher.
    bool can_watch_theme = true;
    std::atomic<bool> host{true};

    // A build replaces the whole stored options, menu included, and each successful call adds to
    // the count, so a rebuild shows as 2.
    std::expected<void, std::string> build(TrayOptions options) override {
        std::lock_guard guard(lock_);
        if (build_error) return std::unexpected(*build_error);
        options_ = std::move(options);
        built_ = true;
        ++builds_;
        return {};
    }
    void set_image(TrayImage image) override {
        std::lock_guard guard(lock_);
        options_.image = std::move(image);
        // Counts calls, not distinct images: setting the same image twice counts 2.
        ++images_set_;
    }
    void set_tooltip(std::string tooltip) override {
        std::lock_guard guard(lock_);
        options_.tooltip = std::move(tooltip);
    }
    void set_item_text(std::string id, std::string text) override {
        std::lock_guard guard(lock_);
        // An id that matches no entry, or matches only a separator, is ignored without error.
        if (auto* e = find(id)) e->text = std::move(text);
    }
    void set_item_enabled(std::string id, bool enabled) override {
        std::lock_guard guard(lock_);
        if (auto* e = find(id)) e->enabled = enabled;
    }
    void set_item_accelerator(std::string id, std::optional<Hotkey> accelerator) override {
        std::lock_guard guard(lock_);
        if (auto* e = find(id)) e->accelerator = accelerator;
    }
    double system_dpi() override { return dpi.load(); }
    bool light_theme() override { return light.load(); }
    bool host_present() override { return host.load(); }
    bool watch_theme(std::function<void()> on_change) override {
        std::lock_guard guard(lock_);
        if (!can_watch_theme) return false;
        theme_watchers_.push_back(std::move(on_change));
        return true;
    }

    // Reading.
    bool built() {
        std::lock_guard guard(lock_);
        return built_;
    }
    int builds() {
        std::lock_guard guard(lock_);
        return builds_;
    }
    int images_set() {
        std::lock_guard guard(lock_);
        return images_set_;
    }
    TrayOptions options() {
        std::lock_guard guard(lock_);
        return options_;
    }
    std::vector<TrayMenuEntry> menu() { return options().menu; }
    TrayMenuEntry item(const std::string& id) {
        std::lock_guard guard(lock_);
        auto* e = find(id);
        // An unknown id gives a default-built entry rather than a failure, so a test sees default
        // field values.
        return e ? *e : TrayMenuEntry{};
    }

    // Playing what the event-loop thread would deliver.
    void choose(const std::string& id) {
        // options() returns a copy taken under the lock, so the handler runs unlocked and may call
        // setters. With no handler set, nothing happens.
        auto handler = options().on_menu;
        if (handler) handler(id);
    }
    void icon_event(TrayIconEvent event) {
        auto handler = options().on_icon_event;
        if (handler) handler(event);
    }
    // Tells every watcher that the theme may have changed.
    void theme_changed() {
        // Only the watchers registered before the copy is taken are called. One that registers
        // during the call is kept, but it is first called on the next change.
        std::vector<std::function<void()>> watchers;
        {
            std::lock_guard guard(lock_);
            watchers = theme_watchers_;
        }
        for (auto& w : watchers) w();
    }
    std::size_t theme_watchers() {
        std::lock_guard guard(lock_);
        return theme_watchers_.size();
    }

private:
    // The caller holds lock_. Separators never match, even with an equal id, and the first
    // matching entry wins. The pointer lasts only until options_.menu is replaced or resized.
    TrayMenuEntry* find(const std::string& id) {
        auto it = std::find_if(options_.menu.begin(), options_.menu.end(),
                               [&](const TrayMenuEntry& e) { return !e.separator && e.id == id; });
        return it == options_.menu.end() ? nullptr : &*it;
    }

    std::mutex lock_;
    TrayOptions options_;
    bool built_ = false;
    int builds_ = 0;
    int images_set_ = 0;
    std::vector<std::function<void()>> theme_watchers_;
};

}  // namespace orlavine::platform::fake

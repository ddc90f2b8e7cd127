#pragma once
// Hotkeys held in a table: a test scripts which registrations the system
// refuses, reads what was asked for, and plays presses and releases to the
// handler as the hotkey layer's thread would, with the keyboard's times.

#include <algorithm>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "platform/hotkeys.h"

namespace orlavine::platform::fake {

class FakeHotkeys final : public Hotkeys {
public:
    // Scripts: registrations of these identifiers fail with the text.
    std::map<std::uint32_t, std::string> refused;
    // Unregistrations of these identifiers fail (they stay registered).
    std::vector<std::uint32_t> failing_unregister;
    // Called, without the lock, while the system holds a hotkey being
    // registered or unregistered: right after the grab and right before its
    // release. A test plays there the keys the hotkey layer's thread may hand
    // on at that instant.
    std::function<void(const Hotkey&)> while_held;

    void set_handler(HotkeyHandler handler) override {
        std::lock_guard guard(lock_);
        handler_ = std::move(handler);
    }

    std::expected<void, std::string> register_hotkey(const Hotkey& hotkey) override {
        {
            std::lock_guard guard(lock_);
            calls_.push_back("register " + std::to_string(hotkey.id()));
            if (auto it = refused.find(hotkey.id()); it != refused.end()) return std::unexpected(it->second);
            if (std::ranges::find(registered_, hotkey) != registered_.end())
                return std::unexpected(std::string("the shortcut is registered already"));
            registered_.push_back(hotkey);
        }
        if (while_held) while_held(hotkey);
        return {};
    }

    std::expected<void, std::string> unregister_hotkey(const Hotkey& hotkey) override {
        {
            std::lock_guard guard(lock_);
            calls_.push_back("unregister " + std::to_string(hotkey.id()));
            if (std::ranges::find(failing_unregister, hotkey.id()) != failing_unregister.end())
                return std::unexpected(std::string("cannot unregister"));
            if (std::ranges::find(registered_, hotkey) == registered_.end())
                return std::unexpected(std::string("the shortcut is not registered"));
        }
        if (while_held) while_held(hotkey);
        std::lock_guard guard(lock_);
        std::erase(registered_, hotkey);
        return {};
    }

    // The keyboard's state as `keys_down` tells it, for every hotkey asked
    // about: whether a key of it is down; none for a keyboard that cannot be
    // read. Nothing is down at first.
    void set_keys_down(std::optional<bool> down) {
        std::lock_guard guard(lock_);
        keys_down_ = down;
    }
    std::optional<bool> keys_down(const Hotkey& hotkey) override {
        std::lock_guard guard(lock_);
        keys_asked_.push_back(hotkey);
        return keys_down_;
    }

    // Records.
    // The hotkeys `keys_down` was asked about, in order.
    std::vector<Hotkey> keys_asked() const {
        std::lock_guard guard(lock_);
        return keys_asked_;
    }
    std::vector<Hotkey> registered() const {
        std::lock_guard guard(lock_);
        return registered_;
    }
    bool is_registered(const Hotkey& hotkey) const {
        std::lock_guard guard(lock_);
        return std::ranges::find(registered_, hotkey) != registered_.end();
    }
    // "register <id>" and "unregister <id>", in order.
    std::vector<std::string> calls() const {
        std::lock_guard guard(lock_);
        return calls_;
    }
    bool has_handler() const {
        std::lock_guard guard(lock_);
        return static_cast<bool>(handler_);
    }

    // Delivers to the handler on the calling thread, registered or not: the
    // caller plays the system and its keyboard, which made the event at
    // `time_ms`.
    void press(const Hotkey& hotkey, std::uint32_t time_ms) { deliver(hotkey, HotkeyState::Pressed, time_ms); }
    void release(const Hotkey& hotkey, std::uint32_t time_ms) { deliver(hotkey, HotkeyState::Released, time_ms); }

private:
    void deliver(const Hotkey& hotkey, HotkeyState state, std::uint32_t time_ms) {
        HotkeyHandler handler;
        {
            std::lock_guard guard(lock_);
            handler = handler_;
        }
        if (handler) handler(hotkey, state, time_ms);
    }

    mutable std::mutex lock_;
    HotkeyHandler handler_;
    std::vector<Hotkey> registered_;
    std::vector<std::string> calls_;
    std::optional<bool> keys_down_ = false;
    std::vector<Hotkey> keys_asked_;
};

}  // namespace orlavine::platform::fake

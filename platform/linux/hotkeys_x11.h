#pragma once
// Global shortcuts on X11: passive key grabs on the root window, made on a
// connection and thread of their own so that neither waits for the other's
// event loop. Presses and releases are handed to the handler on that thread.

#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "platform/hotkeys.h"

namespace orlavine::platform::linux_backend {

// The X key symbol of a key named as a browser names its code; 0 for none.
unsigned long hotkey_keysym(std::string_view name);

class X11Hotkeys final : public Hotkeys {
public:
    // Connects to `display` (the environment's when none) at the first
    // registration. Makes Xlib safe for threads, so construct it before any
    // other Xlib call of the process.
    explicit X11Hotkeys(std::optional<std::string> display = std::nullopt);
    // Releases every grab and closes the connection.
    ~X11Hotkeys() override;
    X11Hotkeys(const X11Hotkeys&) = delete;
    X11Hotkeys& operator=(const X11Hotkeys&) = delete;

    void set_handler(HotkeyHandler handler) override;
    std::expected<void, std::string> register_hotkey(const Hotkey& hotkey) override;
    std::expected<void, std::string> unregister_hotkey(const Hotkey& hotkey) override;
    // Asked on a connection of its own (opened at the first call), never the
    // grabs' connection: the question must not wait behind their thread.
    std::optional<bool> keys_down(const Hotkey& hotkey) override;

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

}  // namespace orlavine::platform::linux_backend

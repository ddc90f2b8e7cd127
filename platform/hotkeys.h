#pragma once
// Global shortcuts: a key with modifiers that reaches the program whichever
// application has the focus, with its presses and releases.
//
// Keys are named as browsers name key codes ("KeyA", "Digit1", "F5", "Space",
// "Escape"), so that a shortcut recorded by a page means the same key here.

#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace orlavine::platform {

// Modifier bits of a hotkey.
inline constexpr std::uint32_t kModCtrl = 1u << 0;
inline constexpr std::uint32_t kModAlt = 1u << 1;
inline constexpr std::uint32_t kModShift = 1u << 2;
inline constexpr std::uint32_t kModSuper = 1u << 3;

// The code number of a key named as a browser names its code, compared
// without regard to letter case; none for a name no key has. Code numbers
// start at 1.
std::optional<std::uint16_t> hotkey_key_code(std::string_view name);
// The browser's name of a code number; empty for none.
std::string_view hotkey_key_name(std::uint16_t code);

struct Hotkey {
    std::uint32_t modifiers = 0;
    std::uint16_t key = 0;  // a code number of `hotkey_key_code`

    // Equal hotkeys have equal identifiers, and none has 0: the modifier bits
    // shifted left by 16, combined with the key's code number.
    std::uint32_t id() const { return (modifiers << 16) | key; }
    bool operator==(const Hotkey&) const = default;
};

enum class HotkeyState { Pressed, Released };

// `time_ms`: when the keyboard made the event, in milliseconds on the window
// system's own clock. It wraps around after 2^32 ms, so only the difference
// of two events close together means anything.
using HotkeyHandler = std::function<void(const Hotkey& hotkey, HotkeyState state, std::uint32_t time_ms)>;

class Hotkeys {
public:
    virtual ~Hotkeys() = default;
    // The one callback of every registered hotkey's presses and releases.
    // It is called on the hotkey layer's own thread, one event at a time in
    // the order they happened, so that a key is handled even while the event
    // loop is busy; it must not wait on the event loop, nor register or
    // unregister hotkeys (those wait on the same thread). Holding the keys
    // down is one press: the keyboard's repeats are not reported. No event
    // of a hotkey is delivered after its unregistration has returned.
    virtual void set_handler(HotkeyHandler handler) = 0;
    // Fails with a text when the system refuses the hotkey (another program
    // holds it, the keyboard has no such key) or it is registered already.
    virtual std::expected<void, std::string> register_hotkey(const Hotkey& hotkey) = 0;
    virtual std::expected<void, std::string> unregister_hotkey(const Hotkey& hotkey) = 0;
    // Whether a key of `hotkey` is down now: its key, or a key that makes one
    // of its modifiers (either side's). Read from the window system's own
    // record of the keyboard, registered or not, so that a release no event
    // of this layer reported still counts. None when the keyboard cannot be
    // read. Callable from any thread.
    virtual std::optional<bool> keys_down(const Hotkey& hotkey) = 0;
};

}  // namespace orlavine::platform

#pragma once
// Key synthesis for the paste keys: the keys go to whatever window has the
// keyboard focus, as if the person pressed them.

#include <expected>
#include <string>

namespace orlavine::platform {

enum class SynthKey {
    control,  // the left Control key
    v,        // the key that types "v" in the current keyboard layout
    space,
};

class Keyboard {
public:
    virtual ~Keyboard() = default;
    // Each call sends one key event; the error text says why it could not.
    // Callable from any thread.
    virtual std::expected<void, std::string> press(SynthKey key) = 0;
    virtual std::expected<void, std::string> release(SynthKey key) = 0;
};

}  // namespace orlavine::platform

#pragma once
// Key synthesis through the XTest extension on an X connection of its own,
// opened on first use.

#include <mutex>
#include <optional>
#include <string>

#include "platform/keyboard.h"

typedef struct _XDisplay Display;

namespace orlavine::platform::linux_backend {

class XTestKeyboard final : public Keyboard {
public:
    // No display name: $DISPLAY.
    explicit XTestKeyboard(std::optional<std::string> display_name = std::nullopt);
    ~XTestKeyboard() override;

    std::expected<void, std::string> press(SynthKey key) override;
    std::expected<void, std::string> release(SynthKey key) override;

private:
    std::expected<void, std::string> send(SynthKey key, bool down);
    std::expected<Display*, std::string> connection();

    std::mutex lock_;
    std::optional<std::string> display_name_;
    Display* display_ = nullptr;
};

}  // namespace orlavine::platform::linux_backend

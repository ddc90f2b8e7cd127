#pragma once
// The focused application of a paste, played by the fakes: `delay` after each
// press of the "v" key it takes the clipboard's text; without a delay it
// takes no pastes at all.

#include <optional>

#include "platform/fake/fake_clipboard.h"
#include "platform/fake/fake_keyboard.h"

namespace orlavine::platform::fake {

inline void play_paste_target(FakeKeyboard& keyboard, FakeClipboard& clipboard,
                              std::optional<Clock::duration> delay) {
    if (!delay) {
        keyboard.on_event(nullptr);
        return;
    }
    keyboard.on_event([&clipboard, delay = *delay](const FakeKeyboard::Event& event) {
        if (event.key == SynthKey::v && event.down) clipboard.fetch_text_at(event.at + delay);
    });
}

}  // namespace orlavine::platform::fake

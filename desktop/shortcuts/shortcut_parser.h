#pragma once
// Shortcut texts as the settings keep them: tokens joined by "+", every token
// but the last a modifier, the last the key's code name as a browser reports
// it ("Ctrl+Shift+KeyD", "Escape").

#include <expected>
#include <string>
#include <string_view>

#include "platform/hotkeys.h"

namespace orlavine::desktop {

using platform::Hotkey;

// The hotkey of a shortcut text, tokens in any letter case, "Control" for
// "Ctrl" and "Meta" for "Super"; or the text to show the person:
// "\"Ctrl+Nothing\" is not a shortcut Orlavine can use."
std::expected<Hotkey, std::string> parse_shortcut(std::string_view text);

}  // namespace orlavine::desktop

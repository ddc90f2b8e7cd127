/*
 * Turns a shortcut text into a hotkey: every token before the last plus must name a modifier,
 * compared without letter case, and the last token must name a key the platform knows.
 */
#include "desktop/shortcuts/shortcut_parser.h"

#include <cctype>
#include <optional>

namespace orlavine::desktop {

namespace {

std::string lower(std::string_view token) {
    std::string out(token);
    // The cast to unsigned char keeps tolower defined for bytes above 127.
    for (auto& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return out;
}

std::optional<std::uint32_t> modifier_bit(std::string_view token) {
    auto name = lower(token);
    if (name == "ctrl" || name == "control") return platform::kModCtrl;
    if (name == "alt") return platform::kModAlt;
    if (name == "shift") return platform::kModShift;
    if (name == "super" || name == "meta") return platform::kModSuper;
    return std::nullopt;
}

std::optional<Hotkey> hotkey_of(std::string_view text) {
    Hotkey hotkey;
    while (true) {
        auto plus = text.find('+');
        if (plus == std::string_view::npos) {
            auto key = platform::hotkey_key_code(text);
            if (!key) return std::nullopt;
            hotkey.key = *key;
            return hotkey;
        }
        auto bit = modifier_bit(text.substr(0, plus));
        if (!bit) return std::nullopt;
        // Repeated modifiers merge, so "Ctrl+ctrl+A" parses as "Ctrl+A"; a trailing plus leaves an
        // empty key token for the platform to judge.
        hotkey.modifiers |= *bit;
        text.remove_prefix(plus + 1);
    }
}

}  // namespace

std::expected<Hotkey, std::string> parse_shortcut(std::string_view text) {
    if (auto hotkey = hotkey_of(text)) return *hotkey;
    return std::unexpected("\"" + std::string(text) + "\" is not a shortcut Orlavine can use.");
}

}  // namespace orlavine::desktop

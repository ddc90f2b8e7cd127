/*
 * Maps key names to code numbers and back through one table built on first use. The letters A to Z
 * take codes 1 to 26, the digits 27 to 36 and F1 to F24 37 to 60. The 44 named keys take 61 to 104
 * and the numpad digits 105 to 114. Lookup by name scans the table in order without regard to
 * case, while lookup by code indexes it directly.
 */
#include "platform/hotkeys.h"

#include <string>
#include <vector>

namespace orlavine::platform {

namespace {

// The keys a shortcut can end in. A key's code number is its place here
// plus one; new keys go at the end so that numbers stay as they are.
const std::vector<std::string>& key_names() {
    // A function-local static, built once even when first reached from several threads at the same
    // time.
    static const std::vector<std::string> names = [] {
        std::vector<std::string> n;
        for (char c = 'A'; c <= 'Z'; ++c) n.push_back(std::string("Key") + c);
        for (char c = '0'; c <= '9'; ++c) n.push_back(std::string("Digit") + c);
        for (int i = 1; i <= 24; ++i) n.push_back("F" + std::to_string(i));
        for (const char* name :
             {"Space", "Enter", "Tab", "Escape", "Backspace", "Delete", "Insert", "Home", "End", "PageUp",
              "PageDown", "ArrowUp", "ArrowDown", "ArrowLeft", "ArrowRight", "Minus", "Equal", "BracketLeft",
              "BracketRight", "Backslash", "Semicolon", "Quote", "Backquote", "Comma", "Period", "Slash",
              "IntlBackslash", "PrintScreen", "ScrollLock", "Pause", "ContextMenu", "NumpadAdd", "NumpadSubtract",
              "NumpadMultiply", "NumpadDivide", "NumpadDecimal", "NumpadEnter", "AudioVolumeUp", "AudioVolumeDown",
              "AudioVolumeMute", "MediaPlayPause", "MediaStop", "MediaTrackNext", "MediaTrackPrevious"})
            n.emplace_back(name);
        for (char c = '0'; c <= '9'; ++c) n.push_back(std::string("Numpad") + c);
        return n;
    }();
    return names;
}

// Folds only the ASCII letters A to Z, and every other byte must match exactly.
bool same_ignoring_case(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
        auto lower = [](char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; };
        if (lower(a[i]) != lower(b[i])) return false;
    }
    return true;
}

}  // namespace

std::optional<std::uint16_t> hotkey_key_code(std::string_view name) {
    // The short name the key labels also know.
    if (same_ignoring_case(name, "Esc")) name = "Escape";
    const auto& names = key_names();
    for (std::size_t i = 0; i < names.size(); ++i)
        if (same_ignoring_case(name, names[i])) return static_cast<std::uint16_t>(i + 1);
    return std::nullopt;
}

std::string_view hotkey_key_name(std::uint16_t code) {
    const auto& names = key_names();
    // Code 0 and anything above the table's 114 entries give an empty view. Any other view points
    // into the static table, so it stays valid for the whole run.
    if (code == 0 || code > names.size()) return {};
    return names[code - 1];
}

}  // namespace orlavine::platform

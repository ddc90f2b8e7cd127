/*
 * Splits a shortcut text at each plus and turns every token into a readable label, looking up
 * translations for the named keys.
 */
#include "desktop/shortcuts/key_labels.h"

#include <optional>

namespace orlavine::desktop {

namespace {

std::optional<std::string_view> label_key(std::string_view token) {
    if (token == "Alt") return "keys.alt";
    if (token == "Esc" || token == "Escape") return "keys.esc";
    if (token == "Tab") return "keys.tab";
    if (token == "Ctrl" || token == "Control") return "keys.ctrl";
    if (token == "Shift") return "keys.shift";
    if (token == "Space") return "keys.space";
    if (token == "Enter") return "keys.enter";
    return std::nullopt;
}

}  // namespace

std::vector<std::string> shortcut_key_labels_in(const I18nData& i18n, std::string_view shortcut) {
    std::vector<std::string> labels;
    // An empty text still yields one empty label, and "Ctrl++A" yields an empty label between the
    // two; "Ctrl+Shift+KeyD" gives the translated Ctrl and Shift labels and "D".
    while (true) {
        auto plus = shortcut.find('+');
        auto token = shortcut.substr(0, plus);
        // Named keys are tried first, so only tokens outside that table lose a Key or Digit
        // prefix.
        if (auto key = label_key(token)) {
            labels.push_back(translate_in(i18n, *key));
        } else if (token.starts_with("Key")) {
            labels.emplace_back(token.substr(3));
        } else if (token.size() > 4 && token.starts_with("Digit")) {
            labels.emplace_back(token.substr(5));
        } else {
            labels.emplace_back(token);
        }
        if (plus == std::string_view::npos) break;
        shortcut.remove_prefix(plus + 1);
    }
    return labels;
}

std::vector<std::string> shortcut_key_labels(std::string_view shortcut) {
    return shortcut_key_labels_in(i18n_data(), shortcut);
}

}  // namespace orlavine::desktop

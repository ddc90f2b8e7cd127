/*
 * Words service outcomes from the catalogue in I18nData: failed calls, dictation instructions for
 * a shortcut, and a language code from the service adopted into the settings. Each plain function
 * calls its `_in` form with i18n_data(), so another catalogue can be passed in directly.
 */
#include "desktop/base/service_texts.h"

#include <algorithm>
#include <array>
#include <utility>

#include "desktop/shortcuts/key_labels.h"
#include "desktop/base/state.h"

namespace orlavine::desktop {

namespace {

// Searched in order and the first equal code wins; two codes share the paused sentence, and a code
// not listed falls through to the lines below.
constexpr std::array<std::pair<std::string_view, std::string_view>, 6> kCodeKeys = {{
    {"user_blocked", "indicator.error.accountBlocked"},
    {"device_blocked", "indicator.error.deviceBlocked"},
    {"audio_too_large", "indicator.error.tooLong"},
    {"service_disabled", "indicator.error.paused"},
    {"no_providers_enabled", "indicator.error.paused"},
    {"all_providers_failed", "indicator.error.server"},
}};

// Two or three lowercase ASCII letters: "en" and "deu" pass, "EN" and "en-US" do not.
bool is_language_code(const std::string& code) {
    return (code.size() == 2 || code.size() == 3) &&
           std::all_of(code.begin(), code.end(), [](char c) { return c >= 'a' && c <= 'z'; });
}

}  // namespace

std::string map_service_error_in(const I18nData& i18n, const core::ApiError& error) {
    const auto* server = error.as_server();
    if (!server) return translate_in(i18n, "desktop.error.network");
    if (server->code) {
        for (const auto& [code, key] : kCodeKeys) {
            if (*server->code == code) return translate_in(i18n, key);
        }
    }
    // Only the first preferred language counts: with "en" first, the service's message is shown as
    // sent.
    if (i18n.preferred.front() == "en") return server->message;
    return translate_in(i18n, "indicator.error.generic");
}

std::string map_service_error(const core::ApiError& error) { return map_service_error_in(i18n_data(), error); }

std::string next_steps_text_in(const I18nData& i18n, std::string_view shortcut) {
    std::string keys;
    // Labels ["Ctrl", "Space"] become "Ctrl + Space"; no labels leave the placeholder empty.
    for (const auto& label : shortcut_key_labels_in(i18n, shortcut)) {
        if (!keys.empty()) keys += " + ";
        keys += label;
    }
    return translate_in(i18n, "desktop.notify.nextSteps.tray", {{"keys", keys}});
}

std::string next_steps_text(std::string_view shortcut) { return next_steps_text_in(i18n_data(), shortcut); }

void adopt_service_language(const std::optional<std::string>& code) {
    if (!code || !is_language_code(*code)) return;
    update_settings(
        [&code](Settings& settings) {
            // A language already chosen is left as it is.
            if (settings.language != "unknown") return false;
            settings.language = *code;
            return true;
        },
        SettingsEvent::Announce);
}

}  // namespace orlavine::desktop

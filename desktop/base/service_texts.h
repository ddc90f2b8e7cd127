#pragma once
// What the person reads about the service: the sentence for a failed call,
// how to dictate with the current shortcut, and the dictation language the
// service proposes.

#include <optional>
#include <string>
#include <string_view>

#include "core/api/api_error.h"
#include "desktop/base/i18n.h"

namespace orlavine::desktop {

// A transport failure, a known service code, or otherwise the service's own
// words in English and the generic sentence in every other language.
std::string map_service_error(const core::ApiError& error);
std::string map_service_error_in(const I18nData& i18n, const core::ApiError& error);

// "Press {keys} in any app to dictate..." with the shortcut's key labels
// joined by " + ".
std::string next_steps_text(std::string_view shortcut);
std::string next_steps_text_in(const I18nData& i18n, std::string_view shortcut);

// Takes over the service's language code (2 or 3 letters a-z) while the
// setting `language` is "unknown": saves it and tells every window.
void adopt_service_language(const std::optional<std::string>& code);

}  // namespace orlavine::desktop

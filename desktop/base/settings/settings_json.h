#pragma once
// The settings record as JSON: the strict reader of the file, the file's
// pretty form and the pages' compact form.

#include <cstddef>
#include <expected>
#include <string>
#include <string_view>

#include "desktop/base/settings/settings.h"

namespace orlavine::desktop {

// Containers nested deeper than this are refused, so that no text can make
// the reader's work grow without bound; a real file nests two levels.
inline constexpr std::size_t kMaxSettingsDepth = 64;

// Strict reader of the object and array forms. Any error rejects the whole text.
std::expected<Settings, std::string> parse_settings(std::string_view text);

// The file's form: two-space indentation, no final line end.
std::string settings_to_pretty(const Settings& record);
// The pages' form: one line, no white space between tokens.
std::string settings_to_compact(const Settings& record);

}  // namespace orlavine::desktop

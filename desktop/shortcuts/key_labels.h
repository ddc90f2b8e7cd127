#pragma once
// The key names of a shortcut text as the person reads them in messages.

#include <string>
#include <string_view>
#include <vector>

#include "desktop/base/i18n.h"

namespace orlavine::desktop {

// One label per "+"-separated token, in order. Tokens are compared exactly
// (letter case counts): "Ctrl", "Alt", "Shift", "Space" and friends are
// translated, "KeyD" gives "D", "Digit1" gives "1", anything else stays.
std::vector<std::string> shortcut_key_labels(std::string_view shortcut);
std::vector<std::string> shortcut_key_labels_in(const I18nData& i18n, std::string_view shortcut);

}  // namespace orlavine::desktop

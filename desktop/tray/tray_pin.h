#pragma once
// A new notification-area icon lands out of sight in the overflow flyout on
// Windows, and it is the program's only visible presence. A copy installed
// from the website therefore promotes its own icon to the visible part of the
// taskbar once, through the icon's registry entry. Elsewhere there is no such
// entry and nothing is pinned.

#include <chrono>

#include "core/lib/clock.h"

namespace orlavine::desktop {

inline constexpr const char* kNotifyIconSettingsKey = "Control Panel\\NotifyIconSettings";

struct PinTiming {
    int attempts = 30;
    std::chrono::milliseconds between_attempts{1000};
};

// Whether this run should try: unpackaged and not pinned by an earlier run.
bool should_pin_tray_icon();

// Thread body: looks for the entry of this program's icon and sets its
// "IsPromoted" to 1; on success `tray_shown` becomes true, is saved and
// announced. Tries again after each failed attempt, and gives up at once
// when the system keeps no such entries.
void pin_tray_icon(Clock& clock = steady_clock(), PinTiming timing = {});

// The text in lower case, as the system compares paths.
std::string lower_case_path(const std::string& text);

}  // namespace orlavine::desktop

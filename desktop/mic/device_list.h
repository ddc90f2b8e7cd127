#pragma once
// The input devices as the program shows and stores them, the person's
// microphone choice, and opening the chosen microphone with a fall-back to the
// system default.

#include <expected>
#include <optional>
#include <string>
#include <vector>

#include "desktop/base/settings/settings.h"
#include "desktop/mic/capture.h"

namespace orlavine::desktop {

struct MicEntry {
    std::string id;  // device id text; empty only for a default whose endpoint id is unreadable
    std::string label;
    bool is_default = false;
    bool operator==(const MicEntry&) const = default;
};

// The devices, default first, each id once, monitors of outputs left out.
// Enumerated afresh at every call.
std::vector<MicEntry> list_input_devices();

// The entry with the choice's id, else (for a non-empty label) the one with its label.
std::optional<MicEntry> find_mic(const MicChoice& choice, const std::vector<MicEntry>& entries);

// A copy of the setting `mic`; none before the application state exists.
std::optional<MicChoice> chosen_mic();

// Opens the chosen microphone when it is present and not the default, else
// the default input without an id (so it counts as the default device, and
// the capture follows the default when its input goes away). `on_lost` as
// for `open_capture_thread`.
std::expected<CaptureHandle, std::string> start_capture_with_choice(BlockSender blocks, CaptureLost on_lost = {});

}  // namespace orlavine::desktop

/*
 * Answers the pages' microphone questions from the device list, the saved choice, the input state
 * and the stored problem name, shaping each answer as a JSON value.
 */
#include "desktop/mic/mic_commands.h"

#include <cmath>

#include "desktop/base/i18n.h"
#include "desktop/mic/input_level.h"
#include "desktop/mic/mic_state.h"
#include "platform/platform.h"

namespace orlavine::desktop {

nlohmann::json mic_list_json(const std::vector<MicEntry>& entries) {
    auto out = nlohmann::json::array();
    for (const auto& e : entries) out.push_back({{"id", e.id}, {"isDefault", e.is_default}, {"label", e.label}});
    return out;
}

nlohmann::json mic_list() { return mic_list_json(list_input_devices()); }

nlohmann::json mic_info() {
    const auto entries = list_input_devices();
    std::optional<MicEntry> in_use;
    // The saved choice wins when it still matches an entry; otherwise the first default entry is
    // taken, and with neither the answer is just found false.
    if (auto choice = chosen_mic()) in_use = find_mic(*choice, entries);
    if (!in_use)
        for (const auto& e : entries)
            if (e.is_default) {
                in_use = e;
                break;
            }
    if (!in_use) return {{"found", false}};

    const InputState input = read_input_state();
    nlohmann::json problem = nullptr;
    if (auto reported = load_reported_mic()) {
        // A mute state the system does not report counts as not muted when the problem texts are
        // chosen.
        auto [title, text] = mic_problem_texts(input.muted.value_or(false), *reported);
        problem = {{"kind", "silent"}, {"text", std::move(text)}, {"title", std::move(title)}};
    }
    nlohmann::json volume = nullptr;
    // The level becomes a whole percentage: 0.456 gives 45.6, which rounds to 46; an unknown level
    // or mute state stays null.
    if (input.level) volume = std::round(static_cast<double>(*input.level) * 100.0);
    nlohmann::json muted = nullptr;
    if (input.muted) muted = *input.muted;
    const std::string name = in_use->label.empty() ? translate("desktop.mic.default") : in_use->label;
    return {{"found", true}, {"muted", muted}, {"name", name}, {"problem", problem}, {"volume", volume}};
}

bool runs_packaged() { return platform::windows().package_full_name().has_value(); }

// A packaged app would ask the system's capability broker; this build has
// none to ask, so a packaged run is answered as an unpackaged one is.
MicAccessStatus system_mic_status() { return MicAccessStatus::Allowed; }

bool system_mic_request() { return true; }

}  // namespace orlavine::desktop

#pragma once
// What the microphone room keeps for the whole run: the microphone last
// reported with a problem, which the settings page turns into its problem
// card. Never saved.

#include <optional>
#include <string>

namespace orlavine::desktop {

void store_reported_mic(std::optional<std::string> name);
std::optional<std::string> load_reported_mic();

// Tests only: back to the state of a fresh run.
void reset_mic_state_for_tests();

}  // namespace orlavine::desktop

/*
 * Holds the name of the microphone last reported with a problem in one lock-guarded slot, replaced
 * and read whole by the functions below.
 */
#include "desktop/mic/mic_state.h"

#include <utility>

#include "desktop/base/state.h"

namespace orlavine::desktop {

namespace {

struct MicState {
    Guarded<std::optional<std::string>> reported_mic;
};

// Never destroyed: detached threads may reach it while the process ends.
MicState& mic_state() {
    static auto* state = new MicState();
    return *state;
}

}  // namespace

void store_reported_mic(std::optional<std::string> name) {
    std::optional<std::string> old;
    {
        auto locked = mic_state().reported_mic.lock();
        // The previous name is moved out so it is destroyed only after the lock is released.
        old = std::exchange(*locked, std::move(name));
    }
}

std::optional<std::string> load_reported_mic() { return mic_state().reported_mic.copy(); }

void reset_mic_state_for_tests() { store_reported_mic(std::nullopt); }

}  // namespace orlavine::desktop

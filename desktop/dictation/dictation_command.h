#pragma once
// One byte on the dictation controller's channel.

#include <cstdint>

namespace orlavine::desktop {

enum class DictationCommand : std::uint8_t {
    Toggle = 0,
    Cancel = 1,
    Retry = 2,
    Finished = 3,
    // The running recording's microphone went away and no other took its
    // place: end it as a stop would, and say so.
    MicrophoneLost = 4,
};

}  // namespace orlavine::desktop

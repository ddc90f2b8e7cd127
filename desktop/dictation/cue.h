#pragma once
// The short chimes of a dictation.

#include <cstdint>

namespace orlavine::desktop {

enum class Cue : std::uint8_t {
    Started = 0,
    Stopped = 1,
    Cancelled = 2,  // also a recording refused for want of dictation time
};

}  // namespace orlavine::desktop

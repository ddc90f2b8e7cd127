#pragma once
// One byte on the dictation controller's channel.

#include <cstdint>

namespace orlavine::desktop {

enum class DictationCommand : std::uint8_t {
    Toggle = 0,
    Cancel = 1,
    Retry = 2,
    Finished = 3,
};

}  // namespace orlavine::desktop

#pragma once
// Timing lines of a dictation, counted from the last stop press, written only
// when ORLAVINE_TIMING is set.

#include <chrono>
#include <string>
#include <string_view>

namespace orlavine::desktop {

// "\t[timing] " + the milliseconds right-aligned in 5 characters + " ms  " + label + "\n"
std::string timing_line(std::chrono::milliseconds since_mark, std::string_view label);

// Writes the line for now when ORLAVINE_TIMING is set (to any value) and a
// stop instant was marked; otherwise nothing.
void timing_log(std::string_view label);

}  // namespace orlavine::desktop

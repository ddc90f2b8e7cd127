#pragma once
// A broken invariant ends the whole process at once: no thread carries on after
// another thread's failure, so no lock is ever found half-updated.

#include <string_view>

namespace orlavine {

// Writes the text to standard error and ends the process with code 101
// without running static destructors (other threads may still be running).
[[noreturn]] void fatal(std::string_view text);

}  // namespace orlavine

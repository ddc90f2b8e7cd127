/*
 * Formats and writes one timing line to standard error, timed from the dictation's stored stop
 * mark; the environment is checked first, so nothing else is read while timing is off.
 */
#include "desktop/dictation/timing_log.h"

#include <cstdio>
#include <cstdlib>

#include "core/lib/diag.h"
#include "desktop/dictation/dictation_values.h"

namespace orlavine::desktop {

std::string timing_line(std::chrono::milliseconds since_mark, std::string_view label) {
    char number[32];
    std::snprintf(number, sizeof number, "%5lld", static_cast<long long>(since_mark.count()));
    return "\t[timing] " + std::string(number) + " ms  " + std::string(label) + "\n";
}

void timing_log(std::string_view label) {
    if (!std::getenv("ORLAVINE_TIMING")) return;
    auto mark = dictation_values().timing_mark.copy();
    if (!mark) return;
    auto since = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - *mark);
    // A mark later than now shows as 0 ms.
    write_stderr(timing_line(std::max(since, std::chrono::milliseconds(0)), label));
}

}  // namespace orlavine::desktop

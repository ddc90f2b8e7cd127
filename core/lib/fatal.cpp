/*
 * Writes the text with a line end, flushes all stdio streams, then exits immediately with status
 * 101.
 */
#include "core/lib/fatal.h"

#include <cstdio>
#include <cstdlib>
#include <string>

#include "core/lib/diag.h"

namespace orlavine {

void fatal(std::string_view text) {
    std::string line(text);
    line.push_back('\n');
    write_stderr(line);
    std::fflush(nullptr);
    std::_Exit(101);
}

}  // namespace orlavine

#pragma once
// Diagnostic lines on standard error. Each line is written with one call so
// that lines of different threads never interleave.

#include <string_view>

namespace orlavine {

// "[orlavine] {topic}: {error}"
void diag(std::string_view topic, std::string_view error);
// "[orlavine] {text}"
void diag_line(std::string_view text);
// Writes text as it stands (the caller supplies the line end).
void write_stderr(std::string_view text);

}  // namespace orlavine

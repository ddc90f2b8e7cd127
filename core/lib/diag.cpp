/*
 * Builds each diagnostic line as one string and hands it to write_stderr, which writes straight to
 * file descriptor 2 with no stdio buffering.
 */
#include "core/lib/diag.h"

#include <unistd.h>

#include <cerrno>
#include <string>

namespace orlavine {

void write_stderr(std::string_view text) {
    const char* data = text.data();
    std::size_t left = text.size();
    // write may take fewer bytes than asked; the loop resumes after an interruption and gives up
    // silently on any other error.
    while (left > 0) {
        ssize_t n = ::write(STDERR_FILENO, data, left);
        if (n < 0) {
            if (errno == EINTR) continue;
            return;
        }
        data += n;
        left -= static_cast<std::size_t>(n);
    }
}

void diag(std::string_view topic, std::string_view error) {
    std::string line = "[orlavine] ";
    line.append(topic).append(": ").append(error).push_back('\n');
    write_stderr(line);
}

void diag_line(std::string_view text) {
    std::string line = "[orlavine] ";
    line.append(text).push_back('\n');
    write_stderr(line);
}

}  // namespace orlavine

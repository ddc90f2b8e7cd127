/*
 * Fills the buffer from getrandom, which may return fewer bytes than asked; an interrupted call is
 * retried, and any other failure ends the process.
 */
#include "core/lib/random.h"

#include <sys/random.h>

#include <cerrno>

#include "core/lib/fatal.h"

namespace orlavine {

void random_bytes(std::span<std::uint8_t> out) {
    std::size_t filled = 0;
    while (filled < out.size()) {
        ssize_t n = ::getrandom(out.data() + filled, out.size() - filled, 0);
        if (n < 0) {
            if (errno == EINTR) continue;
            fatal("system randomness");
        }
        filled += static_cast<std::size_t>(n);
    }
}

}  // namespace orlavine

#include "core/lib/spawn.h"

#include <system_error>
#include <thread>

#include "core/lib/fatal.h"

namespace orlavine {

void spawn_detached(std::function<void()> body) {
    try {
        std::thread(std::move(body)).detach();
    } catch (const std::system_error&) {
        fatal("failed to spawn thread");
    }
}

}  // namespace orlavine

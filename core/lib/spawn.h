#pragma once
// Threads of the program are detached and own their inputs. A thread that
// cannot be created is not something the program can carry on without.

#include <functional>

namespace orlavine {

// Starts `body` on a new detached thread; stops the program with
// "failed to spawn thread" when the system refuses one.
void spawn_detached(std::function<void()> body);

}  // namespace orlavine

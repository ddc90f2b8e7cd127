#pragma once
// The toolkit's default main context, served from the test's own thread while
// it waits for something the event loop brings about.

#include <glib.h>

#include <chrono>
#include <functional>
#include <thread>

namespace orlavine::gtk_test {

// Pumps the event loop until `done` holds; false after the time limit.
inline bool pump_until(const std::function<bool()>& done,
                       std::chrono::steady_clock::duration limit = std::chrono::seconds(60)) {
    auto deadline = std::chrono::steady_clock::now() + limit;
    while (!done()) {
        if (std::chrono::steady_clock::now() > deadline) return false;
        if (!g_main_context_iteration(nullptr, FALSE)) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return true;
}

// Pumps the event loop for that long, for what it may still bring about.
inline void pump_for(std::chrono::steady_clock::duration span) {
    pump_until([] { return false; }, span);
}

}  // namespace orlavine::gtk_test

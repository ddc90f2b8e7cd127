#pragma once
// Values that threads may still reach until the process ends are never freed.
// Listing them here keeps them reachable, so that replacing one (tests start
// each case with fresh values) is not reported as a leak.

#include <mutex>
#include <vector>

namespace orlavine {

template <typename T>
T* keep_until_exit(T* value) {
    static auto* lock = new std::mutex();
    static auto* kept = new std::vector<T*>();
    std::lock_guard guard(*lock);
    kept->push_back(value);
    return value;
}

}  // namespace orlavine

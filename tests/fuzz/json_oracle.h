#pragma once
// What the fuzz targets of JSON readers check their output with.

#include <algorithm>
#include <cstdio>
#include <cstdlib>

#include <nlohmann/json.hpp>

namespace orlavine::fuzz {

// Ends the run with the reason, so libFuzzer keeps the input.
[[noreturn]] inline void fail(const char* target, const char* what) {
    std::fprintf(stderr, "%s fuzz: %s\n", target, what);
    std::abort();
}

// Levels of arrays and objects, counted as the depth bound counts them.
inline int depth_of(const nlohmann::json& value) {
    if (!value.is_structured()) return 0;
    int deepest = 0;
    for (const auto& item : value) deepest = std::max(deepest, depth_of(item));
    return deepest + 1;
}

}  // namespace orlavine::fuzz

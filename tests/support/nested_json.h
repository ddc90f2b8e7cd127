#pragma once
// JSON texts nested to a chosen depth, for the readers' depth limit. Only the
// texts are made here: a value this deep must never be built in a test either.

#include <cstddef>
#include <string>
#include <string_view>

namespace orlavine::test_json {

// `levels` arrays, one inside the other, around `inner`: "[[1]]" for 2 and "1".
inline std::string nested_arrays(std::size_t levels, std::string_view inner = "") {
    std::string text(levels, '[');
    text += inner;
    text.append(levels, ']');
    return text;
}

// `levels` objects, each the member "a" of the one around it: {"a":{"a":1}}.
inline std::string nested_objects(std::size_t levels) {
    std::string text;
    text.reserve(levels * 6 + 1);
    for (std::size_t i = 0; i < levels; ++i) text += R"({"a":)";
    text += "1";
    text.append(levels, '}');
    return text;
}

// The hostile answer: opening brackets that are never closed.
inline std::string unclosed_arrays(std::size_t levels) { return std::string(levels, '['); }

}  // namespace orlavine::test_json

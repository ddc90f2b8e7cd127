#pragma once
// The one way JSON from outside the program is parsed: service answers,
// stream messages and the message catalogue. Copying, comparing and writing a
// parsed value recurse once per level, so a hostile text of a few hundred
// kilobytes nested tens of thousands of levels deep would end the program on
// any of them; such a text is refused before its value is built.

#include <string_view>

#include <nlohmann/json.hpp>

namespace orlavine::core {

// Levels of arrays and objects a value may have ("[[1]]" has two). Far more
// than any answer of the service or the catalogue needs.
inline constexpr int kMaxJsonDepth = 128;

// Parses the text strictly as one JSON value. Text that is not JSON, and a
// value nested deeper than kMaxJsonDepth, give a discarded value
// (is_discarded()), as a parse with exceptions turned off does. `also`, when
// given, sees every parse event as a parse callback does and may drop values
// the same way.
nlohmann::json parse_bounded_json(std::string_view text, const nlohmann::json::parser_callback_t& also = nullptr);

}  // namespace orlavine::core

#include "core/api/bounded_json.h"

namespace orlavine::core {

nlohmann::json parse_bounded_json(std::string_view text, const nlohmann::json::parser_callback_t& also) {
    using nlohmann::json;
    bool too_deep = false;
    // The callback's depth is the number of enclosing arrays and objects; a
    // value it drops is never built, so nothing deep is ever made or freed.
    json::parser_callback_t bound = [&](int depth, json::parse_event_t event, json& parsed) {
        if (too_deep) return false;
        bool opens = event == json::parse_event_t::object_start || event == json::parse_event_t::array_start;
        if (opens && depth >= kMaxJsonDepth) {
            too_deep = true;
            return false;
        }
        return !also || also(depth, event, parsed);
    };
    json value = json::parse(text, bound, /*allow_exceptions=*/false);
    if (too_deep) return json(json::value_t::discarded);
    return value;
}

}  // namespace orlavine::core

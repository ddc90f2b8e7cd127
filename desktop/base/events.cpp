/*
 * Forwards each back-end event to the platform shell, which sends it to every window.
 */
#include "desktop/base/events.h"

#include <string>

#include "platform/platform.h"

namespace orlavine::desktop {

void emit_event(std::string_view event, const nlohmann::json& payload) {
    platform::shell().emit(std::string(event), payload);
}

}  // namespace orlavine::desktop

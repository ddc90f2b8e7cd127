/*
 * Wires the running program's ServiceAccess: a fresh api_client per call, map_service_error for
 * failure text, default timing.
 */
#include "desktop/base/service_access.h"

#include "desktop/base/api_client_builder.h"
#include "desktop/base/service_texts.h"

namespace orlavine::desktop {

ServiceAccess default_service_access() {
    return ServiceAccess{
        .client = [] { return api_client(); },
        .describe = [](const core::ApiError& error) { return map_service_error(error); },
    };
}

}  // namespace orlavine::desktop

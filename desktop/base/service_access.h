#pragma once
// How the pages' service commands reach the service and word its failures.
// The running program uses its own client and catalogue; tests aim the
// commands at a local fake service and at another language.

#include <functional>
#include <string>

#include "core/api/api_client.h"
#include "core/api/api_error.h"

namespace orlavine::desktop {

struct ServiceAccess {
    // A client for the next call, made when the call is about to be made, so
    // that it carries the session token held at that moment.
    std::function<core::ApiClient()> client;
    // The sentence the person reads for a failed call.
    std::function<std::string(const core::ApiError&)> describe;
    core::ApiTiming timing{};
};

// `api_client` and `map_service_error` of the running program.
ServiceAccess default_service_access();

}  // namespace orlavine::desktop

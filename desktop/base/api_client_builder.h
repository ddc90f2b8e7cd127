#pragma once

#include <string>

#include "core/api/api_client.h"

namespace orlavine::desktop {

// Who is calling, for the next service call or batch of calls: the built-in
// base URL and version, this installation's device id, the session token
// when signed in, and the interface language.
core::ApiClient api_client();

// Test-only hook: the base URL of a local fake service instead of the built-in
// one, for the whole process; an empty text brings the built-in one back.
// Production code never calls it.
void set_test_service_url(std::string url);

}  // namespace orlavine::desktop

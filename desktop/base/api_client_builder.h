#pragma once

#include "core/api/api_client.h"

namespace orlavine::desktop {

// Who is calling, for the next service call or batch of calls: the built-in
// base URL and version, this installation's device id, the session token
// when signed in, and the interface language.
core::ApiClient api_client();

}  // namespace orlavine::desktop

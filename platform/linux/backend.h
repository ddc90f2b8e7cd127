#pragma once

#include "platform/platform.h"

namespace orlavine::platform::linux_backend {

// The real backend of this system.
Backend make_backend();

}  // namespace orlavine::platform::linux_backend

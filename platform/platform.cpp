#include "platform/platform.h"

#include "core/lib/fatal.h"

namespace orlavine::platform {

namespace {
// Never destroyed: detached threads may reach it while the process ends.
Backend* installed = nullptr;
}  // namespace

void install(Backend backend) {
    if (!installed) installed = new Backend();
    *installed = std::move(backend);
}

Backend& current() {
    if (!installed) fatal("platform backend not installed");
    return *installed;
}

}  // namespace orlavine::platform

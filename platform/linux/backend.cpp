#include "platform/linux/backend.h"

#include "platform/linux/system_linux.h"
#include "platform/linux/windows_glue_linux.h"

namespace orlavine::platform::linux_backend {

Backend make_backend() {
    Backend backend;
    backend.system = std::make_shared<LinuxSystem>();
    backend.windows = std::make_shared<LinuxWindowsGlue>();
    return backend;
}

}  // namespace orlavine::platform::linux_backend

#pragma once
// The one place that holds the current backend. The executable fills it with
// the Linux backend before anything else runs; tests fill it with fakes.

#include <memory>

#include "platform/shell.h"
#include "platform/system.h"
#include "platform/windows_glue.h"

namespace orlavine::platform {

struct Backend {
    std::shared_ptr<System> system;
    std::shared_ptr<WindowsGlue> windows;
    std::shared_ptr<Shell> shell;
};

// Replaces the current backend. Call before other threads use it.
void install(Backend backend);
// The current backend; stops the program when none was installed.
Backend& current();

inline System& system() { return *current().system; }
inline WindowsGlue& windows() { return *current().windows; }
inline Shell& shell() { return *current().shell; }

}  // namespace orlavine::platform

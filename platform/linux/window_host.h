#pragma once
// The window host's whole run, for the host executable and for test builds of
// it that need to reach the shell before its loop starts.

#include <functional>

#include "platform/linux/shell_gtk.h"

namespace orlavine::platform::linux_backend {

// Serves the program on the socket named by `--fd N` until the program ends
// it; `prepare` runs once the shell has started. Returns the exit code.
int window_host_main(int argc, char** argv, const std::function<void(GtkShell&)>& prepare = {});

}  // namespace orlavine::platform::linux_backend

#pragma once
// X errors on the program's own X connections (clipboard, key synthesis)
// are recorded instead of ending the process, which is what Xlib does by
// default; errors on other connections (the toolkit's) go to the handler that
// was there before.

#include <X11/Xlib.h>

namespace orlavine::platform::linux_backend {

// Starts recording the errors of this connection.
void adopt_x_connection(Display* display);
void forget_x_connection(Display* display);
// The error code of the last error on this connection since the last call,
// or 0 (Success); the call resets it.
int take_x_error(Display* display);

}  // namespace orlavine::platform::linux_backend

#pragma once

#include <string>

namespace orlavine::desktop {

// Shows a desktop notification from any thread: the work is posted to the
// event-loop thread. Stops the program with "app handle" when called before
// the handle was stored. The outcome is not reported back.
void show_notification(const std::string& title, const std::string& body);

}  // namespace orlavine::desktop

#include "desktop/system/notifications.h"

#include "core/lib/fatal.h"
#include "desktop/base/state.h"
#include "platform/platform.h"

namespace orlavine::desktop {

void show_notification(const std::string& title, const std::string& body) {
    if (!app_handle()) fatal("app handle");
    // A job that cannot be queued (the loop has ended) is a notification lost.
    (void)platform::shell().run_on_main([title, body] { platform::notifier().show(title, body); });
}

}  // namespace orlavine::desktop

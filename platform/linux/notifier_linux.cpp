#include "platform/linux/notifier_linux.h"

#include <libnotify/notify.h>

namespace orlavine::platform::linux_backend {

void LinuxNotifier::show(const std::string& title, const std::string& body) {
    std::call_once(init_, [this] { ready_ = notify_init("Orlavine"); });
    if (!ready_) return;
    NotifyNotification* notification = notify_notification_new(title.c_str(), body.c_str(), nullptr);
    if (!notification) return;
    // Without a notification service (or with one that refuses) the
    // notification is lost; nobody is waiting for it.
    GError* error = nullptr;
    if (!notify_notification_show(notification, &error) && error) g_error_free(error);
    g_object_unref(notification);
}

}  // namespace orlavine::platform::linux_backend

#include "platform/linux/notifier_linux.h"

#include <libnotify/notify.h>

namespace orlavine::platform::linux_backend {

namespace {

// Whether the notification service reads the body as markup (a text with
// "&" or "<" would then lose characters or the whole body).
bool body_is_markup() {
    bool markup = false;
    GList* caps = notify_get_server_caps();
    for (GList* cap = caps; cap; cap = cap->next) {
        if (g_strcmp0(static_cast<const char*>(cap->data), "body-markup") == 0) markup = true;
    }
    g_list_free_full(caps, g_free);
    return markup;
}

std::string escape_markup(const std::string& text) {
    std::string out;
    out.reserve(text.size());
    for (char c : text) {
        switch (c) {
            case '&': out += "&amp;"; break;
            case '<': out += "&lt;"; break;
            case '>': out += "&gt;"; break;
            default: out += c;
        }
    }
    return out;
}

}  // namespace

void LinuxNotifier::show(const std::string& title, const std::string& body) {
    std::call_once(init_, [this] { ready_ = notify_init("Orlavine"); });
    if (!ready_) return;
    // Our texts are plain; the title is never read as markup.
    const std::string shown_body = body_is_markup() ? escape_markup(body) : body;
    NotifyNotification* notification = notify_notification_new(title.c_str(), shown_body.c_str(), nullptr);
    if (!notification) return;
    // Without a notification service (or with one that refuses) the
    // notification is lost; nobody is waiting for it.
    GError* error = nullptr;
    if (!notify_notification_show(notification, &error) && error) g_error_free(error);
    g_object_unref(notification);
}

}  // namespace orlavine::platform::linux_backend

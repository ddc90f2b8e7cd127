#include "platform/linux/notifier_linux.h"

#include <gio/gio.h>
#include <libnotify/notify.h>

namespace orlavine::platform::linux_backend {

namespace {

enum class Service { Absent, Plain, Markup };

// Whether a notification service answers (starting one the bus knows how to
// start), and whether it reads the body as markup (a text with "&" or "<"
// would then lose characters or the whole body). Asked here rather than
// through libnotify, which warns on standard error when no service runs.
Service notification_service() {
    GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
    if (!bus) return Service::Absent;
    GVariant* reply = g_dbus_connection_call_sync(bus, "org.freedesktop.Notifications", "/org/freedesktop/Notifications",
                                                  "org.freedesktop.Notifications", "GetCapabilities", nullptr,
                                                  G_VARIANT_TYPE("(as)"), G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, nullptr);
    g_object_unref(bus);
    if (!reply) return Service::Absent;
    Service service = Service::Plain;
    GVariantIter* caps = nullptr;
    g_variant_get(reply, "(as)", &caps);
    const char* cap = nullptr;
    while (g_variant_iter_next(caps, "&s", &cap))
        if (g_strcmp0(cap, "body-markup") == 0) service = Service::Markup;
    g_variant_iter_free(caps);
    g_variant_unref(reply);
    return service;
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
    // Without a notification service the notification is lost; nobody is
    // waiting for it.
    const Service service = notification_service();
    if (service == Service::Absent) return;
    // Our texts are plain; the title is never read as markup.
    const std::string shown_body = service == Service::Markup ? escape_markup(body) : body;
    // The icon is the installed logo's name; the desktop entry lets the
    // service group the program's notifications and find its icon and name.
    NotifyNotification* notification = notify_notification_new(title.c_str(), shown_body.c_str(), kDesktopEntryId);
    if (!notification) return;
    notify_notification_set_hint(notification, "desktop-entry", g_variant_new_string(kDesktopEntryId));
    GError* error = nullptr;
    if (!notify_notification_show(notification, &error) && error) g_error_free(error);
    g_object_unref(notification);
}

}  // namespace orlavine::platform::linux_backend

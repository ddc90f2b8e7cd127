// The libnotify backend on the private session bus of the headless desktop,
// first with no notification service there, then with a small one of ours.

#include <gtest/gtest.h>

#include <cstdlib>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include <gio/gio.h>

#include "platform/linux/notifier_linux.h"
#include "tests/desktop/dbus_service.h"

namespace orlavine::platform::linux_backend {
namespace {

struct Received {
    std::string app;
    std::string summary;
    std::string body;
    bool operator==(const Received&) const = default;
};

// A notification service on a thread of its own, recording what it is asked to show.
class NotificationService {
public:
    bool ready() { return bus_.ready(); }
    // What GetCapabilities answers from now on.
    void set_caps(std::vector<std::string> caps) {
        std::lock_guard lock(mutex_);
        caps_ = std::move(caps);
    }
    std::vector<Received> received() {
        std::lock_guard lock(mutex_);
        return received_;
    }
    // The last notification's icon and its "desktop-entry" hint.
    std::pair<std::string, std::string> last_icon_and_entry() {
        std::lock_guard lock(mutex_);
        return {icon_, entry_};
    }

private:
    static void on_call(GDBusConnection*, const char*, const char*, const char*, const char* method,
                        GVariant* params, GDBusMethodInvocation* invocation, gpointer self_ptr) {
        auto* self = static_cast<NotificationService*>(self_ptr);
        const std::string name = method;
        if (name == "Notify") {
            const char* app = nullptr;
            const char* summary = nullptr;
            const char* body = nullptr;
            g_variant_get_child(params, 0, "&s", &app);
            g_variant_get_child(params, 3, "&s", &summary);
            g_variant_get_child(params, 4, "&s", &body);
            const char* icon = nullptr;
            g_variant_get_child(params, 2, "&s", &icon);
            GVariant* hints = g_variant_get_child_value(params, 6);
            const char* entry = nullptr;
            const bool has_entry = g_variant_lookup(hints, "desktop-entry", "&s", &entry);
            std::lock_guard lock(self->mutex_);
            self->icon_ = icon;
            self->entry_ = has_entry ? entry : "";
            g_variant_unref(hints);
            self->received_.push_back({app, summary, body});
            g_dbus_method_invocation_return_value(invocation,
                                                  g_variant_new("(u)", static_cast<guint32>(self->received_.size())));
        } else if (name == "GetCapabilities") {
            std::lock_guard lock(self->mutex_);
            std::vector<const char*> caps;
            for (const auto& cap : self->caps_) caps.push_back(cap.c_str());
            caps.push_back(nullptr);
            g_dbus_method_invocation_return_value(invocation, g_variant_new("(^as)", caps.data()));
        } else if (name == "GetServerInformation") {
            g_dbus_method_invocation_return_value(invocation,
                                                  g_variant_new("(ssss)", "test", "orlavine", "1", "1.2"));
        } else {
            g_dbus_method_invocation_return_value(invocation, nullptr);
        }
    }

    std::mutex mutex_;
    std::vector<Received> received_;
    std::vector<std::string> caps_{"body"};
    std::string icon_, entry_;
    // Last: started after the fields its calls use, and stopped before them.
    desktop_test::BusService bus_{{.name = "org.freedesktop.Notifications",
                                   .path = "/org/freedesktop/Notifications",
                                   .xml = desktop_test::kNotificationsXml,
                                   .on_call = &NotificationService::on_call,
                                   .user_data = this}};
};

// Whether some connection owns `name` on the session bus.
bool name_has_owner(const char* name) {
    GError* error = nullptr;
    GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &error);
    if (!bus) {
        ADD_FAILURE() << "no session bus: " << error->message;
        g_error_free(error);
        return false;
    }
    GVariant* reply = g_dbus_connection_call_sync(bus, "org.freedesktop.DBus", "/org/freedesktop/DBus",
                                                  "org.freedesktop.DBus", "NameHasOwner", g_variant_new("(s)", name),
                                                  G_VARIANT_TYPE("(b)"), G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, &error);
    g_object_unref(bus);
    if (!reply) {
        ADD_FAILURE() << "NameHasOwner: " << error->message;
        g_error_free(error);
        return false;
    }
    gboolean owned = FALSE;
    g_variant_get(reply, "(b)", &owned);
    g_variant_unref(reply);
    return owned;
}

// Runs first: the bus has no notification service and activates none; the
// notifications are lost (the next case sees only its own arrive).
TEST(LinuxNotifier, WithoutAServiceNothingHappens) {
    if (!std::getenv("DBUS_SESSION_BUS_ADDRESS")) GTEST_SKIP() << "no session bus";
    ASSERT_FALSE(name_has_owner("org.freedesktop.Notifications"));
    LinuxNotifier notifier;
    notifier.show("Orlavine is ready", "lost without a word");
    notifier.show("Orlavine is ready", "and again");
    EXPECT_FALSE(name_has_owner("org.freedesktop.Notifications")) << "a notification service was started";
}

// A desktop without a notification service is an ordinary one: nothing is
// written on standard error for a notification it cannot show.
TEST(LinuxNotifier, WithoutAServiceNothingIsSaid) {
    if (!std::getenv("DBUS_SESSION_BUS_ADDRESS")) GTEST_SKIP() << "no session bus";
    LinuxNotifier notifier;
    ::testing::internal::CaptureStderr();
    notifier.show("Orlavine is ready", "lost without a word");
    notifier.show("Orlavine is ready", "and again");
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
}

TEST(LinuxNotifier, ShownThroughTheService) {
    if (!std::getenv("DBUS_SESSION_BUS_ADDRESS")) GTEST_SKIP() << "no session bus";
    NotificationService service;
    ASSERT_TRUE(service.ready());
    LinuxNotifier notifier;
    notifier.show("Orlavine is still running", "Ünïcode & <markup> stays \"as is\"");
    EXPECT_EQ(service.received(),
              (std::vector<Received>{{"Orlavine", "Orlavine is still running", "Ünïcode & <markup> stays \"as is\""}}));
    // The program's icon, and its desktop entry by which the service finds its name and icon.
    EXPECT_EQ(service.last_icon_and_entry(), (std::pair<std::string, std::string>{kDesktopEntryId, kDesktopEntryId}));

    // A service that reads the body as markup gets the plain text escaped, so
    // what it shows is still the text itself.
    service.set_caps({"body", "body-markup"});
    notifier.show("Speakers & <Mics>", "No sound came from Speakers & <Mics> \"USB\".");
    ASSERT_EQ(service.received().size(), 2u);
    EXPECT_EQ(service.received()[1], (Received{"Orlavine", "Speakers & <Mics>",
                                               "No sound came from Speakers &amp; &lt;Mics&gt; \"USB\"."}));
}

}  // namespace
}  // namespace orlavine::platform::linux_backend

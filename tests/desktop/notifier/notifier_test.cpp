// The libnotify backend on the private session bus of the headless desktop,
// first with no notification service there, then with a small one of ours.

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gio/gio.h>

#include "platform/linux/notifier_linux.h"

namespace orlavine::platform::linux_backend {
namespace {

using namespace std::chrono_literals;

constexpr const char* kIntrospection = R"(
<node>
  <interface name="org.freedesktop.Notifications">
    <method name="Notify">
      <arg type="s" direction="in"/><arg type="u" direction="in"/><arg type="s" direction="in"/>
      <arg type="s" direction="in"/><arg type="s" direction="in"/><arg type="as" direction="in"/>
      <arg type="a{sv}" direction="in"/><arg type="i" direction="in"/><arg type="u" direction="out"/>
    </method>
    <method name="GetCapabilities"><arg type="as" direction="out"/></method>
    <method name="GetServerInformation">
      <arg type="s" direction="out"/><arg type="s" direction="out"/>
      <arg type="s" direction="out"/><arg type="s" direction="out"/>
    </method>
    <method name="CloseNotification"><arg type="u" direction="in"/></method>
    <signal name="NotificationClosed"><arg type="u"/><arg type="u"/></signal>
    <signal name="ActionInvoked"><arg type="u"/><arg type="s"/></signal>
  </interface>
</node>)";

struct Received {
    std::string app;
    std::string summary;
    std::string body;
    bool operator==(const Received&) const = default;
};

// A notification service on a thread of its own with its own main context.
class NotificationService {
public:
    NotificationService() {
        thread_ = std::thread([this] { run(); });
        std::unique_lock lock(mutex_);
        changed_.wait_for(lock, 20s, [this] { return state_ != State::Starting; });
    }
    ~NotificationService() {
        if (context_) {
            g_main_context_invoke(context_, [](gpointer loop) -> gboolean {
                g_main_loop_quit(static_cast<GMainLoop*>(loop));
                return G_SOURCE_REMOVE;
            }, loop_);
        }
        thread_.join();
    }

    bool ready() {
        std::lock_guard lock(mutex_);
        return state_ == State::Owned;
    }
    // What GetCapabilities answers from now on.
    void set_caps(std::vector<std::string> caps) {
        std::lock_guard lock(mutex_);
        caps_ = std::move(caps);
    }
    std::vector<Received> received() {
        std::lock_guard lock(mutex_);
        return received_;
    }

private:
    enum class State { Starting, Owned, Failed };

    void set_state(State s) {
        std::lock_guard lock(mutex_);
        state_ = s;
        changed_.notify_all();
    }

    void run() {
        GMainContext* context = g_main_context_new();
        g_main_context_push_thread_default(context);
        GError* error = nullptr;
        const char* address = std::getenv("DBUS_SESSION_BUS_ADDRESS");
        GDBusConnection* bus = address ? g_dbus_connection_new_for_address_sync(
                                             address,
                                             static_cast<GDBusConnectionFlags>(
                                                 G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                                 G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
                                             nullptr, nullptr, &error)
                                       : nullptr;
        GDBusNodeInfo* node = g_dbus_node_info_new_for_xml(kIntrospection, nullptr);
        if (!bus || !node) {
            if (error) g_error_free(error);
            set_state(State::Failed);
            g_main_context_pop_thread_default(context);
            g_main_context_unref(context);
            return;
        }
        static const GDBusInterfaceVTable vtable = {&NotificationService::on_call, nullptr, nullptr, {}};
        guint object = g_dbus_connection_register_object(bus, "/org/freedesktop/Notifications",
                                                         node->interfaces[0], &vtable, this, nullptr, nullptr);
        loop_ = g_main_loop_new(context, FALSE);
        guint owner = g_bus_own_name_on_connection(
            bus, "org.freedesktop.Notifications", G_BUS_NAME_OWNER_FLAGS_NONE,
            [](GDBusConnection*, const char*, gpointer self) {
                static_cast<NotificationService*>(self)->set_state(State::Owned);
            },
            [](GDBusConnection*, const char*, gpointer self) {
                static_cast<NotificationService*>(self)->set_state(State::Failed);
            },
            this, nullptr);
        {
            std::lock_guard lock(mutex_);
            context_ = context;
        }
        g_main_loop_run(loop_);
        g_bus_unown_name(owner);
        g_dbus_connection_unregister_object(bus, object);
        g_dbus_connection_flush_sync(bus, nullptr, nullptr);
        g_object_unref(bus);
        g_dbus_node_info_unref(node);
        g_main_loop_unref(loop_);
        g_main_context_pop_thread_default(context);
        g_main_context_unref(context);
    }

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
            std::lock_guard lock(self->mutex_);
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

    std::thread thread_;
    std::mutex mutex_;
    std::condition_variable changed_;
    State state_ = State::Starting;
    GMainContext* context_ = nullptr;
    GMainLoop* loop_ = nullptr;
    std::vector<Received> received_;
    std::vector<std::string> caps_{"body"};
};

// Runs first: the bus has no notification service and activates none.
TEST(LinuxNotifier, WithoutAServiceNothingHappens) {
    if (!std::getenv("DBUS_SESSION_BUS_ADDRESS")) GTEST_SKIP() << "no session bus";
    LinuxNotifier notifier;
    notifier.show("Orlavine is ready", "lost without a word");
    notifier.show("Orlavine is ready", "and again");
}

TEST(LinuxNotifier, ShownThroughTheService) {
    if (!std::getenv("DBUS_SESSION_BUS_ADDRESS")) GTEST_SKIP() << "no session bus";
    NotificationService service;
    ASSERT_TRUE(service.ready());
    LinuxNotifier notifier;
    notifier.show("Orlavine is still running", "Ünïcode & <markup> stays \"as is\"");
    EXPECT_EQ(service.received(),
              (std::vector<Received>{{"Orlavine", "Orlavine is still running", "Ünïcode & <markup> stays \"as is\""}}));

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

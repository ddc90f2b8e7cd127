/*
 * The constructor copies the callbacks into the vtable, starts run on a new thread, then blocks
 * until run reports the name owned or refused, or 20 s pass. run builds a private main context and
 * its own connection to the session bus, registers the object and asks for the name. The name
 * callbacks move the state through set_state, which wakes the constructor. context_ and loop_ are
 * published under mutex_, so the destructor can quit the loop from another thread and then join.
 */
#include "tests/desktop/dbus_service.h"

#include <chrono>
#include <cstdlib>

namespace orlavine::desktop_test {

const char* const kNotificationsXml = R"(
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

BusService::BusService(const Options& options) {
    // Filled before the thread starts, because run registers the object with this vtable's
    // address, and the vtable must stay valid while the object is registered.
    vtable_.method_call = options.on_call;
    vtable_.get_property = options.on_get;
    thread_ = std::thread([this, options] { run(options); });
    std::unique_lock lock(mutex_);
    // The wait ends on Owned or Failed. On timeout state_ stays Starting, and ready() then reports
    // false.
    changed_.wait_for(lock, std::chrono::seconds(20), [this] { return state_ != State::Starting; });
}

BusService::~BusService() {
    {
        std::lock_guard lock(mutex_);
        // context_ is null when run failed before its loop or has already torn it down; then the
        // join alone is enough. Otherwise the quit is run on the service's own context, the one
        // its loop iterates.
        if (context_) {
            g_main_context_invoke(context_, [](gpointer loop) -> gboolean {
                g_main_loop_quit(static_cast<GMainLoop*>(loop));
                return G_SOURCE_REMOVE;
            }, loop_);
        }
    }
    thread_.join();
}

bool BusService::ready() {
    std::lock_guard lock(mutex_);
    return state_ == State::Owned;
}

void BusService::set_state(State s) {
    std::lock_guard lock(mutex_);
    state_ = s;
    changed_.notify_all();
}

void BusService::run(const Options& options) {
    GMainContext* context = g_main_context_new();
    // As the thread-default context, it is where the object's calls and the name-ownership
    // callbacks are dispatched, rather than on the test thread's default context.
    g_main_context_push_thread_default(context);
    // A connection of its own, apart from the shared one that the code under
    // test calls on, as a service of the desktop would have.
    const char* address = std::getenv("DBUS_SESSION_BUS_ADDRESS");
    // Without DBUS_SESSION_BUS_ADDRESS no connection is made, and the service fails.
    GDBusConnection* bus =
        address ? g_dbus_connection_new_for_address_sync(
                      address,
                      static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                                        G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
                      nullptr, nullptr, nullptr)
                : nullptr;
    GDBusNodeInfo* node = g_dbus_node_info_new_for_xml(options.xml, nullptr);
    // Either failure sets Failed before any loop exists, so the constructor returns at once and
    // the destructor finds no context to quit.
    if (!bus || !node) {
        if (bus) g_object_unref(bus);
        if (node) g_dbus_node_info_unref(node);
        set_state(State::Failed);
        g_main_context_pop_thread_default(context);
        g_main_context_unref(context);
        return;
    }
    // Only the first interface described in the XML is served.
    guint object = g_dbus_connection_register_object(bus, options.path, node->interfaces[0], &vtable_,
                                                     options.user_data, nullptr, nullptr);
    GMainLoop* loop = g_main_loop_new(context, FALSE);
    // this is passed as the callbacks' data, so the callbacks rely on the BusService; run releases
    // the name before it returns, and the destructor joins run.
    guint owner = g_bus_own_name_on_connection(
        bus, options.name, G_BUS_NAME_OWNER_FLAGS_NONE,
        [](GDBusConnection*, const char*, gpointer self) { static_cast<BusService*>(self)->set_state(State::Owned); },
        [](GDBusConnection*, const char*, gpointer self) { static_cast<BusService*>(self)->set_state(State::Failed); },
        this, nullptr);
    {
        std::lock_guard lock(mutex_);
        context_ = context;
        loop_ = loop;
    }
    // Runs until the destructor's quit. Teardown then reverses the setup, flushing queued messages
    // before the connection is released.
    g_main_loop_run(loop);
    g_bus_unown_name(owner);
    g_dbus_connection_unregister_object(bus, object);
    g_dbus_connection_flush_sync(bus, nullptr, nullptr);
    g_object_unref(bus);
    g_dbus_node_info_unref(node);
    {
        std::lock_guard lock(mutex_);
        context_ = nullptr;
        loop_ = nullptr;
    }
    g_main_loop_unref(loop);
    g_main_context_pop_thread_default(context);
    g_main_context_unref(context);
}

}  // namespace orlavine::desktop_test

// The appindicator tray on the private session bus of the headless desktop,
// with a small StatusNotifier watcher of ours standing in for the panel.

#include <gtest/gtest.h>

#include <fstream>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include <dlfcn.h>
#include <gio/gio.h>
#include <gtk/gtk.h>

#include "platform/linux/tray_appindicator.h"
#include "tests/desktop/dbus_service.h"

// Last: Xlib's macros (None, Status) would clash with the names above.
#include <X11/Xlib.h>

// libayatana-appindicator's request for its session bus connection passes
// through here, so a test can hand the answer over late, as a busy machine
// does. Only the library's own call is seen (GLib's calls stay inside it).
namespace late_bus {

bool hold_next = false;

struct Held {
    GAsyncReadyCallback callback;
    gpointer data;
    GObject* source = nullptr;
    GAsyncResult* result = nullptr;  // set once the connection is there
};
Held* held = nullptr;

// Hands the held answer over, once it has come.
bool release() {
    if (!held || !held->result) return false;
    held->callback(held->source, held->result, held->data);
    g_object_unref(held->result);
    delete held;
    held = nullptr;
    return true;
}

}  // namespace late_bus

extern "C" void g_bus_get(GBusType type, GCancellable* cancellable, GAsyncReadyCallback callback, gpointer data) {
    using Real = void (*)(GBusType, GCancellable*, GAsyncReadyCallback, gpointer);
    static const auto real = reinterpret_cast<Real>(::dlsym(RTLD_NEXT, "g_bus_get"));
    if (!late_bus::hold_next) return real(type, cancellable, callback, data);
    late_bus::hold_next = false;
    late_bus::held = new late_bus::Held{callback, data};
    real(
        type, cancellable,
        [](GObject* source, GAsyncResult* result, gpointer) {
            late_bus::held->source = source;
            late_bus::held->result = G_ASYNC_RESULT(g_object_ref(result));
        },
        nullptr);
}

namespace orlavine::platform::linux_backend {
namespace {

using namespace std::chrono_literals;

constexpr const char* kWatcherXml = R"(
<node>
  <interface name="org.kde.StatusNotifierWatcher">
    <method name="RegisterStatusNotifierItem"><arg type="s" direction="in"/></method>
    <method name="RegisterStatusNotifierHost"><arg type="s" direction="in"/></method>
    <property name="RegisteredStatusNotifierItems" type="as" access="read"/>
    <property name="IsStatusNotifierHostRegistered" type="b" access="read"/>
    <property name="ProtocolVersion" type="i" access="read"/>
    <signal name="StatusNotifierItemRegistered"><arg type="s"/></signal>
    <signal name="StatusNotifierItemUnregistered"><arg type="s"/></signal>
    <signal name="StatusNotifierHostRegistered"/>
  </interface>
</node>)";

// Who registered: the sender's bus name and the path or name it gave.
struct Registration {
    std::string sender;
    std::string item;
};

// The watcher on a thread of its own, recording who registered with it.
class Watcher {
public:
    // `host`: whether a panel that shows the items has registered with it.
    explicit Watcher(bool host = true) : host_(host) {}
    bool ready() { return bus_.ready(); }
    // Every registration so far: items of earlier tests register again with a new watcher.
    std::vector<Registration> registrations() {
        std::lock_guard lock(mutex_);
        return registrations_;
    }

private:
    static void on_call(GDBusConnection*, const char* sender, const char*, const char*, const char* method,
                        GVariant* params, GDBusMethodInvocation* invocation, gpointer self_ptr) {
        auto* self = static_cast<Watcher*>(self_ptr);
        if (std::string(method) == "RegisterStatusNotifierItem") {
            const char* item = nullptr;
            g_variant_get(params, "(&s)", &item);
            std::lock_guard lock(self->mutex_);
            self->registrations_.push_back(Registration{sender ? sender : "", item ? item : ""});
        }
        g_dbus_method_invocation_return_value(invocation, nullptr);
    }

    static GVariant* on_get(GDBusConnection*, const char*, const char*, const char*, const char* property, GError**,
                            gpointer self) {
        std::string name = property;
        if (name == "IsStatusNotifierHostRegistered")
            return g_variant_new_boolean(static_cast<Watcher*>(self)->host_ ? TRUE : FALSE);
        if (name == "ProtocolVersion") return g_variant_new_int32(0);
        return g_variant_new_strv(nullptr, 0);
    }

    const bool host_;
    std::mutex mutex_;
    std::vector<Registration> registrations_;
    // Last: started after the fields its calls use, and stopped before them.
    desktop_test::BusService bus_{{.name = "org.kde.StatusNotifierWatcher",
                                   .path = "/StatusNotifierWatcher",
                                   .xml = kWatcherXml,
                                   .on_call = &Watcher::on_call,
                                   .on_get = &Watcher::on_get,
                                   .user_data = this}};
};

// Runs the default main context until `done` or 20 seconds have passed.
bool iterate_until(const std::function<bool()>& done) {
    auto until = std::chrono::steady_clock::now() + 20s;
    while (!done()) {
        if (std::chrono::steady_clock::now() > until) return false;
        g_main_context_iteration(nullptr, FALSE);
        std::this_thread::sleep_for(2ms);
    }
    return true;
}

// A call answered while the default main context keeps serving our own objects.
GVariant* call(GDBusConnection* bus, const std::string& name, const std::string& path, const char* interface,
               const char* method, GVariant* args) {
    struct Result {
        GVariant* value = nullptr;
        bool done = false;
    } result;
    g_dbus_connection_call(
        bus, name.c_str(), path.c_str(), interface, method, args, nullptr, G_DBUS_CALL_FLAGS_NONE, 5000, nullptr,
        [](GObject* source, GAsyncResult* res, gpointer data) {
            auto* r = static_cast<Result*>(data);
            r->value = g_dbus_connection_call_finish(G_DBUS_CONNECTION(source), res, nullptr);
            r->done = true;
        },
        &result);
    iterate_until([&] { return result.done; });
    return result.value;
}

struct MenuLine {
    std::string label;
    bool enabled = true;
    bool separator = false;
    bool operator==(const MenuLine&) const = default;
};

TrayImage square(std::uint32_t size, std::uint8_t red) {
    TrayImage image{size, std::vector<std::uint8_t>(size * size * 4, 0)};
    for (std::size_t i = 0; i < image.rgba.size(); i += 4) {
        image.rgba[i] = red;
        image.rgba[i + 3] = 255;
    }
    return image;
}

// A text property of the item as the panel reads it; empty when it cannot be read.
std::string item_text(GDBusConnection* bus, const std::string& service, const std::string& path, const char* name) {
    GVariant* answer = call(bus, service, path, "org.freedesktop.DBus.Properties", "Get",
                            g_variant_new("(ss)", "org.kde.StatusNotifierItem", name));
    if (!answer) return "";
    GVariant* boxed = nullptr;
    g_variant_get(answer, "(v)", &boxed);
    std::string text = g_variant_is_of_type(boxed, G_VARIANT_TYPE_STRING) ? g_variant_get_string(boxed, nullptr) : "";
    g_variant_unref(boxed);
    g_variant_unref(answer);
    return text;
}

// The bus name and object path of the item with this id, once it registered
// with the watcher.
std::optional<std::pair<std::string, std::string>> find_item(Watcher& watcher, GDBusConnection* bus,
                                                             const std::string& id) {
    std::optional<std::pair<std::string, std::string>> found;
    iterate_until([&] {
        for (const auto& r : watcher.registrations()) {
            std::string service = r.item.starts_with("/") ? r.sender : r.item;
            std::string path = r.item.starts_with("/") ? r.item : "/StatusNotifierItem";
            if (item_text(bus, service, path, "Id") == id) found.emplace(service, path);
        }
        return found.has_value();
    });
    return found;
}

// The menu of an item as the panel reads it; empty when it cannot be read.
std::vector<MenuLine> menu_lines(GDBusConnection* bus, const std::string& service, const std::string& item_path) {
    std::vector<MenuLine> lines;
    GVariant* menu_path = call(bus, service, item_path, "org.freedesktop.DBus.Properties", "Get",
                               g_variant_new("(ss)", "org.kde.StatusNotifierItem", "Menu"));
    if (!menu_path) return lines;
    GVariant* boxed = nullptr;
    g_variant_get(menu_path, "(v)", &boxed);
    const std::string menu = g_variant_get_string(boxed, nullptr);
    g_variant_unref(boxed);
    g_variant_unref(menu_path);
    GVariant* layout = call(bus, service, menu, "com.canonical.dbusmenu", "GetLayout",
                            g_variant_new("(ii@as)", 0, -1, g_variant_new_strv(nullptr, 0)));
    if (!layout) return lines;
    GVariant* root = g_variant_get_child_value(layout, 1);
    GVariant* children = g_variant_get_child_value(root, 2);
    for (gsize i = 0; i < g_variant_n_children(children); ++i) {
        GVariant* child_boxed = g_variant_get_child_value(children, i);
        GVariant* child = g_variant_get_variant(child_boxed);
        GVariant* props = g_variant_get_child_value(child, 1);
        MenuLine line;
        const char* text = nullptr;
        if (g_variant_lookup(props, "label", "&s", &text)) line.label = text;
        gboolean enabled = TRUE;
        if (g_variant_lookup(props, "enabled", "b", &enabled)) line.enabled = enabled;
        const char* type = nullptr;
        if (g_variant_lookup(props, "type", "&s", &type)) line.separator = std::string(type) == "separator";
        lines.push_back(line);
        g_variant_unref(props);
        g_variant_unref(child);
        g_variant_unref(child_boxed);
    }
    g_variant_unref(children);
    g_variant_unref(root);
    g_variant_unref(layout);
    return lines;
}

TEST(AppIndicatorTray, RegistersWithTheWatcherAndExportsItsMenu) {
    if (!std::getenv("DBUS_SESSION_BUS_ADDRESS")) GTEST_SKIP() << "no session bus";
    ASSERT_TRUE(gtk_init_check(nullptr, nullptr));
    Watcher watcher;
    ASSERT_TRUE(watcher.ready());

    std::vector<std::function<void()>> queued;
    AppIndicatorTray tray([&queued](std::function<void()> job) { queued.push_back(std::move(job)); return true; },
                          [main = std::this_thread::get_id()] { return std::this_thread::get_id() == main; });
    std::vector<std::string> chosen;
    TrayOptions options{
        .id = "orlavine-test",
        .image = square(16, 200),
        .tooltip = "Orlavine",
        .menu = {{"toggle", "Start dictation", true, Hotkey{kModCtrl, *hotkey_key_code("Space")}, false},
                 {"cancel", "Cancel dictation", false, Hotkey{0, *hotkey_key_code("Escape")}, false},
                 {"", "", true, std::nullopt, true},
                 {"quit", "Quit Orlavine", true, std::nullopt, false}},
        .menu_on_left_click = true,
        .on_menu = [&chosen](const std::string& id) { chosen.push_back(id); },
        .on_icon_event = nullptr,
    };
    ASSERT_TRUE(tray.build(options).has_value());
    EXPECT_FALSE(tray.build(options).has_value()) << "only once";
    tray.set_item_enabled("cancel", true);
    tray.set_item_text("toggle", "Stop and send");

    GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
    ASSERT_NE(bus, nullptr);
    auto item = find_item(watcher, bus, options.id);
    ASSERT_TRUE(item) << "never registered";
    const auto& [service, item_path] = *item;
    GVariant* menu_path = call(bus, service, item_path, "org.freedesktop.DBus.Properties", "Get",
                               g_variant_new("(ss)", "org.kde.StatusNotifierItem", "Menu"));
    ASSERT_NE(menu_path, nullptr);
    g_variant_unref(menu_path);

    // The icon is a PNG file under the runtime folder.
    GVariant* icon = call(bus, service, item_path, "org.freedesktop.DBus.Properties", "Get",
                          g_variant_new("(ss)", "org.kde.StatusNotifierItem", "IconName"));
    ASSERT_NE(icon, nullptr);
    GVariant* boxed = nullptr;
    g_variant_get(icon, "(v)", &boxed);
    std::string icon_name = g_variant_get_string(boxed, nullptr);
    g_variant_unref(boxed);
    g_variant_unref(icon);
    EXPECT_TRUE(icon_name.ends_with(".png")) << icon_name;
    EXPECT_TRUE(g_file_test(icon_name.c_str(), G_FILE_TEST_EXISTS)) << icon_name;

    // The setters made from the event-loop thread applied at once.
    EXPECT_TRUE(queued.empty());

    const auto lines = menu_lines(bus, service, item_path);
    EXPECT_EQ(lines, (std::vector<MenuLine>{{"Stop and send", true, false},
                                            {"Cancel dictation", true, false},
                                            {"", true, true},
                                            {"Quit Orlavine", true, false}}));

    // A change from another thread waits for the event-loop thread.
    std::thread([&tray] { tray.set_item_enabled("quit", false); }).join();
    EXPECT_EQ(queued.size(), 1u);
    g_object_unref(bus);
}

// The item's bus connection comes after the watcher's answer: the library
// then never connects to the watcher, and the tray makes the item again,
// menu and all.
TEST(AppIndicatorTray, AnItemThatNeverConnectsIsMadeAgain) {
    if (!std::getenv("DBUS_SESSION_BUS_ADDRESS")) GTEST_SKIP() << "no session bus";
    ASSERT_TRUE(gtk_init_check(nullptr, nullptr));
    Watcher watcher;
    ASSERT_TRUE(watcher.ready());
    // The library's failure shows only as this complaint of GLib's.
    bool stuck = false;
    const guint complaints = g_log_set_handler(
        "GLib-GIO", G_LOG_LEVEL_CRITICAL,
        [](const gchar*, GLogLevelFlags, const gchar* message, gpointer seen) {
            if (std::string_view(message).find("g_dbus_proxy_new") != std::string_view::npos)
                *static_cast<bool*>(seen) = true;
        },
        &stuck);

    AppIndicatorTray tray([](std::function<void()>) { return false; }, [] { return true; }, 300ms);
    TrayOptions options;
    options.id = "orlavine-test-late-bus";
    options.image = square(16, 60);
    options.tooltip = "Orlavine";
    options.menu = {{"quit", "Quit Orlavine", true, std::nullopt, false}};
    late_bus::hold_next = true;
    ASSERT_TRUE(tray.build(options).has_value());
    const bool made_stuck = iterate_until([&] { return stuck && late_bus::held && late_bus::held->result; });
    ASSERT_TRUE(late_bus::held && late_bus::held->result);
    late_bus::release();
    g_log_remove_handler("GLib-GIO", complaints);
    if (!made_stuck) GTEST_SKIP() << "this libayatana-appindicator connects however late its bus comes";

    GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
    ASSERT_NE(bus, nullptr);
    auto item = find_item(watcher, bus, options.id);
    ASSERT_TRUE(item) << "never registered";
    EXPECT_EQ(menu_lines(bus, item->first, item->second), (std::vector<MenuLine>{{"Quit Orlavine", true, false}}));
    g_object_unref(bus);
}

// The program changes the image, then the tooltip, for each new state; the
// icon's description that screen readers speak must be the new state's.
TEST(AppIndicatorTray, TheIconsDescriptionFollowsTheTooltip) {
    if (!std::getenv("DBUS_SESSION_BUS_ADDRESS")) GTEST_SKIP() << "no session bus";
    ASSERT_TRUE(gtk_init_check(nullptr, nullptr));
    Watcher watcher;
    ASSERT_TRUE(watcher.ready());
    AppIndicatorTray tray([](std::function<void()>) { return false; }, [] { return true; });
    TrayOptions options;
    options.id = "orlavine-test-description";
    options.image = square(16, 10);
    options.tooltip = "Orlavine";
    ASSERT_TRUE(tray.build(options).has_value());
    GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
    ASSERT_NE(bus, nullptr);
    auto item = find_item(watcher, bus, options.id);
    ASSERT_TRUE(item) << "never registered";
    const auto& [service, item_path] = *item;
    EXPECT_EQ(item_text(bus, service, item_path, "IconAccessibleDesc"), "Orlavine");

    const struct {
        std::uint8_t red;
        const char* tooltip;
    } states[] = {{200, "Orlavine: listening"}, {120, "Orlavine: typing it out"}, {10, "Orlavine"}};
    for (const auto& state : states) {
        tray.set_image(square(16, state.red));
        tray.set_tooltip(state.tooltip);
        EXPECT_EQ(item_text(bus, service, item_path, "IconAccessibleDesc"), state.tooltip);
        EXPECT_EQ(item_text(bus, service, item_path, "Title"), state.tooltip);
    }
    // A new tooltip alone, the image unchanged.
    tray.set_tooltip("Orlavine: listening");
    EXPECT_EQ(item_text(bus, service, item_path, "IconAccessibleDesc"), "Orlavine: listening");
    g_object_unref(bus);
}

TEST(AppIndicatorTray, TellsWhetherTheDesktopShowsTrayIcons) {
    if (!std::getenv("DBUS_SESSION_BUS_ADDRESS")) GTEST_SKIP() << "no session bus";
    AppIndicatorTray tray([](std::function<void()>) { return true; }, [] { return true; });
    EXPECT_FALSE(tray.host_present()) << "no watcher on the bus";
    {
        Watcher watcher(false);
        ASSERT_TRUE(watcher.ready());
        EXPECT_FALSE(tray.host_present()) << "a watcher that no panel registered with";
    }
    Watcher watcher;
    ASSERT_TRUE(watcher.ready());
    EXPECT_TRUE(tray.host_present());
}

// Without a watcher the item falls back to the older system tray (XEmbed),
// which a panel that knows no StatusNotifier items may have.
TEST(AppIndicatorTray, AnOlderSystemTrayShowsTheIconToo) {
    if (!std::getenv("DBUS_SESSION_BUS_ADDRESS")) GTEST_SKIP() << "no session bus";
    Display* display = XOpenDisplay(nullptr);
    ASSERT_NE(display, nullptr);
    AppIndicatorTray tray([](std::function<void()>) { return true; }, [] { return true; });
    EXPECT_FALSE(tray.host_present());
    // A stand-in tray manager: the owner of the screen's tray selection.
    Window manager = XCreateSimpleWindow(display, DefaultRootWindow(display), 0, 0, 1, 1, 0, 0, 0);
    const std::string selection = "_NET_SYSTEM_TRAY_S" + std::to_string(DefaultScreen(display));
    XSetSelectionOwner(display, XInternAtom(display, selection.c_str(), False), manager, CurrentTime);
    XSync(display, False);
    EXPECT_TRUE(tray.host_present());
    {
        Watcher watcher(false);
        ASSERT_TRUE(watcher.ready());
        EXPECT_FALSE(tray.host_present()) << "with a watcher the item registers there and shows nowhere else";
    }
    XDestroyWindow(display, manager);
    XSync(display, False);
    EXPECT_FALSE(tray.host_present());
    XCloseDisplay(display);
}

TEST(AppIndicatorTray, WritesTheImageAsAPng) {
    auto dir = std::filesystem::temp_directory_path() / "orlavine-tray-png-test";
    std::filesystem::create_directories(dir);
    auto path = (dir / "icon.png").string();
    ASSERT_TRUE(write_tray_png(square(20, 10), path).has_value());
    GError* error = nullptr;
    gchar* bytes = nullptr;
    gsize length = 0;
    ASSERT_TRUE(g_file_get_contents(path.c_str(), &bytes, &length, &error));
    EXPECT_EQ(std::string(bytes, 8), "\x89PNG\r\n\x1a\n");
    g_free(bytes);
    EXPECT_FALSE(write_tray_png(TrayImage{4, {1, 2, 3}}, path).has_value()) << "pixels that do not fit the size";
    std::filesystem::remove_all(dir);
}

// A link left where a temporary file might be written leads nowhere: the
// image's temporary file is made anew under a name nobody held.
TEST(AppIndicatorTray, WritesTheImageNeverThroughALink) {
    auto dir = std::filesystem::temp_directory_path() / "orlavine-tray-link-test";
    std::filesystem::remove_all(dir);
    std::filesystem::create_directories(dir);
    const auto victim = dir / "victim";
    std::ofstream(victim) << "keep me";
    const auto path = (dir / "icon.png").string();
    std::filesystem::create_symlink(victim, path + ".tmp");
    ASSERT_TRUE(write_tray_png(square(20, 10), path).has_value());
    std::ifstream in(victim);
    std::string kept((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    EXPECT_EQ(kept, "keep me");
    std::size_t files = 0;
    for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator(dir)) ++files;
    EXPECT_EQ(files, 3U) << "the victim, the planted link and the image; no temporary file is left";
    std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace orlavine::platform::linux_backend

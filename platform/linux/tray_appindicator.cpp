#include "platform/linux/tray_appindicator.h"

#include <fcntl.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <mutex>

#include <gio/gio.h>
#include <gtk/gtk.h>
#include <libayatana-appindicator/app-indicator.h>
#include <png.h>
#include <unistd.h>

#include "platform/linux/hotkeys_x11.h"
#include "platform/linux/private_dirs.h"

// Last: Xlib's macros (None, Status) would clash with the names above.
#include <X11/Xlib.h>

namespace orlavine::platform::linux_backend {

namespace {

constexpr const char* kInterfaceSchema = "org.gnome.desktop.interface";
constexpr const char* kColourSchemeKey = "color-scheme";

// A name for the image's content, so a changed image gets a new file name
// (the panel reloads an icon only when its name changes).
std::string image_name(const TrayImage& image) {
    std::uint64_t h = 1469598103934665603ull;
    auto mix = [&h](std::uint8_t b) {
        h ^= b;
        h *= 1099511628211ull;
    };
    for (int i = 0; i < 4; ++i) mix(static_cast<std::uint8_t>(image.size >> (8 * i)));
    for (auto b : image.rgba) mix(b);
    char name[40];
    std::snprintf(name, sizeof name, "tray-%016llx", static_cast<unsigned long long>(h));
    return name;
}

GdkModifierType gdk_modifiers(std::uint32_t mods) {
    unsigned out = 0;
    if (mods & kModCtrl) out |= GDK_CONTROL_MASK;
    if (mods & kModAlt) out |= GDK_MOD1_MASK;
    if (mods & kModShift) out |= GDK_SHIFT_MASK;
    if (mods & kModSuper) out |= GDK_SUPER_MASK;
    return static_cast<GdkModifierType>(out);
}

// The older system tray (XEmbed) has a manager that owns a selection of the
// screen. Asked on a connection of its own: any thread may ask.
bool xembed_tray_present() {
    Display* display = XOpenDisplay(nullptr);
    if (!display) return false;
    const std::string selection = "_NET_SYSTEM_TRAY_S" + std::to_string(DefaultScreen(display));
    const bool owned = XGetSelectionOwner(display, XInternAtom(display, selection.c_str(), False)) != None;
    XCloseDisplay(display);
    return owned;
}

}  // namespace

std::expected<void, std::string> write_tray_png(const TrayImage& image, const std::string& path) {
    if (image.size == 0 || image.rgba.size() != std::size_t{image.size} * image.size * 4)
        return std::unexpected(std::string("image size does not match its pixels"));
    // Made anew under a name nobody held (never through a link or into a
    // file someone left there), then renamed over the image's name.
    std::string temp = path + ".XXXXXX";
    const int fd = ::mkostemp(temp.data(), O_CLOEXEC);
    if (fd < 0) return std::unexpected("cannot write " + path + ": " + std::strerror(errno));
    FILE* file = ::fdopen(fd, "wb");
    if (!file) {
        ::close(fd);
        std::remove(temp.c_str());
        return std::unexpected("cannot write " + path);
    }
    png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
    png_infop info = png ? png_create_info_struct(png) : nullptr;
    if (!png || !info || setjmp(png_jmpbuf(png))) {
        png_destroy_write_struct(&png, info ? &info : nullptr);
        std::fclose(file);
        std::remove(temp.c_str());
        return std::unexpected(std::string("png encoding failed"));
    }
    png_init_io(png, file);
    png_set_IHDR(png, info, image.size, image.size, 8, PNG_COLOR_TYPE_RGBA, PNG_INTERLACE_NONE,
                 PNG_COMPRESSION_TYPE_DEFAULT, PNG_FILTER_TYPE_DEFAULT);
    png_write_info(png, info);
    for (std::uint32_t y = 0; y < image.size; ++y)
        png_write_row(png, const_cast<png_bytep>(&image.rgba[std::size_t{y} * image.size * 4]));
    png_write_end(png, nullptr);
    png_destroy_write_struct(&png, &info);
    if (std::fclose(file) != 0 || std::rename(temp.c_str(), path.c_str()) != 0) {
        std::remove(temp.c_str());
        return std::unexpected("cannot write " + path);
    }
    return {};
}

// libayatana-appindicator asks the session bus for the panel's watcher and
// for its own connection at once; when the watcher's answer comes first (seen
// on a busy machine), it never connects to the watcher and the icon never
// shows. So an item that has not connected a while after a watcher is there
// is made again, a few times at most.
constexpr int kMaxRemakes = 3;

struct AppIndicatorTray::Impl {
    Post post;
    OnMain on_main;

    std::chrono::milliseconds register_limit{};

    // Event-loop thread only.
    AppIndicator* indicator = nullptr;
    guint watcher_watch = 0;   // the panel's watcher on the session bus
    guint register_timer = 0;  // running while the item should connect to it
    int remade = 0;
    GtkWidget* menu = nullptr;
    std::map<std::string, GtkWidget*> items;
    TrayOptions options;
    std::string icon_path;
    GSettings* interface_settings = nullptr;
    std::vector<std::function<void()>> theme_watchers;

    // Any thread.
    std::atomic<double> dpi{0};
    std::atomic<bool> light{false};
    std::once_flag settings_once;

    // Runs the job on the event-loop thread; dropped when it cannot get there.
    void on_loop(std::function<void()> job) {
        if (on_main()) {
            job();
            return;
        }
        (void)post(std::move(job));
    }

    void show_image(const TrayImage& image) {
        if (!indicator) return;
        std::error_code ec;
        auto dir = tray_image_dir();
        if (!dir) {
            std::fprintf(stderr, "[orlavine] tray: %s\n", dir.error().c_str());
            return;
        }
        auto path = *dir / (image_name(image) + ".png");
        if (!std::filesystem::exists(path, ec)) {
            if (auto written = write_tray_png(image, path.string()); !written) {
                std::fprintf(stderr, "[orlavine] tray: %s\n", written.error().c_str());
                return;
            }
        }
        icon_path = path.string();
        app_indicator_set_icon_full(indicator, icon_path.c_str(), options.tooltip.c_str());
    }

    // The icon's accessible description is the tooltip: screen readers and
    // panels read it, so it follows every new tooltip, not only new images.
    void show_tooltip() {
        if (!indicator) return;
        app_indicator_set_title(indicator, options.tooltip.c_str());
        if (!icon_path.empty()) app_indicator_set_icon_full(indicator, icon_path.c_str(), options.tooltip.c_str());
    }

    static void on_activate(GtkMenuItem* item, gpointer data) {
        auto* self = static_cast<Impl*>(data);
        const char* id = static_cast<const char*>(g_object_get_data(G_OBJECT(item), "orlavine-id"));
        if (id && self->options.on_menu) self->options.on_menu(id);
    }

    static void apply_accelerator(GtkWidget* item, const std::optional<Hotkey>& accelerator) {
        GtkWidget* label = gtk_bin_get_child(GTK_BIN(item));
        if (!GTK_IS_ACCEL_LABEL(label)) return;
        guint key = 0;
        GdkModifierType mods{};
        if (accelerator) {
            key = static_cast<guint>(hotkey_keysym(hotkey_key_name(accelerator->key)));
            mods = gdk_modifiers(accelerator->modifiers);
        }
        gtk_accel_label_set_accel(GTK_ACCEL_LABEL(label), key, key ? mods : GdkModifierType{});
    }

    // The colour scheme's key exists only where the desktop's schema is
    // installed; opening a schema that is not aborts the process, so it is
    // looked up first.
    void open_settings() {
        std::call_once(settings_once, [this] {
            GSettingsSchemaSource* source = g_settings_schema_source_get_default();
            if (!source) return;
            GSettingsSchema* schema = g_settings_schema_source_lookup(source, kInterfaceSchema, TRUE);
            if (!schema) return;
            if (g_settings_schema_has_key(schema, kColourSchemeKey)) {
                interface_settings = g_settings_new_full(schema, nullptr, nullptr);
                g_signal_connect(interface_settings, "changed::color-scheme", G_CALLBACK(&Impl::on_scheme_changed),
                                 this);
                read_scheme();
            }
            g_settings_schema_unref(schema);
        });
    }

    // The bus watch and the timer call back into this object.
    ~Impl() {
        if (watcher_watch) g_bus_unwatch_name(watcher_watch);
        stop_timer();
        if (indicator) g_signal_handlers_disconnect_by_data(indicator, this);
    }

    // The item, with everything it shows.
    void make_indicator() {
        indicator = app_indicator_new(options.id.c_str(), "", APP_INDICATOR_CATEGORY_APPLICATION_STATUS);
        if (!indicator) return;
        app_indicator_set_title(indicator, options.tooltip.c_str());
        app_indicator_set_menu(indicator, GTK_MENU(menu));
        show_image(options.image);
        app_indicator_set_status(indicator, APP_INDICATOR_STATUS_ACTIVE);
        g_signal_connect(indicator, "connection-changed", G_CALLBACK(&Impl::on_connection_changed), this);
    }

    void watch_registration() {
        watcher_watch = g_bus_watch_name(
            G_BUS_TYPE_SESSION, "org.kde.StatusNotifierWatcher", G_BUS_NAME_WATCHER_FLAGS_NONE,
            [](GDBusConnection*, const gchar*, const gchar*, gpointer self) { static_cast<Impl*>(self)->start_timer(); },
            [](GDBusConnection*, const gchar*, gpointer self) { static_cast<Impl*>(self)->stop_timer(); }, this,
            nullptr);
    }

    void start_timer() {
        stop_timer();
        const auto limit = static_cast<guint>(register_limit.count());
        register_timer = g_timeout_add(limit, &Impl::on_register_limit, this);
    }

    void stop_timer() {
        if (register_timer) g_source_remove(register_timer);
        register_timer = 0;
    }

    static void on_connection_changed(AppIndicator*, gboolean connected, gpointer self) {
        if (connected) static_cast<Impl*>(self)->stop_timer();
    }

    static gboolean on_register_limit(gpointer data) {
        auto* self = static_cast<Impl*>(data);
        self->register_timer = 0;
        if (!self->indicator) return G_SOURCE_REMOVE;
        gboolean connected = FALSE;
        g_object_get(self->indicator, "connected", &connected, nullptr);
        if (connected) return G_SOURCE_REMOVE;
        if (self->remade >= kMaxRemakes) {
            std::fprintf(stderr, "[orlavine] tray: the icon did not connect to the panel\n");
            return G_SOURCE_REMOVE;
        }
        ++self->remade;
        // Disposed outright: the stuck item still holds a reference to itself.
        g_object_run_dispose(G_OBJECT(self->indicator));
        g_object_unref(self->indicator);
        self->make_indicator();
        if (self->indicator) self->start_timer();
        return G_SOURCE_REMOVE;
    }

    void read_scheme() {
        gchar* scheme = g_settings_get_string(interface_settings, kColourSchemeKey);
        light.store(g_strcmp0(scheme, "prefer-light") == 0);
        g_free(scheme);
    }

    static void on_scheme_changed(GSettings*, gchar*, gpointer data) {
        auto* self = static_cast<Impl*>(data);
        self->read_scheme();
        for (auto& watcher : self->theme_watchers) watcher();
    }
};

AppIndicatorTray::AppIndicatorTray(Post post, OnMain on_main, std::chrono::milliseconds register_limit)
    : impl_(std::make_shared<Impl>()) {
    impl_->post = std::move(post);
    impl_->on_main = std::move(on_main);
    impl_->register_limit = register_limit;
}

// The item lives until the process ends; nothing is torn down here because
// queued jobs may still hold the implementation.
AppIndicatorTray::~AppIndicatorTray() = default;

std::expected<void, std::string> AppIndicatorTray::build(TrayOptions options) {
    auto& impl = *impl_;
    if (impl.indicator) return std::unexpected(std::string("the tray exists already"));
    impl.open_settings();
    impl.options = std::move(options);
    impl.menu = gtk_menu_new();
    if (!impl.menu) return std::unexpected(std::string("cannot create the tray menu"));
    // Ours, not the item's: an item made again takes the same menu.
    g_object_ref_sink(impl.menu);
    for (const auto& entry : impl.options.menu) {
        GtkWidget* item = entry.separator ? gtk_separator_menu_item_new() : gtk_menu_item_new_with_label(entry.text.c_str());
        if (!item) return std::unexpected(std::string("cannot create a tray menu item"));
        if (!entry.separator) {
            g_object_set_data_full(G_OBJECT(item), "orlavine-id", g_strdup(entry.id.c_str()), g_free);
            gtk_widget_set_sensitive(item, entry.enabled);
            Impl::apply_accelerator(item, entry.accelerator);
            g_signal_connect(item, "activate", G_CALLBACK(&Impl::on_activate), impl_.get());
            impl.items[entry.id] = item;
        }
        gtk_widget_show(item);
        gtk_menu_shell_append(GTK_MENU_SHELL(impl.menu), item);
    }
    impl.make_indicator();
    if (!impl.indicator) return std::unexpected(std::string("cannot create the tray icon"));
    impl.watch_registration();
    return {};
}

void AppIndicatorTray::set_image(TrayImage image) {
    impl_->on_loop([impl = impl_, image = std::move(image)] {
        impl->options.image = image;
        impl->show_image(image);
    });
}

void AppIndicatorTray::set_tooltip(std::string tooltip) {
    impl_->on_loop([impl = impl_, tooltip = std::move(tooltip)] {
        impl->options.tooltip = tooltip;
        impl->show_tooltip();
    });
}

void AppIndicatorTray::set_item_text(std::string id, std::string text) {
    impl_->on_loop([impl = impl_, id = std::move(id), text = std::move(text)] {
        auto it = impl->items.find(id);
        if (it != impl->items.end()) gtk_menu_item_set_label(GTK_MENU_ITEM(it->second), text.c_str());
    });
}

void AppIndicatorTray::set_item_enabled(std::string id, bool enabled) {
    impl_->on_loop([impl = impl_, id = std::move(id), enabled] {
        auto it = impl->items.find(id);
        if (it != impl->items.end()) gtk_widget_set_sensitive(it->second, enabled);
    });
}

void AppIndicatorTray::set_item_accelerator(std::string id, std::optional<Hotkey> accelerator) {
    impl_->on_loop([impl = impl_, id = std::move(id), accelerator] {
        auto it = impl->items.find(id);
        if (it != impl->items.end()) Impl::apply_accelerator(it->second, accelerator);
    });
}

double AppIndicatorTray::system_dpi() {
    double known = impl_->dpi.load();
    if (known > 0 || !impl_->on_main()) return known;
    GdkScreen* screen = gdk_screen_get_default();
    if (!screen) return 0;
    double resolution = gdk_screen_get_resolution(screen);
    if (resolution <= 0) resolution = 96;
    int scale = 1;
    if (GdkDisplay* display = gdk_screen_get_display(screen))
        if (GdkMonitor* monitor = gdk_display_get_primary_monitor(display)) scale = gdk_monitor_get_scale_factor(monitor);
    double dpi = resolution * std::max(1, scale);
    impl_->dpi.store(dpi);
    return dpi;
}

bool AppIndicatorTray::light_theme() {
    if (impl_->on_main()) impl_->open_settings();
    return impl_->light.load();
}

bool AppIndicatorTray::watch_theme(std::function<void()> on_change) {
    impl_->open_settings();
    if (!impl_->interface_settings) return false;
    impl_->theme_watchers.push_back(std::move(on_change));
    return true;
}

// Panels that show StatusNotifier items own the watcher's name on the session
// bus and register themselves with it as hosts. A watcher that answers no
// property is taken at its word. Without a watcher the item shows itself in
// the older system tray, where a panel has one.
bool AppIndicatorTray::host_present() {
    GError* error = nullptr;
    GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &error);
    if (!bus) {
        if (error) g_error_free(error);
        return xembed_tray_present();
    }
    bool owned = false;
    GVariant* reply = g_dbus_connection_call_sync(
        bus, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "NameHasOwner",
        g_variant_new("(s)", "org.kde.StatusNotifierWatcher"), G_VARIANT_TYPE("(b)"), G_DBUS_CALL_FLAGS_NONE, 1000,
        nullptr, nullptr);
    if (reply) {
        gboolean has = FALSE;
        g_variant_get(reply, "(b)", &has);
        owned = has;
        g_variant_unref(reply);
    }
    bool present = owned;
    if (owned) {
        GVariant* property = g_dbus_connection_call_sync(
            bus, "org.kde.StatusNotifierWatcher", "/StatusNotifierWatcher", "org.freedesktop.DBus.Properties", "Get",
            g_variant_new("(ss)", "org.kde.StatusNotifierWatcher", "IsStatusNotifierHostRegistered"),
            G_VARIANT_TYPE("(v)"), G_DBUS_CALL_FLAGS_NONE, 1000, nullptr, nullptr);
        if (property) {
            GVariant* value = nullptr;
            g_variant_get(property, "(v)", &value);
            if (value && g_variant_is_of_type(value, G_VARIANT_TYPE_BOOLEAN)) present = g_variant_get_boolean(value);
            if (value) g_variant_unref(value);
            g_variant_unref(property);
        }
    }
    g_object_unref(bus);
    if (!owned) return xembed_tray_present();
    return present;
}

}  // namespace orlavine::platform::linux_backend

// The windows: each a GTK window holding one web view that stays on the
// program's own pages, with its sizes, monitors and pictures.

#include <algorithm>
#include <cstdio>

#include "core/lib/diag.h"
#include "platform/linux/shell_gtk_internal.h"

namespace orlavine::platform::linux_backend {

// Starts a window-manager move with button 1 from the pointer's current position on screen.
// Without a default seat or pointer it does nothing.
void GtkShell::Impl::start_drag(Window& window) {
    GdkDisplay* display = gtk_widget_get_display(GTK_WIDGET(window.window));
    GdkSeat* seat = gdk_display_get_default_seat(display);
    GdkDevice* pointer = seat ? gdk_seat_get_pointer(seat) : nullptr;
    if (!pointer) return;
    int x = 0, y = 0;
    gdk_device_get_position(pointer, nullptr, &x, &y);
    gtk_window_begin_move_drag(window.window, 1, x, y, GDK_CURRENT_TIME);
}

// Only navigations and requests for new windows are judged here; any other decision returns FALSE
// and gets WebKit's default handling. A new-window request is refused even for an address of the
// program's own.
gboolean GtkShell::Impl::on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision,
                                          WebKitPolicyDecisionType type, gpointer data) {
    auto* ref = static_cast<Ref*>(data);
    if (type != WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION &&
        type != WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION)
        return FALSE;
    auto* navigation = WEBKIT_NAVIGATION_POLICY_DECISION(decision);
    WebKitNavigationAction* action = webkit_navigation_policy_decision_get_navigation_action(navigation);
    WebKitURIRequest* request = webkit_navigation_action_get_request(action);
    const char* uri = webkit_uri_request_get_uri(request);
    // The check is a prefix match on the origin plus "/": kOrigin + "/index.html" is used, while a
    // link to another site, or kOrigin alone without the slash, is ignored.
    if (type == WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION && is_own_address(uri)) {
        webkit_policy_decision_use(decision);
        return TRUE;
    }
    webkit_policy_decision_ignore(decision);
    // A missing URI is logged and reported as an empty string, together with the label of the
    // refusing window.
    std::string refused = uri ? uri : "";
    diag("navigation refused", refused);
    if (ref->impl->navigation_refused) ref->impl->navigation_refused(ref->label, refused);
    return TRUE;
}

// No page opens a window of its own.
GtkWidget* GtkShell::Impl::on_create(WebKitWebView*, WebKitNavigationAction*, gpointer) { return nullptr; }

// Only the finished event is reported, with no error text, which means success.
void GtkShell::Impl::on_load_changed(WebKitWebView*, WebKitLoadEvent event, gpointer data) {
    auto* ref = static_cast<Ref*>(data);
    if (event == WEBKIT_LOAD_FINISHED && ref->impl->load_finished) ref->impl->load_finished(ref->label, std::nullopt);
}

// Reports "uri: message". With no URI or no error, the matching part becomes "" or "failed".
// Returning FALSE lets other handlers and WebKit's default handling run as well.
gboolean GtkShell::Impl::on_load_failed(WebKitWebView*, WebKitLoadEvent, gchar* uri, GError* error,
                                        gpointer data) {
    auto* ref = static_cast<Ref*>(data);
    if (ref->impl->load_finished)
        ref->impl->load_finished(ref->label, std::string(uri ? uri : "") + ": " + (error ? error->message : "failed"));
    return FALSE;
}

// Hands the label to `window_destroyed`. The Ref itself is freed by `free_ref` when the handler is
// disconnected, not here.
void GtkShell::Impl::on_destroy(GtkWidget*, gpointer data) {
    auto* ref = static_cast<Ref*>(data);
    ref->impl->window_destroyed(ref->label);
}

// WebKit tells a page of GDK's Meta modifier alone, and on X the Super key
// sits on a modifier of its own: a key pressed with Super held would reach the
// page as if pressed alone, unless the page had seen Super's own press, which
// it never does when Super was down before the window got the keyboard. The
// key event's state is the X server's, so it knows; marking it Meta before the
// web view reads it hands the page a true metaKey on that very press.
// Connected to the toplevel, which sees a key before the web view inside it.
gboolean GtkShell::Impl::on_key(GtkWidget*, GdkEventKey* event, gpointer) {
    // For example, Super+C arrives with only the Super bit set and leaves with Meta added.
    // Returning FALSE passes the changed event on to the web view.
    if (event->state & GDK_SUPER_MASK) event->state = static_cast<GdkModifierType>(event->state | GDK_META_MASK);
    return FALSE;
}

// GTK's own fixed size for a window that cannot be resized follows the
// web view's natural size, which drifts once the page is laid out. The
// window therefore stays resizable for GTK, and a fixed size is a lower
// and upper limit both equal to it, which window managers also take as
// "neither resizable nor maximizable".
void GtkShell::Impl::apply_geometry(Window& w) {
    GdkGeometry geometry{};
    int mask = 0;
    // A window that is not resizable is pinned: both limits become its size. For a size of 800×600
    // this gives min = max = 800×600, with both hint bits set.
    std::optional<Size> min = w.resizable ? w.min_size : std::optional<Size>(w.size);
    std::optional<Size> max = w.resizable ? w.max_size : std::optional<Size>(w.size);
    if (min) {
        geometry.min_width = static_cast<int>(min->width);
        geometry.min_height = static_cast<int>(min->height);
        mask |= GDK_HINT_MIN_SIZE;
    }
    if (max) {
        geometry.max_width = static_cast<int>(max->width);
        geometry.max_height = static_cast<int>(max->height);
        mask |= GDK_HINT_MAX_SIZE;
    }
    // When no limit applies, the mask is 0 and a null geometry is passed, which clears earlier
    // hints. Sizes are truncated to int, so 800.7 becomes 800.
    gtk_window_set_geometry_hints(w.window, nullptr, mask ? &geometry : nullptr, static_cast<GdkWindowHints>(mask));
    int width = static_cast<int>(w.size.width), height = static_cast<int>(w.size.height);
    gtk_window_set_default_size(w.window, width, height);
    // Every call ends by setting the window to the stored size. Changing only a limit or the
    // resizable flag therefore also snaps the window back to `w.size`.
    gtk_window_resize(w.window, width, height);
}

// Everything is built before the window is recorded. The signals are connected only after
// `apply_geometry`, and the page is loaded only after that, so each load event finds a handler and
// a known label.
std::expected<void, std::string> GtkShell::create_window(const WindowOptions& options) {
    if (!impl_->started) return std::unexpected("the shell is not started");
    if (impl_->find(options.label)) return std::unexpected("a window labelled " + options.label + " exists already");

    WebKitUserContentManager* content = webkit_user_content_manager_new();
    // If the bridge cannot be added, no view or window exists yet. Only the content manager is
    // released before the error is returned.
    if (auto bridge = impl_->add_bridge(content, options.label); !bridge) {
        g_object_unref(content);
        return bridge;
    }
    // An empty start script adds nothing. Any other is injected into every frame at document
    // start.
    if (!options.start_script.empty()) {
        WebKitUserScript* start =
            webkit_user_script_new(options.start_script.c_str(), WEBKIT_USER_CONTENT_INJECT_ALL_FRAMES,
                                   WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
        webkit_user_content_manager_add_script(content, start);
        webkit_user_script_unref(start);
    }

    WebKitSettings* settings = webkit_settings_new();
    webkit_settings_set_enable_developer_extras(settings, FALSE);
    webkit_settings_set_javascript_can_open_windows_automatically(settings, FALSE);
    webkit_settings_set_allow_file_access_from_file_urls(settings, FALSE);
    webkit_settings_set_allow_universal_access_from_file_urls(settings, FALSE);
    // Without GDK's GL (see the shell's start) the engine cannot composite on
    // the GPU; the pages are plain documents that paint as soon on the processor.
    webkit_settings_set_hardware_acceleration_policy(settings, WEBKIT_HARDWARE_ACCELERATION_POLICY_NEVER);

    // `web_context()` supplies the shared context, making it for the first window. The view holds
    // the settings and content manager from here on, so the local references are dropped right
    // after.
    auto* view = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", impl_->web_context(), "settings",
                                              settings, "user-content-manager", content, nullptr));
    g_object_unref(settings);
    g_object_unref(content);

    // Each 0–255 channel maps to 0–1, so 255 gives 1.0 and 0 gives 0.0.
    GdkRGBA background{options.background.r / 255.0, options.background.g / 255.0, options.background.b / 255.0,
                       options.background.a / 255.0};
    webkit_web_view_set_background_color(view, &background);

    GtkWidget* widget = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    auto* window = GTK_WINDOW(widget);
    gtk_window_set_title(window, options.title.c_str());
    gtk_window_set_decorated(window, options.decorations);
    {
        char css[96];
        // Whole numbers only: the decimal mark of the locale must not reach the style sheet.
        int permille = options.background.a * 1000 / 255;
        std::snprintf(css, sizeof css, "window { background-color: rgba(%d, %d, %d, %d.%03d); }", options.background.r,
                      options.background.g, options.background.b, permille / 1000, permille % 1000);
        GtkCssProvider* provider = gtk_css_provider_new();
        // The provider is added to this window's style context only, at application priority, so
        // no other window is affected.
        gtk_css_provider_load_from_data(provider, css, -1, nullptr);
        gtk_style_context_add_provider(gtk_widget_get_style_context(widget), GTK_STYLE_PROVIDER(provider),
                                       GTK_STYLE_PROVIDER_PRIORITY_APPLICATION);
        g_object_unref(provider);
    }
    if (options.centered) gtk_window_set_position(window, GTK_WIN_POS_CENTER);
    // The configured PNG bytes are decoded through a loader. If writing or closing fails, the
    // loader is still closed before it is released, and the window simply has no icon.
    if (impl_->config.window_icon_png) {
        GdkPixbufLoader* loader = gdk_pixbuf_loader_new();
        const auto& png = *impl_->config.window_icon_png;
        if (gdk_pixbuf_loader_write(loader, reinterpret_cast<const guchar*>(png.data()), png.size(), nullptr) &&
            gdk_pixbuf_loader_close(loader, nullptr)) {
            // The pixbuf comes from the loader and is not released here.
            if (GdkPixbuf* icon = gdk_pixbuf_loader_get_pixbuf(loader)) gtk_window_set_icon(window, icon);
        } else {
            gdk_pixbuf_loader_close(loader, nullptr);
        }
        g_object_unref(loader);
    }
    gtk_container_add(GTK_CONTAINER(window), GTK_WIDGET(view));

    Impl::Window entry{options.label, window, view, options.size, options.min_size, options.max_size, options.resizable};
    // The label was checked as absent above, so `emplace` inserts. `std::map` keeps its nodes in
    // place, so `w` stays valid while other windows come and go.
    auto& w = impl_->windows.emplace(options.label, entry).first->second;
    impl_->apply_geometry(w);

    // Each `connect` allocates a Ref holding the label, freed on disconnect. Handlers look the
    // window up by label, so a Ref never outlives its pointer into the map. The key handlers need
    // no data and use plain `g_signal_connect`.
    impl_->connect(view, "decide-policy", &Impl::on_decide_policy, options.label);
    impl_->connect(view, "create", &Impl::on_create, options.label);
    impl_->connect(view, "load-changed", &Impl::on_load_changed, options.label);
    impl_->connect(view, "load-failed", &Impl::on_load_failed, options.label);
    impl_->connect(widget, "destroy", &Impl::on_destroy, options.label);
    g_signal_connect(widget, "key-press-event", G_CALLBACK(&Impl::on_key), nullptr);
    g_signal_connect(widget, "key-release-event", G_CALLBACK(&Impl::on_key), nullptr);

    // The address is appended to the origin prefix, so "index.html" becomes kOrigin +
    // "/index.html", which `on_decide_policy` allows.
    std::string uri = origin_prefix() + options.address;
    webkit_web_view_load_uri(view, uri.c_str());
    gtk_widget_show_all(widget);
    gtk_window_present(window);
    return {};
}

bool GtkShell::has_window(std::string_view label) const { return impl_->find(label) != nullptr; }

// Like the calls that follow, this fails with `no_window(label)` for an unknown label and
// otherwise acts directly on the GTK window.
std::expected<void, std::string> GtkShell::unminimize(std::string_view label) {
    auto* w = impl_->find(label);
    if (!w) return std::unexpected(no_window(label));
    gtk_window_deiconify(w->window);
    return {};
}

std::expected<void, std::string> GtkShell::show(std::string_view label) {
    auto* w = impl_->find(label);
    if (!w) return std::unexpected(no_window(label));
    gtk_widget_show(GTK_WIDGET(w->window));
    return {};
}

std::expected<void, std::string> GtkShell::focus(std::string_view label) {
    auto* w = impl_->find(label);
    if (!w) return std::unexpected(no_window(label));
    gtk_window_present(w->window);
    return {};
}

std::expected<void, std::string> GtkShell::close(std::string_view label) {
    auto* w = impl_->find(label);
    if (!w) return std::unexpected(no_window(label));
    // Destroying the widget emits "destroy", which reaches `window_destroyed`, so the entry may be
    // gone once this returns; `w` is not touched after it.
    gtk_widget_destroy(GTK_WIDGET(w->window));
    return {};
}

std::expected<void, std::string> GtkShell::center(std::string_view label) {
    auto* w = impl_->find(label);
    if (!w) return std::unexpected(no_window(label));
    GdkWindow* gdk_window = gtk_widget_get_window(GTK_WIDGET(w->window));
    GdkDisplay* display = gtk_widget_get_display(GTK_WIDGET(w->window));
    // A window that is not yet realized has no GdkWindow and is centred on the primary monitor
    // instead.
    GdkMonitor* monitor = gdk_window ? gdk_display_get_monitor_at_window(display, gdk_window)
                                     : gdk_display_get_primary_monitor(display);
    if (!monitor) return std::unexpected("no monitor");
    GdkRectangle area;
    gdk_monitor_get_workarea(monitor, &area);
    int width = 0, height = 0;
    gtk_window_get_size(w->window, &width, &height);
    // Centred within the work area. For example, an area at x=0, y=32, 1920×1048 and a window of
    // 800×600 move it to (560, 256).
    gtk_window_move(w->window, area.x + (area.width - width) / 2, area.y + (area.height - height) / 2);
    return {};
}

std::expected<void, std::string> GtkShell::set_resizable(std::string_view label, bool resizable) {
    auto* w = impl_->find(label);
    if (!w) return std::unexpected(no_window(label));
    // Only the flag is stored; `apply_geometry` turns it into limits and also resizes the window
    // to its stored size.
    w->resizable = resizable;
    impl_->apply_geometry(*w);
    return {};
}

std::expected<void, std::string> GtkShell::set_size(std::string_view label, Size size) {
    auto* w = impl_->find(label);
    if (!w) return std::unexpected(no_window(label));
    // Only the size itself is checked here. The minimum and maximum limits are stored without
    // checks against it or each other.
    if (size.width < 1 || size.height < 1) return std::unexpected("invalid window size");
    w->size = size;
    impl_->apply_geometry(*w);
    return {};
}

std::expected<void, std::string> GtkShell::set_min_size(std::string_view label, std::optional<Size> size) {
    auto* w = impl_->find(label);
    if (!w) return std::unexpected(no_window(label));
    // `std::nullopt` removes the limit. While the window is not resizable, the stored limit is
    // kept but has no effect, since `apply_geometry` pins the window to its size.
    w->min_size = size;
    impl_->apply_geometry(*w);
    return {};
}

std::expected<void, std::string> GtkShell::set_max_size(std::string_view label, std::optional<Size> size) {
    auto* w = impl_->find(label);
    if (!w) return std::unexpected(no_window(label));
    w->max_size = size;
    impl_->apply_geometry(*w);
    return {};
}

namespace {

// GTK sizes are logical; the widget's factor turns them into device pixels.
double device_scale(GtkWindow* window) {
    // The factor is an integer and is never taken below 1.
    return static_cast<double>(std::max(1, gtk_widget_get_scale_factor(GTK_WIDGET(window))));
}

}  // namespace

std::expected<Size, std::string> GtkShell::inner_size_physical(std::string_view label) {
    auto* w = impl_->find(label);
    if (!w) return std::unexpected(no_window(label));
    int width = 0, height = 0;
    gtk_window_get_size(w->window, &width, &height);
    const double scale = device_scale(w->window);
    // For example, a window of 800×600 at factor 2 gives 1600×1200.
    return Size{width * scale, height * scale};
}

std::expected<double, std::string> GtkShell::scale_factor(std::string_view label) {
    auto* w = impl_->find(label);
    if (!w) return std::unexpected(no_window(label));
    return device_scale(w->window);
}

std::expected<MonitorInfo, std::string> GtkShell::current_monitor(std::string_view label) {
    auto* w = impl_->find(label);
    if (!w) return std::unexpected(no_window(label));
    GdkWindow* gdk_window = gtk_widget_get_window(GTK_WIDGET(w->window));
    // Unlike `center`, a window that is not realized is an error here, not a fall back to the
    // primary monitor.
    if (!gdk_window) return std::unexpected("the window is not shown");
    GdkMonitor* monitor = gdk_display_get_monitor_at_window(gtk_widget_get_display(GTK_WIDGET(w->window)), gdk_window);
    if (!monitor) return std::unexpected("no monitor holds the window");
    return monitor_info(monitor);
}

std::expected<MonitorInfo, std::string> GtkShell::primary_monitor() { return primary_monitor_info(); }

std::expected<std::string, std::string> GtkShell::address(std::string_view label) const {
    auto* w = impl_->find(label);
    if (!w) return std::unexpected(no_window(label));
    const char* uri = webkit_web_view_get_uri(w->view);
    // Before any load, the view has no URI and this returns an empty string.
    return std::string(uri ? uri : "");
}

std::expected<Size, std::string> GtkShell::window_size(std::string_view label) const {
    auto* w = impl_->find(label);
    if (!w) return std::unexpected(no_window(label));
    int width = 0, height = 0;
    gtk_window_get_size(w->window, &width, &height);
    return Size{static_cast<double>(width), static_cast<double>(height)};
}

// An unknown label is ignored without an error. No callback is given, so the script's result and
// any failure are discarded. The script's length is passed explicitly.
void GtkShell::run_script(std::string_view label, const std::string& script) {
    auto* w = impl_->find(label);
    if (!w) return;
    webkit_web_view_evaluate_javascript(w->view, script.c_str(), static_cast<gssize>(script.size()), nullptr, nullptr,
                                        nullptr, nullptr, nullptr);
}

void GtkShell::on_load_finished(std::function<void(std::string, std::optional<std::string>)> done) {
    // There is one handler, and a later call replaces it. An empty function turns reporting off,
    // since the handlers test it before calling.
    impl_->load_finished = std::move(done);
}

void GtkShell::on_navigation_refused(std::function<void(std::string, std::string)> refused) {
    impl_->navigation_refused = std::move(refused);
}

// For an unknown label, `done` runs at once, inside this call. Otherwise it runs later from the
// completion callback, which receives the moved `std::function` on the heap.
void GtkShell::snapshot(std::string_view label, std::function<void(std::expected<Snapshot, std::string>)> done) {
    auto* w = impl_->find(label);
    if (!w) {
        done(std::unexpected(no_window(label)));
        return;
    }
    using Done = std::function<void(std::expected<Snapshot, std::string>)>;
    webkit_web_view_get_snapshot(
        w->view, WEBKIT_SNAPSHOT_REGION_VISIBLE, WEBKIT_SNAPSHOT_OPTIONS_NONE, nullptr,
        [](GObject* source, GAsyncResult* result, gpointer data) {
            // Taking ownership first frees the handler on every return path below.
            std::unique_ptr<Done> done(static_cast<Done*>(data));
            GError* error = nullptr;
            cairo_surface_t* surface = webkit_web_view_get_snapshot_finish(WEBKIT_WEB_VIEW(source), result, &error);
            if (!surface) {
                std::string text = error ? error->message : "no snapshot";
                // The message is copied into `text` before the error is freed.
                if (error) g_error_free(error);
                (*done)(std::unexpected(text));
                return;
            }
            // Pending drawing is flushed to the surface memory before its raw bytes are read.
            cairo_surface_flush(surface);
            Snapshot shot;
            shot.width = cairo_image_surface_get_width(surface);
            shot.height = cairo_image_surface_get_height(surface);
            int stride = cairo_image_surface_get_stride(surface);
            const unsigned char* data_bytes = cairo_image_surface_get_data(surface);
            // Both accepted formats use 32 bits per pixel, so each pixel can be copied as one
            // `uint32_t` in cairo's own word layout.
            if (cairo_image_surface_get_format(surface) != CAIRO_FORMAT_ARGB32 &&
                cairo_image_surface_get_format(surface) != CAIRO_FORMAT_RGB24) {
                cairo_surface_destroy(surface);
                (*done)(std::unexpected("unexpected snapshot format"));
                return;
            }
            // Cairo rows may be longer than width × 4 bytes, so the copy goes row by row using
            // `stride`. This packs the pixels densely into width × height words.
            shot.pixels.resize(static_cast<std::size_t>(shot.width) * shot.height);
            for (int y = 0; y < shot.height; ++y) {
                auto* row = reinterpret_cast<const std::uint32_t*>(data_bytes + static_cast<std::size_t>(y) * stride);
                std::copy(row, row + shot.width, shot.pixels.begin() + static_cast<std::size_t>(y) * shot.width);
            }
            cairo_surface_destroy(surface);
            (*done)(std::move(shot));
        },
        new Done(std::move(done)));
}

}  // namespace orlavine::platform::linux_backend

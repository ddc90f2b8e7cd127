#include "platform/linux/shell_gtk.h"

#include <gtk/gtk.h>
#include <libsoup/soup.h>
#include <webkit2/webkit2.h>

#include <algorithm>
#include <cstdio>
#include <deque>
#include <map>
#include <mutex>
#include <thread>

#include "core/embed/embedded_files.h"
#include "core/lib/diag.h"
#include "platform/linux/shell_page_script.h"

namespace orlavine::platform::linux_backend {

namespace {

constexpr const char* kHandlerName = "orlavine";
constexpr const char* kDeliverFunction = "__orlavineDeliver";

std::string origin_prefix() { return std::string(kOrigin) + "/"; }

bool is_own_address(const char* uri) { return uri && std::string_view(uri).starts_with(origin_prefix()); }

std::string no_window(std::string_view label) { return "no window labelled " + std::string(label); }

// An answer to a page waiting on the reply of its message.
struct PendingReply {
    WebKitScriptMessageReply* reply;
    JSCContext* context;
    bool sent = false;

    PendingReply(WebKitScriptMessageReply* r, JSCContext* c)
        : reply(webkit_script_message_reply_ref(r)), context(JSC_CONTEXT(g_object_ref(c))) {}
    PendingReply(const PendingReply&) = delete;
    PendingReply& operator=(const PendingReply&) = delete;
    ~PendingReply() {
        // WebKit objects are released on the event-loop thread.
        struct Refs {
            WebKitScriptMessageReply* reply;
            JSCContext* context;
        };
        auto* refs = new Refs{reply, context};
        g_idle_add(
            [](gpointer data) -> gboolean {
                auto* r = static_cast<Refs*>(data);
                webkit_script_message_reply_unref(r->reply);
                g_object_unref(r->context);
                delete r;
                return G_SOURCE_REMOVE;
            },
            refs);
    }

    // The page's promise resolves with the envelope's JSON text; the page-side
    // script turns it into the answer or rejects with the error text.
    void send(const std::expected<nlohmann::json, std::string>& answer) {
        if (sent) return;
        sent = true;
        nlohmann::json envelope;
        if (answer) {
            envelope["ok"] = true;
            envelope["value"] = *answer;
        } else {
            envelope["ok"] = false;
            envelope["error"] = answer.error();
        }
        auto text = envelope.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
        JSCValue* value = jsc_value_new_string(context, text.c_str());
        webkit_script_message_reply_return_value(reply, value);
        g_object_unref(value);
    }
};

}  // namespace

struct GtkShell::Impl {
    struct Window {
        std::string label;
        GtkWindow* window = nullptr;
        WebKitWebView* view = nullptr;
        Size size;
        std::optional<Size> min_size;
        std::optional<Size> max_size;
        bool resizable = true;
    };
    // Handed to signal handlers; freed when the handler is disconnected.
    struct Ref {
        Impl* impl;
        std::string label;
    };

    GtkShell* owner = nullptr;
    ShellConfig config;
    bool started = false;
    std::thread::id main_thread;
    WebKitWebContext* context = nullptr;
    CommandHandler command_handler;
    RunEventHandler on_run_event;
    std::map<std::string, Window, std::less<>> windows;
    std::function<void(std::string, std::optional<std::string>)> load_finished;
    std::function<void(std::string, std::string)> navigation_refused;

    // Jobs for the event-loop thread, in the order they were queued.
    std::mutex jobs_lock;
    std::deque<std::function<void()>> jobs;
    bool drain_scheduled = false;
    bool loop_ended = false;
    bool loop_running = false;
    std::optional<int> exit_code;

    Window* find(std::string_view label) {
        auto it = windows.find(label);
        return it == windows.end() ? nullptr : &it->second;
    }

    bool report(const RunEvent& event) { return on_run_event ? on_run_event(event) : false; }

    void quit(int code) {
        if (exit_code) return;
        exit_code = code;
        if (loop_running) gtk_main_quit();
    }

    static gboolean drain(gpointer data) {
        auto* self = static_cast<Impl*>(data);
        for (;;) {
            std::function<void()> job;
            {
                std::lock_guard guard(self->jobs_lock);
                if (self->jobs.empty()) {
                    self->drain_scheduled = false;
                    return G_SOURCE_REMOVE;
                }
                job = std::move(self->jobs.front());
                self->jobs.pop_front();
            }
            job();
        }
    }

    // ---- embedded files ----

    static void serve(WebKitURISchemeRequest* request, gpointer data) {
        auto* self = static_cast<Impl*>(data);
        const char* uri_text = webkit_uri_scheme_request_get_uri(request);
        GUri* uri = g_uri_parse(uri_text, G_URI_FLAGS_NONE, nullptr);
        std::optional<std::string> body;
        std::string path;
        if (uri && g_strcmp0(g_uri_get_host(uri), "localhost") == 0) {
            path = g_uri_get_path(uri);
            if (self->config.look_up_file) body = self->config.look_up_file(path);
        }
        if (uri) g_uri_unref(uri);

        int status = body ? 200 : 404;
        std::string content = body ? std::move(*body) : std::string("not found");
        std::string type = body ? std::string(core::mime_type(path)) : std::string("text/plain; charset=utf-8");

        gsize size = content.size();
        GBytes* bytes = g_bytes_new_take(g_memdup2(content.data(), size), size);
        GInputStream* stream = g_memory_input_stream_new_from_bytes(bytes);
        WebKitURISchemeResponse* response = webkit_uri_scheme_response_new(stream, static_cast<gint64>(size));
        webkit_uri_scheme_response_set_status(response, status, status == 200 ? "OK" : "Not Found");
        webkit_uri_scheme_response_set_content_type(response, type.c_str());
        SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
        soup_message_headers_append(headers, "Content-Security-Policy", self->config.content_security_policy.c_str());
        soup_message_headers_append(headers, "Content-Type", type.c_str());
        webkit_uri_scheme_response_set_http_headers(response, headers);
        webkit_uri_scheme_request_finish_with_response(request, response);
        g_object_unref(response);
        g_object_unref(stream);
        g_bytes_unref(bytes);
    }


    // ---- page messages ----

    static gboolean on_message(WebKitUserContentManager*, JSCValue* value, WebKitScriptMessageReply* reply,
                               gpointer data) {
        auto* ref = static_cast<Ref*>(data);
        auto pending = std::make_shared<PendingReply>(reply, jsc_value_get_context(value));
        ref->impl->handle_message(ref->label, value, pending);
        return TRUE;
    }

    Responder responder_for(std::shared_ptr<PendingReply> pending) {
        return Responder([this, pending](std::expected<nlohmann::json, std::string> answer) {
            if (owner->on_main_thread()) {
                pending->send(answer);
            } else {
                owner->run_on_main([pending, answer = std::move(answer)] { pending->send(answer); });
            }
        });
    }

    void handle_message(const std::string& label, JSCValue* value, const std::shared_ptr<PendingReply>& pending) {
        Responder responder = responder_for(pending);
        Window* window = find(label);
        // Only pages of the program's own origin reach the back end.
        if (!window || !is_own_address(webkit_web_view_get_uri(window->view))) {
            responder.reject("message refused: the page is not the program's own");
            return;
        }
        nlohmann::json message;
        if (jsc_value_is_string(value)) {
            char* text = jsc_value_to_string(value);
            message = nlohmann::json::parse(text, nullptr, false);
            g_free(text);
        }
        if (!message.is_object() || !message.contains("kind") || !message["kind"].is_string()) {
            responder.reject("malformed message");
            return;
        }
        auto kind = message["kind"].get<std::string>();
        if (kind == "invoke") {
            if (!message.contains("command") || !message["command"].is_string()) {
                responder.reject("malformed message");
                return;
            }
            nlohmann::json args = message.value("args", nlohmann::json::object());
            if (!args.is_object()) args = nlohmann::json::object();
            CommandCall call{label, message["command"].get<std::string>(), std::move(args), responder};
            bool handled = command_handler && command_handler(call);
            if (!handled) call.responder.reject(command_not_found_text(call.name));
            return;
        }
        if (kind == "window") {
            if (!message.contains("op") || !message["op"].is_string()) {
                responder.reject("malformed message");
                return;
            }
            auto op = message["op"].get<std::string>();
            auto& allowed = config.windows_that_close_and_drag;
            bool may = std::ranges::find(allowed, label) != allowed.end();
            if (op != "close" && op != "startDragging") {
                responder.reject("window." + op + " not allowed");
                return;
            }
            if (!may) {
                responder.reject("window." + op + " not allowed on window " + label);
                return;
            }
            if (op == "close") {
                responder.resolve(nullptr);
                // After the answer went out: closing destroys the page.
                owner->run_on_main([this, label] { (void)owner->close(label); });
            } else {
                start_drag(*window);
                responder.resolve(nullptr);
            }
            return;
        }
        responder.reject("malformed message");
    }

    void start_drag(Window& window) {
        GdkDisplay* display = gtk_widget_get_display(GTK_WIDGET(window.window));
        GdkSeat* seat = gdk_display_get_default_seat(display);
        GdkDevice* pointer = seat ? gdk_seat_get_pointer(seat) : nullptr;
        if (!pointer) return;
        int x = 0, y = 0;
        gdk_device_get_position(pointer, nullptr, &x, &y);
        gtk_window_begin_move_drag(window.window, 1, x, y, GDK_CURRENT_TIME);
    }

    // ---- navigation ----

    static gboolean on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type,
                                     gpointer data) {
        auto* ref = static_cast<Ref*>(data);
        if (type != WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION &&
            type != WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION)
            return FALSE;
        auto* navigation = WEBKIT_NAVIGATION_POLICY_DECISION(decision);
        WebKitNavigationAction* action = webkit_navigation_policy_decision_get_navigation_action(navigation);
        WebKitURIRequest* request = webkit_navigation_action_get_request(action);
        const char* uri = webkit_uri_request_get_uri(request);
        if (type == WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION && is_own_address(uri)) {
            webkit_policy_decision_use(decision);
            return TRUE;
        }
        webkit_policy_decision_ignore(decision);
        std::string refused = uri ? uri : "";
        diag("navigation refused", refused);
        if (ref->impl->navigation_refused) ref->impl->navigation_refused(ref->label, refused);
        return TRUE;
    }

    static GtkWidget* on_create(WebKitWebView*, WebKitNavigationAction*, gpointer) { return nullptr; }

    static void on_load_changed(WebKitWebView*, WebKitLoadEvent event, gpointer data) {
        auto* ref = static_cast<Ref*>(data);
        if (event == WEBKIT_LOAD_FINISHED && ref->impl->load_finished) ref->impl->load_finished(ref->label, std::nullopt);
    }

    static gboolean on_load_failed(WebKitWebView*, WebKitLoadEvent, gchar* uri, GError* error, gpointer data) {
        auto* ref = static_cast<Ref*>(data);
        if (ref->impl->load_finished)
            ref->impl->load_finished(ref->label, std::string(uri ? uri : "") + ": " + (error ? error->message : "failed"));
        return FALSE;
    }

    // ---- window lifetime ----

    static void on_destroy(GtkWidget*, gpointer data) {
        auto* ref = static_cast<Ref*>(data);
        ref->impl->window_destroyed(ref->label);
    }

    void window_destroyed(const std::string& label) {
        if (windows.erase(label) == 0) return;
        report(RunEvent{RunEvent::Kind::WindowDestroyed, label, std::nullopt});
        if (windows.empty() && !exit_code) {
            if (!report(RunEvent{RunEvent::Kind::ExitRequested, {}, std::nullopt})) quit(0);
        }
    }

    static void on_theme_changed(GObject*, GParamSpec*, gpointer data) {
        auto* self = static_cast<Impl*>(data);
        std::vector<std::string> labels;
        for (const auto& [label, window] : self->windows) labels.push_back(label);
        for (const auto& label : labels) self->report(RunEvent{RunEvent::Kind::ThemeChanged, label, std::nullopt});
    }

    static void free_ref(gpointer data, GClosure*) { delete static_cast<Ref*>(data); }

    template <typename Instance, typename Callback>
    void connect(Instance* instance, const char* signal, Callback callback, const std::string& label) {
        g_signal_connect_data(instance, signal, G_CALLBACK(callback), new Ref{this, label}, free_ref, GConnectFlags{});
    }

    // ---- sizes ----

    // GTK's own fixed size for a window that cannot be resized follows the
    // web view's natural size, which drifts once the page is laid out. The
    // window therefore stays resizable for GTK, and a fixed size is a lower
    // and upper limit both equal to it, which window managers also take as
    // "neither resizable nor maximizable".
    void apply_geometry(Window& w) {
        GdkGeometry geometry{};
        int mask = 0;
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
        gtk_window_set_geometry_hints(w.window, nullptr, mask ? &geometry : nullptr, static_cast<GdkWindowHints>(mask));
        int width = static_cast<int>(w.size.width), height = static_cast<int>(w.size.height);
        gtk_window_set_default_size(w.window, width, height);
        gtk_window_resize(w.window, width, height);
    }
};

GtkShell::GtkShell() : impl_(std::make_unique<Impl>()) { impl_->owner = this; }

GtkShell::~GtkShell() = default;

std::expected<void, std::string> GtkShell::start(ShellConfig config) {
    if (impl_->started) return std::unexpected("the shell was started already");
    if (!gtk_init_check(nullptr, nullptr)) return std::unexpected("cannot open the display");
    impl_->config = std::move(config);
    impl_->main_thread = std::this_thread::get_id();
    static std::once_flag named;
    std::call_once(named, [&] { g_set_application_name(impl_->config.product_name.c_str()); });

    // Nothing the pages do is kept on disk.
    impl_->context = webkit_web_context_new_ephemeral();
    webkit_web_context_register_uri_scheme(impl_->context, kScheme, &Impl::serve, impl_.get(), nullptr);
    WebKitSecurityManager* security = webkit_web_context_get_security_manager(impl_->context);
    webkit_security_manager_register_uri_scheme_as_secure(security, kScheme);

    if (GtkSettings* settings = gtk_settings_get_default()) {
        g_signal_connect(settings, "notify::gtk-theme-name", G_CALLBACK(&Impl::on_theme_changed), impl_.get());
        g_signal_connect(settings, "notify::gtk-application-prefer-dark-theme", G_CALLBACK(&Impl::on_theme_changed),
                         impl_.get());
    }
    impl_->started = true;
    return {};
}

void GtkShell::set_command_handler(CommandHandler handler) { impl_->command_handler = std::move(handler); }

int GtkShell::run(RunEventHandler on_run_event) {
    impl_->on_run_event = std::move(on_run_event);
    if (!impl_->exit_code) {
        impl_->loop_running = true;
        gtk_main();
        impl_->loop_running = false;
    }
    {
        std::lock_guard guard(impl_->jobs_lock);
        impl_->loop_ended = true;
        impl_->jobs.clear();
    }
    return impl_->exit_code.value_or(0);
}

bool GtkShell::run_on_main(std::function<void()> job) {
    std::lock_guard guard(impl_->jobs_lock);
    if (impl_->loop_ended) return false;
    impl_->jobs.push_back(std::move(job));
    if (!impl_->drain_scheduled) {
        impl_->drain_scheduled = true;
        g_idle_add_full(G_PRIORITY_DEFAULT, &Impl::drain, impl_.get(), nullptr);
    }
    return true;
}

bool GtkShell::on_main_thread() const { return std::this_thread::get_id() == impl_->main_thread; }

void GtkShell::emit(const std::string& event, const nlohmann::json& payload) {
    auto deliver = [this, event, payload] {
        auto dump = [](const nlohmann::json& value) {
            return value.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
        };
        // Both arguments are JSON strings, which are JavaScript string literals.
        std::string script = std::string("globalThis.") + kDeliverFunction + " && globalThis." + kDeliverFunction +
                             "(" + dump(event) + ", " + dump(dump(payload)) + ");";
        for (auto& [label, window] : impl_->windows)
            webkit_web_view_evaluate_javascript(window.view, script.c_str(), static_cast<gssize>(script.size()),
                                                nullptr, nullptr, nullptr, nullptr, nullptr);
    };
    if (on_main_thread()) {
        deliver();
    } else {
        run_on_main(std::move(deliver));
    }
}

void GtkShell::exit(int code) {
    auto request = [this, code] {
        if (impl_->exit_code) return;
        impl_->report(RunEvent{RunEvent::Kind::ExitRequested, {}, code});
        impl_->quit(code);
    };
    if (on_main_thread()) {
        request();
    } else {
        run_on_main(std::move(request));
    }
}

std::expected<void, std::string> GtkShell::create_window(const WindowOptions& options) {
    if (!impl_->started) return std::unexpected("the shell is not started");
    if (impl_->find(options.label)) return std::unexpected("a window labelled " + options.label + " exists already");

    WebKitUserContentManager* content = webkit_user_content_manager_new();
    WebKitUserScript* bridge =
        webkit_user_script_new(kPageScript, WEBKIT_USER_CONTENT_INJECT_ALL_FRAMES, WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START,
                               nullptr, nullptr);
    webkit_user_content_manager_add_script(content, bridge);
    webkit_user_script_unref(bridge);
    if (!options.start_script.empty()) {
        WebKitUserScript* start =
            webkit_user_script_new(options.start_script.c_str(), WEBKIT_USER_CONTENT_INJECT_ALL_FRAMES,
                                   WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
        webkit_user_content_manager_add_script(content, start);
        webkit_user_script_unref(start);
    }
    if (!webkit_user_content_manager_register_script_message_handler_with_reply(content, kHandlerName, nullptr)) {
        g_object_unref(content);
        return std::unexpected("cannot register the page bridge");
    }
    impl_->connect(content, (std::string("script-message-with-reply-received::") + kHandlerName).c_str(),
                   &Impl::on_message, options.label);

    WebKitSettings* settings = webkit_settings_new();
    webkit_settings_set_enable_developer_extras(settings, FALSE);
    webkit_settings_set_javascript_can_open_windows_automatically(settings, FALSE);
    webkit_settings_set_allow_file_access_from_file_urls(settings, FALSE);
    webkit_settings_set_allow_universal_access_from_file_urls(settings, FALSE);

    auto* view = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", impl_->context, "settings", settings,
                                              "user-content-manager", content, nullptr));
    g_object_unref(settings);
    g_object_unref(content);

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
        gtk_css_provider_load_from_data(provider, css, -1, nullptr);
        gtk_style_context_add_provider(gtk_widget_get_style_context(widget), GTK_STYLE_PROVIDER(provider),
                                       GTK_STYLE_PROVIDER_PRIORITY_APPLICATION);
        g_object_unref(provider);
    }
    if (options.centered) gtk_window_set_position(window, GTK_WIN_POS_CENTER);
    if (impl_->config.window_icon_png) {
        GdkPixbufLoader* loader = gdk_pixbuf_loader_new();
        const auto& png = *impl_->config.window_icon_png;
        if (gdk_pixbuf_loader_write(loader, reinterpret_cast<const guchar*>(png.data()), png.size(), nullptr) &&
            gdk_pixbuf_loader_close(loader, nullptr)) {
            if (GdkPixbuf* icon = gdk_pixbuf_loader_get_pixbuf(loader)) gtk_window_set_icon(window, icon);
        } else {
            gdk_pixbuf_loader_close(loader, nullptr);
        }
        g_object_unref(loader);
    }
    gtk_container_add(GTK_CONTAINER(window), GTK_WIDGET(view));

    Impl::Window entry{options.label, window, view, options.size, options.min_size, options.max_size, options.resizable};
    auto& w = impl_->windows.emplace(options.label, entry).first->second;
    impl_->apply_geometry(w);

    impl_->connect(view, "decide-policy", &Impl::on_decide_policy, options.label);
    impl_->connect(view, "create", &Impl::on_create, options.label);
    impl_->connect(view, "load-changed", &Impl::on_load_changed, options.label);
    impl_->connect(view, "load-failed", &Impl::on_load_failed, options.label);
    impl_->connect(widget, "destroy", &Impl::on_destroy, options.label);

    std::string uri = origin_prefix() + options.address;
    webkit_web_view_load_uri(view, uri.c_str());
    gtk_widget_show_all(widget);
    gtk_window_present(window);
    return {};
}

bool GtkShell::has_window(std::string_view label) const { return impl_->find(label) != nullptr; }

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
    gtk_widget_destroy(GTK_WIDGET(w->window));
    return {};
}

std::expected<void, std::string> GtkShell::center(std::string_view label) {
    auto* w = impl_->find(label);
    if (!w) return std::unexpected(no_window(label));
    GdkWindow* gdk_window = gtk_widget_get_window(GTK_WIDGET(w->window));
    GdkDisplay* display = gtk_widget_get_display(GTK_WIDGET(w->window));
    GdkMonitor* monitor = gdk_window ? gdk_display_get_monitor_at_window(display, gdk_window)
                                     : gdk_display_get_primary_monitor(display);
    if (!monitor) return std::unexpected("no monitor");
    GdkRectangle area;
    gdk_monitor_get_workarea(monitor, &area);
    int width = 0, height = 0;
    gtk_window_get_size(w->window, &width, &height);
    gtk_window_move(w->window, area.x + (area.width - width) / 2, area.y + (area.height - height) / 2);
    return {};
}

std::expected<void, std::string> GtkShell::set_resizable(std::string_view label, bool resizable) {
    auto* w = impl_->find(label);
    if (!w) return std::unexpected(no_window(label));
    w->resizable = resizable;
    impl_->apply_geometry(*w);
    return {};
}

std::expected<void, std::string> GtkShell::set_size(std::string_view label, Size size) {
    auto* w = impl_->find(label);
    if (!w) return std::unexpected(no_window(label));
    if (size.width < 1 || size.height < 1) return std::unexpected("invalid window size");
    w->size = size;
    impl_->apply_geometry(*w);
    return {};
}

std::expected<void, std::string> GtkShell::set_min_size(std::string_view label, std::optional<Size> size) {
    auto* w = impl_->find(label);
    if (!w) return std::unexpected(no_window(label));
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

MonitorInfo monitor_info(GdkMonitor* monitor) {
    GdkRectangle geometry;
    gdk_monitor_get_geometry(monitor, &geometry);
    int scale = std::max(1, gdk_monitor_get_scale_factor(monitor));
    // GDK's geometry is already in logical pixels.
    return MonitorInfo{static_cast<double>(geometry.height) * scale, static_cast<double>(scale)};
}

}  // namespace

std::expected<MonitorInfo, std::string> GtkShell::current_monitor(std::string_view label) {
    auto* w = impl_->find(label);
    if (!w) return std::unexpected(no_window(label));
    GdkWindow* gdk_window = gtk_widget_get_window(GTK_WIDGET(w->window));
    if (!gdk_window) return std::unexpected("the window is not shown");
    GdkMonitor* monitor = gdk_display_get_monitor_at_window(gtk_widget_get_display(GTK_WIDGET(w->window)), gdk_window);
    if (!monitor) return std::unexpected("no monitor holds the window");
    return monitor_info(monitor);
}

std::expected<MonitorInfo, std::string> GtkShell::primary_monitor() {
    GdkDisplay* display = gdk_display_get_default();
    if (!display) return std::unexpected("no display");
    GdkMonitor* monitor = gdk_display_get_primary_monitor(display);
    if (!monitor) return std::unexpected("no primary monitor");
    return monitor_info(monitor);
}

std::expected<std::string, std::string> GtkShell::address(std::string_view label) const {
    auto* w = impl_->find(label);
    if (!w) return std::unexpected(no_window(label));
    const char* uri = webkit_web_view_get_uri(w->view);
    return std::string(uri ? uri : "");
}

std::expected<Size, std::string> GtkShell::window_size(std::string_view label) const {
    auto* w = impl_->find(label);
    if (!w) return std::unexpected(no_window(label));
    int width = 0, height = 0;
    gtk_window_get_size(w->window, &width, &height);
    return Size{static_cast<double>(width), static_cast<double>(height)};
}

void GtkShell::on_load_finished(std::function<void(std::string, std::optional<std::string>)> done) {
    impl_->load_finished = std::move(done);
}

void GtkShell::on_navigation_refused(std::function<void(std::string, std::string)> refused) {
    impl_->navigation_refused = std::move(refused);
}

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
            std::unique_ptr<Done> done(static_cast<Done*>(data));
            GError* error = nullptr;
            cairo_surface_t* surface = webkit_web_view_get_snapshot_finish(WEBKIT_WEB_VIEW(source), result, &error);
            if (!surface) {
                std::string text = error ? error->message : "no snapshot";
                if (error) g_error_free(error);
                (*done)(std::unexpected(text));
                return;
            }
            cairo_surface_flush(surface);
            Snapshot shot;
            shot.width = cairo_image_surface_get_width(surface);
            shot.height = cairo_image_surface_get_height(surface);
            int stride = cairo_image_surface_get_stride(surface);
            const unsigned char* data_bytes = cairo_image_surface_get_data(surface);
            if (cairo_image_surface_get_format(surface) != CAIRO_FORMAT_ARGB32 &&
                cairo_image_surface_get_format(surface) != CAIRO_FORMAT_RGB24) {
                cairo_surface_destroy(surface);
                (*done)(std::unexpected("unexpected snapshot format"));
                return;
            }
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

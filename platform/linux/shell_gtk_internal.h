#pragma once
// What the parts of the GTK shell share: its state and the signal handlers
// of each part. The run loop is in shell_gtk.cpp, the embedded files in
// shell_gtk_scheme.cpp, the pages' bridge in shell_gtk_bridge.cpp and the
// windows in shell_gtk_windows.cpp.

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <expected>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <thread>

#include "platform/linux/gtk_loop.h"
#include "platform/linux/shell_gtk.h"

namespace orlavine::platform::linux_backend {

inline std::string origin_prefix() { return std::string(kOrigin) + "/"; }

inline bool is_own_address(const char* uri) { return uri && std::string_view(uri).starts_with(origin_prefix()); }

struct PendingReply;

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
    // The web engine exists only while a window does: made for the first
    // window, dropped once the last one is gone, which ends the engine's
    // processes. A program waiting in the tray carries none of it.
    WebKitWebContext* context = nullptr;
    guint context_release = 0;
    CommandHandler command_handler;
    RunEventHandler on_run_event;
    std::map<std::string, Window, std::less<>> windows;
    std::function<void(std::string, std::optional<std::string>)> load_finished;
    std::function<void(std::string, std::string)> navigation_refused;

    GtkLoop loop;

    Window* find(std::string_view label) {
        auto it = windows.find(label);
        return it == windows.end() ? nullptr : &it->second;
    }

    template <typename Instance, typename Callback>
    void connect(Instance* instance, const char* signal, Callback callback, const std::string& label) {
        g_signal_connect_data(instance, signal, G_CALLBACK(callback), new Ref{this, label}, free_ref, GConnectFlags{});
    }
    static void free_ref(gpointer data, GClosure*) { delete static_cast<Ref*>(data); }

    // ---- run loop (shell_gtk.cpp) ----
    bool report(const RunEvent& event);
    static void on_theme_changed(GObject*, GParamSpec*, gpointer data);
    void window_destroyed(const std::string& label);
    WebKitWebContext* web_context();
    static gboolean release_context(gpointer data);

    // ---- embedded files (shell_gtk_scheme.cpp) ----
    // Serves the embedded files at `kOrigin` from this shell's context.
    void register_scheme();
    static void serve(WebKitURISchemeRequest* request, gpointer data);

    // ---- page messages (shell_gtk_bridge.cpp) ----
    // Puts the page script and the bridge into a window's content manager.
    std::expected<void, std::string> add_bridge(WebKitUserContentManager* content, const std::string& label);
    static gboolean on_message(WebKitUserContentManager*, JSCValue* value, WebKitScriptMessageReply* reply,
                               gpointer data);
    Responder responder_for(std::shared_ptr<PendingReply> pending);
    void handle_message(const std::string& label, JSCValue* value, const std::shared_ptr<PendingReply>& pending);

    // ---- windows (shell_gtk_windows.cpp) ----
    void start_drag(Window& window);
    static gboolean on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type,
                                     gpointer data);
    static GtkWidget* on_create(WebKitWebView*, WebKitNavigationAction*, gpointer);
    static void on_load_changed(WebKitWebView*, WebKitLoadEvent event, gpointer data);
    static gboolean on_load_failed(WebKitWebView*, WebKitLoadEvent, gchar* uri, GError* error, gpointer data);
    static void on_destroy(GtkWidget*, gpointer data);
    static gboolean on_key(GtkWidget*, GdkEventKey* event, gpointer);
    void apply_geometry(Window& w);
};

}  // namespace orlavine::platform::linux_backend

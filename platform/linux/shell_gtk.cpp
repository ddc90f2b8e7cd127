// The GTK shell's run loop: start-up, running the shared event loop, events
// to the pages, run events and the exit.

#include "platform/linux/shell_gtk_internal.h"
#include "platform/page_protocol.h"

#include <malloc.h>

#include <vector>

namespace orlavine::platform::linux_backend {

bool GtkShell::Impl::report(const RunEvent& event) { return on_run_event ? on_run_event(event) : false; }

WebKitWebContext* GtkShell::Impl::web_context() {
    if (context_release) {
        g_source_remove(context_release);
        context_release = 0;
    }
    if (!context) {
        // Nothing the pages do is kept on disk.
        context = webkit_web_context_new_ephemeral();
        // One page at a time: no cache of pages or of spare web processes.
        webkit_web_context_set_cache_model(context, WEBKIT_CACHE_MODEL_DOCUMENT_VIEWER);
        register_scheme();
    }
    return context;
}

// Once the destroyed window's web view is finalized, after the handlers of
// its destruction have run.
gboolean GtkShell::Impl::release_context(gpointer data) {
    auto* self = static_cast<Impl*>(data);
    self->context_release = 0;
    if (self->windows.empty() && self->context) {
        g_object_unref(self->context);
        self->context = nullptr;
        // What the page and the engine's bookkeeping took is free now, but
        // the allocator would keep holding it for the rest of a long wait.
        malloc_trim(0);
    }
    return G_SOURCE_REMOVE;
}

void GtkShell::Impl::window_destroyed(const std::string& label) {
    if (windows.erase(label) == 0) return;
    if (windows.empty() && context && !context_release) context_release = g_idle_add(&Impl::release_context, this);
    report(RunEvent{RunEvent::Kind::WindowDestroyed, label, std::nullopt});
    if (windows.empty() && !loop.quitting()) {
        if (!report(RunEvent{RunEvent::Kind::ExitRequested, {}, std::nullopt})) loop.quit(0);
    }
}

void GtkShell::Impl::on_theme_changed(GObject*, GParamSpec*, gpointer data) {
    auto* self = static_cast<Impl*>(data);
    std::vector<std::string> labels;
    for (const auto& [label, window] : self->windows) labels.push_back(label);
    for (const auto& label : labels) self->report(RunEvent{RunEvent::Kind::ThemeChanged, label, std::nullopt});
}

GtkShell::GtkShell() : impl_(std::make_unique<Impl>()) { impl_->owner = this; }

GtkShell::~GtkShell() {
    if (impl_->context_release) g_source_remove(impl_->context_release);
    if (impl_->windows.empty() && impl_->context) g_object_unref(impl_->context);
}

std::expected<void, std::string> GtkShell::start(ShellConfig config) {
    if (impl_->started) return std::unexpected("the shell was started already");
    if (auto opened = open_gtk_display(config.product_name); !opened) return opened;
    // The pages paint on the processor: GDK's GL is off (see open_gtk_display).
    // Told so before its first view, the engine skips its own probe of GL,
    // which could only fail and warn on standard error at every start. Only
    // the engine's own web processes inherit the switch.
    g_setenv("WEBKIT_DISABLE_COMPOSITING_MODE", "1", FALSE);
    impl_->config = std::move(config);
    impl_->main_thread = std::this_thread::get_id();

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
    return impl_->loop.run();
}

bool GtkShell::run_on_main(std::function<void()> job) { return impl_->loop.post(std::move(job)); }

bool GtkShell::on_main_thread() const { return std::this_thread::get_id() == impl_->main_thread; }

void GtkShell::emit(const std::string& event, const nlohmann::json& payload) {
    auto deliver = [this, script = event_delivery_script(event, payload)] {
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
        if (impl_->loop.quitting()) return;
        impl_->report(RunEvent{RunEvent::Kind::ExitRequested, {}, code});
        impl_->loop.quit(code);
    };
    if (on_main_thread()) {
        request();
    } else {
        run_on_main(std::move(request));
    }
}

}  // namespace orlavine::platform::linux_backend

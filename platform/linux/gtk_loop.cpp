#include "platform/linux/gtk_loop.h"

#include <algorithm>
#include <cstdlib>

#include "core/lib/diag.h"

namespace orlavine::platform::linux_backend {

std::expected<void, std::string> open_gtk_display(const std::string& application_name) {
    // Global shortcuts and the paste keys work through X11, so the tray and
    // the windows live there too; on a Wayland session that means XWayland,
    // and only X11 programs see the shortcuts and the pasting.
    gdk_set_allowed_backends("x11");
    if (const char* wayland = std::getenv("WAYLAND_DISPLAY"); wayland && *wayland) {
        static std::once_flag said;
        std::call_once(said, [] { diag("wayland session", "shortcuts and pasting reach X11 programs only"); });
    }
    // GDK looks for GL visuals when it opens the display, which loads the
    // GL driver (with Mesa's software renderer, a whole compiler) into a
    // program that may never show a window. Nothing here draws with GDK's
    // GL. GDK reads the switch once, here; processes started later, such as
    // the window host or the browser, must not inherit it.
    // Windows carry the program's name and class (WM_CLASS: "orlavine",
    // "Orlavine"), whichever process shows them: the window host's own file
    // name is not the program's, and desktops match windows to the program's
    // desktop entry by it. GDK reads both when it opens the display.
    static std::once_flag classed;
    std::call_once(classed, [&] {
        if (application_name.empty()) return;
        std::string name = application_name;
        for (char& c : name) c = g_ascii_tolower(c);
        g_set_prgname(name.c_str());
        gdk_set_program_class(application_name.c_str());
    });
    const bool gl_chosen = g_getenv("GDK_GL") != nullptr;
    if (!gl_chosen) g_setenv("GDK_GL", "disable", TRUE);
    const bool opened = gtk_init_check(nullptr, nullptr);
    if (!gl_chosen) g_unsetenv("GDK_GL");
    if (!opened) return std::unexpected("cannot open the display");
    static std::once_flag named;
    std::call_once(named, [&] { g_set_application_name(application_name.c_str()); });
    return {};
}

bool GtkLoop::post(std::function<void()> job) {
    std::lock_guard guard(lock_);
    if (ended_) return false;
    jobs_.push_back(std::move(job));
    if (!drain_scheduled_) {
        drain_scheduled_ = true;
        g_idle_add_full(G_PRIORITY_DEFAULT, &GtkLoop::drain, this, nullptr);
    }
    return true;
}

gboolean GtkLoop::drain(gpointer data) {
    auto* self = static_cast<GtkLoop*>(data);
    for (;;) {
        std::function<void()> job;
        {
            std::lock_guard guard(self->lock_);
            if (self->jobs_.empty()) {
                self->drain_scheduled_ = false;
                return G_SOURCE_REMOVE;
            }
            job = std::move(self->jobs_.front());
            self->jobs_.pop_front();
        }
        job();
    }
}

int GtkLoop::run() {
    if (!exit_code_) {
        running_ = true;
        gtk_main();
        running_ = false;
    }
    {
        std::lock_guard guard(lock_);
        ended_ = true;
        jobs_.clear();
    }
    return exit_code_.value_or(0);
}

void GtkLoop::quit(int code) {
    if (exit_code_) return;
    exit_code_ = code;
    if (running_) gtk_main_quit();
}

MonitorInfo monitor_info(GdkMonitor* monitor) {
    GdkRectangle geometry;
    gdk_monitor_get_geometry(monitor, &geometry);
    int scale = std::max(1, gdk_monitor_get_scale_factor(monitor));
    // GDK's geometry is already in logical pixels.
    return MonitorInfo{static_cast<double>(geometry.height) * scale, static_cast<double>(scale)};
}

std::expected<MonitorInfo, std::string> primary_monitor_info() {
    GdkDisplay* display = gdk_display_get_default();
    if (!display) return std::unexpected("no display");
    GdkMonitor* monitor = gdk_display_get_primary_monitor(display);
    if (!monitor) return std::unexpected("no primary monitor");
    return monitor_info(monitor);
}

}  // namespace orlavine::platform::linux_backend

#include "platform/linux/gtk_loop.h"

#include <algorithm>

namespace orlavine::platform::linux_backend {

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

}  // namespace orlavine::platform::linux_backend

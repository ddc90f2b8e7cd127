#pragma once
// What both GTK shells share: opening the display, the event loop with its
// queue of jobs from any thread, the monitor as the shell interface
// describes it, and the error for an unknown window.

#include <gtk/gtk.h>

#include <deque>
#include <expected>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "platform/shell.h"

namespace orlavine::platform::linux_backend {

// Opens the X11 display for GTK on the calling thread, which becomes GTK's,
// and names the application once.
std::expected<void, std::string> open_gtk_display(const std::string& application_name);

class GtkLoop {
public:
    // Queues a job for the loop's thread, in order; false once the loop ended.
    // Callable from any thread.
    bool post(std::function<void()> job);
    // Runs GTK's loop until `quit` (at once when it was asked already) and
    // drops the jobs still queued; returns the code given to `quit`, or 0.
    int run();
    // Records the code and ends a running loop; the first code stays.
    void quit(int code);
    bool quitting() const { return exit_code_.has_value(); }

private:
    static gboolean drain(gpointer data);

    std::mutex lock_;
    std::deque<std::function<void()>> jobs_;
    bool drain_scheduled_ = false;
    bool ended_ = false;
    bool running_ = false;
    std::optional<int> exit_code_;
};

// The error both shells give for a label that names no window of theirs.
inline std::string no_window(std::string_view label) { return "no window labelled " + std::string(label); }

MonitorInfo monitor_info(GdkMonitor* monitor);
// The display's primary monitor, for both shells: they share the display.
std::expected<MonitorInfo, std::string> primary_monitor_info();

}  // namespace orlavine::platform::linux_backend

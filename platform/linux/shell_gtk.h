#pragma once
// The shell on GTK 3 and WebKitGTK: one web view per window, the embedded
// files served from the secure scheme "orlavine" at orlavine://localhost/,
// and the pages' bridge over a script message handler with reply.

#include <cstdint>
#include <functional>
#include <memory>
#include <vector>

#include "platform/shell.h"

namespace orlavine::platform::linux_backend {

inline constexpr const char* kScheme = "orlavine";
inline constexpr const char* kOrigin = "orlavine://localhost";

// A picture of a web view: 32-bit pixels, 0xAARRGGBB, row by row.
struct Snapshot {
    int width = 0;
    int height = 0;
    std::vector<std::uint32_t> pixels;
    std::uint32_t at(int x, int y) const { return pixels[static_cast<std::size_t>(y) * width + x]; }
};

class GtkShell final : public Shell {
public:
    GtkShell();
    ~GtkShell() override;

    std::expected<void, std::string> start(ShellConfig config) override;
    void set_command_handler(CommandHandler handler) override;
    int run(RunEventHandler on_run_event) override;
    bool run_on_main(std::function<void()> job) override;
    bool on_main_thread() const override;
    void emit(const std::string& event, const nlohmann::json& payload) override;
    void exit(int code) override;

    std::expected<void, std::string> create_window(const WindowOptions& options) override;
    bool has_window(std::string_view label) const override;
    std::expected<void, std::string> unminimize(std::string_view label) override;
    std::expected<void, std::string> show(std::string_view label) override;
    std::expected<void, std::string> focus(std::string_view label) override;
    std::expected<void, std::string> close(std::string_view label) override;
    std::expected<void, std::string> center(std::string_view label) override;
    std::expected<void, std::string> set_resizable(std::string_view label, bool resizable) override;
    std::expected<void, std::string> set_size(std::string_view label, Size size) override;
    std::expected<void, std::string> set_min_size(std::string_view label, std::optional<Size> size) override;
    std::expected<void, std::string> set_max_size(std::string_view label, std::optional<Size> size) override;
    std::expected<Size, std::string> inner_size_physical(std::string_view label) override;
    std::expected<double, std::string> scale_factor(std::string_view label) override;
    std::expected<MonitorInfo, std::string> current_monitor(std::string_view label) override;
    std::expected<MonitorInfo, std::string> primary_monitor() override;

    // For tests and diagnostics, on the event-loop thread.
    // The address the window's web view shows now.
    std::expected<std::string, std::string> address(std::string_view label) const;
    // The window's size as laid out now.
    std::expected<Size, std::string> window_size(std::string_view label) const;
    // Runs a script in the window's page, as a person's action would; the
    // outcome is not reported.
    void run_script(std::string_view label, const std::string& script);
    // Calls `done` once the page finished loading or failed (with its error).
    void on_load_finished(std::function<void(std::string label, std::optional<std::string> error)> done);
    // Called with every address a page was refused to go to.
    void on_navigation_refused(std::function<void(std::string label, std::string uri)> refused);
    // A picture of what the web view shows, delivered to `done` on this thread.
    void snapshot(std::string_view label, std::function<void(std::expected<Snapshot, std::string>)> done);

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

}  // namespace orlavine::platform::linux_backend

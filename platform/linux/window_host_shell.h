#pragma once
// The program's shell: a plain GTK event loop (the tray needs one) whose
// windows live in a window host, a child process running the GTK shell with
// the web engine. The host starts with the first window and goes once the
// last one is gone, so the program itself never loads the web engine, its
// script engine or a GL driver. Window operations wait for the host's answer:
// a slow host (a busy machine) is waited for up to each operation's time
// limit, one that has not answered by then is taken for hung (whatever else
// it sent meanwhile) and ended with its windows opened again once in a new
// host, one that died reports its windows destroyed, and the next window
// starts a new host. While the loop runs, a signal to end the process is
// reported as a run event (end_signals.h); one that comes while the loop
// waits for a starting host gives that start up and ends the host, so a quit
// never waits for the start's limit.

#include <chrono>
#include <memory>
#include <string>
#include <sys/types.h>

#include "platform/shell.h"

namespace orlavine::platform::linux_backend {

struct WindowHostTiming {
    // From starting the host to its first window made.
    std::chrono::milliseconds start{30000};
    // How long one operation waits for its answer: a host that has not
    // answered by then is hung, whatever else it sent meanwhile; one that
    // answers sooner is only busy.
    std::chrono::milliseconds silence{30000};
    // How long a host started ahead of its window waits for it.
    std::chrono::milliseconds unused{15000};
};

class WindowHostShell final : public Shell {
public:
    // `host_program`: the path of the window host executable.
    explicit WindowHostShell(std::string host_program, WindowHostTiming timing = {});
    ~WindowHostShell() override;

    // The window host beside the running executable.
    static std::string host_beside_executable();

    std::expected<void, std::string> start(ShellConfig config) override;
    void set_command_handler(CommandHandler handler) override;
    int run(RunEventHandler on_run_event) override;
    bool run_on_main(std::function<void()> job) override;
    bool on_main_thread() const override;
    void emit(const std::string& event, const nlohmann::json& payload) override;
    void exit(int code) override;

    // Starts the host now, so that it loads while the program goes on; a host
    // no window came for goes again.
    void expect_window() override;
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

    // For tests, on the event-loop thread: the host's process id, or 0.
    pid_t host_pid() const;

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

}  // namespace orlavine::platform::linux_backend

#pragma once
// A shell that records what the program asks of it and plays scripted
// answers: windows are entries in a table, events a list, and jobs for the
// event-loop thread wait in a queue until the test runs them.

#include <condition_variable>
#include <deque>
#include <future>
#include <map>
#include <mutex>
#include <thread>

#include "platform/shell.h"

namespace orlavine::platform::fake {

using Answer = std::expected<nlohmann::json, std::string>;

struct EmittedEvent {
    std::string event;
    nlohmann::json payload;
    bool operator==(const EmittedEvent&) const = default;
};

class FakeShell final : public Shell {
public:
    FakeShell();

    // Scripts. Set before the code under test runs.
    std::optional<std::string> start_error;
    // The next create_window calls fail with these texts, in order.
    std::deque<std::string> create_errors;
    // Operations ("unminimize", "set_size", ...) that fail with their name.
    std::vector<std::string> failing_ops;
    std::expected<MonitorInfo, std::string> primary = MonitorInfo{1080, 1};
    // The monitor of a window by label; the primary one when not listed.
    std::map<std::string, std::expected<MonitorInfo, std::string>> window_monitors;
    // The scale factor of a window by label; 1 when not listed. The inner
    // physical size is the window's logical size times this factor; the
    // reads fail when "inner_size_physical" or "scale_factor" is in
    // `failing_ops`.
    std::map<std::string, double> window_scales;

    // Records.
    std::vector<std::string> calls() const;  // "set_size settings 840x640", ...
    std::vector<WindowOptions> created() const;
    std::vector<EmittedEvent> emitted() const;
    std::optional<WindowOptions> window(std::string_view label) const;
    std::optional<ShellConfig> config() const;
    std::optional<int> exit_code() const;
    void clear_calls();

    // Runs the queued jobs on the calling thread, including the ones they
    // queue; returns how many ran.
    std::size_t run_pending();
    // A page's command as the bridge would deliver it.
    std::shared_future<Answer> invoke(const std::string& window, const std::string& name, nlohmann::json args);
    // A text as a page in `window` posts it to the bridge, routed as the real
    // shell routes it. An allowed close is queued for the event-loop thread;
    // an allowed drag is recorded as "start_dragging <label>".
    std::shared_future<Answer> post(const std::string& window, std::string_view text);
    // The window went away (closed by the person); reports the run events.
    void destroy_window(const std::string& label);
    // Returns true when the run-event handler prevented the exit.
    bool request_exit_without_code();
    // The system asks the program to end, as a signal to end does.
    void request_end();
    // The run-event handler for tests that do not call `run`.
    void set_run_event_handler(RunEventHandler handler);

    std::expected<void, std::string> start(ShellConfig config) override;
    void set_command_handler(CommandHandler handler) override;
    int run(RunEventHandler on_run_event) override;
    bool run_on_main(std::function<void()> job) override;
    bool on_main_thread() const override;
    void emit(const std::string& event, const nlohmann::json& payload) override;
    void exit(int code) override;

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

private:
    std::expected<void, std::string> op(const std::string& name, std::string_view label, const std::string& detail = {});
    bool report(const RunEvent& event);
    // The scripted factor of a window; the caller holds `lock_`.
    double scale_of(std::string_view label) const;

    mutable std::mutex lock_;
    std::condition_variable jobs_ready_;
    std::deque<std::function<void()>> jobs_;
    std::thread::id main_thread_;
    std::vector<std::string> calls_;
    std::vector<WindowOptions> created_;
    std::vector<EmittedEvent> emitted_;
    std::map<std::string, WindowOptions, std::less<>> windows_;
    std::optional<ShellConfig> config_;
    std::optional<int> exit_code_;
    CommandHandler handler_;
    RunEventHandler on_run_event_;
};

}  // namespace orlavine::platform::fake

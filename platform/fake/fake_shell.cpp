/*
 * Implements the recording shell. Window operations go through `op`, which records the call and
 * fails for unknown labels or scripted failures. Jobs for the event loop sit in `jobs_` until
 * `run` or `run_pending` takes them. Page commands reach the command handler with a promise-backed
 * responder, so a test reads the answer from a future. Closing the last window and requests to
 * exit go out as run events; the handler may stop them, or they set `exit_code_`, which ends `run`
 * and blocks further jobs.
 */
#include "platform/fake/fake_shell.h"

#include <algorithm>
#include <sstream>

#include "platform/page_protocol.h"

namespace orlavine::platform::fake {

namespace {

// Formats a size for the call records: "none" without a size, otherwise width "x" height, e.g. 840
// and 640 give "840x640".
std::string size_text(std::optional<Size> size) {
    if (!size) return "none";
    std::ostringstream out;
    out << size->width << "x" << size->height;
    return out.str();
}

}  // namespace

// The constructing thread counts as the main thread until `start` records the thread that calls
// it.
FakeShell::FakeShell() : main_thread_(std::this_thread::get_id()) {}

std::vector<std::string> FakeShell::calls() const {
    std::lock_guard guard(lock_);
    return calls_;
}

std::vector<WindowOptions> FakeShell::created() const {
    std::lock_guard guard(lock_);
    return created_;
}

std::vector<EmittedEvent> FakeShell::emitted() const {
    std::lock_guard guard(lock_);
    return emitted_;
}

std::optional<WindowOptions> FakeShell::window(std::string_view label) const {
    std::lock_guard guard(lock_);
    auto it = windows_.find(label);
    if (it == windows_.end()) return std::nullopt;
    return it->second;
}

std::optional<ShellConfig> FakeShell::config() const {
    std::lock_guard guard(lock_);
    return config_;
}

std::optional<int> FakeShell::exit_code() const {
    std::lock_guard guard(lock_);
    return exit_code_;
}

void FakeShell::clear_calls() {
    std::lock_guard guard(lock_);
    calls_.clear();
}

// Each job runs with the lock released, so a job may queue more through `run_on_main` and the loop
// runs those too before the queue is found empty. For example, one queued job that queues another
// returns 2. Unlike `run`, this does not stop on an exit code.
std::size_t FakeShell::run_pending() {
    std::size_t ran = 0;
    for (;;) {
        std::function<void()> job;
        {
            std::lock_guard guard(lock_);
            if (jobs_.empty()) return ran;
            job = std::move(jobs_.front());
            jobs_.pop_front();
        }
        job();
        ++ran;
    }
}

// The promise is shared with the responder, so the future is fulfilled whenever the handler
// answers, possibly later or on another thread. The handler is copied under the lock and called
// without it, so it may call back into the shell.
std::shared_future<Answer> FakeShell::invoke(const std::string& window, const std::string& name,
                                             nlohmann::json args) {
    auto promise = std::make_shared<std::promise<Answer>>();
    std::shared_future<Answer> answer = promise->get_future().share();
    CommandCall call{window, name, std::move(args), Responder([promise](Answer a) { promise->set_value(std::move(a)); })};
    CommandHandler handler;
    {
        std::lock_guard guard(lock_);
        handler = handler_;
    }
    dispatch_command(handler, call);
    return answer;
}

std::shared_future<Answer> FakeShell::post(const std::string& window, std::string_view text) {
    auto promise = std::make_shared<std::promise<Answer>>();
    std::shared_future<Answer> answer = promise->get_future().share();
    Responder responder([promise](Answer a) { promise->set_value(std::move(a)); });
    CommandHandler handler;
    std::vector<std::string> allowed;
    {
        std::lock_guard guard(lock_);
        // A window the shell does not know is rejected with `kNotOwnPage` before any handler sees
        // the text.
        if (windows_.find(window) == windows_.end()) {
            responder.reject(std::string(kNotOwnPage));
            return answer;
        }
        handler = handler_;
        // Before `start` there is no config, so no window may close or drag through the bridge.
        if (config_) allowed = config_->windows_that_close_and_drag;
    }
    // A close is queued rather than run inline, so it happens only when `run` or `run_pending`
    // takes the job; once an exit code is set, `run_on_main` refuses it and the close is dropped.
    handle_bridge_message(window, text, allowed, handler, responder, [this, window](WindowOp op) {
        if (op == WindowOp::Close) {
            run_on_main([this, window] { (void)close(window); });
        } else {
            std::lock_guard guard(lock_);
            calls_.push_back("start_dragging " + window);
        }
    });
    return answer;
}

// Erasing an unknown label removes nothing, so destroying the same window twice records and
// reports only once. When the last window goes, an exit without a code is requested, which the
// handler may prevent.
void FakeShell::destroy_window(const std::string& label) {
    bool last = false;
    {
        std::lock_guard guard(lock_);
        if (windows_.erase(label) == 0) return;
        calls_.push_back("destroyed " + label);
        last = windows_.empty();
    }
    report(RunEvent{RunEvent::Kind::WindowDestroyed, label, std::nullopt});
    if (last) request_exit_without_code();
}

// Unless the handler returns true, the exit code becomes 0 and a `run` waiting for jobs wakes and
// returns 0.
bool FakeShell::request_exit_without_code() {
    bool prevented = report(RunEvent{RunEvent::Kind::ExitRequested, {}, std::nullopt});
    if (!prevented) {
        std::lock_guard guard(lock_);
        exit_code_ = 0;
        jobs_ready_.notify_all();
    }
    return prevented;
}

void FakeShell::request_end() {
    {
        std::lock_guard guard(lock_);
        calls_.push_back("end requested");
    }
    report(RunEvent{RunEvent::Kind::EndRequested, {}, std::nullopt});
}

void FakeShell::set_run_event_handler(RunEventHandler handler) {
    std::lock_guard guard(lock_);
    on_run_event_ = std::move(handler);
}

// With no handler set the answer is false, so nothing is prevented.
bool FakeShell::report(const RunEvent& event) {
    RunEventHandler handler;
    {
        std::lock_guard guard(lock_);
        handler = on_run_event_;
    }
    return handler ? handler(event) : false;
}

// A scripted start error is returned after the call is recorded but before the thread and config
// are kept, so `config()` stays empty.
std::expected<void, std::string> FakeShell::start(ShellConfig config) {
    std::lock_guard guard(lock_);
    calls_.push_back("start");
    if (start_error) return std::unexpected(*start_error);
    main_thread_ = std::this_thread::get_id();
    config_ = std::move(config);
    return {};
}

void FakeShell::set_command_handler(CommandHandler handler) {
    std::lock_guard guard(lock_);
    handler_ = std::move(handler);
}

// The exit code is checked before the queue, so jobs still queued when the code is set are left
// unrun.
int FakeShell::run(RunEventHandler on_run_event) {
    set_run_event_handler(std::move(on_run_event));
    for (;;) {
        std::function<void()> job;
        {
            std::unique_lock guard(lock_);
            jobs_ready_.wait(guard, [&] { return exit_code_ || !jobs_.empty(); });
            if (exit_code_) return *exit_code_;
            job = std::move(jobs_.front());
            jobs_.pop_front();
        }
        job();
    }
}

// Once an exit code is set, no job is accepted and the caller gets false.
bool FakeShell::run_on_main(std::function<void()> job) {
    std::lock_guard guard(lock_);
    if (exit_code_) return false;
    jobs_.push_back(std::move(job));
    jobs_ready_.notify_all();
    return true;
}

bool FakeShell::on_main_thread() const {
    std::lock_guard guard(lock_);
    return std::this_thread::get_id() == main_thread_;
}

void FakeShell::emit(const std::string& event, const nlohmann::json& payload) {
    std::lock_guard guard(lock_);
    emitted_.push_back({event, payload});
}

// The run event carries the code, but the handler's answer is ignored: unlike
// `request_exit_without_code`, this exit always happens.
void FakeShell::exit(int code) {
    report(RunEvent{RunEvent::Kind::ExitRequested, {}, code});
    std::lock_guard guard(lock_);
    calls_.push_back("exit " + std::to_string(code));
    exit_code_ = code;
    jobs_ready_.notify_all();
}

void FakeShell::expect_window() {
    std::lock_guard guard(lock_);
    calls_.push_back("expect_window");
}

// The call is recorded even when it fails. A scripted error is used up on each call before the
// label is checked, e.g. with {"busy"} queued the first call fails with "busy" and the next one
// can create the window.
std::expected<void, std::string> FakeShell::create_window(const WindowOptions& options) {
    std::lock_guard guard(lock_);
    calls_.push_back("create " + options.label + " " + options.address);
    if (!create_errors.empty()) {
        auto error = create_errors.front();
        create_errors.pop_front();
        return std::unexpected(error);
    }
    if (windows_.contains(options.label)) return std::unexpected("a window labelled " + options.label + " exists");
    created_.push_back(options);
    windows_.emplace(options.label, options);
    return {};
}

bool FakeShell::has_window(std::string_view label) const {
    std::lock_guard guard(lock_);
    return windows_.find(label) != windows_.end();
}

// Records "<name> <label>" plus " <detail>" when there is one, then fails for an unknown window
// before consulting `failing_ops`, so a scripted failure on a missing window reports the missing
// window.
std::expected<void, std::string> FakeShell::op(const std::string& name, std::string_view label,
                                               const std::string& detail) {
    std::lock_guard guard(lock_);
    calls_.push_back(name + " " + std::string(label) + (detail.empty() ? "" : " " + detail));
    if (windows_.find(label) == windows_.end()) return std::unexpected("no window " + std::string(label));
    if (std::ranges::find(failing_ops, name) != failing_ops.end()) return std::unexpected(name);
    return {};
}

std::expected<void, std::string> FakeShell::unminimize(std::string_view label) { return op("unminimize", label); }
std::expected<void, std::string> FakeShell::show(std::string_view label) { return op("show", label); }
std::expected<void, std::string> FakeShell::focus(std::string_view label) { return op("focus", label); }
std::expected<void, std::string> FakeShell::center(std::string_view label) { return op("center", label); }

std::expected<void, std::string> FakeShell::close(std::string_view label) {
    auto done = op("close", label);
    // The window is removed, and the run events reported, only when the close itself succeeded.
    if (done) destroy_window(std::string(label));
    return done;
}

std::expected<void, std::string> FakeShell::set_resizable(std::string_view label, bool resizable) {
    auto done = op("set_resizable", label, resizable ? "true" : "false");
    // The lock was released inside `op`, so the window is looked up again and changed only if it
    // still exists.
    std::lock_guard guard(lock_);
    if (auto it = windows_.find(label); done && it != windows_.end()) it->second.resizable = resizable;
    return done;
}

std::expected<void, std::string> FakeShell::set_size(std::string_view label, Size size) {
    auto done = op("set_size", label, size_text(size));
    std::lock_guard guard(lock_);
    if (auto it = windows_.find(label); done && it != windows_.end()) it->second.size = size;
    return done;
}

std::expected<void, std::string> FakeShell::set_min_size(std::string_view label, std::optional<Size> size) {
    auto done = op("set_min_size", label, size_text(size));
    std::lock_guard guard(lock_);
    if (auto it = windows_.find(label); done && it != windows_.end()) it->second.min_size = size;
    return done;
}

std::expected<void, std::string> FakeShell::set_max_size(std::string_view label, std::optional<Size> size) {
    auto done = op("set_max_size", label, size_text(size));
    std::lock_guard guard(lock_);
    if (auto it = windows_.find(label); done && it != windows_.end()) it->second.max_size = size;
    return done;
}

std::expected<Size, std::string> FakeShell::inner_size_physical(std::string_view label) {
    auto done = op("inner_size_physical", label);
    if (!done) return std::unexpected(done.error());
    std::lock_guard guard(lock_);
    // The window may have closed on another thread since the check.
    auto window = windows_.find(label);
    if (window == windows_.end()) return std::unexpected("no window " + std::string(label));
    auto size = window->second.size;
    // For example, a window of logical size 840x640 with a factor of 1.5 gives 1260x960.
    const double factor = scale_of(label);
    return Size{size.width * factor, size.height * factor};
}

std::expected<double, std::string> FakeShell::scale_factor(std::string_view label) {
    auto done = op("scale_factor", label);
    if (!done) return std::unexpected(done.error());
    std::lock_guard guard(lock_);
    return scale_of(label);
}

// Labels missing from `window_scales` give 1.0.
double FakeShell::scale_of(std::string_view label) const {
    auto scale = window_scales.find(std::string(label));
    return scale == window_scales.end() ? 1.0 : scale->second;
}

// Not routed through `op`, so `failing_ops` does not affect it; an unlisted window falls back to
// `primary`, which may itself be a scripted error.
std::expected<MonitorInfo, std::string> FakeShell::current_monitor(std::string_view label) {
    std::lock_guard guard(lock_);
    calls_.push_back("current_monitor " + std::string(label));
    if (windows_.find(label) == windows_.end()) return std::unexpected("no window " + std::string(label));
    auto it = window_monitors.find(std::string(label));
    return it == window_monitors.end() ? primary : it->second;
}

// Leaves no record in `calls()`.
std::expected<MonitorInfo, std::string> FakeShell::primary_monitor() {
    std::lock_guard guard(lock_);
    return primary;
}

}  // namespace orlavine::platform::fake

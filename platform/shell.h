#pragma once
// The desktop shell: the event loop, windows with a web view that show the
// program's embedded pages, events from the back end to the pages, the pages'
// commands to the back end, and the exit of the process.
//
// Threads: `run_on_main`, `emit` and `exit` may be called from any thread;
// everything else runs on the event-loop thread (the thread that called
// `start` and then `run`). Window operations name a window by its label.

#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

namespace orlavine::platform {

// Sizes and positions are in logical pixels.
struct Size {
    double width = 0;
    double height = 0;
    bool operator==(const Size&) const = default;
};

struct Rgba {
    std::uint8_t r = 255, g = 255, b = 255, a = 255;
    bool operator==(const Rgba&) const = default;
};

struct MonitorInfo {
    double physical_height = 0;
    double scale_factor = 1;
    bool operator==(const MonitorInfo&) const = default;
};

struct WindowOptions {
    std::string label;
    // An embedded page relative to the program's origin, with an optional
    // fragment: "settings.html#setup".
    std::string address;
    std::string title;
    Size size;
    std::optional<Size> min_size;
    std::optional<Size> max_size;
    bool resizable = true;
    bool maximizable = true;
    bool decorations = true;
    bool centered = false;
    Rgba background;
    // Runs in every frame of the window before any of the page's own scripts.
    std::string start_script;
};

// The fixed description the shell starts with.
struct ShellConfig {
    std::string product_name;
    std::string identifier;
    // Sent with every embedded page as the Content-Security-Policy header.
    std::string content_security_policy;
    // Windows whose pages may close their own window and start dragging it;
    // every other shell operation is refused to every page.
    std::vector<std::string> windows_that_close_and_drag;
    // The decompressed bytes of an embedded file, by exact path ("/settings.html"),
    // or none. Called on the event-loop thread.
    std::function<std::optional<std::string>(std::string_view path)> look_up_file;
    // PNG bytes of the default window icon, or none.
    std::optional<std::string> window_icon_png;
};

// The one-shot answer to a page's command. Copies share the one answer:
// the first `resolve` or `reject` is sent, later ones are dropped. Callable
// from any thread.
class Responder {
public:
    using Send = std::function<void(std::expected<nlohmann::json, std::string>)>;
    explicit Responder(Send send);

    void resolve(nlohmann::json answer) const;
    void reject(std::string error) const;
    // True once an answer went out.
    bool answered() const;

private:
    struct Shared;
    std::shared_ptr<Shared> shared_;
};

struct CommandCall {
    std::string window;  // label of the calling window
    std::string name;
    nlohmann::json args;  // always an object
    Responder responder;
};

// True when the call was handled (the handler owns the responder); false
// makes the shell refuse it with `command_not_found_text`.
using CommandHandler = std::function<bool(CommandCall& call)>;

std::string command_not_found_text(std::string_view name);

struct RunEvent {
    enum class Kind {
        // The last window went away (no code) or an exit was asked for with a code.
        ExitRequested,
        WindowDestroyed,
        ThemeChanged,
        // The system asks the program to end (on Linux a signal to end:
        // SIGTERM, SIGINT, SIGHUP), at most once per run. The program ends
        // the loop with `exit` as by its own choice; a second request ends
        // the process at once, without asking it.
        EndRequested,
    };
    Kind kind;
    std::string window;              // window events
    std::optional<int> exit_code;    // ExitRequested
};

// Returns true to prevent an exit requested without a code; ignored otherwise.
using RunEventHandler = std::function<bool(const RunEvent& event)>;

class Shell {
public:
    virtual ~Shell() = default;

    // Prepares the shell on the calling thread, which becomes the event-loop
    // thread. Fails when there is no display or the web view cannot start.
    virtual std::expected<void, std::string> start(ShellConfig config) = 0;
    // Installs the handler of the pages' commands; call before `run`.
    virtual void set_command_handler(CommandHandler handler) = 0;
    // Runs the event loop until an exit with a code; returns that code. The
    // caller ends the process without waiting for other threads.
    virtual int run(RunEventHandler on_run_event) = 0;

    // Queues a job for the event-loop thread; false when it cannot be queued
    // (the loop has ended). Jobs run in the order they were queued.
    virtual bool run_on_main(std::function<void()> job) = 0;
    virtual bool on_main_thread() const = 0;
    // Sends an event with a JSON payload to every window's listeners.
    virtual void emit(const std::string& event, const nlohmann::json& payload) = 0;
    // Asks the loop to end with this code.
    virtual void exit(int code) = 0;

    // Windows.
    // Says that a window will be asked for shortly, on the event-loop
    // thread: a shell whose windows take long to get ready may start on
    // that now, while the program goes on starting. Nothing by default.
    virtual void expect_window() {}
    virtual std::expected<void, std::string> create_window(const WindowOptions& options) = 0;
    virtual bool has_window(std::string_view label) const = 0;
    virtual std::expected<void, std::string> unminimize(std::string_view label) = 0;
    virtual std::expected<void, std::string> show(std::string_view label) = 0;
    virtual std::expected<void, std::string> focus(std::string_view label) = 0;
    virtual std::expected<void, std::string> close(std::string_view label) = 0;
    virtual std::expected<void, std::string> center(std::string_view label) = 0;
    virtual std::expected<void, std::string> set_resizable(std::string_view label, bool resizable) = 0;
    virtual std::expected<void, std::string> set_size(std::string_view label, Size size) = 0;
    virtual std::expected<void, std::string> set_min_size(std::string_view label, std::optional<Size> size) = 0;
    virtual std::expected<void, std::string> set_max_size(std::string_view label, std::optional<Size> size) = 0;
    // The size of the window's content in physical pixels, and the factor
    // from logical to physical pixels of the window.
    virtual std::expected<Size, std::string> inner_size_physical(std::string_view label) = 0;
    virtual std::expected<double, std::string> scale_factor(std::string_view label) = 0;
    // The monitor that holds the window.
    virtual std::expected<MonitorInfo, std::string> current_monitor(std::string_view label) = 0;
    virtual std::expected<MonitorInfo, std::string> primary_monitor() = 0;
};

}  // namespace orlavine::platform

#include "platform/linux/window_host_shell.h"

#include <fcntl.h>
#include <glib-unix.h>
#include <malloc.h>
#include <poll.h>
#include <gtk/gtk.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <map>
#include <set>
#include <thread>
#include <utility>
#include <vector>

#include "core/lib/diag.h"
#include "platform/linux/end_signals.h"
#include "platform/linux/gtk_loop.h"
#include "platform/linux/window_host_link.h"
#include "platform/page_protocol.h"

extern char** environ;

namespace orlavine::platform::linux_backend {

using nlohmann::json;

namespace {

constexpr const char* kHostGone = "the window host stopped";
constexpr const char* kEnding = "the program is ending";

// A signal to end came and the loop has not taken it yet.
bool end_signal_pending() {
    const int fd = end_signal_descriptor();
    if (fd < 0) return false;
    pollfd p{fd, POLLIN, 0};
    return poll(&p, 1, 0) > 0;
}

// The host process, held by a descriptor of its own (a pidfd): a kill
// through it reaches that process or none. The host is reaped as soon as it
// ends, and its number may then go to any process made next; a kill by
// number after that would end someone else's program.
class HostProcess {
public:
    HostProcess() = default;
    explicit HostProcess(pid_t pid) : pid_(pid), fd_(static_cast<int>(::syscall(SYS_pidfd_open, pid, 0))) {}
    ~HostProcess() {
        if (fd_ >= 0) ::close(fd_);
    }
    HostProcess(HostProcess&& other) noexcept
        : pid_(std::exchange(other.pid_, 0)), fd_(std::exchange(other.fd_, -1)) {}
    HostProcess& operator=(HostProcess&& other) noexcept {
        if (this != &other) {
            if (fd_ >= 0) ::close(fd_);
            pid_ = std::exchange(other.pid_, 0);
            fd_ = std::exchange(other.fd_, -1);
        }
        return *this;
    }

    pid_t pid() const { return pid_; }
    // Without pidfds (kernels before 5.3) by number, as the only way there is.
    void kill() const {
        if (fd_ >= 0) {
            (void)::syscall(SYS_pidfd_send_signal, fd_, SIGKILL, nullptr, 0);
        } else if (pid_ > 0) {
            ::kill(pid_, SIGKILL);
        }
    }

private:
    pid_t pid_ = 0;
    int fd_ = -1;
};

}  // namespace

struct WindowHostShell::Impl {
    struct Host {
        HostProcess process;
        std::unique_ptr<HostLink> link;
        guint watch = 0;
        // Took its first operation and said it is ready.
        bool ready = false;
        // Ends a host started ahead of its window if none comes.
        guint unused = 0;
        // Answers to the pages of an earlier host never reach a later one.
        std::uint64_t generation = 0;
    };

    WindowHostShell* owner = nullptr;
    std::string host_program;
    WindowHostTiming timing;
    ShellConfig config;
    bool started = false;
    std::thread::id main_thread;
    CommandHandler command_handler;
    RunEventHandler on_run_event;
    std::set<std::string, std::less<>> windows;
    std::optional<Host> host;
    std::uint64_t generations = 0;
    std::int64_t next_id = 1;
    guint dispatch_idle = 0;
    bool dispatching = false;
    // A window is being made: the host stays even while no window is left.
    bool creating = false;
    // How each window was asked for, so that one lost with a hung host can
    // open again; those opened again that way are not opened a second time.
    std::map<std::string, WindowOptions, std::less<>> asked;
    std::set<std::string, std::less<>> opened_again;
    std::vector<WindowOptions> to_open_again;
    guint open_again_idle = 0;
    // The last host was ended for not answering in time.
    bool hung = false;

    GtkLoop loop;

    bool report(const RunEvent& event) { return on_run_event ? on_run_event(event) : false; }

    // ---- the host process ----

    // Starts a host process and sends it the shell's description. The host
    // counts as started once it took its first operation and said it is ready.
    std::expected<void, std::string> spawn_host() {
        int ends[2];
        if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, ends) != 0)
            return std::unexpected("cannot make the window host's socket");
        int child_end = ends[1];
        // The host finds its end at 3; the copy made there is the only
        // descriptor of the program it inherits on purpose.
        if (child_end == 3) {
            child_end = fcntl(ends[1], F_DUPFD_CLOEXEC, 10);
            ::close(ends[1]);
        }
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_adddup2(&actions, child_end, 3);
        // Whatever else the program has open without close-on-exec (from a
        // library, or inherited) stays here.
        posix_spawn_file_actions_addclosefrom_np(&actions, 4);
        std::string fd_text = "3";
        std::vector<char*> argv{const_cast<char*>(host_program.c_str()), const_cast<char*>("--fd"), fd_text.data(),
                                nullptr};
        pid_t pid = 0;
        int failed = posix_spawn(&pid, host_program.c_str(), &actions, nullptr, argv.data(), environ);
        posix_spawn_file_actions_destroy(&actions);
        ::close(child_end);
        if (failed != 0) {
            ::close(ends[0]);
            return std::unexpected("cannot start the window host " + host_program + ": " + std::strerror(failed));
        }
        Host fresh;
        // Before anything can reap it.
        fresh.process = HostProcess(pid);
        fresh.link = std::make_unique<HostLink>(ends[0], kHostFrameLimits, check_host_frame);
        fresh.generation = ++generations;
        // Reaps the host whenever it ends, whatever this shell knows of it.
        g_child_watch_add(pid, [](GPid, gint, gpointer) {}, nullptr);

        json head{{"t", "start"},
                  {"product_name", config.product_name},
                  {"identifier", config.identifier},
                  {"content_security_policy", config.content_security_policy},
                  {"windows_that_close_and_drag", config.windows_that_close_and_drag},
                  {"icon", config.window_icon_png.has_value()}};
        if (!fresh.link->send(head, config.window_icon_png.value_or(""), timing.start)) {
            fresh.process.kill();
            return std::unexpected(kHostGone);
        }
        host = std::move(fresh);
        return {};
    }

    // Hands the host that is starting `first` (the operation that needs it)
    // without waiting for it to say it is ready: the operation waits in the
    // socket while the host loads the engine, so the first window costs no
    // round trip on top of the start.
    std::expected<void, std::string> finish_start(const json& first) {
        auto fail = [this](std::string error) -> std::expected<void, std::string> {
            drop_host(true);
            return std::unexpected(std::move(error));
        };
        if (!host->link->send(first, {}, timing.start)) return fail(kHostGone);
        auto ready = host->link->wait_for(
            [](const HostMessage& m) {
                auto t = text_field(m.head, "t");
                return t == "ready" || t == "failed";
            },
            [this](HostMessage& m) { return serve_file(*host->link, m); }, timing.start, end_signal_descriptor());
        if (!ready) {
            // The loop waits here: a quit must not wait for the host's start
            // as well, up to its limit, or a session's end kills the program
            // before it handed the clipboard on.
            if (end_signal_pending()) return fail(kEnding);
            hung = host->link->open();
            return fail("the window host did not start: " + ready.error());
        }
        if (text_field(ready->head, "t") != "ready") return fail(text_field(ready->head, "error"));
        if (host->unused) {
            g_source_remove(host->unused);
            host->unused = 0;
        }
        host->ready = true;
        host->watch = g_unix_fd_add(host->link->fd(), static_cast<GIOCondition>(G_IO_IN | G_IO_HUP | G_IO_ERR),
                                    &Impl::on_readable, this);
        return {};
    }

    // A host started ahead of a window that never came.
    static gboolean on_unused(gpointer data) {
        auto* self = static_cast<Impl*>(data);
        self->host->unused = 0;
        if (!self->host->ready && !self->creating) self->drop_host(false);
        return G_SOURCE_REMOVE;
    }

    // Lets the host go: it ends when its end of the socket closes.
    void drop_host(bool kill_it) {
        if (!host) return;
        if (!host->link->fault().empty()) diag("window host", "sent " + host->link->fault() + "; ending it");
        if (host->watch) g_source_remove(host->watch);
        if (host->unused) g_source_remove(host->unused);
        if (kill_it) {
            host->process.kill();
        } else {
            host->link->send(json{{"t", "quit"}}, {}, std::chrono::milliseconds(0));
        }
        host.reset();
    }

    // The host went away by itself or had to be ended: its windows are gone,
    // except that those of a hung host open again, once, in a new one.
    void host_lost(bool kill_it, bool silent = false) {
        if (!host) return;
        drop_host(kill_it);
        auto lost = std::move(windows);
        windows.clear();
        for (const auto& label : lost) {
            auto options = asked.find(label);
            if (silent && options != asked.end() && !opened_again.contains(label)) {
                diag("window host", "opening window " + label + " again");
                to_open_again.push_back(options->second);
                if (!open_again_idle) open_again_idle = g_idle_add(&Impl::on_open_again, this);
                continue;
            }
            forget(label);
            report(RunEvent{RunEvent::Kind::WindowDestroyed, label, std::nullopt});
        }
        exit_when_no_window(!lost.empty());
    }

    void forget(const std::string& label) {
        asked.erase(label);
        opened_again.erase(label);
    }

    void exit_when_no_window(bool some_went) {
        if (some_went && windows.empty() && to_open_again.empty() && !loop.quitting()) {
            if (!report(RunEvent{RunEvent::Kind::ExitRequested, {}, std::nullopt})) loop.quit(0);
        }
    }

    // Opened again from the loop, not from inside the operation that found
    // the host hung: whoever asked for that operation may open the window
    // itself meanwhile.
    static gboolean on_open_again(gpointer data) {
        auto* self = static_cast<Impl*>(data);
        self->open_again_idle = 0;
        auto pending = std::move(self->to_open_again);
        self->to_open_again.clear();
        bool gave_up = false;
        for (const auto& options : pending) {
            if (self->windows.contains(options.label)) continue;
            auto made = self->owner->create_window(options);
            if (made) {
                self->opened_again.insert(options.label);
                continue;
            }
            diag("window host", "cannot open window " + options.label + " again: " + made.error());
            self->forget(options.label);
            self->report(RunEvent{RunEvent::Kind::WindowDestroyed, options.label, std::nullopt});
            gave_up = true;
        }
        self->exit_when_no_window(gave_up);
        return G_SOURCE_REMOVE;
    }

    // File requests are answered even while this end waits for the host:
    // the host may be waiting on one to answer.
    bool serve_file(HostLink& link, HostMessage& message) {
        if (text_field(message.head, "t") != "file") return false;
        std::optional<std::string> bytes;
        if (config.look_up_file) bytes = config.look_up_file(text_field(message.head, "path"));
        link.send(json{{"t", "file-answer"}, {"id", integer_field(message.head, "id").value_or(0)},
                       {"found", bytes.has_value()}},
                  bytes.value_or(""), timing.silence);
        return true;
    }

    static gboolean on_readable(gint, GIOCondition, gpointer data) {
        auto* self = static_cast<Impl*>(data);
        if (!self->host) return G_SOURCE_REMOVE;
        self->host->link->read_available();
        self->dispatch();
        return G_SOURCE_CONTINUE;
    }

    void schedule_dispatch() {
        if (dispatch_idle || !host || host->link->inbox().empty()) return;
        dispatch_idle = g_idle_add(
            [](gpointer data) -> gboolean {
                auto* self = static_cast<Impl*>(data);
                self->dispatch_idle = 0;
                self->dispatch();
                return G_SOURCE_REMOVE;
            },
            this);
    }

    void dispatch() {
        if (dispatching) return;
        dispatching = true;
        while (host && !host->link->inbox().empty()) {
            HostMessage message = std::move(host->link->inbox().front());
            host->link->inbox().pop_front();
            try {
                handle(message);
            } catch (const json::exception& error) {
                diag("window host", std::string("bad message: ") + error.what());
            }
        }
        dispatching = false;
        if (host && !host->link->open()) host_lost(true);
    }

    void handle(HostMessage& message) {
        std::string type = text_field(message.head, "t");
        if (type == "file") {
            serve_file(*host->link, message);
        } else if (type == "event") {
            handle_event(message.head);
        } else if (type == "call") {
            handle_call(message.head);
        }
        // Late answers to operations that were given up on are dropped.
    }

    void handle_event(const json& head) {
        std::string kind = text_field(head, "kind");
        std::string label = text_field(head, "window");
        if (kind == "theme") {
            if (windows.contains(label)) report(RunEvent{RunEvent::Kind::ThemeChanged, label, std::nullopt});
            return;
        }
        if (kind != "destroyed" || windows.erase(label) == 0) return;
        forget(label);
        // No window left: the host and its engine go now; a window asked for
        // later starts a new one.
        const bool last = windows.empty() && !creating;
        if (last) drop_host(false);
        report(RunEvent{RunEvent::Kind::WindowDestroyed, label, std::nullopt});
        // What serving the pages took (their files, the commands' answers) is
        // free now, but the allocator would hold it through a long wait.
        if (last) malloc_trim(0);
        if (windows.empty() && to_open_again.empty() && !creating && !loop.quitting()) {
            if (!report(RunEvent{RunEvent::Kind::ExitRequested, {}, std::nullopt})) loop.quit(0);
        }
    }

    void handle_call(const json& head) {
        auto id = integer_field(head, "id").value_or(0);
        auto generation = host->generation;
        Responder responder([this, id, generation](std::expected<json, std::string> answer) {
            auto send = [this, id, generation, answer = std::move(answer)] {
                if (!host || host->generation != generation) return;
                if (!host->link->send(outcome_json("reply", id, answer), {}, timing.silence)) host_lost(true);
            };
            if (owner->on_main_thread()) {
                send();
            } else {
                owner->run_on_main(std::move(send));
            }
        });
        json args = any_field(head, "args");
        if (!args.is_object()) args = json::object();
        CommandCall call{text_field(head, "window"), text_field(head, "name"), std::move(args), responder};
        dispatch_command(command_handler, call);
    }

    json op_head(std::int64_t id, const std::string& op, std::string_view label, json args) {
        return json{{"t", "op"}, {"id", id}, {"op", op}, {"label", std::string(label)}, {"args", std::move(args)}};
    }

    // One window operation in the host, waited for.
    std::expected<json, std::string> request(const std::string& op, std::string_view label, json args,
                                             std::chrono::milliseconds timeout) {
        if (!host) return std::unexpected(kHostGone);
        // One deadline for the whole operation: sending it and its answer.
        const auto deadline = std::chrono::steady_clock::now() + timeout;
        std::int64_t id = next_id++;
        if (!host->link->send(op_head(id, op, label, std::move(args)), {}, timeout)) {
            host_lost(true);
            return std::unexpected(kHostGone);
        }
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        return await_answer(id, op, std::max(left, std::chrono::milliseconds(0)));
    }

    // The answer to operation `id`, sent to the host already.
    // `give_up`: as the link's wait takes it.
    std::expected<json, std::string> await_answer(std::int64_t id, const std::string& op,
                                                  std::chrono::milliseconds timeout, int give_up = -1) {
        if (!host) return std::unexpected(kHostGone);
        auto answer = host->link->wait_for(
            [id](const HostMessage& m) {
                return text_field(m.head, "t") == "answer" && integer_field(m.head, "id") == id;
            },
            [this](HostMessage& m) { return serve_file(*host->link, m); }, timeout, give_up);
        if (!answer && give_up >= 0 && end_signal_pending()) {
            hung = false;
            host_lost(true);
            return std::unexpected(kEnding);
        }
        if (!answer) {
            // A host that does not answer in that time is no use to anyone,
            // whatever else it keeps sending: end it rather than wait on it
            // again.
            hung = host->link->open();
            if (hung) diag("window host", "no answer from the host in time for " + op + "; ending it");
            host_lost(true, hung);
            return std::unexpected(kHostGone);
        }
        // What the operation caused (a window destroyed) is known when it
        // returns, as with windows in this process.
        take_events();
        schedule_dispatch();
        return outcome_from(answer->head);
    }

    void take_events() {
        while (host) {
            auto& inbox = host->link->inbox();
            auto it = std::find_if(inbox.begin(), inbox.end(),
                                   [](const HostMessage& m) { return text_field(m.head, "t") == "event"; });
            if (it == inbox.end()) return;
            json head = std::move(it->head);
            inbox.erase(it);
            handle_event(head);
        }
    }

    // Makes a window in the host, starting one when none runs.
    std::expected<void, std::string> make_window(const WindowOptions& options) {
        hung = false;
        if (end_signal_pending()) {
            // A host started ahead of this window is given up as a wait for
            // its start would be, whether the signal came before the window
            // was asked for or during that wait: the quit leaves no host
            // that is stuck loading.
            if (host && !host->ready) drop_host(true);
            return std::unexpected(kEnding);
        }
        std::expected<json, std::string> made;
        creating = true;
        if (host && host->ready) {
            made = request("create_window", options.label, options_json(options), timing.silence);
        } else {
            // Ids only need to be unique within one host, so a new host tried
            // after the one started ahead can take the same operation.
            const std::int64_t id = next_id++;
            const json first = op_head(id, "create_window", options.label, options_json(options));
            std::expected<void, std::string> started;
            if (host) {
                // Started ahead of this window; should it have died meanwhile,
                // a new one is worth one try.
                started = finish_start(first);
                if (!started && started.error() != kEnding)
                    diag("window host", "the host started ahead is gone: " + started.error());
            }
            if (!host && (started || started.error() != kEnding)) {
                hung = false;
                started = spawn_host();
                if (started) started = finish_start(first);
            }
            if (!started) {
                creating = false;
                return started;
            }
            // Still the host's start: its first window is part of it.
            made = await_answer(id, "create_window", timing.start, end_signal_descriptor());
        }
        creating = false;
        if (!made) {
            // A host left without a window would wait for nothing.
            if (host && windows.empty()) drop_host(false);
            return std::unexpected(made.error());
        }
        return {};
    }

    std::expected<json, std::string> window_op(const std::string& op, std::string_view label, json args = nullptr) {
        if (!windows.contains(label)) return std::unexpected(no_window(label));
        return request(op, label, std::move(args), timing.silence);
    }
};

namespace {

std::expected<void, std::string> as_void(std::expected<json, std::string> outcome) {
    if (!outcome) return std::unexpected(outcome.error());
    return {};
}

}  // namespace

WindowHostShell::WindowHostShell(std::string host_program, WindowHostTiming timing) : impl_(std::make_unique<Impl>()) {
    impl_->owner = this;
    impl_->host_program = std::move(host_program);
    impl_->timing = timing;
}

WindowHostShell::~WindowHostShell() {
    if (impl_->dispatch_idle) g_source_remove(impl_->dispatch_idle);
    if (impl_->open_again_idle) g_source_remove(impl_->open_again_idle);
    impl_->drop_host(false);
}

std::string WindowHostShell::host_beside_executable() {
    std::error_code error;
    auto self = std::filesystem::read_symlink("/proc/self/exe", error);
    if (error) return "orlavine-windows";
    return (self.parent_path() / "orlavine-windows").string();
}

std::expected<void, std::string> WindowHostShell::start(ShellConfig config) {
    if (impl_->started) return std::unexpected("the shell was started already");
    if (auto opened = open_gtk_display(config.product_name); !opened) return opened;
    if (access(impl_->host_program.c_str(), X_OK) != 0)
        return std::unexpected("the window host " + impl_->host_program + " cannot be run");
    impl_->config = std::move(config);
    impl_->main_thread = std::this_thread::get_id();
    impl_->started = true;
    return {};
}

void WindowHostShell::set_command_handler(CommandHandler handler) { impl_->command_handler = std::move(handler); }

int WindowHostShell::run(RunEventHandler on_run_event) {
    impl_->on_run_event = std::move(on_run_event);
    // Only while the loop runs: once it has ended, the program is on its way
    // out already, and a signal to end it ends it at once.
    EndSignals end_signals([this] { impl_->report(RunEvent{RunEvent::Kind::EndRequested, {}, std::nullopt}); });
    return impl_->loop.run();
}

bool WindowHostShell::run_on_main(std::function<void()> job) { return impl_->loop.post(std::move(job)); }

bool WindowHostShell::on_main_thread() const { return std::this_thread::get_id() == impl_->main_thread; }

void WindowHostShell::emit(const std::string& event, const nlohmann::json& payload) {
    auto deliver = [this, event, payload] {
        if (!impl_->host) return;
        if (!impl_->host->link->send(json{{"t", "emit"}, {"event", event}, {"payload", payload}}, {},
                                     impl_->timing.silence))
            impl_->host_lost(true);
    };
    if (on_main_thread()) {
        deliver();
    } else {
        run_on_main(std::move(deliver));
    }
}

void WindowHostShell::exit(int code) {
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

void WindowHostShell::expect_window() {
    if (!impl_->started || impl_->host) return;
    if (auto spawned = impl_->spawn_host(); !spawned) {
        // The window itself will try again and report what fails.
        diag("window host", spawned.error());
        return;
    }
    impl_->host->unused = g_timeout_add(static_cast<guint>(impl_->timing.unused.count()), &Impl::on_unused, impl_.get());
}

std::expected<void, std::string> WindowHostShell::create_window(const WindowOptions& options) {
    if (!impl_->started) return std::unexpected("the shell is not started");
    if (impl_->windows.contains(options.label))
        return std::unexpected("a window labelled " + options.label + " exists already");
    auto made = impl_->make_window(options);
    if (!made && impl_->hung) {
        // The host did not answer in time while making it: a new one is worth one try.
        diag("window host", "making window " + options.label + " again");
        made = impl_->make_window(options);
    }
    if (!made) return made;
    impl_->windows.insert(options.label);
    impl_->asked.insert_or_assign(options.label, options);
    impl_->opened_again.erase(options.label);
    return {};
}

bool WindowHostShell::has_window(std::string_view label) const { return impl_->windows.contains(label); }

std::expected<void, std::string> WindowHostShell::unminimize(std::string_view label) {
    return as_void(impl_->window_op("unminimize", label));
}
std::expected<void, std::string> WindowHostShell::show(std::string_view label) {
    return as_void(impl_->window_op("show", label));
}
std::expected<void, std::string> WindowHostShell::focus(std::string_view label) {
    return as_void(impl_->window_op("focus", label));
}
std::expected<void, std::string> WindowHostShell::close(std::string_view label) {
    return as_void(impl_->window_op("close", label));
}
std::expected<void, std::string> WindowHostShell::center(std::string_view label) {
    return as_void(impl_->window_op("center", label));
}
std::expected<void, std::string> WindowHostShell::set_resizable(std::string_view label, bool resizable) {
    return as_void(impl_->window_op("set_resizable", label, resizable));
}
std::expected<void, std::string> WindowHostShell::set_size(std::string_view label, Size size) {
    return as_void(impl_->window_op("set_size", label, size_json(size)));
}
std::expected<void, std::string> WindowHostShell::set_min_size(std::string_view label, std::optional<Size> size) {
    return as_void(impl_->window_op("set_min_size", label, size_json(size)));
}
std::expected<void, std::string> WindowHostShell::set_max_size(std::string_view label, std::optional<Size> size) {
    return as_void(impl_->window_op("set_max_size", label, size_json(size)));
}

std::expected<Size, std::string> WindowHostShell::inner_size_physical(std::string_view label) {
    auto value = impl_->window_op("inner_size_physical", label);
    if (!value) return std::unexpected(value.error());
    auto size = size_from(*value);
    if (!size) return std::unexpected("the window host gave no size");
    return *size;
}

std::expected<double, std::string> WindowHostShell::scale_factor(std::string_view label) {
    auto value = impl_->window_op("scale_factor", label);
    if (!value) return std::unexpected(value.error());
    if (!value->is_number()) return std::unexpected("the window host gave no scale factor");
    return value->get<double>();
}

std::expected<MonitorInfo, std::string> WindowHostShell::current_monitor(std::string_view label) {
    auto value = impl_->window_op("current_monitor", label);
    if (!value) return std::unexpected(value.error());
    return monitor_from(*value);
}

// The program shares the host's display, so it answers this itself: the
// settings window is sized from it before any host runs.
std::expected<MonitorInfo, std::string> WindowHostShell::primary_monitor() { return primary_monitor_info(); }

pid_t WindowHostShell::host_pid() const { return impl_->host ? impl_->host->process.pid() : 0; }

}  // namespace orlavine::platform::linux_backend

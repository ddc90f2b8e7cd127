// The window host: the program's windows, their web views and the web
// engine, in a process of their own so that the program waiting in the tray
// never loads the engine. The program starts it with one end of a socket
// (`--fd N`), sends the shell's description, then window operations, events
// and the answers to the pages' commands; the host sends back the pages'
// commands, its windows' events and requests for embedded files. It ends
// when the program says so or the program's end of the socket closes.

#include <fcntl.h>
#include <glib-unix.h>
#include <gtk/gtk.h>
#include <sys/prctl.h>
#include <unistd.h>

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <map>
#include <string>

#include "core/lib/diag.h"
#include "platform/linux/shell_gtk.h"
#include "platform/linux/window_host.h"
#include "platform/linux/window_host_link.h"

using namespace orlavine;
using namespace orlavine::platform;
using namespace orlavine::platform::linux_backend;
using nlohmann::json;

namespace {

constexpr auto kStartWait = std::chrono::milliseconds(10000);
constexpr auto kFileWait = std::chrono::milliseconds(5000);

struct Host {
    GtkShell shell;
    HostLink* link = nullptr;
    std::int64_t next_id = 1;
    std::map<std::int64_t, Responder> calls;
    bool dispatching = false;
    guint dispatch_idle = 0;

    std::expected<json, std::string> perform(const std::string& op, const std::string& label, const json& args) {
        auto done = [](std::expected<void, std::string> r) -> std::expected<json, std::string> {
            if (!r) return std::unexpected(r.error());
            return json();
        };
        if (op == "create_window") return done(shell.create_window(options_from(args)));
        if (op == "unminimize") return done(shell.unminimize(label));
        if (op == "show") return done(shell.show(label));
        if (op == "focus") return done(shell.focus(label));
        if (op == "close") return done(shell.close(label));
        if (op == "center") return done(shell.center(label));
        if (op == "set_resizable") return done(shell.set_resizable(label, args.is_boolean() && args.get<bool>()));
        if (op == "set_size") return done(shell.set_size(label, size_from(args).value_or(Size{})));
        if (op == "set_min_size") return done(shell.set_min_size(label, size_from(args)));
        if (op == "set_max_size") return done(shell.set_max_size(label, size_from(args)));
        if (op == "inner_size_physical") {
            auto r = shell.inner_size_physical(label);
            if (!r) return std::unexpected(r.error());
            return size_json(*r);
        }
        if (op == "scale_factor") {
            auto r = shell.scale_factor(label);
            if (!r) return std::unexpected(r.error());
            return *r;
        }
        if (op == "current_monitor") {
            auto r = shell.current_monitor(label);
            if (!r) return std::unexpected(r.error());
            return monitor_json(*r);
        }
        return std::unexpected("unknown window operation " + op);
    }

    void handle(HostMessage& message) {
        const json& head = message.head;
        std::string type = text_field(head, "t");
        if (type == "op") {
            auto id = integer_field(head, "id").value_or(0);
            auto outcome = perform(text_field(head, "op"), text_field(head, "label"), any_field(head, "args"));
            link->send(outcome_json("answer", id, outcome));
        } else if (type == "emit") {
            shell.emit(text_field(head, "event"), any_field(head, "payload"));
        } else if (type == "reply") {
            auto it = calls.find(integer_field(head, "id").value_or(0));
            if (it == calls.end()) return;
            Responder responder = it->second;
            calls.erase(it);
            if (auto outcome = outcome_from(head)) {
                responder.resolve(std::move(*outcome));
            } else {
                responder.reject(outcome.error());
            }
        } else if (type == "quit") {
            shell.exit(0);
        }
    }

    void dispatch() {
        if (dispatching) return;
        dispatching = true;
        while (!link->inbox().empty()) {
            HostMessage message = std::move(link->inbox().front());
            link->inbox().pop_front();
            try {
                handle(message);
            } catch (const json::exception& error) {
                diag("window host", std::string("bad message: ") + error.what());
            }
        }
        dispatching = false;
        if (!link->open()) shell.exit(0);
    }

    // Messages taken off the socket while waiting for a file are handled
    // from the loop, in the order they came.
    void schedule_dispatch() {
        if (dispatch_idle || link->inbox().empty()) return;
        dispatch_idle = g_idle_add(
            [](gpointer data) -> gboolean {
                auto* self = static_cast<Host*>(data);
                self->dispatch_idle = 0;
                self->dispatch();
                return G_SOURCE_REMOVE;
            },
            this);
    }

    std::optional<std::string> look_up(std::string_view path) {
        std::int64_t id = next_id++;
        if (!link->send(json{{"t", "file"}, {"id", id}, {"path", std::string(path)}})) return std::nullopt;
        auto found = link->wait_for(
            [id](const HostMessage& m) {
                return text_field(m.head, "t") == "file-answer" && integer_field(m.head, "id") == id;
            },
            nullptr, kFileWait);
        schedule_dispatch();
        if (!found || !flag_field(found->head, "found")) return std::nullopt;
        return std::move(found->body);
    }

    static gboolean on_readable(gint, GIOCondition, gpointer data) {
        auto* self = static_cast<Host*>(data);
        self->link->read_available();
        self->dispatch();
        return self->link->open() ? G_SOURCE_CONTINUE : G_SOURCE_REMOVE;
    }
};

}  // namespace

namespace orlavine::platform::linux_backend {

int window_host_main(int argc, char** argv, const std::function<void(GtkShell&)>& prepare) {
    int fd = -1;
    for (int i = 1; i + 1 < argc; ++i)
        if (std::strcmp(argv[i], "--fd") == 0) fd = std::atoi(argv[i + 1]);
    if (fd < 0) {
        std::fprintf(stderr, "[orlavine] window host: started without --fd\n");
        return 2;
    }
    // The web engine starts its processes from this one: none of them may
    // hold the link (a page that took over its web process would speak for
    // the host) nor anything else this process was given.
    if (close_range(3, ~0U, CLOSE_RANGE_CLOEXEC) != 0) {
        std::error_code error;
        for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd", error)) {
            int open_fd = std::atoi(entry.path().filename().c_str());
            if (open_fd > 2) fcntl(open_fd, F_SETFD, fcntl(open_fd, F_GETFD) | FD_CLOEXEC);
        }
    }
    // Never outlive the program, even when the socket is shared by accident.
    prctl(PR_SET_PDEATHSIG, SIGTERM);
    if (getppid() == 1) return 0;

    HostLink link(fd);
    auto start = link.wait_for([](const HostMessage& m) { return text_field(m.head, "t") == "start"; }, nullptr,
                               kStartWait);
    if (!start) {
        diag("window host", "no description from the program: " + start.error());
        return 1;
    }
    auto host = std::make_unique<Host>();
    host->link = &link;
    ShellConfig config;
    try {
        const json& head = start->head;
        config.product_name = head.value("product_name", "");
        config.identifier = head.value("identifier", "");
        config.content_security_policy = head.value("content_security_policy", "");
        config.windows_that_close_and_drag = head.value("windows_that_close_and_drag", std::vector<std::string>{});
        if (head.value("icon", false)) config.window_icon_png = std::move(start->body);
    } catch (const json::exception& error) {
        link.send(json{{"t", "failed"}, {"error", std::string("bad description: ") + error.what()}});
        return 1;
    }
    config.look_up_file = [h = host.get()](std::string_view path) { return h->look_up(path); };
    if (auto started = host->shell.start(std::move(config)); !started) {
        link.send(json{{"t", "failed"}, {"error", started.error()}});
        return 1;
    }
    host->shell.set_command_handler([h = host.get()](CommandCall& call) {
        std::int64_t id = h->next_id++;
        json head{{"t", "call"}, {"id", id}, {"window", call.window}, {"name", call.name}, {"args", call.args}};
        // The program ends a host that sends more; the page that asked is
        // the one to refuse.
        if (head.dump(-1, ' ', false, json::error_handler_t::replace).size() > kMaxHostHead) {
            call.responder.reject("the command's arguments are too large");
            return true;
        }
        h->calls.emplace(id, call.responder);
        if (!h->link->send(head)) {
            h->calls.erase(id);
            call.responder.reject("the program is gone");
        }
        return true;
    });
    if (prepare) prepare(host->shell);
    if (!link.send(json{{"t", "ready"}})) return 1;
    g_unix_fd_add(fd, static_cast<GIOCondition>(G_IO_IN | G_IO_HUP | G_IO_ERR), &Host::on_readable, host.get());
    host->schedule_dispatch();
    int code = host->shell.run([h = host.get()](const RunEvent& event) {
        switch (event.kind) {
            case RunEvent::Kind::WindowDestroyed:
                h->link->send(json{{"t", "event"}, {"kind", "destroyed"}, {"window", event.window}});
                return false;
            case RunEvent::Kind::ThemeChanged:
                h->link->send(json{{"t", "event"}, {"kind", "theme"}, {"window", event.window}});
                return false;
            case RunEvent::Kind::ExitRequested:
                // The program decides when the host goes: it may have sent
                // a new window already.
                return !event.exit_code.has_value();
            case RunEvent::Kind::EndRequested:
                // The host's own shell takes no signals: it ends with the program.
                return false;
        }
        return false;
    });
    // The engine's teardown is of no use to anyone once the windows are gone.
    std::fflush(nullptr);
    _exit(code);
}

}  // namespace orlavine::platform::linux_backend

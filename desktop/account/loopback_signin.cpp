#include "desktop/account/loopback_signin.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <system_error>
#include <utility>
#include <vector>

#include "core/api/http.h"
#include "core/api/service_calls.h"
#include "core/lib/fatal.h"
#include "desktop/account/account.h"
#include "desktop/account/pkce.h"
#include "desktop/base/api_client_builder.h"
#include "desktop/base/service_texts.h"
#include "desktop/system/page_opener.h"
#include "desktop/system/uninstall_report.h"
#include "desktop/windows/settings_window.h"
#include "platform/platform.h"

namespace orlavine::desktop {

namespace {

using SteadyClock = std::chrono::steady_clock;

std::string system_error_text(int error) { return std::system_category().message(error); }

// A file descriptor that is closed with its owner.
class Fd {
public:
    Fd() = default;
    explicit Fd(int fd) : fd_(fd) {}
    Fd(Fd&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
    Fd& operator=(Fd&& other) noexcept {
        if (this != &other) {
            reset();
            fd_ = std::exchange(other.fd_, -1);
        }
        return *this;
    }
    ~Fd() { reset(); }
    int get() const { return fd_; }
    explicit operator bool() const { return fd_ >= 0; }
    void reset() {
        if (fd_ >= 0) ::close(fd_);
        fd_ = -1;
    }

private:
    int fd_ = -1;
};

}  // namespace

std::string html_escape(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (char c : text) {
        switch (c) {
        case '&':
            out += "&amp;";
            break;
        case '<':
            out += "&lt;";
            break;
        case '>':
            out += "&gt;";
            break;
        default:
            out += c;
        }
    }
    return out;
}

std::string http_response(int status, std::string_view body) {
    const char* reason = status == 200 ? "OK" : status == 400 ? "Bad Request" : "Not Found";
    std::string out = "HTTP/1.1 " + std::to_string(status) + " " + reason + "\r\n";
    out += "Content-Type: text/html; charset=utf-8\r\n";
    out += "Content-Length: " + std::to_string(body.size()) + "\r\n";
    out += "Cache-Control: no-store\r\n";
    out += "Connection: close\r\n\r\n";
    out += body;
    return out;
}

std::string success_page(std::string_view title, std::string_view text) {
    std::string t = html_escape(title);
    return "<!doctype html><meta charset=utf-8><title>" + t +
           "</title><style>body{background:#1d1e26;color:#c9cad2;font:16px/1.5 system-ui,sans-serif;display:flex;"
           "align-items:center;justify-content:center;min-height:90vh}div{max-width:420px;text-align:center}"
           "h1{color:#ecedf2;font-size:20px;font-weight:500}</style><div><h1>" +
           t + "</h1><p>" + html_escape(text) + "</p></div>";
}

std::string failure_page(std::string_view title, std::string_view text) {
    return "<!doctype html><meta charset=utf-8><title>" + html_escape(title) +
           "</title><style>body{background:#1d1e26;color:#f0c0c4;font:16px/1.5 system-ui,sans-serif;display:flex;"
           "align-items:center;justify-content:center;min-height:90vh}</style><p>" +
           html_escape(text) + "</p>";
}

std::string google_start_address(const core::ApiClient& client, std::uint16_t port, std::string_view state,
                                 std::string_view challenge) {
    // The device id comes from the settings file; a stray "&" or "#" in it
    // must not add to or cut the start address.
    std::string path = "/auth/app/google/start?port=" + std::to_string(port) + "&state=" + std::string(state) +
                       "&challenge=" + std::string(challenge) + "&device=" + percent_encode(client.device_id);
    return core::api_url(client.base_url, path);
}

// One sign-in's own cancel: a flag, and an event its wait polls beside the
// listener so that a cancel wakes it at once.
class SignInTicket {
public:
    explicit SignInTicket(std::uint16_t port) : port(port), wake_(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {
        if (!wake_) fatal("sign-in wake event: " + system_error_text(errno));
    }
    void cancel() {
        cancelled_.store(true);
        std::uint64_t one = 1;
        (void)!::write(wake_.get(), &one, sizeof one);
    }
    bool cancelled() const { return cancelled_.load(); }
    int wake_fd() const { return wake_.get(); }

    const std::uint16_t port;

private:
    std::atomic<bool> cancelled_{false};
    Fd wake_;
};

void LoopbackSignins::cancel() {
    std::uint16_t old = port_.exchange(0);
    if (old == 0) return;
    std::shared_ptr<SignInTicket> waiting;
    {
        std::lock_guard guard(mutex_);
        if (current_ && current_->port == old) waiting = current_;
    }
    if (waiting) waiting->cancel();
}

std::shared_ptr<SignInTicket> LoopbackSignins::begin(std::uint16_t port) {
    auto ticket = std::make_shared<SignInTicket>(port);
    std::shared_ptr<SignInTicket> older;
    {
        std::lock_guard guard(mutex_);
        older = std::exchange(current_, ticket);
        port_.store(port);
    }
    if (older) older->cancel();
    return ticket;
}

void LoopbackSignins::end(const std::shared_ptr<SignInTicket>& ticket) {
    std::uint16_t own = ticket->port;
    port_.compare_exchange_strong(own, 0);
    std::lock_guard guard(mutex_);
    if (current_ == ticket) current_.reset();
}

LoopbackSignins& loopback_signins() {
    static auto* signins = new LoopbackSignins();
    return *signins;
}

namespace {

// A listener on 127.0.0.1 only, at a port the system picks.
std::expected<Fd, std::string> open_listener() {
    Fd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
    if (!fd) return std::unexpected(system_error_text(errno));
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = 0;
    if (::bind(fd.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0)
        return std::unexpected(system_error_text(errno));
    if (::listen(fd.get(), static_cast<int>(kMaxOpenRequests)) != 0) return std::unexpected(system_error_text(errno));
    return fd;
}

std::expected<std::uint16_t, std::string> local_port(const Fd& listener) {
    sockaddr_in addr{};
    socklen_t len = sizeof addr;
    if (::getsockname(listener.get(), reinterpret_cast<sockaddr*>(&addr), &len) != 0)
        return std::unexpected(system_error_text(errno));
    return ntohs(addr.sin_port);
}

// Writes the answer within the deadline, then ends the connection in order:
// our side is shut down first and whatever the client sent beyond its head is
// read away, so closing does not reset the connection under the page.
void answer_and_close(Fd connection, int status, std::string_view body, SteadyClock::time_point deadline) {
    std::string bytes = http_response(status, body);
    std::size_t sent = 0;
    while (sent < bytes.size()) {
        ssize_t n = ::send(connection.get(), bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
        if (n > 0) {
            sent += static_cast<std::size_t>(n);
            continue;
        }
        if (n < 0 && errno == EINTR) continue;
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
            auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - SteadyClock::now()).count();
            if (left <= 0) break;
            pollfd p{connection.get(), POLLOUT, 0};
            if (::poll(&p, 1, static_cast<int>(left)) < 0 && errno != EINTR) break;
            continue;
        }
        break;  // the browser went away: nothing to tell it
    }
    ::shutdown(connection.get(), SHUT_WR);
    char scratch[1024];
    while (::recv(connection.get(), scratch, sizeof scratch, MSG_DONTWAIT) > 0) {
    }
}

// One request being read.
struct Request {
    Fd fd;
    RequestHead head;
    SteadyClock::time_point deadline;
};

// Reads what has arrived. Ready once the head is complete (blank line) or the
// client ended its side after sending something.
HeadState read_some(Request& request) {
    char buffer[4096];
    while (true) {
        ssize_t n = ::recv(request.fd.get(), buffer, sizeof buffer, 0);
        if (n < 0) {
            if (errno == EINTR) continue;
            if (errno == EAGAIN || errno == EWOULDBLOCK) return HeadState::More;
            return HeadState::Drop;
        }
        if (n == 0) return request.head.line.empty() ? HeadState::Drop : HeadState::Ready;
        if (auto state = take_request_bytes(request.head, std::string_view(buffer, static_cast<std::size_t>(n)));
            state != HeadState::More)
            return state;
    }
}

struct WaitEnd {
    enum Kind { Cancelled, Stopped, Redirect } kind = Cancelled;
    std::string error{};       // Stopped
    Fd connection{};           // Redirect: the browser, still waiting for its page
    SteadyClock::time_point deadline{};
    RedirectQuery query{};     // Redirect
};

bool accept_error_passes(int error) {
    return error == EINTR || error == ECONNABORTED || error == EPROTO || error == EPERM || error == ENETDOWN ||
           error == ENOPROTOOPT || error == EHOSTDOWN || error == ENONET || error == EHOSTUNREACH ||
           error == EOPNOTSUPP || error == ENETUNREACH;
}

// Serves the listener until a redirect to "/done?" arrives, the sign-in is
// cancelled or replaced, the give-up time passes, or accepting fails. Requests
// are read side by side, so a client that sends nothing, or one byte at a
// time, holds up no other; each is dropped when its own time is up.
WaitEnd wait_for_redirect(const Fd& listener, const SignInTicket& ticket, const LoopbackTiming& timing) {
    const auto give_up_at = SteadyClock::now() + timing.give_up;
    std::vector<Request> reading;
    while (true) {
        auto now = SteadyClock::now();
        if (ticket.cancelled() || now >= give_up_at) return {};
        std::erase_if(reading, [now](const Request& r) { return r.deadline <= now; });

        std::vector<pollfd> fds;
        fds.push_back({ticket.wake_fd(), POLLIN, 0});
        fds.push_back({listener.get(), POLLIN, 0});
        auto wake_at = give_up_at;
        for (const auto& r : reading) {
            fds.push_back({r.fd.get(), POLLIN, 0});
            wake_at = std::min(wake_at, r.deadline);
        }
        auto wait_ms = std::chrono::ceil<std::chrono::milliseconds>(wake_at - now).count();
        int ready = ::poll(fds.data(), fds.size(), static_cast<int>(std::clamp<long long>(wait_ms, 0, 60'000)));
        if (ready < 0) {
            if (errno == EINTR) continue;
            return {.kind = WaitEnd::Stopped, .error = system_error_text(errno)};
        }
        if (fds[0].revents != 0) return {};

        // Requests first: the ones that arrived earlier are answered first.
        for (std::size_t i = reading.size(); i-- > 0;) {
            if (fds[i + 2].revents == 0) continue;
            HeadState state = read_some(reading[i]);
            if (state == HeadState::More) continue;
            Request request = std::move(reading[i]);
            reading.erase(reading.begin() + static_cast<std::ptrdiff_t>(i));
            if (state == HeadState::Drop) continue;
            std::string_view line = std::string_view(request.head.line).substr(0, request.head.line.find('\n'));
            if (!core::valid_utf8(line)) continue;
            auto query = redirect_query(line);
            if (!query) {
                answer_and_close(std::move(request.fd), 404, "", request.deadline);
                continue;
            }
            return {.kind = WaitEnd::Redirect,
                    .connection = std::move(request.fd),
                    .deadline = request.deadline,
                    .query = std::move(*query)};
        }

        if (fds[1].revents != 0) {
            for (std::size_t taken = 0; taken < kMaxOpenRequests; ++taken) {
                Fd connection(::accept4(listener.get(), nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC));
                if (connection) {
                    // A full house makes room by dropping the connection that
                    // has waited longest: a browser sends its redirect at once,
                    // so idle connections cannot keep it out.
                    if (reading.size() >= kMaxOpenRequests) reading.erase(reading.begin());
                    reading.push_back({.fd = std::move(connection),
                                       .head = {},
                                       .deadline = SteadyClock::now() + timing.request_read});
                    continue;
                }
                int error = errno;
                if (error == EAGAIN || error == EWOULDBLOCK) break;
                if (accept_error_passes(error)) continue;
                return {.kind = WaitEnd::Stopped, .error = system_error_text(error)};
            }
        }
    }
}

}  // namespace

std::expected<nlohmann::json, std::string> google_sign_in(LoopbackSignins& signins, const GoogleSignInPorts& ports,
                                                          const LoopbackTiming& timing) {
    auto listener = open_listener();
    if (!listener) return std::unexpected(ports.translate("desktop.error.signInStart", {{"error", listener.error()}}));
    auto port = local_port(*listener);
    if (!port) return std::unexpected(port.error());

    const std::string verifier = pkce_verifier();
    const std::string challenge = pkce_challenge(verifier);
    const std::string state = sign_in_state();

    std::string address = google_start_address(ports.client(), *port, state, challenge);
    // The listener closes on the way out: no redirect can come without a browser.
    if (auto opened = ports.open_page(address); !opened)
        return std::unexpected(ports.translate("desktop.error.browser", {{"error", opened.error()}}));

    auto ticket = signins.begin(*port);
    WaitEnd end = wait_for_redirect(*listener, *ticket, timing);
    signins.end(ticket);
    // No further browser connection is taken from here on.
    listener->reset();

    switch (end.kind) {
    case WaitEnd::Cancelled:
        return std::unexpected("cancelled");
    case WaitEnd::Stopped:
        return std::unexpected(ports.translate("desktop.error.signInStopped", {{"error", end.error}}));
    case WaitEnd::Redirect:
        break;
    }

    auto fail_page = [&] {
        return failure_page(ports.translate("signin.failed.title", {}), ports.translate("signin.failed.textApp", {}));
    };
    // The browser keeps waiting for its page while the code is exchanged, so
    // that it says "signed in" only when that is true; its own time limit
    // starts again for the exchange.
    auto answer_deadline = [&] { return SteadyClock::now() + timing.request_read; };
    if (!redirect_valid(end.query, state)) {
        answer_and_close(std::move(end.connection), 400, fail_page(), end.deadline);
        return std::unexpected(ports.translate("desktop.error.signInMismatch", {}));
    }

    auto signed_in = core::google_exchange(ports.client(), *end.query.code, verifier, timing.api);
    if (!signed_in) {
        answer_and_close(std::move(end.connection), 400, fail_page(), answer_deadline());
        return std::unexpected(ports.map_error(signed_in.error()));
    }
    answer_and_close(std::move(end.connection), 200,
                     success_page(ports.translate("signin.ok.title", {}), ports.translate("signin.ok.textApp", {})),
                     answer_deadline());
    ports.complete(*signed_in);
    ports.focus_settings();
    return std::move(signed_in->user);
}

GoogleSignInPorts default_google_sign_in_ports() {
    return {
        .client = [] { return api_client(); },
        .open_page = [](const std::string& address) { return open_page(address); },
        .complete =
            [](const core::SignedIn& signed_in) {
                complete_sign_in(signed_in.token, signed_in.user, signed_in.language);
            },
        .focus_settings =
            [] {
                auto& shell = platform::shell();
                shell.run_on_main([&shell] {
                    if (auto window = settings_window(shell)) (void)shell.focus(*window);
                });
            },
        .translate = [](std::string_view key, const TranslationArgs& args) { return translate(key, args); },
        .map_error = [](const core::ApiError& error) { return map_service_error(error); },
    };
}

}  // namespace orlavine::desktop

/*
 * Opens a WebSocket over plain TCP or TLS with Boost.Beast, each socket on its own io_context. The
 * calling thread runs that context one step at a time against a deadline, so nothing moves between
 * calls. connect_websocket parses the URL, then resolves, connects, does the TLS and WebSocket
 * handshakes and follows up to three redirects, each hop on a fresh Impl under one overall
 * deadline. read keeps one read pending across calls, and a control callback notes the peer's
 * Close. A step that runs out of time breaks the connection off, so later calls fail at once.
 */
#include "core/stream/stream_socket.h"

#include <algorithm>
#include <atomic>
#include <cctype>
#include <optional>
#include <variant>

#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>

#include "core/api/builtin_roots.h"
#include "core/api/http.h"
#include "core/lib/spawn.h"

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;
using error_code = boost::system::error_code;
using Deadline = std::chrono::steady_clock::time_point;

namespace orlavine::core {

namespace {

// Counts Impl objects alive, for stream_live_sockets.
std::atomic<int> live_sockets{0};

// The fourth redirect within one attempt fails it.
constexpr int max_redirects = 3;

struct ParsedUrl {
    bool secure = false;
    std::string host;         // without brackets
    std::string port;
    std::string host_header;  // the authority without user information
    std::string target;       // path and query
};

// The unsigned char cast keeps tolower defined for bytes above 127.
std::string lower(std::string_view text) {
    std::string out(text);
    for (auto& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return out;
}

std::expected<ParsedUrl, std::string> parse_ws_url(std::string_view url) {
    auto scheme_end = url.find("://");
    if (scheme_end == std::string_view::npos) return std::unexpected("invalid URL");
    ParsedUrl out;
    auto scheme = lower(url.substr(0, scheme_end));
    if (scheme == "ws") {
        // Default ports, replaced below when the URL names one.
        out.port = "80";
    } else if (scheme == "wss") {
        out.secure = true;
        out.port = "443";
    } else {
        return std::unexpected("unsupported URL scheme");
    }
    auto rest = url.substr(scheme_end + 3);
    auto authority_end = std::min(rest.find_first_of("/?#"), rest.size());
    auto authority = rest.substr(0, authority_end);
    auto target = rest.substr(authority_end);
    target = target.substr(0, target.find('#'));
    out.target = target.empty() || target.front() != '/' ? "/" + std::string(target) : std::string(target);

    // Only what follows the last @ is kept, so user information reaches neither the Host header
    // nor the resolver.
    if (auto at = authority.rfind('@'); at != std::string_view::npos) authority = authority.substr(at + 1);
    out.host_header = std::string(authority);
    std::string_view port;
    if (!authority.empty() && authority.front() == '[') {
        auto close = authority.find(']');
        if (close == std::string_view::npos) return std::unexpected("invalid URL");
        out.host = std::string(authority.substr(1, close - 1));
        auto after = authority.substr(close + 1);
        if (!after.empty()) {
            if (after.front() != ':') return std::unexpected("invalid URL");
            port = after.substr(1);
        }
    } else if (auto colon = authority.rfind(':'); colon != std::string_view::npos) {
        out.host = std::string(authority.substr(0, colon));
        port = authority.substr(colon + 1);
    } else {
        out.host = std::string(authority);
    }
    if (out.host.empty()) return std::unexpected("URL has no host");
    if (!port.empty()) {
        // At most five digits go to stoi, so the conversion cannot overflow, and the value must
        // then lie between 1 and 65535.
        bool digits = port.size() <= 5 && std::all_of(port.begin(), port.end(), [](char c) { return c >= '0' && c <= '9'; });
        if (!digits || std::stoi(std::string(port)) < 1 || std::stoi(std::string(port)) > 65535) {
            return std::unexpected("invalid port in URL");
        }
        out.port = std::string(port);
    }
    return out;
}

// The URL a redirect leads to. http and https locations name the same
// endpoints as ws and wss.
std::expected<std::string, std::string> redirect_url(const ParsedUrl& from, std::string_view location) {
    std::string own_scheme = from.secure ? "wss" : "ws";
    std::string next;
    if (auto scheme_end = location.find("://"); scheme_end != std::string_view::npos) {
        auto scheme = lower(location.substr(0, scheme_end));
        // Only http and https are mapped; any other scheme reaches parse_ws_url unchanged and is
        // refused there unless it is ws or wss.
        if (scheme == "http") scheme = "ws";
        if (scheme == "https") scheme = "wss";
        next = scheme + std::string(location.substr(scheme_end));
    } else if (location.starts_with("//")) {
        // A scheme-relative location keeps the current scheme.
        next = own_scheme + ":" + std::string(location);
    } else if (location.starts_with("/")) {
        // An absolute path keeps the current host and port.
        next = own_scheme + "://" + from.host_header + std::string(location);
    } else {
        // A bare relative location replaces the last segment of the current path, and the query is
        // dropped; for example, target /a/b?q with location c gives /a/c.
        auto path = from.target.substr(0, from.target.find('?'));
        next = own_scheme + "://" + from.host_header + path.substr(0, path.rfind('/') + 1) + std::string(location);
    }
    auto parsed = parse_ws_url(next);
    if (!parsed) return std::unexpected(parsed.error());
    // The start message carries the session token: never let a redirect take
    // it off an encrypted connection.
    if (from.secure && !parsed->secure) return std::unexpected("redirect from wss to ws refused");
    return next;
}

bool is_redirect(unsigned status) {
    return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

struct OpState {
    bool done = false;
    error_code ec;
};

// The handler shares ownership of the state it writes, so a completion that runs after the waiting
// call has returned still writes live memory.
auto completion(const std::shared_ptr<OpState>& op) {
    return [op](error_code ec, auto&&...) {
        op->done = true;
        op->ec = ec;
    };
}

// Runs the context until `ready` holds or the deadline passes. A pending
// operation is left as it stands when time runs out.
template <typename Ready>
bool drive_until(asio::io_context& ioc, Ready ready, Deadline deadline) {
    // A context that ran out of work or stopped runs nothing more until it is restarted.
    ioc.restart();
    while (!ready()) {
        // run_one_until returns 0 once the deadline passes or no work is left; then the condition
        // alone decides.
        if (ioc.run_one_until(deadline) == 0) return ready();
    }
    return true;
}

bool drive(asio::io_context& ioc, const OpState& op, Deadline deadline) {
    return drive_until(ioc, [&] { return op.done; }, deadline);
}

using PlainWs = websocket::stream<tcp::socket>;
using TlsWs = websocket::stream<asio::ssl::stream<tcp::socket>>;

}  // namespace

struct StreamSocket::Impl {
    // Declared first so that it is destroyed last.
    asio::io_context ioc;
    // Each socket has its own client TLS context, so the roots added in open_connection affect
    // only this connection.
    asio::ssl::context tls{asio::ssl::context::tls_client};
    tcp::resolver resolver{ioc};
    // At most one of plain and secure is engaged; with_ws and lowest use whichever it is.
    std::optional<PlainWs> plain;
    std::optional<TlsWs> secure;
    beast::flat_buffer buffer;
    // The read in progress, kept across calls so that a timed-out read is resumed rather than
    // started again; Beast allows only one read at a time.
    std::shared_ptr<OpState> pending_read;
    // Set by break_off; every later read or send then fails at once, and close returns.
    bool broken = false;
    // The peer's Close frame has arrived (set by the control callback).
    bool close_seen = false;
    // How long the peer may take to drop the connection after its Close.
    Clock::duration close_limit = std::chrono::seconds(1);

    Impl() { ++live_sockets; }
    ~Impl() {
        // Runs the cancelled handlers while the members they touch still exist.
        break_off();
        --live_sockets;
    }

    tcp::socket& lowest() {
        // Valid only once plain or secure is engaged.
        return plain ? beast::get_lowest_layer(*plain) : beast::get_lowest_layer(*secure);
    }

    template <typename F>
    void with_ws(F&& f) {
        if (plain) {
            f(*plain);
        } else if (secure) {
            f(*secure);
        }
    }

    // Closes the TCP connection and lets every cancelled operation finish,
    // so that no handler runs after this object is gone.
    void break_off() {
        broken = true;
        resolver.cancel();
        if (plain || secure) {
            error_code ignored;
            lowest().close(ignored);
        }
        ioc.restart();
        // Gives the cancelled resolve and socket operations up to one second to deliver their
        // aborted completions.
        ioc.run_for(std::chrono::seconds(1));
    }
};

StreamSocket::StreamSocket(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
StreamSocket::~StreamSocket() = default;

std::expected<SocketMessage, SocketReadError> StreamSocket::read(Clock::duration limit) {
    auto& s = *impl_;
    // Reported as a failure that is not a time-out, so callers treat the connection as lost.
    if (s.broken) return std::unexpected(SocketReadError{false, "connection broken"});
    // A new read starts only when none is pending; otherwise the read left by a time-out is driven
    // further and keeps any partly received message.
    if (!s.pending_read) {
        s.pending_read = std::make_shared<OpState>();
        s.with_ws([&](auto& ws) { ws.async_read(s.buffer, completion(s.pending_read)); });
    }
    const auto& pending = *s.pending_read;
    // Waiting also stops as soon as a Close frame arrives, even though the pending read has not
    // completed.
    if (!drive_until(s.ioc, [&] { return pending.done || s.close_seen; }, std::chrono::steady_clock::now() + limit)) {
        return std::unexpected(SocketReadError{true, "timed out"});
    }
    if (s.close_seen) {
        // The read completes only once the peer has dropped the connection
        // after its Close, which a peer may never do; the Close alone decides
        // and is reported at once. The read stays pending for close(), which
        // gives the peer its time to finish.
        return SocketMessage{SocketMessage::Kind::Close, {}};
    }
    auto op = std::move(s.pending_read);
    s.pending_read.reset();
    // A read that ends with closed after the Close handshake is reported as a Close as well.
    if (op->ec == websocket::error::closed) return SocketMessage{SocketMessage::Kind::Close, {}};
    if (op->ec) return std::unexpected(SocketReadError{false, op->ec.message()});
    SocketMessage message;
    bool text = false;
    s.with_ws([&](auto& ws) { text = ws.got_text(); });
    message.kind = text ? SocketMessage::Kind::Text : SocketMessage::Kind::Binary;
    message.data = beast::buffers_to_string(s.buffer.data());
    // The buffer is emptied so the next message starts clean.
    s.buffer.consume(s.buffer.size());
    return message;
}

namespace {

std::expected<void, std::string> send_message(StreamSocket::Impl& s, bool text, asio::const_buffer data,
                                              Clock::duration limit) {
    if (s.broken) return std::unexpected("connection broken");
    auto op = std::make_shared<OpState>();
    s.with_ws([&](auto& ws) {
        // The frame type is set on each send, so text and binary messages can alternate.
        ws.text(text);
        ws.async_write(data, completion(op));
    });
    if (!drive(s.ioc, *op, std::chrono::steady_clock::now() + limit)) {
        // A timed-out write breaks the connection off, so the next read fails and the session
        // reconnects.
        s.break_off();
        return std::unexpected("timed out");
    }
    if (op->ec) return std::unexpected(op->ec.message());
    return {};
}

}  // namespace

std::expected<void, std::string> StreamSocket::send_text(std::string_view text, Clock::duration limit) {
    return send_message(*impl_, true, asio::buffer(text.data(), text.size()), limit);
}

std::expected<void, std::string> StreamSocket::send_binary(std::span<const std::uint8_t> bytes, Clock::duration limit) {
    return send_message(*impl_, false, asio::buffer(bytes.data(), bytes.size()), limit);
}

bool StreamSocket::peer_closed() const { return impl_->close_seen; }

void StreamSocket::close(Clock::duration limit) {
    auto& s = *impl_;
    // break_off has already closed the TCP connection.
    if (s.broken) return;
    if (s.close_seen) {
        // Our answering Close went out with the read that saw the peer's;
        // what is left is the peer dropping the connection.
        if (s.pending_read && !drive(s.ioc, *s.pending_read, std::chrono::steady_clock::now() + limit)) s.break_off();
        s.pending_read.reset();
        return;
    }
    auto op = std::make_shared<OpState>();
    // async_close sends our Close and waits for the peer's answer; if that takes longer than
    // limit, the connection is broken off instead.
    s.with_ws([&](auto& ws) { ws.async_close(websocket::close_reason(websocket::close_code::none), completion(op)); });
    if (!drive(s.ioc, *op, std::chrono::steady_clock::now() + limit)) s.break_off();
}

namespace {

struct Opened {};
struct Redirect {
    std::string location;
};
using HandshakeOutcome = std::variant<Opened, Redirect, std::string>;

// One step of the opening; a step that runs out of time breaks the attempt off.
std::optional<std::string> finish_step(StreamSocket::Impl& s, const OpState& op, Deadline deadline) {
    if (!drive(s.ioc, op, deadline)) {
        s.break_off();
        return "timed out";
    }
    // A step that finished in time may still have failed; its error text becomes the attempt's
    // failure.
    if (op.ec) return op.ec.message();
    return std::nullopt;
}

HandshakeOutcome open_connection(StreamSocket::Impl& s, const ParsedUrl& url, const std::string& user_agent,
                                 Deadline deadline) {
    if (url.secure) {
        // The built-in roots only; the system store is never consulted.
        if (auto loaded = add_trusted_roots(s.tls.native_handle()); !loaded) return loaded.error();
        // Made after the roots are loaded into the context it uses.
        s.secure.emplace(s.ioc, s.tls);
    } else {
        s.plain.emplace(s.ioc);
    }

    auto op = std::make_shared<OpState>();
    // The resolver may finish on its own thread after a time-out: the handler owns what it writes.
    auto addresses = std::make_shared<tcp::resolver::results_type>();
    s.resolver.async_resolve(url.host, url.port, [op, addresses](error_code ec, tcp::resolver::results_type found) {
        op->done = true;
        op->ec = ec;
        *addresses = std::move(found);
    });
    // Resolve, connect and both handshakes all count against the single deadline of the attempt.
    if (auto failed = finish_step(s, *op, deadline)) return *failed;

    op = std::make_shared<OpState>();
    // Tries each resolved address in turn until one connects.
    asio::async_connect(s.lowest(), *addresses, completion(op));
    if (auto failed = finish_step(s, *op, deadline)) return *failed;
    error_code ignored;
    // Small frames go out without Nagle's delay; failing to set the option is not an error.
    s.lowest().set_option(tcp::no_delay(true), ignored);

    if (s.secure) {
        auto& tls_stream = s.secure->next_layer();
        tls_stream.set_verify_mode(asio::ssl::verify_peer);
        // The server certificate must match the URL host.
        tls_stream.set_verify_callback(asio::ssl::host_name_verification(url.host));
        error_code not_address;
        // SNI is sent only for a host name; a literal IP address parses without error and gets
        // none.
        asio::ip::make_address(url.host, not_address);
        if (not_address && !SSL_set_tlsext_host_name(tls_stream.native_handle(), url.host.c_str())) {
            return "TLS server name could not be set";
        }
        op = std::make_shared<OpState>();
        tls_stream.async_handshake(asio::ssl::stream_base::client, completion(op));
        if (auto failed = finish_step(s, *op, deadline)) return *failed;
    }

    auto response = std::make_shared<websocket::response_type>();
    op = std::make_shared<OpState>();
    s.with_ws([&](auto& ws) {
        // Our own limits apply; no pings of Beast's own.
        ws.set_option(websocket::stream_base::timeout{websocket::stream_base::none(), websocket::stream_base::none(), false});
        ws.set_option(websocket::stream_base::decorator(
            [user_agent](websocket::request_type& request) { request.set(http::field::user_agent, user_agent); }));
        // Marks the peer's Close as soon as its frame is read, before the read itself completes.
        ws.control_callback([&s](websocket::frame_type kind, beast::string_view) {
            if (kind == websocket::frame_type::close) s.close_seen = true;
        });
        // The response stays shared with the handler, so its status and Location can be read after
        // a declined upgrade.
        ws.async_handshake(*response, url.host_header, url.target, [op, response](error_code ec) {
            op->done = true;
            op->ec = ec;
        });
    });
    if (!drive(s.ioc, *op, deadline)) {
        s.break_off();
        return std::string("timed out");
    }
    // A declined upgrade is a plain HTTP answer: a redirect status with a Location is followed,
    // and anything else fails with its status, for example "HTTP status 401".
    if (op->ec == websocket::error::upgrade_declined) {
        auto status = response->result_int();
        auto location = response->find(http::field::location);
        if (is_redirect(status) && location != response->end()) return Redirect{std::string(location->value())};
        return "HTTP status " + std::to_string(status);
    }
    if (op->ec) return op->ec.message();
    return Opened{};
}

}  // namespace

std::expected<std::unique_ptr<StreamSocket>, std::string> connect_websocket(const std::string& url,
                                                                            const std::string& user_agent,
                                                                            const StreamTiming& timing) {
    // One deadline covers every redirect hop, not each connection separately.
    auto deadline = std::chrono::steady_clock::now() + timing.attempt_limit;
    auto parsed = parse_ws_url(url);
    if (!parsed) return std::unexpected(parsed.error());
    // The user agent is checked before any connection is made.
    if (!valid_header_value(user_agent)) return std::unexpected("bad user agent");
    for (int redirects = 0;; ++redirects) {
        // Each hop gets a fresh Impl; the one left by a redirect is destroyed at the end of the
        // loop turn, which breaks its connection off.
        auto impl = std::make_unique<StreamSocket::Impl>();
        impl->close_limit = timing.close_limit;
        auto outcome = open_connection(*impl, *parsed, user_agent, deadline);
        if (std::holds_alternative<Opened>(outcome)) return std::make_unique<StreamSocket>(std::move(impl));
        if (auto* failure = std::get_if<std::string>(&outcome)) return std::unexpected(*failure);
        // Three redirects are followed: redirects is 3 when the fourth answer is a redirect.
        if (redirects == max_redirects) return std::unexpected("too many redirects");
        // Resolved and checked against the URL of this hop, so a move from wss to ws is refused at
        // any hop.
        auto next = redirect_url(*parsed, std::get<Redirect>(outcome).location);
        if (!next) return std::unexpected(next.error());
        parsed = parse_ws_url(*next);
    }
}

std::string stream_url(std::string_view base_url) {
    while (base_url.ends_with('/')) base_url.remove_suffix(1);
    std::string url;
    if (base_url.starts_with("https://")) {
        url = "wss://" + std::string(base_url.substr(8));
    } else if (base_url.starts_with("http://")) {
        url = "ws://" + std::string(base_url.substr(7));
    } else {
        url = std::string(base_url);
    }
    return url + "/v1/transcribe/stream";
}

int stream_live_sockets() { return live_sockets.load(); }

void close_in_background(std::unique_ptr<StreamSocket> socket, Clock::duration limit) {
    // A null socket is ignored.
    if (!socket) return;
    // The close and the socket's destruction both happen on the detached thread, so the caller
    // never waits for the peer.
    spawn_detached("stream close", [socket = std::move(socket), limit]() mutable {
        socket->close(limit);
        socket.reset();
    });
}

}  // namespace orlavine::core

// GCC 12 with the sanitizers reports a false "maybe uninitialized" inside
// Beast's parser; the state at the header's lines decides, hence the span.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#include "tests/fake_service/fake_service.h"

#include <zlib.h>

#include <algorithm>
#include <stdexcept>

#include <boost/beast/http/read.hpp>
#include <boost/beast/http/parser.hpp>
#pragma GCC diagnostic pop

namespace orlavine::service_fake {

namespace beast = boost::beast;
namespace http = beast::http;
using nlohmann::json;

namespace {

// Each char goes through unsigned char before std::tolower, since a negative char value is
// undefined input there.
std::string lower(std::string_view s) {
    std::string out(s);
    std::transform(out.begin(), out.end(), out.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return out;
}

std::string to_std(beast::string_view s) { return std::string(s.data(), s.size()); }

// Any code not listed gets the generic phrase, e.g. 418 yields "HTTP/1.1 418 Status"; the number
// is always sent as given.
const char* reason_phrase(std::uint16_t status) {
    switch (status) {
        case 200: return "OK";
        case 201: return "Created";
        case 204: return "No Content";
        case 301: return "Moved Permanently";
        case 302: return "Found";
        case 307: return "Temporary Redirect";
        case 400: return "Bad Request";
        case 401: return "Unauthorized";
        case 402: return "Payment Required";
        case 403: return "Forbidden";
        case 404: return "Not Found";
        case 405: return "Method Not Allowed";
        case 413: return "Payload Too Large";
        case 429: return "Too Many Requests";
        case 500: return "Internal Server Error";
        case 502: return "Bad Gateway";
        case 503: return "Service Unavailable";
        default: return "Status";
    }
}

// The match is case-insensitive and by substring, so "WebSocket" or "websocket, h2c" both count as
// an upgrade.
bool is_upgrade(const UpgradeRequest& req) {
    auto it = req.find(http::field::upgrade);
    return it != req.end() && lower(to_std(it->value())).find("websocket") != std::string::npos;
}

// Every field but state is fixed, so tests can compare whole quota objects.
json quota(std::string_view state) {
    return {{"state", state},
            {"percent_remaining", 100},
            {"cycle_renews_at", "2030-01-01T00:00:00Z"},
            {"free_month_enabled", true},
            {"free_month_used", false}};
}

json test_user() {
    return {{"email", "person@example.com"}, {"name", "Test Person"},
            {"picture_url", "https://pictures.example.com/person.png"}};
}

// The parts of a multipart/form-data body: name → content. Empty when the
// body does not follow the form's framing.
std::optional<std::map<std::string, std::string>> form_parts(const ReceivedRequest& r) {
    auto type = r.header("Content-Type");
    if (!type) return std::nullopt;
    const std::string marker = "boundary=";
    auto at = type->find(marker);
    // The media type is compared case-insensitively as a prefix; the boundary is the rest of the
    // header value after "boundary=".
    if (lower(*type).rfind("multipart/form-data", 0) != 0 || at == std::string::npos) return std::nullopt;
    std::string boundary = type->substr(at + marker.size());
    // RFC 2046 limits a boundary to 70 characters.
    if (boundary.empty() || boundary.size() > 70) return std::nullopt;
    const std::string& body = r.body;
    const std::string first = "--" + boundary + "\r\n";
    const std::string last = "\r\n--" + boundary + "--\r\n";
    const std::string between = "\r\n--" + boundary + "\r\n";
    // The body must open with the first delimiter and end with the closing delimiter, including
    // its trailing CRLF, or nothing is parsed.
    if (body.rfind(first, 0) != 0) return std::nullopt;
    if (body.size() < first.size() + last.size() ||
        body.compare(body.size() - last.size(), last.size(), last) != 0) {
        return std::nullopt;
    }
    std::map<std::string, std::string> parts;
    std::size_t pos = first.size();
    std::size_t end = body.size() - last.size();
    // With boundary "b", body "--b\r\n" + head + "\r\n\r\nXYZ\r\n--b--\r\n" gives pos 5, no inner
    // delimiter, next = end, and one part whose content is "XYZ".
    while (pos <= end) {
        std::size_t next = body.find(between, pos);
        // A delimiter found past end would fall inside the closing delimiter, so the last part is
        // cut at end instead.
        if (next == std::string::npos || next > end) next = end;
        std::string_view part(body.data() + pos, next - pos);
        auto head_end = part.find("\r\n\r\n");
        if (head_end == std::string_view::npos) return std::nullopt;
        std::string head(part.substr(0, head_end));
        auto name_at = head.find("name=\"");
        if (name_at == std::string::npos) return std::nullopt;
        auto name_end = head.find('"', name_at + 6);
        if (name_end == std::string::npos) return std::nullopt;
        // The 6 is the length of name=" ; a repeated name keeps the content of its last part.
        parts[head.substr(name_at + 6, name_end - name_at - 6)] = std::string(part.substr(head_end + 4));
        if (next == end) break;
        pos = next + between.size();
    }
    return parts;
}

FakeReply bad_request(std::string_view message) {
    return FakeReply::json(400, {{"error", message}, {"code", "bad_request"}});
}

// The members a request body must carry: name and what it may be.
enum class Kind { text, number, text_or_null, number_or_null };

struct Member {
    const char* name;
    Kind kind;
};

// Members are checked in the order given, and the first failure is reported as "missing X" or "bad
// X"; members not listed are ignored.
std::optional<std::string> body_problem(const json& body, std::initializer_list<Member> members) {
    for (const auto& m : members) {
        auto it = body.find(m.name);
        if (it == body.end()) return std::string("missing ") + m.name;
        bool ok = false;
        switch (m.kind) {
            case Kind::text: ok = it->is_string(); break;
            case Kind::number: ok = it->is_number(); break;
            case Kind::text_or_null: ok = it->is_string() || it->is_null(); break;
            case Kind::number_or_null: ok = it->is_number() || it->is_null(); break;
        }
        if (!ok) return std::string("bad ") + m.name;
    }
    return std::nullopt;
}

}  // namespace

std::string ReceivedRequest::path() const {
    std::string_view t = target;
    for (std::string_view scheme : {"http://", "https://"}) {
        if (lower(t.substr(0, scheme.size())) == scheme) {
            t.remove_prefix(scheme.size());
            auto slash = t.find('/');
            t = slash == std::string_view::npos ? std::string_view("/") : t.substr(slash);
            break;
        }
    }
    return std::string(t.substr(0, t.find('?')));
}

// Names compare case-insensitively; with repeated headers the first one wins.
std::optional<std::string> ReceivedRequest::header(std::string_view name) const {
    std::string wanted = lower(name);
    for (const auto& [n, v] : headers) {
        if (lower(n) == wanted) return v;
    }
    return std::nullopt;
}

// Names come back in arrival order, with repeats kept.
std::vector<std::string> ReceivedRequest::header_names() const {
    std::vector<std::string> names;
    for (const auto& h : headers) names.push_back(h.first);
    return names;
}

// No Content-Length is set here; send() adds it from the body.
FakeReply FakeReply::json(std::uint16_t status, const nlohmann::json& body) {
    FakeReply r;
    r.status = status;
    r.headers = {{"Content-Type", "application/json"}};
    r.body = body.dump();
    return r;
}

FakeReply FakeReply::text(std::uint16_t status, std::string body, std::string content_type) {
    FakeReply r;
    r.status = status;
    r.headers = {{"Content-Type", std::move(content_type)}};
    r.body = std::move(body);
    return r;
}

FakeReply FakeReply::empty(std::uint16_t status) {
    FakeReply r;
    r.status = status;
    return r;
}

// A window of 15 + 16 selects the gzip wrapper rather than zlib's own. The output is sized from
// deflateBound plus slack, so a single Z_FINISH call must reach Z_STREAM_END; any other result
// throws.
std::string gzip_bytes(std::string_view bytes) {
    z_stream z{};
    if (deflateInit2(&z, Z_DEFAULT_COMPRESSION, Z_DEFLATED, 15 + 16, 8, Z_DEFAULT_STRATEGY) != Z_OK) {
        throw std::runtime_error("gzip");
    }
    std::string out(deflateBound(&z, static_cast<uLong>(bytes.size())) + 32, '\0');
    z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(bytes.data()));
    z.avail_in = static_cast<uInt>(bytes.size());
    z.next_out = reinterpret_cast<Bytef*>(out.data());
    z.avail_out = static_cast<uInt>(out.size());
    int rc = deflate(&z, Z_FINISH);
    out.resize(z.total_out);
    deflateEnd(&z);
    if (rc != Z_STREAM_END) throw std::runtime_error("gzip");
    return out;
}

// Checks run in a fixed order: unknown path gives 404, a known path with the wrong method gives
// 405 (e.g. GET /v1/transcribe), then the device id, then the body, and only then the canned
// answer.
FakeReply FakeService::default_reply(const ReceivedRequest& r) {
    const std::string path = r.path();
    const bool get = r.method == "GET";
    const bool post = r.method == "POST";
    const bool signed_in = r.header("Authorization").has_value();

    struct Endpoint {
        const char* method;
        const char* path;
    };
    static const Endpoint endpoints[] = {
        {"POST", "/v1/transcribe"},         {"POST", "/v1/transcribe/timing"},
        {"GET", "/v1/warmup"},              {"POST", "/v1/identify"},
        {"GET", "/v1/bootstrap"},           {"POST", "/auth/app/email/start"},
        {"POST", "/auth/app/email/verify"}, {"POST", "/auth/app/google/exchange"},
        {"POST", "/auth/logout"},           {"POST", "/v1/unlimited/free-month"},
        {"POST", "/v1/stripe/checkout"},    {"POST", "/v1/stripe/portal"},
        {"POST", "/v1/feedback"},           {"GET", "/v1/uninstall"},
    };
    bool known_path = false;
    bool known = false;
    for (const auto& e : endpoints) {
        if (path == e.path) {
            known_path = true;
            if (r.method == e.method) known = true;
        }
    }
    if (!known_path) return FakeReply::json(404, {{"error", "not found"}});
    if (!known) return FakeReply::json(405, {{"error", "method not allowed"}});

    // The bare GETs carry only the user agent.
    if (path == "/v1/warmup") return FakeReply::empty(204);
    if (path == "/v1/uninstall") {
        // The device id of an uninstall is looked for only as "d=" anywhere in the target.
        if (r.target.find("d=") == std::string::npos) return bad_request("missing device id");
        return FakeReply::empty(204);
    }
    if (!r.header("X-Orlavine-Device-Id")) return bad_request("missing device id");

    json body;
    // Parsing with exceptions off yields a discarded value on bad JSON, which is not an object and
    // so becomes a 400; /v1/transcribe is skipped because its body is multipart.
    if (post && path != "/v1/transcribe") {
        body = json::parse(r.body, nullptr, false);
        if (!body.is_object()) return bad_request("body is not a JSON object");
    }
    if (path == "/v1/transcribe") {
        auto parts = form_parts(r);
        // The upload must be well-formed multipart with a part named audio.
        if (!parts || !parts->contains("audio")) return bad_request("malformed upload");
        if (!r.header("X-Orlavine-Idempotency-Key")) return bad_request("missing idempotency key");
        return FakeReply::json(200, {{"text", "hello world"},
                                     {"provider", "fake"},
                                     {"transcription_id", 1},
                                     {"quota", quota(signed_in ? "signed_in" : "anonymous")}});
    }
    std::optional<std::string> problem;
    if (path == "/v1/transcribe/timing") {
        problem = body_problem(body, {{"transcription_id", Kind::number_or_null},
                                      {"idempotency_key", Kind::text},
                                      {"e2e_ms", Kind::number}});
    } else if (path == "/v1/identify") {
        problem = body_problem(body, {{"device_id", Kind::text}});
    } else if (path == "/auth/app/email/start") {
        problem = body_problem(body, {{"email", Kind::text}, {"lang", Kind::text}});
    } else if (path == "/auth/app/email/verify") {
        problem = body_problem(body, {{"code", Kind::text}, {"request_id", Kind::text}});
    } else if (path == "/auth/app/google/exchange") {
        problem = body_problem(body, {{"code", Kind::text}, {"verifier", Kind::text}});
    } else if (path == "/v1/stripe/checkout") {
        problem = body_problem(body, {{"interval", Kind::text}});
    } else if (path == "/v1/feedback") {
        problem = body_problem(body, {{"message", Kind::text}, {"sentiment", Kind::text_or_null}});
    }
    if (problem) return bad_request(*problem);

    if (path == "/v1/transcribe/timing") return FakeReply::json(200, json::object());
    if (path == "/v1/identify") {
        return FakeReply::json(200, {{"quota", quota(signed_in ? "signed_in" : "anonymous")}});
    }
    // Only a GET can reach this point for /v1/bootstrap, since the method was already checked
    // against the table.
    if (get && path == "/v1/bootstrap") {
        json answer = {{"user", signed_in ? test_user() : json(nullptr)},
                       {"quota", quota(signed_in ? "signed_in" : "anonymous")}};
        // The language member is added only when the target contains with=language, in the query
        // or anywhere else.
        if (r.target.find("with=language") != std::string::npos) answer["language"] = "en";
        return FakeReply::json(200, answer);
    }
    if (path == "/auth/app/email/start") return FakeReply::json(200, {{"request_id", "request-1"}});
    if (path == "/auth/app/email/verify" || path == "/auth/app/google/exchange") {
        return FakeReply::json(200, {{"token", "session-token-1"}, {"user", test_user()}, {"language", nullptr}});
    }
    if (path == "/v1/stripe/checkout") return FakeReply::json(200, {{"url", "https://checkout.example.com/s/1"}});
    if (path == "/v1/stripe/portal") return FakeReply::json(200, {{"url", "https://billing.example.com/p/1"}});
    // logout, free-month, feedback
    return FakeReply::json(200, json::object());
}

FakeService::FakeService() : FakeService(Options{}) {}

FakeService::FakeService(Options options) {
    FakeServer::Options server_options;
    if (options.tls) {
        certificates_ = make_test_certificates();
        server_options.tls = certificates_;
    }
    // The server listens as soon as it is built, and its handler calls back into this object;
    // certificates_ is kept so the options can take a copy.
    server_ = std::make_unique<FakeServer>([this](FakeConnection& conn) { serve(conn); },
                                           std::move(server_options));
}

// stop() joins every connection thread before the members that handlers use are destroyed.
FakeService::~FakeService() { stop(); }

void FakeService::stop() { server_->stop(); }

std::uint16_t FakeService::port() const { return server_->port(); }

std::string FakeService::base_url() const {
    return std::string(server_->is_tls() ? "https" : "http") + "://127.0.0.1:" + std::to_string(port());
}

std::uint64_t FakeService::connections_accepted() const { return server_->connections_accepted(); }

void FakeService::reply(std::string method, std::string path, FakeReply reply) {
    // The lambda returns a copy of its stored reply, so the same answer repeats for every request.
    handle(std::move(method), std::move(path), [reply = std::move(reply)](const ReceivedRequest&) { return reply; });
}

void FakeService::reply_once(std::string method, std::string path, FakeReply reply) {
    std::lock_guard lock(mutex_);
    // Queued replies are used first-in, first-out before the route's handler; two reply_once calls
    // followed by reply() answer the first two requests from the queue and the rest from the
    // handler.
    routes_[{std::move(method), std::move(path)}].once.push_back(std::move(reply));
}

void FakeService::handle(std::string method, std::string path, FakeHandler handler) {
    std::lock_guard lock(mutex_);
    // A route has one handler slot, which reply() also fills, so the latest reply() or handle()
    // for a method and path wins.
    routes_[{std::move(method), std::move(path)}].handler = std::move(handler);
}

void FakeService::upgrade(std::string path, UpgradeHandler handler) {
    std::lock_guard lock(mutex_);
    upgrades_[std::move(path)] = std::move(handler);
}

std::vector<ReceivedRequest> FakeService::requests() const {
    std::lock_guard lock(mutex_);
    return log_;
}

// Matching is on path(), so the query is ignored; entries are moved out of the copied log.
std::vector<ReceivedRequest> FakeService::requests_to(std::string_view path) const {
    std::vector<ReceivedRequest> out;
    for (auto& r : requests()) {
        if (r.path() == path) out.push_back(std::move(r));
    }
    return out;
}

// The count covers all logged requests to any path; the result is true if n was reached within
// timeout.
bool FakeService::wait_for_requests(std::size_t n, std::chrono::milliseconds timeout) const {
    std::unique_lock lock(mutex_);
    return received_.wait_for(lock, timeout, [&] { return log_.size() >= n; });
}

FakeReply FakeService::answer(const ReceivedRequest& request) {
    FakeHandler handler;
    {
        std::lock_guard lock(mutex_);
        // Routes are keyed on the path without query, so "/v1/bootstrap?with=language" finds the
        // "/v1/bootstrap" route.
        auto it = routes_.find({request.method, request.path()});
        if (it != routes_.end()) {
            if (!it->second.once.empty()) {
                FakeReply r = std::move(it->second.once.front());
                it->second.once.pop_front();
                return r;
            }
            // The handler is copied under the lock and called after the lock is released, so a
            // slow handler holds up no other connection.
            handler = it->second.handler;
        }
    }
    if (!handler) return default_reply(request);
    try {
        return handler(request);
    } catch (const std::exception& e) {
        // A failing test script answers 500 instead of ending the test program.
        return FakeReply::json(500, {{"error", std::string("fake service script failed: ") + e.what()}});
    }
}

void FakeService::serve(FakeConnection& conn) {
    // The buffer outlives each request because it may already hold bytes of the next request on a
    // kept-alive connection.
    beast::flat_buffer buffer;
    for (;;) {
        // A fresh parser per request, with a 64 KiB limit for the head and a 256 MiB limit for the
        // body.
        http::request_parser<http::string_body> parser;
        parser.header_limit(64 * 1024);
        parser.body_limit(std::uint64_t{256} << 20);
        beast::error_code ec;
        conn.visit([&](auto& s) { http::read_header(s, buffer, parser, ec); });
        // Any read error, including the client closing, ends serving; the socket closes with the
        // FakeConnection.
        if (ec) return;
        {
            auto& head = parser.get();
            auto expect = head.find(http::field::expect);
            // A client that sent Expect: 100-continue may hold back its body until this interim
            // answer arrives, so it goes out before the body is read.
            if (expect != head.end() && lower(to_std(expect->value())) == "100-continue") {
                if (!conn.write_all("HTTP/1.1 100 Continue\r\n\r\n")) return;
            }
        }
        // The parser is already done when the head announces no body, for example a GET without
        // Content-Length.
        if (!parser.is_done()) {
            conn.visit([&](auto& s) { http::read(s, buffer, parser, ec); });
            if (ec) return;
        }
        UpgradeRequest req = parser.release();

        ReceivedRequest r;
        r.connection = conn.id();
        r.tls = conn.is_tls();
        r.method = to_std(req.method_string());
        r.target = to_std(req.target());
        for (const auto& field : req) r.headers.emplace_back(to_std(field.name_string()), to_std(field.value()));
        r.body = req.body();
        {
            std::lock_guard lock(mutex_);
            // Logged before any routing, so upgrades and requests answered with errors appear in
            // requests(); waiters are woken after the lock is released.
            log_.push_back(r);
        }
        received_.notify_all();

        if (is_upgrade(req)) {
            UpgradeHandler handler;
            {
                std::lock_guard lock(mutex_);
                auto it = upgrades_.find(r.path());
                if (it != upgrades_.end()) handler = it->second;
            }
            if (handler) {
                // The upgrade handler takes over the connection together with the buffer, which
                // may hold bytes already read, and serving ends when it returns.
                handler(conn, req, buffer);
                return;
            }
        }

        FakeReply reply = answer(r);
        // A truncated reply breaks the message framing, so the connection is closed after it, as
        // it is when the client or the reply asks for that.
        bool keep_alive = req.keep_alive() && !reply.close && !reply.truncate_after;
        send(conn, reply, keep_alive);
        if (!keep_alive) {
            conn.close();
            return;
        }
    }
}

void FakeService::send(FakeConnection& conn, const FakeReply& reply, bool keep_alive) {
    std::string body = reply.gzip ? gzip_bytes(reply.body) : reply.body;
    std::string head = "HTTP/1.1 " + std::to_string(reply.status) + " " + reason_phrase(reply.status) + "\r\n";
    bool has_length = false;
    for (const auto& [name, value] : reply.headers) {
        head += name + ": " + value + "\r\n";
        if (lower(name) == "content-length") has_length = true;
    }
    if (reply.gzip) head += "Content-Encoding: gzip\r\n";
    // 1xx, 204 and 304 answers carry neither a Content-Length nor a body.
    bool bodyless = reply.status < 200 || reply.status == 204 || reply.status == 304;
    // The length is that of the body as sent, after gzip, and is not reduced by truncate_after: a
    // 100-byte body cut after 10 still declares 100.
    if (!has_length && !bodyless) head += "Content-Length: " + std::to_string(body.size()) + "\r\n";
    if (!keep_alive) head += "Connection: close\r\n";
    head += "\r\n";

    // Each delay is cut short by stop(), and the rest of the reply is then abandoned.
    if (reply.head_delay.count() > 0 && !conn.pause(reply.head_delay)) return;
    if (!conn.write_all(head)) return;
    if (bodyless) return;
    if (reply.body_delay.count() > 0 && !conn.pause(reply.body_delay)) return;
    std::string_view bytes = body;
    if (reply.truncate_after) bytes = bytes.substr(0, std::min(*reply.truncate_after, bytes.size()));
    conn.write_all(bytes);
}

}  // namespace orlavine::service_fake

#pragma once
// A local stand-in for the dictation service, for tests: HTTP/1.1 over TCP or
// TLS on 127.0.0.1, speaking the service's endpoints with plausible default
// answers, scriptable per test and logging every request it received.
//
// Scripting: reply()/reply_once()/handle() answer a method and path (the query
// is ignored; a proxy-style absolute target is matched by its path). Requests
// that match no script get default_reply(). A FakeReply can delay its head or
// its body, gzip its body, or cut the body short and close the connection.
//
// Upgrades: upgrade(path, handler) hands a request with "Upgrade: websocket"
// for that path, together with its connection, to the handler (see
// UpgradeHandler), which then owns the connection until it returns.
//
// Log: every request is recorded before it is answered (method, target,
// headers in the order received with their spelling, raw body, connection id).

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/message.hpp>
#include <boost/beast/http/string_body.hpp>
#include <nlohmann/json.hpp>

#include "tests/fake_service/fake_server.h"
#include "tests/fake_service/test_tls.h"

namespace orlavine::service_fake {

struct ReceivedRequest {
    std::uint64_t connection = 0;  // FakeConnection::id()
    bool tls = false;
    std::string method;
    std::string target;  // as sent: "/v1/bootstrap?with=language" or "http://host/path"
    std::vector<std::pair<std::string, std::string>> headers;  // in order, names as spelt
    std::string body;                                          // raw bytes (de-chunked)

    // The path without query, also for absolute targets.
    std::string path() const;
    // The first header of that name (case-insensitive).
    std::optional<std::string> header(std::string_view name) const;
    // Header names in order, as spelt.
    std::vector<std::string> header_names() const;
};

struct FakeReply {
    std::uint16_t status = 200;
    // Sent in this order after the status line; Content-Length is added unless given.
    std::vector<std::pair<std::string, std::string>> headers;
    std::string body;
    bool gzip = false;                        // compress the body, add Content-Encoding
    std::chrono::milliseconds head_delay{0};  // before the status line
    std::chrono::milliseconds body_delay{0};  // between head and body
    // Send only this many bytes of the (encoded) body, then close the
    // connection; Content-Length still announces the whole body.
    std::optional<std::size_t> truncate_after;
    bool close = false;  // close the connection after this answer

    static FakeReply json(std::uint16_t status, const nlohmann::json& body);
    static FakeReply text(std::uint16_t status, std::string body,
                          std::string content_type = "text/plain; charset=utf-8");
    static FakeReply empty(std::uint16_t status);
};

using FakeHandler = std::function<FakeReply(const ReceivedRequest&)>;

// Called on the connection's thread with the parsed upgrade request and the
// bytes read past its head (normally none). Example with Boost.Beast:
//   conn.visit([&](auto& s) {
//       boost::beast::websocket::stream<std::remove_reference_t<decltype(s)>&> ws(s);
//       ws.accept(request);
//       ...
//   });
using UpgradeRequest = boost::beast::http::request<boost::beast::http::string_body>;
using UpgradeHandler =
    std::function<void(FakeConnection& conn, const UpgradeRequest& request, boost::beast::flat_buffer& leftover)>;

class FakeService {
public:
    struct Options {
        bool tls = false;  // serve https with fresh throwaway certificates
    };

    FakeService();
    explicit FakeService(Options options);
    ~FakeService();
    FakeService(const FakeService&) = delete;
    FakeService& operator=(const FakeService&) = delete;

    std::uint16_t port() const;
    // "http://127.0.0.1:{port}" or "https://127.0.0.1:{port}"
    std::string base_url() const;
    // The certificates of a TLS service (trust ca_cert_pem to accept it).
    const std::optional<TestCertificates>& certificates() const { return certificates_; }

    // Scripts. A reply_once is used before any reply()/handle() of the same
    // route; several are used in the order given.
    void reply(std::string method, std::string path, FakeReply reply);
    void reply_once(std::string method, std::string path, FakeReply reply);
    void handle(std::string method, std::string path, FakeHandler handler);
    void upgrade(std::string path, UpgradeHandler handler);

    // Every request received so far.
    std::vector<ReceivedRequest> requests() const;
    // Requests for one path (query ignored).
    std::vector<ReceivedRequest> requests_to(std::string_view path) const;
    // Waits until at least n requests were received; false on time-out.
    bool wait_for_requests(std::size_t n, std::chrono::milliseconds timeout) const;
    std::uint64_t connections_accepted() const;

    // Stops listening, wakes delayed answers and joins every connection thread.
    void stop();

    // The answer of the service's endpoints when nothing is scripted.
    static FakeReply default_reply(const ReceivedRequest& request);

private:
    void serve(FakeConnection& conn);
    FakeReply answer(const ReceivedRequest& request);
    void send(FakeConnection& conn, const FakeReply& reply, bool keep_alive);

    struct Route {
        std::deque<FakeReply> once;
        FakeHandler handler;
    };

    std::optional<TestCertificates> certificates_;
    mutable std::mutex mutex_;
    mutable std::condition_variable received_;
    std::map<std::pair<std::string, std::string>, Route> routes_;
    std::map<std::string, UpgradeHandler> upgrades_;
    std::vector<ReceivedRequest> log_;
    std::unique_ptr<FakeServer> server_;  // last: stopped before the rest goes
};

// gzip encoding of bytes (for replies and for checks).
std::string gzip_bytes(std::string_view bytes);

}  // namespace orlavine::service_fake

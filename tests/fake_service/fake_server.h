#pragma once
// The transport core of the fake service: a listener on 127.0.0.1 (port chosen
// by the system), plain TCP or TLS, one thread per accepted connection running
// a handler with blocking I/O. Protocol layers (HTTP in fake_service.h, or a
// WebSocket endpoint) sit on top of FakeConnection.
//
// stop() (also run by the destructor) wakes every blocked accept, read and
// pause, and joins every thread it started.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <set>
#include <string_view>
#include <thread>
#include <vector>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>

#include "tests/fake_service/test_tls.h"

namespace orlavine::service_fake {

class FakeServer;

// One accepted connection, with the TLS handshake (if any) already done.
class FakeConnection {
public:
    using tcp = boost::asio::ip::tcp;
    using TlsStream = boost::asio::ssl::stream<tcp::socket&>;

    FakeConnection(FakeServer& server, std::uint64_t id, tcp::socket socket,
                   boost::asio::ssl::context* tls_context);
    FakeConnection(const FakeConnection&) = delete;
    FakeConnection& operator=(const FakeConnection&) = delete;

    // Numbered from 1 in the order of acceptance; equal ids mean a reused connection.
    std::uint64_t id() const { return id_; }
    bool is_tls() const { return tls_.has_value(); }
    tcp::socket& socket() { return socket_; }
    // The TLS stream; null on a plain connection.
    TlsStream* tls() { return tls_ ? &*tls_ : nullptr; }

    // Calls f with the stream to read and write (TlsStream& or tcp::socket&),
    // for protocol code such as boost::beast::websocket::stream<decltype(s)&>.
    template <typename F>
    decltype(auto) visit(F&& f) {
        if (tls_) return f(*tls_);
        return f(socket_);
    }

    // Writes all bytes; false when the connection failed.
    bool write_all(std::string_view bytes);
    // Closes both directions at once, without a TLS close (an abrupt end).
    void close();
    // Waits for d or until the server stops; false when it stops.
    bool pause(std::chrono::milliseconds d);
    bool stopping() const;

    // Runs the TLS handshake; false when it failed. Called by the server.
    bool handshake();

private:
    FakeServer& server_;
    std::uint64_t id_;
    tcp::socket socket_;
    std::optional<TlsStream> tls_;
};

class FakeServer {
public:
    using ConnectionHandler = std::function<void(FakeConnection&)>;

    struct Options {
        // Serve TLS with these certificates instead of plain TCP.
        std::optional<TestCertificates> tls;
    };

    // Starts listening at once; the handler runs on each connection's own thread.
    FakeServer(ConnectionHandler handler, Options options);
    ~FakeServer();
    FakeServer(const FakeServer&) = delete;
    FakeServer& operator=(const FakeServer&) = delete;

    std::uint16_t port() const { return port_; }
    bool is_tls() const { return tls_context_.has_value(); }
    std::uint64_t connections_accepted() const { return next_id_.load() - 1; }

    void stop();
    bool stopping() const;
    // Waits for d or until stop(); false when stopped.
    bool pause(std::chrono::milliseconds d);

private:
    friend class FakeConnection;
    void accept_loop();
    void serve(std::uint64_t id, boost::asio::ip::tcp::socket socket);

    ConnectionHandler handler_;
    boost::asio::io_context io_;
    std::optional<boost::asio::ssl::context> tls_context_;
    boost::asio::ip::tcp::acceptor acceptor_;
    std::uint16_t port_ = 0;
    std::atomic<std::uint64_t> next_id_{1};

    mutable std::mutex mutex_;
    std::condition_variable wake_;
    bool stopping_ = false;
    std::set<int> live_fds_;
    std::vector<std::thread> threads_;
    std::thread accept_thread_;
};

}  // namespace orlavine::service_fake

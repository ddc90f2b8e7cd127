#include "tests/fake_service/fake_server.h"

#include <sys/socket.h>

#include <boost/asio/buffer.hpp>
#include <boost/asio/write.hpp>

namespace orlavine::service_fake {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;

FakeConnection::FakeConnection(FakeServer& server, std::uint64_t id, tcp::socket socket,
                               asio::ssl::context* tls_context)
    : server_(server), id_(id), socket_(std::move(socket)) {
    // tls_ holds a reference to socket_, so socket_ must be constructed first; it is declared
    // before tls_.
    if (tls_context != nullptr) tls_.emplace(socket_, *tls_context);
}

bool FakeConnection::handshake() {
    if (!tls_) return true;
    boost::system::error_code ec;
    tls_->handshake(asio::ssl::stream_base::server, ec);
    return !ec;
}

bool FakeConnection::write_all(std::string_view bytes) {
    boost::system::error_code ec;
    visit([&](auto& s) { asio::write(s, asio::buffer(bytes.data(), bytes.size()), ec); });
    return !ec;
}

void FakeConnection::close() {
    boost::system::error_code ec;
    socket_.shutdown(tcp::socket::shutdown_both, ec);
}

bool FakeConnection::pause(std::chrono::milliseconds d) { return server_.pause(d); }

bool FakeConnection::stopping() const { return server_.stopping(); }

FakeServer::FakeServer(ConnectionHandler handler, Options options)
    : handler_(std::move(handler)), acceptor_(io_) {
    if (options.tls) {
        tls_context_.emplace(asio::ssl::context::tls_server);
        const auto& c = *options.tls;
        tls_context_->use_certificate_chain(asio::buffer(c.server_cert_pem));
        tls_context_->use_private_key(asio::buffer(c.server_key_pem), asio::ssl::context::pem);
    }
    tcp::endpoint endpoint(asio::ip::make_address("127.0.0.1"), 0);
    acceptor_.open(endpoint.protocol());
    acceptor_.bind(endpoint);
    acceptor_.listen();
    port_ = acceptor_.local_endpoint().port();
    accept_thread_ = std::thread([this] { accept_loop(); });
}

FakeServer::~FakeServer() { stop(); }

bool FakeServer::stopping() const {
    std::lock_guard lock(mutex_);
    return stopping_;
}

bool FakeServer::pause(std::chrono::milliseconds d) {
    std::unique_lock lock(mutex_);
    // wait_for with a predicate returns true once stopping_ is set, so the negation gives false on
    // stop and true when all of d passed.
    return !wake_.wait_for(lock, d, [this] { return stopping_; });
}

void FakeServer::stop() {
    {
        std::lock_guard lock(mutex_);
        // A later call, such as the destructor after an explicit stop(), returns here once the
        // accept thread has been joined.
        if (stopping_ && !accept_thread_.joinable()) return;
        stopping_ = true;
        // Wakes the blocked accept and every blocked read of a connection.
        ::shutdown(acceptor_.native_handle(), SHUT_RDWR);
        for (int fd : live_fds_) ::shutdown(fd, SHUT_RDWR);
    }
    wake_.notify_all();
    // Joining the accept thread before taking threads_ means no connection thread can be added
    // after the swap and escape the join.
    if (accept_thread_.joinable()) accept_thread_.join();
    std::vector<std::thread> threads;
    {
        std::lock_guard lock(mutex_);
        threads.swap(threads_);
    }
    for (auto& t : threads) t.join();
    boost::system::error_code ec;
    acceptor_.close(ec);
}

void FakeServer::accept_loop() {
    for (;;) {
        boost::system::error_code ec;
        tcp::socket socket(io_);
        acceptor_.accept(socket, ec);
        std::lock_guard lock(mutex_);
        // A socket accepted while stopping is dropped here and closed by its destructor.
        if (stopping_) return;
        if (ec) continue;
        // Heads and bodies go out in separate writes; without this each answer
        // would wait for the client's delayed acknowledgement.
        socket.set_option(tcp::no_delay(true), ec);
        std::uint64_t id = next_id_++;
        live_fds_.insert(socket.native_handle());
        threads_.emplace_back([this, id, s = std::move(socket)]() mutable { serve(id, std::move(s)); });
    }
}

void FakeServer::serve(std::uint64_t id, tcp::socket socket) {
    int fd = socket.native_handle();
    {
        FakeConnection connection(*this, id, std::move(socket), tls_context_ ? &*tls_context_ : nullptr);
        if (connection.handshake()) handler_(connection);
        // Out of the live set before the socket closes, so stop() never touches
        // a descriptor number that was reused.
        std::lock_guard lock(mutex_);
        live_fds_.erase(fd);
    }
}

}  // namespace orlavine::service_fake

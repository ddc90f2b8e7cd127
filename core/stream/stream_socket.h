#pragma once
// The WebSocket under one stream connection. Beast and Asio stay inside
// stream_socket.cpp; this header only shows what the session needs: open,
// send a text or binary message, send a Close frame, read the next message
// with a time limit, and drop.

#include <cstdint>
#include <expected>
#include <memory>
#include <span>
#include <string>
#include <string_view>

#include "core/lib/clock.h"
#include "core/stream/stream_timing.h"

namespace orlavine::core {

// The stream endpoint derived from a service base URL.
std::string stream_url(std::string_view base_url);

struct SocketMessage {
    enum class Kind { Text, Binary, Close };
    Kind kind = Kind::Text;
    std::string data;
};

struct SocketReadError {
    bool timed_out = false;  // the limit passed; the socket is intact and the read continues next time
    std::string text;
};

// An open WebSocket with its own I/O context, so the thread that opened it can
// hand it to another. At most one thread uses it at a time. Dropping it closes
// the TCP connection at once, without a Close frame.
class StreamSocket {
public:
    struct Impl;
    explicit StreamSocket(std::unique_ptr<Impl> impl);
    ~StreamSocket();
    StreamSocket(const StreamSocket&) = delete;
    StreamSocket& operator=(const StreamSocket&) = delete;

    // The next message. A read that runs out of time stays pending, so no
    // part of a message is lost; the next call carries on with it. The peer's
    // Close is reported as soon as it arrives, whether or not the peer then
    // drops the connection (close() gives it the time to do so).
    std::expected<SocketMessage, SocketReadError> read(Clock::duration limit);
    // A send that cannot finish within the limit breaks the connection.
    std::expected<void, std::string> send_text(std::string_view text, Clock::duration limit);
    std::expected<void, std::string> send_binary(std::span<const std::uint8_t> bytes, Clock::duration limit);
    // A Close frame without a status code; waits at most `limit` for the
    // peer's reply. After the peer's own Close, only waits at most `limit`
    // for the peer to drop the connection. Failures are of no interest to
    // anyone.
    void close(Clock::duration limit);
    // The peer's Close frame has arrived.
    bool peer_closed() const;

private:
    std::unique_ptr<Impl> impl_;
};

// One connection attempt to a ws:// or wss:// URL, sending `user_agent` as the
// only header of our own; follows up to three redirects and gives up after
// `timing.attempt_limit`. The failure is a description of what went wrong.
std::expected<std::unique_ptr<StreamSocket>, std::string> connect_websocket(const std::string& url,
                                                                            const std::string& user_agent,
                                                                            const StreamTiming& timing);

// Sockets currently open in this process (for leak checks in tests).
int stream_live_sockets();

// Finishes the closing handshake on a thread of its own, waiting at most
// `limit`, so that whoever holds a result need not wait for the peer.
void close_in_background(std::unique_ptr<StreamSocket> socket, Clock::duration limit);

}  // namespace orlavine::core

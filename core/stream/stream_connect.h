#pragma once
// One connection attempt of a stream, on a short-lived thread of its own that
// hands its socket (or its failure) back over the connect channel.

#include <cstdint>
#include <expected>
#include <memory>
#include <string>

#include "core/api/api_client.h"
#include "core/lib/channel.h"
#include "core/stream/stream_socket.h"
#include "core/stream/stream_timing.h"

namespace orlavine::core {

// The open socket, or the failure text of the attempt.
using ConnectReport = std::expected<std::unique_ptr<StreamSocket>, std::string>;

// One attempt on the calling thread, to the stream endpoint of the client's
// base URL, with the client's user agent as the only header of our own.
ConnectReport open_stream_socket(const ApiClient& client, const StreamTiming& timing = {});

// Body of an attempt thread. A report that nobody takes any more (the session
// has ended) is dropped, which closes a socket that opened late.
void stream_connect_main(ApiClient client, Sender<ConnectReport> reports, StreamTiming timing);

// Counts the attempt in both counters and starts it on a detached thread;
// never waits for it.
void spawn_stream_connect(const ApiClient& client, const Sender<ConnectReport>& reports, std::uint32_t& attempts,
                          std::uint32_t& in_flight, const StreamTiming& timing);

// Stream threads (connection attempts and stream workers) still running in
// this process, for leak checks in tests.
int stream_live_threads();

// Keeps stream_live_threads() honest: made by the thread that starts a stream
// thread, moved into it, and gone when that thread's body has returned.
class StreamThreadMark {
public:
    StreamThreadMark();
    ~StreamThreadMark();
    StreamThreadMark(StreamThreadMark&& other) noexcept;
    StreamThreadMark(const StreamThreadMark&) = delete;
    StreamThreadMark& operator=(const StreamThreadMark&) = delete;
    StreamThreadMark& operator=(StreamThreadMark&&) = delete;

private:
    bool counted_ = true;
};

}  // namespace orlavine::core

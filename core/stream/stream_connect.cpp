/*
 * Runs each connection attempt on a detached thread that sends its socket or failure text back
 * over the connect channel, and counts live stream threads. spawn_stream_connect raises the
 * caller's counters before the thread starts, so the session sees the attempt in flight at once.
 */
#include "core/stream/stream_connect.h"

#include <atomic>

#include "core/lib/spawn.h"

namespace orlavine::core {

namespace {
std::atomic<int> live_threads{0};
}

StreamThreadMark::StreamThreadMark() { ++live_threads; }
StreamThreadMark::~StreamThreadMark() {
    if (counted_) --live_threads;
}
// The new mark takes over the count, since its counted_ starts true, and the source stops
// counting, so a move neither adds nor removes one.
StreamThreadMark::StreamThreadMark(StreamThreadMark&& other) noexcept { other.counted_ = false; }

int stream_live_threads() { return live_threads.load(); }

ConnectReport open_stream_socket(const ApiClient& client, const StreamTiming& timing) {
    return connect_websocket(stream_url(client.base_url), user_agent(client), timing);
}

void stream_connect_main(ApiClient client, Sender<ConnectReport> reports, StreamTiming timing) {
    reports.send(open_stream_socket(client, timing));
}

void spawn_stream_connect(const ApiClient& client, const Sender<ConnectReport>& reports, std::uint32_t& attempts,
                          std::uint32_t& in_flight, const StreamTiming& timing) {
    ++attempts;
    ++in_flight;
    // The mark is made here on the spawning thread, so the live count rises before the thread
    // runs.
    spawn_detached("stream connect", [client, reports, timing, mark = StreamThreadMark()]() mutable {
        stream_connect_main(std::move(client), std::move(reports), timing);
    });
}

}  // namespace orlavine::core

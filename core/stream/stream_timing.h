#pragma once
// Every delay and limit of the streaming upload in one record, so tests can run
// the whole protocol scaled down. The defaults are the production values.

#include <chrono>

namespace orlavine::core {

struct StreamTiming {
    using duration = std::chrono::steady_clock::duration;

    // How long one connection attempt may take before another starts beside it.
    duration open_deadline = std::chrono::seconds(4);
    // Pause before the next attempt after one failed with none running.
    duration retry_pause = std::chrono::milliseconds(300);
    // Longest wait for a connection report while connecting.
    duration connect_wait = std::chrono::milliseconds(50);
    // Longest wait for a command while streaming.
    duration command_wait = std::chrono::milliseconds(150);
    // Read limit of each poll for acknowledgements while streaming.
    duration poll_read = std::chrono::milliseconds(1);
    // Longest silence while waiting for the result after "end".
    duration result_read = std::chrono::seconds(30);
    // Bounds of the stall threshold (three times the slowest ack).
    duration stall_min = std::chrono::seconds(3);
    duration stall_max = std::chrono::seconds(8);

    // Limits the protocol never sees; they only keep a misbehaving peer from
    // holding a thread or a socket for good.
    // One connection attempt, from name resolution to the end of the handshake.
    duration attempt_limit = std::chrono::seconds(60);
    // One message send.
    duration send_limit = std::chrono::seconds(30);
    // The whole wait for the result after "end", however many acks arrive.
    duration result_limit = std::chrono::seconds(60);
    // Waiting for the peer's reply to our Close frame.
    duration close_limit = std::chrono::seconds(1);
};

}  // namespace orlavine::core

/*
 * Keeps the acknowledgement bookkeeping under the caller's lock. Each send queues its end offset
 * and time, and each ack retires the offsets it covers and keeps the longest delay seen. A stall
 * clock runs while sent bytes wait to be acknowledged.
 */
#include "core/stream/stream_shared.h"

#include <algorithm>

namespace orlavine::core {

void stream_record_sent(StreamShared& shared, std::uint64_t sent_bytes) {
    auto now = shared.clock->now();
    shared.unacked.push_back({sent_bytes, now});
    // Later sends do not move a stall clock that is already running.
    if (!shared.stall_since && sent_bytes > shared.acked_bytes) shared.stall_since = now;
}

void stream_on_ack(StreamShared& shared, std::uint64_t ack_bytes, std::uint64_t sent_bytes) {
    auto now = shared.clock->now();
    auto old = shared.acked_bytes;
    shared.acked_bytes = std::max(old, ack_bytes);

    while (!shared.unacked.empty() && shared.unacked.front().end_offset <= shared.acked_bytes) {
        auto delay = now - shared.unacked.front().sent_at;
        if (delay > shared.max_ack_delay) shared.max_ack_delay = delay;
        shared.unacked.pop_front();
    }

    if (shared.acked_bytes >= sent_bytes) {
        shared.stall_since.reset();
    } else if (ack_bytes > old || !shared.stall_since) {
        shared.stall_since = now;
    }

    if (shared.acked_bytes >= shared.queued_bytes && sent_bytes >= shared.queued_bytes && !shared.all_acked_at) {
        shared.all_acked_at = now;
    }
}

bool stream_is_stalled(const StreamShared& shared) {
    if (!shared.stall_since) return false;
    // For example, stall_min 2 s, stall_max 10 s and a longest delay of 1 s give a threshold of 3
    // s.
    auto threshold = std::clamp<Clock::duration>(3 * shared.max_ack_delay, shared.timing.stall_min, shared.timing.stall_max);
    return shared.clock->now() - *shared.stall_since > threshold;
}

}  // namespace orlavine::core

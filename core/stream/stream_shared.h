#pragma once
// The acknowledgement state of one stream, shared by the upload handle, the
// stream worker, the finish thread and the dictation worker's hedge.

#include <cstdint>
#include <deque>
#include <mutex>
#include <optional>
#include <string>

#include "core/lib/clock.h"
#include "core/stream/stream_timing.h"

namespace orlavine::core {

struct UnackedSend {
    std::uint64_t end_offset = 0;
    Clock::time_point sent_at{};
};

// Every field below `lock` is read and written only with `lock` held; `clock`
// and `timing` are fixed at creation and need no lock.
struct StreamShared {
    explicit StreamShared(Clock& clock_ = steady_clock(), StreamTiming timing_ = {})
        : clock(&clock_), timing(timing_) {}

    std::mutex lock;
    std::deque<UnackedSend> unacked;
    std::optional<std::string> last_error;
    Clock::duration max_ack_delay{0};
    std::optional<Clock::time_point> stall_since;
    std::optional<Clock::time_point> all_acked_at;
    std::uint64_t acked_bytes = 0;
    std::uint64_t queued_bytes = 0;
    bool connected = false;

    Clock* const clock;
    const StreamTiming timing;
};

// The three bookkeeping operations; the caller holds `shared.lock`.
void stream_record_sent(StreamShared& shared, std::uint64_t sent_bytes);
void stream_on_ack(StreamShared& shared, std::uint64_t ack_bytes, std::uint64_t sent_bytes);
bool stream_is_stalled(const StreamShared& shared);

}  // namespace orlavine::core

#pragma once
// The dictation's process-wide values, kept together so that a test can start
// from fresh ones. Each is reached from several threads: the locked ones are
// held only for a copy or a swap, the atomic ones are read and written whole.

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "core/lib/clock.h"
#include "desktop/base/state.h"

namespace orlavine::desktop {

// A recording whose delivery failed, kept so that the person can send it again
// with the same key and the service can recognise the repeat.
struct UnsentRecording {
    std::vector<std::uint8_t> audio;  // the whole WebM recording
    std::string idempotency_key;
};

// How many unsent recordings are kept at most; past it the oldest goes.
inline constexpr std::size_t kUnsentRecordingLimit = 5;

struct DictationValues {
    // The last quota state the service reported; none until one was reported.
    Guarded<std::optional<std::string>> quota_state;
    // The last `Look` set, and how many times one was set.
    std::atomic<std::uint8_t> current_look{0};
    std::atomic<std::uint64_t> look_generation{0};
    // Set when a delivery pressed the paste keys; taken back by the controller.
    std::atomic<bool> words_pasted{false};
    // The instant of the last stop press, from which timing lines count.
    Guarded<std::optional<std::chrono::steady_clock::time_point>> timing_mark;
    // The recordings kept for a retry, oldest first.
    Guarded<std::deque<UnsentRecording>> unsent_recordings;
    // The words of the last delivery (trimmed, one space after them); empty
    // before the first.
    Guarded<std::string> last_text;

    // How the look's delayed return to idle waits and gets its thread; tests
    // put in a fake clock and a spawner that holds the thread back.
    Clock* clock = &steady_clock();
    std::function<void(std::function<void()>)> spawn;
};

// The values of this run; callable from any thread.
DictationValues& dictation_values();

// Keeps a recording behind the ones kept before it. Past the limit the
// oldest is dropped, with one line on standard error.
void keep_unsent_recording(UnsentRecording recording);
// Takes every kept recording out, oldest first.
std::vector<UnsentRecording> take_unsent_recordings();
bool holds_unsent_recording();

// Tests only: replaces the values with fresh ones. The old ones are never
// freed, because a thread may still hold them.
DictationValues& reset_dictation_values_for_tests();

}  // namespace orlavine::desktop

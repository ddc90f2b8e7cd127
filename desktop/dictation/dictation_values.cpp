/*
 * Keeps the dictation's process-wide values behind one atomic pointer, built on first use, with
 * the bounded queue of unsent recordings inside them. Every set of values is kept until exit, so a
 * reset for tests swaps the pointer while threads that hold the old set go on using it.
 */
#include "desktop/dictation/dictation_values.h"

#include "core/lib/diag.h"
#include "core/lib/keep_until_exit.h"
#include "core/lib/spawn.h"

namespace orlavine::desktop {

namespace {

DictationValues* make_values() {
    auto* values = keep_until_exit(new DictationValues());
    values->spawn = [](std::function<void()> body) { spawn_detached("return to idle", std::move(body)); };
    return values;
}

std::atomic<DictationValues*>& current_values() {
    static std::atomic<DictationValues*> values{make_values()};
    return values;
}

}  // namespace

DictationValues& dictation_values() { return *current_values().load(); }

void keep_unsent_recording(UnsentRecording recording) {
    std::optional<UnsentRecording> dropped;
    {
        auto kept = dictation_values().unsent_recordings.lock();
        kept->push_back(std::move(recording));
        // With the limit of 5, a sixth recording makes the size 6, so the oldest is moved out and
        // the queue is back to 5; the dropped one is reported and destroyed only after the lock is
        // released.
        if (kept->size() > kUnsentRecordingLimit) {
            dropped = std::move(kept->front());
            kept->pop_front();
        }
    }
    if (dropped)
        diag("unsent recordings", "more than " + std::to_string(kUnsentRecordingLimit) +
                                      " kept; the oldest one is dropped");
}

std::vector<UnsentRecording> take_unsent_recordings() {
    std::deque<UnsentRecording> taken;
    // Swapping with an empty deque holds the lock for the swap only; the move into the vector
    // happens unlocked.
    dictation_values().unsent_recordings.lock()->swap(taken);
    return {std::make_move_iterator(taken.begin()), std::make_move_iterator(taken.end())};
}

bool holds_unsent_recording() { return !dictation_values().unsent_recordings.lock()->empty(); }

DictationValues& reset_dictation_values_for_tests() {
    auto* fresh = make_values();
    current_values().store(fresh);
    return *fresh;
}

}  // namespace orlavine::desktop

#pragma once
// What one transcription outcome becomes for the person: the words pasted
// into the focused application, a notice that says why nothing came, or the
// recording kept so that it can be sent again. Afterwards the quota from the
// answer is taken over, and the controller hears "finished".

#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/api/api_error.h"
#include "core/api/records.h"
#include "core/lib/clock.h"
#include "desktop/dictation/paste_delivery.h"
#include "desktop/dictation/transcription.h"

namespace orlavine::desktop {

// What a result handler works with. `result_context()` gives the running
// program's.
struct ResultContext {
    PasteContext paste;
    // Measures the time from the stop press to the delivered words.
    Clock* clock = nullptr;
    // Starts the timing report on a thread of its own and returns at once.
    std::function<void(TimingReport)> start_timing_report;
    // Set for a retry that delivers several recordings: the words delivered
    // so far, so that the tray's copy of the last dictation holds them all,
    // whatever became of each paste.
    std::shared_ptr<std::string> retry_words;
};

// The platform's clipboard and keyboard, the steady clock, the timing lines
// and a detached thread for the timing report.
ResultContext result_context();

using TranscriptionOutcome = std::expected<core::TranscriptReply, core::ApiError>;

// Runs on the thread that produced the outcome (the recording worker, or the
// retry). `stop_instant` is the stop press of a dictation; a retry has none
// and sends no timing report. Ends by sending finished, exactly once.
void result_handler(TranscriptionOutcome outcome, std::vector<std::uint8_t> recording, std::string idempotency_key,
                    std::optional<std::chrono::steady_clock::time_point> stop_instant,
                    const ResultContext& context);
void result_handler(TranscriptionOutcome outcome, std::vector<std::uint8_t> recording, std::string idempotency_key,
                    std::optional<std::chrono::steady_clock::time_point> stop_instant);

// The same without the finished, for a retry of several recordings, which
// sends it once after the last. True when the recording was kept for a later
// retry.
bool handle_outcome(TranscriptionOutcome outcome, std::vector<std::uint8_t> recording, std::string idempotency_key,
                    std::optional<std::chrono::steady_clock::time_point> stop_instant, const ResultContext& context);

// The low-time warning's marker of one quota cycle: "anon" or "signed_in",
// ":", then the renewal text.
std::string low_time_marker(std::string_view state, std::string_view renewal);

// "It renews on {date}." for a renewal text that starts like an ISO 8601
// date (year-month-day); none when its month or day cannot be read.
std::optional<std::string> renewal_sentence(std::string_view renewal);

// After a stored quota: warns once per quota cycle when little time is left.
void warn_low_time(const nlohmann::json& quota);

// The words of the last delivery, for the tray; empty before the first.
std::string last_text();

// Puts the last delivered words on the clipboard as an ordinary entry. The
// words are copied out first, so no other lock is held while the clipboard
// is written. Nothing is written when no words were delivered yet.
std::expected<void, std::string> copy_last_text(const PasteContext& context);
std::expected<void, std::string> copy_last_text();

}  // namespace orlavine::desktop
